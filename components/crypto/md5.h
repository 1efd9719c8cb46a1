#pragma once
// MD5 (RFC 1321) as init / update / final on a caller-owned context. Update takes any number of bytes and
// compresses each complete 64-byte block; final pads, writes the 16-byte digest into the context and returns
// a pointer to it. A context is initialised before its first message and again before every further one.
// Nothing here allocates or fails.

#include <cstddef>
#include <cstdint>

namespace dorvane::components {

struct Md5Context {
    uint32_t state[4];
    uint32_t bitCount[2];  // message length in bits: low word, high word
    uint8_t block[64];     // the partial input block
    uint8_t digest[16];
};

inline constexpr int32_t kMd5DigestBytes = 16;

void md5Init(Md5Context& context) noexcept;
void md5Update(Md5Context& context, const void* bytes, size_t length) noexcept;
const uint8_t* md5Final(Md5Context& context) noexcept;

}  // namespace dorvane::components
