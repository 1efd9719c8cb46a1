/*
 * Computes RIPEMD-160. compress runs each 64-byte block through two independent five-round lines
 * that start from the same chaining words, then mixes both results back into the state. Init,
 * update and final keep a two-word byte count and a partial block in the caller's context. Update
 * passes incoming bytes, the buffered count and compress as the block callback to feedBlocks.
 * Final builds the little-endian bit length before padding through update.
 */
#include "components/crypto/ripemd160.h"

#include <cstring>

#include "components/crypto/byte_order.h"

namespace dorvane::components {

using namespace crypto_detail;

namespace {

// Word selection and rotation amounts of the left and right lines, five rounds of 16 steps each.
constexpr uint8_t kWordLeft[80] = {
    0,  1, 2,  3,  4, 5,  6,  7,  8, 9, 10, 11, 12, 13, 14, 15, 7, 4,  13, 1, 10, 6, 15, 3,  12, 0, 9,
    5,  2, 14, 11, 8, 3,  10, 14, 4, 9, 15, 8,  1,  2,  7,  0,  6, 13, 11, 5, 12, 1, 9,  11, 10, 0, 8,
    12, 4, 13, 3,  7, 15, 14, 5,  6, 2, 4,  0,  5,  9,  7,  12, 2, 10, 14, 1, 3,  8, 11, 6,  15, 13};
constexpr uint8_t kWordRight[80] = {
    5,  14, 7, 0,  9, 2,  11, 4, 13, 6,  15, 8,  1,  10, 3, 12, 6, 11, 3, 7, 0,  13, 5, 10, 14, 15, 8,
    12, 4,  9, 1,  2, 15, 5,  1, 3,  7,  14, 6,  9,  11, 8, 12, 2, 10, 0, 4, 13, 8,  6, 4,  1,  3,  11,
    15, 0,  5, 12, 2, 13, 9,  7, 10, 14, 12, 15, 10, 4,  1, 5,  8, 7,  6, 2, 13, 14, 0, 3,  9,  11};
constexpr uint8_t kShiftLeft[80] = {
    11, 14, 15, 12, 5,  8,  7,  9, 11, 13, 14, 15, 6,  7,  9, 8,  7,  6,  8,  13, 11, 9,  7,  15, 7,  12, 15,
    9,  11, 7,  13, 12, 11, 13, 6, 7,  14, 9,  13, 15, 14, 8, 13, 6,  5,  12, 7,  5,  11, 12, 14, 15, 14, 15,
    9,  8,  9,  14, 5,  6,  8,  6, 5,  12, 9,  15, 5,  11, 6, 8,  13, 12, 5,  12, 13, 14, 11, 8,  5,  6};
constexpr uint8_t kShiftRight[80] = {
    8, 9,  9,  11, 13, 15, 15, 5,  7,  7, 8, 11, 14, 14, 12, 6, 9,  13, 15, 7,  12, 8,  9,  11, 7,  7,  12,
    7, 6,  15, 13, 11, 9,  7,  15, 11, 8, 6, 6,  14, 12, 13, 5, 14, 13, 13, 7,  5,  15, 5,  8,  11, 14, 14,
    6, 14, 6,  9,  12, 9,  12, 5,  15, 8, 8, 5,  12, 9,  12, 5, 14, 6,  8,  13, 6,  5,  15, 13, 11, 11};
// One additive constant per round. The right line reads its constants in round order even though
// it takes its round functions in reverse.
constexpr uint32_t kConstLeft[5] = {0x00000000, 0x5a827999, 0x6ed9eba1, 0x8f1bbcdc, 0xa953fd4e};
constexpr uint32_t kConstRight[5] = {0x50a28be6, 0x5c4dd124, 0x6d703ef3, 0x7a6d76e9, 0x00000000};

// Selects the boolean function by round index 0..4. The right line passes 4 - round, so it uses
// the five functions in reverse order.
inline uint32_t roundFunction(int round, uint32_t x, uint32_t y, uint32_t z) {
    switch (round) {
        case 0:
            return x ^ y ^ z;
        case 1:
            return (x & y) | (~x & z);
        case 2:
            return (x | ~y) ^ z;
        case 3:
            return (x & z) | (y & ~z);
        default:
            return x ^ (y | ~z);
    }
}

void compress(uint32_t* state, const uint8_t* in, size_t blocks) noexcept {
    for (; blocks > 0; --blocks, in += 64) {
        uint32_t x[16];
        for (int i = 0; i < 16; ++i) x[i] = loadLe32(in + 4 * i);
        uint32_t al = state[0], bl = state[1], cl = state[2], dl = state[3], el = state[4];
        uint32_t ar = al, br = bl, cr = cl, dr = dl, er = el;
#pragma GCC unroll 80
        for (int j = 0; j < 80; ++j) {  // unrolled, so each step's function and constants are fixed
            const int round = j / 16;
            uint32_t t = rotl32(al + roundFunction(round, bl, cl, dl) + x[kWordLeft[j]] + kConstLeft[round],
                                kShiftLeft[j]) +
                         el;
            // Shifts the left registers one place: the old e becomes a, c rotated left by 10
            // becomes d, and the new sum enters as b.
            al = el;
            el = dl;
            dl = rotl32(cl, 10);
            cl = bl;
            bl = t;
            t = rotl32(ar + roundFunction(4 - round, br, cr, dr) + x[kWordRight[j]] + kConstRight[round],
                       kShiftRight[j]) +
                er;
            ar = er;
            er = dr;
            dr = rotl32(cr, 10);
            cr = br;
            br = t;
        }
        // Each new chaining word adds one old word to one register from each line. The new
        // state[0] waits in t until the end because the old state[0] is still read for state[4].
        const uint32_t t = state[1] + cl + dr;
        state[1] = state[2] + dl + er;
        state[2] = state[3] + el + ar;
        state[3] = state[4] + al + br;
        state[4] = state[0] + bl + cr;
        state[0] = t;
    }
}

}  // namespace

void ripemd160Init(Ripemd160Context& context) noexcept {
    context.state[0] = 0x67452301;
    context.state[1] = 0xefcdab89;
    context.state[2] = 0x98badcfe;
    context.state[3] = 0x10325476;
    context.state[4] = 0xc3d2e1f0;
    context.byteCount[0] = context.byteCount[1] = 0;
    std::memset(context.block, 0, sizeof context.block);
    std::memset(context.digest, 0, sizeof context.digest);
}

void ripemd160Update(Ripemd160Context& context, const void* bytes, size_t length) noexcept {
    if (bytes == nullptr || length == 0) return;
    // Read before the length is added, so it counts the bytes already waiting in block.
    const size_t buffered = context.byteCount[0] & 63;
    addToSplitCount(context.byteCount, length);
    feedBlocks(context.block, buffered, static_cast<const uint8_t*>(bytes), length,
               [&](const uint8_t* p, size_t n) { compress(context.state, p, n); });
}

const uint8_t* ripemd160Final(Ripemd160Context& context) noexcept {
    // Worked: 100 bytes give a bit length of 800, stored little-endian, and 36 buffered bytes. The
    // length is captured before padding because padding goes through update, which grows
    // byteCount.
    const uint64_t count = uint64_t(context.byteCount[1]) << 32 | context.byteCount[0];
    uint8_t lengthBytes[8];
    storeLe64(lengthBytes, count << 3);
    const size_t buffered = count & 63;
    padWithLength(buffered, lengthBytes, [&](const uint8_t* p, size_t n) { ripemd160Update(context, p, n); });
    // The digest is the five state words, each little-endian.
    for (int i = 0; i < 5; ++i) storeLe32(context.digest + 4 * i, context.state[i]);
    return context.digest;
}

}  // namespace dorvane::components
