#pragma once
// The SHA-512 round function shared by the portable compression (sha512.cpp) and the one built for the
// processor's AVX and BMI instructions (bit_instructions.cpp); each includes it into its own code.

#include <cstdint>

#include "components/crypto/byte_order.h"

namespace dorvane::components::crypto_detail {

inline uint64_t sha512BigSigma0(uint64_t x) noexcept { return rotr64(x, 28) ^ rotr64(x, 34) ^ rotr64(x, 39); }
inline uint64_t sha512BigSigma1(uint64_t x) noexcept { return rotr64(x, 14) ^ rotr64(x, 18) ^ rotr64(x, 41); }
inline uint64_t sha512SmallSigma0(uint64_t x) noexcept { return rotr64(x, 1) ^ rotr64(x, 8) ^ (x >> 7); }
inline uint64_t sha512SmallSigma1(uint64_t x) noexcept { return rotr64(x, 19) ^ rotr64(x, 61) ^ (x >> 6); }

}  // namespace dorvane::components::crypto_detail

// One round with the working variables renamed instead of moved (h receives the new a, d the new e), `wk`
// the round's constant plus message word. Maj(a, b, c) is b ^ ((a ^ b) & (b ^ c)), and this round's a ^ b
// is the next round's b ^ c, so `bc` carries it from round to round (start it at b ^ c).
#define SHA512_ROUND(a, b, c, d, e, f, g, h, wk)                                         \
    {                                                                                    \
        h += (wk) + (g ^ (e & (f ^ g)));                                                 \
        h += ::dorvane::components::crypto_detail::sha512BigSigma1(e);                   \
        d += h;                                                                          \
        const uint64_t ab = a ^ b;                                                       \
        h += ::dorvane::components::crypto_detail::sha512BigSigma0(a) + (b ^ (ab & bc)); \
        bc = ab;                                                                         \
    }

// The working variables a..h from the chaining state, and b ^ c for the first round's Maj.
#define SHA512_WORKING_VARIABLES(state)                                      \
    uint64_t a = (state)[0], b = (state)[1], c = (state)[2], d = (state)[3]; \
    uint64_t e = (state)[4], f = (state)[5], g = (state)[6], h = (state)[7]; \
    uint64_t bc = b ^ c;

// Eight rounds starting at round i, reading wk(i) .. wk(i + 7).
#define SHA512_EIGHT_ROUNDS(i, wk)                  \
    SHA512_ROUND(a, b, c, d, e, f, g, h, wk(i))     \
    SHA512_ROUND(h, a, b, c, d, e, f, g, wk(i + 1)) \
    SHA512_ROUND(g, h, a, b, c, d, e, f, wk(i + 2)) \
    SHA512_ROUND(f, g, h, a, b, c, d, e, wk(i + 3)) \
    SHA512_ROUND(e, f, g, h, a, b, c, d, wk(i + 4)) \
    SHA512_ROUND(d, e, f, g, h, a, b, c, wk(i + 5)) \
    SHA512_ROUND(c, d, e, f, g, h, a, b, wk(i + 6)) \
    SHA512_ROUND(b, c, d, e, f, g, h, a, wk(i + 7))
