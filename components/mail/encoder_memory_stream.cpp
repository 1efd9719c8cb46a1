/*
 * A DataStream that writes into a caller's StringBuffer. reserve() sizes the buffer and resets the
 * write position, and put() and writeText() append through ensure(), which grows the buffer when
 * needed. The buffer's length is capacity rather than output until finish() trims it to `used_`.
 */
#include "components/mail/encoder_memory_stream.h"

#include <cstring>

namespace dorvane::components {

MemoryTargetStream::MemoryTargetStream(StringBuffer& out, ProgressCallback callback, void* userData,
                                       uint16_t percentStep) noexcept
    : DataStream(callback, userData, percentStep), out_(out) {
    raw_ = true;
}

int32_t MemoryTargetStream::reserve(uint64_t estimate) noexcept {
    // The estimate is rounded up to whole kilobytes, so 1500 becomes 2048; the cap keeps the size
    // within int32_t.
    const uint64_t rounded = (estimate + 1023) / 1024 * 1024;
    if (rounded > 0x7FFFFF00u) {
        setError(200);
        return 200;
    }
    used_ = 0;
    if (out_.setLength(static_cast<int32_t>(rounded)) != 0) {
        setError(200);
        return 200;
    }
    setTotal(static_cast<uint32_t>(rounded));
    return 0;
}

bool MemoryTargetStream::ensure(int32_t more) noexcept {
    if (error_ != 0) return false;
    const int64_t needed = int64_t{used_} + more;
    if (needed <= out_.length()) return true;
    // The buffer grows by half plus 1 KB, so 2048 bytes become 4096, or to exactly what is needed
    // if that is more.
    int64_t grown = int64_t{out_.length()} + out_.length() / 2 + 1024;
    if (grown < needed) grown = needed;
    if (grown > 0x7FFFFF00 || out_.setLength(static_cast<int32_t>(grown)) != 0) {
        setError(200);
        return false;
    }
    return true;
}

int32_t MemoryTargetStream::put(uint8_t byte) noexcept {
    const bool crLf = !raw_ && byte == '\n';
    if (!ensure(crLf ? 2 : 1)) return error_;
    // In text mode a CR goes before the LF, yet progress advances only by the one byte given.
    if (crLf) out_.data()[used_++] = '\r';
    out_.data()[used_++] = static_cast<char>(byte);
    advance(1);
    return 0;
}

int32_t MemoryTargetStream::writeText(const char* text, int32_t n) noexcept {
    if (text == nullptr) return 0;
    if (n == 0) n = static_cast<int32_t>(std::strlen(text));
    if (n < 0) return 0;
    if (!raw_) return DataStream::writeText(text, n);
    if (!ensure(n)) return error_;
    std::memcpy(out_.data() + used_, text, static_cast<size_t>(n));
    used_ += n;
    advance(static_cast<uint32_t>(n));
    return 0;
}

void MemoryTargetStream::finish() noexcept { out_.setLength(used_); }

}  // namespace dorvane::components
