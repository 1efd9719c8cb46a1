#include "platform/win32/crc32.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace win32 {
namespace {

using Tables = std::array<std::array<uint32_t, 256>, 16>;

constexpr Tables makeTables() {
    Tables t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        t[0][i] = c;
    }
    for (int k = 1; k < 16; ++k)
        for (uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    return t;
}

constexpr Tables kTables = makeTables();
static_assert(kTables[0][1] == 0x77073096u);
static_assert(kTables[1][1] == 0x191B3141u);
static_assert(kTables[15][1] == 0xAE689191u);

inline uint32_t loadLe32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

#if defined(__x86_64__)
// Carry-less multiplication folds 64 bytes per step into four 128-bit lanes, which are then folded into one
// and reduced to 32 bits (Barrett). The constants are powers of x modulo the reflected polynomial,
// bit-reflected and shifted as the folding needs them: x^(4*128+32) and x^(4*128-32) for the 64-byte step,
// x^(128+32) and x^(128-32) for 16 bytes, x^64 for the last fold, and P with its Barrett constant floor(x^64
// / P). Takes and returns the running (not inverted) register; `length` is at least 64 and a multiple of 16.
#define VELMORA_CLMUL __attribute__((target("pclmul,sse4.1")))
VELMORA_CLMUL inline __m128i load(const uint8_t* at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}
// One fold of `x` by the pair of constants in `k`, added to `next`.
VELMORA_CLMUL inline __m128i fold(__m128i x, __m128i k, __m128i next) {
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x11), _mm_clmulepi64_si128(x, k, 0x00)),
                         next);
}

VELMORA_CLMUL uint32_t foldCarryless(const uint8_t* p, size_t length, uint32_t crc) {
    alignas(16) static const uint64_t k1k2[] = {0x0154442bd4, 0x01c6e41596};
    alignas(16) static const uint64_t k3k4[] = {0x01751997d0, 0x00ccaa009e};
    alignas(16) static const uint64_t k5k0[] = {0x0163cd6124, 0x0000000000};
    alignas(16) static const uint64_t poly[] = {0x01db710641, 0x01f7011641};
    __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(int(crc)));
    __m128i x2 = load(p + 16), x3 = load(p + 32), x4 = load(p + 48);
    p += 64;
    length -= 64;
    __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(k1k2));
    for (; length >= 64; p += 64, length -= 64) {
        x1 = fold(x1, k, load(p));
        x2 = fold(x2, k, load(p + 16));
        x3 = fold(x3, k, load(p + 32));
        x4 = fold(x4, k, load(p + 48));
    }
    k = _mm_load_si128(reinterpret_cast<const __m128i*>(k3k4));
    x1 = fold(x1, k, x2);
    x1 = fold(x1, k, x3);
    x1 = fold(x1, k, x4);
    for (; length >= 16; p += 16, length -= 16) x1 = fold(x1, k, load(p));
    // 128 bits to 64.
    const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
    x2 = _mm_clmulepi64_si128(x1, k, 0x10);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2);
    k = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(k5k0));
    x2 = _mm_srli_si128(x1, 4);
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), k, 0x00), x2);
    // Barrett reduction to 32 bits.
    k = _mm_load_si128(reinterpret_cast<const __m128i*>(poly));
    x2 = _mm_and_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), k, 0x10), low32);
    x1 = _mm_xor_si128(x1, _mm_clmulepi64_si128(x2, k, 0x00));
    return uint32_t(_mm_extract_epi32(x1, 1));
}

#undef VELMORA_CLMUL

// Static initialisers may run before the compiler's own CPU probe: ask for it first.
const bool kCarryless = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}();
#endif

}  // namespace

const uint32_t* crc32ByteTable() noexcept { return kTables[0].data(); }

uint32_t crc32(const void* data, uint32_t length) noexcept {
    const auto* p = static_cast<const uint8_t*>(data);
    const auto& t = kTables;
    uint32_t crc = 0xFFFFFFFFu;
#if defined(__x86_64__)
    if (kCarryless && length >= 64) {
        const uint32_t folded = length & ~15u;
        crc = foldCarryless(p, folded, crc);
        p += folded;
        length -= folded;
    }
#endif
    while (length >= 64) {
        for (int step = 0; step < 4; ++step) {
            const uint32_t w0 = loadLe32(p) ^ crc;
            const uint32_t w1 = loadLe32(p + 4);
            const uint32_t w2 = loadLe32(p + 8);
            const uint32_t w3 = loadLe32(p + 12);
            crc = t[0][w3 >> 24] ^ t[1][(w3 >> 16) & 0xFF] ^ t[2][(w3 >> 8) & 0xFF] ^ t[3][w3 & 0xFF] ^
                  t[4][w2 >> 24] ^ t[5][(w2 >> 16) & 0xFF] ^ t[6][(w2 >> 8) & 0xFF] ^ t[7][w2 & 0xFF] ^
                  t[8][w1 >> 24] ^ t[9][(w1 >> 16) & 0xFF] ^ t[10][(w1 >> 8) & 0xFF] ^ t[11][w1 & 0xFF] ^
                  t[12][w0 >> 24] ^ t[13][(w0 >> 16) & 0xFF] ^ t[14][(w0 >> 8) & 0xFF] ^ t[15][w0 & 0xFF];
            p += 16;
        }
        length -= 64;
    }
    while (length-- > 0) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
    return ~crc;
}

}  // namespace win32
