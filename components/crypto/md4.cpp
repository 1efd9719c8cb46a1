/*
 * Computes MD4. md4Update keeps a running byte count and hands the input to feedBlocks, whose
 * callback compresses 64-byte blocks into the four state words. md4Final pads through md4Update
 * and writes the state out little-endian. Each compression runs three rounds of sixteen steps over
 * the block's sixteen little-endian words.
 */
#include "components/crypto/md4.h"

#include <cstring>

#include "components/crypto/byte_order.h"

namespace dorvane::components {

using namespace crypto_detail;

namespace {

inline uint32_t fF(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
inline uint32_t fG(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (z & (x | y)); }
inline uint32_t fH(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }

void compress(uint32_t* state, const uint8_t* in, size_t blocks) noexcept {
    // Round 2 reads the words column by column, (i % 4) · 4 + i / 4. Round 3 reads them in
    // bit-reversed index order, so i = 1 (0001) reads word 8 (1000).
    static constexpr int kOrder2[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
    static constexpr int kOrder3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    static constexpr int kShift1[4] = {3, 7, 11, 19};
    static constexpr int kShift2[4] = {3, 5, 9, 13};
    static constexpr int kShift3[4] = {3, 9, 11, 15};
    for (; blocks > 0; --blocks, in += 64) {
        uint32_t x[16];
        for (int i = 0; i < 16; ++i) x[i] = loadLe32(in + 4 * i);
        uint32_t v[4] = {state[0], state[1], state[2], state[3]};
        // Step i updates word (4 - i) mod 4 from the three after it: a, d, c, b, a, ...
#pragma GCC unroll 16
        for (int i = 0; i < 16; ++i) {
            // For i = 0..3 this picks v[0], v[3], v[2], v[1], and b, c, d are the next three words
            // in rising index order mod 4.
            uint32_t& a = v[(4 - i) & 3];
            const uint32_t b = v[(5 - i) & 3], c = v[(6 - i) & 3], d = v[(7 - i) & 3];
            a = rotl32(a + fF(b, c, d) + x[i], kShift1[i & 3]);
        }
#pragma GCC unroll 16
        for (int i = 0; i < 16; ++i) {
            uint32_t& a = v[(4 - i) & 3];
            const uint32_t b = v[(5 - i) & 3], c = v[(6 - i) & 3], d = v[(7 - i) & 3];
            a = rotl32(a + fG(b, c, d) + x[kOrder2[i]] + 0x5a827999u, kShift2[i & 3]);
        }
#pragma GCC unroll 16
        for (int i = 0; i < 16; ++i) {
            uint32_t& a = v[(4 - i) & 3];
            const uint32_t b = v[(5 - i) & 3], c = v[(6 - i) & 3], d = v[(7 - i) & 3];
            a = rotl32(a + fH(b, c, d) + x[kOrder3[i]] + 0x6ed9eba1u, kShift3[i & 3]);
        }
        for (int i = 0; i < 4; ++i) state[i] += v[i];
    }
}

}  // namespace

void md4Init(Md4Context& context) noexcept {
    context.state[0] = 0x67452301;
    context.state[1] = 0xefcdab89;
    context.state[2] = 0x98badcfe;
    context.state[3] = 0x10325476;
    context.byteCount = 0;
    std::memset(context.block, 0, sizeof context.block);
    std::memset(context.digest, 0, sizeof context.digest);
}

void md4Update(Md4Context& context, const void* bytes, size_t length) noexcept {
    if (bytes == nullptr || length == 0) return;
    // Taken before the count grows, since it is how many bytes of the old total sit in block; 100
    // bytes so far gives 100 & 63 = 36.
    const size_t buffered = context.byteCount & 63;
    context.byteCount += length;
    feedBlocks(context.block, buffered, static_cast<const uint8_t*>(bytes), length,
               [&](const uint8_t* p, size_t n) { compress(context.state, p, n); });
}

const uint8_t* md4Final(Md4Context& context) noexcept {
    uint8_t lengthBytes[8];
    // Captured before padding, because the padding goes through md4Update and raises byteCount;
    // 100 bytes gives 800 bits.
    storeLe64(lengthBytes, context.byteCount << 3);
    const size_t buffered = context.byteCount & 63;
    padWithLength(buffered, lengthBytes, [&](const uint8_t* p, size_t n) { md4Update(context, p, n); });
    for (int i = 0; i < 4; ++i) storeLe32(context.digest + 4 * i, context.state[i]);
    return context.digest;
}

}  // namespace dorvane::components
