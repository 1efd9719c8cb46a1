#pragma once
// Builds the binary NTLM messages: integers of 1 to 100 bytes appended or written in place, least significant
// byte first (bytes past the eighth are zero), security-buffer fields, and zero-terminated texts. A width
// above 100, or a write past the present end, fails with 508 and the writer's error text "Error in WriteInt:
// Attempt to overflow buffer." (the message is then abandoned); a buffer that cannot grow gives 200.

#include <cstdint>

#include "components/runtime/string_buffer.h"

namespace dorvane::components {

inline constexpr int32_t kWriteIntOverflow = 508;

class MessageWriter {
  public:
    StringBuffer& message() noexcept { return message_; }
    const StringBuffer& errorText() const noexcept { return errorText_; }

    int32_t appendInt(uint64_t value, int32_t width) noexcept;
    int32_t writeIntAt(int32_t position, uint64_t value, int32_t width) noexcept;
    // Nothing for length <= 0. Else Length and MaxLength (2 bytes each) at position and position + 2, the
    // present message length (4 bytes) at position + 4, then the bytes appended.
    int32_t writeField(const void* bytes, int32_t length, int32_t position) noexcept;
    int32_t appendText(const char* text) noexcept;  // its bytes and one zero byte

  private:
    int32_t overflow() noexcept;
    static void encode(uint8_t* out, uint64_t value, int32_t width) noexcept;

    StringBuffer message_;
    StringBuffer errorText_;
};

// Byte order reversal of a value of `width` bytes: 1 keeps the low byte, 2 and 3 reverse those low bytes, 8
// gives 0, any other width reverses all four.
uint32_t swapBytesBySize(uint32_t value, int32_t width) noexcept;

}  // namespace dorvane::components
