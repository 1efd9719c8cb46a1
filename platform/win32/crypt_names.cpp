// X.500 name texts on OpenSSL's X509_NAME: a small parser for the text form, OpenSSL for the DER on both
// sides. See crypt.h for the text syntax and the contract of both calls.
#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/crypt.h"
#include "platform/win32/errors.h"

namespace win32 {
namespace {

constexpr MessageText kNameTexts[] = {
    {CRYPT_E_INVALID_X500_STRING,
     "The string contains an invalid X500 name attribute key, oid, value or delimiter."},
};

void registerNameTexts() {
    static const bool registered = (registerMessageTexts(kNameTexts, std::size(kNameTexts)), true);
    (void)registered;
}

constexpr const char* kEmailOid = "1.2.840.113549.1.9.1";
constexpr const char* kDomainComponentOid = "0.9.2342.19200300.100.1.25";

// The keys of the text form. The first key of an OID is the one written; later ones are only read.
struct NameKey {
    const char* key;
    const char* oid;
};
constexpr NameKey kKeys[] = {
    {"CN", "2.5.4.3"},           {"L", "2.5.4.7"},      {"O", "2.5.4.10"},
    {"OU", "2.5.4.11"},          {"C", "2.5.4.6"},      {"S", "2.5.4.8"},
    {"ST", "2.5.4.8"},           {"STREET", "2.5.4.9"}, {"E", kEmailOid},
    {"DC", kDomainComponentOid}, {"T", "2.5.4.12"},     {"G", "2.5.4.42"},
    {"I", "2.5.4.43"},           {"SN", "2.5.4.4"},
};

struct NameDeleter {
    void operator()(X509_NAME* name) const { X509_NAME_free(name); }
};
using NamePtr = std::unique_ptr<X509_NAME, NameDeleter>;

struct ObjectDeleter {
    void operator()(ASN1_OBJECT* object) const { ASN1_OBJECT_free(object); }
};
using ObjectPtr = std::unique_ptr<ASN1_OBJECT, ObjectDeleter>;

// Blanks around keys, "=" and unquoted values are dropped on input, so a value that begins or ends with one
// is written in quotes.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isKeyChar(char c) { return isDigit(c) || c == '.' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) {
                   return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
               };
               return lower(x) == lower(y);
           });
}

// ---- text → name ----

