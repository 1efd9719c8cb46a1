/*
 * Holds one CryptoAPI provider handle and one key handle. setProvider parses the provider text
 * into name_ and type_; acquire runs it before each attempt and records the flags; userKey and
 * generate replace the held key; release frees both. Every path that lets go of a handle zeroes
 * it, so release and the destructor never free one twice.
 */
#include "components/security/key_provider.h"

#include <cstring>

#include "platform/win32/errors.h"

namespace dorvane::components {

void KeyProvider::setProvider(const char* text) noexcept {
    release();
    if (!text) text = "";
    // "Microsoft X:24" gives name "Microsoft X" and type 24; the digits stop at the first
    // non-digit, so "X:" gives type 0.
    if (const char* colon = std::strchr(text, ':')) {
        name_.assign(text, int32_t(colon - text));
        uint32_t type = 0;
        for (const char* p = colon + 1; *p >= '0' && *p <= '9'; ++p) type = type * 10 + uint32_t(*p - '0');
        type_ = type;
        return;
    }
    name_.assignString(text);
    if (std::strstr(text, "AES"))
        type_ = win32::PROV_RSA_AES;
    else if (std::strstr(text, "DSS"))
        type_ = win32::PROV_DSS;
    else
        type_ = win32::PROV_RSA_FULL;
}

int32_t KeyProvider::acquire(const char* providerText, const char* container, uint32_t flags,
                             bool allowCreate) noexcept {
    if (container && !*container) container = nullptr;
    // Creating is pointless when deleting or opening no container.
    const bool mayCreate =
        allowCreate && !(flags & win32::CRYPT_DELETEKEYSET) && flags != win32::CRYPT_VERIFYCONTEXT;
    uint32_t tried = flags;
    for (;;) {
        // setProvider releases whatever an earlier pass held, so each pass starts with no handles
        // and a freshly parsed name and type.
        type_ = win32::PROV_RSA_FULL;
        setProvider(providerText);
        acquiredFlags_ = tried;
        // acquiredFlags_ is set before the call, so a success records the flags that answered,
        // CRYPT_MACHINE_KEYSET included on the second pass; CRYPT_NEWKEYSET from a creation is not
        // recorded.
        if (win32::CryptAcquireContextA(&provider_, container, providerName(), type_, tried)) return 0;
        provider_ = 0;
        if (mayCreate && win32::GetLastError() == win32::NTE_BAD_KEYSET) {
            if (win32::CryptAcquireContextA(&provider_, container, providerName(), type_,
                                            tried | win32::CRYPT_NEWKEYSET))
                return 0;
            provider_ = 0;
        }
        // There are at most two passes, the user's key set and then the machine's, and only one
        // when the caller already asked for the machine's. The caller's own CRYPT_NEWKEYSET ends
        // after one pass with 221.
        if ((tried & win32::CRYPT_MACHINE_KEYSET) || (flags & win32::CRYPT_NEWKEYSET)) return kKeyNotAcquired;
        tried |= win32::CRYPT_MACHINE_KEYSET;
    }
}

win32::HCRYPTKEY KeyProvider::userKey(uint32_t spec) noexcept {
    if (key_) win32::CryptDestroyKey(key_);
    key_ = 0;
    if (!win32::CryptGetUserKey(provider_, spec, &key_)) key_ = 0;
    return key_;
}

int32_t KeyProvider::generate(uint32_t spec, uint32_t bits, uint32_t flags) noexcept {
    if (key_) win32::CryptDestroyKey(key_);
    key_ = 0;
    // CryptGenKey takes the key length in the upper 16 bits of its flags: 2048 bits with
    // CRYPT_EXPORTABLE (1) gives 0x08000001.
    if (win32::CryptGenKey(provider_, spec, bits * 65536 + flags, &key_)) return 0;
    key_ = 0;
    return kKeyNotGenerated;
}

void KeyProvider::release() noexcept {
    // Releasing must not hide the error of the step that failed.
    const uint32_t error = win32::GetLastError();
    if (key_) win32::CryptDestroyKey(key_);
    if (provider_) win32::CryptReleaseContext(provider_, 0);
    key_ = 0;
    provider_ = 0;
    type_ = win32::PROV_RSA_FULL;
    name_.clear();
    win32::SetLastError(error);
}

}  // namespace dorvane::components
