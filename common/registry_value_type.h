// Descriptors of the registry types the registry layer supports: name, code, size of a first read buffer, and
// conversion between registry bytes and text. registryValueTypeFor is the one place where a registry type is
// accepted or refused: REG_SZ, REG_EXPAND_SZ, REG_BINARY, REG_DWORD and REG_MULTI_SZ have a descriptor;
// REG_NONE, REG_DWORD_BIG_ENDIAN, REG_LINK and REG_QWORD throw ExceptionUnsupportedOperation; every other
// code throws ExceptionInvalidArgument with an empty text. One stateless descriptor per type, alive for the
// process; thread-safe.
#pragma once

#include <QString>
#include <cstdint>
#include <string>
#include <vector>

namespace dorvane {

class RegistryValueType {
  public:
    virtual ~RegistryValueType() = default;
    virtual QString name() const = 0;
    virtual uint32_t code() const = 0;
    virtual uint32_t bufferSize() const = 0;
    virtual std::vector<uint8_t> fromText(const std::string& text) const = 0;
    // Never reads past the data: short numbers are completed with zero bytes, texts end at their NUL or at
    // the end of the data.
    virtual QString toText(const std::vector<uint8_t>& bytes) const = 0;
};

// fromText: a signed decimal 32-bit number (text that is not one gives 0), four bytes least significant
// first. toText: the bytes as an unsigned number in decimal.
class RegistryValueType_DWORD : public RegistryValueType {
  public:
    QString name() const override { return QStringLiteral("REG_DWORD"); }
    uint32_t code() const override { return 4; }
    uint32_t bufferSize() const override { return 4; }
    std::vector<uint8_t> fromText(const std::string& text) const override;
    QString toText(const std::vector<uint8_t>& bytes) const override;
};

// fromText: the 8-bit characters, one byte each, no terminator. toText: UTF-16 up to the first NUL.
class RegistryValueType_AbstractString : public RegistryValueType {
  public:
    uint32_t bufferSize() const override { return 4096; }
    std::vector<uint8_t> fromText(const std::string& text) const override;
    QString toText(const std::vector<uint8_t>& bytes) const override;
};

class RegistryValueType_SZ : public RegistryValueType_AbstractString {
  public:
    QString name() const override { return QStringLiteral("REG_SZ"); }
    uint32_t code() const override { return 1; }
};

class RegistryValueType_ExpandSZ : public RegistryValueType_AbstractString {
  public:
    QString name() const override { return QStringLiteral("REG_EXPAND_SZ"); }
    uint32_t code() const override { return 2; }
};

// toText gives the first text only.
class RegistryValueType_MultiSZ : public RegistryValueType_AbstractString {
  public:
    QString name() const override { return QStringLiteral("REG_MULTI_SZ"); }
    uint32_t code() const override { return 7; }
};

// No text form: fromText gives no bytes, toText an empty text.
class RegistryValueType_Binary : public RegistryValueType {
  public:
    QString name() const override { return QStringLiteral("REG_BINARY"); }
    uint32_t code() const override { return 3; }
    uint32_t bufferSize() const override { return 4096; }
    std::vector<uint8_t> fromText(const std::string&) const override { return {}; }
    QString toText(const std::vector<uint8_t>&) const override { return QString(); }
};

const RegistryValueType& registryValueTypeFor(uint32_t typeCode);

// The UTF-16LE text at the start of registry data, up to its first NUL or the end of the data.
QString registryBytesToText(const uint8_t* data, size_t size);

}  // namespace dorvane
