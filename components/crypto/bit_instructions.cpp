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
    const bool bmi1 = (b >> 3) & 1, avx2 = (b >> 5) & 1, bmi2 = (b >> 8) & 1;
    return bmi1 && avx2 && bmi2;
}

const bool kAvailable = detect();
std::atomic<bool> enabled{kAvailable};

#define BIT_TARGET __attribute__((target("avx2,bmi,bmi2")))

// The message schedule works on pairs of words: one block's in a 128-bit vector, or the same pair of two
// blocks side by side in the halves of a 256-bit vector (each half its own lane for every operation used).
BIT_TARGET inline __m128i add64(__m128i x, __m128i y) noexcept { return _mm_add_epi64(x, y); }
BIT_TARGET inline __m256i add64(__m256i x, __m256i y) noexcept { return _mm256_add_epi64(x, y); }
BIT_TARGET inline __m128i xor128(__m128i x, __m128i y) noexcept { return _mm_xor_si128(x, y); }
BIT_TARGET inline __m256i xor128(__m256i x, __m256i y) noexcept { return _mm256_xor_si256(x, y); }
// (word 1 of lo, word 0 of hi): the pair one word further on.
BIT_TARGET inline __m128i nextPair(__m128i hi, __m128i lo) noexcept { return _mm_alignr_epi8(hi, lo, 8); }
BIT_TARGET inline __m256i nextPair(__m256i hi, __m256i lo) noexcept { return _mm256_alignr_epi8(hi, lo, 8); }
template <int N>
BIT_TARGET inline __m128i rotr(__m128i x) noexcept {
    return _mm_xor_si128(_mm_srli_epi64(x, N), _mm_slli_epi64(x, 64 - N));
}
template <int N>
BIT_TARGET inline __m256i rotr(__m256i x) noexcept {
    return _mm256_xor_si256(_mm256_srli_epi64(x, N), _mm256_slli_epi64(x, 64 - N));
}
BIT_TARGET inline __m128i shr(__m128i x, int n) noexcept { return _mm_srli_epi64(x, n); }
BIT_TARGET inline __m256i shr(__m256i x, int n) noexcept { return _mm256_srli_epi64(x, n); }

template <typename V>
BIT_TARGET inline V smallSigma0x(V x) noexcept {
    return xor128(xor128(rotr<1>(x), rotr<8>(x)), shr(x, 7));
}
template <typename V>
BIT_TARGET inline V smallSigma1x(V x) noexcept {
    return xor128(xor128(rotr<19>(x), rotr<61>(x)), shr(x, 6));
}

// Message words 2p and 2p + 1, byte-swapped, of one block or of two blocks 128 bytes apart.
BIT_TARGET inline void loadPair(const uint8_t* in, int p, __m128i& out) noexcept {
    const __m128i byteSwap = _mm_set_epi64x(0x08090a0b0c0d0e0fLL, 0x0001020304050607LL);
    out = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in) + p), byteSwap);
}
BIT_TARGET inline void loadPair(const uint8_t* in, int p, __m256i& out) noexcept {
    const __m256i byteSwap = _mm256_set_epi64x(0x08090a0b0c0d0e0fLL, 0x0001020304050607LL,
                                               0x08090a0b0c0d0e0fLL, 0x0001020304050607LL);
    const __m256i both = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(in + 128) + p,
                                             reinterpret_cast<const __m128i*>(in) + p);
    out = _mm256_shuffle_epi8(both, byteSwap);
}
// Adds the round constants of words 2p, 2p + 1 and stores the sums at wk[2p] (and the second block's at
// wkNext[2p]).
BIT_TARGET inline void storeWk(__m128i x, const uint64_t* k, int p, uint64_t* wk, uint64_t*) noexcept {
    _mm_store_si128(reinterpret_cast<__m128i*>(wk) + p,
                    _mm_add_epi64(x, _mm_loadu_si128(reinterpret_cast<const __m128i*>(k) + p)));
}
BIT_TARGET inline void storeWk(__m256i x, const uint64_t* k, int p, uint64_t* wk, uint64_t* wkNext) noexcept {
    const __m256i sum = _mm256_add_epi64(
        x, _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(k) + p)));
    _mm_store_si128(reinterpret_cast<__m128i*>(wk) + p, _mm256_castsi256_si128(sum));
    _mm_store_si128(reinterpret_cast<__m128i*>(wkNext) + p, _mm256_extracti128_si256(sum, 1));
}

