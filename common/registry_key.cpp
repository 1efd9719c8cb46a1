#include "common/registry_key.h"

#include <vector>

#include "platform/win32/environment.h"

namespace dorvane {

namespace {

constexpr uint32_t kExpandBufferSize = 10000;

// REG_EXPAND_SZ text with its %VARIABLES% replaced from the process environment, into a 10000-character
// buffer (9999 passed as its size); a result that does not fit leaves the text unexpanded.
QString expandRegistryText(const QString& text) {
    std::vector<char16_t> output(kExpandBufferSize, u'\0');
    const uint32_t needed = win32::ExpandEnvironmentStringsW(reinterpret_cast<const char16_t*>(text.utf16()),
                                                             output.data(), kExpandBufferSize - 1);
    if (needed == 0 || needed > kExpandBufferSize - 1) return text;
    return QString::fromUtf16(output.data());
}

class ToDataValue : public boost::static_visitor<DataValue> {
  public:
    DataValue operator()(const RegSz& v) const { return StringData(v.text); }
    DataValue operator()(const RegExpandSz& v) const { return StringData(expandRegistryText(v.text)); }
    DataValue operator()(const RegMultiSz& v) const { return StringData(v.texts.join(";")); }
    DataValue operator()(const RegBinary& v) const { return BinaryData(v.bytes); }
    DataValue operator()(const RegDword& v) const { return LongData(static_cast<int32_t>(v.number)); }
    DataValue operator()(const RegLittleEndian& v) const { return LongData(static_cast<int32_t>(v.number)); }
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
    return std::make_shared<RegistryKey>(std::move(handle), name_ + "\\" + path, view32_);
}

std::shared_ptr<DataNode> RegistryKey::createSubKey(const QString& name) {
    KeyHandle handle = createKey(handle_, name);
    return std::make_shared<RegistryKey>(std::move(handle), name_ + "\\" + name, false);
}

DataValue RegistryKey::getValue(const QString& name) {
    return boost::apply_visitor(ToDataValue(), readValue(handle_, name));
}

QStringList RegistryKey::subKeyNames() { return enumerateSubKeys(handle_); }

QStringList RegistryKey::valueNames() { return enumerateValues(handle_); }

QString RegistryKey::name() { return name_; }

void RegistryKey::deleteValue(const QString& name) { deleteKeyValue(handle_, name); }

void RegistryKey::deleteSubKey(const QString& name) { deleteKey(handle_, name); }

void RegistryKey::writeValue(const QString& name, std::shared_ptr<RegistryDataT> value) {
    setValue(handle_, name, std::move(value));
}

void RegistryKey::writeValue(const QString& name, const RegistryDataT& value) {
    setValue(handle_, name, value);
}

}  // namespace dorvane
