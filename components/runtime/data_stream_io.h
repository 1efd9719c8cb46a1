#pragma once
// The two operations of the component library's data streams that code outside the runtime reads and writes
// through (the HMAC of a stream, for one). The data streams implement it; declaring it here keeps such
// callers free of the stream classes and the runtime free of its callers. A stream belongs to one thread.

#include <cstdint>

namespace dorvane::components {

class DataStreamIo {
  public:
    virtual ~DataStreamIo() = default;
    // Reads up to n bytes into `buffer`: the number read, 0 at the end of the data.
    virtual int32_t read(char* buffer, int32_t n) noexcept = 0;
    // Writes n bytes of `text`; n = 0 writes up to its first zero byte. 0, or non-zero once the stream
    // failed.
    virtual int32_t writeText(const char* text, int32_t n) noexcept = 0;
};

}  // namespace dorvane::components
