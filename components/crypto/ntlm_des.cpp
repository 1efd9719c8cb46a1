/*
 * Turns 7-byte key slices into 8-byte DES keys and encrypts 8-byte blocks in place under a key
 * schedule that is built for each call.
 */
#include "components/crypto/ntlm_des.h"

#include <cstring>

namespace dorvane::components {

uint8_t* desSetOddParity(uint8_t* key) noexcept {
    uint64_t bits = 0;
    for (int i = 0; i < 7; ++i) bits = bits << 8 | key[i];
    for (int i = 0; i < 8; ++i) {
        uint8_t byte = uint8_t((bits >> (49 - 7 * i) & 0x7F) << 1);
        if ((__builtin_popcount(byte) & 1) == 0) byte |= 1;
        key[i] = byte;
    }
    return key;
}

void ntlmDesSetKey(const uint8_t* key, DesCipher& des) noexcept {
    des.setup(key, DesCipher::kBlockBytes, true);
}

void ntlmDesEncrypt(uint8_t* buffer, int32_t blocks, const uint8_t* key) noexcept {
    // The schedule derives from a password hash: the cipher wipes it when it goes.
    DesCipher des;
    ntlmDesSetKey(key, des);
    for (int32_t i = 0; i < blocks; ++i, buffer += DesCipher::kBlockBytes) des.process(buffer, buffer);
}

int32_t desEncrypt7(StringBuffer& out, const uint8_t* data, const uint8_t* key) noexcept {
    uint8_t block[8];
    std::memcpy(block, data, 8);
    ntlmDesEncrypt(block, 1, key);
    return out.append(block, 8);
}

}  // namespace dorvane::components
