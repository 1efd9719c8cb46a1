// Registry data in the shape of its Win32 type, as the registry layer reads and writes it.
// Each typed value renders its registry bytes with toBytes(): texts as UTF-16LE code units with a two-byte
// terminator, REG_MULTI_SZ as its texts one after another and two more zero bytes, numbers least significant
// byte first. RegistryData holds exactly one of them; a default one holds an empty RegSz. Plain values: copy
// freely, share nothing.
#pragma once

#include <QString>
#include <QStringList>
#include <boost/variant.hpp>
#include <cstdint>
#include <vector>

namespace dorvane {

struct RegistryDataT {
    virtual ~RegistryDataT() = default;
    virtual uint32_t typeCode() const = 0;
    virtual std::vector<uint8_t> toBytes() const = 0;
};

struct RegSz : RegistryDataT {
    QString text;
    RegSz() = default;
    explicit RegSz(const QString& t) : text(t) {}
    uint32_t typeCode() const override { return 1; }
    std::vector<uint8_t> toBytes() const override;
};

struct RegExpandSz : RegistryDataT {
    QString text;  // as stored, not expanded
    RegExpandSz() = default;
    explicit RegExpandSz(const QString& t) : text(t) {}
    uint32_t typeCode() const override { return 2; }
    std::vector<uint8_t> toBytes() const override;
};

struct RegBinary : RegistryDataT {
    std::vector<uint8_t> bytes;
    RegBinary() = default;
    explicit RegBinary(std::vector<uint8_t> b) : bytes(std::move(b)) {}
    uint32_t typeCode() const override { return 3; }
    std::vector<uint8_t> toBytes() const override { return bytes; }
};

struct RegDword : RegistryDataT {
    uint32_t number = 0;
    RegDword() = default;
    explicit RegDword(uint32_t n) : number(n) {}
    uint32_t typeCode() const override { return 4; }
    std::vector<uint8_t> toBytes() const override;
};

// REG_DWORD_LITTLE_ENDIAN, which is REG_DWORD.
struct RegLittleEndian : RegistryDataT {
    uint32_t number = 0;
    RegLittleEndian() = default;
    explicit RegLittleEndian(uint32_t n) : number(n) {}
    uint32_t typeCode() const override { return 4; }
    std::vector<uint8_t> toBytes() const override;
};

struct RegMultiSz : RegistryDataT {
    QStringList texts;
    RegMultiSz() = default;
    explicit RegMultiSz(const QStringList& t) : texts(t) {}
    uint32_t typeCode() const override { return 7; }
    std::vector<uint8_t> toBytes() const override;
};

using RegistryData = boost::variant<RegSz, RegBinary, RegDword, RegLittleEndian, RegExpandSz, RegMultiSz>;

// Registry text bytes (UTF-16LE) of `text` with the two-byte terminator.
std::vector<uint8_t> registryTextBytes(const QString& text);

}  // namespace dorvane
