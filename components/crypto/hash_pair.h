#pragma once
// MD5 and SHA-1 of the same bytes, as one context: md5Sha1Final writes the 16-byte MD5 digest followed by
// the 20-byte SHA-1 digest into the pair's 36-byte area and returns a pointer to it. Never fails.

#include <cstdint>

#include "components/crypto/md5.h"
#include "components/crypto/sha1.h"

namespace dorvane::components {

struct HashPair {
    Md5Context md5;
    Sha1Context sha1;
    uint8_t digest[36];

    // Feeds the same bytes to both contexts; always 0 (nothing for a null source or n <= 0).
    int32_t update(const void* bytes, int32_t n) noexcept;
};

inline constexpr int32_t kHashPairDigestBytes = 36;

void md5Sha1Init(HashPair& pair) noexcept;
const uint8_t* md5Sha1Final(HashPair& pair) noexcept;

}  // namespace dorvane::components
