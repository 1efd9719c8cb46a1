/*
 * Converts between registry bytes and text for the supported value types, and maps a registry type
 * code to its descriptor. DWORD values are four bytes, least significant first; string values are
 * read as UTF-16LE but written from 8-bit text, one byte per character.
 */
#include "common/registry_value_type.h"

#include <sstream>

#include "common/exceptions.h"

namespace dorvane {

std::vector<uint8_t> RegistryValueType_DWORD::fromText(const std::string& text) const {
    std::istringstream in(text);
    int32_t value = 0;
    // A text that holds no number, or a number outside the signed 32-bit range, fails extraction
    // and gives 0; leading digits are still read, so "12abc" gives 12.
    if (!(in >> value)) value = 0;
    // The cast keeps the bit pattern: -1 becomes 0xFFFFFFFF and is stored as four 0xFF bytes,
    // which toText reads back as "4294967295".
    const auto n = static_cast<uint32_t>(value);
    return {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
            static_cast<uint8_t>(n >> 24)};
}

QString RegistryValueType_DWORD::toText(const std::vector<uint8_t>& bytes) const {
    uint32_t n = 0;
    // Missing high bytes count as zero: the two bytes 0x01, 0x02 give 513.
    for (size_t i = 0; i < 4 && i < bytes.size(); ++i) n |= static_cast<uint32_t>(bytes[i]) << (8 * i);
    return QString::number(n);
}

std::vector<uint8_t> RegistryValueType_AbstractString::fromText(const std::string& text) const {
    return std::vector<uint8_t>(text.begin(), text.end());
}

QString RegistryValueType_AbstractString::toText(const std::vector<uint8_t>& bytes) const {
    return registryBytesToText(bytes.data(), bytes.size());
}

QString registryBytesToText(const uint8_t* data, size_t size) {
    QString text;
    // The bound i + 1 < size drops an odd last byte; the bytes 'A',0,'B',0,0,0 give "AB".
    for (size_t i = 0; i + 1 < size; i += 2) {
        const char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        if (c == 0) break;
        text.append(QChar(c));
    }
    return text;
}

const RegistryValueType& registryValueTypeFor(uint32_t typeCode) {
    static const RegistryValueType_SZ sz;
    static const RegistryValueType_ExpandSZ expandSz;
    static const RegistryValueType_Binary binary;
    static const RegistryValueType_DWORD dword;
    static const RegistryValueType_MultiSZ multiSz;
    switch (typeCode) {
        case 1:
            return sz;
        case 2:
            return expandSz;
        case 3:
            return binary;
        case 4:
            return dword;
        case 7:
            return multiSz;
        case 0:   // REG_NONE
        case 5:   // REG_DWORD_BIG_ENDIAN
        case 6:   // REG_LINK
        case 11:  // REG_QWORD
            throw exceptions::ExceptionUnsupportedOperation();
        default:
            throw exceptions::ExceptionInvalidArgument("");
    }
}

}  // namespace dorvane
