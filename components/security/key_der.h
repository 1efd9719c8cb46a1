#pragma once
// Private and public keys between CryptoAPI's forms and DER: the private key blob of a certificate's linked
// key, its PKCS #8 PrivateKeyInfo (RSA and DSA), and the SubjectPublicKeyInfo parts of SSH public keys.
//
// Blobs are read with every field checked against the blob's size: a blob that is cut short, names an
// unknown version or sizes its fields past its end gives 446 and an empty result. Buffers that held private
// key material in between are wiped before they go; the caller owns (and should wipe) what it is given.
// Codes: 0, 445 (a field beyond the DER limits), 446, 200. No state; never throw; any thread.

#include <cstdint>

#include "components/runtime/module.h"
#include "components/runtime/string_buffer.h"
#include "platform/win32/crypt.h"

namespace dorvane::components {

// The PRIVATEKEYBLOB of the certificate's key (through the cached provider of the bound
// CryptAcquireCertificatePrivateKey): version 3 first, then the default form. Empty (and the code of the
// failing step's kind: 446) when the key cannot be acquired or exported.
int32_t exportPrivateKeyBlob(const Module* module, win32::PCCERT_CONTEXT cert, StringBuffer& blob) noexcept;

// The PKCS #1 RSAPrivateKey { 0, n, e, d, p, q, dp, dq, qinv } of an "RSA2" blob.
int32_t rsaBlobToPkcs1(const void* blob, int32_t length, StringBuffer& out) noexcept;
// PrivateKeyInfo { 0, rsaEncryption NULL, OCTET STRING RSAPrivateKey } of an "RSA2" blob.
int32_t rsaBlobToPkcs8(const void* blob, int32_t length, StringBuffer& out) noexcept;
// PrivateKeyInfo { 0, dsa { p, q, g }, OCTET STRING INTEGER x } of a version-3 DSS blob; the OCTET STRING is
// left out when x has no bytes.
int32_t dsaBlobToPkcs8(const void* blob, int32_t length, StringBuffer& out) noexcept;

// The DSA private key SEQUENCE { 0, p, q, g, y, x } of a version-3 DSS blob (what "DSA PRIVATE KEY" holds).
int32_t dsaBlobToDer(const void* blob, int32_t length, StringBuffer& out) noexcept;

// Appends the DER INTEGER of a little-endian unsigned run: zero bytes at its most significant end are
// dropped (none left: INTEGER 0), a 00 goes first when the top byte is 80 or above.
int32_t appendLittleEndianInteger(StringBuffer& out, const void* bytes, int32_t length) noexcept;

// SubjectPublicKeyInfo parts of an SSH public key: the algorithm OID, the parameters element and the key
// bits (the BIT STRING's content after its unused-bits byte). The integers are the SSH big-endian bytes as
// they stand (SSH's mpint is already a DER INTEGER's content).
struct PublicKeyInfoParts {
    const char* algorithm = "";
    StringBuffer parameters;
    StringBuffer keyBits;
};
int32_t rsaPublicKeyInfoFromSsh(const void* e, int32_t eLength, const void* n, int32_t nLength,
                                PublicKeyInfoParts& out) noexcept;
int32_t dsaPublicKeyInfoFromSsh(const void* p, int32_t pLength, const void* q, int32_t qLength, const void* g,
                                int32_t gLength, const void* y, int32_t yLength,
                                PublicKeyInfoParts& out) noexcept;

}  // namespace dorvane::components
