// Certificate contexts on OpenSSL: parsing into CERT_INFO, references and properties.
#include "platform/win32/crypt_certs.h"

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <ctime>
#include <unordered_set>

#include "platform/win32/errors.h"

namespace win32 {
namespace certs {
namespace {

// Message texts for the error codes this file sets; registerCertificateTexts hands them to
// registerMessageTexts exactly once.
constexpr MessageText kTexts[] = {
    {CRYPT_E_BAD_ENCODE, "An error occurred during encode or decode operation."},
    {CRYPT_E_NOT_FOUND, "Cannot find object or property."},
    {CRYPT_E_EXISTS, "The object or property already exists."},
    {CRYPT_E_ASN1_BADTAG, "ASN1 bad tag value met."},
    {E_ACCESSDENIED, "Access is denied."},
    {E_INVALIDARG, "The parameter is incorrect."},
    {ERROR_INVALID_PASSWORD, "The specified network password is not correct."},
};

// Every context handed out, so a stale or foreign pointer is refused instead of followed.
struct LiveContexts {
    std::mutex mutex;
    // Holds addresses only. A context's address enters the set at the end of parseCertificate and
    // leaves it just before CertFreeCertificateContext deletes it, so membership means the context
    // is still alive.
    std::unordered_set<const Context*> set;
};
LiveContexts& liveContexts() {
    // Allocated once and never deleted, so the set stays usable even if a context is freed while
    // other static objects are being destroyed.
    static auto* live = new LiveContexts;
    return *live;
}

// Deleter that lets a unique_ptr free a parsed X509 on every early return from parseCertificate.
struct X509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
};

// `encode` is one of OpenSSL's i2d functions, called through its own type.
template <typename T>
Bytes derOf(int (*encode)(const T*, unsigned char**), const T* object) {
    Bytes out;
    // A first call with a null output pointer only measures. Zero or a negative result returns
    // empty bytes.
    int length = encode(object, nullptr);
    if (length <= 0) return out;
    out.resize(static_cast<size_t>(length));
    // The i2d call advances the cursor it is given, so it gets a copy of out.data() rather than
    // the vector's own pointer.
    unsigned char* cursor = out.data();
    encode(object, &cursor);
    return out;
}

std::string oidText(const ASN1_OBJECT* object) {
    char buffer[128];
    // The final argument 1 asks for dotted numeric form, never a short name. The return value is
    // the full length even when the buffer was too small.
    int length = OBJ_obj2txt(buffer, sizeof(buffer), object, 1);
    if (length <= 0) return {};
    // A length of 128 or more means the text was cut off, so a second call is made with exact room
    // for the terminator, which is then trimmed.
    if (static_cast<size_t>(length) < sizeof(buffer)) return buffer;
    std::string text(static_cast<size_t>(length) + 1, '\0');
    OBJ_obj2txt(text.data(), length + 1, object, 1);
    text.resize(static_cast<size_t>(length));
    return text;
}

// The algorithm's parameters as DER; empty when absent.
Bytes parametersOf(const X509_ALGOR* algorithm) {
    const ASN1_OBJECT* object = nullptr;
    int type = 0;
    const void* value = nullptr;
    X509_ALGOR_get0(&object, &type, &value, algorithm);
    // Absent parameters give empty bytes, distinct from an explicit ASN.1 NULL, which encodes as
    // 05 00.
    if (type == V_ASN1_UNDEF || type == -1) return {};
    ASN1_TYPE* any = ASN1_TYPE_new();
    if (any == nullptr) return {};
    // set1 copies the value, so freeing `any` below leaves the certificate's algorithm intact.
    ASN1_TYPE_set1(any, type, value);
    Bytes der = derOf<ASN1_TYPE>(i2d_ASN1_TYPE, any);
    ASN1_TYPE_free(any);
    return der;
}

// The integer's DER content octets (leading zero kept, as encoded), least significant first.
Bytes serialOf(const ASN1_INTEGER* serial) {
    Bytes der = derOf<ASN1_INTEGER>(i2d_ASN1_INTEGER, serial);
    // Example: serial 0x0100 encodes as 02 02 01 00. The header is 2 bytes, so the content
    // reversed is {00, 01}.
    if (der.size() < 2) return {};
    size_t offset = 2;
    // Long-form length: 0x81 means one more length byte follows, so the content starts at offset
    // 3.
    if (der[1] & 0x80) offset += der[1] & 0x7F;
    if (offset > der.size()) return {};
    return Bytes(der.rbegin(), der.rend() - static_cast<std::ptrdiff_t>(offset));
}

bool fileTimeOf(const ASN1_TIME* time, FILETIME& out) {
    struct tm parts {};
    if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) return false;
    const int64_t seconds = static_cast<int64_t>(timegm(&parts));
    // 11644473600 is the number of seconds from 1601 to 1970, and FILETIME counts 100 ns ticks.
    // For example, 1970-01-01 gives 116444736000000000 ticks.
    const uint64_t ticks = static_cast<uint64_t>(seconds + 11644473600LL) * 10000000ULL;
    out.dwLowDateTime = static_cast<uint32_t>(ticks);
    out.dwHighDateTime = static_cast<uint32_t>(ticks >> 32);
    return true;
}

Bytes bitsOf(const ASN1_BIT_STRING* bits, uint32_t& unused) {
    unused = 0;
    if (bits == nullptr) return {};
    // The low three bits of flags hold the unused-bit count, but only when
    // ASN1_STRING_FLAG_BITS_LEFT is set. Otherwise the count stays 0.
    if (bits->flags & ASN1_STRING_FLAG_BITS_LEFT) unused = static_cast<uint32_t>(bits->flags & 0x07);
    return Bytes(bits->data, bits->data + bits->length);
}

Bytes nameOf(const X509_NAME* name) {
    const unsigned char* der = nullptr;
    size_t length = 0;
    // get0 returns a pointer into the name's cached encoding, which dies with the X509, so the
    // bytes are copied out.
    if (X509_NAME_get0_der(const_cast<X509_NAME*>(name), &der, &length) != 1) return {};
    return Bytes(der, der + length);
}

// The blob points into `bytes` and stays valid only while that vector is neither resized nor
// destroyed. An empty vector gives a null pointer.
DATA_BLOB blobOf(Bytes& bytes) {
    return {static_cast<uint32_t>(bytes.size()), bytes.empty() ? nullptr : bytes.data()};
}

// Lets callers write `return fail(code)` to set the thread's last error and report failure in one
// step.
bool fail(uint32_t error) {
    SetLastError(error);
    return false;
}

// Writes `bytes` to the caller's buffer under the size-query rules of the property calls.
bool answer(const uint8_t* bytes, size_t size, void* data, uint32_t* dataSize) {
    // A null buffer is a size query: the needed size is reported and the call succeeds.
    if (data == nullptr) {
        *dataSize = static_cast<uint32_t>(size);
        return true;
    }
    // Example: 20 bytes against *dataSize 16 sets *dataSize to 20 and fails with ERROR_MORE_DATA,
    // and nothing is copied.
    if (*dataSize < size) {
        *dataSize = static_cast<uint32_t>(size);
        return fail(ERROR_MORE_DATA);
    }
    if (size > 0) std::memcpy(data, bytes, size);
    *dataSize = static_cast<uint32_t>(size);
    return true;
}

void putU32(Bytes& out, uint32_t value) {
    // Little-endian, so 6 becomes 06 00 00 00.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}
bool getU32(const Bytes& in, size_t& at, uint32_t& value) {
    // Fails, leaving `at` unchanged, when fewer than 4 bytes remain.
    if (in.size() - at < 4 || at > in.size()) return false;
    value = 0;
    for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(in[at + i]) << (8 * i);
    at += 4;
    return true;
}
void putText(Bytes& out, const std::u16string& text) {
    putU32(out, static_cast<uint32_t>(text.size()));
    for (char16_t c : text) {
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(static_cast<uint8_t>(c >> 8));
    }
}
bool getText(const Bytes& in, size_t& at, std::u16string& text) {
    uint32_t count = 0;
    // The count is in UTF-16 units. Comparing against the remaining bytes divided by 2 avoids
    // overflowing count * 2.
    if (!getU32(in, at, count) || (in.size() - at) / 2 < count) return false;
    text.clear();
    for (uint32_t i = 0; i < count; ++i, at += 2) text += static_cast<char16_t>(in[at] | (in[at + 1] << 8));
    return true;
}

std::u16string wideText(const char16_t* text) { return text == nullptr ? std::u16string() : text; }

// The CRYPT_KEY_PROV_INFO with its two texts placed behind it in one buffer.
Bytes keyProvInfoBytes(const KeyLink& link) {
    // Layout is the struct, then the container text with a terminator, then the provider text with
    // a terminator. For a 2-unit container, the provider starts 6 bytes after the struct.
    const size_t head = sizeof(CRYPT_KEY_PROV_INFO);
    const size_t containerAt = head;
    const size_t providerAt = containerAt + (link.container.size() + 1) * sizeof(char16_t);
    const size_t total = providerAt + (link.provider.size() + 1) * sizeof(char16_t);
    // Zero fill supplies both terminators and leaves the struct fields zero.
    // CertGetCertificateContextProperty fills the struct once the bytes are in the caller's
    // buffer.
    Bytes out(total, 0);
    std::memcpy(out.data() + containerAt, link.container.data(), link.container.size() * sizeof(char16_t));
    std::memcpy(out.data() + providerAt, link.provider.data(), link.provider.size() * sizeof(char16_t));
    return out;
}

}  // namespace

void registerCertificateTexts() {
    static std::once_flag once;
    // call_once makes registration happen once even when several threads arrive together.
    std::call_once(once, [] { registerMessageTexts(kTexts, std::size(kTexts)); });
}

PropertySnapshot snapshot(Properties& properties) {
    // Copies under the lock so callers can read values without holding it. cachedKey is not part
    // of the snapshot.
    std::lock_guard<std::mutex> lock(properties.mutex);
    return {properties.values, properties.volatileKey};
}

Bytes encodeKeyLink(const KeyLink& link) {
    Bytes out;
    // Wire form is type, flags and spec as 4-byte little-endian values, then each text as a unit
    // count followed by 2-byte units.
    putU32(out, link.type);
    putU32(out, link.flags);
    putU32(out, link.spec);
    putText(out, link.container);
    putText(out, link.provider);
    return out;
}

bool decodeKeyLink(const Bytes& bytes, KeyLink& link) {
    size_t at = 0;
    // The && chain stops at the first short read, leaving `link` partly filled. The final check
    // rejects trailing bytes.
    return getU32(bytes, at, link.type) && getU32(bytes, at, link.flags) && getU32(bytes, at, link.spec) &&
           getText(bytes, at, link.container) && getText(bytes, at, link.provider) && at == bytes.size();
}

std::string encodePropertyText(const std::map<uint32_t, Bytes>& values) {
    static const char* digits = "0123456789abcdef";
    std::string text;
    // std::map iterates in ascending id order. Each line is the decimal id, a space and lowercase
    // hex, so an empty value gives "<id> \n".
    for (const auto& [id, bytes] : values) {
        text += std::to_string(id);
        text += ' ';
        for (uint8_t byte : bytes) {
            text += digits[byte >> 4];
            text += digits[byte & 0xF];
        }
        text += '\n';
    }
    return text;
}

bool decodePropertyText(const std::string& text, std::map<uint32_t, Bytes>& values) {
    // Accepts lowercase only, matching encodePropertyText.
    auto hexValue = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        // Every line, including the last, must end in '\n'. A missing final newline rejects the
        // whole text.
        if (end == std::string::npos) return false;
        size_t blank = text.find(' ', at);
        // The id must be 1 to 9 digits. That caps it at 999999999, so the uint32 accumulation
        // below cannot overflow.
        if (blank == std::string::npos || blank > end || blank == at || blank - at > 9) return false;
        uint32_t id = 0;
        for (size_t i = at; i < blank; ++i) {
            if (text[i] < '0' || text[i] > '9') return false;
            id = id * 10 + static_cast<uint32_t>(text[i] - '0');
        }
        // An odd number of hex digits cannot form whole bytes and is rejected.
        if ((end - blank - 1) % 2 != 0) return false;
        Bytes bytes;
        for (size_t i = blank + 1; i < end; i += 2) {
            int high = hexValue(text[i]), low = hexValue(text[i + 1]);
            if (high < 0 || low < 0) return false;
            bytes.push_back(static_cast<uint8_t>(high << 4 | low));
        }
        // A repeated id keeps the later line. `values` is not cleared first, and on failure it
        // keeps the lines decoded so far. Example: "6 02000000\n" sets id 6 to {02,00,00,00}.
        values[id] = std::move(bytes);
        at = end + 1;
    }
    return true;
}

