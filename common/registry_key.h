// The node view of the registry through which the configuration reads its settings.
//
// DataNode: a key with subkeys and named values; getValue hands a value over as one of StringData, BinaryData
// or LongData (the DataValue variant). RegistryKey implements it over an open key (a shared KeyHandle) with
// the registry access functions, whose exceptions pass through unchanged; only subKeyExists and valueExists
// never throw. Conversion in getValue: REG_SZ as it is, REG_EXPAND_SZ with %VARIABLES% expanded (anew on
// every read, from the process environment), REG_MULTI_SZ joined by ";", REG_BINARY as bytes, REG_DWORD as a
// 32-bit number; getValueUnexpanded converts alike but hands REG_EXPAND_SZ over as written, for a reader
// whose own code expands the text (a path: expanded twice, a "%" in a folder's name would be taken for a
// %NAME%). A node's name is "HKLM" or "HKCU" for a root, else its parent's name, a backslash and its
// own path. A node made with the 32-bit view flag opens its subkeys in that view, and so do the nodes
// openSubKey gives; nodes that createSubKey gives do not. Nodes hold no lock and may be shared between
// threads.
//
// How a reader keeps its default (one value at a time):
//     setting = defaultValue;
//     try { setting = boost::get<LongData>(node->getValue("name")).number; } catch (...) {}
// so a missing value, an unsupported type and a value of another type (boost::bad_get) all leave the default.
#pragma once

#include <QString>
#include <QStringList>
#include <boost/variant.hpp>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/registry_access.h"
#include "common/registry_data.h"

namespace dorvane {

struct DataT {
    virtual ~DataT() = default;
    // Not used by the system: an empty vector in every struct.
    virtual std::vector<uint8_t> toBytes() const { return {}; }
};

struct StringData : DataT {
    QString text;
    StringData() = default;
    explicit StringData(const QString& t) : text(t) {}
};

struct BinaryData : DataT {
    std::vector<uint8_t> bytes;
    BinaryData() = default;
    explicit BinaryData(std::vector<uint8_t> b) : bytes(std::move(b)) {}
};

struct LongData : DataT {
    int32_t number = 0;
    LongData() = default;
    explicit LongData(int32_t n) : number(n) {}
};

using DataValue = boost::variant<StringData, BinaryData, LongData>;

class DataNode {
  public:
    virtual ~DataNode() = default;
    virtual bool subKeyExists(const QString& name) = 0;
    virtual bool valueExists(const QString& name) = 0;
    virtual std::shared_ptr<DataNode> openSubKey(const QString& path) = 0;
    virtual std::shared_ptr<DataNode> createSubKey(const QString& name) = 0;
    virtual DataValue getValue(const QString& name) = 0;
    virtual DataValue getValueUnexpanded(const QString& name) = 0;
    virtual QStringList subKeyNames() = 0;
    virtual QStringList valueNames() = 0;
    virtual QString name() = 0;
    virtual void deleteValue(const QString& name) = 0;
    virtual void deleteSubKey(const QString& name) = 0;
};

class RegistryKey : public DataNode {
  public:
    // Shares `handle`; does not reopen it.
    RegistryKey(KeyHandle handle, const QString& name, bool view32);

    // The roots, named "HKLM" and "HKCU", view flag clear.
    static RegistryKey localMachine();
    static RegistryKey currentUser();

    bool subKeyExists(const QString& name) override;
    bool valueExists(const QString& name) override;
    // Opened with full access; throws ("RegOpenKeyExW") when missing or refused.
    std::shared_ptr<DataNode> openSubKey(const QString& path) override;
    // Throws ExceptionIllegalState when the subkey exists.
    std::shared_ptr<DataNode> createSubKey(const QString& name) override;
    DataValue getValue(const QString& name) override;
    DataValue getValueUnexpanded(const QString& name) override;
    QStringList subKeyNames() override;
    QStringList valueNames() override;
    QString name() override;
    void deleteValue(const QString& name) override;
    void deleteSubKey(const QString& name) override;
    ~RegistryKey() override = default;

    void writeValue(const QString& name, std::shared_ptr<RegistryDataT> value);
    void writeValue(const QString& name, const RegistryDataT& value);

    bool view32() const { return view32_; }

  private:
    bool view32_;
    KeyHandle handle_;
    QString name_;
};

}  // namespace dorvane
