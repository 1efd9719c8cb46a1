// Public key information and buffer layout shared by the encoding half; see crypt_records.h.
#include "platform/win32/crypt_records.h"

#include <cstring>
#include <mutex>

#include "platform/win32/crypt_encode.h"

namespace win32::records {

namespace {

// Texts for the two error codes that this half raises. registerEncodeTexts hands them to
// registerMessageTexts.
constexpr MessageText kTexts[] = {
    {CRYPT_E_OID_FORMAT, "The object identifier is poorly formatted."},
    {CRYPT_E_NO_KEY_PROPERTY, "Cannot find the certificate and private key for decryption."},
};

}  // namespace

// Each public call in the encoding half calls this first. Registration happens once per process,
// even when several threads enter at the same moment.
void registerEncodeTexts() {
    static std::once_flag once;
    std::call_once(once, [] { registerMessageTexts(kTexts, std::size(kTexts)); });
}

// Sets the thread's last error and returns false, so a public call can end with `return
// fail(code);`.
bool fail(uint32_t error) {
    SetLastError(error);
    return false;
}

// X509_ASN_ENCODING alone or with PKCS_7_ASN_ENCODING passes. PKCS_7_ASN_ENCODING alone fails the
// first test, and any other bit fails the second.
bool encodingTypeOk(uint32_t encodingType) {
    return (encodingType & X509_ASN_ENCODING) != 0 &&
           (encodingType & ~(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING)) == 0;
}

uint32_t encodeKeyInfo(const CERT_PUBLIC_KEY_INFO& info, Bytes& out) {
    const CRYPT_BIT_BLOB& key = info.PublicKey;
    const DATA_BLOB& parameters = info.Algorithm.Parameters;
    // A key of zero bytes can carry no unused bits, and one byte has at most 7 unused bits. This
    // is the same rule that parseKeyInfo checks when reading.
    if (info.Algorithm.pszObjId == nullptr || key.cUnusedBits > 7 ||
        (key.cbData > 0 && key.pbData == nullptr) || (key.cbData == 0 && key.cUnusedBits != 0)) {
        return E_INVALIDARG;
    }
    // Parameters are copied as they stand, so they must be exactly one DER element. Otherwise the
    // AlgorithmIdentifier would be malformed.
    if (parameters.cbData > 0 && !der::isOneElement(parameters.pbData, parameters.cbData))
        return E_INVALIDARG;
    Bytes oid;
    if (!der::oidContent(info.Algorithm.pszObjId, oid)) return CRYPT_E_OID_FORMAT;
    Bytes algorithm;
    der::append(algorithm, der::kOid, oid);
    if (parameters.cbData > 0)
        algorithm.insert(algorithm.end(), parameters.pbData, parameters.pbData + parameters.cbData);
    Bytes bits;
    // BIT STRING content is the unused-bit count followed by the key bytes. For example, a 3-byte
    // key with 0 unused bits gives 4 content bytes.
    bits.reserve(key.cbData + 1);
    bits.push_back(static_cast<uint8_t>(key.cUnusedBits));
    if (key.cbData > 0) bits.insert(bits.end(), key.pbData, key.pbData + key.cbData);
    // The result is SEQUENCE { SEQUENCE { OID, parameters if any }, BIT STRING }.
    Bytes body = der::element(der::kSequence, algorithm);
    der::append(body, der::kBitString, bits);
    out = der::element(der::kSequence, body);
    return 0;
}

bool parseKeyInfo(const der::Element& element, KeyInfo& out) {
    if (element.tag != der::kSequence) return false;
    der::Reader body(element);
    der::Element algorithm, bits, oid;
    if (!body.next(der::kSequence, algorithm) || !body.next(der::kBitString, bits) || !body.atEnd())
        return false;
    der::Reader fields(algorithm);
    if (!fields.next(der::kOid, oid)) return false;
    KeyInfo info;
    if (!der::oidText(oid.content, oid.length, info.oid)) return false;
    // Anything after the OID must be exactly one element. It is kept whole, tag and length
    // included, so encodeKeyInfo can copy it back unchanged.
    if (!fields.atEnd()) {
        der::Element parameters;
        if (!fields.next(parameters) || !fields.atEnd()) return false;
        info.parameters.assign(parameters.begin, parameters.begin + parameters.size);
    }
    // The content needs its count byte, the count must be 7 or less, and a string with no key
    // bytes must have a count of 0.
    if (bits.length == 0 || bits.content[0] > 7 || (bits.length == 1 && bits.content[0] != 0)) return false;
    info.unusedBits = bits.content[0];
    info.bits.assign(bits.content + 1, bits.content + bits.length);
    // out is written only on success; on any failure it keeps its old value.
    out = std::move(info);
    return true;
}

bool parseKeyInfo(const uint8_t* data, size_t size, KeyInfo& out) {
    der::Reader reader(data, size);
    der::Element element;
    // The input must be a single element with nothing after it.
    return reader.next(element) && reader.atEnd() && parseKeyInfo(element, out);
}

size_t Flat::reserve(size_t size, size_t align) {
    // Rounds up to the next multiple of align: used_ 13 with align 8 gives offset 16, then used_
    // becomes 16 + size. Offsets advance the same way whether base_ is null or not, so the sizing
    // and writing passes agree.
    used_ = (used_ + align - 1) / align * align;
    const size_t offset = used_;
    used_ += size;
    return offset;
}

uint8_t* Flat::copy(const Bytes& bytes) {
    // An empty blob reserves nothing and yields a null pointer, so a zero-length field ends up
    // with a null pointer.
    if (bytes.empty()) return nullptr;
    auto* target = static_cast<uint8_t*>(at(reserve(bytes.size(), 1)));
    if (target != nullptr) std::memcpy(target, bytes.data(), bytes.size());
    return target;
}

char* Flat::copyText(const std::string& text) {
    // Reserves and copies size + 1 bytes so that the terminating NUL is included.
    auto* target = static_cast<char*>(at(reserve(text.size() + 1, 1)));
    if (target != nullptr) std::memcpy(target, text.c_str(), text.size() + 1);
    return target;
}

void Flat::fillKeyInfo(CERT_PUBLIC_KEY_INFO* target, const KeyInfo& info) {
    // All three copies are reserved before the null check, so a sizing pass still counts the data
    // even when no structure was placed.
    char* oid = copyText(info.oid);
    uint8_t* parameters = copy(info.parameters);
    uint8_t* bits = copy(info.bits);
    if (target == nullptr) return;
    target->Algorithm.pszObjId = oid;
    target->Algorithm.Parameters = {static_cast<uint32_t>(info.parameters.size()), parameters};
    target->PublicKey = {static_cast<uint32_t>(info.bits.size()), bits, info.unusedBits};
}

bool answerBytes(const Bytes& bytes, uint8_t* buffer, uint32_t* size) {
    // The size is reported in 32 bits, so a larger encoding fails with ERROR_NOT_ENOUGH_MEMORY.
    if (bytes.size() > UINT32_MAX) return fail(ERROR_NOT_ENOUGH_MEMORY);
    const auto needed = static_cast<uint32_t>(bytes.size());
    if (buffer == nullptr) {
        *size = needed;
        return true;
    }
    if (*size < needed) {
        *size = needed;
        return fail(ERROR_MORE_DATA);
    }
    // memcpy runs only when there are bytes, so an empty encoding with a null data pointer is
    // never passed to it.
    if (needed > 0) std::memcpy(buffer, bytes.data(), needed);
    *size = needed;
    return true;
}

}  // namespace win32::records
