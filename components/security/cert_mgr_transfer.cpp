// Import and export of the certificate manager: the selected certificate with its key as a PFX file, a
// certificate of a PFX file into the current store, and a signed certificate linked to its key container.
#include <cstring>

#include "components/runtime/crypt32_binding.h"
#include "components/runtime/result_codes.h"
#include "components/security/cert_files.h"
#include "components/security/cert_mgr_core.h"
#include "components/security/cert_store.h"
#include "components/security/secret_file.h"
#include "platform/win32/errors.h"

namespace dorvane::components {

// exportCertificate hands writer_ to writeSecretFile, so the writer set here decides how exported
// PFX bytes reach the file.
void CertMgrCore::setFileWriter(WriteFn writer) noexcept { writer_ = writer; }

// Copies the selected certificate into a fresh memory store and exports that store as PFX, private
// keys included, protected by the password as wide text. The bytes are then written with
// writeSecretFile. The memory store is closed before writing, and both the password and the PFX
// buffer are wiped afterwards.
int32_t CertMgrCore::exportCertificate(const char* file, const char* password) noexcept {
    CertSelection& selection = *certSelection();
    if (!selection.selected) {
        setErrorText("No certificate selected.  Please select a certificate first.");
        return kNoCertificateSelected;
    }
    win32::HCERTSTORE memory = callBoundFunction<Crypt32Fn::CertOpenStore>(
        module(), win32::CERT_STORE_PROV_MEMORY, 0u, uintptr_t(0), 0u, static_cast<const void*>(nullptr));
    if (!memory || !callBoundFunction<Crypt32Fn::CertAddCertificateContextToStore>(
                       module(), memory, selection.selected, win32::CERT_STORE_ADD_REPLACE_EXISTING,
                       static_cast<win32::PCCERT_CONTEXT*>(nullptr))) {
        setErrorWithLastError("Can't add certificate to store");
        if (memory) callBoundFunction<Crypt32Fn::CertCloseStore>(module(), memory, 0u);
        return kCertificateNotMade;
    }
    StringBuffer widePassword;
    StringBuffer pfx;
    // A null password exports with an empty password text.
    int32_t rc = widePassword.assignWide(password ? password : "", 0);
    if (rc == kOk) {
        win32::CRYPT_DATA_BLOB blob{0, nullptr};
        // With pbData null this call only reports the needed size in blob.cbData.
        callBoundFunction<Crypt32Fn::PFXExportCertStore>(module(), memory, &blob, widePassword.wideData(),
                                                         win32::EXPORT_PRIVATE_KEYS);
        // The cap keeps the cast to int32_t from turning negative; a size above INT32_MAX is
        // reported as out of memory.
        if (blob.cbData > uint32_t(INT32_MAX) || pfx.setLength(int32_t(blob.cbData)) != kOk) {
            rc = kOutOfMemory;
        } else {
            blob.pbData = reinterpret_cast<uint8_t*>(pfx.data());
            if (!callBoundFunction<Crypt32Fn::PFXExportCertStore>(
                    module(), memory, &blob, widePassword.wideData(), win32::EXPORT_PRIVATE_KEYS)) {
                setErrorWithLastError("Can't export certificate");
                rc = kCertificateNotExported;
            } else {
                // The second call reports how many bytes it actually wrote, and the buffer is
                // trimmed to that count.
                pfx.setLength(int32_t(blob.cbData));
            }
        }
    }
    widePassword.wipe();
    callBoundFunction<Crypt32Fn::CertCloseStore>(module(), memory, 0u);
    if (rc != kOk) return rc;
    rc = writeSecretFile(file, pfx.data(), pfx.length(), writer_);
    pfx.wipe();
    // A write failure and the other failures of writeSecretFile get different texts. Out of memory
    // gets no text here.
    if (rc == kFileWriteFailed) {
        setErrorText("Can't write to certificate file.");
    } else if (rc != kOk && rc != kOutOfMemory) {
        setErrorText("Can't open certificate file.");
    }
    return rc;
}

// Refuses store kinds 2 and 3, the PFX kinds of openByType. It opens the current store writable
// and opens the PFX file, then selects a certificate from it by subject. That certificate is added
// to the current store, with settings_.importCertAction as the add disposition. Afterwards the
// selection holds the certificate found in the PFX, not the store's copy.
int32_t CertMgrCore::importPfx(const char* file, const char* password, const char* subject) noexcept {
    CertSelection& selection = *certSelection();
    if (selection.kind == 2 || selection.kind == 3) {
        setErrorText("Cannot import certificates into a PFX store.");
        return kCertificateNotMade;
    }
    CertStore stores(*this);
    win32::HCERTSTORE current = stores.openByType(selection.store.data(), selection.store.length(),
                                                  selection.kind, selection.password.data(), false);
    if (!current) {
        clearError();
        setErrorWithLastError("Can't open certificate store");
        return kStoreNotOpened;
    }
    // The PFX store belongs to this operation: the object's own temporary store is kept aside meanwhile.
    win32::HCERTSTORE kept = selection.temporaryStore;
    selection.temporaryStore = nullptr;
    win32::HCERTSTORE pfx = openPfxFile(stores, *this, file, password);
    selection.temporaryStore = kept;
    if (!pfx) {
        clearError();
        setErrorWithLastError("Can't open PFX store");
        stores.close(current);
        return kStoreNotOpened;
    }
    // The search closes the PFX store; the certificate found keeps its key container alive.
    StringBuffer wanted;
    // A null or empty subject becomes "*". Because pfxKind is true below, findBySubject then takes
    // the first certificate that has the key-spec property.
    if (wanted.assignString(subject && *subject ? subject : "*") != kOk) {
        deleteAllCertificates(module(), pfx);
        stores.close(current);
        return kOutOfMemory;
    }
    int32_t rc = kOk;
    clearError();
    // What was selected before must not pass for what the file holds.
    stores.selectCertificate(nullptr, true);
    stores.findBySubject(pfx, wanted.data(), true);  // closes the PFX store
    // The search's error is captured before clearError and the later calls can change it.
    // CRYPT_E_NOT_FOUND stands in when the search left no code.
    const uint32_t searchError = win32::GetLastError();
    if (!selection.selected) {
        clearError();
        win32::SetLastError(searchError ? searchError : win32::CRYPT_E_NOT_FOUND);
        setErrorWithLastError("The certificate could not be found");
        rc = kCertificateNotFound;
    } else {
        clearError();
        win32::PCCERT_CONTEXT added = nullptr;
        // added receives the store's own copy. It is freed at once, because the selection keeps
        // the PFX certificate.
        if (!callBoundFunction<Crypt32Fn::CertAddCertificateContextToStore>(
                module(), current, selection.selected, uint32_t(settings_.importCertAction), &added)) {
            setErrorWithLastError("Can't add certificate to store");
            rc = kCertificateNotMade;
        }
        if (added) callBoundFunction<Crypt32Fn::CertFreeCertificateContext>(module(), added);
    }
    stores.close(current);
    return rc;
}

// Loads a certificate from bytes, adds its encoding to the current store opened writable,
// replacing any existing copy, then links the stored copy to the key container. The provider comes
// from settings_.csp. A load failure clears the selection and returns the load's code.
int32_t CertMgrCore::importCertificate(const void* bytes, int32_t length, const char* container) noexcept {
    CertSelection& selection = *certSelection();
    win32::PCCERT_CONTEXT loaded = nullptr;
    if (const int32_t rc = loadPemCertificate(*this, loaded, bytes, length, true)) {
        CertStore(*this).selectCertificate(nullptr, true);
        return rc;
    }
    CertStore stores(*this);
    win32::HCERTSTORE store = stores.openByType(selection.store.data(), selection.store.length(),
                                                selection.kind, selection.password.data(), false);
    if (!store) {
        callBoundFunction<Crypt32Fn::CertFreeCertificateContext>(module(), loaded);
        clearError();
        setErrorWithLastError("The certificate store could not be opened.");
        return kStoreNotOpened;
    }
    win32::PCCERT_CONTEXT added = nullptr;
    int32_t rc = kOk;
    if (!callBoundFunction<Crypt32Fn::CertAddEncodedCertificateToStore>(
            module(), store, win32::X509_ASN_ENCODING, loaded->pbCertEncoded, loaded->cbCertEncoded,
            win32::CERT_STORE_ADD_REPLACE_EXISTING, &added)) {
        added = nullptr;
        setErrorWithLastError("Can't add certificate to store");
        rc = kCertificateNotMade;
    }
    // The loaded context is needed only for its encoded bytes, so it is freed once the add has
    // been tried, on success or failure.
    callBoundFunction<Crypt32Fn::CertFreeCertificateContext>(module(), loaded);
    if (rc == kOk) {
        KeyProvider parsed;
        parsed.setProvider(settings_.csp.data());
        rc = linkKey(added, container, parsed.providerName(), parsed.providerType(), 0);
    }
    // The store's copy is selected even when linking failed. When the add failed, added is null
    // and the selection is cleared. An add or link error takes precedence over the selection's
    // code.
    const int32_t selected = stores.selectCertificate(added, true);
    if (added) callBoundFunction<Crypt32Fn::CertFreeCertificateContext>(module(), added);
    stores.close(store);
    return rc != kOk ? rc : selected;
}

}  // namespace dorvane::components
