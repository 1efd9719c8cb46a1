/*
 * Builds and reports the client side of a TLS channel's security-package setup. parseAlgorithmList
 * turns a semicolon-separated list of algorithm names into ALG_ID values through the kAlgorithms
 * table. acquireCredentials uses that list, together with the socket's TlsSettings and selected
 * certificate, to fill SCHANNEL_CRED and acquire a credentials handle. It skips the acquisition
 * when the settings allow reuse and the remembered CredentialKey still matches. reportParameters
 * queries an established context's connection info and writes it as one line of text, with
 * readable names where the small lookup functions know the value and hexadecimal otherwise.
 */
#include "components/security/tls_client.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "components/runtime/crypt32_binding.h"
#include "components/runtime/result_codes.h"
#include "components/runtime/security_table.h"
#include "platform/win32/errors.h"

namespace dorvane::components {
namespace {

// A name as it may appear in the algorithm list, with its ID. CALG_SHA and CALG_SHA1 share one ID,
// so either name yields 0x8004.
struct AlgorithmName {
    const char* name;
    win32::ALG_ID id;
};

// In the order they are tried.
constexpr AlgorithmName kAlgorithms[] = {
    {"CALG_3DES", 0x6603},
    {"CALG_3DES_112", 0x6609},
    {"CALG_AES", 0x6611},
    {"CALG_AES_128", 0x660E},
    {"CALG_AES_192", 0x660F},
    {"CALG_AES_256", 0x6610},
    {"CALG_AGREEDKEY_ANY", 0xAA03},
    {"CALG_CYLINK_MEK", 0x660C},
    {"CALG_DES", 0x6601},
    {"CALG_DESX", 0x6604},
    {"CALG_DH_EPHEM", 0xAA02},
    {"CALG_DH_SF", 0xAA01},
    {"CALG_DSS_SIGN", 0x2200},
    {"CALG_ECDH", 0xAA05},
    {"CALG_ECDSA", 0x2203},
    {"CALG_ECMQV", 0xA001},
    {"CALG_HASH_REPLACE_OWF", 0x800B},
    {"CALG_HUGHES_MD5", 0xA003},
    {"CALG_HMAC", 0x8009},
    {"CALG_KEA_KEYX", 0xAA04},
    {"CALG_MAC", 0x8005},
    {"CALG_MD2", 0x8001},
    {"CALG_MD4", 0x8002},
    {"CALG_MD5", 0x8003},
    {"CALG_NO_SIGN", 0x2000},
    {"CALG_OID_INFO_CNG_ONLY", 0xFFFFFFFF},
    {"CALG_OID_INFO_PARAMETERS", 0xFFFFFFFE},
    {"CALG_PCT1_MASTER", 0x4C04},
    {"CALG_RC2", 0x6602},
    {"CALG_RC4", 0x6801},
    {"CALG_RC5", 0x660D},
    {"CALG_RSA_KEYX", 0xA400},
    {"CALG_RSA_SIGN", 0x2400},
    {"CALG_SCHANNEL_ENC_KEY", 0x4C07},
    {"CALG_SCHANNEL_MAC_KEY", 0x4C03},
    {"CALG_SCHANNEL_MASTER_HASH", 0x4C02},
    {"CALG_SEAL", 0x6802},
    {"CALG_SHA", 0x8004},
    {"CALG_SHA1", 0x8004},
    {"CALG_SHA_256", 0x800C},
    {"CALG_SHA_384", 0x800D},
    {"CALG_SHA_512", 0x800E},
    {"CALG_SKIPJACK", 0x660A},
    {"CALG_SSL2_MASTER", 0x4C05},
    {"CALG_SSL3_MASTER", 0x4C01},
    {"CALG_SSL3_SHAMD5", 0x8008},
    {"CALG_TEK", 0x660B},
    {"CALG_TLS1_MASTER", 0x4C06},
    {"CALG_TLS1PRF", 0x800A},
};

// Formats one value into a 64-byte piece before appending it; snprintf truncates longer output
// instead of overrunning.
void appendf(StringBuffer& text, const char* format, uint32_t value) {
    char piece[64];
    std::snprintf(piece, sizeof piece, format, value);
    text.appendString(piece);
}

// Each protocol is recognised by either of its two bits, so 0x40 and 0x80 both give "TLS1". Any
// other value, including a mask with several bits set, gives null, and the caller then prints it
// in hexadecimal.
const char* protocolText(uint32_t p) {
    if (p == 0x1 || p == 0x2) return "Protocol: PCT1 ";
    if (p == 0x4 || p == 0x8) return "Protocol: SSL2 ";
    if (p == 0x10 || p == 0x20) return "Protocol: SSL3 ";
    if (p == 0x40 || p == 0x80) return "Protocol: TLS1 ";
    if (p == 0x100 || p == 0x200) return "Protocol: TLS1.1 ";
    if (p == 0x400 || p == 0x800) return "Protocol: TLS1.2 ";
    return nullptr;
}

// The range 0x660E..0x6611 covers CALG_AES_128, CALG_AES_192, CALG_AES_256 and CALG_AES from the
// table, so all four read as AES.
const char* cipherText(win32::ALG_ID c) {
    if (c == 0x6601 || c == 0x660C) return "Cipher: DES ";
    if (c == 0x6602) return "Cipher: RC2 ";
    if (c == 0x6603) return "Cipher: Triple DES ";
    if (c == 0x660A) return "Cipher: Skipjack ";
    if (c >= 0x660E && c <= 0x6611) return "Cipher: AES ";
    if (c == 0x6801) return "Cipher: RC4 ";
    return nullptr;
}

const char* hashText(win32::ALG_ID h) {
    if (h == 0x8003) return "Hash: MD5 ";
    if (h == 0x8004) return "Hash: SHA ";
    if (h == 0x800C) return "Hash: SHA256 ";
    return nullptr;
}

const char* exchangeText(win32::ALG_ID e) {
    if (e == 0x2400 || e == 0xA400) return "Key exchange: RSA ";
    if (e == 0xAA02) return "Key exchange: DH Ephemeral ";
    if (e == 0xAA04) return "Key exchange: KEA ";
    return nullptr;
}

// The piece of a known value, or the value in hexadecimal with the cipher wording (as every table does).
void appendPiece(StringBuffer& text, const char* known, const char* unknownFormat, uint32_t value) {
    if (known) {
        text.appendString(known);
    } else {
        appendf(text, unknownFormat, value);
    }
}

// Sets the socket's error text and returns the matching code, so callers can return this call
// directly.
int32_t securityLibraryMissing(SocketBase& socket) {
    socket.setErrorText(kSecurityLibraryMissingText);
    return kSecurityLibraryMissing;
}

}  // namespace

// Each entry is cut at ';' and trimmed of spaces, then compared case-insensitively against whole
// table names. Unknown or empty entries are skipped, entries past kMaxAlgorithms are dropped, and
// the result is always 0. For example, " calg_aes ;foo;CALG_RC4" gives {0x6611, 0x6801} with
// *count 2.
int32_t parseAlgorithmList(const char* list, win32::ALG_ID (&values)[kMaxAlgorithms],
                           uint32_t* count) noexcept {
    *count = 0;
    if (!list) return 0;
    const char* p = list;
    while (*p) {
        const char* end = std::strchr(p, ';');
        if (!end) end = p + std::strlen(p);
        const char* first = p;
        const char* last = end;
        while (first < last && *first == ' ') ++first;
        while (last > first && last[-1] == ' ') --last;
        const size_t length = size_t(last - first);
        for (const AlgorithmName& a : kAlgorithms) {
            if (length != 0 && std::strlen(a.name) == length && strncasecmp(a.name, first, length) == 0) {
                if (*count < kMaxAlgorithms) values[(*count)++] = a.id;
                break;
            }
        }
        // Steps past the ';' or stays on the terminator; a trailing ';' ends the loop, because the
        // next *p is then zero.
        p = *end ? end + 1 : end;
    }
    return 0;
}

// Only the ParseSSLServerCert setting is handled here; every other name goes to TcpClient.
int32_t TlsClient::configure(const ConfigRequest& r, const char** answer) noexcept {
    if (r.nameIs("ParseSSLServerCert")) return boolSetting(r, parseServerCertificate_, answer);
    return TcpClient::configure(r, answer);
}

// Both the acquire and the free entries are required before anything changes, so a module without
// either leaves the socket's credentials as they were.
int32_t TlsClient::acquireCredentials(SocketBase& socket, uint32_t direction) noexcept {
    const Module* module = socket.module();
    auto acquire = securityEntry<SecurityFn::AcquireCredentialsHandleA>(module);
    if (!acquire || !securityEntry<SecurityFn::FreeCredentialsHandle>(module))
        return securityLibraryMissing(socket);
    TlsSettings& settings = socket.tlsSettings();
    CertSelection* selection = socket.certSelection();
    win32::PCCERT_CONTEXT certificate = selection ? selection->selected : nullptr;
    CredentialKey::Values values{direction,
                                 certificate,
                                 settings.enabledProtocols,
                                 settings.cipherStrength,
                                 settings.algorithmList.data(),
                                 settings.provider.data(),
                                 settings.useDefaultCredentials,
                                 socket.credentials().words};
    // Reuse needs every value to match the remembered key: the direction, certificate, protocols,
    // strength, algorithm list text, provider, default-credentials flag and current handle words.
    if (settings.reuseSession && socket.hasCredentials() && socket.credentialKey().matches(values)) return 0;

    win32::SCHANNEL_CRED cred{};
    cred.dwVersion = win32::SCHANNEL_CRED_VERSION;
    if (certificate) {
        cred.cCreds = 1;
        // paCred points at the local certificate pointer, which stays alive through the acquire
        // call below.
        cred.paCred = &certificate;
    }
    cred.grbitEnabledProtocols = settings.enabledProtocols;
    cred.dwMinimumCipherStrength = settings.cipherStrength;
    win32::ALG_ID algorithms[kMaxAlgorithms];
    uint32_t algorithmCount = 0;
    parseAlgorithmList(settings.algorithmList.data(), algorithms, &algorithmCount);
    // When the list is empty or names nothing known, the algorithm fields stay zero and no list is
    // passed.
    if (algorithmCount > 0) {
        cred.cSupportedAlgs = algorithmCount;
        cred.palgSupportedAlgs = algorithms;
    }
    cred.dwFlags =
        settings.useDefaultCredentials ? win32::SCH_CRED_USE_DEFAULT_CREDS : win32::SCH_CRED_NO_DEFAULT_CREDS;
    // Outbound credentials ask for manual validation, so the package does not judge the server's
    // certificate during the handshake; that check is left to the caller.
    if (direction == win32::SECPKG_CRED_OUTBOUND) cred.dwFlags |= win32::SCH_CRED_MANUAL_CRED_VALIDATION;

    // The old handle and key are dropped before acquiring, so a failed acquisition leaves neither
    // behind to be matched later.
    socket.freeCredentials();
    socket.credentialKey().clear();
    win32::TimeStamp expiry = 0;
    win32::SECURITY_STATUS status = win32::SEC_E_INTERNAL_ERROR;
    try {
        status = acquire(nullptr, settings.provider.data(), direction, nullptr, &cred, nullptr, nullptr,
                         socket.credentials().get(), &expiry);
    } catch (...) {
        // A throw from the entry is reported as SEC_E_INSUFFICIENT_MEMORY and takes the failure
        // path below.
        status = win32::SEC_E_INSUFFICIENT_MEMORY;
    }
    if (status != win32::SEC_E_OK) {
        socket.freeCredentials();
        socket.credentials().clear();
        socket.setErrorTextWithCode("Could not acquire security credentials: error ", uint32_t(status), ".");
        return kCredentialsFailed;
    }
    // The key records the new handle's words, so a later reuse check also requires this same
    // handle to still be held.
    values.handle = socket.credentials().words;
    socket.credentialKey().set(values);  // when it cannot remember, the next acquisition simply acquires anew
    return 0;
}

// Returns 1 and says that connection info is not available when the query fails or throws. On
// success it returns 0, with the protocol, cipher, hash and key exchange each followed by their
// strength.
int32_t TlsClient::reportParameters(SocketBase& socket, win32::SecHandle* context,
                                    StringBuffer& text) noexcept {
    auto query = securityEntry<SecurityFn::QueryContextAttributesA>(socket.module());
    if (!query) return securityLibraryMissing(socket);
    text.assignString("Negotiated SSL parameters: ");
    win32::SecPkgContext_ConnectionInfo info{};
    win32::SECURITY_STATUS status = win32::SEC_E_INTERNAL_ERROR;
    try {
        status = query(context, win32::SECPKG_ATTR_CONNECTION_INFO, &info);
    } catch (...) {
    }
    if (status != win32::SEC_E_OK) {
        text.appendString("Connection info not available.");
        return 1;
    }
    appendPiece(text, protocolText(info.dwProtocol), "Protocol: 0x%x ", info.dwProtocol);
    appendPiece(text, cipherText(info.aiCipher), "Cipher: 0x%x ", info.aiCipher);
    appendf(text, "Cipher strength: %d ", info.dwCipherStrength);
    appendPiece(text, hashText(info.aiHash), "Cipher: 0x%x ", info.aiHash);
    appendf(text, "Hash strength: %d ", info.dwHashStrength);
    appendPiece(text, exchangeText(info.aiExch), "Cipher: 0x%x ", info.aiExch);
    appendf(text, "Key exchange strength: %d ", info.dwExchStrength);
    return 0;
}

}  // namespace dorvane::components
