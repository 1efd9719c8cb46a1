/*
 * Loads certificates and key stores for the certificate manager and the TLS sockets.
 * loadPemCertificate turns PEM or DER bytes into a certificate context held in the caller's slot.
 * encodeBase64Property renders a held certificate as base64 in a caller buffer. Each open...File
 * function first uses readWholeFile to pull a whole file into memory, then hands the bytes to a
 * CertStore import or a key reader and returns the resulting store handle. Error texts and codes
 * are left on the owner component, not returned as text.
 */
#include "components/security/cert_files.h"

#include <cstdint>

#include "components/runtime/crypt32_binding.h"
#include "components/runtime/file_handle.h"
#include "components/runtime/result_codes.h"
#include "components/security/cert_store.h"
#include "components/security/key_file_stores.h"
#include "components/security/pem_codec.h"
#include "components/security/pem_keys.h"

namespace dorvane::components {

int32_t loadPemCertificate(ComponentBase& owner, win32::PCCERT_CONTEXT& slot, const void* data,
                           int32_t length, bool mustFind) noexcept {
    const Module* m = owner.module();
    // The old context is released before anything is checked. Every return path, including empty
    // input and each failure, therefore leaves the slot either empty or holding only the new
    // certificate.
    if (slot) callBoundFunction<Crypt32Fn::CertFreeCertificateContext>(m, slot);
    slot = nullptr;
    // A null pointer or a length of 0 or less is not an error. The call answers kOk with the slot
    // left empty.
    if (!data || length <= 0) return kOk;
    StringBuffer der;
    const int32_t rc = pemDecode(der, "CERTIFICATE", data, length, "", mustFind);
    // Only the "no block found" result gets an error text here. Any other non-zero code from
    // pemDecode is passed back as it stands, with no text set.
    if (rc == kPemNotFound) {
        owner.setErrorText("Failed to decode PEM file.");
        return kPemNotFound;
    }
    if (rc != kOk) return rc;
    // The context is built from the decoded DER bytes in `der`, not from the caller's original
    // buffer.
    slot = callBoundFunction<Crypt32Fn::CertCreateCertificateContext>(
        m, kCertEncoding, static_cast<const uint8_t*>(der.bytes()), uint32_t(der.length()));
    if (!slot) {
        owner.setErrorWithLastError("The certificate could not be decoded");
        return kCertificateNotDecoded;
    }
    return kOk;
}

// The outputs are set to "" and 0 before any check. A null certificate, or a failure from
// appendBase64, therefore never leaves *text pointing at stale data.
int32_t encodeBase64Property(win32::PCCERT_CONTEXT certificate, StringBuffer& buffer, const char** text,
                             int32_t* length) noexcept {
    *text = "";
    *length = 0;
    if (!certificate) return kOk;
    // The buffer is cleared first because appendBase64 appends. Without the clear, a reused buffer
    // would carry the previous certificate's text.
    buffer.clear();
    if (int32_t rc =
            buffer.appendBase64(certificate->pbCertEncoded, int32_t(certificate->cbCertEncoded), true, 64))
        return rc;
    *text = buffer.data();
    *length = buffer.length();
    return kOk;
}

namespace {

// The shared shape of the whole-file store readers: open for reading (read and write shared), read the
// whole size, close. A file that cannot be opened leaves its code on the owner and `openText` (when given);
// a failed read sets nothing. The file is closed on every path.
bool readWholeFile(ComponentBase& owner, const char* fileName, const char* openText,
                   StringBuffer& bytes) noexcept {
    FileHandle file;
    if (int32_t rc = file.openRead(fileName ? fileName : "")) {
        if (openText) owner.setErrorText(openText);
        owner.setLastErrorCode(rc);
        return false;
    }
    const int64_t size = file.size();
    // A negative size or one above INT32_MAX fails without setting an error text or code. The
    // caller then returns null with no message of its own.
    if (size < 0 || size > INT32_MAX) return false;
    // setLength gives the buffer its full size before reading. A zero-length file skips the read
    // and counts as a success with empty bytes.
    if (bytes.setLength(int32_t(size)) != kOk) return false;
    if (size > 0 && file.read(bytes.data(), int32_t(size)) != kOk) {
        // On a failed read, the partly filled bytes are wiped before the buffer is emptied, and no
        // error is recorded.
        bytes.wipe();
        bytes.clear();
        return false;
    }
    return true;
}

constexpr const char* kCertificateFileNotOpened = "The certificate file could not be opened.";

}  // namespace

win32::HCERTSTORE openPfxFile(CertStore& stores, ComponentBase& owner, const char* fileName,
                              const char* password) noexcept {
    StringBuffer bytes;
    // Passing null for openText means an unopenable PFX file records only the file code on the
    // owner, with no text.
    if (!readWholeFile(owner, fileName, nullptr, bytes)) return nullptr;
    win32::HCERTSTORE store = stores.importPfxBlob(bytes.data(), bytes.length(), password);
    // The file bytes are wiped once the import has taken what it needs, whether or not a store was
    // returned.
    bytes.wipe();
    return store;
}

win32::HCERTSTORE openCertificateFile(CertStore& stores, ComponentBase& owner, const char* fileName,
                                      const char* password) noexcept {
    StringBuffer bytes;
    if (!readWholeFile(owner, fileName, kCertificateFileNotOpened, bytes)) return nullptr;
    return stores.importPkcs7Blob(bytes.data(), bytes.length(), password);
}

win32::HCERTSTORE openPemKeyFile(CertStore& stores, SocketBase& owner, const char* fileName,
                                 const char* password) noexcept {
    StringBuffer bytes;
    if (!readWholeFile(owner, fileName, kCertificateFileNotOpened, bytes)) return nullptr;
    // As with the PFX path, the key file bytes are wiped after importPemPrivateKey returns.
    win32::HCERTSTORE store = importPemPrivateKey(stores, owner, bytes.data(), bytes.length(), password);
    bytes.wipe();
    return store;
}

win32::HCERTSTORE openPublicKeyFile(CertStore& stores, SocketBase& owner, const char* fileName,
                                    bool sshForm) noexcept {
    StringBuffer bytes;
    if (!readWholeFile(owner, fileName, "The public key file could not be opened.", bytes)) return nullptr;
    return loadPublicKeyFile(stores, owner, bytes.data(), bytes.length(), sshForm);
}

win32::HCERTSTORE openXmlKeyFile(CertStore& stores, SocketBase& owner, const char* fileName) noexcept {
    StringBuffer bytes;
    if (!readWholeFile(owner, fileName, "The xml key file could not be opened.", bytes)) return nullptr;
    win32::HCERTSTORE store = readXmlKey(stores, owner, bytes.data(), bytes.length());
    bytes.wipe();
    return store;
}

}  // namespace dorvane::components
