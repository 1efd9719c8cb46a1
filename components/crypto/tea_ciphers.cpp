/*
 * Implements TEA, XTEA and XXTEA on big-endian words, all sharing the four key words that TeaKey's
 * setup loads and wipe zeroes. TEA and XTEA run cycles_ Feistel cycles on one 8-byte block. Their
 * decryption starts sum at cycles_ times kDelta, wrapping modulo 2^32, and undoes each cycle's two
 * updates in reverse order. XXTEA's run copies the buffer into a word array, mixes each word with
 * its two neighbours for several rounds, then writes the words back.
 */
#include "components/crypto/tea_ciphers.h"

#include <cstring>
#include <memory>
#include <new>

#include "components/crypto/byte_order.h"
#include "components/crypto/cipher_result_codes.h"

namespace dorvane::components {

namespace {

using crypto_detail::loadBe32;
using crypto_detail::storeBe32;

constexpr uint32_t kDelta = 0x9E3779B9;

}  // namespace

int32_t TeaKey::setup(const uint8_t* key, int32_t length) noexcept {
    // A null key or any length other than 16 is refused without touching k_.
    if (key == nullptr || length != 16) return kCipherBadKeyLength;
    for (int i = 0; i < 4; ++i) k_[i] = loadBe32(key + 4 * i);
    return kOk;
}

void TeaKey::wipe() noexcept { explicit_bzero(k_, sizeof k_); }

void TeaCipher::encrypt(const uint8_t* in, uint8_t* out) const noexcept {
    uint32_t l = loadBe32(in), r = loadBe32(in + 4), sum = 0;
    for (int32_t c = 0; c < cycles_; ++c) {
        sum += kDelta;
        l += ((r << 4) + k_[0]) ^ (r + sum) ^ ((r >> 5) + k_[1]);
        r += ((l << 4) + k_[2]) ^ (l + sum) ^ ((l >> 5) + k_[3]);
    }
    storeBe32(out, l);
    storeBe32(out + 4, r);
}

void TeaCipher::decrypt(const uint8_t* in, uint8_t* out) const noexcept {
    uint32_t l = loadBe32(in), r = loadBe32(in + 4), sum = kDelta * uint32_t(cycles_);
    for (int32_t c = 0; c < cycles_; ++c) {
        r -= ((l << 4) + k_[2]) ^ (l + sum) ^ ((l >> 5) + k_[3]);
        l -= ((r << 4) + k_[0]) ^ (r + sum) ^ ((r >> 5) + k_[1]);
        sum -= kDelta;
    }
    storeBe32(out, l);
    storeBe32(out + 4, r);
}

namespace {

inline uint32_t xteaMix(uint32_t x, uint32_t sum, uint32_t key, bool publishedForm) {
    return publishedForm ? (((x << 4) ^ (x >> 5)) + x) ^ (sum + key)
                         : (sum + key) ^ (x + (x >> 5)) ^ (x << 4);
}

}  // namespace

void XteaCipher::encrypt(const uint8_t* in, uint8_t* out) const noexcept {
    uint32_t l = loadBe32(in), r = loadBe32(in + 4), sum = 0;
    for (int32_t c = 0; c < cycles_; ++c) {
        // The left word uses the key word picked by sum before the increment, and the right word
        // the one picked by bits 11-12 of sum after it. decrypt repeats the same picks in reverse
        // order.
        l += xteaMix(r, sum, k_[sum & 3], publishedForm_);
        sum += kDelta;
        r += xteaMix(l, sum, k_[(sum >> 11) & 3], publishedForm_);
    }
    storeBe32(out, l);
    storeBe32(out + 4, r);
}

void XteaCipher::decrypt(const uint8_t* in, uint8_t* out) const noexcept {
    uint32_t l = loadBe32(in), r = loadBe32(in + 4), sum = kDelta * uint32_t(cycles_);
    for (int32_t c = 0; c < cycles_; ++c) {
        r -= xteaMix(l, sum, k_[(sum >> 11) & 3], publishedForm_);
        sum -= kDelta;
        l -= xteaMix(r, sum, k_[sum & 3], publishedForm_);
    }
    storeBe32(out, l);
    storeBe32(out + 4, r);
}

int32_t XxteaCipher::encrypt(const uint8_t* in, int32_t length, uint8_t* out) const noexcept {
    return run(in, length, out, true);
}

int32_t XxteaCipher::decrypt(const uint8_t* in, int32_t length, uint8_t* out) const noexcept {
    return run(in, length, out, false);
}

int32_t XxteaCipher::run(const uint8_t* in, int32_t length, uint8_t* out, bool encrypt) const noexcept {
    if (length < 8) return kCipherNotWholeBlocks;  // the mixing needs a word before and after each word
    if (in == nullptr || out == nullptr) return kIndexOutOfRange;
    const int32_t n = length / 4;
    constexpr int32_t kStackWords = 64;
    uint32_t stackWords[kStackWords];
    std::unique_ptr<uint32_t[]> heapWords;
    uint32_t* v = stackWords;
    // Up to 64 words are worked on the stack. If a larger buffer cannot get its heap array, the
    // call returns before out is touched.
    if (n > kStackWords) {
        heapWords.reset(new (std::nothrow) uint32_t[size_t(n)]);
        if (!heapWords) return kCipherNoWorkingMemory;
        v = heapWords.get();
    }
    // All words are read before any is written, which lets in and out be the same buffer.
    for (int32_t p = 0; p < n; ++p) v[p] = loadBe32(in + 4 * p);
    const uint32_t* k = k_;
    auto mx = [k](uint32_t sum, uint32_t y, uint32_t z, int32_t p, uint32_t e) {
        return (((z >> 5) ^ (y << 2)) + ((y >> 3) ^ (z << 4))) ^ ((sum ^ y) + (k[(uint32_t(p) & 3) ^ e] ^ z));
    };
    // Two words give 6 + 26 = 32 rounds, 13 words give 10, and 64 give 6.
    int32_t rounds = 6 + 52 / n;
    if (encrypt) {
        uint32_t sum = 0, z = v[n - 1], y;
        while (rounds-- > 0) {
            sum += kDelta;
            const uint32_t e = (sum >> 2) & 3;
            int32_t p = 0;
            // z is the word before p as it now stands; for p = 0 that is v[n-1] as the previous
            // round left it. y is the next word, still unmixed this round, except for the last
            // word, whose y is the already updated v[0].
            for (; p < n - 1; ++p) {
                y = v[p + 1];
                z = v[p] += mx(sum, y, z, p, e);
            }
            y = v[0];
            z = v[n - 1] += mx(sum, y, z, p, e);
        }
    } else {
        uint32_t sum = uint32_t(rounds) * kDelta, y = v[0], z;
        while (rounds-- > 0) {
            const uint32_t e = (sum >> 2) & 3;
            int32_t p = n - 1;
            // Works from the last word down. z is the word before p, not yet undone this round. y
            // is the word after p, just undone, except for the first step, where it is v[0], which
            // is undone last.
            for (; p > 0; --p) {
                z = v[p - 1];
                y = v[p] -= mx(sum, y, z, p, e);
            }
            z = v[n - 1];
            y = v[0] -= mx(sum, y, z, p, e);
            sum -= kDelta;
        }
    }
    for (int32_t p = 0; p < n; ++p) storeBe32(out + 4 * p, v[p]);
    // The working words are zeroed before the array goes out of scope or is freed.
    explicit_bzero(v, size_t(n) * sizeof(uint32_t));
    return kOk;
}

}  // namespace dorvane::components
