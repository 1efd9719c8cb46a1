// The CertMgr component object: property, method and event tables over CertMgrCore.
#include "components/security/cert_mgr_component.h"

#include <new>

#include "components/runtime/result_codes.h"
#include "components/runtime/wide_text.h"
#include "components/security/cert_fields.h"
#include "components/security/cert_mgr_core.h"
#include "components/security/cert_mgr_numbers.h"

namespace dorvane::components {
namespace {

constexpr ComponentDescriptor kCertMgrDescriptor = {ComponentKind::CertMgr, kSslEditionVersion,
                                                    CertMgrNumbers::kConfig, CertMgrNumbers::kCertStoreType};

// This relies on kCertExtensionCritical through kCertExtensionValue being a contiguous range of
// numbers. Only those ids take an extension index in checkPropertyIndex.
bool isExtensionProperty(int32_t id) {
    return id >= CertMgrNumbers::kCertExtensionCritical && id <= CertMgrNumbers::kCertExtensionValue;
}

// ComponentObject receives &core_ before core_ is built, because bases are constructed before
// members. The base constructor may only store that pointer, not use it.
class CertMgrObject final : public ComponentObject, private CertMgrNumbers {
  public:
    CertMgrObject(ComponentEventSink sink, void* user) noexcept
        : ComponentObject(kCertMgrDescriptor, &core_, sink, user) {
        // The module is set in the body, where core_ is already constructed. This has to happen
        // before initialise, which calls into crypt32 through it.
        core_.setModule(&module(ComponentKind::CertMgr));
    }

    int32_t initialise() noexcept {
        // The socket base of the TLS edition (hidden window, TLS defaults, store "MY"), then the creation
        // defaults, then the selection of a new object: nothing asked for, store "MY" without a password.
        if (core_.enableTls() != kOk) return kOutOfMemory;
        core_.createWindow();
        if (core_.initialise() != kOk) return kOutOfMemory;
        if (const int32_t rc = attach(); rc != kOk) return rc;
        CreationSettings& settings = core_.settings();
        settings.extendedKeyUsage.clear();
        if (core_.selectBySubject("") != kOk) return kOutOfMemory;
        settings.usageFlags = 0;
        core_.resetCertificateState();
        // The 2 is the byte length of "MY", since setStore takes a pointer and a length.
        if (core_.setStore("MY", 2) != kOk) return kOutOfMemory;
        core_.certSelection()->password.clear();
        core_.certSelection()->kind = 0;
        // The error is cleared last, so nothing set by the steps above shows on a fresh object.
        core_.clearError();
        return kOk;
    }

  protected:
    // Texts are written into core_.propertyText(id), a buffer kept per property id. A pointer
    // returned for one property therefore survives reads of other properties. Every branch that
    // writes a value returns 0; unknown ids return kUnknownId.
    int32_t getProperty(int32_t id, int32_t index, PropertyValue& out) noexcept override {
        const Module* m = core_.module();
        CertSelection& selection = *core_.certSelection();
        const win32::PCCERT_CONTEXT cert = selection.selected;
        StringBuffer& cache = core_.propertyText(id);
        const auto text = [&out](const char* t) {
            out.kind = PropertyValue::Kind::Text;
            out.data = t;
            return 0;
        };
        const auto cached = [&]() { return text(cache.data()); };
        const auto bytes = [&out](const char* b, int32_t n) {
            out.kind = PropertyValue::Kind::Bytes;
            out.data = b;
            out.length = n;
            return 0;
        };
        // Unlike text and bytes, number leaves out.kind as the caller set it and fills only
        // out.number.
        const auto number = [&out](intptr_t n) {
            out.number = n;
            return 0;
        };
        switch (id) {
            case kCertValidFrom:
                validFromText(cert, cache);
                return cached();
            case kCertEncoded: {
                const char* encoded = "";
                int32_t length = 0;
                // A failure here is reported in out.failure as kOutOfMemory, while the call itself
                // still returns 0.
                if (core_.certificateTextProperty(&encoded, &length) != kOk) {
                    out.kind = PropertyValue::Kind::Bytes;
                    out.failure = kOutOfMemory;
                    return 0;
                }
                return bytes(encoded, length);
            }
            case kCertValidTo:
                validToText(cert, cache);
                return cached();
            case kCertExtendedKeyUsage:
                extendedKeyUsageText(m, cert, core_.settings().extendedKeyUsage.data(), cache);
                return cached();
            case kCertSshFingerprint:
                return text(core_.sshFingerprintText());
            case kUnusedProperty7:
                return text("");
            case kCertPrivateKey:
                return text(core_.privateKeyTextProperty());
            case kCertIssuer:
                issuerText(m, cert, cache);
                return cached();
            case kCertHasPrivateKey:
                return number(hasPrivateKey(m, cert));
            case kCertKeyContainer:
                keyContainerText(m, cert, cache);
                return cached();
            case kCertPublicKey:
                return text(core_.publicKeyTextProperty());
            case kCertPublicKeyAlgorithm:
                return text(publicKeyAlgorithmName(cert));
            case kCertPublicKeyLength:
                return number(publicKeyLength(m, cert));
            case kCertSerialNumber:
                serialNumberText(cert, cache);
                return cached();
            case kCertSignatureAlgorithmName:
                return text(signatureAlgorithmName(cert));
            case kCertSubject:
                subjectText(m, cert, cache);
                return cached();
            case kCertSubjectAltName:
                subjectAltNameText(cert, cache);
                return cached();
            case kCertThumbprintMD5:
                thumbprintMd5Text(m, cert, cache);
                return cached();
            case kCertThumbprintSHA1:
                thumbprintSha1Text(m, cert, cache);
                return cached();
            case kCertUsage:
                usageText(usageFlags(m, cert, core_.settings().usageFlags), cache);
                return cached();
            case kCertUsageFlags:
                return number(usageFlags(m, cert, core_.settings().usageFlags));
            case kCertVersion:
                versionText(cert, cache);
                return cached();
            case kCertExtensionCount:
                return number(extensionCount(cert));
            case kCertExtensionCritical:
            case kCertExtensionOID:
            case kCertExtensionValue: {
                // Index -1 passes checkPropertyIndex and reaches this point. extensionAt returns
                // null for it, so, for example, OID with index -1 sets the error text and returns
                // kIndexOutOfRange.
                const win32::CERT_EXTENSION* extension = extensionAt(cert, index);
                if (!extension) {
                    core_.setErrorText(kExtensionIndexText);
                    // Critical reads as 0 after setting the error text, whereas OID and Value fail
                    // with kIndexOutOfRange.
                    return id == kCertExtensionCritical ? number(0) : kIndexOutOfRange;
                }
                if (id == kCertExtensionCritical) return number(extension->fCritical ? 1 : 0);
                if (id == kCertExtensionOID) return text(extension->pszObjId ? extension->pszObjId : "");
                return bytes(reinterpret_cast<const char*>(extension->Value.pbData),
                             int32_t(extension->Value.cbData));
            }
            case kCertStore:
                // The store is answered as bytes with its stored length, so it is not cut at a
                // zero byte.
                return bytes(selection.store.data(), selection.store.length());
            case kCertStorePassword:
                return text(selection.password.data());
            case kCertStoreType:
                return number(selection.kind);
        }
        return kUnknownId;
    }

