// The simplified message functions of crypt32 on OpenSSL's CMS; see crypt_messages.h.
#include "platform/win32/crypt_messages.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/win32/crypt_openssl_der.h"
#include "platform/win32/crypt_records.h"

namespace win32 {
namespace {

using Bytes = std::vector<uint8_t>;
using records::fail;

// One deleter for every OpenSSL type held here; the overload is picked by the pointer's type.
struct Free {
    void operator()(CMS_ContentInfo* p) const { CMS_ContentInfo_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(BIO* p) const { BIO_free_all(p); }
    // Frees each certificate in the stack, then the stack itself.
    void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
};
using Cms = std::unique_ptr<CMS_ContentInfo, Free>;
using Certificate = std::unique_ptr<X509, Free>;
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Bio = std::unique_ptr<BIO, Free>;
using Certificates = std::unique_ptr<STACK_OF(X509), Free>;

constexpr uint32_t kEncodings = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Texts for the message errors this file sets, registered on each entry point's first call through
// registerTexts.
constexpr MessageText kTexts[] = {
    {NTE_BAD_SIGNATURE, "Invalid Signature."},
    {CRYPT_E_UNKNOWN_ALGO, "Unknown cryptographic algorithm."},
    {CRYPT_E_INVALID_MSG_TYPE, "Invalid cryptographic message type."},
    {CRYPT_E_UNEXPECTED_ENCODING, "Unexpected cryptographic message encoding."},
    {CRYPT_E_INVALID_INDEX, "Invalid index value."},
    {CRYPT_E_UNEXPECTED_MSG_TYPE, "The cryptographic message type is not expected."},
    {CRYPT_E_NO_DECRYPT_CERT, "Cannot find the certificate and private key to use for decryption."},
    {CRYPT_E_NO_SIGNER,
     "The signed cryptographic message does not have a signer for the specified signer "
     "index."},
    {CRYPT_E_STREAM_MSG_NOT_READY, "The streamed cryptographic message is not ready to return data."},
    {CRYPT_E_MSG_ERROR, "An error occurred while performing an operation on a cryptographic message."},
};

// Registers this file's texts and the records encode texts once, together.
void registerTexts() {
    static std::once_flag once;
    std::call_once(once, [] {
        registerMessageTexts(kTexts, std::size(kTexts));
        records::registerEncodeTexts();
    });
}

// PKCS_7_ASN_ENCODING must be present and no other bit outside the two is allowed, so
// X509_ASN_ENCODING alone fails while PKCS_7_ASN_ENCODING alone passes.
bool encodingOk(uint32_t encodingType) {
    return (encodingType & PKCS_7_ASN_ENCODING) != 0 && (encodingType & ~kEncodings) == 0;
}

// Parses the context's DER; a null context, null bytes or bad DER gives null.
Certificate x509Of(PCCERT_CONTEXT context) {
    if (context == nullptr || context->pbCertEncoded == nullptr) return nullptr;
    const unsigned char* cursor = context->pbCertEncoded;
    return Certificate(d2i_X509(nullptr, &cursor, long(context->cbCertEncoded)));
}

// The private key linked to a certificate (property 2); null with the last error set.
Key linkedKey(PCCERT_CONTEXT certificate) {
    HCRYPTPROV provider = 0;
    uint32_t spec = 0;
    bool mustFree = false;
    // When the certificate has no usable key, the error set by CryptAcquireCertificatePrivateKey
    // stands.
    if (!CryptAcquireCertificatePrivateKey(certificate, 0, nullptr, &provider, &spec, &mustFree))
        return nullptr;
    HCRYPTKEY handle = 0;
    Key key;
    if (CryptGetUserKey(provider, spec, &handle)) {
        // cryptKeyPrivateKey returns a reference this Key now owns, so the key handle can be
        // destroyed straight away.
        key.reset(cryptKeyPrivateKey(handle));
        CryptDestroyKey(handle);
    }
    // The error is captured before the provider is released and is put back only when no key was
    // obtained.
    const uint32_t error = GetLastError();
    if (mustFree) CryptReleaseContext(provider, 0);
    if (!key) SetLastError(error);
    return key;
}

// The algorithm an OID names in one of the tables below; null when it names none.
template <typename T, size_t N>
const T* byOid(const std::pair<const char*, const T* (*)()> (&table)[N], const char* oid) {
    for (const auto& [known, make] : table)
        if (oid != nullptr && std::strcmp(known, oid) == 0) return make();
    return nullptr;
}

const std::pair<const char*, const EVP_MD* (*)()> kHashes[] = {
    {"1.2.840.113549.2.5", EVP_md5},        {"1.3.14.3.2.26", EVP_sha1},
    {"2.16.840.1.101.3.4.2.4", EVP_sha224}, {"2.16.840.1.101.3.4.2.1", EVP_sha256},
    {"2.16.840.1.101.3.4.2.2", EVP_sha384}, {"2.16.840.1.101.3.4.2.3", EVP_sha512},
};
const std::pair<const char*, const EVP_CIPHER* (*)()> kCiphers[] = {
    {"1.2.840.113549.3.7", EVP_des_ede3_cbc},
    {"2.16.840.1.101.3.4.1.2", EVP_aes_128_cbc},
    {"2.16.840.1.101.3.4.1.22", EVP_aes_192_cbc},
    {"2.16.840.1.101.3.4.1.42", EVP_aes_256_cbc},
};

// Concatenates the pieces in order. Zero-size pieces are skipped, so their pointers are never
// read, and a count of 0 gives empty content.
Bytes joined(uint32_t count, const uint8_t* const* pieces, const uint32_t* sizes) {
    Bytes out;
    for (uint32_t i = 0; i < count; ++i)
        if (sizes[i] > 0) out.insert(out.end(), pieces[i], pieces[i] + sizes[i]);
    return out;
}

Cms decode(const uint8_t* blob, uint32_t size) {
    if (blob == nullptr) return nullptr;
    const unsigned char* cursor = blob;
    Cms cms(d2i_CMS_ContentInfo(nullptr, &cursor, long(size)));
    // Trailing bytes after the ContentInfo make the blob invalid: the parse must end exactly at
    // blob + size.
    if (!cms || cursor != blob + size) return nullptr;
    return cms;
}

Bytes readAll(BIO* bio) {
    Bytes out;
    uint8_t block[4096];
    int got = 0;
    while ((got = BIO_read(bio, block, sizeof block)) > 0) out.insert(out.end(), block, block + got);
    return out;
}

// Adds each attribute's values (each one DER element) to a signer's authenticated or plain attributes.
bool addAttributes(CMS_SignerInfo* signer, uint32_t count, const CRYPT_ATTRIBUTE* attributes, bool signed_) {
    for (uint32_t i = 0; i < count; ++i) {
        // no_name = 1 makes OpenSSL accept only a dotted-number OID, not a short or long name.
        ASN1_OBJECT* oid = OBJ_txt2obj(attributes[i].pszObjId, 1);
        if (oid == nullptr) return false;
        bool ok = true;
        for (uint32_t v = 0; ok && v < attributes[i].cValue; ++v) {
            const unsigned char* cursor = attributes[i].rgValue[v].pbData;
            // Each value is parsed as one DER element; its type and inner value are handed to
            // OpenSSL's add1 call, and the parsed copy is freed afterwards.
            ASN1_TYPE* value = d2i_ASN1_TYPE(nullptr, &cursor, long(attributes[i].rgValue[v].cbData));
            ok = value != nullptr &&
                 (signed_
                      ? CMS_signed_add1_attr_by_OBJ(signer, oid, ASN1_TYPE_get(value), value->value.ptr, -1)
                      : CMS_unsigned_add1_attr_by_OBJ(signer, oid, ASN1_TYPE_get(value), value->value.ptr,
                                                      -1)) == 1;
            ASN1_TYPE_free(value);
        }
        ASN1_OBJECT_free(oid);
        // The first value that fails to parse or to be added stops the whole call, with the OID
        // freed first.
        if (!ok) return false;
    }
    return true;
}

bool signBytes(const CRYPT_SIGN_MESSAGE_PARA& para, bool detached, const Bytes& content, Bytes& out) {
    // CRLs, hash auxiliary info and any inner content type other than data are refused.
    if (!encodingOk(para.dwMsgEncodingType) || para.pSigningCert == nullptr || para.cMsgCrl != 0 ||
        para.pvHashAuxInfo != nullptr ||
        (para.dwInnerContentType != 0 && para.dwInnerContentType != CMSG_DATA))
        return fail(E_INVALIDARG);
    const EVP_MD* md = byOid(kHashes, para.HashAlgorithm.pszObjId);
    if (md == nullptr) return fail(CRYPT_E_UNKNOWN_ALGO);
    Certificate signer = x509Of(para.pSigningCert);
    if (!signer) return fail(CRYPT_E_ASN1_BADTAG);
    Key key = linkedKey(para.pSigningCert);
    // linkedKey has already set the last error.
    if (!key) return false;
    // CMS_PARTIAL lets the signer and its attributes be added before CMS_final, and CMS_NOCERTS
    // leaves out the signer certificate so that only rgpMsgCert certificates are carried.
    unsigned flags = CMS_BINARY | CMS_PARTIAL | CMS_NOCERTS | (detached ? CMS_DETACHED : 0);
    Cms cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, flags));
    if (!cms) return fail(CRYPT_E_MSG_ERROR);
    // Authenticated attributes only when asked for, as Windows signs; then the content type and digest join.
    const unsigned signerFlags =
        CMS_BINARY | CMS_NOCERTS | CMS_NOSMIMECAP | (para.cAuthAttr == 0 ? CMS_NOATTR : 0);
    CMS_SignerInfo* info = CMS_add1_signer(cms.get(), signer.get(), key.get(), md, signerFlags);
    if (info == nullptr) return fail(NTE_BAD_KEY);
    if (!addAttributes(info, para.cAuthAttr, para.rgAuthAttr, true) ||
        !addAttributes(info, para.cUnauthAttr, para.rgUnauthAttr, false))
        return fail(E_INVALIDARG);
    // Each extra certificate is added to the message; the first one that fails to parse or add
    // ends the call with CRYPT_E_ASN1_BADTAG.
    for (uint32_t i = 0; i < para.cMsgCert; ++i) {
        Certificate extra = x509Of(para.rgpMsgCert[i]);
        if (!extra || CMS_add1_cert(cms.get(), extra.get()) != 1) return fail(CRYPT_E_ASN1_BADTAG);
    }
    // CMS_final reads the content from this memory BIO, digests it and signs.
    Bio in(BIO_new_mem_buf(content.data(), int(content.size())));
    if (!in || CMS_final(cms.get(), in.get(), nullptr, flags) != 1) return fail(NTE_BAD_KEY);
    out = der::encodedOf<CMS_ContentInfo>(cms.get(), i2d_CMS_ContentInfo);
    return out.empty() ? fail(CRYPT_E_MSG_ERROR) : true;
}

// A memory store with the message's certificates, for the caller's signer look-up.
HCERTSTORE messageStore(CMS_ContentInfo* cms) {
    // The store gets a DER copy of each certificate; one that fails to encode is skipped.
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    if (store == nullptr) return nullptr;
    Certificates certificates(CMS_get1_certs(cms));
    for (int i = 0; certificates && i < sk_X509_num(certificates.get()); ++i) {
        unsigned char* der = nullptr;
        const int length = i2d_X509(sk_X509_value(certificates.get(), i), &der);
        if (length > 0)
            CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der, uint32_t(length),
                                             CERT_STORE_ADD_ALWAYS, nullptr);
        OPENSSL_free(der);
    }
    return store;
}

