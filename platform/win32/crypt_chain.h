#pragma once
// The certificate chain engine and the SSL chain policy (crypt_chain.cpp, crypt_chain_policy.cpp) on
// OpenSSL 3. Included by crypt.h.
//
// Trusted certificates are those of the "ROOT" stores of the current user and of the machine and, unless
// the seam below switches it off, the system's CA bundle (OpenSSL's default certificate file, or the file
// that SSL_CERT_FILE names). Other certificates that may complete a chain come from the additional store
// (the peer's chain) and the "CA" stores. Nothing is fetched and nothing is checked for revocation.
//
// CertGetCertificateChain builds one simple chain from the certificate up: each step takes an issuer whose
// subject is the certificate's issuer name, a trusted one first and one whose key verifies the signature
// first, never a certificate already in the chain; the chain ends at a trusted certificate, at a
// self-signed one, when no issuer is found (partial chain) or after kMaxChainLength elements (partial
// chain). Every element is checked whole (time, signature, CA basic constraints with path length, an
// issuer's key usage that must allow certificate signing, critical extensions the engine does not know, the
// name constraints of every CA above it, the requested usages) and each fault is recorded as a trust bit on
// its element and on the chain; nothing stops early. A name outside a CA's permitted subtrees, inside its
// excluded ones, or of a form the constraints cannot be checked against marks the constrained certificate
// with CERT_TRUST_INVALID_NAME_CONSTRAINTS and the bit of the reason. CertVerifyCertificateChainPolicy with
// CERT_CHAIN_POLICY_SSL reports the first fault that the ignore flags leave, in this order: chaining,
// untrusted root, time, signature, an element too weak for the system's security level (the level the TLS
// layer keeps: a key too small, or a signature its issuer made with too weak a digest such as SHA-1, the
// self-signed top's own signature aside; CERTSRV_E_WEAK_SIGNATURE_OR_KEY, SSL policy only), basic
// constraints, usage, name constraints (CERT_E_INVALID_NAME), unknown critical extension (CERT_E_CRITICAL,
// never ignored); then the extended key usage of the end certificate and its name (RFC 6125: DNS names with a
// whole-label wildcard in the leftmost label only, the common name only when there is no DNS name; IP
// addresses exactly). Fails closed: a missing store or bundle only means fewer trusted certificates.
//
// Thread-safe; contexts are freed with CertFreeCertificateChain. Never throws.

#include <cstdint>

namespace win32 {

using HCERTCHAINENGINE = void*;
inline constexpr uint32_t kMaxChainLength = 16;

// Trust error bits of an element and of the chain.
constexpr uint32_t CERT_TRUST_NO_ERROR = 0;
constexpr uint32_t CERT_TRUST_IS_NOT_TIME_VALID = 0x1;
constexpr uint32_t CERT_TRUST_IS_NOT_SIGNATURE_VALID = 0x8;
constexpr uint32_t CERT_TRUST_IS_NOT_VALID_FOR_USAGE = 0x10;
constexpr uint32_t CERT_TRUST_IS_UNTRUSTED_ROOT = 0x20;
constexpr uint32_t CERT_TRUST_INVALID_BASIC_CONSTRAINTS = 0x400;
constexpr uint32_t CERT_TRUST_INVALID_NAME_CONSTRAINTS = 0x800;
constexpr uint32_t CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT = 0x1000;
constexpr uint32_t CERT_TRUST_HAS_NOT_DEFINED_NAME_CONSTRAINT = 0x2000;
constexpr uint32_t CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT = 0x4000;
constexpr uint32_t CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT = 0x8000;
constexpr uint32_t CERT_TRUST_IS_PARTIAL_CHAIN = 0x10000;
constexpr uint32_t CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT = 0x08000000;
// Every name-constraint fault.
constexpr uint32_t kCertTrustNameConstraintErrors =
    CERT_TRUST_INVALID_NAME_CONSTRAINTS | CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT |
    CERT_TRUST_HAS_NOT_DEFINED_NAME_CONSTRAINT | CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT |
    CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT;
// Trust info bits.
constexpr uint32_t CERT_TRUST_HAS_EXACT_MATCH_ISSUER = 0x1;
constexpr uint32_t CERT_TRUST_IS_SELF_SIGNED = 0x8;

struct CERT_TRUST_STATUS {
    uint32_t dwErrorStatus;
    uint32_t dwInfoStatus;
};
struct CERT_CHAIN_ELEMENT {
    uint32_t cbSize;
    PCCERT_CONTEXT pCertContext;
    CERT_TRUST_STATUS TrustStatus;
    void* pRevocationInfo;  // never filled: no revocation check
    void* pIssuanceUsage;
    void* pApplicationUsage;
    const char16_t* pwszExtendedErrorInfo;
};
using PCERT_CHAIN_ELEMENT = CERT_CHAIN_ELEMENT*;
struct CERT_SIMPLE_CHAIN {
    uint32_t cbSize;
    CERT_TRUST_STATUS TrustStatus;
    uint32_t cElement;
    PCERT_CHAIN_ELEMENT* rgpElement;
    void* pTrustListInfo;
    bool fHasRevocationFreshnessTime;
    uint32_t dwRevocationFreshnessTime;
};
using PCERT_SIMPLE_CHAIN = CERT_SIMPLE_CHAIN*;
struct CERT_CHAIN_CONTEXT {
    uint32_t cbSize;
    CERT_TRUST_STATUS TrustStatus;
    uint32_t cChain;
    PCERT_SIMPLE_CHAIN* rgpChain;
    uint32_t cLowerQualityChainContext;
    const CERT_CHAIN_CONTEXT** rgpLowerQualityChainContext;
    bool fHasRevocationFreshnessTime;
    uint32_t dwRevocationFreshnessTime;
};
using PCCERT_CHAIN_CONTEXT = const CERT_CHAIN_CONTEXT*;

constexpr uint32_t USAGE_MATCH_TYPE_AND = 0;
constexpr uint32_t USAGE_MATCH_TYPE_OR = 1;
// The usage list has the layout of CERT_ENHKEY_USAGE (crypt_encode.h), spelled out here because that header
// includes this one through crypt.h.
struct CERT_USAGE_MATCH {
    uint32_t dwType;
    struct {
        uint32_t cUsageIdentifier;
        char** rgpszUsageIdentifier;
    } Usage;
};
struct CERT_CHAIN_PARA {
    uint32_t cbSize;
    CERT_USAGE_MATCH RequestedUsage;
};

// CertGetCertificateChain: `engine` must be null (the default engine), `time` null for now, `additional`
// null or a store, `para` required (an empty RequestedUsage requests nothing), `flags` any (revocation
// flags are accepted and do nothing), `reserved` null. False with E_INVALIDARG for a bad argument, or with
// CRYPT_E_ASN1_BADTAG when the certificate is not one.
bool CertGetCertificateChain(HCERTCHAINENGINE engine, PCCERT_CONTEXT certificate, const FILETIME* time,
                             HCERTSTORE additional, const CERT_CHAIN_PARA* para, uint32_t flags,
                             void* reserved, PCCERT_CHAIN_CONTEXT* chain);
// Releases a chain and the certificate references it holds; null is allowed.
void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT chain);

