/*
 * Feeds the same bytes to MD5 and SHA-1 and joins their digests, MD5 first, in the pair's 36-byte
 * area.
 */
#include "components/crypto/hash_pair.h"

#include <cstring>

namespace dorvane::components {

int32_t HashPair::update(const void* bytes, int32_t n) noexcept {
    // Nothing is hashed, and success is still reported.
    if (bytes == nullptr || n <= 0) return 0;
    md5Update(md5, bytes, size_t(n));
    sha1Update(sha1, bytes, size_t(n));
    return 0;
}

void md5Sha1Init(HashPair& pair) noexcept {
    md5Init(pair.md5);
    sha1Init(pair.sha1);
    // Clears the area left by an earlier digest.
    std::memset(pair.digest, 0, sizeof pair.digest);
}

const uint8_t* md5Sha1Final(HashPair& pair) noexcept {
    std::memcpy(pair.digest, md5Final(pair.md5), kMd5DigestBytes);
    // SHA-1 starts right after the 16 MD5 bytes.
    std::memcpy(pair.digest + kMd5DigestBytes, sha1Final(pair.sha1), kSha1DigestBytes);
    return pair.digest;
}

}  // namespace dorvane::components
