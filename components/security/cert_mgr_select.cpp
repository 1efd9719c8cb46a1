// The certificate manager's selection: by store and subject, from encoded bytes, the reset to the user's
// "MY" store, and the deletion of the selected certificate.
#include <cstring>

#include "components/crypto/hash_context.h"
#include "components/runtime/crypt32_binding.h"
#include "components/runtime/result_codes.h"
#include "components/security/cert_files.h"
#include "components/security/cert_mgr_core.h"
#include "components/security/cert_store.h"

namespace dorvane::components {

int32_t CertMgrCore::reselect(bool readOnly) noexcept {
    CertStore stores(*this);
    const int32_t rc = stores.open(readOnly);
    // A placeholder a key reader made for a bare key shows as that key; the mark lasts until the next
    // opening.
    placeholder_.clear();
    const win32::PCCERT_CONTEXT selected = certSelection()->selected;
    if (stores.placeholderMade() && selected &&
        placeholder_.assign(selected->pbCertEncoded, int32_t(selected->cbCertEncoded)) != kOk)
        placeholder_.clear();
    return rc;
}

int32_t CertMgrCore::setStore(const void* bytes, int32_t length) noexcept {
    resetCertificateState();
    if (certSelection()->store.assign(bytes, length > 0 ? length : 0) != kOk) return kOutOfMemory;
    return reselect(true);
}

int32_t CertMgrCore::selectBySubject(const char* subject) noexcept {
    CertSelection& selection = *certSelection();
    CertStore stores(*this);
    stores.selectCertificate(nullptr, true);
    if (selection.requestedSubject.assignString(subject) != kOk) return kOutOfMemory;
    int32_t rc = reselect(true);
    if (!selection.selected && subject && std::strncmp(subject, "CN=", 3) == 0) {
        if (selection.requestedSubject.assignString(subject + 3) != kOk) return kOutOfMemory;
        rc = reselect(true);
    }
    return rc;
}

int32_t CertMgrCore::setEncoded(const void* bytes, int32_t length) noexcept {
    CertSelection& selection = *certSelection();
    CertStore stores(*this);
    if (length < 0) length = 0;
    stores.selectCertificate(nullptr, true);
    // (a) The certificate itself, then the current store's instance of it, which carries the key link.
    win32::PCCERT_CONTEXT loaded = nullptr;
    int32_t rc = loadPemCertificate(*this, loaded, bytes, length, false);
    if (loaded) {
        rc = stores.selectCertificate(loaded, true);
        callBoundFunction<Crypt32Fn::CertFreeCertificateContext>(module(), loaded);
        loaded = nullptr;
        if (rc != kOk) return rc;
        if (const int32_t found = stores.findCertificate(true); found != kOk) rc = found;
    }
    if (selection.selected) return kOk;
    // (b) In no store (or no certificate at all): the certificate on its own, without a store.
    resetCertificateState();
    selection.store.clear();
    rc = loadPemCertificate(*this, loaded, bytes, length, false);
    if (loaded) {
        rc = stores.selectCertificate(loaded, true);
        callBoundFunction<Crypt32Fn::CertFreeCertificateContext>(module(), loaded);
    }
    return rc;
}

int32_t CertMgrCore::reset() noexcept {
    CertSelection& selection = *certSelection();
    setEncoded(nullptr, 0);
    selection.password.clear();
    selection.kind = 0;
    resetCertificateState();
    setStore("MY", 2);
    selectBySubject("");
    resetCertificateState();
    return kOk;
}

int32_t CertMgrCore::deleteCertificate() noexcept {
    CertSelection& selection = *certSelection();
    if (const int32_t rc = reselect(false); rc != kOk) return rc;
    if (!selection.selected) {
        setErrorText("Please select a certificate first");
        return kCertificateNotFound;
    }
    CertStore stores(*this);
    // The call frees the context whether or not it succeeds; an empty slot calls nothing, so the context is
    // freed here.
    const bool bound = module() && module()->crypt32[int32_t(Crypt32Fn::CertDeleteCertificateFromStore)];
    const bool deleted =
        callBoundFunction<Crypt32Fn::CertDeleteCertificateFromStore>(module(), selection.selected);
    const uint32_t error = win32::GetLastError();
    if (!bound) callBoundFunction<Crypt32Fn::CertFreeCertificateContext>(module(), selection.selected);
    selection.selected = nullptr;
    if (deleted) {
        stores.selectCertificate(nullptr, false);  // the requested subject names nothing any more
        return kOk;
    }
    reselect(true);
    win32::SetLastError(error);
    setErrorWithLastError("Can't delete certificate");
    return kCertificateNotDeleted;
}

int32_t CertMgrCore::thumbprintSha256(StringBuffer& out) noexcept {
    out.clear();
    const win32::PCCERT_CONTEXT cert = certSelection() ? certSelection()->selected : nullptr;
    if (!cert) return kOk;
    HashContext hash;
    hash.setAlgorithm(kHashSha256);
    if (const int32_t rc = hash.update(cert->pbCertEncoded, int32_t(cert->cbCertEncoded)); rc != kOk)
        return rc;
    if (const int32_t rc = hash.finish(); rc != kOk) return rc;
    return out.appendHexBytes(hash.digestBuffer().data(), hash.digestBuffer().length());
}

}  // namespace dorvane::components
