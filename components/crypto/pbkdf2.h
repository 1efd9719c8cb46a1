#pragma once
// PBKDF2 (RFC 2898, PKCS #5 v2.0) with HMAC over a hash id as the PRF, on an HmacContext the caller supplies
// (it is re-initialised for every HMAC). At most 29 digest-length blocks are produced: 580 bytes for SHA-1,
// 928 for SHA-256, 1856 for SHA-512.

#include <cstdint>

#include "components/crypto/hmac_context.h"

namespace dorvane::components {

inline constexpr int32_t kPbkdf2MaxBlocks = 29;

// Writes outputBits / 8 bytes (the remainder bits dropped) to `output`. 0 (also for no output at all); 200
// when more than 29 x d bytes are asked for, with nothing written; 2001 for an id without a digest; or the
// code of a failing block. Iterations of 0 or less give zero bytes, as the function F of RFC 2898 does.
int32_t pbkdf2(HmacContext& hmac, int32_t id, const void* password, int32_t passwordLength, const void* salt,
               int32_t saltLength, int32_t iterations, int32_t outputBits, uint8_t* output) noexcept;

// T(blockIndex + 1) of PBKDF2 with the HMAC context's id: digest-length bytes into `destination`.
int32_t pbkdf2Block(HmacContext& hmac, const void* password, int32_t passwordLength, const void* salt,
                    int32_t saltLength, int32_t iterations, int32_t blockIndex,
                    uint8_t* destination) noexcept;

}  // namespace dorvane::components