// The signer's certificate: through the caller's look-up when given, else among the message's own.
PCCERT_CONTEXT findSigner(const CRYPT_VERIFY_MESSAGE_PARA& para, CMS_ContentInfo* cms,
                          CMS_SignerInfo* signer) {
    HCERTSTORE store = messageStore(cms);
    if (store == nullptr) return nullptr;
    PCCERT_CONTEXT found = nullptr;
    // The callback path passes the signer's issuer and serial, in CryptoAPI form, together with
    // the message's store. The bytes behind `id` live only until the callback returns.
    if (para.pfnGetSignerCertificate != nullptr) {
        ASN1_OCTET_STRING* keyId = nullptr;
        X509_NAME* issuer = nullptr;
        ASN1_INTEGER* serial = nullptr;
        // Only an issuer-and-serial signer id can be passed on, so a signer named by subject key
        // id finds nothing on this path.
        if (CMS_SignerInfo_get0_signer_id(signer, &keyId, &issuer, &serial) == 1 && issuer != nullptr) {
            unsigned char* name = nullptr;
            const int nameLength = i2d_X509_NAME(issuer, &name);
            // CryptoAPI serial numbers run least significant byte first.
            Bytes number(serial->data, serial->data + serial->length);
            std::reverse(number.begin(), number.end());
            CERT_INFO id{};
            // A failed name encoding gives an empty issuer instead of a negative length.
            id.Issuer = {uint32_t(nameLength > 0 ? nameLength : 0), name};
            id.SerialNumber = {uint32_t(number.size()), number.data()};
            found = para.pfnGetSignerCertificate(para.pvGetArg, para.dwMsgAndCertEncodingType, &id, store);
            OPENSSL_free(name);
        }
    } else {
        // Each search call is passed the previous context, so when the loop leaves early it
        // duplicates the match and frees the one in hand itself.
        for (PCCERT_CONTEXT next =
                 CertFindCertificateInStore(store, kEncodings, 0, CERT_FIND_ANY, nullptr, nullptr);
             next != nullptr;
             next = CertFindCertificateInStore(store, kEncodings, 0, CERT_FIND_ANY, nullptr, next)) {
            Certificate candidate = x509Of(next);
            if (candidate && CMS_SignerInfo_cert_cmp(signer, candidate.get()) == 0) {
                found = CertDuplicateCertificateContext(next);
                CertFreeCertificateContext(next);
                break;
            }
        }
    }
    // The found context is handed to the caller, who frees it.
    CertCloseStore(store, 0);
    return found;
}

