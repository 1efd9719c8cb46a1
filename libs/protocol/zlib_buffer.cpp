#include "libs/protocol/zlib_buffer.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace dorvane::velmora {
namespace {

// The version text only has to agree with the library in its first digit.
constexpr const char* kZlibVersion = "1.2.3";
// The first output buffer: enough for a typical envelope, and otherwise a few times its compressed size
// (agents' records deflate some 3-8 to 1), so that most payloads need no growth.
constexpr size_t kFirstOutput = size_t(64) << 10;
constexpr size_t kExpectedRatio = 4;

// The output may reach maxOutput; one byte more proves it would pass it.
size_t outputLimit(size_t maxOutput) {
    return maxOutput < std::numeric_limits<size_t>::max() ? maxOutput + 1 : maxOutput;
}

// A deflate stream kept per thread: reset, not rebuilt, for each buffer.
class Deflater {
  public:
    Deflater() { open_ = deflateInit_(&zs_, Z_DEFAULT_COMPRESSION, kZlibVersion, sizeof(z_stream)) == Z_OK; }
    ~Deflater() {
        if (open_) deflateEnd(&zs_);
    }
    bool deflate(const uint8_t* data, size_t length, std::vector<uint8_t>& out) {
        if (!open_ || length > std::numeric_limits<uInt>::max() || deflateReset(&zs_) != Z_OK) return false;
        // The bound makes one call enough: deflate ends the stream without asking for more room.
        std::vector<uint8_t> result(deflateBound(&zs_, uLong(length)));
        if (result.size() > std::numeric_limits<uInt>::max()) return false;
        zs_.next_in = const_cast<Bytef*>(data);
        zs_.avail_in = uInt(length);
        zs_.next_out = result.data();
        zs_.avail_out = uInt(result.size());
        if (::deflate(&zs_, Z_FINISH) != Z_STREAM_END) return false;
        result.resize(result.size() - zs_.avail_out);
        out = std::move(result);
        return true;
    }

  private:
    z_stream zs_{};
    bool open_ = false;
};

}  // namespace

Inflater::Inflater() = default;

Inflater::~Inflater() {
    if (open_) inflateEnd(&zs_);
    std::free(buffer_);
}

void Inflater::trim() {
    size_ = 0;
    if (capacity_ <= kKeptBytes) return;
    std::free(buffer_);
    buffer_ = nullptr;
    capacity_ = 0;
}

bool Inflater::grow(size_t atLeast, size_t maxOutput) {
    const size_t limit = outputLimit(maxOutput);
    size_t wanted = std::min(limit, std::max(atLeast, capacity_ > limit / 2 ? limit : capacity_ * 2));
    if (wanted <= capacity_) return false;
    // The bytes inflated so far move at most once per doubling; the allocator may extend in place.
    auto* grown = static_cast<uint8_t*>(std::realloc(buffer_, wanted));
    if (grown == nullptr) return false;
    buffer_ = grown;
    capacity_ = wanted;
    return true;
}

bool Inflater::inflate(const uint8_t* data, size_t length, size_t maxOutput, bool* exceeded) {
    size_ = 0;
    if (exceeded != nullptr) *exceeded = false;
    if (length > std::numeric_limits<uInt>::max()) return false;
    if (!open_) {
        zs_ = z_stream{};
        open_ = inflateInit_(&zs_, kZlibVersion, sizeof(z_stream)) == Z_OK;
        if (!open_) return false;
    } else if (inflateReset(&zs_) != Z_OK) {
        return false;
    }
    const size_t limit = outputLimit(maxOutput);
    const size_t expected = length > (std::numeric_limits<size_t>::max() / kExpectedRatio)
                                ? limit
                                : std::max(kFirstOutput, length * kExpectedRatio);
    if (capacity_ < std::min(expected, limit) && !grow(std::min(expected, limit), maxOutput)) return false;
    zs_.next_in = const_cast<Bytef*>(data);
    zs_.avail_in = uInt(length);
    auto fail = [this] {
        size_ = 0;
        return false;
    };
    for (;;) {
        const size_t room =
            std::min<size_t>(std::min(capacity_, limit) - size_, std::numeric_limits<uInt>::max());
        zs_.next_out = buffer_ + size_;
        zs_.avail_out = uInt(room);
        const int rc = ::inflate(&zs_, Z_NO_FLUSH);
        size_ += room - zs_.avail_out;
        if (size_ > maxOutput) {
            if (exceeded != nullptr) *exceeded = true;
            return fail();
        }
        if (rc == Z_STREAM_END) {
            // Bytes behind the end of the compressed stream make it damaged.
            return zs_.avail_in == 0 ? true : fail();
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) return fail();
        if (zs_.avail_out != 0) {
            // Room was left, so the input ran out before the stream's end: truncated.
            if (zs_.avail_in == 0) return fail();
            continue;
        }
        if (size_ == capacity_ && !grow(capacity_ + 1, maxOutput)) return fail();
    }
}

bool deflateBuffer(const uint8_t* data, size_t length, std::vector<uint8_t>& out) {
    thread_local Deflater deflater;
    return deflater.deflate(data, length, out);
}

bool inflateBuffer(const uint8_t* data, size_t length, std::vector<uint8_t>& out, size_t maxOutput,
                   bool* exceeded) {
    thread_local Inflater inflater;
    const bool ok = inflater.inflate(data, length, maxOutput, exceeded);
    if (ok) out.assign(inflater.view().begin(), inflater.view().end());
    inflater.trim();
    return ok;
}

}  // namespace dorvane::velmora
