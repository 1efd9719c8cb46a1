// The chain policies: CertVerifyCertificateChainPolicy with CERT_CHAIN_POLICY_SSL and _BASE (crypt_chain.h).
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <string>

#include "platform/win32/codepage.h"
#include "platform/win32/crypt.h"
#include "platform/win32/errors.h"

namespace win32 {
namespace {

// The rule of the SSL policy's check of keys and signature digests, which no trust bit carries.
constexpr uint32_t kWeakKey = 0x80000000u;

std::string lowered(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

// A reference identifier against one DNS pattern of the certificate: exact (without case, one trailing dot
// ignored), or "*." and a suffix of at least one label, the wildcard standing for exactly one whole,
// non-empty leftmost label. A '*' anywhere else matches nothing.
bool dnsMatches(const std::string& pattern, const std::string& host) {
    if (pattern.empty() || host.empty()) return false;
    if (pattern.rfind("*.", 0) == 0) {
        const std::string suffix = pattern.substr(1);  // ".test"
        if (suffix.size() < 2 || suffix.find('*') != std::string::npos) return false;
        const size_t dot = host.find('.');
        return dot != std::string::npos && dot > 0 && host.compare(dot, std::string::npos, suffix) == 0;
    }
    return pattern.find('*') == std::string::npos && pattern == host;
}

// The text of an IA5String or other ASN.1 string, or "" when it holds a NUL (which would cut the name).
std::string asn1Text(const ASN1_STRING* value) {
    if (!value) return {};
    const auto* data = reinterpret_cast<const char*>(ASN1_STRING_get0_data(value));
    const int length = ASN1_STRING_length(value);
    if (!data || length <= 0 || std::memchr(data, 0, size_t(length))) return {};
    return std::string(data, size_t(length));
}

bool nameMatches(X509* cert, const std::string& name) {
    const std::string host = lowered(name);
    if (host.empty()) return false;
    unsigned char address[16];
    int addressLength = 0;
    if (inet_pton(AF_INET, host.c_str(), address) == 1)
        addressLength = 4;
    else if (inet_pton(AF_INET6, host.c_str(), address) == 1)
        addressLength = 16;

    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    bool anyDns = false, matched = false;
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names) && !matched; ++i) {
        const GENERAL_NAME* entry = sk_GENERAL_NAME_value(names, i);
        if (entry->type == GEN_DNS) {
            anyDns = true;
            if (addressLength == 0) matched = dnsMatches(lowered(asn1Text(entry->d.dNSName)), host);
        } else if (entry->type == GEN_IPADD && addressLength > 0) {
            const ASN1_OCTET_STRING* ip = entry->d.iPAddress;
            matched = ASN1_STRING_length(ip) == addressLength &&
                      std::memcmp(ASN1_STRING_get0_data(ip), address, size_t(addressLength)) == 0;
        }
    }
    GENERAL_NAMES_free(names);
    if (matched || anyDns || addressLength > 0) return matched;
    // No DNS name at all: the common names stand in (exact for an address was handled above).
    X509_NAME* subject = X509_get_subject_name(cert);
    for (int at = -1; (at = X509_NAME_get_index_by_NID(subject, NID_commonName, at)) >= 0;) {
        ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
        unsigned char* utf8 = nullptr;
        const int length = ASN1_STRING_to_UTF8(&utf8, value);
        if (length > 0 && !std::memchr(utf8, 0, size_t(length)) &&
            dnsMatches(lowered(std::string(reinterpret_cast<char*>(utf8), size_t(length))), host))
            matched = true;
        OPENSSL_free(utf8);
        if (matched) break;
    }
    return matched;
}

// The end certificate allows the purpose: no extended key usage at all, or one holding the purpose or any
// usage.
bool purposeAllowed(X509* cert, uint32_t authType) {
    auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert, NID_ext_key_usage, nullptr, nullptr));
    if (!eku) return X509_get_ext_by_NID(cert, NID_ext_key_usage, -1) < 0;  // a damaged one allows nothing
    const int wanted = authType == AUTHTYPE_CLIENT ? NID_client_auth : NID_server_auth;
    bool allowed = false;
    for (int i = 0; i < sk_ASN1_OBJECT_num(eku); ++i) {
        const int nid = OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, i));
        allowed = allowed || nid == wanted || nid == NID_anyExtendedKeyUsage;
    }
    sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);
    return allowed;
}

// The security bits a key needs at the system's security level (that of a fresh TLS context, as the TLS
// layer keeps it): 80, 112, 128, 192 or 256 for levels 1 to 5, none at level 0.
int minimumKeyBits() {
    static const int bits = [] {
        static constexpr int kBitsByLevel[] = {0, 80, 112, 128, 192, 256};
        SSL_CTX* context = SSL_CTX_new(TLS_method());
        const int level = context ? SSL_CTX_get_security_level(context) : 2;
        SSL_CTX_free(context);
        return kBitsByLevel[level < 0 ? 0 : level > 5 ? 5 : level];
    }();
    return bits;
}

