#pragma once
// The DER of an OpenSSL object as bytes (empty when it does not encode); internal to the message half of
// the Windows layer (crypt_messages.cpp, crypt_msg.cpp).
#include <openssl/crypto.h>

#include <cstdint>
#include <vector>

namespace win32::der {

template <typename T>
std::vector<uint8_t> encodedOf(const T* object, int (*encode)(const T*, unsigned char**)) {
    unsigned char* der = nullptr;
    const int length = encode(object, &der);
    std::vector<uint8_t> out;
    if (length > 0) out.assign(der, der + length);
    OPENSSL_free(der);
    return out;
}

}  // namespace win32::der
