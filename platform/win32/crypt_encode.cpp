// CryptEncodeObject, CryptDecodeObject and the key getters of a certificate; see crypt_encode.h.
#include "platform/win32/crypt_encode.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/win32/crypt_certs.h"
#include "platform/win32/crypt_der.h"
#include "platform/win32/crypt_records.h"
#include "platform/win32/errors.h"

namespace win32 {

using der::Bytes;
using records::fail;

namespace {

// The structure types this file handles; `other` covers everything it answers with
// ERROR_FILE_NOT_FOUND.
enum class StructType { other, publicKeyInfo, keyUsage, enhancedKeyUsage, requestToBeSigned };

// CryptoAPI passes predefined types as small numbers in the pointer, and others as OID texts.
StructType structTypeOf(const char* type) {
    // A pointer value of 0xFFFF or less is a predefined number and is compared by identity, never
    // dereferenced. Only key usage and enhanced key usage are also recognised by OID text.
    const auto number = reinterpret_cast<uintptr_t>(type);
    if (number <= 0xFFFF) {
        if (type == X509_PUBLIC_KEY_INFO) return StructType::publicKeyInfo;
        if (type == X509_KEY_USAGE) return StructType::keyUsage;
        if (type == X509_ENHANCED_KEY_USAGE) return StructType::enhancedKeyUsage;
        if (type == X509_CERT_REQUEST_TO_BE_SIGNED) return StructType::requestToBeSigned;
        return StructType::other;
    }
    if (std::strcmp(type, szOID_KEY_USAGE) == 0) return StructType::keyUsage;
    if (std::strcmp(type, szOID_ENHANCED_KEY_USAGE) == 0) return StructType::enhancedKeyUsage;
    return StructType::other;
}

// The BIT STRING content is the unused-bit count followed by the bytes. For example, one byte A0
// with 5 unused bits gives 03 02 05 A0, and an empty blob gives 03 01 00.
uint32_t encodeKeyUsage(const CRYPT_BIT_BLOB& bits, Bytes& out) {
    if (bits.cUnusedBits > 7 || (bits.cbData > 0 && bits.pbData == nullptr) ||
        (bits.cbData == 0 && bits.cUnusedBits != 0)) {
        return E_INVALIDARG;
    }
    Bytes content(1 + size_t{bits.cbData});
    content[0] = static_cast<uint8_t>(bits.cUnusedBits);
    if (bits.cbData > 0) std::memcpy(content.data() + 1, bits.pbData, bits.cbData);
    out = der::element(der::kBitString, content);
    return 0;
}

// The first identifier that fails to parse aborts with CRYPT_E_OID_FORMAT and leaves `out`
// unchanged. An empty list encodes as 30 00.
uint32_t encodeEnhancedKeyUsage(const CERT_ENHKEY_USAGE& usage, Bytes& out) {
    if (usage.cUsageIdentifier > 0 && usage.rgpszUsageIdentifier == nullptr) return E_INVALIDARG;
    Bytes content;
    for (uint32_t i = 0; i < usage.cUsageIdentifier; ++i) {
        Bytes oid;
        if (!der::oidContent(usage.rgpszUsageIdentifier[i], oid)) return CRYPT_E_OID_FORMAT;
        der::append(content, der::kOid, oid);
    }
    out = der::element(der::kSequence, content);
    return 0;
}

// A PKCS #10 request information taken apart.
struct Attribute {
    std::string oid;
    // Each value is the whole DER element: tag, length and content.
    std::vector<Bytes> values;
};
struct Request {
    uint32_t version = 0;
    // The whole Name element, header included.
    Bytes subject;
    records::KeyInfo key;
    std::vector<Attribute> attributes;
};

// Accepts a non-negative INTEGER of at most four value bytes. A fifth byte is allowed only as a
// leading 00 pad, so 02 05 00 FF FF FF FF is 4294967295.
bool smallUnsigned(const der::Element& element, uint32_t& out) {
    if (element.tag != der::kInteger || element.length == 0 || element.length > 5) return false;
    if (element.content[0] & 0x80) return false;  // negative
    if (element.length == 5 && element.content[0] != 0) return false;
    uint64_t value = 0;
    for (size_t i = 0; i < element.length; ++i) value = (value << 8) | element.content[i];
    if (value > UINT32_MAX) return false;
    out = static_cast<uint32_t>(value);
    return true;
}

bool parseRequestInfo(const der::Element& info, Request& out) {
    der::Reader fields(info);
    der::Element version, subject, key;
    // The fields must come in order: version, subject Name, then SubjectPublicKeyInfo.
    if (!fields.next(der::kInteger, version) || !smallUnsigned(version, out.version) ||
        !fields.next(der::kSequence, subject) || !fields.next(der::kSequence, key) ||
        !records::parseKeyInfo(key, out.key)) {
        return false;
    }
    out.subject.assign(subject.begin, subject.begin + subject.size);
    if (fields.atEnd()) return true;  // attributes are required, but some writers leave the empty set out
    der::Element attributes;
    // The attributes are the constructed context tag [0] and must be the last field.
    if (!fields.next(0xA0, attributes) || !fields.atEnd()) return false;
    der::Reader list(attributes);
    while (!list.atEnd()) {
        der::Element attribute, oid, values, value;
        if (!list.next(der::kSequence, attribute)) return false;
        der::Reader parts(attribute);
        Attribute parsed;
        // Each attribute must be exactly SEQUENCE { OID, SET }. An OID that will not turn into
        // text rejects the whole request.
        if (!parts.next(der::kOid, oid) || !der::oidText(oid.content, oid.length, parsed.oid) ||
            !parts.next(der::kSet, values) || !parts.atEnd()) {
            return false;
        }
        der::Reader items(values);
        while (!items.atEnd()) {
            if (!items.next(value)) return false;
            // Values of any tag are kept whole, in encoded order.
            parsed.values.emplace_back(value.begin, value.begin + value.size);
        }
        out.attributes.push_back(std::move(parsed));
    }
    return true;
}

// A signed request (SEQUENCE { info, algorithm, signature }) or its bare information.
bool parseRequest(const uint8_t* data, size_t size, Request& out) {
    // The bytes must be exactly one SEQUENCE. An INTEGER first inside it means the bare
    // information, which starts with the version. Otherwise the signed form is expected:
    // information, algorithm and BIT STRING signature, with the signature left unchecked.
    der::Reader whole(data, size);
    der::Element outer;
    if (!whole.next(der::kSequence, outer) || !whole.atEnd()) return false;
    der::Reader parts(outer);
    if (parts.peekTag() == der::kInteger) return parseRequestInfo(outer, out);
    der::Element info, algorithm, signature;
    return parts.next(der::kSequence, info) && parts.next(der::kSequence, algorithm) &&
           parts.next(der::kBitString, signature) && parts.atEnd() && parseRequestInfo(info, out);
}

void fillRequest(records::Flat& flat, const Request& request) {
    // Reservations are made in the same order and sizes whether or not they return usable
    // pointers; only the writes through them are skipped when a pointer is null.
    auto* info = flat.place<CERT_REQUEST_INFO>();
    auto* attributes = static_cast<CRYPT_ATTRIBUTE*>(
        flat.at(flat.reserve(sizeof(CRYPT_ATTRIBUTE) * request.attributes.size(), alignof(CRYPT_ATTRIBUTE))));
    uint8_t* subject = flat.copy(request.subject);
    // The key goes into the structure's own field, or a null target when the head was not placed.
    CERT_PUBLIC_KEY_INFO* key = info == nullptr ? nullptr : &info->SubjectPublicKeyInfo;
    flat.fillKeyInfo(key, request.key);
    for (size_t i = 0; i < request.attributes.size(); ++i) {
        const Attribute& attribute = request.attributes[i];
        auto* values = static_cast<CRYPT_ATTR_BLOB*>(flat.at(
            flat.reserve(sizeof(CRYPT_ATTR_BLOB) * attribute.values.size(), alignof(CRYPT_ATTR_BLOB))));
        char* oid = flat.copyText(attribute.oid);
        for (size_t j = 0; j < attribute.values.size(); ++j) {
            uint8_t* bytes = flat.copy(attribute.values[j]);
            if (values != nullptr) values[j] = {static_cast<uint32_t>(attribute.values[j].size()), bytes};
        }
        if (attributes != nullptr) {
            // An attribute with no values gets a null rgValue rather than the reserved empty
            // array.
            attributes[i] = {oid, static_cast<uint32_t>(attribute.values.size()),
                             attribute.values.empty() ? nullptr : values};
        }
    }
    if (info == nullptr) return;
    info->dwVersion = request.version;
    info->Subject = {static_cast<uint32_t>(request.subject.size()), subject};
    info->cAttribute = static_cast<uint32_t>(request.attributes.size());
    info->rgAttribute = request.attributes.empty() ? nullptr : attributes;
}

// A null array means no extensions. Entries without an OID are skipped, and the first match wins.
const CERT_EXTENSION* findExtension(const CERT_INFO& info, const char* oid) {
    if (info.rgExtension == nullptr) return nullptr;
    for (uint32_t i = 0; i < info.cExtension; ++i) {
        const char* name = info.rgExtension[i].pszObjId;
        if (name != nullptr && std::strcmp(name, oid) == 0) return &info.rgExtension[i];
    }
    return nullptr;
}

// The usage OIDs of an extended key usage value; false when it is malformed.
bool parseEnhancedKeyUsage(const DATA_BLOB& value, std::vector<std::string>& out) {
    // A null data pointer is read as an empty span, so the SEQUENCE check below fails.
    der::Reader whole(value.pbData, value.pbData == nullptr ? 0 : value.cbData);
    der::Element list, oid;
    if (!whole.next(der::kSequence, list) || !whole.atEnd()) return false;
    der::Reader items(list);
    while (!items.atEnd()) {
        std::string text;
        if (!items.next(der::kOid, oid) || !der::oidText(oid.content, oid.length, text)) return false;
        out.push_back(std::move(text));
    }
    return true;
}

}  // namespace

// Null arguments are reported as ERROR_INVALID_PARAMETER before the encoding type is looked at.
// Structure types handled only by the decoder or the signer, such as
// X509_CERT_REQUEST_TO_BE_SIGNED, fall to ERROR_FILE_NOT_FOUND here.
bool CryptEncodeObject(uint32_t encodingType, const char* structType, const void* structInfo,
                       uint8_t* encoded, uint32_t* encodedSize) {
    records::registerEncodeTexts();
    if (encodedSize == nullptr || structInfo == nullptr || structType == nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    if (!records::encodingTypeOk(encodingType)) return fail(E_INVALIDARG);
    Bytes out;
    uint32_t error = 0;
    switch (structTypeOf(structType)) {
        case StructType::publicKeyInfo:
            error = records::encodeKeyInfo(*static_cast<const CERT_PUBLIC_KEY_INFO*>(structInfo), out);
            break;
        case StructType::keyUsage:
            error = encodeKeyUsage(*static_cast<const CRYPT_BIT_BLOB*>(structInfo), out);
            break;
        case StructType::enhancedKeyUsage:
            error = encodeEnhancedKeyUsage(*static_cast<const CERT_ENHKEY_USAGE*>(structInfo), out);
            break;
        default:
            error = ERROR_FILE_NOT_FOUND;
    }
    if (error != 0) return fail(error);
    // The encoding is finished before the buffer is touched, so the size query and the copy see
    // the same bytes.
    return records::answerBytes(out, encoded, encodedSize);
}

// The request is parsed completely into owned copies before answerFlat runs, so a malformed input
// writes nothing. A null `encoded` passes the type check and then gives CRYPT_E_ASN1_BADTAG.
bool CryptDecodeObject(uint32_t encodingType, const char* structType, const uint8_t* encoded, uint32_t size,
                       uint32_t /*flags*/, void* structInfo, uint32_t* structInfoSize) {
    records::registerEncodeTexts();
    certs::registerCertificateTexts();
    if (structInfoSize == nullptr || structType == nullptr) return fail(ERROR_INVALID_PARAMETER);
    if (!records::encodingTypeOk(encodingType)) return fail(E_INVALIDARG);
    if (structTypeOf(structType) != StructType::requestToBeSigned) return fail(ERROR_FILE_NOT_FOUND);
    Request request;
    if (encoded == nullptr || !parseRequest(encoded, size, request)) return fail(CRYPT_E_ASN1_BADTAG);
    return records::answerFlat(structInfo, structInfoSize,
                               [&](records::Flat& flat) { fillRequest(flat, request); });
}

// Re-encodes the record to DER and lets OpenSSL decode it, so any key family OpenSSL knows is
// measured by its own bit count.
uint32_t CertGetPublicKeyLength(uint32_t encodingType, const CERT_PUBLIC_KEY_INFO* info) {
    records::registerEncodeTexts();
    certs::registerCertificateTexts();
    uint32_t error = 0;
    Bytes der;
    if (info == nullptr) {
        error = ERROR_INVALID_PARAMETER;
    } else if (!records::encodingTypeOk(encodingType)) {
        error = E_INVALIDARG;
    } else {
        error = records::encodeKeyInfo(*info, der);
    }
    int bits = 0;
    if (error == 0) {
        const unsigned char* cursor = der.data();
        // The key is freed whether or not decoding succeeded, since EVP_PKEY_free accepts null. A
        // key reporting no bits counts as undecodable.
        EVP_PKEY* key = d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der.size()));
        if (key != nullptr) bits = EVP_PKEY_get_bits(key);
        EVP_PKEY_free(key);
        if (bits <= 0) error = CRYPT_E_ASN1_BADTAG;
    }
    if (error != 0) {
        SetLastError(error);
        return 0;
    }
    return static_cast<uint32_t>(bits);
}

