/*
 * Computes SHA-1. compress defers to the SHA extension routine when shaExtensionsEnabled reports
 * it, and otherwise runs 80 rounds in portable code. Init, update and final keep the bit count and
 * partial block in the caller's context. Final builds the big-endian length before padding through
 * update.
 */
#include "components/crypto/sha1.h"

#include <cstring>

#include "components/crypto/byte_order.h"
#include "components/crypto/sha_extensions.h"

namespace dorvane::components {

using namespace crypto_detail;

namespace {

// The message schedule lives in a 16-word ring; each round computes the next word in place.
#define SHA1_W(i) \
    (w[(i)&15] = rotl32(w[((i) + 13) & 15] ^ w[((i) + 8) & 15] ^ w[((i) + 2) & 15] ^ w[(i)&15], 1))
// One round with the five variables renamed at each call site instead of moved. e takes the sum
// and b is rotated by 30, so the next call passes (e, a, b, c, d).
#define SHA1_R(a, b, c, d, e, f, k, wi)           \
    e += rotl32(a, 5) + (f) + uint32_t(k) + (wi); \
    b = rotl32(b, 30);

void compress(uint32_t* state, const uint8_t* in, size_t blocks) noexcept {
    if (shaExtensionsEnabled()) return sha1CompressShaNi(state, in, blocks);
    for (; blocks > 0; --blocks, in += 64) {
        uint32_t w[16];
        for (int i = 0; i < 16; ++i) w[i] = loadBe32(in + 4 * i);
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
        int i = 0;
        // Rounds 0 to 14 use the loaded words directly. Rounds 15 to 19 are written out because
        // the schedule words must be computed from 16 on.
        for (; i < 15; i += 5) {
            // The choice function is written d ^ (b & (c ^ d)), which equals (b & c) | (~b & d)
            // with one fewer operation.
            SHA1_R(a, b, c, d, e, d ^ (b & (c ^ d)), 0x5a827999, w[i])
            SHA1_R(e, a, b, c, d, c ^ (a & (b ^ c)), 0x5a827999, w[i + 1])
            SHA1_R(d, e, a, b, c, b ^ (e & (a ^ b)), 0x5a827999, w[i + 2])
            SHA1_R(c, d, e, a, b, a ^ (d & (e ^ a)), 0x5a827999, w[i + 3])
            SHA1_R(b, c, d, e, a, e ^ (c & (d ^ e)), 0x5a827999, w[i + 4])
        }
        // SHA1_W(t) reads slots (t+13)&15, (t+8)&15, (t+2)&15 and t&15, which hold w[t-3], w[t-8],
        // w[t-14] and w[t-16]. For t = 16 these are slots 13, 8, 2 and 0, and the result
        // overwrites slot 0.
        SHA1_R(a, b, c, d, e, d ^ (b & (c ^ d)), 0x5a827999, w[15])
        SHA1_R(e, a, b, c, d, c ^ (a & (b ^ c)), 0x5a827999, SHA1_W(16))
        SHA1_R(d, e, a, b, c, b ^ (e & (a ^ b)), 0x5a827999, SHA1_W(17))
        SHA1_R(c, d, e, a, b, a ^ (d & (e ^ a)), 0x5a827999, SHA1_W(18))
        SHA1_R(b, c, d, e, a, e ^ (c & (d ^ e)), 0x5a827999, SHA1_W(19))
        for (i = 20; i < 40; i += 5) {
            SHA1_R(a, b, c, d, e, b ^ c ^ d, 0x6ed9eba1, SHA1_W(i))
            SHA1_R(e, a, b, c, d, a ^ b ^ c, 0x6ed9eba1, SHA1_W(i + 1))
            SHA1_R(d, e, a, b, c, e ^ a ^ b, 0x6ed9eba1, SHA1_W(i + 2))
            SHA1_R(c, d, e, a, b, d ^ e ^ a, 0x6ed9eba1, SHA1_W(i + 3))
            SHA1_R(b, c, d, e, a, c ^ d ^ e, 0x6ed9eba1, SHA1_W(i + 4))
        }
        for (; i < 60; i += 5) {
            // The majority function is written as (b & c) | (d & (b | c)), which is bitwise equal
            // to the three-AND form.
            SHA1_R(a, b, c, d, e, (b & c) | (d & (b | c)), 0x8f1bbcdc, SHA1_W(i))
            SHA1_R(e, a, b, c, d, (a & b) | (c & (a | b)), 0x8f1bbcdc, SHA1_W(i + 1))
            SHA1_R(d, e, a, b, c, (e & a) | (b & (e | a)), 0x8f1bbcdc, SHA1_W(i + 2))
            SHA1_R(c, d, e, a, b, (d & e) | (a & (d | e)), 0x8f1bbcdc, SHA1_W(i + 3))
            SHA1_R(b, c, d, e, a, (c & d) | (e & (c | d)), 0x8f1bbcdc, SHA1_W(i + 4))
        }
        for (; i < 80; i += 5) {
            SHA1_R(a, b, c, d, e, b ^ c ^ d, 0xca62c1d6, SHA1_W(i))
            SHA1_R(e, a, b, c, d, a ^ b ^ c, 0xca62c1d6, SHA1_W(i + 1))
            SHA1_R(d, e, a, b, c, e ^ a ^ b, 0xca62c1d6, SHA1_W(i + 2))
            SHA1_R(c, d, e, a, b, d ^ e ^ a, 0xca62c1d6, SHA1_W(i + 3))
            SHA1_R(b, c, d, e, a, c ^ d ^ e, 0xca62c1d6, SHA1_W(i + 4))
        }
        addIntoState(state, a, b, c, d, e);
    }
}

#undef SHA1_W
#undef SHA1_R

}  // namespace

void sha1Init(Sha1Context& context) noexcept {
    context.state[0] = 0x67452301;
    context.state[1] = 0xefcdab89;
    context.state[2] = 0x98badcfe;
    context.state[3] = 0x10325476;
    context.state[4] = 0xc3d2e1f0;
    context.bitCount[0] = context.bitCount[1] = 0;
    std::memset(context.block, 0, sizeof context.block);
    std::memset(context.digest, 0, sizeof context.digest);
}

void sha1Update(Sha1Context& context, const void* bytes, size_t length) noexcept {
    if (bytes == nullptr || length == 0) return;
    // Shifting the bits right by 3 gives bytes. Only the low word matters modulo 64, because the
    // high word counts multiples of 2^32 bits, which are whole blocks.
    const size_t buffered = (context.bitCount[0] >> 3) & 63;
    addToSplitCount(context.bitCount, uint64_t(length) << 3);
    feedBlocks(context.block, buffered, static_cast<const uint8_t*>(bytes), length,
               [&](const uint8_t* p, size_t n) { compress(context.state, p, n); });
}

const uint8_t* sha1Final(Sha1Context& context) noexcept {
    uint8_t lengthBytes[8];
    // Big-endian, high word first, and captured before padding, because padding goes through
    // update and grows bitCount.
    storeBe32(lengthBytes, context.bitCount[1]);
    storeBe32(lengthBytes + 4, context.bitCount[0]);
    const size_t buffered = (context.bitCount[0] >> 3) & 63;
    padWithLength(buffered, lengthBytes, [&](const uint8_t* p, size_t n) { sha1Update(context, p, n); });
    for (int i = 0; i < 5; ++i) storeBe32(context.digest + 4 * i, context.state[i]);
    return context.digest;
}

}  // namespace dorvane::components
