/*
 * Implements RC4 over a heap-held permutation. setup runs the standard key schedule. process
 * continues the keystream from the i and j saved by the previous call. wipe zeroes the permutation
 * and both counters but keeps the allocation.
 */
#include "components/crypto/rc4_cipher.h"

#include <cstring>
#include <new>

#include "components/crypto/byte_order.h"
#include "components/crypto/cipher_result_codes.h"

namespace dorvane::components {

// Value-initialised and nothrow: a failed allocation leaves state_ null, and setup and process
// then return kOutOfMemory.
Rc4Cipher::Rc4Cipher() noexcept : state_(new (std::nothrow) uint8_t[256]()) {}

Rc4Cipher::~Rc4Cipher() { wipe(); }

void Rc4Cipher::wipe() noexcept {
    if (state_) explicit_bzero(state_.get(), 256);
    i_ = j_ = 0;
}

int32_t Rc4Cipher::setup(const uint8_t* key, int32_t length) noexcept {
    if (!state_) return kOutOfMemory;
    if (key == nullptr || length < 1 || length > 256) return kCipherBadKeyLength;
    uint8_t* s = state_.get();
    for (uint32_t k = 0; k < 256; ++k) s[k] = uint8_t(k);
    uint32_t j = 0;
    // Key bytes are used cyclically because at wraps to 0 after length bytes. A 5-byte key is read
    // through 51 times and then its first byte once more.
    for (int k = 0, at = 0; k < 256; ++k) {
        j = (j + s[k] + key[at]) & 255;
        const uint32_t t = s[k];
        s[k] = s[j];
        s[j] = uint8_t(t);
        if (++at == length) at = 0;
    }
    i_ = j_ = 0;
    return kOk;
}

int32_t Rc4Cipher::process(const uint8_t* in, int32_t length, uint8_t* out) noexcept {
    if (!state_) return kOutOfMemory;
    if (length < 0 || (length > 0 && (in == nullptr || out == nullptr))) return kIndexOutOfRange;
    uint8_t* s = state_.get();
    uint32_t i = i_, j = j_;
    // One keystream byte per step; eight of them are gathered into a word and XORed with eight input bytes
    // at once, the bytes in order from the lowest (the host is little-endian).
    const auto step = [&]() -> uint32_t {
        i = (i + 1) & 255;
        const uint32_t si = s[i];
        j = (j + si) & 255;
        const uint32_t sj = s[j];
        s[i] = uint8_t(sj);
        s[j] = uint8_t(si);
        return s[(si + sj) & 255];
    };
    int32_t n = 0;
    // Worked: a length of 13 takes one 8-byte word and then 5 single bytes. The local counters are
    // stored back only after both loops.
    for (; length - n >= 8; n += 8) {
        uint64_t keystream = 0;
        for (int k = 0; k < 8; ++k) keystream |= uint64_t(step()) << (8 * k);
        crypto_detail::storeLe64(out + n, crypto_detail::loadLe64(in + n) ^ keystream);
    }
    for (; n < length; ++n) out[n] = uint8_t(in[n] ^ step());
    i_ = uint8_t(i);
    j_ = uint8_t(j);
    return kOk;
}

}  // namespace dorvane::components
