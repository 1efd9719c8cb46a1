// The peer certificate check that both TLS channels share: TlsClient::verifyServerCertificate.
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "components/runtime/crypt32_binding.h"
#include "components/runtime/result_codes.h"
#include "components/security/cert_fields.h"
#include "components/security/der_toolkit.h"
#include "components/security/pem_codec.h"
#include "components/security/tls_client.h"
#include "platform/win32/clock.h"
#include "platform/win32/codepage.h"
#include "platform/win32/errors.h"

namespace dorvane::components {
namespace {

// SSLSecurityFlags bit that drops the name check; the low bits are the policy's own ignore flags.
constexpr uint32_t kIgnoreServerName = 0x80000000u;

struct StatusText {
    uint32_t code;
    const char* text;
};
constexpr StatusText kStatusTexts[] = {
    {0x80092010, "The certificate or signature has been revoked."},
    {0x80094016,
     "A signature algorithm or public key length does not meet the system's minimum required strength."},
    {0x80092013,
     "Since the revocation server was offline, the called function was not able to complete the revocation "
     "check."},
    {0x80096004, "The signature of the certificate cannot be verified."},
    {0x80096019, "The certificate's basic constraints are invalid or missing."},
    {0x800B0101, "A required certificate is not within its validity period."},
    {0x800B0102, "The validity periods of the certification chain do not nest correctly."},
    {0x800B0103, "A certificate that can only be used as an end-entity is being used as a CA or visa versa."},
    {0x800B0106, "A certificate is being used for a non permitted purpose."},
    {0x800B0109,
     "A certification chain processed correctly but terminated in a root certificate not trusted by the "
     "trust "
     "provider."},
    {0x800B010A, "A chain of certificates was not correctly created."},
    {0x800B010C, "A certificate in the chain has been explicitly revoked by its issuer."},
    {0x800B010D,
     "The root certificate is a testing certificate and policy settings disallow test certificates."},
    {0x800B010E, "The revocation process could not continue. The certificates could not be checked."},
    {0x800B010F, "The certificate's CN name does not match the passed value."},
    {0x800B0110, "The certificate is not valid for the requested usage."},
};

const char* statusText(uint32_t code) {
    for (const auto& entry : kStatusTexts)
        if (entry.code == code) return entry.text;
    return "(unknown status code)";
}

// Signature algorithms whose digest the system's security level refuses, with the digest's name.
struct WeakSignature {
    const char* oid;
    const char* digest;
};
constexpr WeakSignature kWeakSignatures[] = {
    {"1.2.840.113549.1.1.5", "SHA-1"},  // sha1RSA
    {"1.3.14.3.2.29", "SHA-1"},         // sha1RSASign (OIW)
    {"1.2.840.10045.4.1", "SHA-1"},     // ecdsa-with-SHA1
    {"1.2.840.10040.4.3", "SHA-1"},     // dsa-with-sha1
    {"1.3.14.3.2.27", "SHA-1"},         // dsaSHA1 (OIW)
    {"1.2.840.113549.1.1.4", "MD5"},    // md5RSA
    {"1.3.14.3.2.3", "MD5"},            // md5RSA (OIW)
    {"1.2.840.113549.1.1.3", "MD4"},    // md4RSA
    {"1.2.840.113549.1.1.2", "MD2"},    // md2RSA
};

// Digests too weak for the level, by their own OIDs, as an RSASSA-PSS signature's parameters name them.
constexpr WeakSignature kWeakDigests[] = {
    {"1.3.14.3.2.26", "SHA-1"},
    {"1.2.840.113549.2.5", "MD5"},
    {"1.2.840.113549.2.4", "MD4"},
    {"1.2.840.113549.2.2", "MD2"},
};
constexpr const char* kRsaPss = "1.2.840.113549.1.1.10";
constexpr uint8_t kPssHashAlgorithm = 0xA0;  // [0], explicit

const char* weakDigestOf(const char* oid, const WeakSignature* table, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (std::strcmp(table[i].oid, oid) == 0) return table[i].digest;
    return nullptr;
}

// The weak digest named by RSASSA-PSS parameters, or null. Their hash is SHA-1 when they leave it out (as
// they do to say SHA-1), or when there are no parameters at all; parameters that do not parse name none.
const char* weakPssDigest(const win32::CRYPT_OBJID_BLOB& parameters) {
    const char* const sha1 = kWeakDigests[0].digest;
    if (parameters.cbData == 0) return sha1;
    StringBuffer fields;
    uint8_t tag = 0;
    if (der::getElement(parameters.pbData, parameters.cbData, 0, fields, &tag) != 0) return nullptr;
    if (tag == kDerNull) return sha1;
    if (tag != kDerSequence) return nullptr;
    // The hash algorithm is the first field when it is there.
    StringBuffer hash;
    const int32_t found = der::getElement(fields.bytes(), size_t(fields.length()), 0, hash, &tag);
    if (found == kDerIndexPastEnd || (found == 0 && tag != kPssHashAlgorithm)) return sha1;
    StringBuffer algorithm, oid;
    if (found != 0 || der::getElement(hash.bytes(), size_t(hash.length()), 0, algorithm, &tag) != 0 ||
        tag != kDerSequence)
        return nullptr;
    if (der::getOid(algorithm.bytes(), size_t(algorithm.length()), 0, oid, &tag) != 0 || tag != kDerOid)
        return nullptr;
    return weakDigestOf(oid.data(), kWeakDigests, std::size(kWeakDigests));
}

// The weak digest a certificate was signed with, or null: from the signature algorithm, or for RSASSA-PSS
// from its parameters.
const char* weakSignatureDigest(const win32::CERT_INFO* info) {
    const char* oid = info ? info->SignatureAlgorithm.pszObjId : nullptr;
    if (!oid) return nullptr;
    if (std::strcmp(oid, kRsaPss) == 0) return weakPssDigest(info->SignatureAlgorithm.Parameters);
    return weakDigestOf(oid, kWeakSignatures, std::size(kWeakSignatures));
}

// "YYYY-MM-DD" of a certificate time, or "" when it does not convert.
void appendDate(const win32::FILETIME& time, StringBuffer& out) {
    win32::SYSTEMTIME t{};
    if (!win32::FileTimeToSystemTime(&time, &t)) return;
    char text[16];
    const int n = std::snprintf(text, sizeof text, "%04u-%02u-%02u", unsigned(t.wYear), unsigned(t.wMonth),
                                unsigned(t.wDay));
    out.append(text, n);
}

bool before(const win32::FILETIME& a, const win32::FILETIME& b) {
    return (uint64_t(a.dwHighDateTime) << 32 | a.dwLowDateTime) <
           (uint64_t(b.dwHighDateTime) << 32 | b.dwLowDateTime);
}

// Why the chain was refused, in a few words an administrator can act on, from the policy's verdict and the
// certificate it names: the end certificate's dates, names and key, or the element of the chain at fault.
void refusalCause(const Module* module, uint32_t code, win32::PCCERT_CHAIN_CONTEXT chain, int32_t element,
                  StringBuffer& cause) {
    cause.clear();
    const win32::CERT_SIMPLE_CHAIN* simple = chain->cChain > 0 ? chain->rgpChain[0] : nullptr;
    // A verdict on the chain as a whole (no element named) is about its end certificate.
    const uint32_t index = element > 0 ? uint32_t(element) : 0;
    const win32::PCCERT_CONTEXT at =
        simple && index < simple->cElement ? simple->rgpElement[index]->pCertContext : nullptr;
    const win32::CERT_INFO* info = at ? at->pCertInfo : nullptr;
    const char* whose = element > 0 ? "a certificate of its chain" : "certificate";
    switch (code) {
        case win32::CERT_E_EXPIRED: {
            if (!info) break;
            win32::FILETIME now{};
            win32::GetSystemTimeAsFileTime(&now);
            const bool early = before(now, info->NotBefore);
            cause.appendString(whose);
            cause.appendString(early ? " not valid before " : " expired on ");
            appendDate(early ? info->NotBefore : info->NotAfter, cause);
            return;
        }
        case win32::CERT_E_CN_NO_MATCH: {
            if (!at) break;
            StringBuffer names;
            subjectAltNameText(at, names);
            if (names.isEmpty() && info) certificateNameText(module, &info->Subject, names);
            cause.appendString("certificate is for ");
            cause.appendString(names.isEmpty() ? "another name" : names.data());
            return;
        }
        case win32::CERTSRV_E_WEAK_SIGNATURE_OR_KEY: {
            // Its issuer's signature when that was made with a weak digest, else its key. A self-signed
            // certificate's signature is its own, and the verdict never rests on it.
            const bool selfSigned =
                simple && index < simple->cElement &&
                (simple->rgpElement[index]->TrustStatus.dwInfoStatus & win32::CERT_TRUST_IS_SELF_SIGNED) != 0;
            if (const char* digest = selfSigned ? nullptr : weakSignatureDigest(info)) {
                cause.appendString("signature with ");
                cause.appendString(digest);
                cause.appendString(element > 0 ? " in its chain refused" : " refused");
                return;
            }
            const int32_t bits = publicKeyLength(module, at);
            if (bits <= 0) break;
            cause.appendString("key of ");
            cause.appendInt(bits);
            cause.appendString(element > 0 ? " bits in its chain refused" : " bits refused");
            return;
        }
        case win32::CERT_E_UNTRUSTEDROOT:
        case win32::CERT_E_CHAINING:
            cause.appendString("certificate not issued by a trusted authority");
            return;
        default:
            break;
    }
    cause.appendString(statusText(code));
    if (cause.endsWith(".")) cause.chop();
}

// Frees the chain through its slot; a chain was only built through a bound slot.
void freeChain(const Module* module, win32::PCCERT_CHAIN_CONTEXT chain) {
    if (!chain || !module) return;
    if (void* slot = module->crypt32[int32_t(Crypt32Fn::CertFreeCertificateChain)])
        reinterpret_cast<Crypt32FnType<Crypt32Fn::CertFreeCertificateChain>>(slot)(chain);
}

// The PEM "CERTIFICATE" text of every element of every simple chain, joined by "\r\n", or of the
// certificate alone. False when memory runs out (the text is then empty).
bool chainPemText(win32::PCCERT_CONTEXT certificate, win32::PCCERT_CHAIN_CONTEXT chain, bool wholeChain,
                  StringBuffer& out) {
    out.clear();
    StringBuffer block;
    bool first = true;
    auto add = [&](win32::PCCERT_CONTEXT context) {
        if (pemWriteArmour(block, "CERTIFICATE", context->pbCertEncoded, int32_t(context->cbCertEncoded)) !=
            0)
            return false;
        if (!first && out.appendString("\r\n") != 0) return false;
        first = false;
        return out.appendString(block.data()) == 0;
    };
    bool ok = true;
    if (!wholeChain) {
        ok = add(certificate);
    } else {
        for (uint32_t c = 0; ok && c < chain->cChain; ++c)
            for (uint32_t e = 0; ok && e < chain->rgpChain[c]->cElement; ++e)
                ok = add(chain->rgpChain[c]->rgpElement[e]->pCertContext);
    }
    if (!ok) out.clear();
    return ok;
}

}  // namespace

void certificateNameText(const Module* module, const win32::CERT_NAME_BLOB* name,
                         StringBuffer& out) noexcept {
    out.clear();
    char buffer[2000];
    const uint32_t n = callBoundFunction<Crypt32Fn::CertNameToStrA>(
        module, uint32_t(win32::X509_ASN_ENCODING | win32::PKCS_7_ASN_ENCODING), name, uint32_t(0x20000003),
        buffer, uint32_t(sizeof buffer));
    if (n > 1) out.assignString(buffer);
}

int32_t TlsClient::verifyServerCertificate(SocketBase& socket, win32::PCCERT_CONTEXT certificate,
                                           const char* host, uint32_t authenticationType,
                                           StringBuffer& status, StringBuffer& subject, StringBuffer& issuer,
                                           StringBuffer& certificateText, StringBuffer* cause) noexcept {
    status.clear();
    if (cause) cause->clear();
    subject.clear();
    issuer.clear();
    certificateText.clear();
    const Module* m = socket.module();
    if (certificate && certificate->pCertInfo) {
        certificateNameText(m, &certificate->pCertInfo->Subject, subject);
        certificateNameText(m, &certificate->pCertInfo->Issuer, issuer);
    }

    win32::CERT_CHAIN_PARA chainPara{};
    chainPara.cbSize = sizeof chainPara;
    win32::PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (!callBoundFunction<Crypt32Fn::CertGetCertificateChain>(
            m, static_cast<win32::HCERTCHAINENGINE>(nullptr), certificate,
            static_cast<const win32::FILETIME*>(nullptr), certificate ? certificate->hCertStore : nullptr,
            static_cast<const win32::CERT_CHAIN_PARA*>(&chainPara), 0u, static_cast<void*>(nullptr),
            &chain) ||
        !chain) {
        socket.setErrorWithLastError("can't get certificate chain");
        status.assignString(socket.lastErrorText());
        return kCertificateChainFailed;
    }

    const TlsSettings& settings = socket.tlsSettings();
    std::u16string name;
    if (host) {
        const int units = win32::MultiByteToWideChar(win32::CP_ACP, 0, host, -1, nullptr, 0);
        bool converted = units > 0;
        if (converted) {
            try {
                name.resize(size_t(units));
                converted =
                    win32::MultiByteToWideChar(win32::CP_ACP, 0, host, -1, name.data(), units) == units;
            } catch (...) {
                converted = false;
            }
        }
        if (!converted) {
            freeChain(m, chain);
            status.assignString("Server name does not match server certificate.");
            return kServerNameMismatch;
        }
    }

    win32::SSL_EXTRA_CERT_CHAIN_POLICY_PARA extra{};
    extra.cbSize = sizeof extra;
    extra.dwAuthType = authenticationType;
    extra.fdwChecks = 0;
    extra.pwszServerName = host && !(settings.securityFlags & kIgnoreServerName) ? name.c_str() : nullptr;
    win32::CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.dwFlags = settings.securityFlags;
    policy.pvExtraPolicyPara = &extra;
    win32::CERT_CHAIN_POLICY_STATUS verdict{};
    verdict.cbSize = sizeof verdict;
    if (!callBoundFunction<Crypt32Fn::CertVerifyCertificateChainPolicy>(
            m, win32::CERT_CHAIN_POLICY_SSL, chain,
            static_cast<const win32::CERT_CHAIN_POLICY_PARA*>(&policy), &verdict)) {
        socket.setErrorWithLastError("Can't verify certificate chain");
        status.assignString(socket.lastErrorText());
        freeChain(m, chain);
        return kCertificatePolicyFailed;
    }

    const uint32_t code = verdict.dwError;
    if (code == 0) {
        status.assignString("OK");
    } else {
        char prefix[32];
        std::snprintf(prefix, sizeof prefix, "[0x%x] ", code);
        status.assignString(prefix);
        status.appendString(statusText(code));
        if (cause) refusalCause(m, code, chain, verdict.lElementIndex, *cause);
    }
    chainPemText(certificate, chain, settings.includeCertChain, certificateText);
    freeChain(m, chain);
    return int32_t(code);
}

}  // namespace dorvane::components
