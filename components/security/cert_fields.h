#pragma once
// The fields of a selected certificate as the certificate manager shows them: names, validity texts, serial
// number and thumbprints, key usage and extended key usage, alternative names, version, extensions and the
// public key in PEM, plus the OID short-name table. CryptoAPI is reached only through the module's bound
// crypt32 functions, so an unbound function reads as a field that cannot be read.
//
// Every getter takes the selected certificate (null when none is selected) and never fails: a field that
// cannot be read gives an empty text, 0 or no bytes. Texts are written into the caller's buffer (emptied
// first). No state of their own; never throw; a certificate is read by one thread at a time, as its owner.

#include <cstdint>

#include "components/runtime/module.h"
#include "components/runtime/string_buffer.h"
#include "platform/win32/crypt.h"

namespace dorvane::components {

// The short name of a dotted OID from the fixed table (searched in order, exact comparison), the OID text
// itself when it is not listed, "" for null.
const char* oidToName(const char* oid) noexcept;

// Two lower-case hex digits per byte, no separators; last byte first when `reverse`. Appends.
void hexText(StringBuffer& out, const void* bytes, int32_t length, bool reverse) noexcept;

// The first extension whose OID text equals `oid` exactly, or null.
const win32::CERT_EXTENSION* findExtension(win32::PCCERT_CONTEXT cert, const char* oid) noexcept;

// Not before / not after in local time (the process clock's), "%02d-%s-%04d %02d:%02d:%02d" with the
// English three-letter month.
void validFromText(win32::PCCERT_CONTEXT cert, StringBuffer& out) noexcept;
void validToText(win32::PCCERT_CONTEXT cert, StringBuffer& out) noexcept;
// The X.500 texts of the issuer and the subject (CertNameToStrA with 0x20000003, at most 999 bytes).
void issuerText(const Module* module, win32::PCCERT_CONTEXT cert, StringBuffer& out) noexcept;
void subjectText(const Module* module, win32::PCCERT_CONTEXT cert, StringBuffer& out) noexcept;
// The serial number most significant byte first, in hex.
void serialNumberText(win32::PCCERT_CONTEXT cert, StringBuffer& out) noexcept;
// The MD5 and SHA-1 hash properties in hex.
void thumbprintMd5Text(const Module* module, win32::PCCERT_CONTEXT cert, StringBuffer& out) noexcept;
void thumbprintSha1Text(const Module* module, win32::PCCERT_CONTEXT cert, StringBuffer& out) noexcept;
// 1 when the certificate carries a key-spec property (a private key is linked), else 0.
int32_t hasPrivateKey(const Module* module, win32::PCCERT_CONTEXT cert) noexcept;
// The container name of the key link, and the friendly name, converted from UTF-16.
void keyContainerText(const Module* module, win32::PCCERT_CONTEXT cert, StringBuffer& out) noexcept;
void friendlyNameText(const Module* module, win32::PCCERT_CONTEXT cert, StringBuffer& out) noexcept;
// oidToName of the public key algorithm and of the signature algorithm; "" without a certificate.
const char* publicKeyAlgorithmName(win32::PCCERT_CONTEXT cert) noexcept;
const char* signatureAlgorithmName(win32::PCCERT_CONTEXT cert) noexcept;
// The public key's length in bits (CertGetPublicKeyLength); 0 when unknown.
int32_t publicKeyLength(const Module* module, win32::PCCERT_CONTEXT cert) noexcept;
// `configured` when above 0; else the first byte of the key usage extension, 0 without one.
int32_t usageFlags(const Module* module, win32::PCCERT_CONTEXT cert, int32_t configured) noexcept;
// The key usage bits as text ("Digital Signatures, Key Encryption"; bits without a name as
// "Other Purposes: 0x.."); "" for 0.
void usageText(int32_t flags, StringBuffer& out) noexcept;
// `configured` when not empty; else the certificate's enhanced key usage identifiers joined by ", ".
void extendedKeyUsageText(const Module* module, win32::PCCERT_CONTEXT cert, const char* configured,
                          StringBuffer& out) noexcept;
// "V1", "V2", "V3", other versions in decimal.
void versionText(win32::PCCERT_CONTEXT cert, StringBuffer& out) noexcept;
// The extension count, and extension `index` (null when the index is outside 0 .. count - 1).
int32_t extensionCount(win32::PCCERT_CONTEXT cert) noexcept;
const win32::CERT_EXTENSION* extensionAt(win32::PCCERT_CONTEXT cert, int32_t index) noexcept;
// The alternative names joined by ", ": e-mail addresses, DNS names and URIs as they stand, IP addresses as
// the dotted form of their first four bytes, user principal names; other kinds add nothing. A malformed
// extension gives what was read before the fault, and nothing when its outer sequence is malformed.
void subjectAltNameText(win32::PCCERT_CONTEXT cert, StringBuffer& out) noexcept;
// The SubjectPublicKeyInfo in PEM, labelled "RSA PUBLIC KEY" or "DSA PUBLIC KEY"; "" for other algorithms.
void publicKeyPem(const Module* module, win32::PCCERT_CONTEXT cert, StringBuffer& out) noexcept;

}  // namespace dorvane::components