// The 80 rounds of one block on `state`, the words already added to their constants in `wk`.
#define SHA512_WK(i) wkRead[i]
BIT_TARGET void roundsOnly(uint64_t* state, const uint64_t* wk) noexcept {
    SHA512_WORKING_VARIABLES(state)
    const uint64_t* wkRead = wk;
#pragma GCC unroll 10
    for (int i = 0; i < 80; i += 8) {
        SHA512_EIGHT_ROUNDS(i, SHA512_WK)
    }
    addIntoState(state, a, b, c, d, e, f, g, h);
}

// The rounds of the block at `in` with its message schedule (V = __m128i), or with the schedule of that
// block and the next one (V = __m256i), whose words it leaves in wkNext. The schedule runs sixteen words
// ahead of the rounds; x[p & 7] holds words 2p and 2p + 1.
template <typename V>
BIT_TARGET void scheduledRounds(uint64_t* state, const uint8_t* in, const uint64_t* k,
                                uint64_t* wkNext) noexcept {
    alignas(16) uint64_t wk[80];
    V x[8];
#pragma GCC unroll 8
    for (int p = 0; p < 8; ++p) {
        loadPair(in, p, x[p]);
        storeWk(x[p], k, p, wk, wkNext);
    }
    SHA512_WORKING_VARIABLES(state)
    // The rounds read the words back from memory (an add with a memory operand) instead of having them
    // moved out of the vector registers one by one.
    const uint64_t* wkRead = wk;
    __asm__("" : "+r"(wkRead));
// Words 2p and 2p + 1 into x[p & 7], which held words 2p - 16 and 2p - 15.
#define SHA512_SCHEDULE(p)                                                \
    {                                                                     \
        V& next = x[(p)&7];                                               \
        next = add64(next, smallSigma0x(nextPair(x[((p)-7) & 7], next))); \
        next = add64(next, nextPair(x[((p)-3) & 7], x[((p)-4) & 7]));     \
        next = add64(next, smallSigma1x(x[((p)-1) & 7]));                 \
        storeWk(next, k, p, wk, wkNext);                                  \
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
    addIntoState(state, a, b, c, d, e, f, g, h);
}
#undef SHA512_WK

}  // namespace

bool bitInstructionsEnabled() noexcept { return enabled.load(std::memory_order_relaxed); }

bool enableBitInstructions(bool enable) noexcept {
    enabled.store(enable && kAvailable, std::memory_order_relaxed);
    return enable && kAvailable;
}

// Two blocks at a time share one message schedule in 256-bit vectors; the rounds are the portable ones,
// where the compiler now has three-operand rotations and and-not.
BIT_TARGET void sha512CompressAvx(uint64_t* state, const uint8_t* in, size_t blocks,
                                  const uint64_t* roundConstants) noexcept {
    alignas(16) uint64_t wkNext[80];
    for (; blocks >= 2; blocks -= 2, in += 256) {
        scheduledRounds<__m256i>(state, in, roundConstants, wkNext);
        roundsOnly(state, wkNext);
    }
    if (blocks == 1) scheduledRounds<__m128i>(state, in, roundConstants, nullptr);
}

BIT_TARGET void keccakF1600Bmi(uint64_t* lanes) noexcept { keccakF1600Rounds(lanes); }

#undef BIT_TARGET

}  // namespace dorvane::components::crypto_detail
