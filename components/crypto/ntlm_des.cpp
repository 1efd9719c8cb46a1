#include "components/crypto/ntlm_des.h"

#include <cstring>

#include "components/crypto/byte_order.h"

namespace dorvane::components {

using namespace crypto_detail;

namespace {

// The published tables, as 1-based bit positions counted from the most significant bit.
constexpr uint8_t kIp[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                             62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                             57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                             61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
constexpr uint8_t kE[48] = {32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11,
                            12, 13, 12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21,
                            22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};
constexpr uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                            2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
constexpr uint8_t kPc1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
                              35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
                              46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
constexpr uint8_t kPc2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                              26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                              51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
constexpr uint8_t kRotations[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
constexpr uint8_t kSBoxes[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8, 3, 10, 6, 12, 5,  9,  0,  7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5, 3, 8,  4, 1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2, 4, 9,  1, 7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4, 9,  7,  2, 13, 12, 0,  5,  10, 3,  13, 4,  7, 15, 2,
     8,  14, 12, 0,  1,  10, 6,  9, 11, 5,  0, 14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,
     9,  3,  2,  15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7, 0,  9, 3, 4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0, 11, 1, 2, 12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5, 2,  12},
    {7, 13, 14, 3, 0, 6,  9, 10, 1,  2, 8,  5, 11, 12, 4,  15, 13, 8,  11, 5, 6, 15,
     0, 3,  4,  7, 2, 12, 1, 10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
     5, 2,  8,  4, 3, 15, 0, 6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6, 8, 5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9, 8, 6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7, 1, 14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6, 8,  0, 13, 3,  4,  14, 7,  5, 11, 10, 15, 4, 2, 7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3, 8,  9,  14, 15, 5,  2, 8,  12, 3,  7, 0, 4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9, 5,  15, 10, 11, 14, 1, 7,  6,  0,  8, 13},
    {4, 11, 2,  14, 15, 0,  8,  13, 3, 12, 9,  7, 5,  10, 6,  1,  13, 0,  11, 7,  4, 9,
     1, 10, 14, 3,  5,  12, 2,  15, 8, 6,  1,  4, 11, 13, 12, 3,  7,  14, 10, 15, 6, 8,
     0, 5,  9,  2,  6,  11, 13, 8,  1, 4,  10, 7, 9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2, 8,  4, 6, 15, 11, 1,  10, 9,  3, 14, 5,  0,  12, 7,  1,  15, 13, 8, 10, 3,
     7,  4, 12, 5, 6, 11, 0,  14, 9,  2,  7, 11, 4,  1,  9,  12, 14, 2,  0,  6, 10, 13,
     15, 3, 5,  8, 2, 1,  14, 7,  4,  10, 8, 13, 15, 12, 9,  0,  3,  5,  6,  11},
};

// A bit permutation of an input of up to 64 bits as 16 precomputed outputs per input nibble; the result is
// the OR of one entry per nibble.
struct NibblePermutation {
    uint64_t entries[16][16];

    void build(const uint8_t* positions, int outputBits, int inputBits) noexcept {
        std::memset(entries, 0, sizeof entries);
        (void)inputBits;
        for (int j = 0; j < outputBits; ++j) {
            const int source = positions[j] - 1;  // 0-based, from the most significant input bit
            const int nibble = source / 4;
            const int bit = 3 - source % 4;
            for (int value = 0; value < 16; ++value)
                if (value >> bit & 1) entries[nibble][value] |= uint64_t(1) << (outputBits - 1 - j);
        }
    }
    uint64_t apply(uint64_t input, int inputBits) const noexcept {
        uint64_t out = 0;
        for (int nibble = 0, shift = inputBits - 4; shift >= 0; ++nibble, shift -= 4)
            out |= entries[nibble][input >> shift & 15];
        return out;
    }
};

struct DesTables {
    NibblePermutation initial;
    NibblePermutation final;
    NibblePermutation expansion;
    NibblePermutation pc1;
    NibblePermutation roundKey[16];  // the cumulative rotation of C and D followed by PC-2, per round
    uint32_t sboxP[8][64];           // S-box i of a 6-bit group, its 4 bits already moved through P

    DesTables() noexcept {
        uint8_t inverse[64];
        for (int i = 0; i < 64; ++i) inverse[kIp[i] - 1] = uint8_t(i + 1);
        initial.build(kIp, 64, 64);
        final.build(inverse, 64, 64);
        expansion.build(kE, 48, 32);
        pc1.build(kPc1, 56, 64);
        int shift = 0;
        for (int round = 0; round < 16; ++round) {
            shift += kRotations[round];
            uint8_t combined[48];
            for (int j = 0; j < 48; ++j) {
                const int p = kPc2[j] - 1;  // 0..55 in C (0..27) followed by D (28..55)
                const int half = p < 28 ? 0 : 28;
                combined[j] = uint8_t(half + (p - half + shift) % 28 + 1);
            }
            roundKey[round].build(combined, 48, 56);
        }
        for (int box = 0; box < 8; ++box) {
            for (int v = 0; v < 64; ++v) {
                const int row = (v >> 4 & 2) | (v & 1);
                const int column = v >> 1 & 15;
                const uint32_t s = uint32_t(kSBoxes[box][row * 16 + column]) << (28 - 4 * box);
                uint32_t permuted = 0;
                for (int j = 0; j < 32; ++j)
                    if (s >> (32 - kP[j]) & 1) permuted |= uint32_t(1) << (31 - j);
                sboxP[box][v] = permuted;
            }
        }
    }
};

// Built by the first caller; the language guarantees one construction even when threads race to it.
const DesTables& tables() noexcept {
    static const DesTables instance;
    return instance;
}

uint64_t encryptBlock(const DesTables& t, const NtlmDesKeySchedule& schedule, uint64_t block) noexcept {
    const uint64_t permuted = t.initial.apply(block, 64);
    uint32_t left = uint32_t(permuted >> 32);
    uint32_t right = uint32_t(permuted);
    for (int round = 0; round < 16; ++round) {
        const uint64_t mixed = t.expansion.apply(right, 32) ^ schedule.roundKeys[round];
        uint32_t f = 0;
        for (int box = 0; box < 8; ++box) f |= t.sboxP[box][mixed >> (42 - 6 * box) & 63];
        const uint32_t next = left ^ f;
        left = right;
        right = next;
    }
    return t.final.apply(uint64_t(right) << 32 | left, 64);
}

}  // namespace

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

void ntlmDesSetKey(const uint8_t* key, NtlmDesKeySchedule& schedule) noexcept {
    const DesTables& t = tables();
    const uint64_t cd = t.pc1.apply(loadBe64(key), 64);
    for (int round = 0; round < 16; ++round) schedule.roundKeys[round] = t.roundKey[round].apply(cd, 56);
}

void ntlmDesEncrypt(uint8_t* buffer, int32_t blocks, const uint8_t* key) noexcept {
    const DesTables& t = tables();
    NtlmDesKeySchedule schedule;
    ntlmDesSetKey(key, schedule);
    for (int32_t i = 0; i < blocks; ++i, buffer += 8)
        storeBe64(buffer, encryptBlock(t, schedule, loadBe64(buffer)));
    // The round keys derive from a password hash: leave none on the stack.
    volatile uint64_t* wipe = schedule.roundKeys;
    for (int i = 0; i < 16; ++i) wipe[i] = 0;
}

int32_t desEncrypt7(StringBuffer& out, const uint8_t* data, const uint8_t* key) noexcept {
    uint8_t block[8];
    std::memcpy(block, data, 8);
    ntlmDesEncrypt(block, 1, key);
    return out.append(block, 8);
}

}  // namespace dorvane::components