bool CertGetIntendedKeyUsage(uint32_t encodingType, const CERT_INFO* info, uint8_t* keyUsage, uint32_t size) {
    certs::registerCertificateTexts();
    if (info == nullptr || (keyUsage == nullptr && size > 0)) return fail(ERROR_INVALID_PARAMETER);
    if (!records::encodingTypeOk(encodingType)) return fail(E_INVALIDARG);
    const CERT_EXTENSION* extension = findExtension(*info, szOID_KEY_USAGE);
    // A certificate without the extension is a failure with the last error 0.
    if (extension == nullptr) return fail(0);
    const DATA_BLOB& value = extension->Value;
    der::Reader whole(value.pbData, value.pbData == nullptr ? 0 : value.cbData);
    der::Element bits;
    // The first content byte is the unused-bit count, so an empty content or a count above 7 is
    // malformed.
    if (!whole.next(der::kBitString, bits) || !whole.atEnd() || bits.length == 0 || bits.content[0] > 7) {
        return fail(CRYPT_E_ASN1_BADTAG);
    }
    // With size 0 the call only checks the extension. Otherwise the buffer is zeroed, then filled
    // with at most `size` bytes. For example, 03 02 05 A0 with size 2 gives A0 00.
    if (size > 0) {
        std::memset(keyUsage, 0, size);
        std::memcpy(keyUsage, bits.content + 1, std::min<size_t>(size, bits.length - 1));
    }
    return true;
}

