// Schannel credentials on an OpenSSL TLS context; see sspi.h.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/win32/crypt.h"
#include "platform/win32/errors.h"
#include "platform/win32/sspi_handles.h"

namespace win32::sspi {
namespace {

// Protocol versions in the order of their bit pairs: PCT 1, SSL 2, SSL 3 count below TLS 1.0.
constexpr int kVersionsByPair[] = {0, 0, 0, TLS1_VERSION, TLS1_1_VERSION, TLS1_2_VERSION, TLS1_3_VERSION};

struct VersionRange {
    int minimum;
    int maximum;
};

// A version counts when its server or its client bit is set. The range never starts below TLS 1.2 (older
// versions are unsafe and the library has no SSL); a mask that names no version, or none from 1.2 up,
// gives 1.2; TLS 1.3 only where its bits are set.
VersionRange versionRange(uint32_t mask) {
    int lowest = 0, highest = 0;
    bool any = false;
    for (int pair = 0; pair < 7; ++pair) {
        if ((mask >> (2 * pair) & 3u) == 0) continue;
        const int version = kVersionsByPair[pair];
        if (!any || version < lowest) lowest = version;
        if (!any || version > highest) highest = version;
        any = true;
    }
    if (!any || highest < TLS1_2_VERSION) return {TLS1_2_VERSION, TLS1_2_VERSION};
    return {std::max(lowest, int(TLS1_2_VERSION)), highest};
}

enum class Category { KeyExchange, Cipher, Hash, None };

Category categoryOf(ALG_ID id) {
    switch (id & 0xE000u) {
        case 0xA000u:
            return Category::KeyExchange;
        case 0x6000u:
            return Category::Cipher;
        case 0x8000u:
            return Category::Hash;
        default:
            return Category::None;
    }
}

bool keyExchangeMatches(ALG_ID id, const SSL_CIPHER* cipher) {
    const int kx = SSL_CIPHER_get_kx_nid(cipher);
    switch (id) {
        case CALG_RSA_KEYX:
            return kx == NID_kx_rsa;
        case CALG_DH_EPHEM:
            return kx == NID_kx_dhe || kx == NID_kx_any;
        case CALG_ECDH:
        case CALG_ECDH_EPHEM:
            return kx == NID_kx_ecdhe || kx == NID_kx_any;
        default:
            return false;
    }
}

bool cipherMatches(ALG_ID id, const SSL_CIPHER* cipher) {
    const int nid = SSL_CIPHER_get_cipher_nid(cipher);
    const int bits = SSL_CIPHER_get_bits(cipher, nullptr);
    const std::string name = nid == NID_undef ? std::string() : OBJ_nid2sn(nid);
    const bool aes = name.rfind("AES", 0) == 0 || name.rfind("aes", 0) == 0 || name.rfind("id-aes", 0) == 0;
    switch (id) {
        case CALG_AES:
            return aes;
        case CALG_AES_128:
            return aes && bits == 128;
        case CALG_AES_192:
            return aes && bits == 192;
        case CALG_AES_256:
            return aes && bits == 256;
        case CALG_3DES:
            return nid == NID_des_ede3_cbc;
        case CALG_DES:
            return nid == NID_des_cbc;
        case CALG_RC4:
            return nid == NID_rc4;
        default:
            return false;
    }
}

bool hashMatches(ALG_ID id, const SSL_CIPHER* cipher) {
    const int nid = hashNid(cipher);
    switch (id) {
        case CALG_MD5:
            return nid == NID_md5;
        case CALG_SHA1:
            return nid == NID_sha1;
        case CALG_SHA_256:
            return nid == NID_sha256;
        case CALG_SHA_384:
            return nid == NID_sha384;
        case CALG_SHA_512:
            return nid == NID_sha512;
        default:
            return false;
    }
}

// A cipher stays when, in every category the list names, it matches one of the named algorithms.
bool allowedByList(const SSL_CIPHER* cipher, const ALG_ID* algs, uint32_t count) {
    bool named[3] = {false, false, false}, matched[3] = {false, false, false};
    for (uint32_t i = 0; i < count; ++i) {
        const Category category = categoryOf(algs[i]);
        if (category == Category::None) continue;
        const int c = int(category);
        named[c] = true;
        if (matched[c]) continue;
        if (category == Category::KeyExchange) matched[c] = keyExchangeMatches(algs[i], cipher);
        if (category == Category::Cipher) matched[c] = cipherMatches(algs[i], cipher);
        if (category == Category::Hash) matched[c] = hashMatches(algs[i], cipher);
    }
    for (int c = 0; c < 3; ++c)
        if (named[c] && !matched[c]) return false;
    return true;
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& name : names) {
        if (!out.empty()) out += ':';
        out += name;
    }
    return out;
}

// Narrows the context's cipher lists (never widens them) by the algorithm list and the minimum strength,
// and fits the version range to what is left. False when no cipher is left for any version of the range.
bool narrowCiphers(SSL_CTX* tls, const SCHANNEL_CRED& settings, VersionRange& range) {
    const uint32_t algCount = settings.palgSupportedAlgs != nullptr ? settings.cSupportedAlgs : 0;
    std::vector<std::string> tls12, tls13;
    STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(tls);
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
        const SSL_CIPHER* cipher = sk_SSL_CIPHER_value(ciphers, i);
        if (uint32_t(SSL_CIPHER_get_bits(cipher, nullptr)) < settings.dwMinimumCipherStrength) continue;
        if (!allowedByList(cipher, settings.palgSupportedAlgs, algCount)) continue;
        const bool v13 = SSL_CIPHER_get_kx_nid(cipher) == NID_kx_any;  // the TLS 1.3 suites
        (v13 ? tls13 : tls12).push_back(SSL_CIPHER_get_name(cipher));
    }
    if (range.maximum >= TLS1_3_VERSION) {
        if (tls13.empty()) range.maximum = TLS1_2_VERSION;
        if (SSL_CTX_set_ciphersuites(tls, joined(tls13).c_str()) != 1) return false;
    }
    if (range.minimum <= TLS1_2_VERSION) {
        if (tls12.empty()) {
            range.minimum = TLS1_3_VERSION;
        } else if (SSL_CTX_set_cipher_list(tls, joined(tls12).c_str()) != 1) {
            return false;
        }
    }
    return range.minimum <= range.maximum;
}

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// The certificate's private key through its key provider information (a stored or volatile container).
std::unique_ptr<EVP_PKEY, KeyFree> privateKeyOf(PCCERT_CONTEXT certificate) {
    HCRYPTPROV provider = 0;
    uint32_t spec = 0;
    bool mustFree = false;
    if (!CryptAcquireCertificatePrivateKey(certificate, CRYPT_ACQUIRE_CACHE_FLAG, nullptr, &provider, &spec,
                                           &mustFree))
        return nullptr;
    std::unique_ptr<EVP_PKEY, KeyFree> key;
    HCRYPTKEY handle = 0;
    if (CryptGetUserKey(provider, spec, &handle)) {
        key.reset(cryptKeyPrivateKey(handle));
        CryptDestroyKey(handle);
    }
    if (mustFree) CryptReleaseContext(provider, 0);
    return key;
}

