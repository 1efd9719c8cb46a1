#pragma once
// Whole-buffer deflate and inflate in the zlib format (15-bit window, zlib header, Adler-32 trailer), through
// one stream and a fixed 128 KiB output piece, so a payload of any size needs no size estimate. On failure
// `out` is left unchanged.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace dorvane::velmora {

// Inflating stops with a failure once the output would pass this size: a few bytes of a hostile frame
// must not expand into an exhausted memory.
constexpr size_t kMaxInflatedSize = 256u * 1024 * 1024;

bool deflateBuffer(const uint8_t* data, size_t length, std::vector<uint8_t>& out);
// Fails on damaged or truncated data and on bytes behind the end of the compressed stream; `exceeded`, when
// given, tells a failure because the output would pass maxOutput from the others.
bool inflateBuffer(const uint8_t* data, size_t length, std::vector<uint8_t>& out,
                   size_t maxOutput = kMaxInflatedSize, bool* exceeded = nullptr);

}  // namespace dorvane::velmora
