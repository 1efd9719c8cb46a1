#pragma once
// Pieces shared by crypt_encode.cpp and crypt_sign.cpp (internal): the public key information to and from
// DER, and the layout of a structure with the data it points to in one caller buffer.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/win32/crypt.h"
#include "platform/win32/crypt_der.h"
#include "platform/win32/errors.h"

namespace win32::records {

using der::Bytes;

// A SubjectPublicKeyInfo taken apart.
struct KeyInfo {
    std::string oid;
    Bytes parameters;  // DER of the parameters element; empty when absent
    Bytes bits;
    uint32_t unusedBits = 0;
};

// 0, E_INVALIDARG (null fields, parameters that are not one element, more than 7 unused bits) or
// CRYPT_E_OID_FORMAT.
uint32_t encodeKeyInfo(const CERT_PUBLIC_KEY_INFO& info, Bytes& out);
// The fields of a SubjectPublicKeyInfo element; false when it is malformed.
bool parseKeyInfo(const der::Element& element, KeyInfo& out);
// DER of a whole SubjectPublicKeyInfo as OpenSSL writes one (i2d_PUBKEY).
bool parseKeyInfo(const uint8_t* data, size_t size, KeyInfo& out);

// Places a structure and its data in a buffer. Run the same fill twice: first with no buffer to learn the
// size, then into the caller's buffer (which must be aligned for pointers). When sizing, at() and the copy
// calls give null and write nothing.
class Flat {
  public:
    explicit Flat(uint8_t* base) : base_(base) {}
    // Room for `size` bytes at the next multiple of `align`; the offset.
    size_t reserve(size_t size, size_t align = alignof(void*));
    template <class T>
    T* place() {
        return static_cast<T*>(at(reserve(sizeof(T), alignof(T))));
    }
    void* at(size_t offset) const { return base_ == nullptr ? nullptr : base_ + offset; }
    uint8_t* copy(const Bytes& bytes);
    char* copyText(const std::string& text);
    // A CERT_PUBLIC_KEY_INFO's fields (the structure itself is the caller's, possibly inside another).
    void fillKeyInfo(CERT_PUBLIC_KEY_INFO* target, const KeyInfo& info);
    size_t size() const { return used_; }

  private:
    uint8_t* base_;
    size_t used_ = 0;
};

// Answers through Flat: sizes with fill(Flat(nullptr)), then fills the buffer, under the rules of the
// encoding calls (null buffer asks the size, a short one ERROR_MORE_DATA).
template <class Fill>
bool answerFlat(void* buffer, uint32_t* size, Fill fill) {
    Flat sizing(nullptr);
    fill(sizing);
    const size_t needed = sizing.size();
    if (needed > UINT32_MAX) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    if (buffer == nullptr) {
        *size = static_cast<uint32_t>(needed);
        return true;
    }
    if (*size < needed) {
        *size = static_cast<uint32_t>(needed);
        SetLastError(ERROR_MORE_DATA);
        return false;
    }
    Flat writing(static_cast<uint8_t*>(buffer));
    fill(writing);
    *size = static_cast<uint32_t>(needed);
    return true;
}

// Hands encoded bytes to a caller's buffer under the same rules.
bool answerBytes(const Bytes& bytes, uint8_t* buffer, uint32_t* size);

bool fail(uint32_t error);
// Registers this half's error texts with FormatMessageA (once).
void registerEncodeTexts();
// X509_ASN_ENCODING present, no foreign bits.
bool encodingTypeOk(uint32_t encodingType);

}  // namespace win32::records
