/*
 * Computes SHA-256 and SHA-224 with one compression and one update/final pair; the two differ only
 * in the initial words set by sha256Init or sha224Init. compress hands the round constants to the
 * SHA extension routine when shaExtensionsEnabled reports it. Otherwise it runs 64 portable rounds
 * over a 16-word ring schedule. Final writes all eight state words.
 */
#include "components/crypto/sha256.h"

#include <cstring>

#include "components/crypto/byte_order.h"
#include "components/crypto/sha_extensions.h"

namespace dorvane::components {

using namespace crypto_detail;

namespace {

// Round constants, shared by the portable loop and the extension routine.
constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

inline uint32_t bigSigma0(uint32_t x) { return rotr32(x, 2) ^ rotr32(x, 13) ^ rotr32(x, 22); }
inline uint32_t bigSigma1(uint32_t x) { return rotr32(x, 6) ^ rotr32(x, 11) ^ rotr32(x, 25); }
inline uint32_t smallSigma0(uint32_t x) { return rotr32(x, 7) ^ rotr32(x, 18) ^ (x >> 3); }
inline uint32_t smallSigma1(uint32_t x) { return rotr32(x, 17) ^ rotr32(x, 19) ^ (x >> 10); }

// One round with the working variables renamed instead of moved: h receives the new a, d the new e.
#define SHA256_R(a, b, c, d, e, f, g, h, i)                                                 \
    {                                                                                       \
        const uint32_t t1 = h + bigSigma1(e) + (g ^ (e & (f ^ g))) + kRound[i] + w[(i)&15]; \
        const uint32_t t2 = bigSigma0(a) + ((a & b) | (c & (a | b)));                       \
        d += t1;                                                                            \
        h = t1 + t2;                                                                        \
    }
// Computes w[t] = sigma1(w[t-2]) + w[t-7] + sigma0(w[t-15]) + w[t-16]. Slots (t+14)&15, (t+9)&15
// and (t+1)&15 hold the first three terms, and slot t&15 holds w[t-16], which the += replaces.
#define SHA256_W(i) \
    (w[(i)&15] += smallSigma1(w[((i) + 14) & 15]) + w[((i) + 9) & 15] + smallSigma0(w[((i) + 1) & 15]))

void compress(uint32_t* state, const uint8_t* in, size_t blocks) noexcept {
    if (shaExtensionsEnabled()) return sha256CompressShaNi(state, in, blocks, kRound);
    for (; blocks > 0; --blocks, in += 64) {
        uint32_t w[16];
        for (int i = 0; i < 16; ++i) w[i] = loadBe32(in + 4 * i);
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        // Each SHA256_R call shifts every name one role along, so a pass of eight rounds brings
        // all names back to their starting roles. From round 16, a pass first computes its eight
        // schedule words in order, and each of them reads only slots that are still unreplaced or
        // already refreshed earlier in that pass.
        for (int i = 0; i < 64; i += 8) {
            if (i >= 16) {
                for (int j = i; j < i + 8; ++j) SHA256_W(j);
            }
            // In the macro, g ^ (e & (f ^ g)) is the choice function and (a & b) | (c & (a | b))
            // is the majority function, each in a cheaper equivalent form.
            SHA256_R(a, b, c, d, e, f, g, h, i)
            SHA256_R(h, a, b, c, d, e, f, g, i + 1)
            SHA256_R(g, h, a, b, c, d, e, f, i + 2)
            SHA256_R(f, g, h, a, b, c, d, e, i + 3)
            SHA256_R(e, f, g, h, a, b, c, d, i + 4)
            SHA256_R(d, e, f, g, h, a, b, c, i + 5)
            SHA256_R(c, d, e, f, g, h, a, b, i + 6)
            SHA256_R(b, c, d, e, f, g, h, a, i + 7)
        }
        addIntoState(state, a, b, c, d, e, f, g, h);
    }
}

#undef SHA256_R
#undef SHA256_W

}  // namespace

// The constructors call the init functions directly, because a virtual call made from the base
// constructor would not reach the derived override.
Sha256Context::Sha256Context() noexcept { sha256Init(*this); }
void Sha256Context::initialise() noexcept { sha256Init(*this); }

Sha224Context::Sha224Context() noexcept { sha224Init(*this); }
void Sha224Context::initialise() noexcept { sha224Init(*this); }

void sha256Init(Sha256Context& context) noexcept {
    static constexpr uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                             0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::memcpy(context.state, kInitial, sizeof kInitial);
    context.bitCount[0] = context.bitCount[1] = 0;
    std::memset(context.block, 0, sizeof context.block);
    std::memset(context.digest, 0, sizeof context.digest);
}

// sha256Init first clears the counts, block and digest, and then the SHA-224 words replace its
// state.
void sha224Init(Sha256Context& context) noexcept {
    static constexpr uint32_t kInitial[8] = {0xc1059ed8, 0x367cd507, 0x3070dd17, 0xf70e5939,
                                             0xffc00b31, 0x68581511, 0x64f98fa7, 0xbefa4fa4};
    sha256Init(context);
    std::memcpy(context.state, kInitial, sizeof kInitial);
}

void sha256Update(Sha256Context& context, const void* bytes, size_t length) noexcept {
    if (bytes == nullptr || length == 0) return;
    // Worked: after 100 bytes, bitCount[0] is 800, so 36 bytes wait in block.
    const size_t buffered = (context.bitCount[0] >> 3) & 63;
    addToSplitCount(context.bitCount, uint64_t(length) << 3);
    feedBlocks(context.block, buffered, static_cast<const uint8_t*>(bytes), length,
               [&](const uint8_t* p, size_t n) { compress(context.state, p, n); });
}

const uint8_t* sha256Final(Sha256Context& context) noexcept {
    uint8_t lengthBytes[8];
    storeBe32(lengthBytes, context.bitCount[1]);
    storeBe32(lengthBytes + 4, context.bitCount[0]);
    const size_t buffered = (context.bitCount[0] >> 3) & 63;
    padWithLength(buffered, lengthBytes, [&](const uint8_t* p, size_t n) { sha256Update(context, p, n); });
    // Writes all eight words even for SHA-224, whose digest is the first seven.
    for (int i = 0; i < 8; ++i) storeBe32(context.digest + 4 * i, context.state[i]);
    return context.digest;
}

}  // namespace dorvane::components