// Verifies one signer over the content (embedded, or `detachedContent`) and answers the content.
bool verifySigned(const CRYPT_VERIFY_MESSAGE_PARA* para, uint32_t signerIndex, const uint8_t* blob,
                  uint32_t size, const Bytes* detachedContent, Bytes& content,
                  PCCERT_CONTEXT* signerCertificate) {
    if (signerCertificate != nullptr) *signerCertificate = nullptr;
    if (para == nullptr || !encodingOk(para->dwMsgAndCertEncodingType)) return fail(E_INVALIDARG);
    Cms cms = decode(blob, size);
    if (!cms) return fail(CRYPT_E_ASN1_BADTAG);
    // Only signedData is accepted here; an enveloped or data message is
    // CRYPT_E_UNEXPECTED_MSG_TYPE.
    if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) return fail(CRYPT_E_UNEXPECTED_MSG_TYPE);
    STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms.get());
    // The second test catches indexes that turn negative when cast; for example, 0x80000000
    // becomes a negative int and would pass the first.
    if (signers == nullptr || int(signerIndex) >= sk_CMS_SignerInfo_num(signers) || signerIndex > INT32_MAX)
        return fail(CRYPT_E_NO_SIGNER);
    CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(signers, int(signerIndex));
    PCCERT_CONTEXT found = findSigner(*para, cms.get(), signer);
    if (found == nullptr) return fail(CRYPT_E_NO_SIGNER);
    Certificate certificate = x509Of(found);
    bool ok = certificate != nullptr;
    // The signer's certificate is attached so that the verify calls below use its public key.
    if (ok) CMS_SignerInfo_set1_signer_cert(signer, certificate.get());

    // The digest BIOs read the content once; the signer's digest then answers for it. The chain owns the
    // detached content's BIO once it is made.
    BIO* detached =
        detachedContent ? BIO_new_mem_buf(detachedContent->data(), int(detachedContent->size())) : nullptr;
    // A null BIO makes CMS_dataInit read the embedded content; when detached content was asked for
    // but its BIO could not be made, no chain is built and the check fails.
    BIO* chain = ok && (detached || !detachedContent) ? CMS_dataInit(cms.get(), detached) : nullptr;
    if (chain != nullptr) {
        content = readAll(chain);
        // With signed attributes, the signature over them is checked first; verify_content then
        // checks the digest computed while the chain was read.
        ok = (CMS_signed_get_attr_count(signer) <= 0 || CMS_SignerInfo_verify(signer) == 1) &&
             CMS_SignerInfo_verify_content(signer, chain) == 1;
        BIO_free_all(chain);
    } else {
        // Only reached when no chain took ownership of the detached BIO.
        BIO_free(detached);
        ok = false;
    }
    if (!ok) {
        CertFreeCertificateContext(found);
        return fail(NTE_BAD_SIGNATURE);
    }
    // On success the caller either takes the signer context or it is freed here.
    if (signerCertificate != nullptr)
        *signerCertificate = found;
    else
        CertFreeCertificateContext(found);
    return true;
}

