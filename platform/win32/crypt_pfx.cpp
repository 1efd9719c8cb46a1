// PFX (PKCS #12) import and export on OpenSSL. Imported keys go into volatile key containers, so a PFX store
// that is dropped leaves nothing behind; exports use OpenSSL 3's default algorithms (AES-256-CBC with
// PBKDF2 for keys and certificates, an HMAC-SHA-256 MAC).
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <cstring>
#include <optional>

#include "platform/win32/codepage.h"
#include "platform/win32/crypt_certs.h"
#include "platform/win32/errors.h"

namespace win32 {
namespace {

using certs::Bytes;

// Deleters that let unique_ptr free OpenSSL objects on every early return below; Certificate and
// Key are built on the last two, and the PKCS12 one is named where a PKCS12 is owned.
struct Pkcs12Free {
    void operator()(PKCS12* p) const { PKCS12_free(p); }
};
struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
struct KeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Certificate = std::unique_ptr<X509, X509Free>;
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// Older exports protect certificates with RC2, which only OpenSSL's legacy provider has. Loading a provider
// explicitly ends the implicit default one, so both are loaded, once, and held for the process.
struct Providers {
    // The two handles are held only so both providers stay loaded for the life of the process;
    // nothing unloads them, and either is null when its load failed.
    OSSL_PROVIDER* defaults;
    OSSL_PROVIDER* legacy;
};
const Providers& loadLegacyProvider() {
    // The lambda runs once, on the first call, under C++'s thread-safe static initialisation;
    // ERR_clear_error drops whatever a failed load queued, so it does not surface in later error
    // checks.
    static const Providers providers = [] {
        Providers loaded{OSSL_PROVIDER_load(nullptr, "default"), OSSL_PROVIDER_load(nullptr, "legacy")};
        ERR_clear_error();
        return loaded;
    }();
    return providers;
}

// A password as OpenSSL takes it: UTF-8, or null.
struct Password {
    // An empty optional is no password at all and reaches OpenSSL as null; an engaged empty string
    // is a non-null "" of length 0, and OpenSSL treats the two differently.
    std::optional<std::string> text;
    const char* get() const { return text ? text->c_str() : nullptr; }
    int length() const { return text ? static_cast<int>(text->size()) : 0; }
    // Every copy wipes its own bytes before the string frees them, including the copies made into
    // the candidate list during import.
    ~Password() {
        if (text) OPENSSL_cleanse(text->data(), text->size());
    }
};

// friendlyName and localKeyId stay empty when the bag carries none; import pairs a certificate
// with a key by localKeyId when both have one.
struct CertificateBag {
    Certificate certificate;
    std::string friendlyName;
    Bytes localKeyId;
};
struct KeyBag {
    Key key;
    std::string friendlyName;
    Bytes localKeyId;
};

// Empty when the attribute is absent or is not an OCTET STRING, which makes import fall back to
// matching by key pair.
Bytes localKeyIdOf(const PKCS12_SAFEBAG* bag) {
    const ASN1_TYPE* value = PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID);
    if (value == nullptr || value->type != V_ASN1_OCTET_STRING) return {};
    const ASN1_OCTET_STRING* id = value->value.octet_string;
    return Bytes(id->data, id->data + id->length);
}

// The returned text is allocated by OpenSSL, so it is copied into a std::string and freed here.
std::string friendlyNameOf(PKCS12_SAFEBAG* bag) {
    char* name = PKCS12_get_friendlyname(bag);
    if (name == nullptr) return {};
    std::string text = name;
    OPENSSL_free(name);
    return text;
}

// Collects the bags; 0, or ERROR_INVALID_PASSWORD when a shrouded key does not decrypt.
uint32_t collect(const STACK_OF(PKCS12_SAFEBAG) * bags, const Password& password,
                 std::vector<CertificateBag>& certificates, std::vector<KeyBag>& keys, int depth = 0) {
    // Besides a wrong password, an undecodable key or certificate and nesting past four levels
    // below the top return CRYPT_E_BAD_ENCODE; depth 5 is the first refused, so recursion stays
    // bounded.
    if (depth > 4) return CRYPT_E_BAD_ENCODE;
    for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
        PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
        // Bag types other than keys, certificates and nested contents fall to default and are
        // skipped without error.
        switch (PKCS12_SAFEBAG_get_nid(bag)) {
            case NID_keyBag:
            case NID_pkcs8ShroudedKeyBag: {
                Key key;
                // A plain keyBag holds unencrypted PKCS#8; only the shrouded kind needs the
                // password.
                if (PKCS12_SAFEBAG_get_nid(bag) == NID_keyBag) {
                    const PKCS8_PRIV_KEY_INFO* info = PKCS12_SAFEBAG_get0_p8inf(bag);
                    if (info != nullptr) key.reset(EVP_PKCS82PKEY(info));
                } else {
                    // Any decryption failure counts as a wrong password, which lets import retry
                    // with the other candidate.
                    PKCS8_PRIV_KEY_INFO* info = PKCS12_decrypt_skey(bag, password.get(), password.length());
                    if (info == nullptr) return ERROR_INVALID_PASSWORD;
                    key.reset(EVP_PKCS82PKEY(info));
                    PKCS8_PRIV_KEY_INFO_free(info);
                }
                if (!key) return CRYPT_E_BAD_ENCODE;
                keys.push_back({std::move(key), friendlyNameOf(bag), localKeyIdOf(bag)});
                break;
            }
            case NID_certBag: {
                // Certificate bags that do not hold an X.509 certificate are skipped, not
                // rejected.
                if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) break;
                Certificate certificate(PKCS12_SAFEBAG_get1_cert(bag));
                if (!certificate) return CRYPT_E_BAD_ENCODE;
                certificates.push_back({std::move(certificate), friendlyNameOf(bag), localKeyIdOf(bag)});
                break;
            }
            case NID_safeContentsBag:
                // A nested error returns at once; whatever was collected before it stays in the
                // vectors, which import clears before a retry.
                if (uint32_t error =
                        collect(PKCS12_SAFEBAG_get0_safes(bag), password, certificates, keys, depth + 1)) {
                    return error;
                }
                break;
            default:
                break;
        }
    }
    return 0;
}

