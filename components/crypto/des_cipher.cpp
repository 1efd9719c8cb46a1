/*
 * Implements DES and EDE triple DES on single 8-byte blocks. The merged S-box/P tables and the
 * byte-indexed initial and final permutation tables are all computed at compile time into kTables.
 * setup turns the key into 32 subkey words, stored in either encryption or decryption order, so
 * the same process path serves both directions. process runs the initial permutation, the sixteen
 * rounds and the final permutation. TripleDesCipher chains three DesCipher objects by calling
 * rounds on each pass, with a single permutation at each end.
 */
#include "components/crypto/des_cipher.h"

#include <cstring>

#include "components/crypto/byte_order.h"
#include "components/crypto/cipher_result_codes.h"
#include "components/crypto/des_standard_tables.h"

namespace dorvane::components {

namespace {

using crypto_detail::loadBe64;
using crypto_detail::rotl32;
using crypto_detail::storeBe64;

// The standard's tables (des_standard_tables.h), by their short names.
constexpr const auto& kIp = crypto_detail::kDesIp;
constexpr const auto& kP = crypto_detail::kDesP;
constexpr const auto& kPc1 = crypto_detail::kDesPc1;
constexpr const auto& kPc2 = crypto_detail::kDesPc2;
constexpr const auto& kRotations = crypto_detail::kDesRotations;
constexpr const auto& kSboxes = crypto_detail::kDesSBoxes;

// Each S-box row has to hit all sixteen nibble values; a mistyped table entry fails the build.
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
            // The outer bits 5 and 0 select the row and bits 4..1 the column. For example, v = 33
            // (100001) gives row 3 and column 0.
            const int row = ((v >> 4) & 2) | (v & 1), column = (v >> 1) & 15;
            // S-box i's output nibble is placed at bits 31-4i..28-4i, where the standard puts it
            // before P.
            const uint32_t before = uint32_t(kSboxes[i][row][column]) << (28 - 4 * i);
            uint32_t after = 0;
            for (int j = 0; j < 32; ++j) {
                // Output bit j of P takes input bit kP[j], counted from 1 at the most significant
                // end, so sp already holds the S-box output after P.
                if (before >> (32 - kP[j]) & 1) after |= 1u << (31 - j);
            }
            t.sp[i][v] = after;
        }
    }
    uint8_t inverse[64]{};
    // Inverts IP, giving IP^-1: if output j comes from input kIp[j], then output kIp[j] of the
    // inverse comes from input j.
    for (int j = 0; j < 64; ++j) inverse[kIp[j] - 1] = uint8_t(j + 1);
    for (int k = 0; k < 8; ++k) {
        for (int v = 0; v < 256; ++v) {
            for (int j = 0; j < 64; ++j) {
                const int from = kIp[j] - 1, fromFinal = inverse[j] - 1;
                // Only the bits whose source lies in input byte k go into table k, so permute can
                // OR the eight byte lookups into the full 64-bit permutation.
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
    // Each subkey word XORs into its own rotation of R. The byte order of the words from setup
    // must match the table order used below.
    const uint32_t u = rotl32(r, 5) ^ k[0], v = rotl32(r, 9) ^ k[1];
    return sp[0][u & 63] ^ sp[6][(u >> 8) & 63] ^ sp[4][(u >> 16) & 63] ^ sp[2][(u >> 24) & 63] ^
           sp[1][v & 63] ^ sp[7][(v >> 8) & 63] ^ sp[5][(v >> 16) & 63] ^ sp[3][(v >> 24) & 63];
}

}  // namespace

int32_t DesCipher::setup(const uint8_t* key, int32_t length, bool forward) noexcept {
    wipe();
    // On a failure the schedule stays wiped, because wipe ran first.
    if (key == nullptr || length != 8) return kCipherBadKeyLength;
    const uint64_t k = loadBe64(key);
    uint64_t cd = 0;  // 56 bits, bit 1 of the standard at position 55
    // Key bits are numbered 1 to 64 from the most significant bit, as in the standard. PC1 drops
    // the eight parity bits.
    for (int i = 0; i < 56; ++i) cd |= ((k >> (64 - kPc1[i])) & 1) << (55 - i);
    uint32_t c = uint32_t(cd >> 28) & 0x0fffffff, d = uint32_t(cd) & 0x0fffffff;
    for (int round = 0; round < 16; ++round) {
        const int n = kRotations[round];
        // Rotates each 28-bit half left by 1 or 2 and masks it back to 28 bits.
        c = ((c << n) | (c >> (28 - n))) & 0x0fffffff;
        d = ((d << n) | (d >> (28 - n))) & 0x0fffffff;
        const uint64_t joined = uint64_t(c) << 28 | d;
        uint64_t sub = 0;  // 48 bits
        // PC2 picks 48 of the 56 bits, numbered 1 to 56 from the top of joined.
        for (int i = 0; i < 48; ++i) sub |= ((joined >> (56 - kPc2[i])) & 1) << (47 - i);
        uint32_t chunk[8];
        // Chunk i is the 6-bit input of S-box i, with chunk 0 at the top of the 48 bits.
        for (int i = 0; i < 8; ++i) chunk[i] = uint32_t(sub >> (42 - 6 * i)) & 63;
        // For decryption the schedule is stored backwards, so round 0's subkey lands in slot 15
        // (words 30 and 31) and rounds walks the slots in order in both directions.
        const int slot = forward ? round : 15 - round;
        subkeys_[2 * slot] = chunk[0] | chunk[6] << 8 | chunk[4] << 16 | chunk[2] << 24;
        subkeys_[2 * slot + 1] = chunk[1] | chunk[7] << 8 | chunk[5] << 16 | chunk[3] << 24;
    }
    return kOk;
}

void DesCipher::wipe() noexcept { explicit_bzero(subkeys_, sizeof subkeys_); }

void DesCipher::rounds(uint32_t& left, uint32_t& right) const noexcept {
    uint32_t l = left, r = right;
    // Each iteration does two rounds and uses four words, so eight iterations give sixteen rounds.
    // The alternating XOR on l and r replaces the swap of halves between rounds.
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
    // A 16-byte key gets K1 copied into the third slot, so K3 equals K1.
    if (length == 16) std::memcpy(keys + 16, key, 8);
    if (forward) {
        // Each pass receives exactly 8 non-null bytes.
        passes_[0].setup(keys, 8, true);
        passes_[1].setup(keys + 8, 8, false);
        passes_[2].setup(keys + 16, 8, true);
    } else {
        // Decryption runs the passes in reverse key order with each pass's direction flipped.
        passes_[0].setup(keys + 16, 8, false);
        passes_[1].setup(keys + 8, 8, true);
        passes_[2].setup(keys, 8, false);
    }
    // The temporary key copy is cleared before returning.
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
    // Each pass hands its halves back swapped, exactly as a full DES block would be after its
    // output swap, so they feed straight into the next pass.
    passes_[0].rounds(l, r);
    passes_[1].rounds(l, r);
    passes_[2].rounds(l, r);
    storeBe64(out, permute(kTables.final, uint64_t(l) << 32 | r));
}

}  // namespace dorvane::components