// Envelopes the content for every recipient certificate with the cipher named by OID; innerSigned
// marks the content as a signed message.
bool encryptBytes(const CRYPT_ENCRYPT_MESSAGE_PARA& para, uint32_t recipientCount,
                  const PCCERT_CONTEXT* recipients, const Bytes& content, bool innerSigned, Bytes& out) {
    if (!encodingOk(para.dwMsgEncodingType) || recipientCount == 0 || recipients == nullptr ||
        para.pvEncryptionAuxInfo != nullptr)
        return fail(E_INVALIDARG);
    const EVP_CIPHER* cipher = byOid(kCiphers, para.ContentEncryptionAlgorithm.pszObjId);
    if (cipher == nullptr) return fail(CRYPT_E_UNKNOWN_ALGO);
    Certificates certificates(sk_X509_new_null());
    for (uint32_t i = 0; i < recipientCount; ++i) {
        Certificate recipient = x509Of(recipients[i]);
        // Each parsed certificate is pushed onto the stack, which then owns it; the release after
        // a successful push keeps it from being freed twice.
        if (!recipient || !sk_X509_push(certificates.get(), recipient.get()))
            return fail(CRYPT_E_ASN1_BADTAG);
        recipient.release();
    }
    // CMS_PARTIAL leaves the envelope open so the inner content type can be set before CMS_final
    // encrypts.
    const unsigned flags = CMS_BINARY | CMS_PARTIAL;
    Cms cms(CMS_encrypt(certificates.get(), nullptr, cipher, flags));
    if (!cms) return fail(CRYPT_E_MSG_ERROR);
    if (innerSigned) {
        ASN1_OBJECT* type = OBJ_nid2obj(NID_pkcs7_signed);
        // The decrypting side can then see that the plaintext is itself a signedData message.
        if (CMS_set1_eContentType(cms.get(), type) != 1) return fail(CRYPT_E_MSG_ERROR);
    }
    Bio in(BIO_new_mem_buf(content.data(), int(content.size())));
    if (!in || CMS_final(cms.get(), in.get(), nullptr, flags) != 1) return fail(NTE_BAD_KEY);
    out = der::encodedOf<CMS_ContentInfo>(cms.get(), i2d_CMS_ContentInfo);
    return out.empty() ? fail(CRYPT_E_MSG_ERROR) : true;
}