using SecurityCallback = int (*)(const SSL*, const SSL_CTX*, int, int, int, void*, void*);

// The library's own check of security levels, as every context starts with it.
SecurityCallback systemSecurityCallback() {
    static const SecurityCallback callback = [] {
        SSL_CTX* probe = SSL_CTX_new(TLS_method());
        const SecurityCallback found = probe ? SSL_CTX_get_security_callback(probe) : nullptr;
        SSL_CTX_free(probe);
        return found;
    }();
    return callback;
}

// A server's own certificate and chain are what its settings chose (a 1024-bit key the administrator asked
// for, a chain signed with SHA-1): the security level does not refuse them. Everything else (a peer's
// certificate, the handshake's signatures, groups and ciphers) stays the system level's.
int acceptOwnChain(const SSL* s, const SSL_CTX* ctx, int op, int bits, int nid, void* other, void* ex) {
    switch (op) {
        case SSL_SECOP_EE_KEY:
        case SSL_SECOP_CA_KEY:
        case SSL_SECOP_CA_MD:
            return 1;  // without SSL_SECOP_PEER: this side's own certificates
        default:
            break;
    }
    const SecurityCallback system = systemSecurityCallback();
    return system ? system(s, ctx, op, bits, nid, other, ex) : 0;
}

// The CA certificates that go out behind the credentials' own, as Schannel sends them: the chain the engine
// builds from the certificate's own store (a PFX import holds the CAs the file carries) and the "CA" and
// "ROOT" stores, up to but not including a self-signed root (a peer that trusts the root holds it; one that
// does not would not trust it for being sent). A chain that cannot be built, or a CA the context refuses,
// ends the list there: the certificates before it still go out.
void addIssuers(SSL_CTX* tls, PCCERT_CONTEXT certificate) {
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    const uint32_t savedError = GetLastError();
    if (!CertGetCertificateChain(nullptr, certificate, nullptr, certificate->hCertStore, &para, 0, nullptr,
                                 &chain)) {
        SetLastError(savedError);
        return;
    }
    const CERT_SIMPLE_CHAIN* simple = chain->cChain > 0 ? chain->rgpChain[0] : nullptr;
    for (uint32_t i = 1; simple != nullptr && i < simple->cElement; ++i) {
        const CERT_CHAIN_ELEMENT* element = simple->rgpElement[i];
        if ((element->TrustStatus.dwInfoStatus & CERT_TRUST_IS_SELF_SIGNED) != 0) break;
        const unsigned char* p = element->pCertContext->pbCertEncoded;
        std::unique_ptr<X509, X509Free> issuer(
            d2i_X509(nullptr, &p, long(element->pCertContext->cbCertEncoded)));
        if (!issuer || SSL_CTX_add0_chain_cert(tls, issuer.get()) != 1) break;
        issuer.release();  // the context owns it now
    }
    ERR_clear_error();
    CertFreeCertificateChain(chain);
}

