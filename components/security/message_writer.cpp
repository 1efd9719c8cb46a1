/*
 * Holds one growing NTLM message and writes little-endian integers into it, either appended at the
 * end or over bytes already there. writeField pairs a header written in place with a payload
 * appended at the end, so the header's slot must already exist when it is called.
 */
#include "components/security/message_writer.h"

namespace dorvane::components {

namespace {
constexpr int32_t kMaxWidth = 100;
}

int32_t MessageWriter::overflow() noexcept {
    errorText_.assignString("Error in WriteInt: Attempt to overflow buffer.");
    return kWriteIntOverflow;
}

// Byte i takes bits 8i to 8i+7 of value: 0x0102 with width 3 gives 02 01 00.
void MessageWriter::encode(uint8_t* out, uint64_t value, int32_t width) noexcept {
    for (int32_t i = 0; i < width; ++i) out[i] = i < 8 ? uint8_t(value >> (8 * i)) : 0;
}

int32_t MessageWriter::appendInt(uint64_t value, int32_t width) noexcept {
    if (width > kMaxWidth) return overflow();
    if (width <= 0) return 0;
    uint8_t bytes[kMaxWidth];
    encode(bytes, value, width);
    return message_.append(bytes, width);
}

int32_t MessageWriter::writeIntAt(int32_t position, uint64_t value, int32_t width) noexcept {
    // The slot must end at or before the message's end: with a 40-byte message and width 4,
    // position 36 is accepted and 37 overflows.
    if (width > kMaxWidth || position < 0 || position > message_.length() - (width < 0 ? 0 : width))
        return overflow();
    if (width <= 0) return 0;
    encode(reinterpret_cast<uint8_t*>(message_.data()) + position, value, width);
    return 0;
}

int32_t MessageWriter::writeField(const void* bytes, int32_t length, int32_t position) noexcept {
    if (length <= 0) return 0;
    if (length > 0xFFFF) return overflow();  // a field's length has two bytes
    if (int32_t rc = writeIntAt(position, uint32_t(length), 2); rc != 0) return rc;
    if (int32_t rc = writeIntAt(position + 2, uint32_t(length), 2); rc != 0) return rc;
    // The offset is the message length before the payload is appended, which is exactly where the
    // payload lands.
    if (int32_t rc = writeIntAt(position + 4, uint32_t(message_.length()), 4); rc != 0) return rc;
    return message_.append(bytes, length);
}

int32_t MessageWriter::appendText(const char* text) noexcept { return message_.appendCStringWithZero(text); }

// ChallengeReader gathers bytes big-endian and calls this, so the wire's little-endian value comes
// out: bytes 01 00 at width 2 give 0x0100, swapped to 1.
uint32_t swapBytesBySize(uint32_t value, int32_t width) noexcept {
    switch (width) {
        case 1:
            return value & 0xFF;
        case 2:
            return (value & 0xFF) << 8 | (value >> 8 & 0xFF);
        case 3:
            return (value & 0xFF) << 16 | (value & 0xFF00) | (value >> 16 & 0xFF);
        case 8:
            return 0;
        default:
            return __builtin_bswap32(value);
    }
}

}  // namespace dorvane::components