uint32_t readPfx(PKCS12* p12, const Password& password, std::vector<CertificateBag>& certificates,
                 std::vector<KeyBag>& keys) {
    // Each authenticated safe is either plain data or password-encrypted; a safe of any other type
    // leaves bags null and is skipped with error still 0.
    STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12);
    if (safes == nullptr) return CRYPT_E_BAD_ENCODE;
    uint32_t error = 0;
    // The loop stops at the first safe that fails, and that error is returned.
    for (int i = 0; i < sk_PKCS7_num(safes) && error == 0; ++i) {
        PKCS7* safe = sk_PKCS7_value(safes, i);
        STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
        const int type = OBJ_obj2nid(safe->type);
        if (type == NID_pkcs7_data) {
            bags = PKCS12_unpack_p7data(safe);
            if (bags == nullptr) error = CRYPT_E_BAD_ENCODE;
        } else if (type == NID_pkcs7_encrypted) {
            // As with shrouded keys, an encrypted safe that does not open is reported as a wrong
            // password.
            bags = PKCS12_unpack_p7encdata(safe, password.get(), password.length());
            if (bags == nullptr) error = ERROR_INVALID_PASSWORD;
        }
        if (bags != nullptr) error = collect(bags, password, certificates, keys);
        sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    }
    sk_PKCS7_pop_free(safes, PKCS7_free);
    return error;
}

HCERTSTORE failStore(uint32_t error) {
    SetLastError(error);
    return nullptr;
}

// The friendly-name property is stored with its terminating NUL included.
std::u16string wideWithNul(const std::string& text) {
    std::u16string wide = utf8ToUtf16(text);
    wide.push_back(u'\0');
    return wide;
}

// UTF-16 as little-endian bytes, low byte first: u"A" plus its NUL becomes 41 00 00 00. Export
// decodes the property the same way.
Bytes bytesOf(const std::u16string& wide) {
    Bytes out;
    for (char16_t c : wide) {
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(static_cast<uint8_t>(c >> 8));
    }
    return out;
}

// The private key linked to a certificate when it may leave its container; null otherwise.
Key exportableKey(const certs::KeyLink& link) {
    // An empty provider name is passed as null rather than as an empty string.
    const std::string container = utf16ToUtf8(link.container);
    const std::string provider = utf16ToUtf8(link.provider);
    HCRYPTPROV handle = 0;
    // Of the stored flags, only CRYPT_MACHINE_KEYSET is forwarded.
    if (!CryptAcquireContextA(&handle, container.c_str(), provider.empty() ? nullptr : provider.c_str(),
                              link.type, link.flags & CRYPT_MACHINE_KEYSET)) {
        return nullptr;
    }
    Key key;
    HCRYPTKEY keyHandle = 0;
    if (CryptGetUserKey(handle, link.spec, &keyHandle)) {
        uint32_t size = 0;
        // The size query of a private key blob fails exactly when the key is not exportable.
        if (CryptExportKey(keyHandle, 0, PRIVATEKEYBLOB, CRYPT_BLOB_VER3, nullptr, &size)) {
            // Whatever is returned becomes owned by Key and is freed with EVP_PKEY_free.
            key.reset(cryptKeyPrivateKey(keyHandle));
        }
        CryptDestroyKey(keyHandle);
    }
    CryptReleaseContext(handle, 0);
    return key;
}