// Policies (the OID argument is the number cast to a pointer).
inline const char* const CERT_CHAIN_POLICY_BASE = reinterpret_cast<const char*>(uintptr_t(1));
inline const char* const CERT_CHAIN_POLICY_SSL = reinterpret_cast<const char*>(uintptr_t(4));

// Ignore flags of CERT_CHAIN_POLICY_PARA::dwFlags.
constexpr uint32_t CERT_CHAIN_POLICY_IGNORE_NOT_TIME_VALID_FLAG = 0x1;
constexpr uint32_t CERT_CHAIN_POLICY_IGNORE_INVALID_BASIC_CONSTRAINTS_FLAG = 0x8;
constexpr uint32_t CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG = 0x10;
constexpr uint32_t CERT_CHAIN_POLICY_IGNORE_WRONG_USAGE_FLAG = 0x20;
constexpr uint32_t CERT_CHAIN_POLICY_IGNORE_INVALID_NAME_FLAG = 0x40;
constexpr uint32_t CERT_CHAIN_POLICY_IGNORE_WEAK_SIGNATURE_FLAG = 0x08000000;

constexpr uint32_t AUTHTYPE_CLIENT = 1;
constexpr uint32_t AUTHTYPE_SERVER = 2;

// Policy results.
constexpr uint32_t TRUST_E_CERT_SIGNATURE = 0x80096004;
constexpr uint32_t CERTSRV_E_WEAK_SIGNATURE_OR_KEY = 0x80094016;
constexpr uint32_t TRUST_E_BASIC_CONSTRAINTS = 0x80096019;
constexpr uint32_t CERT_E_EXPIRED = 0x800B0101;
constexpr uint32_t CERT_E_CRITICAL = 0x800B0105;
constexpr uint32_t CERT_E_UNTRUSTEDROOT = 0x800B0109;
constexpr uint32_t CERT_E_CHAINING = 0x800B010A;
constexpr uint32_t CERT_E_CN_NO_MATCH = 0x800B010F;
constexpr uint32_t CERT_E_WRONG_USAGE = 0x800B0110;
constexpr uint32_t CERT_E_INVALID_NAME = 0x800B0114;

struct CERT_CHAIN_POLICY_PARA {
    uint32_t cbSize;
    uint32_t dwFlags;
    void* pvExtraPolicyPara;  // SSL: an SSL_EXTRA_CERT_CHAIN_POLICY_PARA or null
};
struct CERT_CHAIN_POLICY_STATUS {
    uint32_t cbSize;
    uint32_t dwError;
    int32_t lChainIndex;  // where the error was found, -1 when it is the chain's as a whole
    int32_t lElementIndex;
    void* pvExtraPolicyStatus;
};
struct SSL_EXTRA_CERT_CHAIN_POLICY_PARA {
    uint32_t cbSize;
    uint32_t dwAuthType;  // AUTHTYPE_SERVER (default) or AUTHTYPE_CLIENT
    uint32_t fdwChecks;
    const char16_t* pwszServerName;  // null: no name check
};

// CERT_CHAIN_POLICY_SSL (and CERT_CHAIN_POLICY_BASE: the same without usage and name). The verdict goes to
// status->dwError (0 when the chain passes); the call itself fails (false, E_INVALIDARG) only for a missing
// chain or status or another policy.
bool CertVerifyCertificateChainPolicy(const char* policy, PCCERT_CHAIN_CONTEXT chain,
                                      const CERT_CHAIN_POLICY_PARA* para, CERT_CHAIN_POLICY_STATUS* status);

namespace testing {
// The seam for tests: false leaves the system CA bundle out of the trusted certificates (the "ROOT" stores
// stay). On by default.
void setSystemTrustBundleEnabled(bool enabled);
}  // namespace testing

}  // namespace win32