// A dotted OID as written by OpenSSL: at least two arcs, decimal without leading zeros, a first arc of 0 to 2
// and a second below 40 under 0 and 1. Only that form is accepted, so that what is read writes back the same.
bool isDottedOid(std::string_view text) {
    std::vector<std::string_view> arcs;
    size_t start = 0;
    for (;;) {
        const size_t dot = text.find('.', start);
        arcs.push_back(
            text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (arcs.size() < 2) return false;
    for (std::string_view arc : arcs) {
        if (arc.empty() || !std::all_of(arc.begin(), arc.end(), isDigit)) return false;
        if (arc.size() > 1 && arc[0] == '0') return false;
    }
    if (arcs[0].size() != 1 || arcs[0][0] > '2') return false;
    if (arcs[0][0] < '2' && (arcs[1].size() > 2 || std::stoi(std::string(arcs[1])) > 39)) return false;
    return ObjectPtr(OBJ_txt2obj(std::string(text).c_str(), 1)) != nullptr;
}

// The OID of a key ("CN", "2.5.4.3" or "OID.2.5.4.3"); false for an unknown key or a malformed OID.
bool oidOfKey(std::string_view key, std::string& oid) {
    const bool oidPrefix = key.size() > 4 && equalsIgnoringCase(key.substr(0, 4), "OID.");
    if (oidPrefix) key.remove_prefix(4);
    if (oidPrefix || isDigit(key[0])) {
        if (!isDottedOid(key)) return false;
        oid = key;
        return true;
    }
    for (const NameKey& k : kKeys) {
        if (equalsIgnoringCase(key, k.key)) {
            oid = k.oid;
            return true;
        }
    }
    return false;
}

// Offset of the first byte that is not part of a well-formed UTF-8 sequence, or npos.
size_t firstInvalidUtf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t length;
        uint32_t codePoint, smallest;
        if ((c & 0xE0) == 0xC0) {
            length = 2, codePoint = c & 0x1F, smallest = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3, codePoint = c & 0x0F, smallest = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4, codePoint = c & 0x07, smallest = 0x10000;
        } else {
            return i;
        }
        if (s.size() - i < length) return i;
        for (size_t k = 1; k < length; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return i;
            codePoint = (codePoint << 6) | (d & 0x3F);
        }
        if (codePoint < smallest || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
            return i;
        i += length;
    }
    return std::string_view::npos;
}

struct Attribute {
    std::string oid;
    std::string value;
};
using Rdn = std::vector<Attribute>;

struct ParseResult {
    std::vector<Rdn> rdns;
    const char* errorAt = nullptr;  // set when the text does not parse
};

// Reads the text form; see crypt.h. Every error names the character where the text stops making sense.
ParseResult parseName(const char* text, bool plusJoinsAttributes) {
    ParseResult result;
    const char* p = text;
    auto skipBlanks = [&p] {
        while (isBlank(*p)) ++p;
    };
    auto fail = [&result](const char* at) {
        result.rdns.clear();
        result.errorAt = at;
        return result;
    };
    auto endsValue = [plusJoinsAttributes](char c) {
        return c == '\0' || c == ',' || c == ';' || (plusJoinsAttributes && c == '+');
    };

    skipBlanks();
    if (*p == '\0') return result;  // the empty name
    result.rdns.emplace_back();
    for (;;) {
        skipBlanks();
        const char* keyStart = p;
        while (isKeyChar(*p)) ++p;
        if (p == keyStart) return fail(p);  // empty key
        const std::string_view key(keyStart, static_cast<size_t>(p - keyStart));
        skipBlanks();
        if (*p != '=') return fail(p);
        Attribute attribute;
        if (!oidOfKey(key, attribute.oid)) return fail(keyStart);
        ++p;
        skipBlanks();
        if (*p == '"') {
            const char* open = p++;
            for (;;) {
                if (*p == '\0') return fail(open);
                if (*p == '"') {
                    if (p[1] != '"') break;
                    ++p;
                }
                attribute.value += *p++;
            }
            ++p;
            skipBlanks();
            if (!endsValue(*p)) return fail(p);  // text after the closing quote
        } else {
            const char* start = p;
            const char* end = p;
            for (; !endsValue(*p); ++p) {
                if (!isBlank(*p)) end = p + 1;
            }
            attribute.value.assign(start, end);
        }
        result.rdns.back().push_back(std::move(attribute));
        if (*p == '\0') return result;
        if (*p != '+') result.rdns.emplace_back();
        ++p;
    }
}

bool isPrintableStringChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || isDigit(c) ||
           std::strchr(" '()+,-./:=?", c) != nullptr;
}

// The string type a value is encoded with. IA5String cannot hold what lies outside ASCII: such an E or DC
// value (which a peer's certificate may carry in a UTF8String) stays UTF-8, so that its text still encodes.
int stringTypeOf(const Attribute& attribute) {
    const std::string& v = attribute.value;
    const bool ascii = std::all_of(v.begin(), v.end(), [](char c) { return (c & 0x80) == 0; });
    if (attribute.oid == kEmailOid || attribute.oid == kDomainComponentOid)
        return ascii ? V_ASN1_IA5STRING : V_ASN1_UTF8STRING;
    if (std::all_of(v.begin(), v.end(), isPrintableStringChar)) return V_ASN1_PRINTABLESTRING;
    return V_ASN1_UTF8STRING;
}

// DER of the parsed name; OpenSSL puts the attributes of a multi-valued RDN into DER order.
bool encodeName(const std::vector<Rdn>& rdns, std::vector<uint8_t>& der) {
    NamePtr name(X509_NAME_new());
    if (!name) return false;
    for (const Rdn& rdn : rdns) {
        for (size_t i = 0; i < rdn.size(); ++i) {
            const Attribute& attribute = rdn[i];
            if (attribute.value.size() > INT_MAX) return false;
            ObjectPtr object(OBJ_txt2obj(attribute.oid.c_str(), 1));
            if (!object) return false;
            const int set = i == 0 ? 0 : -1;  // -1 joins the RDN of the previous attribute
            if (X509_NAME_add_entry_by_OBJ(name.get(), object.get(), stringTypeOf(attribute),
                                           reinterpret_cast<const unsigned char*>(attribute.value.c_str()),
                                           static_cast<int>(attribute.value.size()), -1, set) != 1)
                return false;
        }
    }
    const int size = i2d_X509_NAME(name.get(), nullptr);
    if (size <= 0) return false;
    der.resize(static_cast<size_t>(size));
    unsigned char* out = der.data();
    return i2d_X509_NAME(name.get(), &out) == size;
}