bool CertGetEnhancedKeyUsage(PCCERT_CONTEXT certificate, uint32_t flags, CERT_ENHKEY_USAGE* usage,
                             uint32_t* usageSize) {
    records::registerEncodeTexts();
    certs::registerCertificateTexts();
    const certs::Context* context = certs::contextOf(certificate);
    // Returns here without calling fail, unlike the checks below.
    if (context == nullptr) return false;
    if (usageSize == nullptr) return fail(ERROR_INVALID_PARAMETER);
    if (flags & ~(CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG | CERT_FIND_PROP_ONLY_ENHKEY_USAGE_FLAG)) {
        return fail(E_INVALIDARG);
    }
    // Usage properties are never kept, so this flag finds nothing, even together with the
    // extension-only flag.
    if (flags & CERT_FIND_PROP_ONLY_ENHKEY_USAGE_FLAG) return fail(CRYPT_E_NOT_FOUND);
    const CERT_EXTENSION* extension = findExtension(context->info, szOID_ENHANCED_KEY_USAGE);
    if (extension == nullptr) return fail(CRYPT_E_NOT_FOUND);
    std::vector<std::string> oids;
    if (!parseEnhancedKeyUsage(extension->Value, oids)) return fail(CRYPT_E_ASN1_BADTAG);
    // Lays out the head, then the pointer array, then each OID text behind them. An empty list
    // leaves rgpszUsageIdentifier null.
    return records::answerFlat(usage, usageSize, [&](records::Flat& flat) {
        auto* head = flat.place<CERT_ENHKEY_USAGE>();
        auto* list = static_cast<char**>(flat.at(flat.reserve(sizeof(char*) * oids.size(), alignof(char*))));
        for (size_t i = 0; i < oids.size(); ++i) {
            char* text = flat.copyText(oids[i]);
            if (list != nullptr) list[i] = text;
        }
        if (head != nullptr) {
            head->cUsageIdentifier = static_cast<uint32_t>(oids.size());
            head->rgpszUsageIdentifier = oids.empty() ? nullptr : list;
        }
    });
}

}  // namespace win32