bool decryptBytes(const CRYPT_DECRYPT_MESSAGE_PARA* para, const uint8_t* blob, uint32_t size, Bytes& content,
                  PCCERT_CONTEXT* exchangeCertificate) {
    if (exchangeCertificate != nullptr) *exchangeCertificate = nullptr;
    if (para == nullptr || !encodingOk(para->dwMsgAndCertEncodingType) ||
        (para->cCertStore > 0 && para->rghCertStore == nullptr))
        return fail(E_INVALIDARG);
    Cms cms = decode(blob, size);
    if (!cms) return fail(CRYPT_E_ASN1_BADTAG);
    if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_enveloped)
        return fail(CRYPT_E_UNEXPECTED_MSG_TYPE);
    STACK_OF(CMS_RecipientInfo)* recipients = CMS_get0_RecipientInfos(cms.get());
    // Walks every certificate of every store in order. A certificate is tried only if it matches a
    // key-transport recipient, and the first one whose linked key decrypts wins.
    for (uint32_t s = 0; s < para->cCertStore; ++s) {
        for (PCCERT_CONTEXT next = CertFindCertificateInStore(para->rghCertStore[s], kEncodings, 0,
                                                              CERT_FIND_ANY, nullptr, nullptr);
             next != nullptr; next = CertFindCertificateInStore(para->rghCertStore[s], kEncodings, 0,
                                                                CERT_FIND_ANY, nullptr, next)) {
            Certificate candidate = x509Of(next);
            bool recipient = false;
            for (int r = 0; candidate && r < sk_CMS_RecipientInfo_num(recipients); ++r) {
                CMS_RecipientInfo* info = sk_CMS_RecipientInfo_value(recipients, r);
                recipient = recipient || (CMS_RecipientInfo_type(info) == CMS_RECIPINFO_TRANS &&
                                          CMS_RecipientInfo_ktri_cert_cmp(info, candidate.get()) == 0);
            }
            if (!recipient) continue;
            Key key = linkedKey(next);
            // A recipient certificate without a usable key is skipped and the search continues.
            if (!key) continue;
            Bio out(BIO_new(BIO_s_mem()));
            if (CMS_decrypt(cms.get(), key.get(), candidate.get(), nullptr, out.get(), CMS_BINARY) != 1)
                continue;
            content = readAll(out.get());
            if (exchangeCertificate != nullptr) *exchangeCertificate = CertDuplicateCertificateContext(next);
            // The loop ends early, so the context in hand is freed here; the caller gets its own
            // duplicate.
            CertFreeCertificateContext(next);
            return true;
        }
    }
    // Any error a skipped certificate set is replaced by CRYPT_E_NO_DECRYPT_CERT.
    return fail(CRYPT_E_NO_DECRYPT_CERT);
}

}  // namespace

