#include "components/crypto/ntlm_des.h"

#include <cstring>

#include "components/crypto/byte_order.h"
#include "components/crypto/des_standard_tables.h"

namespace dorvane::components {

using namespace crypto_detail;

namespace {

// The standard's tables (des_standard_tables.h), by their short names.
constexpr const auto& kIp = crypto_detail::kDesIp;
constexpr const auto& kE = crypto_detail::kDesE;
constexpr const auto& kP = crypto_detail::kDesP;
constexpr const auto& kPc1 = crypto_detail::kDesPc1;
constexpr const auto& kPc2 = crypto_detail::kDesPc2;
constexpr const auto& kRotations = crypto_detail::kDesRotations;
constexpr const auto& kSBoxes = crypto_detail::kDesSBoxes;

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
                const uint32_t s = uint32_t(kSBoxes[box][row][column]) << (28 - 4 * box);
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
