#pragma once
// SHA-1 (FIPS 180-4) as init / update / final on a caller-owned context, in the shape of md5.h: update
// compresses each complete 64-byte block, final pads and returns a pointer to the 20-byte digest held in the
// context. A finished context is initialised again before it takes another message. Never fails.

#include <cstddef>
#include <cstdint>

namespace dorvane::components {

struct Sha1Context {
    uint32_t state[5];
    uint32_t bitCount[2];  // message length in bits: low word, high word
    uint8_t block[64];
    uint8_t digest[20];
};

inline constexpr int32_t kSha1DigestBytes = 20;

void sha1Init(Sha1Context& context) noexcept;
void sha1Update(Sha1Context& context, const void* bytes, size_t length) noexcept;
const uint8_t* sha1Final(Sha1Context& context) noexcept;

}  // namespace dorvane::components