Context* parseCertificate(const uint8_t* encoded, size_t size, uint32_t encodingType) {
    registerCertificateTexts();
    const unsigned char* cursor = encoded;
    // d2i_X509 takes a long length, so sizes above INT32_MAX are refused before the cast.
    std::unique_ptr<X509, X509Free> certificate(encoded == nullptr || size == 0 || size > INT32_MAX
                                                    ? nullptr
                                                    : d2i_X509(nullptr, &cursor, static_cast<long>(size)));
    // d2i advances the cursor past the parsed DER. Stopping short of the end means trailing bytes,
    // which are rejected.
    if (!certificate || cursor != encoded + size) {
        SetLastError(CRYPT_E_ASN1_BADTAG);
        return nullptr;
    }
    X509* x = certificate.get();
    auto context = std::make_unique<Context>();
    Context& c = *context;
    // The context owns copies of everything CERT_INFO points at. Those pointers refer to its own
    // members, which is why it lives on the heap and is never moved.
    c.encoded.assign(encoded, encoded + size);
    c.serial = serialOf(X509_get0_serialNumber(x));
    const X509_ALGOR* signature = X509_get0_tbs_sigalg(x);
    const ASN1_OBJECT* object = nullptr;
    // Only the OID is read here. The parameters come from parametersOf.
    X509_ALGOR_get0(&object, nullptr, nullptr, signature);
    c.signatureOid = oidText(object);
    c.signatureParameters = parametersOf(signature);
    c.issuer = nameOf(X509_get_issuer_name(x));
    c.subject = nameOf(X509_get_subject_name(x));

    X509_PUBKEY* publicKey = X509_get_X509_PUBKEY(x);
    ASN1_OBJECT* keyObject = nullptr;
    const unsigned char* keyBytes = nullptr;
    int keyLength = 0;
    X509_ALGOR* keyAlgorithm = nullptr;
    if (publicKey == nullptr ||
        X509_PUBKEY_get0_param(&keyObject, &keyBytes, &keyLength, &keyAlgorithm, publicKey) != 1) {
        SetLastError(CRYPT_E_ASN1_BADTAG);
        return nullptr;
    }
    c.publicKeyOid = oidText(keyObject);
    c.publicKeyParameters = parametersOf(keyAlgorithm);
    // keyBytes points into the X509 that is freed when this function returns, so the bytes are
    // copied.
    c.publicKeyBits.assign(keyBytes, keyBytes + keyLength);

    const ASN1_BIT_STRING* issuerUid = nullptr;
    const ASN1_BIT_STRING* subjectUid = nullptr;
    X509_get0_uids(x, &issuerUid, &subjectUid);
    uint32_t issuerUnused = 0, subjectUnused = 0;
    c.issuerUid = bitsOf(issuerUid, issuerUnused);
    c.subjectUid = bitsOf(subjectUid, subjectUnused);

    // This loop fills the OID and value storage completely. The second loop takes data() pointers
    // only afterwards, because push_back could reallocate and invalidate earlier pointers.
    const int count = X509_get_ext_count(x);
    for (int i = 0; i < count; ++i) {
        X509_EXTENSION* extension = X509_get_ext(x, i);
        c.extensionOids.push_back(oidText(X509_EXTENSION_get_object(extension)));
        const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(extension);
        // Only the OCTET STRING's content is kept, which is the extension's inner DER.
        c.extensionValues.emplace_back(value->data, value->data + value->length);
    }

    CERT_INFO& info = c.info;
    // X509_get_version returns the raw field, 0 for v1 and 2 for v3, which matches CERT_INFO's
    // numbering.
    info.dwVersion = static_cast<uint32_t>(X509_get_version(x));
    info.SerialNumber = blobOf(c.serial);
    info.SignatureAlgorithm = {c.signatureOid.data(), blobOf(c.signatureParameters)};
    info.Issuer = blobOf(c.issuer);
    info.Subject = blobOf(c.subject);
    // A bad validity time fails the whole parse. The unique_ptrs free both the context and the
    // X509.
    if (!fileTimeOf(X509_get0_notBefore(x), info.NotBefore) ||
        !fileTimeOf(X509_get0_notAfter(x), info.NotAfter)) {
        SetLastError(CRYPT_E_ASN1_BADTAG);
        return nullptr;
    }
    info.SubjectPublicKeyInfo.Algorithm = {c.publicKeyOid.data(), blobOf(c.publicKeyParameters)};
    info.SubjectPublicKeyInfo.PublicKey = {static_cast<uint32_t>(c.publicKeyBits.size()),
                                           c.publicKeyBits.empty() ? nullptr : c.publicKeyBits.data(), 0};
    if (const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(x)) {
        uint32_t unused = 0;
        // Only the unused-bit count is wanted. The copied bytes are discarded, since publicKeyBits
        // already holds them.
        bitsOf(bits, unused);
        info.SubjectPublicKeyInfo.PublicKey.cUnusedBits = unused;
    }
    DATA_BLOB issuerBlob = blobOf(c.issuerUid), subjectBlob = blobOf(c.subjectUid);
    info.IssuerUniqueId = {issuerBlob.cbData, issuerBlob.pbData, issuerUnused};
    info.SubjectUniqueId = {subjectBlob.cbData, subjectBlob.pbData, subjectUnused};
    for (int i = 0; i < count; ++i) {
        // X509_EXTENSION_get_critical's result is folded into a bool, with only positive values
        // counting as critical.
        c.extensions.push_back({c.extensionOids[i].data(),
                                X509_EXTENSION_get_critical(X509_get_ext(x, i)) > 0,
                                blobOf(c.extensionValues[i])});
    }
    info.cExtension = static_cast<uint32_t>(c.extensions.size());
    info.rgExtension = c.extensions.empty() ? nullptr : c.extensions.data();

    c.context.dwCertEncodingType = encodingType;
    c.context.pbCertEncoded = c.encoded.data();
    c.context.cbCertEncoded = static_cast<uint32_t>(c.encoded.size());
    c.context.pCertInfo = &c.info;
    // A fresh property set, shared with no store.
    c.properties = std::make_shared<Properties>();

    LiveContexts& live = liveContexts();
    std::lock_guard<std::mutex> lock(live.mutex);
    // The context is registered before ownership is released, so the pointer is recognised from
    // the moment it is returned.
    live.set.insert(context.get());
    return context.release();
}