bool fail(uint32_t error) {
    SetLastError(error);
    return false;
}

}  // namespace

// Only CRYPT_EXPORTABLE and CRYPT_MACHINE_KEYSET are accepted; any other bit, or a blob with a
// size but no data, is E_INVALIDARG.
HCERTSTORE PFXImportCertStore(CRYPT_DATA_BLOB* pfx, const char16_t* password, uint32_t flags) {
    certs::registerCertificateTexts();
    if (pfx == nullptr || (pfx->cbData > 0 && pfx->pbData == nullptr) ||
        (flags & ~(CRYPT_EXPORTABLE | CRYPT_MACHINE_KEYSET)) != 0) {
        return failStore(E_INVALIDARG);
    }
    // Loaded before any decryption, so that RC2-protected safes can be opened.
    loadLegacyProvider();
    const unsigned char* cursor = pfx->pbData;
    // d2i takes a long, so an empty blob or one above INT32_MAX is never parsed and counts as a
    // bad encoding.
    std::unique_ptr<PKCS12, Pkcs12Free> p12(
        pfx->cbData == 0 || pfx->cbData > INT32_MAX
            ? nullptr
            : d2i_PKCS12(nullptr, &cursor, static_cast<long>(pfx->cbData)));
    // The cursor must land exactly on the end of the blob; trailing bytes after the PKCS12 are
    // rejected.
    if (!p12 || cursor != pfx->pbData + pfx->cbData) {
        ERR_clear_error();
        return failStore(CRYPT_E_BAD_ENCODE);
    }

    // A null password and an empty one stand for each other, as files made either way are in use.
    Password given;
    if (password != nullptr) given.text = utf16ToUtf8(password);
    Password chosen;
    // The given password is always tried first, then its counterpart: null gives {null, ""}, ""
    // gives {"", null}, and any other text gives just itself.
    std::vector<Password> candidates(1);
    candidates[0].text = given.text;
    if (!given.text) {
        candidates.emplace_back().text = std::string();
    } else if (given.text->empty()) {
        candidates.emplace_back();
    }
    const Password* working = nullptr;
    // With a MAC, the first candidate that verifies it is used for everything after; without one,
    // the first candidate is used and the second only as a fallback.
    if (PKCS12_mac_present(p12.get())) {
        for (const Password& candidate : candidates) {
            if (PKCS12_verify_mac(p12.get(), candidate.get(), candidate.length()) == 1) {
                // This pointer stays valid because candidates is not resized after this point.
                working = &candidate;
                break;
            }
        }
        if (working == nullptr) {
            ERR_clear_error();
            return failStore(ERROR_INVALID_PASSWORD);
        }
    } else {
        working = &candidates[0];
    }

    std::vector<CertificateBag> certificates;
    std::vector<KeyBag> keys;
    uint32_t error = readPfx(p12.get(), *working, certificates, keys);
    // The retry happens only when there is no MAC and the first candidate failed to decrypt; the
    // vectors are cleared so results from the first pass are not duplicated.
    if (error == ERROR_INVALID_PASSWORD && working == &candidates[0] && candidates.size() > 1 &&
        !PKCS12_mac_present(p12.get())) {
        certificates.clear();
        keys.clear();
        error = readPfx(p12.get(), candidates[1], certificates, keys);
    }
    ERR_clear_error();
    if (error != 0) return failStore(error);

    std::shared_ptr<certs::StoreState> state = certs::newMemoryStore();
    // Each key is linked to at most one certificate, which takes the first unused key that matches
    // it.
    std::vector<bool> keyUsed(keys.size(), false);
    for (CertificateBag& bag : certificates) {
        auto properties = std::make_shared<certs::Properties>();
        std::string friendlyName = bag.friendlyName;
        // The key: by local key id when both carry one, else by the key pair itself.
        for (size_t k = 0; k < keys.size(); ++k) {
            if (keyUsed[k]) continue;
            // When both sides carry an id, only the ids decide: a certificate with id 01 and a key
            // with id 02 never match, even if the key pair fits.
            const bool byId = !bag.localKeyId.empty() && !keys[k].localKeyId.empty();
            const bool match = byId ? bag.localKeyId == keys[k].localKeyId
                                    : X509_check_private_key(bag.certificate.get(), keys[k].key.get()) == 1;
            if (!match) continue;
            // Clears what X509_check_private_key left in the error queue during the search.
            ERR_clear_error();
            const int type = EVP_PKEY_get_base_id(keys[k].key.get());
            // Any other key type leaves the certificate without a key link, and the key stays
            // unused so another certificate may still take it.
            if (type != EVP_PKEY_RSA && type != EVP_PKEY_DSA) break;  // no provider here holds it
            const bool rsa = type == EVP_PKEY_RSA;
            // An RSA key goes to the enhanced RSA provider as an exchange key; a DSA key goes to
            // the DSS/DH provider as a signature key.
            const char* provider = rsa ? MS_ENHANCED_PROV_A : MS_ENH_DSS_DH_PROV_A;
            const uint32_t providerType = rsa ? PROV_RSA_FULL : PROV_DSS_DH;
            const uint32_t spec = rsa ? AT_KEYEXCHANGE : AT_SIGNATURE;
            std::shared_ptr<VolatileKeyContainer> container =
                createVolatileKeyContainer(provider, providerType, (flags & CRYPT_MACHINE_KEYSET) != 0, spec,
                                           keys[k].key.get(), (flags & CRYPT_EXPORTABLE) != 0);
            // This returns with whatever error the container call set; the store built so far is
            // released along with state.
            if (!container) return failStore(GetLastError());
            certs::KeyLink link{utf8ToUtf16(volatileKeyContainerName(*container)), utf8ToUtf16(provider),
                                providerType, flags & CRYPT_MACHINE_KEYSET, spec};
            properties->values[CERT_KEY_PROV_INFO_PROP_ID] = certs::encodeKeyLink(link);
            // The container is kept alive by the certificate's properties, next to the encoded
            // link that names it.
            properties->volatileKey = std::move(container);
            // The certificate's own friendly name wins; the key's name is used only when the
            // certificate has none.
            if (friendlyName.empty()) friendlyName = keys[k].friendlyName;
            keyUsed[k] = true;
            break;
        }
        if (!friendlyName.empty())
            properties->values[CERT_FRIENDLY_NAME_PROP_ID] = bytesOf(wideWithNul(friendlyName));
        unsigned char* der = nullptr;
        const int length = i2d_X509(bag.certificate.get(), &der);
        if (length <= 0) return failStore(CRYPT_E_BAD_ENCODE);
        // The DER is copied into Bytes for the store, so OpenSSL's buffer is freed right after.
        certs::addToMemoryStore(*state, Bytes(der, der + length), std::move(properties));
        OPENSSL_free(der);
    }
    return certs::openStoreHandle(std::move(state));
}

