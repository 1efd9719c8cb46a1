/*
 * Computes MD5. md5Update adds to a bit count split over two 32-bit words and hands the input to
 * feedBlocks, whose callback compresses 64-byte blocks into four state words. md5Final pads
 * through md5Update and writes the state out little-endian. Each compression runs four rounds of
 * sixteen steps, each round with its own mixing function, word order and shifts.
 */
#include "components/crypto/md5.h"

#include <cstring>

#include "components/crypto/byte_order.h"

namespace dorvane::components {

using namespace crypto_detail;

namespace {

inline uint32_t fF(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
// Selects y where z has a bit set and x elsewhere, the mirror of fF, which selects y or z on x.
inline uint32_t fG(uint32_t x, uint32_t y, uint32_t z) { return y ^ (z & (x ^ y)); }
inline uint32_t fH(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t fI(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

// One step: a = b + ((a + F(b, c, d) + word + constant) <<< shift).
template <uint32_t (*F)(uint32_t, uint32_t, uint32_t)>
inline void step(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t word, int shift,
                 uint32_t constant) {
    a = rotl32(a + F(b, c, d) + word + constant, shift) + b;
}

void compress(uint32_t* state, const uint8_t* in, size_t blocks) noexcept {
    for (; blocks > 0; --blocks, in += 64) {
        uint32_t x[16];
        for (int i = 0; i < 16; ++i) x[i] = loadLe32(in + 4 * i);
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

        // Round 1 takes word i with shifts 7, 12, 17, 22. The updated register cycles a, d, c, b,
        // and each new value becomes the b input of the next step.
        step<fF>(a, b, c, d, x[0], 7, 0xd76aa478);
        step<fF>(d, a, b, c, x[1], 12, 0xe8c7b756);
        step<fF>(c, d, a, b, x[2], 17, 0x242070db);
        step<fF>(b, c, d, a, x[3], 22, 0xc1bdceee);
        step<fF>(a, b, c, d, x[4], 7, 0xf57c0faf);
        step<fF>(d, a, b, c, x[5], 12, 0x4787c62a);
        step<fF>(c, d, a, b, x[6], 17, 0xa8304613);
        step<fF>(b, c, d, a, x[7], 22, 0xfd469501);
        step<fF>(a, b, c, d, x[8], 7, 0x698098d8);
        step<fF>(d, a, b, c, x[9], 12, 0x8b44f7af);
        step<fF>(c, d, a, b, x[10], 17, 0xffff5bb1);
        step<fF>(b, c, d, a, x[11], 22, 0x895cd7be);
        step<fF>(a, b, c, d, x[12], 7, 0x6b901122);
        step<fF>(d, a, b, c, x[13], 12, 0xfd987193);
        step<fF>(c, d, a, b, x[14], 17, 0xa679438e);
        step<fF>(b, c, d, a, x[15], 22, 0x49b40821);

        // Round 2 takes word (1 + 5i) mod 16, giving 1, 6, 11, 0, 5, and so on, with shifts 5, 9,
        // 14, 20.
        step<fG>(a, b, c, d, x[1], 5, 0xf61e2562);
        step<fG>(d, a, b, c, x[6], 9, 0xc040b340);
        step<fG>(c, d, a, b, x[11], 14, 0x265e5a51);
        step<fG>(b, c, d, a, x[0], 20, 0xe9b6c7aa);
        step<fG>(a, b, c, d, x[5], 5, 0xd62f105d);
        step<fG>(d, a, b, c, x[10], 9, 0x02441453);
        step<fG>(c, d, a, b, x[15], 14, 0xd8a1e681);
        step<fG>(b, c, d, a, x[4], 20, 0xe7d3fbc8);
        step<fG>(a, b, c, d, x[9], 5, 0x21e1cde6);
        step<fG>(d, a, b, c, x[14], 9, 0xc33707d6);
        step<fG>(c, d, a, b, x[3], 14, 0xf4d50d87);
        step<fG>(b, c, d, a, x[8], 20, 0x455a14ed);
        step<fG>(a, b, c, d, x[13], 5, 0xa9e3e905);
        step<fG>(d, a, b, c, x[2], 9, 0xfcefa3f8);
        step<fG>(c, d, a, b, x[7], 14, 0x676f02d9);
        step<fG>(b, c, d, a, x[12], 20, 0x8d2a4c8a);

        // Round 3 takes word (5 + 3i) mod 16, giving 5, 8, 11, 14, 1, and so on, with shifts 4,
        // 11, 16, 23.
        step<fH>(a, b, c, d, x[5], 4, 0xfffa3942);
        step<fH>(d, a, b, c, x[8], 11, 0x8771f681);
        step<fH>(c, d, a, b, x[11], 16, 0x6d9d6122);
        step<fH>(b, c, d, a, x[14], 23, 0xfde5380c);
        step<fH>(a, b, c, d, x[1], 4, 0xa4beea44);
        step<fH>(d, a, b, c, x[4], 11, 0x4bdecfa9);
        step<fH>(c, d, a, b, x[7], 16, 0xf6bb4b60);
        step<fH>(b, c, d, a, x[10], 23, 0xbebfbc70);
        step<fH>(a, b, c, d, x[13], 4, 0x289b7ec6);
        step<fH>(d, a, b, c, x[0], 11, 0xeaa127fa);
        step<fH>(c, d, a, b, x[3], 16, 0xd4ef3085);
        step<fH>(b, c, d, a, x[6], 23, 0x04881d05);
        step<fH>(a, b, c, d, x[9], 4, 0xd9d4d039);
        step<fH>(d, a, b, c, x[12], 11, 0xe6db99e5);
        step<fH>(c, d, a, b, x[15], 16, 0x1fa27cf8);
        step<fH>(b, c, d, a, x[2], 23, 0xc4ac5665);

        // Round 4 takes word 7i mod 16, giving 0, 7, 14, 5, 12, and so on, with shifts 6, 10, 15,
        // 21.
        step<fI>(a, b, c, d, x[0], 6, 0xf4292244);
        step<fI>(d, a, b, c, x[7], 10, 0x432aff97);
        step<fI>(c, d, a, b, x[14], 15, 0xab9423a7);
        step<fI>(b, c, d, a, x[5], 21, 0xfc93a039);
        step<fI>(a, b, c, d, x[12], 6, 0x655b59c3);
        step<fI>(d, a, b, c, x[3], 10, 0x8f0ccc92);
        step<fI>(c, d, a, b, x[10], 15, 0xffeff47d);
        step<fI>(b, c, d, a, x[1], 21, 0x85845dd1);
        step<fI>(a, b, c, d, x[8], 6, 0x6fa87e4f);
        step<fI>(d, a, b, c, x[15], 10, 0xfe2ce6e0);
        step<fI>(c, d, a, b, x[6], 15, 0xa3014314);
        step<fI>(b, c, d, a, x[13], 21, 0x4e0811a1);
        step<fI>(a, b, c, d, x[4], 6, 0xf7537e82);
        step<fI>(d, a, b, c, x[11], 10, 0xbd3af235);
        step<fI>(c, d, a, b, x[2], 15, 0x2ad7d2bb);
        step<fI>(b, c, d, a, x[9], 21, 0xeb86d391);

        // The block's result is added word by word, modulo 2^32, to the state from before the
        // block.
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
    }
}

}  // namespace

void md5Init(Md5Context& context) noexcept {
    context.state[0] = 0x67452301;
    context.state[1] = 0xefcdab89;
    context.state[2] = 0x98badcfe;
    context.state[3] = 0x10325476;
    // The count is in bits, with the low word in bitCount[0].
    context.bitCount[0] = context.bitCount[1] = 0;
    std::memset(context.block, 0, sizeof context.block);
    std::memset(context.digest, 0, sizeof context.digest);
}

void md5Update(Md5Context& context, const void* bytes, size_t length) noexcept {
    // Null or empty input returns before the count changes.
    if (bytes == nullptr || length == 0) return;
    // The low word alone is enough because a 64-byte block is 512 bits, which divides 2^32. For
    // example, 100 bytes so far gives bitCount[0] = 800, 800 >> 3 = 100, and 100 & 63 = 36. It is
    // taken before the count is raised.
    const size_t buffered = (context.bitCount[0] >> 3) & 63;
    // The byte length is turned into bits before it joins the two-word count.
    addToSplitCount(context.bitCount, uint64_t(length) << 3);
    feedBlocks(context.block, buffered, static_cast<const uint8_t*>(bytes), length,
               [&](const uint8_t* p, size_t n) { compress(context.state, p, n); });
}

const uint8_t* md5Final(Md5Context& context) noexcept {
    uint8_t lengthBytes[8];
    // Writing the low word first, each word little-endian, gives a 64-bit little-endian bit
    // length. It is captured before the padding raises the count through md5Update.
    storeLe32(lengthBytes, context.bitCount[0]);
    storeLe32(lengthBytes + 4, context.bitCount[1]);
    const size_t buffered = (context.bitCount[0] >> 3) & 63;
    padWithLength(buffered, lengthBytes, [&](const uint8_t* p, size_t n) { md5Update(context, p, n); });
    // The digest is the four state words, each stored little-endian.
    for (int i = 0; i < 4; ++i) storeLe32(context.digest + 4 * i, context.state[i]);
    return context.digest;
}

}  // namespace dorvane::components
