#pragma once
// One CryptoAPI provider handle and key handle for the length of one certificate-manager operation: the
// provider text of the CSP setting ("name" or "name:type") is parsed at each acquire, the container is
// opened (or created, or deleted) in the user's key set and, when that fails, in the machine's. Both handles
// are released by release() and by the destructor. Codes: 0, 221 (acquire failed), 222 (generation failed);
// the reason stays in the thread's last error. Never throws; one operation on one thread.

#include <cstdint>

#include "components/runtime/string_buffer.h"
#include "platform/win32/crypt.h"

namespace dorvane::components {

inline constexpr int32_t kKeyNotAcquired = 221;
inline constexpr int32_t kKeyNotGenerated = 222;

class KeyProvider {
  public:
    KeyProvider() noexcept = default;
    ~KeyProvider() { release(); }
    KeyProvider(const KeyProvider&) = delete;
    KeyProvider& operator=(const KeyProvider&) = delete;

    // Releases the handles, then: "name:type" gives that name and the decimal type; otherwise the name is
    // the text and the type 24 when it contains "AES", 3 when it contains "DSS" (case-sensitive), else 1.
    void setProvider(const char* text) noexcept;
    // Opens `container` (null or empty: none) with `flags`. With allowCreate a missing container is created
    // once. A failure in the user's key set is tried again in the machine's, except a creation (a new
    // container never lands in the other key set than the caller asked for) and a failure there is final.
    int32_t acquire(const char* providerText, const char* container, uint32_t flags,
                    bool allowCreate) noexcept;
    // The key of `spec`, replacing any held key; 0 when the container has none.
    win32::HCRYPTKEY userKey(uint32_t spec) noexcept;
    // A new key of `spec` and `bits` with the key `flags` (CRYPT_EXPORTABLE), replacing any held key.
    int32_t generate(uint32_t spec, uint32_t bits, uint32_t flags) noexcept;
    void release() noexcept;

    const char* providerName() const noexcept { return name_.length() ? name_.data() : nullptr; }
    uint32_t providerType() const noexcept { return type_; }
    win32::HCRYPTPROV handle() const noexcept { return provider_; }
    win32::HCRYPTKEY key() const noexcept { return key_; }
    // The flags of the last successful acquire, CRYPT_MACHINE_KEYSET included when the machine's key set
    // answered.
    uint32_t acquiredFlags() const noexcept { return acquiredFlags_; }

  private:
    win32::HCRYPTPROV provider_ = 0;
    win32::HCRYPTKEY key_ = 0;
    uint32_t type_ = win32::PROV_RSA_FULL;
    uint32_t acquiredFlags_ = 0;
    StringBuffer name_;
};

}  // namespace dorvane::components