Context* contextOf(PCCERT_CONTEXT pointer) {
    if (pointer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // CERT_CONTEXT is Context's first member, so the handed-out pointer is the object's own
    // address. It is not dereferenced until it is found in the set.
    auto* context = reinterpret_cast<Context*>(const_cast<CERT_CONTEXT*>(pointer));
    LiveContexts& live = liveContexts();
    std::lock_guard<std::mutex> lock(live.mutex);
    if (live.set.count(context) == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return context;
}

Bytes sha1Of(const Bytes& encoded) {
    // SHA-1 always yields 20 bytes, so the reported length is not used.
    Bytes digest(20);
    unsigned int length = 0;
    EVP_Digest(encoded.data(), encoded.size(), digest.data(), &length, EVP_sha1(), nullptr);
    return digest;
}

std::string subjectText(const Context& context) {
    CERT_NAME_BLOB subject = context.info.Subject;
    const uint32_t flags = CERT_X500_NAME_STR | CERT_NAME_STR_NO_PLUS_FLAG;
    // The first call, made with no buffer, returns the size including the terminator. The resize
    // below drops the terminator.
    uint32_t size = CertNameToStrA(X509_ASN_ENCODING, &subject, flags, nullptr, 0);
    std::string text(size, '\0');
    CertNameToStrA(X509_ASN_ENCODING, &subject, flags, text.data(), size);
    text.resize(std::strlen(text.c_str()));
    return text;
}

}  // namespace certs

using certs::Bytes;
using certs::Context;

PCCERT_CONTEXT CertCreateCertificateContext(uint32_t encodingType, const uint8_t* encoded, uint32_t size) {
    certs::registerCertificateTexts();
    // Accepts exactly two encoding values, plain X.509 or X.509 combined with PKCS #7.
    if (encodingType != X509_ASN_ENCODING && encodingType != (X509_ASN_ENCODING | PKCS_7_ASN_ENCODING)) {
        SetLastError(E_INVALIDARG);
        return nullptr;
    }
    Context* context = certs::parseCertificate(encoded, size, encodingType);
    // Returns the address of the first member, which contextOf maps back to the Context.
    return context == nullptr ? nullptr : &context->context;
}

PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT pointer) {
    Context* context = certs::contextOf(pointer);
    if (context == nullptr) return nullptr;
    // Returns the same pointer, and each duplicate needs its own free.
    context->references.fetch_add(1);
    return pointer;
}

