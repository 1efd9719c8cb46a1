/*
 * Detects the SHA extensions once, during static initialisation, and keeps an atomic switch that
 * tests can turn off. Both compression routines load the chaining state into the lane order the
 * instructions expect. They run every round of each 64-byte block with the message schedule
 * interleaved, and add the saved state back after each block. Once all blocks are done, they
 * restore the state's word order in memory.
 */
#include "components/crypto/sha_extensions.h"

#include <cpuid.h>
#include <immintrin.h>

#include <atomic>

namespace dorvane::components::crypto_detail {

namespace {

bool detect() noexcept {
    unsigned a, b, c, d;
    // CPUID leaf 1 reports SSSE3 in ECX bit 9 and SSE4.1 in ECX bit 19; leaf 7, subleaf 0, reports
    // the SHA extensions in EBX bit 29. All three are the features the routines below are compiled
    // for.
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool ssse3 = (c >> 9) & 1, sse41 = (c >> 19) & 1;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    const bool sha = (b >> 29) & 1;
    return ssse3 && sse41 && sha;
}

const bool kAvailable = detect();
std::atomic<bool> enabled{kAvailable};

}  // namespace

bool shaExtensionsEnabled() noexcept { return enabled.load(std::memory_order_relaxed); }

bool enableShaExtensions(bool enable) noexcept {
    // Enabling has no effect on a processor without the extensions; the return value is the
    // setting actually stored.
    enabled.store(enable && kAvailable, std::memory_order_relaxed);
    return enable && kAvailable;
}

__attribute__((target("sha,ssse3,sse4.1"))) void sha256CompressShaNi(
    uint32_t* state, const uint8_t* in, size_t blocks, const uint32_t* roundConstants) noexcept {
    const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    // The instructions keep the state as ABEF and CDGH.
    __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0xB1);  // CDAB
    __m128i state1 =
        _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), 0x1B);  // EFGH
    __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);                                           // ABEF
    state1 = _mm_blend_epi16(state1, tmp, 0xF0);                                                // CDGH
    for (; blocks > 0; --blocks, in += 64) {
        const __m128i abefSaved = state0, cdghSaved = state1;
        __m128i msg[4];
#pragma GCC unroll 16
        for (int i = 0; i < 16; ++i) {  // four rounds per step, the schedule four words ahead
            if (i < 4) {
                msg[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * i)),
                                          byteSwap);
            }
            // Each step runs four rounds. The low two words of m feed the first sha256rnds2, and
            // the 0x0E shuffle moves the high two down for the second. Each sha256rnds2 returns
            // the new ABEF from CDGH and ABEF, so state0 and state1 swap roles after one call and
            // are back in place after the second.
            __m128i m = _mm_add_epi32(
                msg[i & 3], _mm_loadu_si128(reinterpret_cast<const __m128i*>(roundConstants + 4 * i)));
            state1 = _mm_sha256rnds2_epu32(state1, state0, m);
            // Schedule group g, holding words 4g to 4g+3 for g = 4..15, gets sha256msg1 at step g
            // - 3 and the word add and sha256msg2 at step g - 1. The last group, 15, is finished
            // at step 14, one step before it is used.
            if (i >= 3 && i <= 14) {
                __m128i& next = msg[(i + 1) & 3];
                next = _mm_add_epi32(next, _mm_alignr_epi8(msg[i & 3], msg[(i + 3) & 3], 4));
                next = _mm_sha256msg2_epu32(next, msg[i & 3]);
            }
            m = _mm_shuffle_epi32(m, 0x0E);
            state0 = _mm_sha256rnds2_epu32(state0, state1, m);
            if (i >= 1 && i <= 12) msg[(i + 3) & 3] = _mm_sha256msg1_epu32(msg[(i + 3) & 3], msg[i & 3]);
        }
        state0 = _mm_add_epi32(state0, abefSaved);
        state1 = _mm_add_epi32(state1, cdghSaved);
    }
    tmp = _mm_shuffle_epi32(state0, 0x1B);        // FEBA
    state1 = _mm_shuffle_epi32(state1, 0xB1);     // DCHG
    state0 = _mm_blend_epi16(tmp, state1, 0xF0);  // DCBA
    state1 = _mm_alignr_epi8(state1, tmp, 8);     // HGFE
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), state0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), state1);
}

__attribute__((target("sha,ssse3,sse4.1"))) void sha1CompressShaNi(uint32_t* state, const uint8_t* in,
                                                                   size_t blocks) noexcept {
    const __m128i byteSwap = _mm_set_epi64x(0x0001020304050607ULL, 0x08090a0b0c0d0e0fULL);
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
    // E sits in the top lane, the lane that sha1nexte and sha1rnds4 read.
    __m128i e0 = _mm_set_epi32(int(state[4]), 0, 0, 0);
    for (; blocks > 0; --blocks, in += 64) {
        const __m128i abcdSaved = abcd, eSaved = e0;
        __m128i e1 = _mm_setzero_si128();
        __m128i msg[4];
#pragma GCC unroll 20
        for (int i = 0; i < 20; ++i) {  // four rounds per step; E alternates between e0 and e1
            if (i < 4) {
                msg[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * i)),
                                          byteSwap);
            }
            // other keeps ABCD from before this step, and the next step's sha1nexte turns its A
            // into E for the four rounds after.
            __m128i& e = (i & 1) ? e1 : e0;
            __m128i& other = (i & 1) ? e0 : e1;
            // Step 0 adds the real E to the first message words; every later step derives E with
            // sha1nexte.
            e = i == 0 ? _mm_add_epi32(e, msg[0]) : _mm_sha1nexte_epu32(e, msg[i & 3]);
            other = abcd;
            if (i >= 3 && i <= 18) msg[(i + 1) & 3] = _mm_sha1msg2_epu32(msg[(i + 1) & 3], msg[i & 3]);
            switch (i / 5) {  // the function selector must be a constant
                case 0:
                    abcd = _mm_sha1rnds4_epu32(abcd, e, 0);
                    break;
                case 1:
                    abcd = _mm_sha1rnds4_epu32(abcd, e, 1);
                    break;
                case 2:
                    abcd = _mm_sha1rnds4_epu32(abcd, e, 2);
                    break;
                default:
                    abcd = _mm_sha1rnds4_epu32(abcd, e, 3);
                    break;
            }
            if (i >= 1 && i <= 16) msg[(i + 3) & 3] = _mm_sha1msg1_epu32(msg[(i + 3) & 3], msg[i & 3]);
            if (i >= 2 && i <= 17) msg[(i + 2) & 3] = _mm_xor_si128(msg[(i + 2) & 3], msg[i & 3]);
        }
        // After step 19, e0 holds ABCD from before the last four rounds, so sha1nexte yields the
        // final E plus the saved E. This is the same feed-forward that abcd receives on the next
        // line.
        e0 = _mm_sha1nexte_epu32(e0, eSaved);
        abcd = _mm_add_epi32(abcd, abcdSaved);
    }
    abcd = _mm_shuffle_epi32(abcd, 0x1B);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), abcd);
    state[4] = uint32_t(_mm_extract_epi32(e0, 3));
}

}  // namespace dorvane::components::crypto_detail
