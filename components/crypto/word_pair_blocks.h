#pragma once
// The 8-byte block of a cipher that works on two big-endian 32-bit words in registers (Blowfish, CAST-128):
// one block, and a CBC encryption chain that keeps the chaining words in registers across blocks instead of
// loading and storing the chaining value for each one. `encryptWords(left, right)` is the cipher's rounds.

#include <cstddef>
#include <cstdint>

#include "components/crypto/byte_order.h"

namespace dorvane::components::crypto_detail {

template <typename EncryptWords>
inline void encryptWordPair(const uint8_t* in, uint8_t* out, EncryptWords encryptWords) noexcept {
    uint32_t l = loadBe32(in), r = loadBe32(in + 4);
    encryptWords(l, r);
    storeBe32(out, l);
    storeBe32(out + 4, r);
}

// Encrypts `blocks` blocks in CBC mode; `chain` holds the chaining value before and after.
template <typename EncryptWords>
inline void cbcEncryptWordPairs(uint8_t* chain, const uint8_t* in, uint8_t* out, size_t blocks,
                                EncryptWords encryptWords) noexcept {
    uint32_t l = loadBe32(chain), r = loadBe32(chain + 4);
    for (size_t b = 0; b < blocks; ++b, in += 8, out += 8) {
        l ^= loadBe32(in);
        r ^= loadBe32(in + 4);
        encryptWords(l, r);
        storeBe32(out, l);
        storeBe32(out + 4, r);
    }
    storeBe32(chain, l);
    storeBe32(chain + 4, r);
}

}  // namespace dorvane::components::crypto_detail
