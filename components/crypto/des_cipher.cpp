#include "components/crypto/des_cipher.h"

#include <cstring>

#include "components/crypto/byte_order.h"
#include "components/crypto/cipher_result_codes.h"

namespace dorvane::components {

namespace {

using crypto_detail::loadBe64;
using crypto_detail::rotl32;
using crypto_detail::storeBe64;

// The standard's tables as 1-based bit positions, bit 1 being the most significant.
constexpr uint8_t kIp[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                             62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                             57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                             61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
constexpr uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                            2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
constexpr uint8_t kPc1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
                              35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
                              46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
constexpr uint8_t kPc2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                              26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                              51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
constexpr uint8_t kRotations[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
constexpr uint8_t kSboxes[8][4][16] = {{{14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7},
                                        {0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8},
                                        {4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0},
                                        {15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13}},
                                       {{15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10},
                                        {3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5},
                                        {0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15},
                                        {13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9}},
                                       {{10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8},
                                        {13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1},
                                        {13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7},
                                        {1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12}},
                                       {{7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15},
                                        {13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9},
                                        {10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4},
                                        {3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14}},
                                       {{2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9},
                                        {14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6},
                                        {4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14},
                                        {11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3}},
                                       {{12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11},
                                        {10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8},
                                        {9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6},
                                        {4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13}},
                                       {{4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1},
                                        {13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6},
                                        {1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2},
                                        {6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12}},
                                       {{13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7},
                                        {1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2},
                                        {7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8},
                                        {2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11}}};

constexpr bool sboxRowsArePermutations() {
    for (const auto& box : kSboxes) {
        for (const auto& row : box) {
            unsigned seen = 0;
            for (uint8_t v : row) seen |= 1u << v;
            if (seen != 0xffff) return false;
        }
    }
    return true;
}
static_assert(sboxRowsArePermutations(), "every S-box row is a permutation of 0..15");

struct Tables {
    uint32_t sp[8][64]{};        // S-box i merged with P, indexed by its 6 input bits
    uint64_t initial[8][256]{};  // IP, one table per input byte
    uint64_t final[8][256]{};    // IP^-1, one table per input byte
};

constexpr Tables makeTables() {
    Tables t;
    for (int i = 0; i < 8; ++i) {
        for (int v = 0; v < 64; ++v) {
            const int row = ((v >> 4) & 2) | (v & 1), column = (v >> 1) & 15;
            const uint32_t before = uint32_t(kSboxes[i][row][column]) << (28 - 4 * i);
            uint32_t after = 0;
            for (int j = 0; j < 32; ++j) {
                if (before >> (32 - kP[j]) & 1) after |= 1u << (31 - j);
            }
            t.sp[i][v] = after;
        }
    }
    uint8_t inverse[64]{};
    for (int j = 0; j < 64; ++j) inverse[kIp[j] - 1] = uint8_t(j + 1);
    for (int k = 0; k < 8; ++k) {
        for (int v = 0; v < 256; ++v) {
            for (int j = 0; j < 64; ++j) {
                const int from = kIp[j] - 1, fromFinal = inverse[j] - 1;
                if (from / 8 == k && (v >> (7 - from % 8)) & 1) t.initial[k][v] |= uint64_t(1) << (63 - j);
                if (fromFinal / 8 == k && (v >> (7 - fromFinal % 8)) & 1)
                    t.final[k][v] |= uint64_t(1) << (63 - j);
            }
        }
    }
    return t;
}

constexpr Tables kTables = makeTables();

inline uint64_t permute(const uint64_t (&table)[8][256], uint64_t x) {
    return table[0][x >> 56] | table[1][(x >> 48) & 255] | table[2][(x >> 40) & 255] |
           table[3][(x >> 32) & 255] | table[4][(x >> 24) & 255] | table[5][(x >> 16) & 255] |
           table[6][(x >> 8) & 255] | table[7][x & 255];
}

// The round function: the E expansion is a rotation of R (S-box input i is R rotated left by 5 + 4i, low
// six bits), so the even inputs sit in the bytes of R <<< 5 and the odd ones in R <<< 9.
inline uint32_t feistel(uint32_t r, const uint32_t* k) {
    const auto& sp = kTables.sp;
    const uint32_t u = rotl32(r, 5) ^ k[0], v = rotl32(r, 9) ^ k[1];
    return sp[0][u & 63] ^ sp[6][(u >> 8) & 63] ^ sp[4][(u >> 16) & 63] ^ sp[2][(u >> 24) & 63] ^
           sp[1][v & 63] ^ sp[7][(v >> 8) & 63] ^ sp[5][(v >> 16) & 63] ^ sp[3][(v >> 24) & 63];
}

}  // namespace

int32_t DesCipher::setup(const uint8_t* key, int32_t length, bool forward) noexcept {
    wipe();
    if (key == nullptr || length != 8) return kCipherBadKeyLength;
    const uint64_t k = loadBe64(key);
    uint64_t cd = 0;  // 56 bits, bit 1 of the standard at position 55
    for (int i = 0; i < 56; ++i) cd |= ((k >> (64 - kPc1[i])) & 1) << (55 - i);
    uint32_t c = uint32_t(cd >> 28) & 0x0fffffff, d = uint32_t(cd) & 0x0fffffff;
    for (int round = 0; round < 16; ++round) {
        const int n = kRotations[round];
        c = ((c << n) | (c >> (28 - n))) & 0x0fffffff;
        d = ((d << n) | (d >> (28 - n))) & 0x0fffffff;
        const uint64_t joined = uint64_t(c) << 28 | d;
        uint64_t sub = 0;  // 48 bits
        for (int i = 0; i < 48; ++i) sub |= ((joined >> (56 - kPc2[i])) & 1) << (47 - i);
        uint32_t chunk[8];
        for (int i = 0; i < 8; ++i) chunk[i] = uint32_t(sub >> (42 - 6 * i)) & 63;
        const int slot = forward ? round : 15 - round;
        subkeys_[2 * slot] = chunk[0] | chunk[6] << 8 | chunk[4] << 16 | chunk[2] << 24;
        subkeys_[2 * slot + 1] = chunk[1] | chunk[7] << 8 | chunk[5] << 16 | chunk[3] << 24;
    }
    return kOk;
}

void DesCipher::wipe() noexcept { explicit_bzero(subkeys_, sizeof subkeys_); }

void DesCipher::rounds(uint32_t& left, uint32_t& right) const noexcept {
    uint32_t l = left, r = right;
    for (int i = 0; i < 32; i += 4) {
        l ^= feistel(r, subkeys_ + i);
        r ^= feistel(l, subkeys_ + i + 2);
    }
    left = r;  // the standard's output swap
    right = l;
}

void DesCipher::process(const uint8_t* in, uint8_t* out) const noexcept {
    const uint64_t x = permute(kTables.initial, loadBe64(in));
    uint32_t l = uint32_t(x >> 32), r = uint32_t(x);
    rounds(l, r);
    storeBe64(out, permute(kTables.final, uint64_t(l) << 32 | r));
}

int32_t TripleDesCipher::setup(const uint8_t* key, int32_t length, bool forward) noexcept {
    wipe();
    if (key == nullptr || (length != 16 && length != 24)) return kCipherBadKeyLength;
    uint8_t keys[24] = {};
    std::memcpy(keys, key, size_t(length));
    if (length == 16) std::memcpy(keys + 16, key, 8);
    if (forward) {
        passes_[0].setup(keys, 8, true);
        passes_[1].setup(keys + 8, 8, false);
        passes_[2].setup(keys + 16, 8, true);
    } else {
        passes_[0].setup(keys + 16, 8, false);
        passes_[1].setup(keys + 8, 8, true);
        passes_[2].setup(keys, 8, false);
    }
    explicit_bzero(keys, sizeof keys);
    return kOk;
}

void TripleDesCipher::wipe() noexcept {
    for (auto& pass : passes_) pass.wipe();
}

void TripleDesCipher::process(const uint8_t* in, uint8_t* out) const noexcept {
    // The final permutation of one pass and the initial one of the next cancel out.
    const uint64_t x = permute(kTables.initial, loadBe64(in));
    uint32_t l = uint32_t(x >> 32), r = uint32_t(x);
    passes_[0].rounds(l, r);
    passes_[1].rounds(l, r);
    passes_[2].rounds(l, r);
    storeBe64(out, permute(kTables.final, uint64_t(l) << 32 | r));
}

}  // namespace dorvane::components
