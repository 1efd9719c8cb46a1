// The registry access functions: the one place where the registry layer calls the registry.
//
// Each function wraps one registry call on a shared key handle and turns its failure into an
// ExceptionWin32Wrapper whose context is the call's name ("RegOpenKeyExW", "RegCreateKey", "RegQueryValueEx",
// "RegDeleteValue", "RegDeleteKey", "RegSetValueEx"; the enumerations throw without a context). A missing
// value throws with code 2, never reads as empty. keyExists and queryValueExists answer false instead of
// throwing. Handles are shared: the last copy of a KeyHandle closes its key. The roots are opened once per
// process and kept. Thread-safe as the registry calls are; no state besides the two roots.
#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <memory>

#include "common/registry_data.h"
#include "platform/win32/registry.h"

namespace dorvane {

using KeyHandle = std::shared_ptr<win32::HKEY>;

// Access masks the layer uses.
constexpr uint32_t kKeyRead = 0x20019;            // KEY_READ
constexpr uint32_t kKeyAllAccess = 0xF003F;       // KEY_ALL_ACCESS
constexpr uint32_t kKeyAllAccess32Bit = 0xF023F;  // KEY_ALL_ACCESS | KEY_WOW64_32KEY

KeyHandle localMachineRoot();
KeyHandle currentUserRoot();

// A handle of its own on an open key; its last copy closes it.
KeyHandle makeKeyHandle(win32::HKEY key);

KeyHandle openKey(uint32_t access, KeyHandle parent, const QString& name);
// KEY_ALL_ACCESS, in the 32-bit view when `view32` is set.
KeyHandle openKeyFullAccess(KeyHandle parent, const QString& name, bool view32);
// True when the key opens for reading.
bool keyExists(KeyHandle parent, const QString& name);
// Creates the subkey with KEY_ALL_ACCESS; throws ExceptionIllegalState "Key: <name> already exists" when it
// is there (and leaves it untouched).
KeyHandle createKey(KeyHandle parent, const QString& name);
bool queryValueExists(KeyHandle key, const QString& name);
// REG_SZ, REG_EXPAND_SZ (not expanded), REG_BINARY, REG_DWORD and REG_MULTI_SZ; other types throw as
// registryValueTypeFor does, before any data is read.
RegistryData readValue(KeyHandle key, const QString& name);
void deleteKeyValue(KeyHandle key, const QString& name);
// Refused (code 5) for a key that has subkeys.
void deleteKey(KeyHandle parent, const QString& name);
// Names in the registry's enumeration order. A name of 255 characters or more throws with code 234.
QStringList enumerateSubKeys(KeyHandle key);
QStringList enumerateValues(KeyHandle key);
void setValue(KeyHandle key, const QString& name, std::shared_ptr<RegistryDataT> value);
void setValue(KeyHandle key, const QString& name, const RegistryDataT& value);

}  // namespace dorvane