// The first element too weak for the system's security level, or -1: its key is too small (an RSA key under
// 2048 bits at level 2), or its issuer signed it with too weak a digest (SHA-1 or MD5 at level 1 and up).
// The signature of a self-signed top is its own, and trusting it does not rest on it: it never counts.
int32_t elementTooWeak(const CERT_SIMPLE_CHAIN& simple) {
    const int minimum = minimumKeyBits();
    int32_t found = -1;
    for (uint32_t i = 0; i < simple.cElement && found < 0; ++i) {
        const CERT_CHAIN_ELEMENT& element = *simple.rgpElement[i];
        PCCERT_CONTEXT context = element.pCertContext;
        const unsigned char* cursor = context->pbCertEncoded;
        X509* cert = d2i_X509(nullptr, &cursor, long(context->cbCertEncoded));
        EVP_PKEY* key = cert ? X509_get0_pubkey(cert) : nullptr;
        const bool selfSigned = (element.TrustStatus.dwInfoStatus & CERT_TRUST_IS_SELF_SIGNED) != 0;
        int signatureBits = -1;
        if (key && EVP_PKEY_get_security_bits(key) < minimum) found = int32_t(i);
        if (cert && !selfSigned && X509_get_signature_info(cert, nullptr, nullptr, &signatureBits, nullptr) &&
            signatureBits >= 0 && signatureBits < minimum)
            found = int32_t(i);
        X509_free(cert);
    }
    ERR_clear_error();
    return found;
}

// Where an error bit first shows: the element index, or -1.
int32_t elementWith(const CERT_SIMPLE_CHAIN& simple, uint32_t bit) {
    for (uint32_t i = 0; i < simple.cElement; ++i)
        if (simple.rgpElement[i]->TrustStatus.dwErrorStatus & bit) return int32_t(i);
    return -1;
}

}  // namespace

bool CertVerifyCertificateChainPolicy(const char* policy, PCCERT_CHAIN_CONTEXT chain,
                                      const CERT_CHAIN_POLICY_PARA* para, CERT_CHAIN_POLICY_STATUS* status) {
    const bool ssl = policy == CERT_CHAIN_POLICY_SSL;
    if ((!ssl && policy != CERT_CHAIN_POLICY_BASE) || !chain || !status || chain->cChain == 0 ||
        !chain->rgpChain || chain->rgpChain[0]->cElement == 0) {
        SetLastError(E_INVALIDARG);
        return false;
    }
    const uint32_t flags = para ? para->dwFlags : 0;
    const CERT_SIMPLE_CHAIN& simple = *chain->rgpChain[0];
    const uint32_t errors = chain->TrustStatus.dwErrorStatus;
    status->dwError = 0;
    status->lChainIndex = -1;
    status->lElementIndex = -1;
    auto fail = [&](uint32_t code, int32_t element) {
        status->dwError = code;
        status->lChainIndex = 0;
        status->lElementIndex = element;
        return true;
    };

    // Chain faults in their fixed order, each unless its ignore flag is set.
    struct Rule {
        uint32_t bit, code, ignore;
    };
    static constexpr Rule kRules[] = {
        {CERT_TRUST_IS_PARTIAL_CHAIN, CERT_E_CHAINING, CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG},
        {CERT_TRUST_IS_UNTRUSTED_ROOT, CERT_E_UNTRUSTEDROOT, CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG},
        {CERT_TRUST_IS_NOT_TIME_VALID, CERT_E_EXPIRED, CERT_CHAIN_POLICY_IGNORE_NOT_TIME_VALID_FLAG},
        {CERT_TRUST_IS_NOT_SIGNATURE_VALID, TRUST_E_CERT_SIGNATURE, 0},
        {kWeakKey, CERTSRV_E_WEAK_SIGNATURE_OR_KEY, CERT_CHAIN_POLICY_IGNORE_WEAK_SIGNATURE_FLAG},
        {CERT_TRUST_INVALID_BASIC_CONSTRAINTS, TRUST_E_BASIC_CONSTRAINTS,
         CERT_CHAIN_POLICY_IGNORE_INVALID_BASIC_CONSTRAINTS_FLAG},
        {CERT_TRUST_IS_NOT_VALID_FOR_USAGE, CERT_E_WRONG_USAGE, CERT_CHAIN_POLICY_IGNORE_WRONG_USAGE_FLAG},
        {kCertTrustNameConstraintErrors, CERT_E_INVALID_NAME, CERT_CHAIN_POLICY_IGNORE_INVALID_NAME_FLAG},
        {CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT, CERT_E_CRITICAL, 0},
    };
    for (const Rule& rule : kRules) {
        if (rule.bit == kWeakKey) {
            // Not a trust bit of the chain: the SSL policy holds the keys and signatures to the level TLS
            // keeps.
            const int32_t weak = ssl ? elementTooWeak(simple) : -1;
            if (weak >= 0 && !(flags & rule.ignore)) return fail(rule.code, weak);
            continue;
        }
        if ((errors & rule.bit) && !(flags & rule.ignore))
            return fail(rule.code, elementWith(simple, rule.bit));
    }
    if (!ssl) return true;

    const auto* extra =
        para ? static_cast<const SSL_EXTRA_CERT_CHAIN_POLICY_PARA*>(para->pvExtraPolicyPara) : nullptr;
    const uint32_t authType = extra && extra->dwAuthType ? extra->dwAuthType : AUTHTYPE_SERVER;
    PCCERT_CONTEXT leafContext = simple.rgpElement[0]->pCertContext;
    const unsigned char* cursor = leafContext->pbCertEncoded;
    X509* leaf = d2i_X509(nullptr, &cursor, long(leafContext->cbCertEncoded));
    if (!leaf) {
        ERR_clear_error();
        return fail(TRUST_E_CERT_SIGNATURE, 0);
    }
    if (!purposeAllowed(leaf, authType) && !(flags & CERT_CHAIN_POLICY_IGNORE_WRONG_USAGE_FLAG))
        fail(CERT_E_WRONG_USAGE, 0);
    else if (extra && extra->pwszServerName && !nameMatches(leaf, utf16ToUtf8(extra->pwszServerName)))
        fail(CERT_E_CN_NO_MATCH, 0);
    X509_free(leaf);
    ERR_clear_error();
    return true;
}

}  // namespace win32