    // The index is ignored. `value` is a pointer for the text and byte ids and a plain number for
    // usage flags and store type.
    int32_t setProperty(int32_t id, int32_t, intptr_t value, int32_t length) noexcept override {
        const auto* data = reinterpret_cast<const char*>(value);
        CertSelection& selection = *core_.certSelection();
        switch (id) {
            case kCertEncoded:
                core_.clearError();
                // A null pointer becomes length 0, so a null text with a non-zero length never
                // reaches the core.
                return core_.setEncoded(data, data ? length : 0);
            case kCertExtendedKeyUsage:
                core_.clearError();
                return core_.settings().extendedKeyUsage.assignString(data);
            case kUnusedProperty7:
            case kCertPublicKeyAlgorithm:
            case kCertUsage:
            case kCertExtensionCount:
                // These ids are accepted so that setting them does not fail as unknown.
                return kOk;  // accepted without effect
            case kCertSubject:
                core_.clearError();
                return core_.selectBySubject(data ? data : "");
            case kCertUsageFlags:
                // The stored flags replace the certificate's key usage when they are above 0. For
                // example, after setting 0x80, CertUsageFlags reads 0x80 whatever the selected
                // certificate carries.
                core_.settings().usageFlags = int32_t(value);
                return kOk;
            case kCertStore:
                core_.clearError();
                return core_.setStore(data, data ? length : 0);
            case kCertStorePassword:
                return selection.password.assignString(data);
            case kCertStoreType:
                selection.kind = int32_t(value);
                return kOk;
        }
        return kUnknownId;
    }

    // The second value matches the parameter slot that callMethod writes an answer into: 2 for
    // GenerateCSR and SignCSR, 0 for the list methods, and -1 where nothing is written back. Ids
    // not listed get the default shape.
    MethodShape methodShape(int32_t id) const noexcept override {
        switch (id) {
            case kCreateCertificate:
            case kCreateKey:
            case kDeleteKey:
            case kIssueCertificate:
            case kReadCertificateFile:
            case kSaveCertificate:
                return {1u, -1};
            case kExportCertificate:
                return {3u, -1};
            case kGenerateCSR:
                return {3u, 2};
            case kImportPFX:
                return {7u, -1};
            case kImportSignedCertificate:
                return {2u, -1};
            case kListStores:
            case kListKeys:
            case kListMachineStores:
            case kListStoreCertificates:
            case kListCertificateChain:
                return {0u, 0};
            case kSignCSR:
                return {0u, 2};
        }
        return {};
    }

