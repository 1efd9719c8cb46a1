#pragma once
// Certificate stores and certificate selection of a TLS-edition object: opening a store by kind (system store
// by name, PFX file or blob, PKCS #7 blob), the search for a subject, the selection and the temporary store
// that holds what a file or blob brought in. Works on the owner's CertSelection (SocketBase::
// enableCertSelection must have run) and calls CryptoAPI only through the bound functions of the owner's
// module, so an unbound function fails the step as a CryptoAPI failure would.
//
// Store kinds (CertStoreType): 0 and 1 the current user's and the local machine's system store named by the
// store bytes; 2 a PFX file named by them; 3 a PFX blob; 6 and 14 a PEM key file named by them, 7 and 15 PEM
// key bytes (importPemPrivateKey); 8 and 13 a public key file named by them (8 the PEM public key form, 13
// the SSH form), 9 and 10 public key bytes in those forms (loadPublicKeyFile); 11 a certificate file named
// by them, read as PKCS #7; 12 a PKCS #7 blob; 16 an XML key file named by them, 17 XML key bytes
// (readXmlKey). Any other kind gives -1 and "Unknown or unsupported certificate store type.". Empty store
// bytes open nothing and set no text.
//
// Texts are left on the owner; the codes: 0, -1 and 271 (kStoreNotOpened). A CertStore is a view: it holds
// only whether a reader it called made a placeholder certificate for a bare key, and lives as long as the
// caller needs it. Never throws; one thread, as its owner.

#include <cstdint>

#include "components/net/socket_base.h"
#include "platform/win32/crypt.h"

namespace dorvane::components {

inline constexpr int32_t kUnknownStoreKind = -1;
inline constexpr int32_t kStoreNotOpened = 271;
inline constexpr const char* kUnknownStoreKindText = "Unknown or unsupported certificate store type.";

// The encodings the library passes to every certificate call.
inline constexpr uint32_t kCertEncoding = win32::X509_ASN_ENCODING | win32::PKCS_7_ASN_ENCODING;

class CertStore {
  public:
    explicit CertStore(SocketBase& owner) noexcept;

    // The store of `kind` over `bytes` (see above); null when none was opened. System stores open with
    // CERT_STORE_OPEN_EXISTING_FLAG, and read-only when asked. PFX and PKCS #7 sources become the
    // temporary store (the old one emptied first).
    win32::HCERTSTORE openByType(const void* bytes, int32_t length, int32_t kind, const char* password,
                                 bool readOnly) noexcept;
    // Closes a store unless it is the temporary store, which stays open.
    void close(win32::HCERTSTORE store) noexcept;
    // Makes `store` the temporary store; with deleteOld the one it replaces is emptied and closed.
    void setTemporaryStore(win32::HCERTSTORE store, bool deleteOld) noexcept;
    // Imports a PFX blob: an empty password opens a blob protected with none as well as one protected with
    // the empty text; a second try asks for the machine's key set. The result (or none) becomes the temporary
    // store.
    win32::HCERTSTORE importPfxBlob(const void* bytes, int32_t length, const char* password) noexcept;
    // Imports a DER PKCS #7 blob (its certificates, no keys) by way of an in-memory PFX protected with a
    // password drawn afresh from the system's random source and wiped after use. Empty bytes give none;
    // "The certificate could not be decoded" or "Can't export certificate" with the error suffix on failure.
    // `password` is not used (the blob carries no secret).
    win32::HCERTSTORE importPkcs7Blob(const void* bytes, int32_t length, const char* password) noexcept;

    // Selects a duplicate of `context` (none for null) and makes its subject text the requested subject;
    // the previous selection is freed when releaseOld. 0, or 200 when the subject text cannot be kept.
    int32_t selectCertificate(win32::PCCERT_CONTEXT context, bool releaseOld) noexcept;
    // Searches `store` (which this call closes) for `subject`: the encoded name; else a walk taking, for "*",
    // the first certificate (with pfxKind the first with a private key), otherwise the first whose subject
    // text is exactly `subject`; else the first whose subject text contains it. A hit is selected. No hit:
    // "The certificate could not be found (0x...)." unless a text is set, and no requested subject. Always 0.
    int32_t findBySubject(win32::HCERTSTORE store, const char* subject, bool pfxKind) noexcept;
    // The reselect: frees the selection; with store bytes and a requested subject, opens the store by its
    // kind and searches it. 0, -1 (unknown kind, its text kept) or 271 with "The certificate store could not
    // be opened (0x...).".
    int32_t open(bool readOnly) noexcept;
    // Finds the selected certificate (loaded from bytes) in the current store by its encoded bytes and
    // selects that store's instance, or nothing with the not-found text. 0 or 271.
    int32_t findCertificate(bool readOnly) noexcept;

    // The key readers note here that the certificate they left is a placeholder made only to carry a bare
    // key (the certificate manager shows such a certificate as its key).
    void notePlaceholder() noexcept { placeholder_ = true; }
    bool placeholderMade() const noexcept { return placeholder_; }

  private:
    win32::HCERTSTORE openCurrent(bool readOnly, int32_t* failure) noexcept;
    void setNotFound(uint32_t error) noexcept;

    SocketBase& owner_;
    CertSelection& selection_;
    const Module* module_;
    bool placeholder_ = false;
};

// The subject text of a certificate as selection uses it (X.500 form, no "+" joining) into `buffer` of `size`
// bytes; "" when it cannot be made.
void certificateSubjectText(const Module* m, win32::PCCERT_CONTEXT certificate, char* buffer,
                            uint32_t size) noexcept;

}  // namespace dorvane::components