// Signs the joined pieces. Detached signing accepts any number of pieces, while embedded signing
// needs exactly one.
bool CryptSignMessage(const CRYPT_SIGN_MESSAGE_PARA* para, bool detached, uint32_t count,
                      const uint8_t* const* pieces, const uint32_t* sizes, uint8_t* signedBlob,
                      uint32_t* signedSize) {
    registerTexts();
    if (para == nullptr || signedSize == nullptr || (count > 0 && (pieces == nullptr || sizes == nullptr)) ||
        (!detached && count != 1))
        return fail(E_INVALIDARG);
    Bytes out;
    if (!signBytes(*para, detached, joined(count, pieces, sizes), out)) return false;
    return records::answerBytes(out, signedBlob, signedSize);
}

bool CryptVerifyMessageSignature(const CRYPT_VERIFY_MESSAGE_PARA* para, uint32_t signerIndex,
                                 const uint8_t* signedBlob, uint32_t signedSize, uint8_t* decoded,
                                 uint32_t* decodedSize, PCCERT_CONTEXT* signerCertificate) {
    registerTexts();
    Bytes content;
    if (!verifySigned(para, signerIndex, signedBlob, signedSize, nullptr, content, signerCertificate))
        return false;
    // Without a size pointer the call only verifies, and the signer certificate is still returned.
    if (decodedSize == nullptr) return true;
    return records::answerBytes(content, decoded, decodedSize);
}

