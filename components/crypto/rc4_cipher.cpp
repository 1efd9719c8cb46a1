#include "components/crypto/rc4_cipher.h"

#include <cstring>
#include <new>

#include "components/crypto/cipher_result_codes.h"

namespace dorvane::components {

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
    for (int k = 0; k < 256; ++k) s[k] = uint8_t(k);
    uint8_t j = 0;
    for (int k = 0, at = 0; k < 256; ++k) {
        j = uint8_t(j + s[k] + key[at]);
        const uint8_t t = s[k];
        s[k] = s[j];
        s[j] = t;
        if (++at == length) at = 0;
    }
    i_ = j_ = 0;
    return kOk;
}

int32_t Rc4Cipher::process(const uint8_t* in, int32_t length, uint8_t* out) noexcept {
    if (!state_) return kOutOfMemory;
    if (length < 0 || (length > 0 && (in == nullptr || out == nullptr))) return kIndexOutOfRange;
    uint8_t* s = state_.get();
    uint8_t i = i_, j = j_;
    for (int32_t n = 0; n < length; ++n) {
        i = uint8_t(i + 1);
        const uint8_t si = s[i];
        j = uint8_t(j + si);
        const uint8_t sj = s[j];
        s[i] = sj;
        s[j] = si;
        out[n] = uint8_t(in[n] ^ s[uint8_t(si + sj)]);
    }
    i_ = i;
    j_ = j;
    return kOk;
}

}  // namespace dorvane::components
