/*
 * Implements the Twofish block cipher on 16-byte blocks with 16- to 32-byte keys. The fixed
 * permutations q0 and q1 and the MDS column tables are built at compile time. setup derives 40
 * subkeys through h, and fuses the key-dependent S-boxes with the MDS columns into the four
 * 256-word tables that g reads. encrypt and decrypt use only subkeys_ and those tables, which the
 * constructor allocates once and wipe zeroes.
 */
#include "components/crypto/twofish_cipher.h"

#include <cstring>
#include <new>

#include "components/crypto/byte_order.h"
#include "components/crypto/cipher_result_codes.h"

namespace dorvane::components {

namespace {

using crypto_detail::loadLe32;
using crypto_detail::rotl32;
using crypto_detail::rotr32;
using crypto_detail::storeLe32;

// The fixed permutations q0 and q1, built at compile time from the standard's four 4-bit tables each.
struct QTables {
    uint8_t q[2][256]{};
};

constexpr uint8_t kNibbleTables[2][4][16] = {
    {{0x8, 0x1, 0x7, 0xD, 0x6, 0xF, 0x3, 0x2, 0x0, 0xB, 0x5, 0x9, 0xE, 0xC, 0xA, 0x4},
     {0xE, 0xC, 0xB, 0x8, 0x1, 0x2, 0x3, 0x5, 0xF, 0x4, 0xA, 0x6, 0x7, 0x0, 0x9, 0xD},
     {0xB, 0xA, 0x5, 0xE, 0x6, 0xD, 0x9, 0x0, 0xC, 0x8, 0xF, 0x3, 0x2, 0x4, 0x7, 0x1},
     {0xD, 0x7, 0xF, 0x4, 0x1, 0x2, 0x6, 0xE, 0x9, 0xB, 0x3, 0x0, 0x8, 0x5, 0xC, 0xA}},
    {{0x2, 0x8, 0xB, 0xD, 0xF, 0x7, 0x6, 0xE, 0x3, 0x1, 0x9, 0x4, 0x0, 0xA, 0xC, 0x5},
     {0x1, 0xE, 0x2, 0xB, 0x4, 0xC, 0x3, 0x7, 0x6, 0xD, 0xA, 0x5, 0xF, 0x9, 0x0, 0x8},
     {0x4, 0xC, 0x7, 0x5, 0x1, 0x6, 0x9, 0xA, 0x0, 0xE, 0xD, 0x8, 0x2, 0xB, 0x3, 0xF},
     {0xB, 0x9, 0x5, 0x1, 0xC, 0x3, 0xD, 0xE, 0x6, 0x4, 0x7, 0xF, 0x2, 0x0, 0x8, 0xA}},
};

// Rotates a 4-bit value right by one: ror4(1) = 8 and ror4(8) = 4.
constexpr uint8_t ror4(uint8_t v) { return uint8_t(((v >> 1) | (v << 3)) & 15); }

constexpr QTables makeQ() {
    QTables t;
    for (int which = 0; which < 2; ++which) {
        const auto& n = kNibbleTables[which];
        for (int x = 0; x < 256; ++x) {
            // Splits x into a high nibble a and a low nibble b and mixes them. Both go through the
            // first pair of 4-bit tables and are mixed again, then through the second pair, which
            // are joined with b as the high nibble.
            uint8_t a = uint8_t(x >> 4), b = uint8_t(x & 15);
            uint8_t a1 = a ^ b, b1 = uint8_t(a ^ ror4(b) ^ ((8 * a) & 15));
            a = n[0][a1];
            b = n[1][b1];
            a1 = a ^ b;
            b1 = uint8_t(a ^ ror4(b) ^ ((8 * a) & 15));
            t.q[which][x] = uint8_t(n[3][b1] << 4 | n[2][a1]);
        }
    }
    return t;
}

constexpr QTables kQ = makeQ();
constexpr const uint8_t* q0 = kQ.q[0];
constexpr const uint8_t* q1 = kQ.q[1];
static_assert(kQ.q[0][0] == 0xa9 && kQ.q[0][1] == 0x67 && kQ.q[1][0] == 0x75 && kQ.q[1][1] == 0xf3,
              "Twofish q0 and q1");

// Multiplication in GF(2^8) modulo the given polynomial (0x169 for the MDS matrix, 0x14d for RS).
constexpr uint8_t gfMul(uint8_t a, uint8_t b, unsigned polynomial) {
    // Shift-and-add multiplication: each set bit of b adds the matching doubling of a. When a
    // doubling reaches bit 8, XORing the polynomial, which has bit 8 set, clears that bit and
    // reduces. For gfMul(0x80, 2, 0x169), 0x80 doubles to 0x100 and reduces to 0x69, which bit 1
    // of b adds.
    unsigned p = 0, x = a;
    while (b) {
        if (b & 1) p ^= x;
        x <<= 1;
        if (x & 0x100) x ^= polynomial;
        b >>= 1;
    }
    return uint8_t(p);
}

constexpr uint8_t kMds[4][4] = {
    {0x01, 0xEF, 0x5B, 0x5B}, {0x5B, 0xEF, 0xEF, 0x01}, {0xEF, 0x5B, 0x01, 0xEF}, {0xEF, 0x01, 0xEF, 0x5B}};
constexpr uint8_t kRs[4][8] = {{0x01, 0xA4, 0x55, 0x87, 0x5A, 0x58, 0xDB, 0x9E},
                               {0xA4, 0x56, 0x82, 0xF3, 0x1E, 0xC6, 0x68, 0xE5},
                               {0x02, 0xA1, 0xFC, 0xC1, 0x47, 0xAE, 0x3D, 0x19},
                               {0xA4, 0x55, 0x87, 0x5A, 0x58, 0xDB, 0x9E, 0x03}};

// Column j of the MDS matrix times byte y, as a little-endian word.
struct MdsColumns {
    uint32_t column[4][256]{};
};
constexpr MdsColumns makeMds() {
    MdsColumns m;
    for (int j = 0; j < 4; ++j)
        for (int y = 0; y < 256; ++y)
            for (int i = 0; i < 4; ++i)
                m.column[j][y] |= uint32_t(gfMul(kMds[i][j], uint8_t(y), 0x169)) << 8 * i;
    return m;
}
constexpr MdsColumns kMdsColumns = makeMds();

// The key-dependent S-box of byte position j: the q chain with the key words' bytes XORed in between
// (L[0] last, L[k-1] first).
inline uint8_t sbox(int j, uint8_t y, const uint32_t* l, int k) {
    auto b = [&](int w) { return uint8_t(l[w] >> 8 * j); };
    static constexpr const uint8_t* kQ4[4] = {q1, q0, q0, q1};  // k = 4 step
    static constexpr const uint8_t* kQ3[4] = {q1, q1, q0, q0};  // k >= 3 step
    static constexpr const uint8_t* kQ2a[4] = {q0, q1, q0, q1};
    static constexpr const uint8_t* kQ2b[4] = {q0, q0, q1, q1};
    static constexpr const uint8_t* kQ2c[4] = {q1, q0, q1, q0};
    // Longer keys add stages in front of the others. A 32-byte key (k = 4) XORs in four key bytes
    // between five q lookups, a 24-byte key three between four, and a 16-byte key two between
    // three.
    if (k == 4) y = kQ4[j][y] ^ b(3);
    if (k >= 3) y = kQ3[j][y] ^ b(2);
    return kQ2c[j][kQ2b[j][kQ2a[j][y] ^ b(1)] ^ b(0)];
}

uint32_t h(uint32_t x, const uint32_t* l, int k) {
    uint32_t z = 0;
    // Each byte of x goes through its own S-box, and the four results then go through the MDS
    // matrix.
    for (int j = 0; j < 4; ++j) z ^= kMdsColumns.column[j][sbox(j, uint8_t(x >> 8 * j), l, k)];
    return z;
}

}  // namespace

TwofishCipher::TwofishCipher() noexcept : tables_(new (std::nothrow) uint32_t[4 * 256]()) {}

TwofishCipher::~TwofishCipher() { wipe(); }

void TwofishCipher::wipe() noexcept {
    explicit_bzero(subkeys_, sizeof subkeys_);
    if (tables_) explicit_bzero(tables_.get(), 4 * 256 * sizeof(uint32_t));
}

int32_t TwofishCipher::setup(const uint8_t* key, int32_t length) noexcept {
    if (!tables_) return kOutOfMemory;
    if (key == nullptr || length < 16 || length > 32) return kCipherBadKeyLength;
    // 16 bytes give 2, 24 give 3 and 32 give 4. Lengths in between round up, so 20 gives 3, and
    // the zeros of m fill the rest.
    const int k = (length + 7) / 8;  // 64-bit key halves after zero-padding: 2, 3 or 4
    uint8_t m[32] = {};
    std::memcpy(m, key, size_t(length));
    uint32_t even[4], odd[4], s[4];
    for (int i = 0; i < k; ++i) {
        even[i] = loadLe32(m + 8 * i);
        odd[i] = loadLe32(m + 8 * i + 4);
        // Reed-Solomon word of the i-th 8-byte half; the S-box key takes them in reverse order.
        uint32_t word = 0;
        for (int row = 0; row < 4; ++row) {
            uint8_t v = 0;
            for (int c = 0; c < 8; ++c) v ^= gfMul(kRs[row][c], m[8 * i + c], 0x14d);
            word |= uint32_t(v) << 8 * row;
        }
        s[k - 1 - i] = word;
    }
    constexpr uint32_t kRho = 0x01010101;
    // Twenty pairs give the 40 subkeys: words 0-7 for whitening and two per round for 16 rounds. i
    // * kRho repeats one byte in all four positions, for example 2 * 3 * kRho = 0x06060606. A is
    // computed from the even key words and B from the odd ones.
    for (uint32_t i = 0; i < 20; ++i) {
        const uint32_t a = h(2 * i * kRho, even, k);
        const uint32_t b = rotl32(h((2 * i + 1) * kRho, odd, k), 8);
        subkeys_[2 * i] = a + b;
        subkeys_[2 * i + 1] = rotl32(a + 2 * b, 9);
    }
    uint32_t* t = tables_.get();
    for (int j = 0; j < 4; ++j)
        for (int x = 0; x < 256; ++x) t[256 * j + x] = kMdsColumns.column[j][sbox(j, uint8_t(x), s, k)];
    // The key bytes and the words derived from them are wiped; only the subkeys and the tables are
    // kept.
    explicit_bzero(m, sizeof m);
    explicit_bzero(even, sizeof even);
    explicit_bzero(odd, sizeof odd);
    explicit_bzero(s, sizeof s);
    return kOk;
}

namespace {

inline uint32_t g(const uint32_t* t, uint32_t x) {
    return t[x & 255] ^ t[256 + ((x >> 8) & 255)] ^ t[512 + ((x >> 16) & 255)] ^ t[768 + (x >> 24)];
}

}  // namespace

void TwofishCipher::encrypt(const uint8_t* in, uint8_t* out) const noexcept {
    const uint32_t* t = tables_.get();
    const uint32_t* k = subkeys_;
    uint32_t r0 = loadLe32(in) ^ k[0], r1 = loadLe32(in + 4) ^ k[1];
    uint32_t r2 = loadLe32(in + 8) ^ k[2], r3 = loadLe32(in + 12) ^ k[3];
    // Each iteration runs two rounds. Instead of swapping halves, the second round mixes r0 and r1
    // using r2 and r3. Round r uses subkeys 2r + 8 and 2r + 9, so the second round of a pair reads
    // 2r + 10 and 2r + 11.
    for (int round = 0; round < 16; round += 2) {
        uint32_t t0 = g(t, r0), t1 = g(t, rotl32(r1, 8));
        r2 = rotr32(r2 ^ (t0 + t1 + k[2 * round + 8]), 1);
        r3 = rotl32(r3, 1) ^ (t0 + 2 * t1 + k[2 * round + 9]);
        t0 = g(t, r2);
        t1 = g(t, rotl32(r3, 8));
        r0 = rotr32(r0 ^ (t0 + t1 + k[2 * round + 10]), 1);
        r1 = rotl32(r1, 1) ^ (t0 + 2 * t1 + k[2 * round + 11]);
    }
    // The last round's swap is undone: the output starts with the words that were mixed last.
    storeLe32(out, r2 ^ k[4]);
    storeLe32(out + 4, r3 ^ k[5]);
    storeLe32(out + 8, r0 ^ k[6]);
    storeLe32(out + 12, r1 ^ k[7]);
}

void TwofishCipher::decrypt(const uint8_t* in, uint8_t* out) const noexcept {
    const uint32_t* t = tables_.get();
    const uint32_t* k = subkeys_;
    uint32_t r2 = loadLe32(in) ^ k[4], r3 = loadLe32(in + 4) ^ k[5];
    uint32_t r0 = loadLe32(in + 8) ^ k[6], r1 = loadLe32(in + 12) ^ k[7];
    // Runs the round pairs backwards, undoing the second round of each pair first. Each one-bit
    // rotation is reversed, and XORing the same g outputs again cancels them.
    for (int round = 14; round >= 0; round -= 2) {
        uint32_t t0 = g(t, r2), t1 = g(t, rotl32(r3, 8));
        r0 = rotl32(r0, 1) ^ (t0 + t1 + k[2 * round + 10]);
        r1 = rotr32(r1 ^ (t0 + 2 * t1 + k[2 * round + 11]), 1);
        t0 = g(t, r0);
        t1 = g(t, rotl32(r1, 8));
        r2 = rotl32(r2, 1) ^ (t0 + t1 + k[2 * round + 8]);
        r3 = rotr32(r3 ^ (t0 + 2 * t1 + k[2 * round + 9]), 1);
    }
    storeLe32(out, r0 ^ k[0]);
    storeLe32(out + 4, r1 ^ k[1]);
    storeLe32(out + 8, r2 ^ k[2]);
    storeLe32(out + 12, r3 ^ k[3]);
}

}  // namespace dorvane::components