bool CertFreeCertificateContext(PCCERT_CONTEXT pointer) {
    if (pointer == nullptr) return true;
    Context* context = certs::contextOf(pointer);
    if (context == nullptr) return true;
    // fetch_sub returns the earlier count, so only the call that drops it from 1 to 0 deletes.
    // Unknown pointers still report success.
    if (context->references.fetch_sub(1) != 1) return true;
    {
        certs::LiveContexts& live = certs::liveContexts();
        std::lock_guard<std::mutex> lock(live.mutex);
        // The context is erased before deletion so contextOf refuses its address from then on.
        live.set.erase(context);
    }
    delete context;
    return true;
}

bool CertGetCertificateContextProperty(PCCERT_CONTEXT pointer, uint32_t propId, void* data, uint32_t* size) {
    certs::registerCertificateTexts();
    Context* context = certs::contextOf(pointer);
    if (context == nullptr) return false;
    if (size == nullptr) return certs::fail(ERROR_INVALID_PARAMETER);
    // Works on a copy, so encoding and digesting run without holding the properties lock.
    certs::PropertySnapshot properties = certs::snapshot(*context->properties);
    auto found = properties.values.find(propId);
    switch (propId) {
        case CERT_SHA1_HASH_PROP_ID:
        case CERT_MD5_HASH_PROP_ID: {
            // A stored hash takes precedence over the computed one.
            if (found != properties.values.end())
                return certs::answer(found->second.data(), found->second.size(), data, size);
            uint8_t digest[EVP_MAX_MD_SIZE];
            unsigned int length = 0;
            // Computed from the encoded bytes on every call and never cached. MD5 gives 16 bytes
            // and SHA-1 gives 20.
            EVP_Digest(context->encoded.data(), context->encoded.size(), digest, &length,
                       propId == CERT_SHA1_HASH_PROP_ID ? EVP_sha1() : EVP_md5(), nullptr);
            return certs::answer(digest, length, data, size);
        }
        case CERT_KEY_PROV_INFO_PROP_ID: {
            certs::KeyLink link;
            if (found == properties.values.end() || !certs::decodeKeyLink(found->second, link))
                return certs::fail(CRYPT_E_NOT_FOUND);
            Bytes bytes = certs::keyProvInfoBytes(link);
            // A size query returns true with the needed size. A buffer that is too small returns
            // false with ERROR_MORE_DATA. Only a filled buffer goes on to the pointer setup below.
            if (!certs::answer(bytes.data(), bytes.size(), data, size) || data == nullptr) {
                return data == nullptr;
            }
            // The pointers refer to the caller's own buffer.
            auto* info = static_cast<CRYPT_KEY_PROV_INFO*>(data);
            auto* base = static_cast<uint8_t*>(data);
            info->pwszContainerName = reinterpret_cast<char16_t*>(base + sizeof(CRYPT_KEY_PROV_INFO));
            info->pwszProvName = reinterpret_cast<char16_t*>(base + sizeof(CRYPT_KEY_PROV_INFO) +
                                                             (link.container.size() + 1) * sizeof(char16_t));
            info->dwProvType = link.type;
            info->dwFlags = link.flags;
            info->cProvParam = 0;
            info->rgProvParam = nullptr;
            info->dwKeySpec = link.spec;
            return true;
        }
        case CERT_KEY_SPEC_PROP_ID: {
            uint32_t spec = 0;
            certs::KeyLink link;
            // The key link's spec wins over a stored property 6.
            auto linked = properties.values.find(CERT_KEY_PROV_INFO_PROP_ID);
            if (linked != properties.values.end() && certs::decodeKeyLink(linked->second, link)) {
                spec = link.spec;
            } else if (found != properties.values.end() && found->second.size() == 4) {
                // The spec is copied in native byte order, exactly as
                // CertSetCertificateContextProperty stored it.
                std::memcpy(&spec, found->second.data(), 4);
            } else {
                return certs::fail(CRYPT_E_NOT_FOUND);
            }
            return certs::answer(reinterpret_cast<const uint8_t*>(&spec), 4, data, size);
        }
        case CERT_FRIENDLY_NAME_PROP_ID:
            if (found == properties.values.end()) return certs::fail(CRYPT_E_NOT_FOUND);
            return certs::answer(found->second.data(), found->second.size(), data, size);
        default:
            return certs::fail(CRYPT_E_NOT_FOUND);
    }
}

