#pragma once
// Certificates from PEM or DER bytes and from files, and the base64 text of a held certificate: the readers
// that certificate selection and the TLS sockets stand on. Errors are left on the owner (a component core);
// CryptoAPI is reached through the bound functions of the owner's module. Never throw; one thread, as their
// owner.

#include <cstdint>

#include "components/net/socket_base.h"
#include "components/runtime/component_base.h"
#include "components/runtime/string_buffer.h"
#include "platform/win32/crypt.h"

namespace dorvane::components {

class CertStore;

inline constexpr int32_t kCertificateNotDecoded = 280;

// Frees the certificate held in `slot` and empties it, then reads a "CERTIFICATE" block (or DER) from the
// bytes into a new context there. Empty data: 0 and no certificate. No block: "Failed to decode PEM file."
// and 1424; bytes that are no certificate: "The certificate could not be decoded" with the error suffix and
// 280 (the slot stays empty); other failures of the PEM reader are returned as they are.
int32_t loadPemCertificate(ComponentBase& owner, win32::PCCERT_CONTEXT& slot, const void* data,
                           int32_t length, bool mustFind) noexcept;

// The base64 of the certificate's encoded bytes in 64-character lines joined by "\r\n", without armour, in
// `buffer`; *text and *length point at it. No certificate: "" and 0. 0 or 200.
int32_t encodeBase64Property(win32::PCCERT_CONTEXT certificate, StringBuffer& buffer, const char** text,
                             int32_t* length) noexcept;

// Reads the whole PFX file and imports it (CertStore::importPfxBlob with the password, so it becomes the
// temporary store). A file that cannot be opened sets the owner's error code to the file code and no text;
// a failed read sets nothing. Null when no store was opened; the caller reports its own failure.
win32::HCERTSTORE openPfxFile(CertStore& stores, ComponentBase& owner, const char* fileName,
                              const char* password) noexcept;
// The same shape for a certificate file read as a DER PKCS #7 blob (CertStore::importPkcs7Blob) and for a
// PEM key file (importPemPrivateKey with the password); a file that cannot be opened also leaves "The
// certificate file could not be opened.".
win32::HCERTSTORE openCertificateFile(CertStore& stores, ComponentBase& owner, const char* fileName,
                                      const char* password) noexcept;
win32::HCERTSTORE openPemKeyFile(CertStore& stores, SocketBase& owner, const char* fileName,
                                 const char* password) noexcept;
// The same shape for a public key file (loadPublicKeyFile, the SSH form with sshForm; "The public key file
// could not be opened.") and an XML key file (readXmlKey; "The xml key file could not be opened.").
win32::HCERTSTORE openPublicKeyFile(CertStore& stores, SocketBase& owner, const char* fileName,
                                    bool sshForm) noexcept;
win32::HCERTSTORE openXmlKeyFile(CertStore& stores, SocketBase& owner, const char* fileName) noexcept;

}  // namespace dorvane::components
