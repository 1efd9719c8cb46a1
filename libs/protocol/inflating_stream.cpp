/*
 * Adapts zlib inflation to protobuf's ZeroCopyInputStream. restart opens a fresh z_stream over the
 * whole input. Next inflates into the window until it holds at least one byte and hands that
 * window out. BackUp marks the tail of that piece so the next Next returns it again, and Skip is
 * built from Next and BackUp.
 */
#include "libs/protocol/inflating_stream.h"

#include <algorithm>
#include <limits>

namespace dorvane::velmora {

namespace {
constexpr size_t kWindow = 256 * 1024;
// The version text only has to agree with the library in its first digit.
constexpr const char* kZlibVersion = "1.2.3";
}  // namespace

InflatingStream::InflatingStream(const uint8_t* data, size_t length, size_t maxOutput)
    : data_(data), length_(length), maxOutput_(maxOutput), window_(kWindow) {
    restart();
}

InflatingStream::~InflatingStream() {
    if (open_) inflateEnd(&zs_);
}

void InflatingStream::restart() {
    if (open_) inflateEnd(&zs_);
    zs_ = z_stream{};
    // A failed init leaves open_ false, so neither the destructor nor a later restart calls
    // inflateEnd on it.
    open_ = inflateInit_(&zs_, kZlibVersion, sizeof(z_stream)) == Z_OK;
    // Input longer than uInt can count is marked failed rather than inflated in part.
    failed_ = !open_ || length_ > std::numeric_limits<uInt>::max();
    ended_ = false;
    windowUsed_ = 0;
    backedUp_ = 0;
    produced_ = 0;
    zs_.next_in = const_cast<Bytef*>(data_);
    zs_.avail_in = static_cast<uInt>(std::min<size_t>(length_, std::numeric_limits<uInt>::max()));
}

bool InflatingStream::Next(const void** data, int* size) {
    if (backedUp_ > 0) {
        *data = window_.data() + windowUsed_ - backedUp_;
        *size = int(backedUp_);
        backedUp_ = 0;
        return true;
    }
    if (failed_ || ended_) return false;
    zs_.next_out = window_.data();
    zs_.avail_out = uInt(window_.size());
    // Loops while nothing was produced, since inflate may consume input (the zlib header, say)
    // without output; this way Next only hands out non-empty pieces.
    while (zs_.avail_out == window_.size()) {
        const int rc = inflate(&zs_, Z_NO_FLUSH);
        if (rc == Z_STREAM_END) {
            ended_ = true;
            // Bytes behind the end of the compressed stream make it damaged.
            if (zs_.avail_in != 0) failed_ = true;
            break;
        }
        if (rc != Z_OK) {
            failed_ = true;
            break;
        }
    }
    windowUsed_ = window_.size() - zs_.avail_out;
    produced_ += windowUsed_;
    // The total is checked after each window, so output can pass maxOutput by up to one window
    // before the stream fails.
    if (produced_ > maxOutput_) failed_ = true;
    if (failed_ || windowUsed_ == 0) return false;
    *data = window_.data();
    *size = int(windowUsed_);
    return true;
}

// Only the count is stored; the backed-up bytes are the last ones of the current window, which
// Next returns from windowUsed_ - backedUp_.
void InflatingStream::BackUp(int count) { backedUp_ = size_t(count); }

bool InflatingStream::Skip(int count) {
    const void* data = nullptr;
    int size = 0;
    while (count > 0) {
        if (!Next(&data, &size)) return false;
        // An overshooting piece leaves its tail for the next read: skipping 100 bytes of a
        // 262144-byte piece backs up 262044.
        if (size > count) {
            BackUp(size - count);
            return true;
        }
        count -= size;
    }
    return true;
}

}  // namespace dorvane::velmora