// ---- name → text ----

std::string dottedOid(const ASN1_OBJECT* object) {
    char small[80];
    const int length = OBJ_obj2txt(small, sizeof(small), object, 1);
    if (length <= 0) return {};
    if (static_cast<size_t>(length) < sizeof(small)) return small;
    std::string dotted(static_cast<size_t>(length) + 1, '\0');
    OBJ_obj2txt(dotted.data(), length + 1, object, 1);
    dotted.resize(static_cast<size_t>(length));
    return dotted;
}

std::string keyOf(const std::string& oid) {
    for (const NameKey& k : kKeys) {
        if (oid == k.oid) return k.key;
    }
    return oid;
}

// The DER of the entry that the text of `attribute` encodes to, by which a multi-valued RDN is ordered.
bool reencodedEntry(const Attribute& attribute, std::vector<uint8_t>& der) {
    ObjectPtr object(OBJ_txt2obj(attribute.oid.c_str(), 1));
    if (!object || attribute.value.size() > INT_MAX) return false;
    X509_NAME_ENTRY* entry =
        X509_NAME_ENTRY_create_by_OBJ(nullptr, object.get(), stringTypeOf(attribute),
                                      reinterpret_cast<const unsigned char*>(attribute.value.c_str()),
                                      static_cast<int>(attribute.value.size()));
    if (entry == nullptr) return false;
    const int size = i2d_X509_NAME_ENTRY(entry, nullptr);
    bool done = size > 0;
    if (done) {
        der.resize(static_cast<size_t>(size));
        unsigned char* out = der.data();
        done = i2d_X509_NAME_ENTRY(entry, &out) == size;
    }
    X509_NAME_ENTRY_free(entry);
    return done;
}

void appendValue(std::string& text, std::string_view value) {
    const bool quoted = !value.empty() && (isBlank(value.front()) || isBlank(value.back()) ||
                                           value.find_first_of(",+=\"<>#;\r\n") != std::string_view::npos);
    if (!quoted) {
        text += value;
        return;
    }
    text += '"';
    for (char c : value) {
        if (c == '"') text += '"';
        text += c;
    }
    text += '"';
}

// The order of SET OF in DER: bytewise, a prefix first.
bool derLess(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    const int order = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
    return order != 0 ? order < 0 : a.size() < b.size();
}

void appendRdn(std::string& text, const Rdn& rdn, bool plusJoinsAttributes) {
    for (size_t i = 0; i < rdn.size(); ++i) {
        if (!text.empty()) text += i > 0 && plusJoinsAttributes ? " + " : ", ";
        text += keyOf(rdn[i].oid);
        text += '=';
        appendValue(text, rdn[i].value);
    }
}

// The text of a DER name; false when the bytes are not exactly one name whose values are all strings.
// RDNs keep their encoded order. The attributes of a multi-valued RDN are written in the DER order of what
// their text encodes to: a name whose values came in other string types (BMPString, say) may sort apart
// from its re-encoding, and its text must still read back to a name with the same text.
bool nameToText(const uint8_t* der, size_t size, bool plusJoinsAttributes, std::string& text) {
    if (size == 0 || size > LONG_MAX) return false;
    const unsigned char* p = der;
    NamePtr name(d2i_X509_NAME(nullptr, &p, static_cast<long>(size)));
    if (!name || p != der + size) return false;
    std::vector<Rdn> rdns;
    int previousSet = -1;
    for (int i = 0; i < X509_NAME_entry_count(name.get()); ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name.get(), i);
        const int set = X509_NAME_ENTRY_set(entry);
        if (rdns.empty() || set != previousSet) rdns.emplace_back();
        previousSet = set;
        Attribute attribute{dottedOid(X509_NAME_ENTRY_get_object(entry)), {}};
        if (attribute.oid.empty()) return false;
        unsigned char* utf8 = nullptr;
        const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
        if (length < 0) return false;
        attribute.value.assign(reinterpret_cast<const char*>(utf8), static_cast<size_t>(length));
        OPENSSL_free(utf8);
        // A NUL would end the text early and show a different name than the certificate holds.
        if (attribute.value.find('\0') != std::string::npos) return false;
        rdns.back().push_back(std::move(attribute));
    }
    for (Rdn& rdn : rdns) {
        if (rdn.size() > 1) {
            std::vector<std::pair<std::vector<uint8_t>, Attribute>> sorted;
            for (Attribute& attribute : rdn) {
                std::vector<uint8_t> entry;
                if (!reencodedEntry(attribute, entry)) return false;
                sorted.emplace_back(std::move(entry), std::move(attribute));
            }
            std::stable_sort(sorted.begin(), sorted.end(),
                             [](const auto& a, const auto& b) { return derLess(a.first, b.first); });
            for (size_t i = 0; i < rdn.size(); ++i) rdn[i] = std::move(sorted[i].second);
        }
        appendRdn(text, rdn, plusJoinsAttributes);
    }
    return true;
}

