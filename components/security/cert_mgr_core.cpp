/*
 * Implements the certificate manager core's custom-extension list, its start-up defaults and
 * reset, its event raisers and its key-container operations through KeyProvider and CryptoAPI.
 * createKey goes through generateKey to makeKey, which may call deleteKey once and retry. listKeys
 * enumerates container names with a verify-only provider and passes each one to reportKey.
 * reportKey opens the container without creating it, appends one line per key to the list buffer
 * and then raises KeyList. makeKey and deleteKey both use the machine keyset when the selection's
 * kind is 1, so they address the same containers.
 */
#include "components/security/cert_mgr_core.h"

#include <cstring>
#include <new>

#include "components/runtime/crypt32_binding.h"
#include "components/runtime/result_codes.h"
#include "components/security/cert_fields.h"
#include "platform/win32/errors.h"

namespace dorvane::components {
namespace {

// Size in bytes of the container-name buffer used by listKeys; one byte is always kept for the
// terminator.
constexpr uint32_t kEnumBufferSize = 1000;

}  // namespace

// Negative counts become 0, and an unchanged count returns at once. The first min(count, count_)
// entries are copied into a new array, and later entries stay default (flag 0, empty texts): 3 to
// 5 copies three and adds two empty entries, 5 to 2 keeps the first two, and 0 leaves no array at
// all.
int32_t CustomExtensionList::setCount(int32_t count) noexcept {
    if (count < 0) count = 0;
    if (count == count_) return kOk;
    std::unique_ptr<CustomExtension[]> grown;
    if (count > 0) {
        // The nothrow new turns an allocation failure into kOutOfMemory rather than an exception,
        // which this noexcept method could not throw.
        grown.reset(new (std::nothrow) CustomExtension[size_t(count)]);
        if (!grown) return kOutOfMemory;
        for (int32_t i = 0; i < count && i < count_; ++i) {
            grown[i].critical = items_[i].critical;
            if (grown[i].oid.assign(items_[i].oid.data(), items_[i].oid.length()) != kOk ||
                grown[i].value.assign(items_[i].value.data(), items_[i].value.length()) != kOk)
                return kOutOfMemory;
        }
    }
    // The old array is swapped out only here. Every earlier return destroys the partly filled copy
    // and leaves the items and count as they were.
    items_ = std::move(grown);
    count_ = count;
    return kOk;
}

CertMgrCore::CertMgrCore() noexcept = default;
CertMgrCore::~CertMgrCore() = default;

// The selection is made before the defaults, and any nonzero result of enableCertSelection is
// answered as kOutOfMemory.
int32_t CertMgrCore::initialise() noexcept {
    if (!certSelection() && enableCertSelection() != kOk) return kOutOfMemory;
    if (settings_.csp.assignString(kDefaultCsp) != kOk) return kOutOfMemory;
    settings_.keyType = 1;
    settings_.replaceKey = false;
    settings_.importCertAction = 3;
    // The reset comes after the per-object defaults, so it sets only the settings that follow the
    // selection.
    resetCertificateState();
    return kOk;
}

void CertMgrCore::resetCertificateState() noexcept {
    busy_ = 0;
    list_.clear();
    for (StringBuffer& text : texts_) {
        text.wipe();  // the private key text among them
        text.clear();
    }
    // These values equal the CreationSettings defaults. CSP, key type, ReplaceKey,
    // ImportCertAction, KeyFormat, comment and output format keep their current values.
    settings_.keyLength = 1024;
    settings_.validityDays = 365;
    settings_.signatureAlgorithm.clear();
    settings_.csrSubject.clear();
    settings_.usageFlags = 0;
    settings_.extendedKeyUsage.clear();
    // Setting the count to 0 releases the whole extension array.
    settings_.customExtensions.setCount(0);
}

// Any id outside 1 to kPropertyTexts-1, such as -5 or kPropertyTexts itself, falls back to slot 0,
// so such ids share one text.
StringBuffer& CertMgrCore::propertyText(int32_t id) noexcept {
    return texts_[id > 0 && id < kPropertyTexts ? id : 0];
}

int32_t CertMgrCore::fireCertChain(const char* pem, int32_t length, const char* subject, const char* issuer,
                                   const char* serial, int32_t trustStatus, int32_t trustInfo) noexcept {
    // The argument order is the event's parameter order, and the count passed to raiseEvent must
    // match this array's length.
    EventArg args[] = {EventArg::bytes(pem, length),   EventArg::text(subject),
                       EventArg::text(issuer),         EventArg::text(serial),
                       EventArg::integer(trustStatus), EventArg::integer(trustInfo)};
    raiseEvent(CertMgrNumbers::kEventCertChain, args, 6);
    return 0;
}

int32_t CertMgrCore::fireCertList(const char* pem, int32_t length, const char* subject, const char* issuer,
                                  const char* serial, int32_t hasPrivateKey) noexcept {
    EventArg args[] = {EventArg::bytes(pem, length), EventArg::text(subject), EventArg::text(issuer),
                       EventArg::text(serial), EventArg::integer(hasPrivateKey)};
    raiseEvent(CertMgrNumbers::kEventCertList, args, 5);
    return 0;
}

int32_t CertMgrCore::fireError(int32_t code, const char* description) noexcept {
    EventArg args[] = {EventArg::integer(code), EventArg::text(description)};
    raiseEvent(CertMgrNumbers::kEventError, args, 2);
    return 0;
}

int32_t CertMgrCore::fireStoreList(const char* name) noexcept {
    EventArg args[] = {EventArg::text(name)};
    raiseEvent(CertMgrNumbers::kEventStoreList, args, 1);
    return 0;
}

int32_t CertMgrCore::fireKeyList(const char* container, int32_t spec, const char* algorithm,
                                 int32_t length) noexcept {
    EventArg args[] = {EventArg::text(container), EventArg::integer(spec), EventArg::text(algorithm),
                       EventArg::integer(length)};
    raiseEvent(kKeyListEvent, args, 4);
    return 0;
}

// --- Keys
// ---------------------------------------------------------------------------------------------------

int32_t CertMgrCore::makeKey(KeyProvider& provider, const char* container, bool mayReplace) noexcept {
    // Machine keyset when the selection kind is 1. deleteKey applies the same rule, so a
    // replacement deletes the container it collided with.
    const bool machine = certSelection() && certSelection()->kind == 1;
    const uint32_t flags = win32::CRYPT_NEWKEYSET | (machine ? win32::CRYPT_MACHINE_KEYSET : 0);
    // The loop runs at most twice: once, and again only after one deletion.
    for (bool retried = false;;) {
        // CRYPT_NEWKEYSET succeeds only for a container that does not exist yet, so a collision
        // shows as NTE_EXISTS below.
        if (provider.acquire(settings_.csp.data(), container, flags, true) == kOk) {
            if (provider.generate(uint32_t(settings_.keyType), uint32_t(settings_.keyLength),
                                  win32::CRYPT_EXPORTABLE) == kOk)
                return kOk;
            setErrorWithLastError("Could not create new key");
            return kKeyNotGenerated;
        }
        // Any failure other than an existing name ends here with the thread's last error in the
        // text.
        if (win32::GetLastError() != win32::NTE_EXISTS) {
            setErrorWithLastError("Could not acquire CSP");
            return kKeyNotAcquired;
        }
        // An existing container is replaced only when the caller allows it and ReplaceKey is on. A
        // second collision after the deletion falls through to the "already exists" answer.
        if (mayReplace && settings_.replaceKey && !retried) {
            retried = true;
            // A failed deletion is answered with deleteKey's own code and text.
            if (const int32_t rc = deleteKey(container)) return rc;
            continue;
        }
        setErrorWithLastError("Could not create new key: a key with the same name already exists");
        return kKeyNotAcquired;
    }
}

int32_t CertMgrCore::generateKey(KeyProvider& provider, const char* container) noexcept {
    return makeKey(provider, container, true);
}

// The provider is local, so its handle is released when this call returns.
int32_t CertMgrCore::createKey(const char* container) noexcept {
    KeyProvider provider;
    return generateKey(provider, container);
}

// Acquiring with CRYPT_DELETEKEYSET is itself the deletion. No handle is used afterwards.
int32_t CertMgrCore::deleteKey(const char* container) noexcept {
    const bool machine = certSelection() && certSelection()->kind == 1;
    KeyProvider provider;
    const uint32_t flags = win32::CRYPT_DELETEKEYSET | (machine ? win32::CRYPT_MACHINE_KEYSET : 0);
    if (provider.acquire(settings_.csp.data(), container, flags, true) != kOk) {
        setErrorWithLastError("Could not delete key");
        return kKeyNotAcquired;
    }
    return kOk;
}

int32_t CertMgrCore::reportKey(const char* container) noexcept {
    KeyProvider provider;
    // A listing opens what it lists and never creates a container (a name that vanished or cannot be read
    // is reported as such, not made again empty).
    if (provider.acquire(settings_.csp.data(), container, 0, false) != kOk) {
        // A container that cannot be opened raises KeyList with zeros, adds no line and still
        // answers 0, so listKeys goes on with the next name.
        fireKeyList(container, 0, "", 0);
        return kOk;
    }
    // Checks both key specs, exchange (1) and signature (2). A spec without a key is skipped.
    for (uint32_t spec = win32::AT_KEYEXCHANGE; spec <= win32::AT_SIGNATURE; ++spec) {
        const win32::HCRYPTKEY key = provider.userKey(spec);
        if (!key) continue;
        win32::ALG_ID algorithm = 0;
        uint32_t size = sizeof algorithm;
        const char* name = "";
        // The algorithm name comes from the OID information for the ALG_ID. If either lookup
        // fails, the name stays "".
        if (win32::CryptGetKeyParam(key, win32::KP_ALGID, reinterpret_cast<uint8_t*>(&algorithm), &size, 0)) {
            const win32::CRYPT_OID_INFO* info = callBoundFunction<Crypt32Fn::CryptFindOIDInfo>(
                module(), win32::CRYPT_OID_INFO_ALGID_KEY, static_cast<const void*>(&algorithm), 0u);
            if (info && info->pszOID) name = oidToName(info->pszOID);
            if (!name) name = "";
        }
        uint32_t bits = 0;
        size = sizeof bits;
        // A length that cannot be read is reported as 0 bits.
        if (!win32::CryptGetKeyParam(key, win32::KP_KEYLEN, reinterpret_cast<uint8_t*>(&bits), &size, 0))
            bits = 0;
        // Builds one tab-separated line: container, spec, algorithm name, bit length in hex (2048
        // gives 800). Any append failure ends the listing with kOutOfMemory.
        if (list_.appendString(container) != kOk || list_.appendString("\t") != kOk ||
            list_.appendInt(int32_t(spec)) != kOk || list_.appendString("\t") != kOk ||
            list_.appendString(name) != kOk || list_.appendString("\t") != kOk ||
            list_.appendHex(bits) != kOk || list_.appendString("\r\n") != kOk)
            return kOutOfMemory;
        // The event is raised after the line has been appended, so a listener reading the list
        // text already sees this key.
        fireKeyList(container, int32_t(spec), name, int32_t(bits));
    }
    return kOk;
}

int32_t CertMgrCore::listKeys() noexcept {
    KeyProvider enumerator;
    // A verify context needs no container, which is enough to enumerate container names.
    if (enumerator.acquire(settings_.csp.data(), nullptr, win32::CRYPT_VERIFYCONTEXT, true) != kOk) {
        setErrorWithLastError("Could not acquire CSP");
        return kKeyNotAcquired;
    }
    // The list is emptied only after the provider was acquired, so a failed acquire leaves the
    // previous list text.
    list_.clear();
    char name[kEnumBufferSize];
    // The first call uses CRYPT_FIRST and every later call 0. The loop ends when CryptGetProvParam
    // reports no further name.
    uint32_t flag = win32::CRYPT_FIRST;
    for (;;) {
        // One byte less than the buffer is offered, leaving room for the terminator written below.
        uint32_t size = kEnumBufferSize - 1;
        if (!win32::CryptGetProvParam(enumerator.handle(), win32::PP_ENUMCONTAINERS,
                                      reinterpret_cast<uint8_t*>(name), &size, flag))
            break;
        flag = 0;
        // The terminator goes at the reported size, clamped into the buffer.
        name[size < kEnumBufferSize ? size : kEnumBufferSize - 1] = 0;
        // The first nonzero result of reportKey stops the enumeration and is returned.
        if (const int32_t rc = reportKey(name)) return rc;
    }
    return kOk;
}

}  // namespace dorvane::components
