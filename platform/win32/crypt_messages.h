#pragma once
// PKCS #7 messages and the remaining certificate checks of crypt32 (crypt_messages.cpp, crypt_msg.cpp,
// crypt_verify.cpp) on OpenSSL 3's CMS.
//
// Signed messages are SignedData with the signer named by issuer and serial number (version 1, readable as
// PKCS #7), signed with the signing certificate's linked key (CryptAcquireCertificatePrivateKey); without
// authenticated attributes the signature covers the content itself, as Windows signs. Enveloped messages
// are EnvelopedData with RSA key transport (PKCS #1 v1.5) to each recipient certificate. Decryption looks
// through the given stores for a certificate that is a recipient and has a linked key. Output goes to the
// caller's buffer the CryptoAPI way (a null buffer asks for the size, a short one gives ERROR_MORE_DATA with
// the size). Every call is thread-safe, never throws and returns false (null) with the last error set.
#include <cstdint>

#include "platform/win32/crypt.h"

namespace win32 {

using HCRYPTMSG = void*;

constexpr uint32_t NTE_BAD_SIGNATURE = 0x80090006;
constexpr uint32_t CRYPT_E_UNKNOWN_ALGO = 0x80091002;
constexpr uint32_t CRYPT_E_INVALID_MSG_TYPE = 0x80091004;
constexpr uint32_t CRYPT_E_UNEXPECTED_ENCODING = 0x80091005;
constexpr uint32_t CRYPT_E_INVALID_INDEX = 0x80091008;
constexpr uint32_t CRYPT_E_UNEXPECTED_MSG_TYPE = 0x8009200A;
constexpr uint32_t CRYPT_E_NO_DECRYPT_CERT = 0x8009200C;
constexpr uint32_t CRYPT_E_NO_SIGNER = 0x8009200E;
constexpr uint32_t CRYPT_E_STREAM_MSG_NOT_READY = 0x80091010;
constexpr uint32_t CRYPT_E_MSG_ERROR = 0x80091001;

// Message types (CMSG_TYPE_PARAM) and parameters of CryptMsgGetParam.
constexpr uint32_t CMSG_DATA = 1;
constexpr uint32_t CMSG_SIGNED = 2;
constexpr uint32_t CMSG_ENVELOPED = 3;
constexpr uint32_t CMSG_SIGNED_AND_ENVELOPED = 4;
constexpr uint32_t CMSG_HASHED = 5;
constexpr uint32_t CMSG_ENCRYPTED = 6;
constexpr uint32_t CMSG_TYPE_PARAM = 1;
constexpr uint32_t CMSG_CONTENT_PARAM = 2;
constexpr uint32_t CMSG_INNER_CONTENT_TYPE_PARAM = 4;
constexpr uint32_t CMSG_SIGNER_COUNT_PARAM = 5;
constexpr uint32_t CMSG_CERT_COUNT_PARAM = 11;
constexpr uint32_t CMSG_CERT_PARAM = 12;
constexpr uint32_t CMSG_CRL_COUNT_PARAM = 13;
constexpr uint32_t CMSG_CRL_PARAM = 14;
constexpr uint32_t CMSG_DETACHED_FLAG = 0x4;

struct CRYPT_SIGN_MESSAGE_PARA {
    uint32_t cbSize;
    uint32_t dwMsgEncodingType;
    PCCERT_CONTEXT pSigningCert;
    CRYPT_ALGORITHM_IDENTIFIER HashAlgorithm;  // e.g. "1.3.14.3.2.26" (SHA-1), "2.16.840.1.101.3.4.2.1"
    void* pvHashAuxInfo;
    uint32_t cMsgCert;
    PCCERT_CONTEXT* rgpMsgCert;
    uint32_t cMsgCrl;
    const void** rgpMsgCrl;  // CRLs are not carried: must be 0
    uint32_t cAuthAttr;
    CRYPT_ATTRIBUTE* rgAuthAttr;
    uint32_t cUnauthAttr;
    CRYPT_ATTRIBUTE* rgUnauthAttr;
    uint32_t dwFlags;
    uint32_t dwInnerContentType;  // 0 or CMSG_DATA
};

// Finds the signer's certificate from its issuer and serial number (only those CERT_INFO fields are set) in
// or beside the message's own certificates; the caller frees what it answers.
using PFN_CRYPT_GET_SIGNER_CERTIFICATE = PCCERT_CONTEXT (*)(void* arg, uint32_t certEncodingType,
                                                            CERT_INFO* signerId, HCERTSTORE messageStore);
struct CRYPT_VERIFY_MESSAGE_PARA {
    uint32_t cbSize;
    uint32_t dwMsgAndCertEncodingType;
    HCRYPTPROV hCryptProv;
    PFN_CRYPT_GET_SIGNER_CERTIFICATE pfnGetSignerCertificate;  // null: the message's own certificates
    void* pvGetArg;
};

struct CRYPT_ENCRYPT_MESSAGE_PARA {
    uint32_t cbSize;
    uint32_t dwMsgEncodingType;
    HCRYPTPROV hCryptProv;
    // "1.2.840.113549.3.7" (triple DES), "2.16.840.1.101.3.4.1.2", ".22", ".42" (AES-128, -192, -256 CBC).
    CRYPT_ALGORITHM_IDENTIFIER ContentEncryptionAlgorithm;
    void* pvEncryptionAuxInfo;
    uint32_t dwFlags;
    uint32_t dwInnerContentType;
};

struct CRYPT_DECRYPT_MESSAGE_PARA {
    uint32_t cbSize;
    uint32_t dwMsgAndCertEncodingType;
    uint32_t cCertStore;
    HCERTSTORE* rghCertStore;
};

// Signs the pieces (joined; exactly one unless detached). Unknown hash: CRYPT_E_UNKNOWN_ALGO; no linked key:
// CRYPT_E_NO_KEY_PROPERTY.
bool CryptSignMessage(const CRYPT_SIGN_MESSAGE_PARA* para, bool detached, uint32_t count,
                      const uint8_t* const* pieces, const uint32_t* sizes, uint8_t* signedBlob,
                      uint32_t* signedSize);
// Verifies the signer of `signerIndex` and answers the content and (when asked) the signer's certificate.
// Not SignedData: CRYPT_E_UNEXPECTED_MSG_TYPE; no such signer or certificate: CRYPT_E_NO_SIGNER; a
// signature that does not verify: NTE_BAD_SIGNATURE.
bool CryptVerifyMessageSignature(const CRYPT_VERIFY_MESSAGE_PARA* para, uint32_t signerIndex,
                                 const uint8_t* signedBlob, uint32_t signedSize, uint8_t* decoded,
                                 uint32_t* decodedSize, PCCERT_CONTEXT* signerCertificate);
bool CryptVerifyDetachedMessageSignature(const CRYPT_VERIFY_MESSAGE_PARA* para, uint32_t signerIndex,
                                         const uint8_t* signature, uint32_t signatureSize, uint32_t count,
                                         const uint8_t* const* pieces, const uint32_t* sizes,
                                         PCCERT_CONTEXT* signerCertificate);
// Unknown content cipher: CRYPT_E_UNKNOWN_ALGO; no recipients: E_INVALIDARG.
bool CryptEncryptMessage(const CRYPT_ENCRYPT_MESSAGE_PARA* para, uint32_t recipientCount,
                         const PCCERT_CONTEXT* recipients, const uint8_t* data, uint32_t size,
                         uint8_t* encryptedBlob, uint32_t* encryptedSize);
// No certificate of the stores can open it: CRYPT_E_NO_DECRYPT_CERT.
bool CryptDecryptMessage(const CRYPT_DECRYPT_MESSAGE_PARA* para, const uint8_t* encryptedBlob,
                         uint32_t encryptedSize, uint8_t* decrypted, uint32_t* decryptedSize,
                         PCCERT_CONTEXT* exchangeCertificate);
// A signed message enveloped for the recipients (its inner content type is signedData), and back.
bool CryptSignAndEncryptMessage(const CRYPT_SIGN_MESSAGE_PARA* signPara,
                                const CRYPT_ENCRYPT_MESSAGE_PARA* encryptPara, uint32_t recipientCount,
                                const PCCERT_CONTEXT* recipients, const uint8_t* data, uint32_t size,
                                uint8_t* blob, uint32_t* blobSize);
bool CryptDecryptAndVerifyMessageSignature(const CRYPT_DECRYPT_MESSAGE_PARA* decryptPara,
                                           const CRYPT_VERIFY_MESSAGE_PARA* verifyPara, uint32_t signerIndex,
                                           const uint8_t* blob, uint32_t blobSize, uint8_t* decrypted,
                                           uint32_t* decryptedSize, PCCERT_CONTEXT* exchangeCertificate,
                                           PCCERT_CONTEXT* signerCertificate);

// A message decoder: updates collect the encoded message until the final one, which decodes it
// (CRYPT_E_ASN1_BADTAG when it is no PKCS #7 message; a `messageType` other than 0 that differs:
// CRYPT_E_UNEXPECTED_MSG_TYPE). Streaming and detached content are not offered (E_INVALIDARG). Parameters
// before the final update: CRYPT_E_STREAM_MSG_NOT_READY. CMSG_TYPE_PARAM, CMSG_SIGNER_COUNT_PARAM,
// CMSG_CERT_COUNT_PARAM and CMSG_CRL_COUNT_PARAM answer a uint32_t; CMSG_CONTENT_PARAM the content (data and
// signed messages; CRYPT_E_INVALID_MSG_TYPE for others); CMSG_INNER_CONTENT_TYPE_PARAM the OID text with its
// NUL; CMSG_CERT_PARAM and CMSG_CRL_PARAM the DER of entry `index` (CRYPT_E_INVALID_INDEX past the end).
HCRYPTMSG CryptMsgOpenToDecode(uint32_t encodingType, uint32_t flags, uint32_t messageType,
                               HCRYPTPROV provider, CERT_INFO* recipientInfo, void* streamInfo);
bool CryptMsgUpdate(HCRYPTMSG message, const uint8_t* data, uint32_t size, bool final);
bool CryptMsgGetParam(HCRYPTMSG message, uint32_t param, uint32_t index, void* data, uint32_t* dataSize);
// Null is allowed. Always true.
bool CryptMsgClose(HCRYPTMSG message);

// CertOpenStore of the current user's system store of that name (made when missing).
HCERTSTORE CertOpenSystemStoreA(HCRYPTPROV provider, const char* storeName);
// -1 when `time` (null: now) is before NotBefore, 1 when after NotAfter, else 0.
int32_t CertVerifyTimeValidity(const FILETIME* time, const CERT_INFO* info);
// Checks the signature of a signed certificate, CRL or request (SEQUENCE of the signed part, the algorithm
// and the BIT STRING) with the public key. RSA with MD2 (our own digest), MD5 and SHA family, DSA with SHA-1
// and SHA-256, ECDSA. Mismatch: NTE_BAD_SIGNATURE; bad encoding CRYPT_E_ASN1_BADTAG; an algorithm not known
// NTE_BAD_ALGID.
bool CryptVerifyCertificateSignature(HCRYPTPROV provider, uint32_t encodingType, const uint8_t* encoded,
                                     uint32_t size, const CERT_PUBLIC_KEY_INFO* publicKey);
// A key handle of the provider holding the public key (for CryptGetKeyParam; destroy with CryptDestroyKey).
bool CryptImportPublicKeyInfo(HCRYPTPROV provider, uint32_t encodingType, const CERT_PUBLIC_KEY_INFO* info,
                              HCRYPTKEY* key);

}  // namespace win32
