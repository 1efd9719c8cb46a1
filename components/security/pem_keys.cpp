#include "components/security/pem_keys.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "components/runtime/crypt32_binding.h"
#include "components/runtime/result_codes.h"
#include "components/security/cert_files.h"
#include "components/security/cert_store.h"
#include "components/security/der_toolkit.h"
#include "components/security/key_blob.h"
#include "components/security/key_provider.h"
#include "components/security/pem_codec.h"
#include "components/security/random_source.h"
#include "components/security/ssh_keys.h"
#include "platform/win32/clock.h"
#include "platform/win32/errors.h"
#include "platform/win32/sysinfo.h"

namespace dorvane::components {
namespace {

constexpr uint32_t kRoom = 12000;  // the public key record, the signed placeholder and the PFX
constexpr uint64_t kFileTimeDay = 864000000000ULL;  // 100-ns units
constexpr uint32_t kSigningKeyBits = 2048;
constexpr int32_t kPfxPasswordBytes = 24;
constexpr const char* kSignatureOid = "1.2.840.113549.1.1.5";
constexpr const char* kNotDecoded = "The certificate could not be decoded";

// A buffer that may hold private key material or a password: zeroed before it goes.
struct SecretBuffer {
    StringBuffer bytes;
    ~SecretBuffer() { bytes.wipe(); }
};

// Aligned for the pointers CryptoAPI writes in front of the data.
struct alignas(8) RecordBuffer {
    uint8_t bytes[kRoom];
};

// The private key blob that signs every placeholder of this process: made once, on first use, by the
// provider's key generation (the system's random source); never written anywhere.
struct SigningKey {
    std::mutex mutex;
    SecretBuffer blob;
};

SigningKey& signingKey() {
    static SigningKey key;
    return key;
}

int32_t makeSigningBlob(StringBuffer& blob) noexcept {
    KeyProvider maker;
    if (maker.acquire(nullptr, nullptr, 0, true) != kOk) return kKeyNotAcquired;
    if (maker.generate(win32::AT_KEYEXCHANGE, kSigningKeyBits, win32::CRYPT_EXPORTABLE) != kOk)
        return kKeyNotGenerated;
    uint32_t size = 0;
    if (!win32::CryptExportKey(maker.key(), 0, win32::PRIVATEKEYBLOB, 0, nullptr, &size) || size == 0 ||
        size > kRoom)
        return kKeyNotGenerated;
    if (blob.setLength(int32_t(size)) != kOk) return kOutOfMemory;
    if (!win32::CryptExportKey(maker.key(), 0, win32::PRIVATEKEYBLOB, 0,
                               reinterpret_cast<uint8_t*>(blob.data()), &size)) {
        blob.wipe();
        blob.clear();
        return kKeyNotGenerated;
    }
    blob.setLength(int32_t(size));
    return kOk;
}

// A copy of the process's signing blob in `out`, made when there is none yet.
int32_t copySigningBlob(StringBuffer& out) noexcept {
    SigningKey& key = signingKey();
    std::lock_guard<std::mutex> lock(key.mutex);
    if (key.blob.bytes.isEmpty())
        if (int32_t rc = makeSigningBlob(key.blob.bytes)) return rc;
    return out.assign(key.blob.bytes.data(), key.blob.bytes.length());
}

// The key set of the temporary container: the machine's on systems that report version 5.0.
uint32_t temporaryKeySet() noexcept {
    win32::OSVERSIONINFOA version{};
    version.dwOSVersionInfoSize = sizeof version;
    if (win32::GetVersionExA(&version) && version.dwMajorVersion == 5 && version.dwMinorVersion == 0)
        return win32::CRYPT_MACHINE_KEYSET;
    return 0;
}

// Deletes the temporary container; the last error of the step that failed stays.
void deleteContainer(const char* name, const char* providerName, uint32_t providerType,
                     uint32_t keySet) noexcept {
    const uint32_t error = win32::GetLastError();
    win32::HCRYPTPROV unused = 0;
    win32::CryptAcquireContextA(&unused, name, providerName, providerType,
                                win32::CRYPT_DELETEKEYSET | keySet);
    win32::SetLastError(error);
}

// The memory store of `certificate` (with its key link) as PFX bytes under `password`. Null with the text
// left on the owner when a step fails.
bool exportThroughPfx(ComponentBase& owner, win32::PCCERT_CONTEXT certificate, const char* password,
                      StringBuffer& pfx) noexcept {
    const Module* m = owner.module();
    win32::HCERTSTORE memory = callBoundFunction<Crypt32Fn::CertOpenStore>(
        m, win32::CERT_STORE_PROV_MEMORY, 0u, uintptr_t(0), 0u, static_cast<const void*>(nullptr));
    if (!memory) {
        owner.setErrorWithLastError("Can't add certificate to store");
        return false;
    }
    bool done = false;
    if (!callBoundFunction<Crypt32Fn::CertAddCertificateContextToStore>(
            m, memory, certificate, win32::CERT_STORE_ADD_REPLACE_EXISTING,
            static_cast<win32::PCCERT_CONTEXT*>(nullptr))) {
        owner.setErrorWithLastError("Can't add certificate to store");
    } else {
        SecretBuffer wide;
        if (wide.bytes.assignWide(password, 0) == kOk && pfx.setLength(int32_t(kRoom)) == kOk) {
            win32::CRYPT_DATA_BLOB out{kRoom, reinterpret_cast<uint8_t*>(pfx.data())};
            done = callBoundFunction<Crypt32Fn::PFXExportCertStore>(m, memory, &out, wide.bytes.wideData(),
                                                                    win32::EXPORT_PRIVATE_KEYS);
            if (done) pfx.setLength(int32_t(out.cbData));
        } else {
            win32::SetLastError(win32::NTE_NO_MEMORY);
        }
        if (!done) {
            pfx.wipe();
            pfx.clear();
            owner.setErrorWithLastError("Can't export certificate");
        }
    }
    const uint32_t error = win32::GetLastError();
    callBoundFunction<Crypt32Fn::CertCloseStore>(m, memory, 0u);
    win32::SetLastError(error);
    return done;
}

bool contains(const void* data, int32_t length, const char* text) noexcept {
    return length > 0 && memmem(data, size_t(length), text, std::strlen(text)) != nullptr;
}

// Key texts of well-known forms that this library does not read: what the refusal names, or false when the
// data is none of them. `form` receives a text that names the form.
bool unsupportedKeyForm(const void* data, int32_t length, StringBuffer& form) noexcept {
    const char* named = nullptr;
    if (contains(data, length, "-----BEGIN ENCRYPTED PRIVATE KEY-----")) {
        named = "PKCS #8 encrypted private keys (BEGIN ENCRYPTED PRIVATE KEY) are not supported.";
    } else if (contains(data, length, "-----BEGIN PRIVATE KEY-----")) {
        named = "PKCS #8 private keys (BEGIN PRIVATE KEY) are not supported.";
    } else if (contains(data, length, "PuTTY-User-Key-File-3") && contains(data, length, "Encryption: ") &&
               !contains(data, length, "Encryption: none")) {
        named = "Encrypted PuTTY key files of version 3 are not supported.";
    }
    if (named) return form.assignString(named) == kOk;
    // An encrypted PEM body under a cipher the decoder does not know.
    for (const char* label : {"RSA PRIVATE KEY", "DSA PRIVATE KEY"}) {
        StringBuffer body;
        PemHeaderInfo info;
        if (pemDecode(body, label, data, length, nullptr, true, &info) == kPemNotFound) continue;
        body.wipe();
        if (info.cipher.isEmpty() || pemCipherSupported(info.cipher.data())) continue;
        return form.assignString("PEM keys encrypted with ") == kOk &&
               form.appendString(info.cipher.data()) == kOk &&
               form.appendString(" are not supported.") == kOk;
    }
    return false;
}

}  // namespace

int32_t loadPemPrivateKey(ComponentBase& owner, const void* data, int32_t length, const char* password,
                          StringBuffer& blob, bool* dss) noexcept {
    blob.wipe();
    blob.clear();
    if (dss) *dss = false;
    SecretBuffer der;
    int32_t rc = pemDecode(der.bytes, "RSA PRIVATE KEY", data, length, password, true);
    if (rc == kOk) rc = rsaDerToKeyBlob(der.bytes.data(), der.bytes.length(), blob);
    if (rc == kPemNotFound) {
        der.bytes.wipe();
        rc = pemDecode(der.bytes, "DSA PRIVATE KEY", data, length, password, true);
        if (rc == kOk) {
            if (dss) *dss = true;
            rc = dsaDerToKeyBlob(der.bytes.data(), der.bytes.length(), blob);
        }
    }
    bool sshDss = false;
    if (rc == kPemNotFound) {
        der.bytes.wipe();
        rc = pemDecode(der.bytes, "SSH2 ENCRYPTED PRIVATE KEY", data, length, password, true);
        if (rc == kOk)
            rc = readSsh2EncryptedKey(owner, der.bytes.data(), der.bytes.length(), password, blob, sshDss);
    }
    if (rc == kPemNotFound) rc = readPpkFile(owner, data, length, password, blob, sshDss);
    if (rc == kOk && dss) *dss = *dss || sshDss;
    if (rc == kPemNotFound) owner.setErrorText("Failed to decode PEM file.");
    if (rc != kOk) {
        // A form that is known but not read says so, instead of the failure of a reader it never fitted.
        StringBuffer form;
        if (unsupportedKeyForm(data, length, form)) {
            owner.setErrorText(form.data());
            win32::SetLastError(win32::ERROR_NOT_SUPPORTED);
            rc = kKeyFormatNotSupported;
        }
        blob.wipe();
        blob.clear();
    }
    return rc;
}

int32_t placeholderSigningModulus(StringBuffer& out) noexcept {
    out.clear();
    SecretBuffer blob;
    if (int32_t rc = copySigningBlob(blob.bytes)) return rc;
    // "RSA2" blob: the bit length at 12, the little-endian modulus from 20.
    const uint8_t* b = blob.bytes.bytes();
    const uint32_t bits =
        uint32_t(b[12]) | uint32_t(b[13]) << 8 | uint32_t(b[14]) << 16 | uint32_t(b[15]) << 24;
    const int32_t n = int32_t(bits / 8);
    if (20 + n > blob.bytes.length()) return kKeyNotGenerated;
    if (int32_t rc = out.setLength(n)) return rc;
    for (int32_t i = 0; i < n; ++i) out.data()[i] = char(b[20 + n - 1 - i]);
    return kOk;
}

int32_t makePemPlaceholderCertificate(ComponentBase& owner, win32::HCRYPTPROV provider, uint32_t keyKind,
                                      const win32::CERT_PUBLIC_KEY_INFO* publicKey,
                                      win32::PCCERT_CONTEXT& slot) noexcept {
    const Module* m = owner.module();
    StringBuffer name;
    if (int32_t rc = encodeX500Name(m, "CN=pem_cert", name)) return rc;

    win32::CERT_INFO info{};
    uint8_t serial[4] = {1, 0, 0, 0};
    info.dwVersion = 2;
    info.SerialNumber = {4, serial};
    info.SignatureAlgorithm.pszObjId = const_cast<char*>(kSignatureOid);
    info.Issuer = {uint32_t(name.length()), const_cast<uint8_t*>(name.bytes())};
    info.Subject = info.Issuer;
    win32::FILETIME now{};
    win32::GetSystemTimeAsFileTime(&now);
    info.NotBefore = now;
    const uint64_t end = ((uint64_t(now.dwHighDateTime) << 32) | now.dwLowDateTime) + kFileTimeDay;
    info.NotAfter.dwLowDateTime = uint32_t(end);
    info.NotAfter.dwHighDateTime = uint32_t(end >> 32);

    RecordBuffer record;
    if (publicKey) {
        info.SubjectPublicKeyInfo = *publicKey;
    } else {
        auto* exported = reinterpret_cast<win32::CERT_PUBLIC_KEY_INFO*>(record.bytes);
        uint32_t size = kRoom;
        if (!callBoundFunction<Crypt32Fn::CryptExportPublicKeyInfo>(
                m, provider, keyKind == win32::PROV_DSS ? win32::AT_SIGNATURE : win32::AT_KEYEXCHANGE,
                kCertEncoding, exported, &size)) {
            owner.setErrorWithLastError("Can't export public key");
            return kPlaceholderNotMade;
        }
        info.SubjectPublicKeyInfo = *exported;
    }

    SecretBuffer blob;
    KeyProvider signer;
    if (copySigningBlob(blob.bytes) != kOk || signer.acquire(nullptr, nullptr, 0, true) != kOk) {
        owner.setErrorWithLastError("Can't create provider for signing");
        return kPlaceholderNotMade;
    }
    win32::HCRYPTKEY key = 0;
    if (!win32::CryptImportKey(signer.handle(), blob.bytes.bytes(), uint32_t(blob.bytes.length()), 0, 0,
                               &key)) {
        owner.setErrorWithLastError("Could not import signing key");
        return kPlaceholderNotMade;
    }
    StringBuffer encoded;
    uint32_t size = kRoom;
    win32::CRYPT_ALGORITHM_IDENTIFIER algorithm{const_cast<char*>(kSignatureOid), {0, nullptr}};
    bool signedOk = encoded.setLength(int32_t(kRoom)) == kOk;
    if (signedOk)
        signedOk = callBoundFunction<Crypt32Fn::CryptSignAndEncodeCertificate>(
            m, signer.handle(), win32::AT_KEYEXCHANGE, win32::X509_ASN_ENCODING,
            win32::X509_CERT_TO_BE_SIGNED, static_cast<const void*>(&info), &algorithm,
            static_cast<const void*>(nullptr), reinterpret_cast<uint8_t*>(encoded.data()), &size);
    const uint32_t error = win32::GetLastError();
    win32::CryptDestroyKey(key);
    signer.release();
    if (!signedOk) {
        win32::SetLastError(error);
        owner.setErrorWithLastError("Can't encode certificate");
        return kPlaceholderNotMade;
    }
    return loadPemCertificate(owner, slot, encoded.data(), int32_t(size), false);
}

bool exportSelectionAsPfx(SocketBase& owner, StringBuffer& pfx, StringBuffer& password) noexcept {
    CertSelection& selection = *owner.certSelection();
    // The password is fresh for every round trip (hex of random bytes, the same text in every code page).
    uint8_t random[kPfxPasswordBytes];
    bool exported = false;
    password.wipe();
    password.clear();
    if (selection.requestedSubject.assignString("*") != kOk) {
        win32::SetLastError(win32::NTE_NO_MEMORY);
        owner.setErrorWithLastError("Can't export certificate");
    } else if (!systemRandom(random, kPfxPasswordBytes) ||
               password.appendHexBytes(random, kPfxPasswordBytes) != kOk) {
        win32::SetLastError(win32::NTE_FAIL);
        owner.setErrorWithLastError("Can't export certificate");
    } else {
        exported = exportThroughPfx(owner, selection.selected, password.data(), pfx);
    }
    std::memset(random, 0, sizeof random);
    return exported;
}

namespace {

win32::HCERTSTORE importInto(CertStore& stores, SocketBase& owner, const void* data, int32_t length,
                             const char* password) noexcept {
    CertSelection& selection = *owner.certSelection();
    uint32_t keySet = temporaryKeySet();

    // 2. The certificate, when the text holds one.
    bool placeholderNeeded = false;
    int32_t rc = loadPemCertificate(owner, selection.selected, data, length, true);
    if (rc == kPemNotFound)
        placeholderNeeded = true;
    else if (rc != kOk)
        return nullptr;

    // 3. The key, when the text holds one.
    SecretBuffer blob;
    bool dss = false;
    rc = loadPemPrivateKey(owner, data, length, password, blob.bytes, &dss);
    const bool haveKey = rc == kOk && blob.bytes.length() > 0;
    if (!haveKey && rc != kOk && rc != kPemNotFound) return nullptr;
    if (!haveKey && (placeholderNeeded || !selection.selected)) {
        owner.setErrorWithLastError(kNotDecoded);
        return nullptr;
    }

    // 4. The key goes into a temporary container linked to the certificate (or to a placeholder made for
    // it). The container's name carries a random number, never anything of this process's memory.
    char container[64] = "";
    const char* providerText = dss ? win32::MS_DEF_DSS_PROV_A : nullptr;
    uint32_t providerType = dss ? win32::PROV_DSS : win32::PROV_RSA_FULL;
    KeyProvider provider;
    if (haveKey) {
        uint32_t number = 0;
        if (!systemRandom(reinterpret_cast<uint8_t*>(&number), int32_t(sizeof number))) {
            win32::SetLastError(win32::NTE_FAIL);
            owner.setErrorWithLastError("Could not acquire provider");
            return nullptr;
        }
        std::snprintf(container, sizeof container, "pem_key_%u_%u", win32::GetTickCount(), number);
        const uint32_t spec = dss ? win32::AT_SIGNATURE : win32::AT_KEYEXCHANGE;
        if (provider.acquire(providerText, container, keySet, true) != kOk) {
            owner.setErrorWithLastError("Could not acquire provider");
            deleteContainer(container, providerText, providerType, keySet);
            deleteContainer(container, providerText, providerType, win32::CRYPT_MACHINE_KEYSET);
            return nullptr;
        }
        keySet = provider.acquiredFlags() & win32::CRYPT_MACHINE_KEYSET;
        providerType = provider.providerType();
        const auto fail = [&](const char* text) -> win32::HCERTSTORE {
            if (text) owner.setErrorWithLastError(text);
            provider.release();
            deleteContainer(container, providerText, providerType, keySet);
            return nullptr;
        };
        win32::HCRYPTKEY key = 0;
        if (!win32::CryptImportKey(provider.handle(), blob.bytes.bytes(), uint32_t(blob.bytes.length()), 0,
                                   win32::CRYPT_EXPORTABLE, &key))
            return fail("Could not import key");
        win32::CryptDestroyKey(key);
        if (placeholderNeeded) {
            if (makePemPlaceholderCertificate(owner, provider.handle(), providerType, nullptr,
                                              selection.selected) != kOk)
                return fail(nullptr);
            stores.notePlaceholder();
        }

        StringBuffer wideContainer;
        StringBuffer wideProvider;
        if (wideContainer.assignWide(container, 0) != kOk ||
            (providerText && wideProvider.assignWide(providerText, 0) != kOk)) {
            win32::SetLastError(win32::NTE_NO_MEMORY);
            return fail("Can't set key provider info");
        }
        win32::CRYPT_KEY_PROV_INFO link{};
        link.pwszContainerName = const_cast<char16_t*>(wideContainer.wideData());
        link.pwszProvName = providerText ? const_cast<char16_t*>(wideProvider.wideData()) : nullptr;
        link.dwProvType = providerType;
        link.dwFlags = keySet;
        link.dwKeySpec = spec;
        if (!callBoundFunction<Crypt32Fn::CertSetCertificateContextProperty>(
                owner.module(), selection.selected, win32::CERT_KEY_PROV_INFO_PROP_ID, 0u,
                static_cast<const void*>(&link)))
            return fail("Can't set key provider info");
        provider.release();
    }

    // 5. Through an in-memory PFX, so the caller receives an ordinary store.
    win32::HCERTSTORE store = nullptr;
    SecretBuffer pfxPassword;
    SecretBuffer pfx;
    const bool exported = exportSelectionAsPfx(owner, pfx.bytes, pfxPassword.bytes);
    // 6. The temporary container goes before the PFX is opened: the store's keys live in their own.
    if (haveKey) deleteContainer(container, providerText, providerType, keySet);
    if (exported)
        store = stores.importPfxBlob(pfx.bytes.data(), pfx.bytes.length(), pfxPassword.bytes.data());
    return store;
}

}  // namespace

win32::HCERTSTORE importPemPrivateKey(CertStore& stores, SocketBase& owner, const void* data, int32_t length,
                                      const char* password) noexcept {
    win32::HCERTSTORE store = importInto(stores, owner, data, length, password);
    return store ? store : dropSelection(owner);
}

win32::HCERTSTORE dropSelection(SocketBase& owner) noexcept {
    CertSelection& selection = *owner.certSelection();
    if (selection.selected) {
        const uint32_t error = win32::GetLastError();
        callBoundFunction<Crypt32Fn::CertFreeCertificateContext>(owner.module(), selection.selected);
        selection.selected = nullptr;
        win32::SetLastError(error);
    }
    return nullptr;
}

}  // namespace dorvane::components
