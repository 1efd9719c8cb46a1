/*
 * Opens certificate stores of many kinds and keeps the owner's certificate selection: the selected
 * context, the requested subject text, the store bytes, kind and password, and a temporary store.
 * openByType picks an opener by kind. open and findCertificate reopen the current store through
 * openCurrent, then choose a certificate either by subject (findBySubject) or by identical encoded
 * bytes. Either way selectCertificate installs the result and keeps requestedSubject in step with
 * it. Stores built from in-memory imports become the temporary store; close never closes that
 * store, and replacing it deletes the certificates of the old one.
 */
#include "components/security/cert_store.h"

#include <cstdio>
#include <cstring>

#include "components/runtime/crypt32_binding.h"
#include "components/runtime/result_codes.h"
#include "components/security/cert_files.h"
#include "components/security/key_file_stores.h"
#include "components/security/pem_keys.h"
#include "components/security/random_source.h"

namespace dorvane::components {
namespace {

// The same X.500 text form as the listings use, so a subject copied from a listing line compares
// equal in the walk of findBySubject.
constexpr uint32_t kSubjectTextType = win32::CERT_X500_NAME_STR | win32::CERT_NAME_STR_NO_PLUS_FLAG;
constexpr uint32_t kNameBufferSize = 2000;
// In the walk, a subject text is cut to 998 characters before it is compared with the wanted text.
constexpr uint32_t kWalkTextSize = 999;
constexpr uint32_t kPfxMachineKeySet = win32::CRYPT_EXPORTABLE | win32::CRYPT_MACHINE_KEYSET;  // 0x21
// Room beyond the PKCS #7 bytes for the PFX made from them.
constexpr int32_t kPfxExportSlack = 12000;
// The 24 random bytes become a 48-character hex password.
constexpr int32_t kPkcs7PasswordBytes = 24;

// Kinds 4 and 5 and anything outside 0 to 17 are rejected. openByType handles every kind accepted
// here.
bool isKnownKind(int32_t kind) { return (kind >= 0 && kind <= 3) || (kind >= 6 && kind <= 17); }

}  // namespace

// A size of 0 leaves buffer untouched. Any other size leaves a terminated text, empty when there
// is no certificate or no parsed info.
void certificateSubjectText(const Module* m, win32::PCCERT_CONTEXT certificate, char* buffer,
                            uint32_t size) noexcept {
    if (size == 0) return;
    buffer[0] = 0;
    if (!certificate || !certificate->pCertInfo) return;
    callBoundFunction<Crypt32Fn::CertNameToStrA>(
        m, certificate->dwCertEncodingType, &certificate->pCertInfo->Subject, kSubjectTextType, buffer, size);
    buffer[size - 1] = 0;
}

// selection_ refers to the owner's selection, so every CertStore made for the same owner reads and
// changes the same state.
CertStore::CertStore(SocketBase& owner) noexcept
    : owner_(owner), selection_(*owner.certSelection()), module_(owner.module()) {}

// Returns null for absent or empty bytes without setting error text. The kinds that take a name
// copy the bytes into a terminated text: 0 and 1 are user and machine system stores, 2 a PFX file,
// 6 and 14, 8 and 13, 11 and 16 other files. Kinds 3, 7, 15, 9, 10, 12 and 17 pass the bytes on
// directly.
win32::HCERTSTORE CertStore::openByType(const void* bytes, int32_t length, int32_t kind, const char* password,
                                        bool readOnly) noexcept {
    placeholder_ = false;
    if (!bytes || length <= 0) return nullptr;
    if (!isKnownKind(kind)) {
        owner_.setErrorText(kUnknownStoreKindText);
        owner_.setLastErrorCode(kUnknownStoreKind);
        return nullptr;
    }
    switch (kind) {
        case 0:
        case 1: {
            StringBuffer name;  // the bytes as a terminated text
            if (name.assign(bytes, length) != kOk) return nullptr;
            uint32_t flags =
                (kind == 0 ? win32::CERT_SYSTEM_STORE_CURRENT_USER : win32::CERT_SYSTEM_STORE_LOCAL_MACHINE) |
                win32::CERT_STORE_OPEN_EXISTING_FLAG;
            // OPEN_EXISTING makes a missing system store fail instead of being created.
            if (readOnly) flags |= win32::CERT_STORE_READONLY_FLAG;
            return callBoundFunction<Crypt32Fn::CertOpenStore>(module_, win32::CERT_STORE_PROV_SYSTEM_A, 0u,
                                                               uintptr_t(0), flags,
                                                               static_cast<const void*>(name.data()));
        }
        case 2: {
            StringBuffer name;
            if (name.assign(bytes, length) != kOk) return nullptr;
            return openPfxFile(*this, owner_, name.data(), password);
        }
        case 3:
            return importPfxBlob(bytes, length, password);
        case 6:
        case 14: {
            StringBuffer name;
            if (name.assign(bytes, length) != kOk) return nullptr;
            return openPemKeyFile(*this, owner_, name.data(), password);
        }
        case 7:
        case 15:
            return importPemPrivateKey(*this, owner_, bytes, length, password);
        case 8:
        case 13: {
            StringBuffer name;
            if (name.assign(bytes, length) != kOk) return nullptr;
            return openPublicKeyFile(*this, owner_, name.data(), kind == 13);
        }
        case 9:
        case 10:
            return loadPublicKeyFile(*this, owner_, bytes, length, kind == 10);
        case 16: {
            StringBuffer name;
            if (name.assign(bytes, length) != kOk) return nullptr;
            return openXmlKeyFile(*this, owner_, name.data());
        }
        case 17:
            return readXmlKey(*this, owner_, bytes, length);
        case 11: {
            StringBuffer name;
            if (name.assign(bytes, length) != kOk) return nullptr;
            return openCertificateFile(*this, owner_, name.data(), password);
        }
        default:  // 12
            return importPkcs7Blob(bytes, length, password);
    }
}

// The temporary store is never closed here, so a store imported from bytes outlives each operation
// that uses it.
void CertStore::close(win32::HCERTSTORE store) noexcept {
    if (store && store != selection_.temporaryStore)
        callBoundFunction<Crypt32Fn::CertCloseStore>(module_, store, 0u);
}

// The old temporary store loses its certificates only when deleteOld is set and it differs from
// the new one.
void CertStore::setTemporaryStore(win32::HCERTSTORE store, bool deleteOld) noexcept {
    win32::HCERTSTORE old = selection_.temporaryStore;
    selection_.temporaryStore = store;
    if (deleteOld && old && old != store) deleteAllCertificates(module_, old);
}

// With an empty password, the first import passes a null password and opens user keys as
// exportable. If that fails, the import is retried with the wide password text and machine key-set
// flags. Whatever results, even null, becomes the temporary store, and the old one is cleared.
win32::HCERTSTORE CertStore::importPfxBlob(const void* bytes, int32_t length, const char* password) noexcept {
    StringBuffer wide;
    if (wide.assignWide(password ? password : "", 0) != kOk) return nullptr;
    win32::CRYPT_DATA_BLOB blob{uint32_t(length > 0 ? length : 0),
                                static_cast<uint8_t*>(const_cast<void*>(bytes))};
    const bool empty = !password || !*password;
    win32::HCERTSTORE store = callBoundFunction<Crypt32Fn::PFXImportCertStore>(
        module_, &blob, empty ? nullptr : wide.wideData(), win32::CRYPT_EXPORTABLE);
    if (!store)
        store = callBoundFunction<Crypt32Fn::PFXImportCertStore>(module_, &blob, wide.wideData(),
                                                                 kPfxMachineKeySet);
    wide.wipe();
    // Dropping the old temporary store must not hide why the import failed.
    const uint32_t error = win32::GetLastError();
    setTemporaryStore(store, true);
    win32::SetLastError(error);
    return store;
}

// Opens the PKCS #7 bytes as a store and exports it to an in-memory PFX under a random password.
// It then imports that PFX through importPfxBlob, so the result becomes the temporary store. The
// password parameter is not used.
win32::HCERTSTORE CertStore::importPkcs7Blob(const void* bytes, int32_t length,
                                             const char* /*password*/) noexcept {
    if (!bytes || length <= 0) return nullptr;
    win32::CRYPT_DATA_BLOB blob{uint32_t(length), static_cast<uint8_t*>(const_cast<void*>(bytes))};
    win32::HCERTSTORE pkcs7 =
        callBoundFunction<Crypt32Fn::CertOpenStore>(module_, win32::CERT_STORE_PROV_PKCS7, kCertEncoding,
                                                    uintptr_t(0), 0u, static_cast<const void*>(&blob));
    if (!pkcs7) {
        owner_.setErrorWithLastError("The certificate could not be decoded");
        return nullptr;
    }

    // The PFX never leaves memory; its password is fresh for every call (hex of random bytes, so it is the
    // same text in every code page) and is wiped with the PFX bytes.
    uint8_t random[kPkcs7PasswordBytes];
    StringBuffer password;
    StringBuffer wide;
    StringBuffer pfx;
    bool exported = false;
    if (systemRandom(random, kPkcs7PasswordBytes) &&
        password.appendHexBytes(random, kPkcs7PasswordBytes) == kOk &&
        wide.assignWide(password.data(), 0) == kOk && pfx.setLength(length + kPfxExportSlack) == kOk) {
        win32::CRYPT_DATA_BLOB out{uint32_t(pfx.length()), reinterpret_cast<uint8_t*>(pfx.data())};
        exported = callBoundFunction<Crypt32Fn::PFXExportCertStore>(module_, pkcs7, &out, wide.wideData(),
                                                                    win32::EXPORT_PRIVATE_KEYS);
        // The buffer is trimmed to the bytes the export actually wrote.
        if (exported) pfx.setLength(int32_t(out.cbData));
    } else {
        win32::SetLastError(win32::NTE_FAIL);  // no random bytes or no memory for the PFX
    }
    std::memset(random, 0, sizeof random);
    win32::HCERTSTORE store = nullptr;
    if (!exported) {
        owner_.setErrorWithLastError("Can't export certificate");
        callBoundFunction<Crypt32Fn::CertCloseStore>(module_, pkcs7, 0u);
    } else {
        callBoundFunction<Crypt32Fn::CertCloseStore>(module_, pkcs7, 0u);
        store = importPfxBlob(pfx.data(), pfx.length(), password.data());
    }
    pfx.wipe();
    password.wipe();
    wide.wipe();
    return store;
}

// Clears the requested subject and drops the current selection, freeing it only when releaseOld is
// set. It then selects a duplicate of context, so the caller keeps and frees its own reference.
// requestedSubject becomes the new subject text. A null context or a failed duplicate leaves
// nothing selected and returns kOk.
int32_t CertStore::selectCertificate(win32::PCCERT_CONTEXT context, bool releaseOld) noexcept {
    selection_.requestedSubject.clear();
    if (selection_.selected) {
        if (releaseOld)
            callBoundFunction<Crypt32Fn::CertFreeCertificateContext>(module_, selection_.selected);
        selection_.selected = nullptr;
    }
    if (!context) return kOk;
    selection_.selected = callBoundFunction<Crypt32Fn::CertDuplicateCertificateContext>(module_, context);
    if (!selection_.selected) return kOk;
    char subject[kNameBufferSize];
    certificateSubjectText(module_, selection_.selected, subject, sizeof subject);
    return selection_.requestedSubject.assignString(subject);
}

void CertStore::setNotFound(uint32_t error) noexcept {
    owner_.setErrorTextWithCode("The certificate could not be found (", error, ").");
}

// Closes store on every path before returning. The search order is an exact encoded-name match
// unless the text starts with '*', then a walk: "*" takes the first certificate (for PFX kinds,
// the first with the key-spec property) and any other text needs an equal subject text. Last comes
// the store's subject-substring search. A miss still returns kOk, with nothing selected and the
// requested subject cleared.
int32_t CertStore::findBySubject(win32::HCERTSTORE store, const char* subject, bool pfxKind) noexcept {
    // The subject may be the requested subject itself, which selecting changes: work on a copy.
    StringBuffer wanted;
    if (!subject || !*subject || wanted.assignString(subject) != kOk) {
        close(store);
        return kOk;
    }
    if (selection_.selected)
        callBoundFunction<Crypt32Fn::CertFreeCertificateContext>(module_, selection_.selected);
    selection_.selected = nullptr;
    owner_.clearError();

    win32::PCCERT_CONTEXT hit = nullptr;
    if (wanted.data()[0] != '*') {
        uint8_t encoded[kNameBufferSize];
        uint32_t size = sizeof encoded;
        // Text that does not parse as a distinguished name fails here, and the search goes on to
        // the walk.
        if (callBoundFunction<Crypt32Fn::CertStrToNameA>(
                module_, kCertEncoding, static_cast<const char*>(wanted.data()), win32::CERT_OID_NAME_STR,
                static_cast<void*>(nullptr), encoded, &size, static_cast<const char**>(nullptr))) {
            win32::CERT_NAME_BLOB name{size, encoded};
            hit = callBoundFunction<Crypt32Fn::CertFindCertificateInStore>(
                module_, store, kCertEncoding, 0u, win32::CERT_FIND_SUBJECT_NAME,
                static_cast<const void*>(&name), static_cast<win32::PCCERT_CONTEXT>(nullptr));
        }
    }
    if (!hit) {
        const bool any = wanted.equals("*");
        win32::PCCERT_CONTEXT previous = nullptr;
        while (win32::PCCERT_CONTEXT c = callBoundFunction<Crypt32Fn::CertFindCertificateInStore>(
                   module_, store, kCertEncoding, 0u, win32::CERT_FIND_ANY, static_cast<const void*>(nullptr),
                   previous)) {
            previous = c;
            if (any) {
                uint32_t size = 0;
                if (!pfxKind ||
                    callBoundFunction<Crypt32Fn::CertGetCertificateContextProperty>(
                        module_, c, win32::CERT_KEY_SPEC_PROP_ID, static_cast<void*>(nullptr), &size)) {
                    hit = c;
                    break;
                }
            } else {
                char text[kWalkTextSize];
                certificateSubjectText(module_, c, text, sizeof text);
                if (std::strcmp(text, wanted.data()) == 0) {
                    hit = c;
                    break;
                }
            }
        }
    }
    // This is reached only when neither the exact name nor the walk found a certificate.
    if (!hit)
        hit = callBoundFunction<Crypt32Fn::CertFindCertificateInStore>(
            module_, store, kCertEncoding, 0u, win32::CERT_FIND_SUBJECT_STR_A,
            static_cast<const void*>(wanted.data()), static_cast<win32::PCCERT_CONTEXT>(nullptr));

    if (hit) {
        // selectCertificate duplicates hit, so the reference held from the find call is freed
        // right after.
        const int32_t rc = selectCertificate(hit, true);
        callBoundFunction<Crypt32Fn::CertFreeCertificateContext>(module_, hit);
        close(store);
        return rc;
    }
    // The error is captured before close can change it.
    const uint32_t error = win32::GetLastError();
    close(store);
    // clearError ran at the start of the search, so only text set during this search is kept
    // instead of the not-found text.
    if (owner_.lastErrorText()[0] == 0) setNotFound(error);
    selection_.requestedSubject.clear();
    return kOk;
}

// failure is written only when null is returned. For an unknown kind, the text that openByType set
// stays. Otherwise the text carries the system error in hex; error 5, for example, gives "The
// certificate store could not be opened (0x5).".
win32::HCERTSTORE CertStore::openCurrent(bool readOnly, int32_t* failure) noexcept {
    win32::HCERTSTORE store = openByType(selection_.store.data(), selection_.store.length(), selection_.kind,
                                         selection_.password.data(), readOnly);
    if (store) return store;
    if (!isKnownKind(selection_.kind)) {
        *failure = kUnknownStoreKind;  // its text stays
    } else {
        // A reader that refused a key form it does not read named it: the name stays behind the code.
        const uint32_t error = win32::GetLastError();
        StringBuffer reason;
        if (error == win32::ERROR_NOT_SUPPORTED) reason.assignString(owner_.lastErrorText());
        char code[16];
        std::snprintf(code, sizeof code, "0x%x", error);
        owner_.setErrorTextParts("The certificate store could not be opened (", code,
                                 reason.isEmpty() ? ")." : "). ", reason.data());
        *failure = kStoreNotOpened;
    }
    return nullptr;
}

// Drops the selection, then reselects by the requested subject in the current store. With no store
// bytes or no requested subject, it returns kOk with nothing selected. Kinds 2 and 3 make the
// search require the key-spec property for "*".
int32_t CertStore::open(bool readOnly) noexcept {
    if (selection_.selected)
        callBoundFunction<Crypt32Fn::CertFreeCertificateContext>(module_, selection_.selected);
    selection_.selected = nullptr;
    if (selection_.store.isEmpty() || selection_.requestedSubject.isEmpty()) return kOk;
    int32_t failure = kOk;
    win32::HCERTSTORE store = openCurrent(readOnly, &failure);
    if (!store) return failure;
    return findBySubject(store, selection_.requestedSubject.data(),
                         selection_.kind == 2 || selection_.kind == 3);
}

// Replaces the selection with the current store's certificate that has identical encoded bytes.
// requestedSubject is cleared first. Without store bytes or a selection it returns kOk. On a miss
// the selection is freed, the not-found text is set and kOk is returned with nothing selected.
int32_t CertStore::findCertificate(bool readOnly) noexcept {
    if (selection_.store.isEmpty()) return kOk;
    selection_.requestedSubject.clear();
    if (!selection_.selected) return kOk;
    int32_t failure = kOk;
    win32::HCERTSTORE store = openCurrent(readOnly, &failure);
    if (!store) return failure;

    const win32::PCCERT_CONTEXT wanted = selection_.selected;
    win32::PCCERT_CONTEXT hit = nullptr;
    win32::PCCERT_CONTEXT previous = nullptr;
    while (win32::PCCERT_CONTEXT c = callBoundFunction<Crypt32Fn::CertFindCertificateInStore>(
               module_, store, kCertEncoding, 0u, win32::CERT_FIND_ANY, static_cast<const void*>(nullptr),
               previous)) {
        previous = c;
        if (c->cbCertEncoded == wanted->cbCertEncoded &&
            std::memcmp(c->pbCertEncoded, wanted->pbCertEncoded, wanted->cbCertEncoded) == 0) {
            hit = c;
            break;
        }
    }
    const uint32_t error = win32::GetLastError();
    // This frees the old selection that wanted points to. wanted is used only in the comparison
    // above, never after this call.
    int32_t rc = selectCertificate(hit, true);
    if (hit) {
        callBoundFunction<Crypt32Fn::CertFreeCertificateContext>(module_, hit);
    } else {
        setNotFound(error);
        selection_.requestedSubject.clear();
    }
    close(store);
    return rc;
}

}  // namespace dorvane::components
