// The certificate checks of crypt32 that stand apart from chains: the signature of a signed structure, the
// validity period, public-key import, and the system store by name; see crypt_messages.h.
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

#include "platform/win32/clock.h"
#include "platform/win32/crypt_der.h"
#include "platform/win32/crypt_key_material.h"
#include "platform/win32/crypt_md2.h"
#include "platform/win32/crypt_messages.h"
#include "platform/win32/crypt_records.h"

namespace win32 {
namespace {

using der::Bytes;
using records::fail;

// Deleter that lets the Key alias below release an OpenSSL key through EVP_PKEY_free when the
// owning unique_ptr goes out of scope.
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// Joins the two 32-bit halves into one 64-bit count so times compare as plain integers; for
// example, high 1 and low 2 give 4294967298.
int64_t ticksOf(const FILETIME& time) {
    return int64_t((uint64_t(time.dwHighDateTime) << 32) | time.dwLowDateTime);
}

// The OpenSSL key of a CERT_PUBLIC_KEY_INFO; null with the last error set.
Key keyOf(const CERT_PUBLIC_KEY_INFO& info) {
    Bytes encoded;
    // The key info is re-encoded as DER so OpenSSL can parse it; a nonzero result is the error
    // code and becomes the last error.
    if (const uint32_t error = records::encodeKeyInfo(info, encoded)) {
        SetLastError(error);
        return nullptr;
    }
    const unsigned char* cursor = encoded.data();
    // The key is parsed from that DER, and a parse failure is reported as a bad ASN.1 tag.
    Key key(d2i_PUBKEY(nullptr, &cursor, long(encoded.size())));
    if (!key) SetLastError(CRYPT_E_ASN1_BADTAG);
    return key;
}

// MD2 with RSA: the signature must open to the DigestInfo of our own MD2.
bool verifyMd2(EVP_PKEY* key, const Bytes& signed_, const Bytes& signature) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(EVP_PKEY_CTX_new(key, nullptr),
                                                                        EVP_PKEY_CTX_free);
    // The buffer is sized to the key's maximum output, and length is cut to the recovered byte
    // count after a successful recovery.
    Bytes recovered(size_t(EVP_PKEY_get_size(key)));
    size_t length = recovered.size();
    if (!context || EVP_PKEY_verify_recover_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_verify_recover(context.get(), recovered.data(), &length, signature.data(),
                                signature.size()) != 1)
        return false;
    recovered.resize(length);
    // A match needs the recovered DigestInfo and the locally built MD2 DigestInfo to agree byte
    // for byte.
    return recovered == md2::digestInfo(signed_.data(), signed_.size());
}

}  // namespace

// Opens the current user's system store by name with both X.509 and PKCS #7 encodings allowed.
HCERTSTORE CertOpenSystemStoreA(HCRYPTPROV provider, const char* storeName) {
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_A, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, provider,
                         CERT_SYSTEM_STORE_CURRENT_USER, storeName);
}

// Returns -1 before NotBefore, 1 after NotAfter and 0 in between; both bounds are inclusive, so a
// time equal to NotAfter still gives 0.
int32_t CertVerifyTimeValidity(const FILETIME* time, const CERT_INFO* info) {
    FILETIME now{};
    if (time == nullptr) {
        GetSystemTimeAsFileTime(&now);
        time = &now;
    }
    if (ticksOf(*time) < ticksOf(info->NotBefore)) return -1;
    if (ticksOf(*time) > ticksOf(info->NotAfter)) return 1;
    return 0;
}

bool CryptVerifyCertificateSignature(HCRYPTPROV, uint32_t encodingType, const uint8_t* encoded, uint32_t size,
                                     const CERT_PUBLIC_KEY_INFO* publicKey) {
    records::registerEncodeTexts();
    // A null buffer is allowed only with size zero, and that then fails at the outer SEQUENCE
    // check.
    if (publicKey == nullptr || (encoded == nullptr && size > 0)) return fail(ERROR_INVALID_PARAMETER);
    if (!records::encodingTypeOk(encodingType)) return fail(E_INVALIDARG);
    // SEQUENCE { signed part, AlgorithmIdentifier, BIT STRING }
    der::Reader outer(encoded, size);
    der::Element whole, part, algorithm, bits, oid;
    // The input must be exactly one SEQUENCE with no trailing bytes.
    if (!outer.next(der::kSequence, whole) || !outer.atEnd()) return fail(CRYPT_E_ASN1_BADTAG);
    der::Reader fields(whole);
    // The BIT STRING's first byte counts unused bits, and only zero is accepted, so the signature
    // is whole bytes.
    if (!fields.next(der::kSequence, part) || !fields.next(der::kSequence, algorithm) ||
        !fields.next(der::kBitString, bits) || !fields.atEnd() || bits.length < 1 || bits.content[0] != 0)
        return fail(CRYPT_E_ASN1_BADTAG);
    der::Reader algorithmFields(algorithm);
    std::string oidText;
    if (!algorithmFields.next(der::kOid, oid) || !der::oidText(oid.content, oid.length, oidText))
        return fail(CRYPT_E_ASN1_BADTAG);
    const Bytes signedPart(part.begin, part.begin + part.size);
    // The signature skips that leading unused-bits byte.
    const Bytes signature(bits.content + 1, bits.content + bits.length);

    Key key = keyOf(*publicKey);
    if (!key) return false;
    // This MD2-with-RSA identifier goes to verifyMd2; every other identifier is resolved through
    // OpenSSL's object tables below.
    if (oidText == "1.2.840.113549.1.1.2") {
        if (EVP_PKEY_is_a(key.get(), "RSA") != 1) return fail(NTE_BAD_ALGID);
        return verifyMd2(key.get(), signedPart, signature) ? true : fail(NTE_BAD_SIGNATURE);
    }
    int digestNid = NID_undef, keyNid = NID_undef;
    const int nid = OBJ_txt2nid(oidText.c_str());
    // The signature algorithm identifier is split into its digest and key algorithms, and unknown
    // identifiers are rejected as a bad algorithm.
    if (nid == NID_undef || !OBJ_find_sigid_algs(nid, &digestNid, &keyNid)) return fail(NTE_BAD_ALGID);
    const EVP_MD* digest = EVP_get_digestbynid(digestNid);
    if (digest == nullptr) return fail(NTE_BAD_ALGID);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, digest, nullptr, key.get()) != 1)
        return fail(NTE_BAD_ALGID);
    // The result is true only when OpenSSL reports 1; any other result sets a bad-signature error.
    return EVP_DigestVerify(context.get(), signature.data(), signature.size(), signedPart.data(),
                            signedPart.size()) == 1
               ? true
               : fail(NTE_BAD_SIGNATURE);
}

bool CryptImportPublicKeyInfo(HCRYPTPROV provider, uint32_t encodingType, const CERT_PUBLIC_KEY_INFO* info,
                              HCRYPTKEY* key) {
    records::registerEncodeTexts();
    // The output handle is cleared first, so a caller sees 0 on every failure after this point.
    if (key != nullptr) *key = 0;
    if (info == nullptr || key == nullptr) return fail(ERROR_INVALID_PARAMETER);
    if (!records::encodingTypeOk(encodingType)) return fail(E_INVALIDARG);
    Key material = keyOf(*info);
    if (!material) return false;
    *key = keys::publicKeyHandle(provider, material.get());
    // Success depends on the provider returning a nonzero handle for the key.
    return *key != 0;
}

}  // namespace win32
