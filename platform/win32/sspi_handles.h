#pragma once
// The process-wide handle table of the SSPI layer, internal to the Windows layer. A handle is two words:
// dwLower a serial number that only grows (from 1, so never both words zero, and a released handle's words
// come back only after 2^63 allocations), dwUpper the kind. The table holds one reference to each object;
// lookups hand out another, so an object in use outlives the release of its handle. Thread-safe.
#include <openssl/ssl.h>

#include <cstdint>
#include <memory>

#include "platform/win32/sspi.h"

namespace win32::sspi {

// Schannel handles, and the authentication packages' own (sspi_gss.h).
enum class HandleKind : uintptr_t {
    Credentials = 0x43524544,
    Context = 0x43545854,
    GssCredentials = 0x47435244,
    GssContext = 0x47435458
};

// Schannel credentials: the TLS context and how it may be used.
struct Credentials {
    SSL_CTX* tls = nullptr;
    uint32_t use = 0;
    bool manualValidation = false;
    Credentials() = default;
    Credentials(const Credentials&) = delete;
    Credentials& operator=(const Credentials&) = delete;
    ~Credentials() { SSL_CTX_free(tls); }
};

SecHandle addHandle(HandleKind kind, std::shared_ptr<void> object);
// The object of a live handle of that kind, or null.
std::shared_ptr<void> findHandle(const SecHandle* handle, HandleKind kind);
// Takes the handle out of the table; its object (null when the handle named none), for the caller to drop
// outside the table's lock.
std::shared_ptr<void> removeHandle(const SecHandle* handle, HandleKind kind);

inline std::shared_ptr<Credentials> findCredentials(const SecHandle* handle) {
    return std::static_pointer_cast<Credentials>(findHandle(handle, HandleKind::Credentials));
}

// Acquires Schannel credentials from a SCHANNEL_CRED (null: version 4 with every member zero).
SECURITY_STATUS acquireSchannelCredentials(uint32_t use, const SCHANNEL_CRED* settings,
                                           std::shared_ptr<Credentials>& out);
// The verify callback of a server that asks for the client's certificate and of a client that checks the
// server itself: nothing fails the handshake here, whatever chain the peer sends. Whether the peer is trusted
// is the caller's question (the chain engine, after the handshake); what the level refuses (a key too small,
// a certificate signed with too weak a digest such as SHA-1) is the chain engine's to report
// (CERTSRV_E_WEAK_SIGNATURE_OR_KEY) like every other fault of the peer's chain, where the caller may still
// accept the certificate for that connection. The handshake's own signatures, groups and ciphers stay at the
// level.
int leaveCertificateToTheCaller(int ok, X509_STORE_CTX* store);
// The suite's hash: its MAC for the CBC suites, its handshake hash for the AEAD ones (NID_undef: none).
int hashNid(const SSL_CIPHER* cipher);
// The status the test seam armed for this call of the entry (counting it), or SEC_E_OK to run it.
SECURITY_STATUS injectedFailure(Call call);

// The first buffer of that type in the caller's descriptor; null when there is none or no descriptor.
inline SecBuffer* bufferOfType(SecBufferDesc* desc, uint32_t type) {
    if (desc == nullptr || desc->pBuffers == nullptr) return nullptr;
    for (uint32_t i = 0; i < desc->cBuffers; ++i)
        if (desc->pBuffers[i].BufferType == type) return &desc->pBuffers[i];
    return nullptr;
}

// Registers the SEC_E texts with FormatMessageA (once).
void registerSecurityTexts();

}  // namespace win32::sspi