// The flags argument is ignored.
bool CertSetCertificateContextProperty(PCCERT_CONTEXT pointer, uint32_t propId, uint32_t /*flags*/,
                                       const void* data) {
    certs::registerCertificateTexts();
    Context* context = certs::contextOf(pointer);
    if (context == nullptr) return false;
    Bytes value;
    switch (propId) {
        case CERT_KEY_PROV_INFO_PROP_ID:
            // Null data means delete, and value stays empty.
            if (data != nullptr) {
                const auto* info = static_cast<const CRYPT_KEY_PROV_INFO*>(data);
                certs::KeyLink link{certs::wideText(info->pwszContainerName),
                                    certs::wideText(info->pwszProvName), info->dwProvType, info->dwFlags,
                                    info->dwKeySpec};
                value = certs::encodeKeyLink(link);
            }
            break;
        case CERT_KEY_SPEC_PROP_ID:
            if (data != nullptr) {
                value.resize(4);
                // data is read as a 4-byte key spec.
                std::memcpy(value.data(), data, 4);
            }
            break;
        case CERT_SHA1_HASH_PROP_ID:
        case CERT_MD5_HASH_PROP_ID:
        case CERT_FRIENDLY_NAME_PROP_ID:
            if (data != nullptr) {
                const auto* blob = static_cast<const CRYPT_DATA_BLOB*>(data);
                // An empty blob with a null pointer is accepted and stores an empty value.
                if (blob->cbData > 0 && blob->pbData == nullptr) return certs::fail(E_INVALIDARG);
                value.assign(blob->pbData, blob->pbData + blob->cbData);
            }
            break;
        default:
            // Unsupported ids are refused before any property changes.
            return certs::fail(E_INVALIDARG);
    }
    {
        std::lock_guard<std::mutex> lock(context->properties->mutex);
        if (data == nullptr) {
            // Deleting a property that is absent is not an error.
            context->properties->values.erase(propId);
        } else {
            context->properties->values[propId] = std::move(value);
        }
        // A new key link ends any volatile container the old one held.
        if (propId == CERT_KEY_PROV_INFO_PROP_ID) context->properties->volatileKey.reset();
    }
    // A nonzero error from the store is reported as failure, but the in-memory change has already
    // been made.
    if (uint32_t error = certs::storePropertiesChanged(*context)) return certs::fail(error);
    return true;
}

}  // namespace win32
