// Certificates and requests of the certificate manager: the to-be-signed record with its extensions, the
// self-signed and issued certificates and the PKCS #10 request, all signed by CryptoAPI with a container's
// key.
#include <cstdio>
#include <cstring>
#include <new>

#include "components/runtime/crypt32_binding.h"
#include "components/runtime/result_codes.h"
#include "components/security/cert_mgr_core.h"
#include "components/security/cert_store.h"
#include "components/security/der_toolkit.h"
#include "components/security/pem_codec.h"
#include "platform/win32/clock.h"
#include "platform/win32/errors.h"

namespace dorvane::components {
namespace {

// Fixed output room for a signed certificate. An encoding that does not fit makes the CryptoAPI
// call fail.
constexpr uint32_t kCertificateRoom = 3000;
// Room for the exported public-key structure together with the data its pointers refer to.
constexpr uint32_t kPublicKeyRoom = 2000;
constexpr uint32_t kCsrPublicKeyRoom = 1000;
constexpr uint32_t kRequestRoom = 2000;
// 86400 seconds times 10,000,000 ticks per second. With 365 days NotAfter lies 365 × 864000000000
// ticks after NotBefore.
constexpr uint64_t kFileTimeDay = 864000000000ULL;  // 100-ns units
// Upper bound on the random container names tried before giving up.
constexpr int32_t kContainerDraws = 16;
constexpr const char* kUsageNotEncoded = "Can't encode key usage extension.";

// A substring test, so "RSA-SHA256" or "sha256WithRSA" (after upper-casing) both match "SHA256".
bool contains(const char* text, const char* part) { return std::strstr(text, part) != nullptr; }

// Aligned for the pointers CryptoAPI writes in front of the data.
struct alignas(8) PublicKeyBuffer {
    // The buffer receives a CERT_PUBLIC_KEY_INFO header followed by its data, so it must be
    // aligned for that structure's pointers.
    uint8_t bytes[kPublicKeyRoom];
};

// CryptEncodeObject into `out`: the size first, then the encoding. 0 or 282.
int32_t encodeExtensionValue(const Module* m, const char* oid, const void* value, StringBuffer& out) {
    // The first call only measures. Zero or a size above INT32_MAX is refused because setLength
    // takes an int32_t.
    uint32_t size = 0;
    if (!callBoundFunction<Crypt32Fn::CryptEncodeObject>(m, kCertEncoding, oid, value,
                                                         static_cast<uint8_t*>(nullptr), &size) ||
        size == 0 || size > uint32_t(INT32_MAX))
        return kCertificateNotMade;
    if (out.setLength(int32_t(size)) != kOk) return kOutOfMemory;
    if (!callBoundFunction<Crypt32Fn::CryptEncodeObject>(m, kCertEncoding, oid, value,
                                                         reinterpret_cast<uint8_t*>(out.data()), &size))
        return kCertificateNotMade;
    // The second call may report fewer bytes than measured, so the length is set again to the real
    // size.
    out.setLength(int32_t(size));
    return kOk;
}

}  // namespace

const char* CertMgrCore::signatureAlgorithmOid(const char* name) noexcept {
    // Null or empty names give sha1WithRSAEncryption.
    if (!name || !*name) return "1.2.840.113549.1.1.5";
    StringBuffer upper;
    // If the upper-case copy cannot be made, the name is returned as the OID unchanged.
    if (upper.assignString(name) != kOk) return name;
    upper.toUpper();
    const char* u = upper.data();
    if (contains(u, "MD2")) return "1.2.840.113549.1.1.2";
    if (contains(u, "MD5")) return "1.2.840.113549.1.1.4";
    // Tests run in this order. Each returns a string literal, so the pointer outlives the local
    // buffer.
    if (contains(u, "SHA1") || contains(u, "SHA-1")) return "1.2.840.113549.1.1.5";
    if (contains(u, "SHA256") || contains(u, "SHA-256")) return "1.2.840.113549.1.1.11";
    if (contains(u, "SHA384") || contains(u, "SHA-384")) return "1.2.840.113549.1.1.12";
    if (contains(u, "SHA512") || contains(u, "SHA-512")) return "1.2.840.113549.1.1.13";
    return name;
}

int32_t CertMgrCore::buildCertificateInfo(CertificateRecord& record, const StringBuffer& subject,
                                          int32_t serial, const char* oid) noexcept {
    win32::CERT_INFO& info = record.info;
    info = win32::CERT_INFO{};
    // Version value 2 is X.509 version 3.
    info.dwVersion = 2;
    const uint32_t value = uint32_t(serial);
    // CryptoAPI serial numbers are little-endian: serial 0x01020304 is stored as 04 03 02 01.
    for (int i = 0; i < 4; ++i) record.serial[i] = uint8_t(value >> (8 * i));
    info.SerialNumber = {4, record.serial};
    if (record.oid.assignString(oid) != kOk) return kOutOfMemory;
    info.SignatureAlgorithm.pszObjId = record.oid.data();
    // Points at the caller's buffer, which must stay alive and unchanged until signing.
    info.Subject = {uint32_t(subject.length()), const_cast<uint8_t*>(subject.bytes())};
    win32::FILETIME now{};
    win32::GetSystemTimeAsFileTime(&now);
    info.NotBefore = now;
    const uint64_t start = (uint64_t(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    const uint64_t end = start + uint64_t(int64_t(settings_.validityDays)) * kFileTimeDay;
    info.NotAfter.dwLowDateTime = uint32_t(end);
    info.NotAfter.dwHighDateTime = uint32_t(end >> 32);

    const CustomExtensionList& custom = settings_.customExtensions;
    const bool withUsage = settings_.usageFlags != 0;
    const bool withExtendedUsage = settings_.extendedKeyUsage.length() > 0;
    // Example: two custom extensions, usage flags set and one EKU text give 4 slots.
    const int32_t total = custom.count() + (withUsage ? 1 : 0) + (withExtendedUsage ? 1 : 0);
    // Any array from an earlier build is released first, also when no extensions follow.
    record.extensions.reset();
    if (total == 0) return kOk;
    record.extensions.reset(new (std::nothrow) win32::CERT_EXTENSION[size_t(total)]);
    if (!record.extensions) return kOutOfMemory;
    int32_t n = 0;
    for (int32_t i = 0; i < custom.count(); ++i) {
        const CustomExtension* e = custom.at(i);
        // Borrows the settings' OID and value buffers without copying them.
        record.extensions[n++] = {const_cast<char*>(e->oid.data()),
                                  e->critical != 0,
                                  {uint32_t(e->value.length()), const_cast<uint8_t*>(e->value.bytes())}};
    }
    if (withUsage) {
        // Only the low byte of CertUsageFlags is encoded, as a one-byte bit string with no unused
        // bits declared.
        uint8_t bits = uint8_t(settings_.usageFlags);
        win32::CRYPT_BIT_BLOB blob{1, &bits, 0};
        if (int32_t rc = encodeExtensionValue(module(), win32::szOID_KEY_USAGE, &blob, record.keyUsage)) {
            // The usage text is set only for an encoding failure. An allocation failure returns
            // 200 without it.
            if (rc == kCertificateNotMade) setErrorText(kUsageNotEncoded);
            return rc;
        }
        record.extensions[n++] = {
            const_cast<char*>(win32::szOID_KEY_USAGE),
            false,
            {uint32_t(record.keyUsage.length()),
             record.keyUsage.bytes() ? const_cast<uint8_t*>(record.keyUsage.bytes()) : nullptr}};
    }
    if (withExtendedUsage) {
        // The list: pieces between commas, empty ones skipped, blanks kept. A usage beyond the room for 20
        // fails the extension rather than being dropped.
        StringBuffer pieces;
        // Works on a copy, because each comma is overwritten with a terminator.
        if (pieces.assign(settings_.extendedKeyUsage.data(), settings_.extendedKeyUsage.length()) != kOk)
            return kOutOfMemory;
        char* usages[kMaxExtendedKeyUsages];
        uint32_t count = 0;
        char* p = pieces.data();
        char* const end = p + pieces.length();
        // Example: "1.3.6.1.5.5.7.3.1,,1.3.6.1.5.5.7.3.2" yields two usages, the empty middle
        // piece being skipped. " x" keeps its leading blank.
        while (p < end) {
            char* comma = static_cast<char*>(std::memchr(p, ',', size_t(end - p)));
            if (!comma) comma = end;
            *comma = 0;
            if (comma > p) {
                if (count == kMaxExtendedKeyUsages) {
                    setErrorText(kUsageNotEncoded);
                    return kCertificateNotMade;
                }
                usages[count++] = p;
            }
            // Past the last piece p moves beyond end, which ends the loop.
            p = comma + 1;
        }
        win32::CERT_ENHKEY_USAGE list{count, usages};
        if (int32_t rc = encodeExtensionValue(module(), win32::szOID_ENHANCED_KEY_USAGE, &list,
                                              record.extendedKeyUsage)) {
            if (rc == kCertificateNotMade) setErrorText(kUsageNotEncoded);
            return rc;
        }
        record.extensions[n++] = {const_cast<char*>(win32::szOID_ENHANCED_KEY_USAGE),
                                  false,
                                  {uint32_t(record.extendedKeyUsage.length()),
                                   const_cast<uint8_t*>(record.extendedKeyUsage.bytes())}};
    }
    // Here n equals total, because each enabled branch filled exactly one slot.
    info.cExtension = uint32_t(n);
    info.rgExtension = record.extensions.get();
    return kOk;
}

int32_t CertMgrCore::drawContainerName(KeyProvider& provider, StringBuffer& name) noexcept {
    // A name of the random source, drawn again while it is taken: two certificates made within one tick,
    // or after a restart, never meet one another's container.
    for (int32_t draw = 0; draw < kContainerDraws; ++draw) {
        uint32_t number = 0;
        // A failed random draw ends the whole operation as kKeyNotGenerated rather than falling
        // back to another name.
        if (!random_(reinterpret_cast<uint8_t*>(&number), int32_t(sizeof number))) {
            setErrorWithLastError("Could not create new key");
            return kKeyNotGenerated;
        }
        char text[32];
        // Unpadded hex, e.g. 0x1a2b gives "qlnkey_0x1a2b".
        std::snprintf(text, sizeof text, "qlnkey_0x%x", number);
        if (name.assignString(text) != kOk) return kOutOfMemory;
        // Cleared before each attempt, so a collision text from the previous draw does not stay
        // behind a later success.
        clearError();
        // mayReplace is false, so a colliding container is never deleted, only avoided.
        const int32_t rc = makeKey(provider, text, false);
        // A new name is drawn only when the key could not be acquired and the thread's last error
        // is NTE_EXISTS. Success and every other failure are returned as they are.
        if (rc != kKeyNotAcquired || win32::GetLastError() != win32::NTE_EXISTS) return rc;
    }
    // All 16 names were taken.
    return kKeyNotAcquired;
}

int32_t CertMgrCore::linkKey(win32::PCCERT_CONTEXT context, const char* container, const char* providerName,
                             uint32_t providerType, uint32_t flags) noexcept {
    StringBuffer wideContainer;
    StringBuffer wideProvider;
    // A null provider name is left null in the link, and the property then names no provider.
    if (wideContainer.assignWide(container, 0) != kOk ||
        (providerName && wideProvider.assignWide(providerName, 0) != kOk))
        return kOutOfMemory;
    win32::CRYPT_KEY_PROV_INFO link{};
    link.pwszContainerName = const_cast<char16_t*>(wideContainer.wideData());
    link.pwszProvName = providerName ? const_cast<char16_t*>(wideProvider.wideData()) : nullptr;
    link.dwProvType = providerType;
    link.dwFlags = flags;
    // The key spec is the current CertKeyType, the same one used for generation and signing.
    link.dwKeySpec = uint32_t(settings_.keyType);
    if (!callBoundFunction<Crypt32Fn::CertSetCertificateContextProperty>(
            module(), context, win32::CERT_KEY_PROV_INFO_PROP_ID, 0u, static_cast<const void*>(&link))) {
        setErrorWithLastError("Can't set key provider info");
        return kCertificateNotMade;
    }
    return kOk;
}

int32_t CertMgrCore::issueCertificate(CertificateRecord& record, StringBuffer& out, uint32_t room) noexcept {
    CertSelection& selection = *certSelection();
    if (!selection.selected) {
        setErrorText("Can't issue certificate: no (Issuer) Certificate selected.");
        return kNoIssuerSelected;
    }
    // Borrows the selected certificate's subject bytes, so the selection must not change before
    // signing.
    record.info.Issuer = selection.selected->pCertInfo->Subject;
    win32::HCRYPTPROV issuer = 0;
    uint32_t spec = 0;
    bool mustFree = false;
    // CRYPT_ACQUIRE_CACHE_FLAG lets CryptoAPI keep the handle on the certificate. mustFree reports
    // whether this caller must release it.
    if (!callBoundFunction<Crypt32Fn::CryptAcquireCertificatePrivateKey>(
            module(), selection.selected, win32::CRYPT_ACQUIRE_CACHE_FLAG, static_cast<void*>(nullptr),
            &issuer, &spec, &mustFree)) {
        setErrorWithLastError("Can't acquire Issuer private key");
        return kIssuerKeyNotAcquired;
    }
    if (out.setLength(int32_t(room)) != kOk) return kOutOfMemory;
    uint32_t size = room;
    const bool signedOk = callBoundFunction<Crypt32Fn::CryptSignAndEncodeCertificate>(
        module(), issuer, spec, win32::X509_ASN_ENCODING, win32::X509_CERT_TO_BE_SIGNED,
        static_cast<const void*>(&record.info), &record.info.SignatureAlgorithm,
        static_cast<const void*>(nullptr), reinterpret_cast<uint8_t*>(out.data()), &size);
    // The signing error is saved because releasing the handle may overwrite the last error. It is
    // restored before the error text is made.
    const uint32_t error = win32::GetLastError();
    if (mustFree) win32::CryptReleaseContext(issuer, 0);  // only a handle the cache did not keep
    if (!signedOk) {
        out.clear();
        win32::SetLastError(error);
        setErrorWithLastError("Can't encode certificate");
        return kCertificateNotMade;
    }
    out.setLength(int32_t(size));
    return kOk;
}

int32_t CertMgrCore::createCertificate(const char* subject, int32_t serial, bool selfSigned) noexcept {
    CertSelection& selection = *certSelection();
    KeyProvider provider;
    StringBuffer container;
    win32::PCCERT_CONTEXT added = nullptr;
    win32::HCERTSTORE store = nullptr;
    CertStore stores(*this);
    // Each later step runs only while rc is 0. The first failure carries through to the selection
    // and the return.
    int32_t rc = drawContainerName(provider, container);
    if (rc == kOk) {
        StringBuffer subjectName;
        CertificateRecord record;
        StringBuffer encoded;
        PublicKeyBuffer publicKey;
        uint32_t keySize = kPublicKeyRoom;
        rc = encodeX500Name(module(), subject, subjectName);
        // Only a name-encoding failure becomes 280 with its text. Other codes, such as 200, pass
        // unchanged.
        if (rc == kX500NameNotEncoded) {
            setErrorWithLastError("Can't encode certificate subject");
            rc = kSubjectNotEncoded;
        }
        if (rc == kOk)
            rc = buildCertificateInfo(record, subjectName, serial,
                                      signatureAlgorithmOid(settings_.signatureAlgorithm.data()));
        if (rc == kOk) {
            // The structure's pointers refer to publicKey.bytes, so the copy in the record is
            // valid only while publicKey lives, which covers the signing.
            auto* info = reinterpret_cast<win32::CERT_PUBLIC_KEY_INFO*>(publicKey.bytes);
            if (callBoundFunction<Crypt32Fn::CryptExportPublicKeyInfo>(module(), provider.handle(),
                                                                       uint32_t(settings_.keyType),
                                                                       kCertEncoding, info, &keySize)) {
                record.info.SubjectPublicKeyInfo = *info;
            } else {
                setErrorWithLastError("Can't export public key");
                rc = kCertificateNotMade;
            }
        }
        if (rc == kOk && selfSigned) {
            // Self-signed: the issuer is the subject itself, signed with the new container's key.
            record.info.Issuer = record.info.Subject;
            uint32_t size = kCertificateRoom;
            if (encoded.setLength(int32_t(size)) != kOk) {
                rc = kOutOfMemory;
            } else if (callBoundFunction<Crypt32Fn::CryptSignAndEncodeCertificate>(
                           module(), provider.handle(), uint32_t(settings_.keyType), win32::X509_ASN_ENCODING,
                           win32::X509_CERT_TO_BE_SIGNED, static_cast<const void*>(&record.info),
                           &record.info.SignatureAlgorithm, static_cast<const void*>(nullptr),
                           reinterpret_cast<uint8_t*>(encoded.data()), &size)) {
                encoded.setLength(int32_t(size));
            } else {
                setErrorWithLastError("Can't encode certificate");
                rc = kCertificateNotMade;
            }
        } else if (rc == kOk) {
            // Otherwise the selected certificate's key signs, and its subject becomes the issuer.
            rc = issueCertificate(record, encoded, kCertificateRoom);
        }
        if (rc == kOk) {
            store = stores.openByType(selection.store.data(), selection.store.length(), selection.kind,
                                      selection.password.data(), false);
            if (!store) {
                clearError();
                setErrorWithLastError("The certificate store could not be opened.");
                // This returns before selectCertificate, so the selection is unchanged. The new
                // container and its key stay.
                return kStoreNotOpened;  // the selection stays as it was
            }
            if (!callBoundFunction<Crypt32Fn::CertAddEncodedCertificateToStore>(
                    module(), store, win32::X509_ASN_ENCODING, encoded.bytes(), uint32_t(encoded.length()),
                    win32::CERT_STORE_ADD_REPLACE_EXISTING, &added)) {
                added = nullptr;
                setErrorWithLastError("Can't add certificate to store");
                rc = kCertificateNotMade;
            }
        }
        // Uses the machine keyset flag under the same kind-1 rule as makeKey, so the link names
        // the keyset the key was made in.
        if (rc == kOk)
            rc = linkKey(added, container.data(), provider.providerName(), provider.providerType(),
                         selection.kind == 1 ? win32::CRYPT_MACHINE_KEYSET : 0);
    }
    // The stored certificate (none after a failure) becomes the selection; the container stays either way.
    const int32_t selected = stores.selectCertificate(rc == kOk ? added : nullptr, true);
    // The context returned by the add is freed only after selectCertificate has used it.
    if (added) callBoundFunction<Crypt32Fn::CertFreeCertificateContext>(module(), added);
    if (store) stores.close(store);
    // A failed step's code wins. Otherwise the answer is the selection's result.
    return rc != kOk ? rc : selected;
}

int32_t CertMgrCore::parseCsrSubject(const void* bytes, int32_t length, StringBuffer& out) noexcept {
    out.clear();
    const char* p = static_cast<const char*>(bytes);
    // Null bytes or a length of 0 or less leave no input, and the result is just an empty
    // SEQUENCE.
    const char* const end = p + (bytes && length > 0 ? length : 0);
    auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
    while (p < end) {
        const char* eq = static_cast<const char*>(std::memchr(p, '=', size_t(end - p)));
        if (!eq) {
            out.clear();
            return kCsrNotMade;
        }
        // A value ends at the next comma, so values cannot contain commas.
        const char* valueEnd = static_cast<const char*>(std::memchr(eq + 1, ',', size_t(end - eq - 1)));
        if (!valueEnd) valueEnd = end;
        const char* nameStart = p;
        const char* nameEnd = eq;
        while (nameStart < nameEnd && isBlank(*nameStart)) ++nameStart;
        while (nameEnd > nameStart && isBlank(nameEnd[-1])) --nameEnd;
        const char* valueStart = eq + 1;
        const char* valueStop = valueEnd;
        while (valueStart < valueStop && isBlank(*valueStart)) ++valueStart;
        while (valueStop > valueStart && isBlank(valueStop[-1])) --valueStop;
        StringBuffer name;
        StringBuffer attribute;
        if (name.assign(nameStart, int32_t(nameEnd - nameStart)) != kOk) return kOutOfMemory;
        int32_t rc = der::appendOid(attribute, kDerOid, name.data());
        if (rc == kOk)
            rc = der::appendBitString(attribute, kDerBitString, valueStart, int32_t(valueStop - valueStart));
        if (rc == kOk) rc = der::wrap(attribute, kDerSequence);
        if (rc == kOk) rc = der::wrap(attribute, kDerSet);
        if (rc == kOk) rc = out.appendBuffer(attribute);
        if (rc != kOk) {
            out.clear();
            // DER errors other than out of memory are answered as 280.
            return rc == kOutOfMemory ? kOutOfMemory : kSubjectNotEncoded;
        }
        // Steps past the comma. A trailing comma ends the loop rather than demanding another pair.
        p = valueEnd < end ? valueEnd + 1 : end;
    }
    if (const int32_t rc = der::wrap(out, kDerSequence)) {
        out.clear();
        return rc == kOutOfMemory ? kOutOfMemory : kSubjectNotEncoded;
    }
    return kOk;
}

int32_t CertMgrCore::createCsr(const char* subject, const char* container, StringBuffer& out) noexcept {
    out.clear();
    KeyProvider provider;
    // An existing container is opened without creating it. Only when that fails does generateKey
    // make one, replacing it with ReplaceKey.
    if (provider.acquire(settings_.csp.data(), container, 0, false) != kOk) {
        if (const int32_t rc = generateKey(provider, container)) return rc;
    }
    StringBuffer subjectName;
    // A set CSRSubjectHex takes precedence, and the subject argument is then ignored.
    if (settings_.csrSubject.length() > 0) {
        const int32_t rc =
            parseCsrSubject(settings_.csrSubject.data(), settings_.csrSubject.length(), subjectName);
        if (rc == kCsrNotMade) {
            // The invalid-X.500 code is set so the error text's suffix carries it.
            win32::SetLastError(win32::CRYPT_E_INVALID_X500_STRING);
            setErrorWithLastError("Can't parse certificate subject");
            return rc;
        }
        if (rc != kOk) {
            if (rc == kSubjectNotEncoded) {
                win32::SetLastError(win32::CRYPT_E_INVALID_X500_STRING);
                setErrorWithLastError("Can't encode certificate subject");
            }
            return rc;
        }
    } else if (const int32_t rc = encodeX500Name(module(), subject, subjectName)) {
        // A failure other than the name encoding, such as out of memory, is returned without a
        // text.
        if (rc != kX500NameNotEncoded) return rc;
        setErrorWithLastError("Can't encode certificate subject");
        return kSubjectNotEncoded;
    }
    PublicKeyBuffer publicKey;
    uint32_t keySize = kCsrPublicKeyRoom;
    auto* key = reinterpret_cast<win32::CERT_PUBLIC_KEY_INFO*>(publicKey.bytes);
    if (!callBoundFunction<Crypt32Fn::CryptExportPublicKeyInfo>(
            module(), provider.handle(), uint32_t(settings_.keyType), kCertEncoding, key, &keySize)) {
        setErrorWithLastError("Can't export public key");
        return kCertificateNotMade;
    }
    win32::CERT_REQUEST_INFO request{};
    // Version value 0 is PKCS #10 version 1.
    request.dwVersion = 0;
    request.Subject = {uint32_t(subjectName.length()), const_cast<uint8_t*>(subjectName.bytes())};
    request.SubjectPublicKeyInfo = *key;
    StringBuffer oid;
    if (oid.assignString(signatureAlgorithmOid(settings_.signatureAlgorithm.data())) != kOk)
        return kOutOfMemory;
    // The algorithm has no parameters.
    win32::CRYPT_ALGORITHM_IDENTIFIER algorithm{oid.data(), {0, nullptr}};
    StringBuffer encoded;
    uint32_t size = kRequestRoom;
    if (encoded.setLength(int32_t(size)) != kOk) return kOutOfMemory;
    if (!callBoundFunction<Crypt32Fn::CryptSignAndEncodeCertificate>(
            module(), provider.handle(), uint32_t(settings_.keyType), kCertEncoding,
            win32::X509_CERT_REQUEST_TO_BE_SIGNED, static_cast<const void*>(&request), &algorithm,
            static_cast<const void*>(nullptr), reinterpret_cast<uint8_t*>(encoded.data()), &size)) {
        setErrorWithLastError("Can't create CSR.");
        return kCsrNotMade;
    }
    // Armours only the size bytes actually written and returns the armour writer's result.
    return pemWriteArmour(out, "NEW CERTIFICATE REQUEST", encoded.data(), int32_t(size));
}

}  // namespace dorvane::components
