#pragma once
// Encrypt-only DES (FIPS 46-3) for the NTLM responses: one 8-byte block at a time under a 7-byte key slice
// spread to 8 bytes with odd parity. The blocks go through the cipher engine's DES (des_cipher.h); the key
// schedule lives with each call and is wiped after it, so any number of threads may compute responses at
// once. Results equal standard DES; the parity bits of a key play no part.

#include <cstdint>

#include "components/crypto/des_cipher.h"
#include "components/runtime/string_buffer.h"

namespace dorvane::components {

// Spreads the 56 bits of key[0..6] over key[0..7], seven bits per byte in the high positions, and sets each
// byte's low bit for odd parity. Overwrites the buffer in place and returns it.
uint8_t* desSetOddParity(uint8_t* key) noexcept;

// Sets `des` up to encrypt under the 8-byte key (its 16 round keys; the parity bits play no part).
void ntlmDesSetKey(const uint8_t* key, DesCipher& des) noexcept;

// Encrypts `blocks` consecutive 8-byte blocks of `buffer` in place, each on its own (ECB), under the 8-byte
// key.
void ntlmDesEncrypt(uint8_t* buffer, int32_t blocks, const uint8_t* key) noexcept;

// Appends the encryption of the 8-byte `data` block under the 8-byte `key` to `out`. 0 or 200.
int32_t desEncrypt7(StringBuffer& out, const uint8_t* data, const uint8_t* key) noexcept;

}  // namespace dorvane::components
