/*
 * Implements SHA-512 and SHA-384 over one context type. The init functions load eight initial
 * chaining words and clear the counters and buffers. sha512Update adds to the 128-bit bit count
 * and hands whole 128-byte blocks to compress. sha512Final appends the padding and the big-endian
 * length through sha512Update itself, then writes the state out big-endian. On each call, compress
 * picks the vector routine or the portable one by whether bit instructions are enabled, and both
 * use the same round constants.
 */
#include "components/crypto/sha512.h"

#include <cstring>

#include "components/crypto/bit_instructions.h"
#include "components/crypto/byte_order.h"
#include "components/crypto/sha512_rounds.h"

namespace dorvane::components {

using namespace crypto_detail;

namespace {

// One constant per round, added with that round's schedule word (see SHA512_WK); the vector
// routine receives the same table.
constexpr uint64_t kRound[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc, 0x3956c25bf348b538,
    0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118, 0xd807aa98a3030242, 0x12835b0145706fbe,
    0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2, 0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235,
    0xc19bf174cf692694, 0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5, 0x983e5152ee66dfab,
    0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4, 0xc6e00bf33da88fc2, 0xd5a79147930aa725,
    0x06ca6351e003826f, 0x142929670a0e6e70, 0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed,
    0x53380d139d95b3df, 0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30, 0xd192e819d6ef5218,
    0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8, 0x19a4c116b8d2d0c8, 0x1e376c085141ab53,
    0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8, 0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373,
    0x682e6ff3d6b2b8a3, 0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b, 0xca273eceea26619c,
    0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178, 0x06f067aa72176fba, 0x0a637dc5a2c898a6,
    0x113f9804bef90dae, 0x1b710b35131c471b, 0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc,
    0x431d67c49c100d4c, 0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817};

// The message schedule in a rolling window of 16 words, eight words ahead of the rounds that read them.
#define SHA512_W(i) \
    (w[(i)&15] +=   \
     sha512SmallSigma1(w[((i) + 14) & 15]) + w[((i) + 9) & 15] + sha512SmallSigma0(w[((i) + 1) & 15]))
#define SHA512_WK(i) (kRound[i] + w[(i)&15])

void compressPortable(uint64_t* state, const uint8_t* in, size_t blocks) noexcept {
    for (; blocks > 0; --blocks, in += 128) {
        uint64_t w[16];
        for (int i = 0; i < 16; ++i) w[i] = loadBe64(in + 8 * i);
        SHA512_WORKING_VARIABLES(state)
        for (int i = 0; i < 80; i += 8) {
            // The first 16 rounds use the loaded words as they are. From round 16 on, the eight
            // schedule words for the next eight rounds are computed first. For j = 16 the window
            // reads w[14], w[9], w[1] and w[0], which are words j-2, j-7, j-15 and j-16, and w[0]
            // is overwritten with word 16.
            if (i >= 16) {
                for (int j = i; j < i + 8; ++j) SHA512_W(j);
            }
            SHA512_EIGHT_ROUNDS(i, SHA512_WK)
        }
        addIntoState(state, a, b, c, d, e, f, g, h);
    }
}

#undef SHA512_W
#undef SHA512_WK

void compress(uint64_t* state, const uint8_t* in, size_t blocks) noexcept {
    if (bitInstructionsEnabled()) return sha512CompressAvx(state, in, blocks, kRound);
    compressPortable(state, in, blocks);
}

}  // namespace

Sha512Context::Sha512Context() noexcept { sha512Init(*this); }
void Sha512Context::initialise() noexcept { sha512Init(*this); }

// The base constructor has already loaded the SHA-512 words; this one replaces them with the
// SHA-384 ones.
Sha384Context::Sha384Context() noexcept { sha384Init(*this); }
void Sha384Context::initialise() noexcept { sha384Init(*this); }

void sha512Init(Sha512Context& context) noexcept {
    static constexpr uint64_t kInitial[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b,
                                             0xa54ff53a5f1d36f1, 0x510e527fade682d1, 0x9b05688c2b3e6c1f,
                                             0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};
    std::memcpy(context.state, kInitial, sizeof kInitial);
    context.bitCount[0] = context.bitCount[1] = 0;
    std::memset(context.block, 0, sizeof context.block);
    std::memset(context.digest, 0, sizeof context.digest);
}

void sha384Init(Sha512Context& context) noexcept {
    static constexpr uint64_t kInitial[8] = {0xcbbb9d5dc1059ed8, 0x629a292a367cd507, 0x9159015a3070dd17,
                                             0x152fecd8f70e5939, 0x67332667ffc00b31, 0x8eb44a8768581511,
                                             0xdb0c2e0d64f98fa7, 0x47b5481dbefa4fa4};
    sha512Init(context);
    std::memcpy(context.state, kInitial, sizeof kInitial);
}

void sha512Update(Sha512Context& context, const void* bytes, size_t length) noexcept {
    if (bytes == nullptr || length == 0) return;
    // The bytes already waiting in block are the low bit count in bytes, modulo 128, read before
    // the count grows.
    const size_t buffered = (context.bitCount[0] >> 3) & 127;
    const uint64_t addBits = uint64_t(length) << 3;
    context.bitCount[0] += addBits;
    // The high word takes the bits shifted out of length << 3, plus a carry when the low word
    // wraps. With the low word at 2^64 - 8 and length 2, the low word becomes 8, which is below
    // 16, so 1 is carried.
    context.bitCount[1] += (uint64_t(length) >> 61) + (context.bitCount[0] < addBits ? 1 : 0);
    feedBlocks(context.block, buffered, static_cast<const uint8_t*>(bytes), length,
               [&](const uint8_t* p, size_t n) { compress(context.state, p, n); });
}

const uint8_t* sha512Final(Sha512Context& context) noexcept {
    uint8_t lengthBytes[16];
    // The length is captured before padding, because the padding update below also advances
    // bitCount.
    storeBe64(lengthBytes, context.bitCount[1]);
    storeBe64(lengthBytes + 8, context.bitCount[0]);
    const size_t buffered = (context.bitCount[0] >> 3) & 127;
    static const uint8_t kPadding[128] = {0x80};
    // Pads with 0x80 and zeros so that the 16 length bytes end a block. 100 buffered bytes take
    // 12, filling one block; 120 take 120, filling two. The longest padding, 128 bytes at 112
    // buffered, just fits kPadding.
    sha512Update(context, kPadding, buffered < 112 ? 112 - buffered : 240 - buffered);
    sha512Update(context, lengthBytes, 16);
    // Nothing is reinitialised here, so call initialise before hashing another message.
    for (int i = 0; i < 8; ++i) storeBe64(context.digest + 8 * i, context.state[i]);
    return context.digest;
}

}  // namespace dorvane::components
