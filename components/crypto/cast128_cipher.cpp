/*
 * CAST-128's key schedule and block functions. setup zero-pads the key to 16 bytes as state x and
 * alternates zFromX and xFromZ, taking four subkeys from the new state after each update. Two
 * passes give 32 outputs: the first 16 become masking subkeys, and the low five bits of the rest
 * become rotations. encryptWords runs the rounds in groups of the three round-function types,
 * serving encrypt and cbcEncrypt through the shared word-pair helpers. decrypt walks the same
 * subkeys backwards, with roundFunction choosing each round's type.
 */
#include "components/crypto/cast128_cipher.h"

#include <cstring>
#include <utility>

#include "components/crypto/byte_order.h"
#include "components/crypto/cast128_sboxes.h"
#include "components/crypto/cipher_result_codes.h"
#include "components/crypto/word_pair_blocks.h"

namespace dorvane::components {

namespace {

using cast128_detail::kSbox;
using crypto_detail::cbcEncryptWordPairs;
using crypto_detail::encryptWordPair;
using crypto_detail::loadBe32;
using crypto_detail::rotl32;
using crypto_detail::storeBe32;

// S1 to S4 feed the round functions; S5 to S8 feed the key schedule.
constexpr const uint32_t* S1 = kSbox[0];
constexpr const uint32_t* S2 = kSbox[1];
constexpr const uint32_t* S3 = kSbox[2];
constexpr const uint32_t* S4 = kSbox[3];
constexpr const uint32_t* S5 = kSbox[4];
constexpr const uint32_t* S6 = kSbox[5];
constexpr const uint32_t* S7 = kSbox[6];
constexpr const uint32_t* S8 = kSbox[7];

inline uint8_t byteOf(uint32_t w, int i) { return uint8_t(w >> (24 - 8 * i)); }  // i = 0: most significant

// The two halves of the schedule's state update: z from x, and x from z (16 bytes each, big-endian words).
void zFromX(const uint8_t* x, uint8_t* z) {
    // Each word after the first reads bytes of z stored by the line above, so the four stores must
    // run in this order.
    storeBe32(z + 0, loadBe32(x + 0) ^ S5[x[13]] ^ S6[x[15]] ^ S7[x[12]] ^ S8[x[14]] ^ S7[x[8]]);
    storeBe32(z + 4, loadBe32(x + 8) ^ S5[z[0]] ^ S6[z[2]] ^ S7[z[1]] ^ S8[z[3]] ^ S8[x[10]]);
    storeBe32(z + 8, loadBe32(x + 12) ^ S5[z[7]] ^ S6[z[6]] ^ S7[z[5]] ^ S8[z[4]] ^ S5[x[9]]);
    storeBe32(z + 12, loadBe32(x + 4) ^ S5[z[10]] ^ S6[z[9]] ^ S7[z[11]] ^ S8[z[8]] ^ S6[x[11]]);
}

// Same dependency in the other direction: later words read bytes of x already rewritten above
// them.
void xFromZ(const uint8_t* z, uint8_t* x) {
    storeBe32(x + 0, loadBe32(z + 8) ^ S5[z[5]] ^ S6[z[7]] ^ S7[z[4]] ^ S8[z[6]] ^ S7[z[0]]);
    storeBe32(x + 4, loadBe32(z + 0) ^ S5[x[0]] ^ S6[x[2]] ^ S7[x[1]] ^ S8[x[3]] ^ S8[z[2]]);
    storeBe32(x + 8, loadBe32(z + 4) ^ S5[x[7]] ^ S6[x[6]] ^ S7[x[5]] ^ S8[x[4]] ^ S5[z[1]]);
    storeBe32(x + 12, loadBe32(z + 12) ^ S5[x[10]] ^ S6[x[9]] ^ S7[x[11]] ^ S8[x[8]] ^ S6[z[3]]);
}

// Byte positions of the four subkey groups: each subkey is S5[a] ^ S6[b] ^ S7[c] ^ S8[d] ^ S(5+j)[e] for
// the j-th subkey of its group. Groups 0 and 2 read z, groups 1 and 3 read x.
constexpr uint8_t kExtract[4][4][5] = {
    {{8, 9, 7, 6, 2}, {10, 11, 5, 4, 6}, {12, 13, 3, 2, 9}, {14, 15, 1, 0, 12}},
    {{3, 2, 12, 13, 8}, {1, 0, 14, 15, 13}, {7, 6, 8, 9, 3}, {5, 4, 10, 11, 7}},
    {{3, 2, 12, 13, 9}, {1, 0, 14, 15, 12}, {7, 6, 8, 9, 2}, {5, 4, 10, 11, 6}},
    {{8, 9, 7, 6, 3}, {10, 11, 5, 4, 7}, {12, 13, 3, 2, 8}, {14, 15, 1, 0, 13}},
};

void extractGroup(const uint8_t* state, int group, uint32_t* out) {
    for (int j = 0; j < 4; ++j) {
        const uint8_t* p = kExtract[group][j];
        out[j] =
            S5[state[p[0]]] ^ S6[state[p[1]]] ^ S7[state[p[2]]] ^ S8[state[p[3]]] ^ kSbox[4 + j][state[p[4]]];
    }
}

// The three round functions.
inline uint32_t f1(uint32_t d, uint32_t km, uint8_t kr) {
    const uint32_t i = rotl32(km + d, kr);
    return ((S1[byteOf(i, 0)] ^ S2[byteOf(i, 1)]) - S3[byteOf(i, 2)]) + S4[byteOf(i, 3)];
}
inline uint32_t f2(uint32_t d, uint32_t km, uint8_t kr) {
    const uint32_t i = rotl32(km ^ d, kr);
    return ((S1[byteOf(i, 0)] - S2[byteOf(i, 1)]) + S3[byteOf(i, 2)]) ^ S4[byteOf(i, 3)];
}
inline uint32_t f3(uint32_t d, uint32_t km, uint8_t kr) {
    const uint32_t i = rotl32(km - d, kr);
    return ((S1[byteOf(i, 0)] + S2[byteOf(i, 1)]) ^ S3[byteOf(i, 2)]) - S4[byteOf(i, 3)];
}
// Round i (0-based) uses type i mod 3 + 1.
inline uint32_t roundFunction(int i, uint32_t d, uint32_t km, uint8_t kr) {
    // Only decrypt uses this, since it needs the type of an arbitrary round; encryptWords calls
    // f1..f3 directly in order.
    switch (i % 3) {
        case 0:
            return f1(d, km, kr);
        case 1:
            return f2(d, km, kr);
        default:
            return f3(d, km, kr);
    }
}

}  // namespace

int32_t Cast128Cipher::setup(const uint8_t* key, int32_t length) noexcept {
    // A bad length or null key fails before any member changes, so an earlier schedule stays
    // usable.
    if (key == nullptr || length < 5 || length > 16) return kCipherBadKeyLength;
    // The = {} zero-fills the bytes after a short key; z is fully written by zFromX before it is
    // read.
    uint8_t x[16] = {}, z[16];
    std::memcpy(x, key, size_t(length));
    uint32_t k[32];
    // The second pass continues from the x the first pass left behind, not from the key.
    for (int half = 0; half < 2; ++half) {
        uint32_t* out = k + 16 * half;
        zFromX(x, z);
        extractGroup(z, 0, out);
        xFromZ(z, x);
        extractGroup(x, 1, out + 4);
        zFromX(x, z);
        extractGroup(z, 2, out + 8);
        xFromZ(z, x);
        extractGroup(x, 3, out + 12);
    }
    for (int i = 0; i < 16; ++i) {
        masking_[i] = k[i];
        rotation_[i] = uint8_t(k[16 + i] & 31);
    }
    // A 10-byte key gives 12 rounds; an 11-byte key gives 16.
    rounds_ = length <= 10 ? 12 : 16;
    explicit_bzero(x, sizeof x);
    explicit_bzero(z, sizeof z);
    explicit_bzero(k, sizeof k);
    return kOk;
}

inline void Cast128Cipher::encryptWords(uint32_t& left, uint32_t& right) const noexcept {
    uint32_t l = left, r = right;
    // Three rounds at a time, one of each type; 12 and 16 rounds leave zero or one more.
    int i = 0;
    // Three in-place updates followed by one swap make three Feistel exchanges. With 12 rounds the
    // loop runs four times and ends at i = 12. With 16 it runs five times and leaves i = 15, whose
    // type (15 mod 3 + 1 = 1) is the f1 below.
    for (; i + 3 <= rounds_; i += 3) {
        l ^= f1(r, masking_[i], rotation_[i]);
        r ^= f2(l, masking_[i + 1], rotation_[i + 1]);
        l ^= f3(r, masking_[i + 2], rotation_[i + 2]);
        std::swap(l, r);
    }
    if (i < rounds_) {
        l ^= f1(r, masking_[i], rotation_[i]);
        std::swap(l, r);
    }
    // Crossed on output, as the last round is not exchanged; decrypt matches this by storing r
    // first.
    left = r;
    right = l;
}

void Cast128Cipher::encrypt(const uint8_t* in, uint8_t* out) const noexcept {
    encryptWordPair(in, out, [this](uint32_t& l, uint32_t& r) { encryptWords(l, r); });
}

void Cast128Cipher::cbcEncrypt(uint8_t* chain, const uint8_t* in, uint8_t* out,
                               size_t blocks) const noexcept {
    cbcEncryptWordPairs(chain, in, out, blocks, [this](uint32_t& l, uint32_t& r) { encryptWords(l, r); });
}

void Cast128Cipher::decrypt(const uint8_t* in, uint8_t* out) const noexcept {
    uint32_t l = loadBe32(in), r = loadBe32(in + 4);
    // Each step is a plain Feistel round (l, r) -> (r, l ^ F(r)) with round i's type and subkeys,
    // so reading them backwards inverts encryptWords.
    for (int i = rounds_ - 1; i >= 0; --i) {
        const uint32_t t = l ^ roundFunction(i, r, masking_[i], rotation_[i]);
        l = r;
        r = t;
    }
    storeBe32(out, r);
    storeBe32(out + 4, l);
}

void Cast128Cipher::wipe() noexcept {
    explicit_bzero(masking_, sizeof masking_);
    explicit_bzero(rotation_, sizeof rotation_);
}

}  // namespace dorvane::components
