/*
 * Adapts a shared registry key handle to the DataNode-returning interface, with each method
 * forwarding to one registry access function on handle_. Reads pass through ToDataValue, which
 * flattens the typed RegistryData into StringData, BinaryData or LongData. Child keys get a
 * display name made of the parent's name, a backslash and the path, starting from "HKLM" or
 * "HKCU".
 */
#include "common/registry_key.h"

#include "common/string_helpers.h"

namespace dorvane {

namespace {

// REG_EXPAND_SZ text with its %VARIABLES% replaced from the process environment, whole whatever its length:
// text left unexpanded would, as a path, lead below the working directory.
QString expandRegistryText(const QString& text) { return expandEnvironment(text); }

// Chooses the DataValue for each RegistryData alternative; `expand_` matters only for
// REG_EXPAND_SZ.
class ToDataValue : public boost::static_visitor<DataValue> {
  public:
    explicit ToDataValue(bool expand) : expand_(expand) {}
    DataValue operator()(const RegSz& v) const { return StringData(v.text); }
    DataValue operator()(const RegExpandSz& v) const {
        return StringData(expand_ ? expandRegistryText(v.text) : v.text);
    }
    // Texts are joined with ";", so {"a","b"} gives "a;b", and a text that itself contains ";"
    // cannot be told apart afterwards.
    DataValue operator()(const RegMultiSz& v) const { return StringData(v.texts.join(";")); }
    DataValue operator()(const RegBinary& v) const { return BinaryData(v.bytes); }
    // The number is reinterpreted as signed, so 0xFFFFFFFF reads as -1.
    DataValue operator()(const RegDword& v) const { return LongData(static_cast<int32_t>(v.number)); }
    DataValue operator()(const RegLittleEndian& v) const { return LongData(static_cast<int32_t>(v.number)); }

  private:
    bool expand_;
};

}  // namespace

RegistryKey::RegistryKey(KeyHandle handle, const QString& name, bool view32)
    : view32_(view32), handle_(std::move(handle)), name_(name) {}

RegistryKey RegistryKey::localMachine() {
    return RegistryKey(localMachineRoot(), QStringLiteral("HKLM"), false);
}

RegistryKey RegistryKey::currentUser() {
    return RegistryKey(currentUserRoot(), QStringLiteral("HKCU"), false);
}

bool RegistryKey::subKeyExists(const QString& name) { return keyExists(handle_, name); }

bool RegistryKey::valueExists(const QString& name) { return queryValueExists(handle_, name); }

std::shared_ptr<DataNode> RegistryKey::openSubKey(const QString& path) {
    KeyHandle handle = openKeyFullAccess(handle_, path, view32_);
    // The child inherits view32_, so subkeys opened under a 32-bit view stay in that view.
    return std::make_shared<RegistryKey>(std::move(handle), name_ + "\\" + path, view32_);
}

std::shared_ptr<DataNode> RegistryKey::createSubKey(const QString& name) {
    KeyHandle handle = createKey(handle_, name);
    // The new key is marked view32 false whatever this key's view, and createKey throws if the
    // subkey already exists.
    return std::make_shared<RegistryKey>(std::move(handle), name_ + "\\" + name, false);
}

DataValue RegistryKey::getValue(const QString& name) {
    return boost::apply_visitor(ToDataValue(true), readValue(handle_, name));
}

// Same read as getValue, but REG_EXPAND_SZ text comes back as stored, with its variables left in
// place.
DataValue RegistryKey::getValueUnexpanded(const QString& name) {
    return boost::apply_visitor(ToDataValue(false), readValue(handle_, name));
}

QStringList RegistryKey::subKeyNames() { return enumerateSubKeys(handle_); }

QStringList RegistryKey::valueNames() { return enumerateValues(handle_); }

QString RegistryKey::name() { return name_; }

void RegistryKey::deleteValue(const QString& name) { deleteKeyValue(handle_, name); }

void RegistryKey::deleteSubKey(const QString& name) { deleteKey(handle_, name); }

// setValue writes the value's own type code and bytes, and any failure throws with context
// "RegSetValueEx".
void RegistryKey::writeValue(const QString& name, std::shared_ptr<RegistryDataT> value) {
    setValue(handle_, name, std::move(value));
}

void RegistryKey::writeValue(const QString& name, const RegistryDataT& value) {
    setValue(handle_, name, value);
}

}  // namespace dorvane
