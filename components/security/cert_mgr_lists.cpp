// The certificate manager's list operations: system stores, the certificates of the current store and the
// chain of the selected certificate, each line added to the list text before its event fires.
#include <cstdio>

#include "components/runtime/crypt32_binding.h"
#include "components/runtime/result_codes.h"
#include "components/security/cert_fields.h"
#include "components/security/cert_mgr_core.h"
#include "components/security/cert_store.h"
#include "components/security/pem_codec.h"

namespace dorvane::components {
namespace {

// Subject and issuer are both written in this one X.500 text form, so the two columns of a listing
// line read alike.
constexpr uint32_t kNameTextType = win32::CERT_X500_NAME_STR | win32::CERT_NAME_STR_NO_PLUS_FLAG;
// Every subject and issuer buffer in the listings is declared with this size, because nameText
// writes up to this many bytes.
constexpr uint32_t kNameBufferSize = 2000;
// A longer store name is cut to this many characters before it is appended. The cut comes from
// setLength, so the event receives the shortened name too.
constexpr int32_t kStoreNameLimit = 999;

// Writes the subject name, or the issuer name when issuer is true, into buffer, which must hold
// kNameBufferSize bytes. A null certificate, or one without parsed info, gives an empty text. The
// last byte is forced to zero afterwards, so the text stays terminated even when the conversion
// fills the whole buffer.
void nameText(const Module* m, win32::PCCERT_CONTEXT cert, bool issuer, char* buffer) {
    // Emptied first, so the early return and a conversion that writes nothing both leave a
    // terminated empty text.
    buffer[0] = 0;
    if (!cert || !cert->pCertInfo) return;
    callBoundFunction<Crypt32Fn::CertNameToStrA>(
        m, cert->dwCertEncodingType, issuer ? &cert->pCertInfo->Issuer : &cert->pCertInfo->Subject,
        kNameTextType, buffer, kNameBufferSize);
    buffer[kNameBufferSize - 1] = 0;
}

}  // namespace

// Rebuilds list_ from empty through the listing that mode selects. busy_ holds the mode while the
// listing runs, so events fired from inside it see a nonzero busy mark. An unknown mode clears the
// list and returns kOk with nothing listed. busy_ goes back to 0 whatever the result.
int32_t CertMgrCore::listStores(int32_t mode) noexcept {
    clearError();
    // A listing started from inside a running one's event leaves that listing's text as it is.
    if (busy_) {
        setErrorText("Busy performing current action.");
        return kCertMgrBusy;
    }
    list_.clear();
    busy_ = mode;
    int32_t rc = kOk;
    switch (mode) {
        case CertMgrNumbers::kModeUserStores:
            rc = listSystemStores(false);
            break;
        case CertMgrNumbers::kModeMachineStores:
            rc = listSystemStores(true);
            break;
        case CertMgrNumbers::kModeStoreCertificates:
            rc = listStoreCertificates();
            break;
        case CertMgrNumbers::kModeChain:
            rc = listChain();
            break;
    }
    busy_ = 0;
    return rc;
}

// Called once per system store found. arg carries the manager and systemStore is a wide name.
// Returning false stops the enumeration, and enumerationFailure_ records why, so listSystemStores
// can tell an out-of-memory stop from a system error.
bool CertMgrCore::storeNameCallback(const void* systemStore, uint32_t, win32::CERT_SYSTEM_STORE_INFO*, void*,
                                    void* arg) {
    auto* self = static_cast<CertMgrCore*>(arg);
    StringBuffer name;
    if (systemStore && name.fromWide(static_cast<const char16_t*>(systemStore), 0) != kOk) {
        self->enumerationFailure_ = kOutOfMemory;
        return false;
    }
    // fromWide counts the terminator it converted.
    int32_t length =
        name.length() > 0 && name.data()[name.length() - 1] == 0 ? name.length() - 1 : name.length();
    // For example, "MY" converts to length 3 including the terminator, giving 2 characters, while
    // a 1200-character name is cut to 999.
    if (length > kStoreNameLimit) length = kStoreNameLimit;
    // setLength shortens the buffer to the counted length, so the name passed to the event matches
    // the appended line. Each line ends with CRLF.
    if (name.setLength(length) != kOk || self->list_.append(name.data(), length) != kOk ||
        self->list_.appendString("\r\n") != kOk) {
        self->enumerationFailure_ = kOutOfMemory;
        return false;
    }
    // The event fires only after the line is in list_, so a handler reading the list text already
    // finds this store.
    self->fireStoreList(name.data());
    return true;
}

// enumerationFailure_ is reset first, because storeNameCallback only ever sets it on failure.
int32_t CertMgrCore::listSystemStores(bool machine) noexcept {
    enumerationFailure_ = kOk;
    const uint32_t location =
        machine ? win32::CERT_SYSTEM_STORE_LOCAL_MACHINE : win32::CERT_SYSTEM_STORE_CURRENT_USER;
    if (callBoundFunction<Crypt32Fn::CertEnumSystemStore>(module(), location, static_cast<void*>(nullptr),
                                                          static_cast<void*>(this), &storeNameCallback))
        return kOk;
    // A stop requested by the callback also makes the enumeration report failure. Checking this
    // first keeps an out-of-memory stop from being reported as an enumeration error.
    if (enumerationFailure_ != kOk) return enumerationFailure_;
    setErrorWithLastError("Error enumerating certificate stores");
    return kStoresNotEnumerated;
}

// Opens the selected store read-only and walks every certificate with CERT_FIND_ANY. Each
// certificate adds a line of subject, issuer and serial number separated by tabs, then a tab, a
// key flag of 1 or 0 and CRLF. Its event also gets the certificate as PEM text.
int32_t CertMgrCore::listStoreCertificates() noexcept {
    CertSelection& selection = *certSelection();
    CertStore stores(*this);
    win32::HCERTSTORE store = stores.openByType(selection.store.data(), selection.store.length(),
                                                selection.kind, selection.password.data(), true);
    // openByType also returns null for an empty store name. That case falls through to the generic
    // open error.
    if (!store) {
        if (lastErrorCode() == kUnknownStoreKind) return kUnknownStoreKind;  // its text is set
        setErrorWithLastError("The certificate store could not be opened.");
        return kStoreNotOpened;
    }
    char subject[kNameBufferSize];
    char issuer[kNameBufferSize];
    StringBuffer serial;
    StringBuffer pem;
    int32_t rc = kOk;
    win32::PCCERT_CONTEXT cert = nullptr;
    // The previous context is passed back in, so the find call both advances the walk and releases
    // that context. A normal end of the loop therefore leaves nothing to free.
    while ((cert = callBoundFunction<Crypt32Fn::CertFindCertificateInStore>(
                module(), store, kCertEncoding, 0u, win32::CERT_FIND_ANY, static_cast<const void*>(nullptr),
                cert))) {
        nameText(module(), cert, false, subject);
        nameText(module(), cert, true, issuer);
        serialNumberText(cert, serial);
        uint32_t size = 0;
        // Only the size of the key-spec property is asked for; whether the call succeeds decides
        // the key flag.
        const bool hasKey = callBoundFunction<Crypt32Fn::CertGetCertificateContextProperty>(
            module(), cert, win32::CERT_KEY_SPEC_PROP_ID, static_cast<void*>(nullptr), &size);
        if (list_.appendString(subject) != kOk || list_.appendString("\t") != kOk ||
            list_.appendString(issuer) != kOk || list_.appendString("\t") != kOk ||
            list_.appendString(serial.data()) != kOk ||
            list_.appendString(hasKey ? "\t1\r\n" : "\t0\r\n") != kOk ||
            pemWriteArmour(pem, "CERTIFICATE", cert->pbCertEncoded, int32_t(cert->cbCertEncoded)) != kOk) {
            // Breaking out leaves the current context unreleased by the find call, so it is freed
            // here.
            callBoundFunction<Crypt32Fn::CertFreeCertificateContext>(module(), cert);
            rc = kOutOfMemory;
            break;
        }
        fireCertList(pem.data(), pem.length(), subject, issuer, serial.data(), hasKey ? 1 : 0);
    }
    // close skips the object's temporary store, so a store imported from bytes stays open for
    // later operations.
    stores.close(store);
    return rc;
}

// Builds the chain of the selected certificate with the default engine and the current time,
// giving the certificate's own store as extra certificates. One line is emitted per element of
// every simple chain: subject, issuer, serial, then the chain-wide error and info status in hex.
int32_t CertMgrCore::listChain() noexcept {
    if (!certSelection()->selected) {
        setErrorText("A certificate must be specified prior to this operation.");
        return kCertificateNotFound;
    }
    win32::CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    win32::PCCERT_CHAIN_CONTEXT chain = nullptr;
    win32::PCCERT_CONTEXT selected = certSelection()->selected;
    if (!callBoundFunction<Crypt32Fn::CertGetCertificateChain>(
            module(), static_cast<win32::HCERTCHAINENGINE>(nullptr), selected,
            static_cast<const win32::FILETIME*>(nullptr), selected->hCertStore,
            static_cast<const win32::CERT_CHAIN_PARA*>(&para), 0u, static_cast<void*>(nullptr), &chain) ||
        !chain) {
        setErrorWithLastError("Can't get certificate chain");
        return kChainNotBuilt;
    }
    // Every line carries the whole chain's status; the elements' own bits stay in the chain.
    const uint32_t errorStatus = chain->TrustStatus.dwErrorStatus;
    const uint32_t infoStatus = chain->TrustStatus.dwInfoStatus;
    char status[32];
    // For example, error status 0 and info status 0x100 give "\t0x0\t0x100\r\n". Two eight-digit
    // values with their separators need 25 bytes, which fits in 32.
    std::snprintf(status, sizeof status, "\t0x%x\t0x%x\r\n", errorStatus, infoStatus);
    char subject[kNameBufferSize];
    char issuer[kNameBufferSize];
    StringBuffer serial;
    StringBuffer pem;
    int32_t rc = kOk;
    // rc is tested in both loops because the inner break leaves only the inner loop.
    for (uint32_t c = 0; rc == kOk && c < chain->cChain; ++c) {
        const win32::CERT_SIMPLE_CHAIN& simple = *chain->rgpChain[c];
        for (uint32_t e = 0; rc == kOk && e < simple.cElement; ++e) {
            win32::PCCERT_CONTEXT cert = simple.rgpElement[e]->pCertContext;
            nameText(module(), cert, false, subject);
            nameText(module(), cert, true, issuer);
            serialNumberText(cert, serial);
            if (list_.appendString(subject) != kOk || list_.appendString("\t") != kOk ||
                list_.appendString(issuer) != kOk || list_.appendString("\t") != kOk ||
                list_.appendString(serial.data()) != kOk || list_.appendString(status) != kOk ||
                pemWriteArmour(pem, "CERTIFICATE", cert->pbCertEncoded, int32_t(cert->cbCertEncoded)) !=
                    kOk) {
                rc = kOutOfMemory;
                break;
            }
            fireCertChain(pem.data(), pem.length(), subject, issuer, serial.data(), int32_t(errorStatus),
                          int32_t(infoStatus));
        }
    }
    // The chain is freed once after the walk. The element contexts belong to the chain and are not
    // freed one by one.
    freeChain(chain);
    return rc;
}

// Calls the bound function slot directly and does nothing when the chain, the module or the slot
// is missing.
void CertMgrCore::freeChain(win32::PCCERT_CHAIN_CONTEXT chain) noexcept {
    if (!chain || !module()) return;
    if (void* slot = module()->crypt32[int32_t(Crypt32Fn::CertFreeCertificateChain)])
        reinterpret_cast<Crypt32FnType<Crypt32Fn::CertFreeCertificateChain>>(slot)(chain);
}

}  // namespace dorvane::components
