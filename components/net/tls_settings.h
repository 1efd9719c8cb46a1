#pragma once
// The TLS records a socket of the TLS edition holds, as data: SSPI handles (SecurityHandle, SspiHandles), the
// TLS settings with their Config keys and defaults (TlsSettings), and what the socket remembers of the
// credentials it acquired (CredentialKey). The operations that acquire credentials and check certificates
// live in components/security; the handle helpers here call nothing but the owner module's copy of the SSPI
// table (security_table.h) and do nothing when a handle is not held or its entry is empty. One record belongs
// to one object and its thread. Never throws.

#include <cstdint>

#include "components/runtime/config_request.h"
#include "components/runtime/string_buffer.h"
#include "platform/win32/crypt.h"
#include "platform/win32/sspi.h"

namespace dorvane::components {

class ComponentBase;
struct Module;

inline constexpr const char* kDefaultSslProvider = "Microsoft Unified Security Protocol Provider";

// An SSPI credentials or context handle; held when either word is non-zero.
struct SecurityHandle {
    win32::SecHandle words{};
    bool held() const noexcept { return words.dwLower != 0 || words.dwUpper != 0; }
    void clear() noexcept { words = {}; }
    win32::SecHandle* get() noexcept { return &words; }
};

// The credentials and context of an authentication exchange.
struct SspiHandles {
    SecurityHandle credentials;
    SecurityHandle context;
    bool hasCredentials() const noexcept { return credentials.held(); }
    void freeCredentials(const Module* module) noexcept;  // FreeCredentialsHandle, then zero
    void deleteContext(const Module* module) noexcept;    // DeleteSecurityContext, then zero
};
// The same for one handle.
void freeCredentialsHandle(const Module* module, SecurityHandle& handle) noexcept;
void deleteSecurityContextHandle(const Module* module, SecurityHandle& handle) noexcept;

struct TlsSettings {
    StringBuffer provider;               // SSLProvider
    uint32_t cipherStrength = 40;        // SSLCipherStrength
    uint32_t enabledProtocols = 192;     // SSLEnabledProtocols (SP_PROT_* bits)
    StringBuffer algorithmList;          // SSLAlgorithmList (";"-separated CALG_ names)
    uint32_t securityFlags = 0;          // SSLSecurityFlags
    bool includeCertChain = false;       // SSLIncludeCertChain
    bool reuseSession = false;           // ReuseSSLSession
    bool enableRenegotiation = true;     // SSLEnableRenegotiation
    bool useDefaultCredentials = false;  // UseDefaultCredentials
    win32::PCCERT_CONTEXT acceptedServerCertificate = nullptr;  // the client's; not owned here yet

    // The defaults of a new object. 0 or 200.
    int32_t reset() noexcept;
    // Handles one of the TLS keys (not ExtendedProtection, which the socket holds): true with *result set
    // (a query's answer through the owner), false for any other key.
    bool configure(ComponentBase& owner, const ConfigRequest& r, const char** answer,
                   int32_t* result) noexcept;
};

// What a socket remembers of the credentials it acquired last.
class CredentialKey {
  public:
    struct Values {
        uint32_t direction;
        win32::PCCERT_CONTEXT certificate;
        uint32_t protocols;
        uint32_t cipherStrength;
        const char* algorithmList;
        const char* provider;
        bool useDefaultCredentials;
        win32::SecHandle handle;
    };
    // Remembers the values; 0, or 200 when a text cannot be copied (nothing then matches).
    int32_t set(const Values& values) noexcept;
    // True when every value equals the remembered one (texts compared exactly).
    bool matches(const Values& values) const noexcept;
    void clear() noexcept;

  private:
    bool valid_ = false;
    uint32_t direction_ = 0;
    win32::PCCERT_CONTEXT certificate_ = nullptr;
    uint32_t protocols_ = 0;
    uint32_t cipherStrength_ = 0;
    StringBuffer algorithmList_;
    StringBuffer provider_;
    bool useDefaultCredentials_ = false;
    win32::SecHandle handle_{};
};

// ExtendedProtection's default: true when the system reports the NT platform with version 6.1 or later.
bool extendedProtectionDefault() noexcept;

}  // namespace dorvane::components
