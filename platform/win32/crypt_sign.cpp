// Signing with a container's key: CryptExportPublicKeyInfo, CryptSignAndEncodeCertificate and
// CryptAcquireCertificatePrivateKey; see crypt_encode.h.
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "platform/win32/codepage.h"
#include "platform/win32/crypt_certs.h"
#include "platform/win32/crypt_der.h"
#include "platform/win32/crypt_encode.h"
#include "platform/win32/crypt_md2.h"
#include "platform/win32/crypt_records.h"
#include "platform/win32/errors.h"

namespace win32 {

namespace certs {

// A provider handle cached on a certificate's properties, together with the key-link bytes it was
// opened from. The destructor releases the handle, so whichever shared owner goes last closes it.
struct CachedKeyProvider {
    HCRYPTPROV handle = 0;
    Bytes link;  // property 2 as it was when the handle was opened
    ~CachedKeyProvider() {
        if (handle != 0) CryptReleaseContext(handle, 0);
    }
};

}  // namespace certs

using der::Bytes;
using records::fail;

namespace {

// Deleter that lets Key own an EVP_PKEY and free it with EVP_PKEY_free.
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// The private key of `keySpec` in the provider's container; null with the last error set.
Key containerKey(HCRYPTPROV provider, uint32_t keySpec) {
    HCRYPTKEY handle = 0;
    // If CryptGetUserKey fails, the result is null and its last error stands. On success, the key
    // handle is destroyed once the EVP_PKEY has been taken from it.
    if (!CryptGetUserKey(provider, keySpec, &handle)) return nullptr;
    Key key(cryptKeyPrivateKey(handle));
    CryptDestroyKey(handle);
    return key;
}

// EVP_PKEY_is_a returns 1 on a match; any other result counts as no.
bool isDsa(EVP_PKEY* key) { return EVP_PKEY_is_a(key, "DSA") == 1; }
bool isRsa(EVP_PKEY* key) { return EVP_PKEY_is_a(key, "RSA") == 1; }

// One signing algorithm: its OID text, the digest function to sign with, and whether it needs a
// DSA key rather than an RSA key.
struct SignatureAlgorithm {
    const char* oid;
    const EVP_MD* (*digest)();  // null: MD2, which OpenSSL lacks and crypt_md2.h supplies
    bool dsa;
};
// The table that findAlgorithm searches. Only the first entry has a null digest, which sends it
// through signMd2. Only the last entry has dsa set.
constexpr SignatureAlgorithm kAlgorithms[] = {
    {"1.2.840.113549.1.1.2", nullptr, false},     {"1.2.840.113549.1.1.4", EVP_md5, false},
    {"1.2.840.113549.1.1.5", EVP_sha1, false},    {"1.2.840.113549.1.1.14", EVP_sha224, false},
    {"1.2.840.113549.1.1.11", EVP_sha256, false}, {"1.2.840.113549.1.1.12", EVP_sha384, false},
    {"1.2.840.113549.1.1.13", EVP_sha512, false}, {"1.2.840.10040.4.3", EVP_sha1, true},
};

// Linear strcmp search. A null or unknown OID gives null, which CryptSignAndEncodeCertificate
// turns into NTE_BAD_ALGID.
const SignatureAlgorithm* findAlgorithm(const char* oid) {
    if (oid == nullptr) return nullptr;
    for (const SignatureAlgorithm& algorithm : kAlgorithms)
        if (std::strcmp(algorithm.oid, oid) == 0) return &algorithm;
    return nullptr;
}

// AlgorithmIdentifier: RSA signatures carry NULL parameters, DSA ones none.
Bytes algorithmIdentifier(const SignatureAlgorithm& algorithm) {
    // The OID here always comes from kAlgorithms, which is why the result of oidContent is not
    // tested.
    Bytes oid, body;
    der::oidContent(algorithm.oid, oid);
    der::append(body, der::kOid, oid);
    // RSA entries get an explicit NULL element (tag plus zero length); DSA entries end after the
    // OID.
    if (!algorithm.dsa) der::append(body, der::kNull, nullptr, 0);
    return der::element(der::kSequence, body);
}

// blobOk allows a null pointer only when the length is 0. elementOk requires the bytes to be
// exactly one DER element, because issuer, subject and attribute values are copied in raw.
bool blobOk(const DATA_BLOB& blob) { return blob.cbData == 0 || blob.pbData != nullptr; }
bool elementOk(const DATA_BLOB& blob) { return der::isOneElement(blob.pbData, blob.cbData); }

// UTCTime for the years 1950 to 2049, GeneralizedTime otherwise (as certificates must carry them).
uint32_t encodeTime(const FILETIME& time, Bytes& out) {
    // FILETIME counts 100-ns ticks from 1601. Dividing by 10,000,000 gives seconds, and
    // subtracting 11644473600 moves the count to the Unix epoch. For example, 116444736000000000
    // ticks gives 0 seconds, which is 1970-01-01 and is written as UTCTime "700101000000Z".
    const uint64_t ticks = (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    const int64_t seconds = static_cast<int64_t>(ticks / 10000000ULL) - 11644473600LL;
    std::tm parts{};
    const time_t value = static_cast<time_t>(seconds);
    if (gmtime_r(&value, &parts) == nullptr) return CRYPT_E_BAD_ENCODE;
    const int year = parts.tm_year + 1900;
    // GeneralizedTime here is printed with a four-digit year, so years beyond 9999 are refused.
    if (year > 9999) return CRYPT_E_BAD_ENCODE;
    char text[32];
    // 2049 gives UTCTime "49…" and 2050 gives GeneralizedTime "2050…". 1949 also gives
    // GeneralizedTime.
    const bool utc = year >= 1950 && year < 2050;
    if (utc) {
        std::snprintf(text, sizeof(text), "%02d%02d%02d%02d%02d%02dZ", year % 100, parts.tm_mon + 1,
                      parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    } else {
        std::snprintf(text, sizeof(text), "%04d%02d%02d%02d%02d%02dZ", year, parts.tm_mon + 1, parts.tm_mday,
                      parts.tm_hour, parts.tm_min, parts.tm_sec);
    }
    der::append(out, utc ? der::kUtcTime : der::kGeneralizedTime, reinterpret_cast<const uint8_t*>(text),
                std::strlen(text));
    return 0;
}

void appendBits(Bytes& out, uint8_t tag, const CRYPT_BIT_BLOB& bits) {
    // The content starts with the unused-bit count byte, as in encodeKeyInfo.
    Bytes content{static_cast<uint8_t>(bits.cUnusedBits)};
    if (bits.cbData > 0) content.insert(content.end(), bits.pbData, bits.pbData + bits.cbData);
    der::append(out, tag, content);
}

// The same rules as encodeKeyInfo: a non-empty blob needs data, the count is at most 7, and an
// empty blob has a count of 0.
bool bitsOk(const CRYPT_BIT_BLOB& bits) {
    return (bits.cbData == 0 || bits.pbData != nullptr) && bits.cUnusedBits <= 7 &&
           (bits.cbData > 0 || bits.cUnusedBits == 0);
}

// Each extension becomes SEQUENCE { OID, BOOLEAN TRUE only when critical, OCTET STRING value },
// with FALSE left out as DER requires. The list is wrapped in a SEQUENCE and then in the
// context-specific constructed tag [3].
uint32_t encodeExtensions(const CERT_INFO& info, Bytes& out) {
    if (info.cExtension > 0 && info.rgExtension == nullptr) return E_INVALIDARG;
    Bytes list;
    for (uint32_t i = 0; i < info.cExtension; ++i) {
        const CERT_EXTENSION& extension = info.rgExtension[i];
        if (!blobOk(extension.Value)) return E_INVALIDARG;
        Bytes oid, body;
        if (!der::oidContent(extension.pszObjId, oid)) return CRYPT_E_OID_FORMAT;
        der::append(body, der::kOid, oid);
        // 01 01 FF is the DER encoding of BOOLEAN TRUE.
        if (extension.fCritical) body.insert(body.end(), {0x01, 0x01, 0xFF});
        der::append(body, der::kOctetString, extension.Value.pbData, extension.Value.cbData);
        der::append(list, der::kSequence, body);
    }
    out = der::element(0xA3, der::element(der::kSequence, list));
    return 0;
}

// Writes TBSCertificate in X.509 field order: version, serial, signature algorithm, issuer,
// validity, subject, key, unique ids, extensions. The first failure stops it with its error code.
uint32_t encodeCertificateInfo(const CERT_INFO& info, const SignatureAlgorithm& algorithm, Bytes& out) {
    const char* ownOid = info.SignatureAlgorithm.pszObjId;
    // The algorithm is written both inside the signed body and after it, so a non-empty OID in
    // CERT_INFO must equal the one used for signing. A null or empty OID takes the signing
    // algorithm.
    if (ownOid != nullptr && *ownOid != '\0' && std::strcmp(ownOid, algorithm.oid) != 0) return NTE_BAD_ALGID;
    // Keeping dwVersion at 2 or below lets it fit the one-byte INTEGER written below. Issuer and
    // subject are inserted raw, so each must be one element.
    if (info.dwVersion > 2 || !blobOk(info.SerialNumber) || !elementOk(info.Issuer) ||
        !elementOk(info.Subject) || !bitsOk(info.IssuerUniqueId) || !bitsOk(info.SubjectUniqueId)) {
        return E_INVALIDARG;
    }
    Bytes body;
    // Version 0 is the DER default and is left out. Version 2 gives A0 03 02 01 02.
    if (info.dwVersion > 0) {
        const Bytes version{der::kInteger, 0x01, static_cast<uint8_t>(info.dwVersion)};
        der::append(body, 0xA0, version);
    }
    der::append(body, der::kInteger, der::integerContent(info.SerialNumber.pbData, info.SerialNumber.cbData));
    der::appendRaw(body, algorithmIdentifier(algorithm));
    body.insert(body.end(), info.Issuer.pbData, info.Issuer.pbData + info.Issuer.cbData);
    Bytes validity;
    // NotBefore and then NotAfter are appended to the same buffer, which becomes the Validity
    // SEQUENCE.
    if (uint32_t error = encodeTime(info.NotBefore, validity)) return error;
    if (uint32_t error = encodeTime(info.NotAfter, validity)) return error;
    der::append(body, der::kSequence, validity);
    body.insert(body.end(), info.Subject.pbData, info.Subject.pbData + info.Subject.cbData);
    Bytes key;
    if (uint32_t error = records::encodeKeyInfo(info.SubjectPublicKeyInfo, key)) return error;
    der::appendRaw(body, key);
    // Tags 0x81 and 0x82 are primitive context tags [1] and [2]. Each is written only when its
    // blob has bytes.
    if (info.IssuerUniqueId.cbData > 0) appendBits(body, 0x81, info.IssuerUniqueId);
    if (info.SubjectUniqueId.cbData > 0) appendBits(body, 0x82, info.SubjectUniqueId);
    // With no extensions, the [3] wrapper is left out entirely rather than written empty.
    if (info.cExtension > 0) {
        Bytes extensions;
        if (uint32_t error = encodeExtensions(info, extensions)) return error;
        der::appendRaw(body, extensions);
    }
    out = der::element(der::kSequence, body);
    return 0;
}

// Writes CertificationRequestInfo: the version INTEGER, raw subject, key info, and the [0]
// attribute set, which is written even when it is empty.
uint32_t encodeRequestInfo(const CERT_REQUEST_INFO& info, Bytes& out) {
    if (!elementOk(info.Subject) || (info.cAttribute > 0 && info.rgAttribute == nullptr)) return E_INVALIDARG;
    Bytes body;
    Bytes version = der::integerContent(reinterpret_cast<const uint8_t*>(&info.dwVersion), 4);
    // A first content byte with its top bit set would read as a negative INTEGER, so a zero byte
    // is put in front.
    if (version[0] & 0x80) version.insert(version.begin(), 0);  // the version is unsigned
    der::append(body, der::kInteger, version);
    body.insert(body.end(), info.Subject.pbData, info.Subject.pbData + info.Subject.cbData);
    Bytes key;
    if (uint32_t error = records::encodeKeyInfo(info.SubjectPublicKeyInfo, key)) return error;
    der::appendRaw(body, key);
    // SET OF in DER: the members sorted by their encodings.
    std::vector<Bytes> attributes;
    for (uint32_t i = 0; i < info.cAttribute; ++i) {
        const CRYPT_ATTRIBUTE& attribute = info.rgAttribute[i];
        if (attribute.cValue > 0 && attribute.rgValue == nullptr) return E_INVALIDARG;
        Bytes oid, parts;
        if (!der::oidContent(attribute.pszObjId, oid)) return CRYPT_E_OID_FORMAT;
        std::vector<Bytes> values;
        for (uint32_t j = 0; j < attribute.cValue; ++j) {
            const CRYPT_ATTR_BLOB& value = attribute.rgValue[j];
            if (!elementOk(value)) return E_INVALIDARG;
            values.emplace_back(value.pbData, value.pbData + value.cbData);
        }
        // DER requires SET OF members in order of their encodings. Values are sorted inside each
        // attribute, and the attributes are sorted too.
        der::sortSetOf(values);
        Bytes set;
        for (const Bytes& value : values) der::appendRaw(set, value);
        der::append(parts, der::kOid, oid);
        der::append(parts, der::kSet, set);
        attributes.push_back(der::element(der::kSequence, parts));
    }
    der::sortSetOf(attributes);
    Bytes list;
    for (const Bytes& attribute : attributes) der::appendRaw(list, attribute);
    der::append(body, 0xA0, list);
    out = der::element(der::kSequence, body);
    return 0;
}

// SEQUENCE { toBeSigned, algorithm, BIT STRING signature }.
Bytes signedStructure(const Bytes& toBeSigned, const Bytes& algorithm, const Bytes& signature) {
    Bytes body = toBeSigned;
    der::appendRaw(body, algorithm);
    // The leading 0 is the BIT STRING's unused-bit count; signatures are whole bytes.
    Bytes bits{0};
    der::appendRaw(bits, signature);
    der::append(body, der::kBitString, bits);
    return der::element(der::kSequence, body);
}

// RSA PKCS #1 v1.5 over the DigestInfo of the MD2 digest (the hash's OID 1.2.840.113549.2.2, NULL
// parameters).
bool signMd2(EVP_PKEY* key, const Bytes& data, Bytes& signature) {
    // The DigestInfo is built by crypt_md2. Signing it with PKCS #1 padding and no digest step
    // gives the usual RSA signature for MD2.
    const Bytes digestInfo = md2::digestInfo(data.data(), data.size());
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(EVP_PKEY_CTX_new(key, nullptr),
                                                                        EVP_PKEY_CTX_free);
    size_t length = 0;
    // The first EVP_PKEY_sign call, with null output, asks for the maximum length. The second
    // fills the buffer, and the resize trims it to the real length.
    if (!context || EVP_PKEY_sign_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_sign(context.get(), nullptr, &length, digestInfo.data(), digestInfo.size()) != 1) {
        return false;
    }
    signature.resize(length);
    if (EVP_PKEY_sign(context.get(), signature.data(), &length, digestInfo.data(), digestInfo.size()) != 1)
        return false;
    signature.resize(length);
    return true;
}

bool sign(EVP_PKEY* key, const EVP_MD* digest, const Bytes& data, Bytes& signature) {
    // A null digest appears only in the MD2 entry, which is an RSA entry. The caller has already
    // checked that the key is RSA.
    if (digest == nullptr) return signMd2(key, data, signature);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    size_t length = 0;
    // The same two-call pattern as signMd2: ask for the length, then sign into the resized buffer.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, digest, nullptr, key) != 1 ||
        EVP_DigestSign(context.get(), nullptr, &length, data.data(), data.size()) != 1) {
        return false;
    }
    signature.resize(length);
    if (EVP_DigestSign(context.get(), signature.data(), &length, data.data(), data.size()) != 1) return false;
    signature.resize(length);
    return true;
}

}  // namespace

// Turns the container key into SubjectPublicKeyInfo DER through OpenSSL, parses it back into a
// KeyInfo, and lays a CERT_PUBLIC_KEY_INFO and its data into the caller's buffer with answerFlat.
bool CryptExportPublicKeyInfo(HCRYPTPROV provider, uint32_t keySpec, uint32_t encodingType,
                              CERT_PUBLIC_KEY_INFO* info, uint32_t* infoSize) {
    records::registerEncodeTexts();
    if (infoSize == nullptr) return fail(ERROR_INVALID_PARAMETER);
    if (!records::encodingTypeOk(encodingType)) return fail(E_INVALIDARG);
    Key key = containerKey(provider, keySpec);
    if (!key) return false;
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(key.get(), &der);
    records::KeyInfo parsed;
    const bool ok = length > 0 && records::parseKeyInfo(der, static_cast<size_t>(length), parsed);
    // The DER is freed before the result is checked, so a parse failure does not keep it.
    OPENSSL_free(der);
    if (!ok) return fail(NTE_BAD_KEY);
    // The lambda runs twice, once sizing and once writing. The structure is placed first at offset
    // 0, followed by the OID text, the parameters and the key bits.
    return records::answerFlat(info, infoSize, [&](records::Flat& flat) {
        auto* target = flat.place<CERT_PUBLIC_KEY_INFO>();
        flat.fillKeyInfo(target, parsed);
    });
}

bool CryptSignAndEncodeCertificate(HCRYPTPROV provider, uint32_t keySpec, uint32_t encodingType,
                                   const char* structType, const void* structInfo,
                                   const CRYPT_ALGORITHM_IDENTIFIER* signatureAlgorithm,
                                   const void* hashAuxInfo, uint8_t* encoded, uint32_t* encodedSize) {
    records::registerEncodeTexts();
    // hashAuxInfo must be null; anything else is refused as an invalid parameter.
    if (encodedSize == nullptr || structInfo == nullptr || signatureAlgorithm == nullptr ||
        hashAuxInfo != nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    if (!records::encodingTypeOk(encodingType)) return fail(E_INVALIDARG);
    // structType is compared as a pointer with the two constants. Any other value fails with
    // ERROR_FILE_NOT_FOUND.
    if (structType != X509_CERT_TO_BE_SIGNED && structType != X509_CERT_REQUEST_TO_BE_SIGNED) {
        return fail(ERROR_FILE_NOT_FOUND);
    }
    Key key = containerKey(provider, keySpec);
    if (!key) return false;
    const SignatureAlgorithm* algorithm = findAlgorithm(signatureAlgorithm->pszObjId);
    // The key type must match the algorithm: a DSA algorithm needs a DSA key, and every other
    // entry needs an RSA key. An unknown OID or a mismatch gives NTE_BAD_ALGID.
    if (algorithm == nullptr || (algorithm->dsa ? !isDsa(key.get()) : !isRsa(key.get()))) {
        return fail(NTE_BAD_ALGID);
    }
    Bytes toBeSigned;
    const uint32_t error =
        structType == X509_CERT_TO_BE_SIGNED
            ? encodeCertificateInfo(*static_cast<const CERT_INFO*>(structInfo), *algorithm, toBeSigned)
            : encodeRequestInfo(*static_cast<const CERT_REQUEST_INFO*>(structInfo), toBeSigned);
    if (error != 0) return fail(error);
    const Bytes algorithmId = algorithmIdentifier(*algorithm);

    // The largest signature the key makes sizes the answer before anything is signed.
    const int maxSignature = EVP_PKEY_get_size(key.get());
    if (maxSignature <= 0) return fail(NTE_BAD_KEY);
    const size_t bound =
        signedStructure(toBeSigned, algorithmId, Bytes(static_cast<size_t>(maxSignature), 0)).size();
    if (bound > UINT32_MAX) return fail(ERROR_NOT_ENOUGH_MEMORY);
    // A null buffer gets only the bound and returns true. A buffer shorter than the bound gets the
    // bound and ERROR_MORE_DATA.
    if (encoded == nullptr || *encodedSize < bound) {
        *encodedSize = static_cast<uint32_t>(bound);
        return encoded == nullptr ? true : fail(ERROR_MORE_DATA);
    }
    Bytes signature;
    // Any signing failure is reported as NTE_BAD_ALGID.
    if (!sign(key.get(), algorithm->digest ? algorithm->digest() : nullptr, toBeSigned, signature))
        return fail(NTE_BAD_ALGID);
    // The real encoding is no longer than the bound that was checked, so answerBytes writes it and
    // stores its actual size.
    return records::answerBytes(signedStructure(toBeSigned, algorithmId, signature), encoded, encodedSize);
}

// Decodes the CERT_KEY_PROV_INFO property, opens that container and checks that the key exists.
// With the cache flag, the handle is kept on the certificate's properties and reused while the
// property bytes stay the same.
bool CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT certificate, uint32_t flags, void* parameters,
                                       HCRYPTPROV* provider, uint32_t* keySpec, bool* callerMustFree) {
    records::registerEncodeTexts();
    certs::registerCertificateTexts();
    // The output is zeroed first, so every failure after this point leaves 0 in *provider.
    if (provider != nullptr) *provider = 0;
    certs::Context* context = certs::contextOf(certificate);
    if (context == nullptr) return false;
    if (provider == nullptr || parameters != nullptr) return fail(ERROR_INVALID_PARAMETER);
    if (flags & ~(CRYPT_ACQUIRE_CACHE_FLAG | CRYPT_ACQUIRE_USE_PROV_INFO_FLAG | CRYPT_ACQUIRE_SILENT_FLAG)) {
        return fail(NTE_BAD_FLAGS);
    }
    const bool cache = flags & CRYPT_ACQUIRE_CACHE_FLAG;
    certs::Properties& properties = *context->properties;
    Bytes linkBytes;
    {
        // The property is copied under the lock and decoded outside it.
        std::lock_guard<std::mutex> lock(properties.mutex);
        auto found = properties.values.find(CERT_KEY_PROV_INFO_PROP_ID);
        if (found != properties.values.end()) linkBytes = found->second;
    }
    certs::KeyLink link;
    // A missing or undecodable link gives CRYPT_E_NO_KEY_PROPERTY.
    if (linkBytes.empty() || !certs::decodeKeyLink(linkBytes, link)) return fail(CRYPT_E_NO_KEY_PROPERTY);
    // Writes the results; keySpec and callerMustFree are optional. The key spec comes from the
    // link.
    auto answer = [&](HCRYPTPROV handle, bool mustFree) {
        *provider = handle;
        if (keySpec != nullptr) *keySpec = link.spec;
        if (callerMustFree != nullptr) *callerMustFree = mustFree;
        return true;
    };
    if (cache) {
        std::lock_guard<std::mutex> lock(properties.mutex);
        // A cached handle is reused only when the link bytes equal those it was opened from, so a
        // changed link leads to a fresh open.
        if (properties.cachedKey && properties.cachedKey->link == linkBytes) {
            return answer(properties.cachedKey->handle, false);
        }
    }

    // Opened outside the properties' lock: it reads the key set from disk.
    const std::string container = utf16ToUtf8(link.container), providerName = utf16ToUtf8(link.provider);
    HCRYPTPROV opened = 0;
    // Of the link's flags, only CRYPT_MACHINE_KEYSET and CRYPT_SILENT are passed on. An empty
    // provider name is passed as null.
    if (!CryptAcquireContextA(&opened, container.c_str(),
                              providerName.empty() ? nullptr : providerName.c_str(), link.type,
                              link.flags & (CRYPT_MACHINE_KEYSET | CRYPT_SILENT))) {
        return false;
    }
    HCRYPTKEY check = 0;
    // Opening the container does not show that a key of this spec exists, so one is fetched and
    // destroyed. Its error is saved before CryptReleaseContext can change it.
    if (!CryptGetUserKey(opened, link.spec, &check)) {
        const uint32_t error = GetLastError();
        CryptReleaseContext(opened, 0);
        return fail(error);
    }
    CryptDestroyKey(check);
    // Without caching, the caller owns the handle and must release it.
    if (!cache) return answer(opened, true);

    auto fresh = std::make_shared<certs::CachedKeyProvider>();
    fresh->handle = opened;
    fresh->link = linkBytes;
    // Declared before the lock_guard, so it is destroyed after the lock is released. Its
    // destructor's CryptReleaseContext therefore runs outside the lock.
    std::shared_ptr<certs::CachedKeyProvider> replaced;  // released outside the lock
    std::lock_guard<std::mutex> lock(properties.mutex);
    // If another thread cached the same link in the meantime, this new handle is dropped and the
    // existing one is returned.
    if (properties.cachedKey && properties.cachedKey->link == linkBytes) {
        replaced = std::move(fresh);  // another thread cached the same link meanwhile
    } else {
        replaced = std::move(properties.cachedKey);
        properties.cachedKey = std::move(fresh);
    }
    // The returned handle belongs to the cache, so callerMustFree is false.
    return answer(properties.cachedKey->handle, false);
}

}  // namespace win32