bool CryptVerifyDetachedMessageSignature(const CRYPT_VERIFY_MESSAGE_PARA* para, uint32_t signerIndex,
                                         const uint8_t* signature, uint32_t signatureSize, uint32_t count,
                                         const uint8_t* const* pieces, const uint32_t* sizes,
                                         PCCERT_CONTEXT* signerCertificate) {
    registerTexts();
    if (count > 0 && (pieces == nullptr || sizes == nullptr)) return fail(E_INVALIDARG);
    // The detached content is the pieces joined in order, exactly as CryptSignMessage digested
    // them.
    const Bytes detached = joined(count, pieces, sizes);
    Bytes content;
    return verifySigned(para, signerIndex, signature, signatureSize, &detached, content, signerCertificate);
}

bool CryptEncryptMessage(const CRYPT_ENCRYPT_MESSAGE_PARA* para, uint32_t recipientCount,
                         const PCCERT_CONTEXT* recipients, const uint8_t* data, uint32_t size,
                         uint8_t* encryptedBlob, uint32_t* encryptedSize) {
    registerTexts();
    if (para == nullptr || encryptedSize == nullptr || (size > 0 && data == nullptr))
        return fail(E_INVALIDARG);
    Bytes out;
    // With size 0 the vector is empty, even when data is null.
    if (!encryptBytes(*para, recipientCount, recipients, Bytes(data, data + size), false, out)) return false;
    return records::answerBytes(out, encryptedBlob, encryptedSize);
}

bool CryptDecryptMessage(const CRYPT_DECRYPT_MESSAGE_PARA* para, const uint8_t* encryptedBlob,
                         uint32_t encryptedSize, uint8_t* decrypted, uint32_t* decryptedSize,
                         PCCERT_CONTEXT* exchangeCertificate) {
    registerTexts();
    Bytes content;
    if (!decryptBytes(para, encryptedBlob, encryptedSize, content, exchangeCertificate)) return false;
    if (decryptedSize == nullptr) return true;
    return records::answerBytes(content, decrypted, decryptedSize);
}

// Signs the data with embedded content, then envelopes the signed message with the inner type set
// to signedData.
bool CryptSignAndEncryptMessage(const CRYPT_SIGN_MESSAGE_PARA* signPara,
                                const CRYPT_ENCRYPT_MESSAGE_PARA* encryptPara, uint32_t recipientCount,
                                const PCCERT_CONTEXT* recipients, const uint8_t* data, uint32_t size,
                                uint8_t* blob, uint32_t* blobSize) {
    registerTexts();
    if (signPara == nullptr || encryptPara == nullptr || blobSize == nullptr || (size > 0 && data == nullptr))
        return fail(E_INVALIDARG);
    Bytes signedMessage, out;
    if (!signBytes(*signPara, false, Bytes(data, data + size), signedMessage) ||
        !encryptBytes(*encryptPara, recipientCount, recipients, signedMessage, true, out))
        return false;
    return records::answerBytes(out, blob, blobSize);
}

bool CryptDecryptAndVerifyMessageSignature(const CRYPT_DECRYPT_MESSAGE_PARA* decryptPara,
                                           const CRYPT_VERIFY_MESSAGE_PARA* verifyPara, uint32_t signerIndex,
                                           const uint8_t* blob, uint32_t blobSize, uint8_t* decrypted,
                                           uint32_t* decryptedSize, PCCERT_CONTEXT* exchangeCertificate,
                                           PCCERT_CONTEXT* signerCertificate) {
    registerTexts();
    // Cleared before decryption, so every failure path leaves it null.
    if (signerCertificate != nullptr) *signerCertificate = nullptr;
    Bytes signedMessage, content;
    if (!decryptBytes(decryptPara, blob, blobSize, signedMessage, exchangeCertificate)) return false;
    if (!verifySigned(verifyPara, signerIndex, signedMessage.data(), uint32_t(signedMessage.size()), nullptr,
                      content, signerCertificate)) {
        // A failed verification also drops the exchange certificate, so a failure hands the caller
        // no context to free.
        if (exchangeCertificate != nullptr) {
            CertFreeCertificateContext(*exchangeCertificate);
            *exchangeCertificate = nullptr;
        }
        return false;
    }
    if (decryptedSize == nullptr) return true;
    return records::answerBytes(content, decrypted, decryptedSize);
}

}  // namespace win32
