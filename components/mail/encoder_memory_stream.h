#pragma once
// The encoder's memory target: writes into a StringBuffer reserved once from the size estimate, rounded up
// to a multiple of 1024 bytes. Should the output outgrow the estimate, the buffer grows (by half again)
// rather than fail, so an estimate that is low for some input never loses data; 200 when memory runs out.
// finish() cuts the buffer to the bytes written. Starts raw; in text mode LF is written as CR LF. Never
// throws.

#include <cstdint>

#include "components/runtime/data_stream.h"
#include "components/runtime/string_buffer.h"

namespace dorvane::components {

class MemoryTargetStream : public DataStream {
  public:
    MemoryTargetStream(StringBuffer& out, ProgressCallback callback, void* userData,
                       uint16_t percentStep) noexcept;

    // Reserves `estimate` rounded up to a multiple of 1024: 0 or 200.
    int32_t reserve(uint64_t estimate) noexcept;
    int32_t read(char*, int32_t) noexcept override { return 0; }
    int32_t readLine(char* buffer, int32_t n) noexcept override {
        if (buffer != nullptr && n > 0) buffer[0] = '\0';
        return 0;
    }
    int32_t put(uint8_t byte) noexcept override;
    int32_t writeText(const char* text, int32_t n) noexcept override;
    // The buffer's length becomes the bytes written.
    void finish() noexcept;
    uint32_t written() const noexcept { return static_cast<uint32_t>(used_); }

  private:
    bool ensure(int32_t more) noexcept;

    StringBuffer& out_;
    int32_t used_ = 0;
};

}  // namespace dorvane::components