bool isX509Encoding(uint32_t encodingType) {
    return encodingType == X509_ASN_ENCODING || encodingType == (X509_ASN_ENCODING | PKCS_7_ASN_ENCODING);
}

uint32_t emptyText(char* buffer, uint32_t size, uint32_t error) {
    if (buffer != nullptr && size > 0) buffer[0] = '\0';
    SetLastError(error);
    return 1;
}

}  // namespace

uint32_t CertNameToStrA(uint32_t encodingType, const CERT_NAME_BLOB* name, uint32_t strType, char* buffer,
                        uint32_t size) {
    const uint32_t flags = strType & ~0xFFu;
    if (!isX509Encoding(encodingType) || (strType & 0xFF) != CERT_X500_NAME_STR ||
        (flags & ~CERT_NAME_STR_NO_PLUS_FLAG) != 0 || name == nullptr ||
        (name->pbData == nullptr && name->cbData != 0))
        return emptyText(buffer, size, ERROR_INVALID_PARAMETER);
    std::string text;
    if (!nameToText(name->pbData, name->cbData, (flags & CERT_NAME_STR_NO_PLUS_FLAG) == 0, text))
        return emptyText(buffer, size, ERROR_INVALID_DATA);
    if (text.size() >= UINT32_MAX) return emptyText(buffer, size, ERROR_INVALID_DATA);
    if (buffer == nullptr || size == 0) return static_cast<uint32_t>(text.size() + 1);
    size_t length = std::min<size_t>(text.size(), size - 1);
    if (length < text.size()) {
        while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
    }
    std::memcpy(buffer, text.data(), length);
    buffer[length] = '\0';
    return static_cast<uint32_t>(length + 1);
}

bool CertStrToNameA(uint32_t encodingType, const char* text, uint32_t strType, void* reserved,
                    uint8_t* encoded, uint32_t* encodedSize, const char** errorPosition) {
    registerNameTexts();
    if (errorPosition != nullptr) *errorPosition = nullptr;
    const uint32_t flags = strType & ~0xFFu;
    const uint32_t type = strType & 0xFF;
    if (!isX509Encoding(encodingType) || (type != CERT_X500_NAME_STR && type != CERT_OID_NAME_STR) ||
        (flags & ~CERT_NAME_STR_NO_PLUS_FLAG) != 0 || text == nullptr || reserved != nullptr ||
        encodedSize == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    auto invalid = [errorPosition](const char* at) {
        if (errorPosition != nullptr) *errorPosition = at;
        SetLastError(CRYPT_E_INVALID_X500_STRING);
        return false;
    };
    const size_t badByte = firstInvalidUtf8(text);
    if (badByte != std::string_view::npos) return invalid(text + badByte);
    const ParseResult parsed = parseName(text, (flags & CERT_NAME_STR_NO_PLUS_FLAG) == 0);
    if (parsed.errorAt != nullptr) return invalid(parsed.errorAt);

    std::vector<uint8_t> der;
    if (!encodeName(parsed.rdns, der) || der.size() > UINT32_MAX) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    const auto needed = static_cast<uint32_t>(der.size());
    if (encoded != nullptr && *encodedSize < needed) {
        *encodedSize = needed;
        SetLastError(ERROR_MORE_DATA);
        return false;
    }
    if (encoded != nullptr) std::memcpy(encoded, der.data(), der.size());
    *encodedSize = needed;
    return true;
}

}  // namespace win32
