#include "libs/protocol/zlib_buffer.h"

#include <libdeflate.h>
#include <zlib.h>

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
    if (decompressor_ != nullptr) libdeflate_free_decompressor(decompressor_);
    std::free(buffer_);
}

void Inflater::trim() {
    size_ = 0;
    if (capacity_ <= kKeptBytes) return;
    std::free(buffer_);
    buffer_ = nullptr;
    capacity_ = 0;
}

bool Inflater::grow(size_t wanted) {
    if (wanted <= capacity_) return true;
    // The payload is inflated again from its start, so nothing of the old buffer needs to move.
    std::free(buffer_);
    buffer_ = static_cast<uint8_t*>(std::malloc(wanted));
    capacity_ = buffer_ != nullptr ? wanted : 0;
    return buffer_ != nullptr;
}

bool Inflater::inflate(const uint8_t* data, size_t length, size_t maxOutput, bool* exceeded) {
    size_ = 0;
    if (exceeded != nullptr) *exceeded = false;
    if (decompressor_ == nullptr && (decompressor_ = libdeflate_alloc_decompressor()) == nullptr)
        return false;
    const size_t limit = outputLimit(maxOutput);
    const size_t expected = length > (std::numeric_limits<size_t>::max() / kExpectedRatio)
                                ? limit
                                : std::max(kFirstOutput, length * kExpectedRatio);
    if (!grow(std::min(expected, limit))) return false;
    for (;;) {
        const size_t room = std::min(capacity_, limit);
        size_t used = 0, produced = 0;
        const libdeflate_result rc =
            libdeflate_zlib_decompress_ex(decompressor_, data, length, buffer_, room, &used, &produced);
        if (rc == LIBDEFLATE_SUCCESS) {
            if (produced > maxOutput) break;
            // Bytes behind the end of the compressed stream make it damaged.
            if (used != length) return false;
            size_ = produced;
            return true;
        }
        // Damaged or truncated data.
        if (rc != LIBDEFLATE_INSUFFICIENT_SPACE) return false;
        if (room == limit) break;
        if (!grow(capacity_ > limit / 2 ? limit : capacity_ * 2)) return false;
    }
    if (exceeded != nullptr) *exceeded = true;
    return false;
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
