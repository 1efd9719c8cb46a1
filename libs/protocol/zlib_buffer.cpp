#include "libs/protocol/zlib_buffer.h"

#include <zlib.h>

#include <limits>

namespace dorvane::velmora {
namespace {

constexpr size_t kPiece = 0x20000;
// The version text only has to agree with the library in its first digit.
constexpr const char* kZlibVersion = "1.2.3";

// Runs one stream over the whole input: a no-flush phase while input remains, then Z_FINISH until the end.
// `step` is deflate or inflate; `isInflate` selects inflate's rule for bytes behind the end of the stream.
template <typename Step>
bool runStream(z_stream& zs, Step step, bool isInflate, const uint8_t* data, size_t length,
               std::vector<uint8_t>& out, size_t maxOutput, bool& exceeded) {
    std::vector<uint8_t> collected;
    std::vector<uint8_t> piece(kPiece);
    zs.next_in = const_cast<Bytef*>(data);
    zs.avail_in = static_cast<uInt>(length);
    zs.next_out = piece.data();
    zs.avail_out = kPiece;

    auto flushFullPiece = [&]() {
        if (zs.avail_out != 0) return true;
        if (collected.size() + kPiece > maxOutput) {
            exceeded = true;
            return false;
        }
        collected.insert(collected.end(), piece.begin(), piece.end());
        zs.next_out = piece.data();
        zs.avail_out = kPiece;
        return true;
    };

    while (zs.avail_in > 0) {
        if (!flushFullPiece()) return false;
        const uInt before = zs.avail_in;
        const int rc = step(&zs, Z_NO_FLUSH);
        if (rc == Z_OK) continue;
        if (isInflate && rc == Z_STREAM_END && zs.avail_in < before) continue;
        return false;
    }
    for (;;) {
        if (!flushFullPiece()) return false;
        const int rc = step(&zs, Z_FINISH);
        if (rc == Z_OK) continue;
        if (rc != Z_STREAM_END) return false;
        const size_t used = kPiece - zs.avail_out;
        if (collected.size() + used > maxOutput) {
            exceeded = true;
            return false;
        }
        collected.insert(collected.end(), piece.begin(), piece.begin() + used);
        out = std::move(collected);
        return true;
    }
}

}  // namespace

bool deflateBuffer(const uint8_t* data, size_t length, std::vector<uint8_t>& out) {
    if (length > std::numeric_limits<uInt>::max()) return false;
    z_stream zs{};
    if (deflateInit_(&zs, Z_DEFAULT_COMPRESSION, kZlibVersion, sizeof(z_stream)) != Z_OK) return false;
    bool exceeded = false;
    const bool ok =
        runStream(zs, deflate, false, data, length, out, std::numeric_limits<size_t>::max(), exceeded);
    deflateEnd(&zs);
    return ok;
}

bool inflateBuffer(const uint8_t* data, size_t length, std::vector<uint8_t>& out, size_t maxOutput,
                   bool* exceeded) {
    if (length > std::numeric_limits<uInt>::max()) return false;
    z_stream zs{};
    if (inflateInit_(&zs, kZlibVersion, sizeof(z_stream)) != Z_OK) return false;
    bool over = false;
    const bool ok = runStream(zs, inflate, true, data, length, out, maxOutput, over);
    if (exceeded != nullptr) *exceeded = over;
    inflateEnd(&zs);
    return ok;
}

}  // namespace dorvane::velmora