SECURITY_STATUS useCertificate(SSL_CTX* tls, PCCERT_CONTEXT certificate) {
    if (certificate == nullptr || certificate->pbCertEncoded == nullptr) return SEC_E_NO_CREDENTIALS;
    const unsigned char* p = certificate->pbCertEncoded;
    std::unique_ptr<X509, X509Free> x509(d2i_X509(nullptr, &p, long(certificate->cbCertEncoded)));
    if (!x509) return SEC_E_CERT_UNKNOWN;
    std::unique_ptr<EVP_PKEY, KeyFree> key = privateKeyOf(certificate);
    if (!key) return SEC_E_NO_CREDENTIALS;
    if (SSL_CTX_use_certificate(tls, x509.get()) != 1 || SSL_CTX_use_PrivateKey(tls, key.get()) != 1 ||
        SSL_CTX_check_private_key(tls) != 1)
        return SEC_E_CERT_UNKNOWN;
    addIssuers(tls, certificate);
    return SEC_E_OK;
}

}  // namespace

int leaveCertificateToTheCaller(int, X509_STORE_CTX*) { return 1; }

int hashNid(const SSL_CIPHER* cipher) {
    const int nid = SSL_CIPHER_get_digest_nid(cipher);
    if (nid != NID_undef) return nid;
    const EVP_MD* md = SSL_CIPHER_get_handshake_digest(cipher);
    return md ? EVP_MD_get_type(md) : NID_undef;
}

SECURITY_STATUS acquireSchannelCredentials(uint32_t use, const SCHANNEL_CRED* given,
                                           std::shared_ptr<Credentials>& out) {
    SCHANNEL_CRED defaults{};
    defaults.dwVersion = SCHANNEL_CRED_VERSION;
    const SCHANNEL_CRED& settings = given ? *given : defaults;
    if (settings.dwVersion != SCHANNEL_CRED_VERSION) return SEC_E_INTERNAL_ERROR;
    if (use != SECPKG_CRED_INBOUND && use != SECPKG_CRED_OUTBOUND && use != SECPKG_CRED_BOTH)
        return SEC_E_INVALID_PARAMETER;
    if (settings.cCreds > 0 && settings.paCred == nullptr) return SEC_E_INVALID_PARAMETER;
    const bool server = use != SECPKG_CRED_OUTBOUND;
    if (server && settings.cCreds == 0) return SEC_E_NO_CREDENTIALS;

    auto credentials = std::make_shared<Credentials>();
    credentials->use = use;
    credentials->tls = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    if (credentials->tls == nullptr) return SEC_E_INSUFFICIENT_MEMORY;
    SSL_CTX* tls = credentials->tls;
    // The security level stays the system's (Debian: 2, no keys under 2048 bits or handshake signatures
    // with SHA-1): no protocol the layer offers needs less. A server's own certificate is the exception.
    if (SSL_CTX_set_cipher_list(tls, "DEFAULT") != 1) return SEC_E_INTERNAL_ERROR;
    if (SSL_CTX_set_ciphersuites(tls, TLS_DEFAULT_CIPHERSUITES) != 1) return SEC_E_INTERNAL_ERROR;
    VersionRange range = versionRange(settings.grbitEnabledProtocols);
    if (!narrowCiphers(tls, settings, range)) return SEC_E_ALGORITHM_MISMATCH;
    if (SSL_CTX_set_min_proto_version(tls, range.minimum) != 1 ||
        SSL_CTX_set_max_proto_version(tls, range.maximum) != 1)
        return SEC_E_INTERNAL_ERROR;
    if (server) SSL_CTX_set_security_callback(tls, acceptOwnChain);
    if (settings.cCreds > 0)
        if (const SECURITY_STATUS status = useCertificate(tls, settings.paCred[0]); status != SEC_E_OK)
            return status;
    if (!server) {
        // Without manual validation the package checks the server against the system's trust store.
        credentials->manualValidation = (settings.dwFlags & SCH_CRED_MANUAL_CRED_VALIDATION) != 0;
        if (!credentials->manualValidation) {
            SSL_CTX_set_default_verify_paths(tls);
            SSL_CTX_set_verify(tls, SSL_VERIFY_PEER, nullptr);
        } else {
            SSL_CTX_set_verify(tls, SSL_VERIFY_PEER, leaveCertificateToTheCaller);
        }
    }
    out = std::move(credentials);
    return SEC_E_OK;
}

}  // namespace win32::sspi
