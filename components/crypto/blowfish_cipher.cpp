/*
 * Blowfish's key schedule and block functions. setup copies the pi-derived S-boxes into the area
 * allocated at construction, folds the key into the P-array, then encrypts a running zero block
 * with the schedule being built, overwriting P and then the S-boxes pair by pair. encrypt and
 * cbcEncrypt hand encryptWords to the shared word-pair helpers. decrypt repeats the round function
 * inline and reads the P-array from the end. setup must succeed before any block call, since every
 * block function reads the S-boxes through s_.
 */
#include "components/crypto/blowfish_cipher.h"

#include <cstring>
#include <new>

#include "components/crypto/blowfish_pi_tables.h"
#include "components/crypto/byte_order.h"
#include "components/crypto/cipher_result_codes.h"
#include "components/crypto/word_pair_blocks.h"

namespace dorvane::components {

namespace {

using crypto_detail::cbcEncryptWordPairs;
using crypto_detail::encryptWordPair;
using crypto_detail::loadBe32;
using crypto_detail::storeBe32;

constexpr size_t kSboxWords = 4 * 256;

}  // namespace

// The trailing () value-initialises the area, so the S-boxes read as zeros until setup. nothrow
// leaves s_ null on failure, which setup reports as kOutOfMemory.
BlowfishCipher::BlowfishCipher() noexcept : s_(new (std::nothrow) uint32_t[kSboxWords]()) {}

BlowfishCipher::~BlowfishCipher() { wipe(); }

// Clears the key material but keeps the S-box allocation, so setup can run again on the same
// object.
void BlowfishCipher::wipe() noexcept {
    explicit_bzero(p_, sizeof p_);
    if (s_) explicit_bzero(s_.get(), kSboxWords * sizeof(uint32_t));
}

// Sixteen rounds with F(x) = ((S0[a] + S1[b]) ^ S2[c]) + S3[d], a the most significant byte of x.
inline void BlowfishCipher::encryptWords(uint32_t& left, uint32_t& right) const noexcept {
    const uint32_t* s = s_.get();
    auto f = [s](uint32_t x) {
        return ((s[x >> 24] + s[256 + ((x >> 16) & 255)]) ^ s[512 + ((x >> 8) & 255)]) + s[768 + (x & 255)];
    };
    uint32_t l = left, r = right;
    for (int i = 0; i < 16; i += 2) {
        l ^= p_[i];
        r ^= f(l);
        r ^= p_[i + 1];
        l ^= f(r);
    }
    // The last round's swap is undone here: the halves leave crossed, whitened with P[17] and
    // P[16].
    left = r ^ p_[17];
    right = l ^ p_[16];
}

int32_t BlowfishCipher::setup(const uint8_t* key, int32_t length) noexcept {
    if (!s_) return kOutOfMemory;
    if (key == nullptr || length < 1 || length > 56) return kCipherBadKeyLength;
    std::memcpy(s_.get(), blowfish_detail::kInitialS, kSboxWords * sizeof(uint32_t));
    // at wraps with % length, so a 5-byte key k0..k4 gives the words k0k1k2k3, k4k0k1k2, k3k4k0k1
    // and so on through all 18 entries.
    for (int i = 0, at = 0; i < 18; ++i) {
        uint32_t word = 0;
        for (int b = 0; b < 4; ++b, at = (at + 1) % length) word = word << 8 | key[at];
        p_[i] = blowfish_detail::kInitialP[i] ^ word;
    }
    // l and r carry over from each encryption to the next, across both loops. Each encryption
    // already uses the entries replaced before it, so the order is fixed: 9 encryptions fill P,
    // then 512 fill the S-boxes.
    uint32_t l = 0, r = 0;
    for (int i = 0; i < 18; i += 2) {
        encryptWords(l, r);
        p_[i] = l;
        p_[i + 1] = r;
    }
    uint32_t* s = s_.get();
    for (size_t i = 0; i < kSboxWords; i += 2) {
        encryptWords(l, r);
        s[i] = l;
        s[i + 1] = r;
    }
    return kOk;
}

void BlowfishCipher::encrypt(const uint8_t* in, uint8_t* out) const noexcept {
    encryptWordPair(in, out, [this](uint32_t& l, uint32_t& r) { encryptWords(l, r); });
}

void BlowfishCipher::cbcEncrypt(uint8_t* chain, const uint8_t* in, uint8_t* out,
                                size_t blocks) const noexcept {
    cbcEncryptWordPairs(chain, in, out, blocks, [this](uint32_t& l, uint32_t& r) { encryptWords(l, r); });
}

void BlowfishCipher::decrypt(const uint8_t* in, uint8_t* out) const noexcept {
    const uint32_t* s = s_.get();
    auto f = [s](uint32_t x) {
        return ((s[x >> 24] + s[256 + ((x >> 16) & 255)]) ^ s[512 + ((x >> 8) & 255)]) + s[768 + (x & 255)];
    };
    uint32_t l = loadBe32(in), r = loadBe32(in + 4);
    // i runs 17, 15, ..., 3, using P[17] down to P[2]; P[0] and P[1] whiten at the end, mirroring
    // encryptWords.
    for (int i = 17; i > 1; i -= 2) {
        l ^= p_[i];
        r ^= f(l);
        r ^= p_[i - 1];
        l ^= f(r);
    }
    storeBe32(out, r ^ p_[0]);
    storeBe32(out + 4, l ^ p_[1]);
}

}  // namespace dorvane::components