    // Each answering method, plus kConfig, has its own slot among the eight. One method's wide
    // answer is therefore not overwritten when another runs.
    WideText& methodAnswerCache(int32_t id) noexcept override {
        switch (id) {
            case kConfig:
                return answers_[0];
            case kGenerateCSR:
                return answers_[1];
            case kListStores:
                return answers_[2];
            case kListKeys:
                return answers_[3];
            case kListMachineStores:
                return answers_[4];
            case kListStoreCertificates:
                return answers_[5];
            case kListCertificateChain:
                return answers_[6];
            case kSignCSR:
                return answers_[7];
        }
        return ComponentObject::methodAnswerCache(id);
    }

    int32_t callMethod(int32_t id, int32_t count, intptr_t* params, int32_t* lengths) noexcept override {
        // These helpers tolerate short parameter lists. A missing text reads "", and a missing
        // number or length reads 0, as does any length when lengths is null. answer writes only
        // into slots that exist.
        const auto text = [&](int32_t i) -> const char* {
            return i < count && params[i] ? reinterpret_cast<const char*>(params[i]) : "";
        };
        const auto number = [&](int32_t i) { return i < count ? int32_t(params[i]) : 0; };
        const auto length = [&](int32_t i) { return i < count && lengths ? lengths[i] : 0; };
        const auto answer = [&](int32_t i, const char* t) {
            if (i < count) params[i] = intptr_t(t);
        };
        const auto list = [&](int32_t rc) {
            // A busy result answers "" rather than listText, so no stale list from an earlier call
            // is handed back.
            answer(0, rc == kCertMgrBusy ? "" : core_.listText());
            return rc;
        };
        // Ids outside the method range return kOk without clearing the error, so the last error
        // text survives such a call.
        if (id < kCreateCertificate || id > kSignCSR) return kOk;
        core_.clearError();
        switch (id) {
            case kCreateCertificate:
                // CreateCertificate and IssueCertificate call the same core method and differ only
                // in the final flag, true here and false for Issue.
                return core_.createCertificate(text(0), number(1), true);
            case kCreateKey:
                return core_.createKey(text(0));
            case kDeleteCertificate:
                return core_.deleteCertificate();
            case kDeleteKey:
                return core_.deleteKey(text(0));
            case kExportCertificate:
                return core_.exportCertificate(text(0), text(1));
            case kGenerateCSR: {
                const int32_t rc = core_.createCsr(text(0), text(1), csr_);
                // csr_ belongs to the object, so the pointer answered in slot 2 stays valid until
                // the next GenerateCSR. It is written even when createCsr fails.
                answer(2, csr_.data());
                return rc;
            }
            case kImportPFX:
                return core_.importPfx(text(0), text(1), text(2));
            case kImportSignedCertificate:
                return core_.importCertificate(count > 0 ? reinterpret_cast<const void*>(params[0]) : nullptr,
                                               length(0), text(1));
            case kIssueCertificate:
                return core_.createCertificate(text(0), number(1), false);
            case kListStores:
                return list(core_.listStores(kModeUserStores));
            case kListKeys:
                // Only ListKeys checks busyMode here. When busy it answers kCertMgrBusy and an
                // empty list without calling the core.
                return list(core_.busyMode() ? busy() : core_.listKeys());
            case kListMachineStores:
                return list(core_.listStores(kModeMachineStores));
            case kListStoreCertificates:
                return list(core_.listStores(kModeStoreCertificates));
            case kListCertificateChain:
                return list(core_.listStores(kModeChain));
            case kReset:
                return core_.reset();
            case kSignCSR: {
                const char* certificate = "";
                const int32_t rc =
                    core_.signCsr(count > 0 ? reinterpret_cast<const void*>(params[0]) : nullptr, length(0),
                                  number(1), &certificate);
                answer(2, certificate);
                return rc;
            }
            case kReadCertificateFile:
                return core_.loadCertificateFile(text(0));
            case kSaveCertificate:
                return core_.exportPublicKeyText(text(0));
        }
        return kOk;
    }

    int32_t checkPropertyIndex(int32_t id, int32_t index) noexcept override {
        // Other ids ignore the index. For extension ids, -1 is let through and left to getProperty
        // to reject.
        if (!isExtensionProperty(id) || index == -1) return kOk;
        // With three extensions, indexes 0 to 2 pass, while 3 or -2 set the error text and the
        // code below.
        if (index >= 0 && index < extensionCount(core_.certSelection()->selected)) return kOk;
        core_.setErrorText(kExtensionIndexText);
        core_.setLastErrorCode(kSubjectNotEncoded);
        return kSubjectNotEncoded;  // 280: the component's code for an index out of range
    }

  private:
    int32_t busy() noexcept {
        core_.setErrorText("Busy performing current action.");
        return kCertMgrBusy;
    }

    CertMgrCore core_;
    // Holds the GenerateCSR text whose pointer is answered to the caller.
    StringBuffer csr_;
    WideText answers_[8];
};

}  // namespace

ComponentObject* createCertMgrObject(ComponentEventSink sink, void* user) noexcept {
    return createInitialised<CertMgrObject>(sink, user);
}

}  // namespace dorvane::components
