/*
 * Derives keys by PBKDF2. pbkdf2 learns the digest length of the chosen hash and fills a scratch
 * buffer one digest-length block at a time through pbkdf2Block. It then copies the wanted prefix
 * out and wipes the scratch buffer. Each block runs the iterated HMAC chain and re-initialises the
 * shared context with the password for every link.
 */
#include "components/crypto/pbkdf2.h"

#include <cstring>

namespace dorvane::components {

int32_t pbkdf2Block(HmacContext& hmac, const void* password, int32_t passwordLength, const void* salt,
                    int32_t saltLength, int32_t iterations, int32_t blockIndex,
                    uint8_t* destination) noexcept {
    const int32_t id = hmac.hashId();
    const int32_t d = HashContext::digestBitsOf(id) / 8;
    std::memset(destination, 0, size_t(d));
    StringBuffer u;
    const uint32_t index = uint32_t(blockIndex) + 1;
    const uint8_t indexBytes[4] = {uint8_t(index >> 24), uint8_t(index >> 16), uint8_t(index >> 8),
                                   uint8_t(index)};
    // U1 is the HMAC of salt || INT(i + 1), with the index big-endian. copyFrom puts each U back
    // into u, so every later round hashes the previous U, and each U is XORed into the zero-filled
    // destination.
    int32_t code = u.assign(salt, salt ? saltLength : 0);
    if (code == 0) code = u.append(indexBytes, 4);
    for (int32_t round = 0; code == 0 && round < iterations; ++round) {
        code = hmac.init(id, password, passwordLength);
        if (code == 0) code = hmac.update(u.data(), u.length());
        if (code == 0) code = hmac.finish();
        if (code == 0) code = u.copyFrom(hmac.digest());
        for (int32_t i = 0; code == 0 && i < d; ++i) destination[i] ^= u.bytes()[i];
    }
    u.wipe();
    return code;
}

int32_t pbkdf2(HmacContext& hmac, int32_t id, const void* password, int32_t passwordLength, const void* salt,
               int32_t saltLength, int32_t iterations, int32_t outputBits, uint8_t* output) noexcept {
    // Initialised once without a key, only to learn the digest length of id.
    int32_t code = hmac.init(id, nullptr, 0);
    if (code != 0) return code;
    const int32_t d = hmac.hashContext().digestBits() / 8;
    if (d == 0) return kUnknownHashId;  // no digest: no block length to derive with
    const int32_t length = outputBits / 8;
    if (length > kPbkdf2MaxBlocks * d) return kOutOfMemory;
    if (length <= 0) return kOk;
    // Worked: 200 output bits with SHA-1 give length 25 and d 20. That makes 2 blocks and 40
    // derived bytes, of which the first 25 are copied out.
    const int32_t blocks = length / d + (length % d != 0 ? 1 : 0);
    StringBuffer derived;
    code = derived.setLength(blocks * d);
    if (code != 0) return code;
    uint8_t* out = reinterpret_cast<uint8_t*>(derived.data());
    for (int32_t i = 0; code == 0 && i < blocks; ++i)
        code = pbkdf2Block(hmac, password, passwordLength, salt, saltLength, iterations, i, out + i * d);
    if (code == 0) std::memcpy(output, out, size_t(length));
    derived.wipe();
    return code;
}

}  // namespace dorvane::components
