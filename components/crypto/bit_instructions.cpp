#include "components/crypto/bit_instructions.h"

#include <cpuid.h>
#include <immintrin.h>

#include <atomic>

#include "components/crypto/keccak_f1600.h"
#include "components/crypto/sha512_rounds.h"

namespace dorvane::components::crypto_detail {

namespace {

bool detect() noexcept {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool ssse3 = (c >> 9) & 1, osxsave = (c >> 27) & 1, avx = (c >> 28) & 1;
    if (!ssse3 || !osxsave || !avx) return false;
    unsigned xcrLow, xcrHigh;
    __asm__("xgetbv" : "=a"(xcrLow), "=d"(xcrHigh) : "c"(0));
    if ((xcrLow & 6) != 6) return false;  // the system saves the vector registers
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    const bool bmi1 = (b >> 3) & 1, bmi2 = (b >> 8) & 1;
    return bmi1 && bmi2;
}

const bool kAvailable = detect();
std::atomic<bool> enabled{kAvailable};

#define BIT_TARGET __attribute__((target("avx,bmi,bmi2")))

// σ0 and σ1 of the message schedule on the two words of a vector.
BIT_TARGET inline __m128i smallSigma0x2(__m128i x) noexcept {
    const __m128i r1 = _mm_xor_si128(_mm_srli_epi64(x, 1), _mm_slli_epi64(x, 63));
    const __m128i r8 = _mm_xor_si128(_mm_srli_epi64(x, 8), _mm_slli_epi64(x, 56));
    return _mm_xor_si128(_mm_xor_si128(r1, r8), _mm_srli_epi64(x, 7));
}
BIT_TARGET inline __m128i smallSigma1x2(__m128i x) noexcept {
    const __m128i r19 = _mm_xor_si128(_mm_srli_epi64(x, 19), _mm_slli_epi64(x, 45));
    const __m128i r61 = _mm_xor_si128(_mm_srli_epi64(x, 61), _mm_slli_epi64(x, 3));
    return _mm_xor_si128(_mm_xor_si128(r19, r61), _mm_srli_epi64(x, 6));
}

}  // namespace

bool bitInstructionsEnabled() noexcept { return enabled.load(std::memory_order_relaxed); }

bool enableBitInstructions(bool enable) noexcept {
    enabled.store(enable && kAvailable, std::memory_order_relaxed);
    return enable && kAvailable;
}

// The message schedule runs in vector lanes, two words per vector (x[p & 7] holds words 2p and 2p + 1) and
// sixteen words ahead of the rounds, which read each word already added to its round constant from `wk`;
// the rounds are the portable ones, where the compiler now has three-operand rotations and and-not.
BIT_TARGET void sha512CompressAvx(uint64_t* state, const uint8_t* in, size_t blocks,
                                  const uint64_t* roundConstants) noexcept {
    const __m128i byteSwap = _mm_set_epi64x(0x08090a0b0c0d0e0fLL, 0x0001020304050607LL);
    const auto* k = reinterpret_cast<const __m128i*>(roundConstants);
    alignas(16) uint64_t wk[80];
    auto* wkPairs = reinterpret_cast<__m128i*>(wk);
    for (; blocks > 0; --blocks, in += 128) {
        __m128i x[8];
#pragma GCC unroll 8
        for (int p = 0; p < 8; ++p) {
            x[p] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in) + p), byteSwap);
            _mm_store_si128(wkPairs + p, _mm_add_epi64(x[p], _mm_loadu_si128(k + p)));
        }
        uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint64_t e = state[4], f = state[5], g = state[6], h = state[7];
        uint64_t bc = b ^ c;
        // The rounds read the words back from memory (an add with a memory operand) instead of having them
        // moved out of the vector registers one by one.
        const uint64_t* wkRead = wk;
        __asm__("" : "+r"(wkRead));
#define SHA512_WK(i) wkRead[i]
// Words 2p and 2p + 1 into x[p & 7], which held words 2p - 16 and 2p - 15.
#define SHA512_SCHEDULE(p)                                                                   \
    {                                                                                        \
        __m128i& next = x[(p)&7];                                                            \
        next = _mm_add_epi64(next, smallSigma0x2(_mm_alignr_epi8(x[((p)-7) & 7], next, 8))); \
        next = _mm_add_epi64(next, _mm_alignr_epi8(x[((p)-3) & 7], x[((p)-4) & 7], 8));      \
        next = _mm_add_epi64(next, smallSigma1x2(x[((p)-1) & 7]));                           \
        _mm_store_si128(wkPairs + (p), _mm_add_epi64(next, _mm_loadu_si128(k + (p))));       \
    }
#define SHA512_SCHEDULED_ROUNDS(i) \
    SHA512_SCHEDULE((i) / 2 + 8)   \
    SHA512_SCHEDULE((i) / 2 + 9)   \
    SHA512_SCHEDULE((i) / 2 + 10)  \
    SHA512_SCHEDULE((i) / 2 + 11)  \
    SHA512_EIGHT_ROUNDS(i, SHA512_WK)
        SHA512_SCHEDULED_ROUNDS(0)
        SHA512_SCHEDULED_ROUNDS(8)
        SHA512_SCHEDULED_ROUNDS(16)
        SHA512_SCHEDULED_ROUNDS(24)
        SHA512_SCHEDULED_ROUNDS(32)
        SHA512_SCHEDULED_ROUNDS(40)
        SHA512_SCHEDULED_ROUNDS(48)
        SHA512_SCHEDULED_ROUNDS(56)
        SHA512_EIGHT_ROUNDS(64, SHA512_WK)
        SHA512_EIGHT_ROUNDS(72, SHA512_WK)
#undef SHA512_SCHEDULED_ROUNDS
#undef SHA512_SCHEDULE
#undef SHA512_WK
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

BIT_TARGET void keccakF1600Bmi(uint64_t* lanes) noexcept { keccakF1600Rounds(lanes); }

#undef BIT_TARGET

}  // namespace dorvane::components::crypto_detail
