/*
 * Implements the registry access functions over shared key handles. Each function makes one Win32
 * registry call and turns a nonzero result into an exception. readValue first asks only for the
 * value's type and sizes a buffer from that type's descriptor. It reads again once on
 * ERROR_MORE_DATA, then converts the bytes into the RegistryData alternative for the type. Handles
 * come from makeKeyHandle, whose deleter closes the key when the last copy goes; the two roots
 * live in function-local statics.
 */
#include "common/registry_access.h"

#include <QCoreApplication>
#include <vector>

#include "common/exceptions.h"
#include "common/registry_value_type.h"
#include "platform/win32/errors.h"

namespace dorvane {

namespace {

using windows_specific::ExceptionWin32Wrapper;

// Views the QString's UTF-16 buffer as char16_t for the W calls; the pointer lives only as long as
// `text`, so it is used inside the call expression.
const char16_t* wide(const QString& text) { return reinterpret_cast<const char16_t*>(text.utf16()); }

// Registry calls return 0 on success; any other code becomes the exception, with `context` naming
// the call.
void throwIfFailed(int32_t rc, const char* context) {
    if (rc != 0) throw ExceptionWin32Wrapper(context, static_cast<uint32_t>(rc));
}

// The texts of REG_MULTI_SZ data, up to the first empty one (the closing double NUL) or the end of the data.
QStringList multiTexts(const std::vector<uint8_t>& data) {
    QStringList texts;
    QString current;
    // Reads the data as little-endian 16-bit units, and the `i + 1` bound drops a trailing odd
    // byte. Example: 61 00 00 00 62 00 00 00 00 00 gives "a", then "b", then an empty text that
    // returns the list.
    for (size_t i = 0; i + 1 < data.size(); i += 2) {
        const char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        if (c != 0) {
            current.append(QChar(c));
            continue;
        }
        // A NUL right after another NUL, or at the very start, ends the list, so texts after an
        // empty entry are not returned.
        if (current.isEmpty()) return texts;
        texts.append(current);
        current.clear();
    }
    if (!current.isEmpty()) texts.append(current);  // data without its terminator
    return texts;
}

enum class EnumKind { SubKeys, Values };

QStringList enumerate(const KeyHandle& key, EnumKind kind) {
    QStringList names;
    // The buffer holds 255 characters plus the terminator, and capacity is reset before each call
    // because the call overwrites it with the name's length.
    char16_t buffer[256];
    for (uint32_t index = 0;; ++index) {
        uint32_t capacity = 255;
        const int32_t rc =
            kind == EnumKind::SubKeys
                ? win32::RegEnumKeyExW(*key, index, buffer, &capacity, nullptr, nullptr, nullptr, nullptr)
                : win32::RegEnumValueW(*key, index, buffer, &capacity, nullptr, nullptr, nullptr, nullptr);
        // ERROR_NO_MORE_ITEMS past the last index ends the enumeration normally; any other code
        // throws, including ERROR_MORE_DATA for a name too long for the buffer.
        if (rc == static_cast<int32_t>(win32::ERROR_NO_MORE_ITEMS)) return names;
        if (rc != 0) throw ExceptionWin32Wrapper(static_cast<uint32_t>(rc));
        names.append(QString::fromUtf16(buffer));
    }
}

}  // namespace

KeyHandle makeKeyHandle(win32::HKEY key) {
    // The HKEY is boxed on the heap so that the shared_ptr's deleter can close the key and free
    // the box together.
    return KeyHandle(new win32::HKEY(key), [](win32::HKEY* holder) {
        win32::RegCloseKey(*holder);
        delete holder;
    });
}

KeyHandle localMachineRoot() {
    // Initialized on the first call and kept for the process; each caller gets a copy sharing the
    // one handle.
    static const KeyHandle root = makeKeyHandle(win32::HKEY_LOCAL_MACHINE);
    return root;
}

KeyHandle currentUserRoot() {
    static const KeyHandle root = makeKeyHandle(win32::HKEY_CURRENT_USER);
    return root;
}

KeyHandle openKey(uint32_t access, KeyHandle parent, const QString& name) {
    win32::HKEY key = nullptr;
    throwIfFailed(win32::RegOpenKeyExW(*parent, wide(name), 0, access, &key), "RegOpenKeyExW");
    return makeKeyHandle(key);
}

KeyHandle openKeyFullAccess(KeyHandle parent, const QString& name, bool view32) {
    // view32 picks the mask that adds KEY_WOW64_32KEY (0xF023F against 0xF003F).
    return openKey(view32 ? kKeyAllAccess32Bit : kKeyAllAccess, std::move(parent), name);
}

bool keyExists(KeyHandle parent, const QString& name) {
    // Any failure to open for reading answers false, whatever its code; the handle opened on
    // success is dropped at once and closes the key.
    try {
        openKey(kKeyRead, std::move(parent), name);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

KeyHandle createKey(KeyHandle parent, const QString& name) {
    // RegCreateKeyExW would simply open an existing key; checking first turns that case into
    // ExceptionIllegalState.
    if (keyExists(parent, name))
        throw exceptions::ExceptionIllegalState(
            QCoreApplication::translate("Registry", "Key: %1 already exists")
                .arg(name)
                .toUtf8()
                .toStdString());
    win32::HKEY key = nullptr;
    throwIfFailed(win32::RegCreateKeyExW(*parent, wide(name), 0, nullptr, win32::REG_OPTION_NON_VOLATILE,
                                         kKeyAllAccess, nullptr, &key, nullptr),
                  "RegCreateKey");
    return makeKeyHandle(key);
}

bool queryValueExists(KeyHandle key, const QString& name) {
    // With no buffers passed, the call only probes the value, and any nonzero result reads as
    // false.
    return win32::RegQueryValueExW(*key, wide(name), nullptr, nullptr, nullptr, nullptr) == 0;
}

RegistryData readValue(KeyHandle key, const QString& name) {
    uint32_t type = 0;
    // This first call passes no buffer and learns only the type, so an unsupported type throws in
    // the descriptor lookup before any data is read.
    throwIfFailed(win32::RegQueryValueExW(*key, wide(name), nullptr, &type, nullptr, nullptr),
                  "RegQueryValueEx");
    const RegistryValueType& descriptor = registryValueTypeFor(type);

    // `size` goes in as the buffer's capacity and comes back as the bytes written, or as the
    // needed size on ERROR_MORE_DATA.
    uint32_t size = descriptor.bufferSize();
    std::vector<uint8_t> buffer(size, 0);
    int32_t rc = win32::RegQueryValueExW(*key, wide(name), nullptr, nullptr, buffer.data(), &size);
    if (rc != 0 && rc != static_cast<int32_t>(win32::ERROR_MORE_DATA))
        throw ExceptionWin32Wrapper("RegQueryValueEx", static_cast<uint32_t>(rc));
    buffer.resize(size);
    if (rc == static_cast<int32_t>(win32::ERROR_MORE_DATA)) {
        // One more read at the reported size; a value that grew meanwhile fails here.
        throwIfFailed(win32::RegQueryValueExW(*key, wide(name), nullptr, nullptr, buffer.data(), &size),
                      "RegQueryValueEx");
        buffer.resize(size);
    }

    RegistryData result;
    // REG_DWORD always becomes RegDword, never RegLittleEndian, since both share type code 4.
    switch (type) {
        case win32::REG_SZ:
            result = RegSz(registryBytesToText(buffer.data(), buffer.size()));
            break;
        case win32::REG_EXPAND_SZ:
            result = RegExpandSz(registryBytesToText(buffer.data(), buffer.size()));
            break;
        case win32::REG_BINARY:
            result = RegBinary(buffer);
            break;
        case win32::REG_DWORD: {
            // Short data is completed with zero bytes.
            uint32_t number = 0;
            // Bytes are assembled least significant first; for example, data 01 02 gives 0x0201.
            for (size_t i = 0; i < 4 && i < buffer.size(); ++i)
                number |= static_cast<uint32_t>(buffer[i]) << (8 * i);
            result = RegDword(number);
            break;
        }
        case win32::REG_MULTI_SZ:
            result = RegMultiSz(multiTexts(buffer));
            break;
    }
    return result;
}

void deleteKeyValue(KeyHandle key, const QString& name) {
    throwIfFailed(win32::RegDeleteValueW(*key, wide(name)), "RegDeleteValue");
}

void deleteKey(KeyHandle parent, const QString& name) {
    throwIfFailed(win32::RegDeleteKeyW(*parent, wide(name)), "RegDeleteKey");
}

// Both enumerations share one loop; only the Win32 call differs.
QStringList enumerateSubKeys(KeyHandle key) { return enumerate(key, EnumKind::SubKeys); }

QStringList enumerateValues(KeyHandle key) { return enumerate(key, EnumKind::Values); }

// Dereferences `value`, so the pointer must not be empty.
void setValue(KeyHandle key, const QString& name, std::shared_ptr<RegistryDataT> value) {
    setValue(std::move(key), name, *value);
}

void setValue(KeyHandle key, const QString& name, const RegistryDataT& value) {
    // Both the type code and the bytes come from the value itself, so RegLittleEndian is written
    // as code 4, like RegDword.
    const std::vector<uint8_t> bytes = value.toBytes();
    throwIfFailed(win32::RegSetValueExW(*key, wide(name), 0, value.typeCode(), bytes.data(),
                                        static_cast<uint32_t>(bytes.size())),
                  "RegSetValueEx");
}

}  // namespace dorvane