bool PFXExportCertStore(HCERTSTORE store, CRYPT_DATA_BLOB* pfx, const char16_t* password, uint32_t flags) {
    certs::registerCertificateTexts();
    if (pfx == nullptr) return fail(E_INVALIDARG);
    bool ok = false;
    auto certificates = certs::storeCertificates(store, ok);
    if (!ok) return false;
    Password secret;
    // A null password stays null for OpenSSL; it is not turned into an empty string.
    if (password != nullptr) secret.text = utf16ToUtf8(password);

    STACK_OF(PKCS12_SAFEBAG)* certificateBags = nullptr;
    STACK_OF(PKCS12_SAFEBAG)* keyBags = nullptr;
    STACK_OF(PKCS7)* safes = sk_PKCS7_new_null();
    bool built = safes != nullptr;
    // built turns false at the first failure; the loop then stops, and the MAC step below reports
    // CRYPT_E_BAD_ENCODE.
    for (auto& [encoded, properties] : certificates) {
        if (!built) break;
        const unsigned char* cursor = encoded.data();
        Certificate certificate(d2i_X509(nullptr, &cursor, static_cast<long>(encoded.size())));
        if (!certificate) {
            built = false;
            break;
        }
        std::string friendlyName;
        auto name = properties.values.find(CERT_FRIENDLY_NAME_PROP_ID);
        // The property is decoded as little-endian UTF-16 and trailing NULs are trimmed, so 41 00
        // 00 00 gives "A"; an odd last byte is ignored.
        if (name != properties.values.end() && name->second.size() >= 2) {
            std::u16string wide;
            for (size_t i = 0; i + 1 < name->second.size(); i += 2)
                wide.push_back(static_cast<char16_t>(name->second[i] | (name->second[i + 1] << 8)));
            while (!wide.empty() && wide.back() == u'\0') wide.pop_back();
            friendlyName = utf16ToUtf8(wide);
        }
        Key key;
        certs::KeyLink link;
        auto linked = properties.values.find(CERT_KEY_PROV_INFO_PROP_ID);
        // A key is added only when private keys are asked for, the link decodes and the key can
        // leave its container; a key that does not fit the certificate is dropped, and the
        // certificate is exported alone.
        if ((flags & EXPORT_PRIVATE_KEYS) != 0 && linked != properties.values.end() &&
            certs::decodeKeyLink(linked->second, link)) {
            key = exportableKey(link);
            if (key && X509_check_private_key(certificate.get(), key.get()) != 1) key.reset();
            ERR_clear_error();
        }
        // The SHA-1 of the certificate's DER becomes the local key id on both bags, which is what
        // import pairs them by.
        Bytes keyId = certs::sha1Of(encoded);
        PKCS12_SAFEBAG* bag = PKCS12_add_cert(&certificateBags, certificate.get());
        built = bag != nullptr &&
                (friendlyName.empty() || PKCS12_add_friendlyname_utf8(bag, friendlyName.c_str(), -1));
        if (built && key) {
            built = PKCS12_add_localkeyid(bag, keyId.data(), static_cast<int>(keyId.size())) == 1;
            // The key bag is shrouded with AES-256-CBC at OpenSSL's default iteration count, under
            // the same password as the rest.
            PKCS12_SAFEBAG* keyBag = built ? PKCS12_add_key(&keyBags, key.get(), 0, PKCS12_DEFAULT_ITER,
                                                            NID_aes_256_cbc, secret.get())
                                           : nullptr;
            built = keyBag != nullptr &&
                    PKCS12_add_localkeyid(keyBag, keyId.data(), static_cast<int>(keyId.size())) == 1 &&
                    (friendlyName.empty() || PKCS12_add_friendlyname_utf8(keyBag, friendlyName.c_str(), -1));
        }
    }
    // Certificates go into a password-encrypted safe; keys go into a plain data safe (nid -1),
    // since each key bag is already shrouded.
    if (built && certificateBags != nullptr)
        built =
            PKCS12_add_safe(&safes, certificateBags, NID_aes_256_cbc, PKCS12_DEFAULT_ITER, secret.get()) == 1;
    if (built && keyBags != nullptr) built = PKCS12_add_safe(&safes, keyBags, -1, 0, nullptr) == 1;
    std::unique_ptr<PKCS12, Pkcs12Free> p12(built ? PKCS12_add_safes(safes, 0) : nullptr);
    // The bag and safe stacks are freed here on every path, after p12 has been built from them.
    sk_PKCS12_SAFEBAG_pop_free(certificateBags, PKCS12_SAFEBAG_free);
    sk_PKCS12_SAFEBAG_pop_free(keyBags, PKCS12_SAFEBAG_free);
    sk_PKCS7_pop_free(safes, PKCS7_free);
    // One SHA-256 MAC over the whole file under the same password; a null salt of length 0 lets
    // OpenSSL pick the salt.
    if (!p12 || PKCS12_set_mac(p12.get(), secret.get(), secret.length(), nullptr, 0, PKCS12_DEFAULT_ITER,
                               EVP_sha256()) != 1) {
        ERR_clear_error();
        return fail(CRYPT_E_BAD_ENCODE);
    }
    unsigned char* der = nullptr;
    const int length = i2d_PKCS12(p12.get(), &der);
    if (length <= 0) return fail(CRYPT_E_BAD_ENCODE);
    const uint32_t size = static_cast<uint32_t>(length);
    bool result = true;
    // A null pbData is only a size query and still returns true; a buffer that is too small gets
    // the needed size and ERROR_MORE_DATA; otherwise the bytes are copied.
    if (pfx->pbData == nullptr) {
        pfx->cbData = size;
    } else if (pfx->cbData < size) {
        pfx->cbData = size;
        result = fail(ERROR_MORE_DATA);
    } else {
        std::memcpy(pfx->pbData, der, size);
        pfx->cbData = size;
    }
    // The DER holds the shrouded keys, so it is wiped before it is freed.
    OPENSSL_clear_free(der, static_cast<size_t>(length));
    return result;
}

}  // namespace win32
