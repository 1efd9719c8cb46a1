// The registry: keys, values and their calls in the Win32 shape, kept in SQLite.
//
// HKEY_LOCAL_MACHINE lives in %VELMORA_HOME%/registry.db; HKEY_CURRENT_USER in one file per user id beside it
// ("registry-user-<uid>.db", mode 0600 with its -wal and -shm files). The files are opened on first use of a
// predefined root; the path is taken from VELMORA_HOME at that moment, so a process that changes VELMORA_HOME
// reaches another store with its next open of a root.
//
// Behaviour follows the Win32 calls: every call returns 0 (ERROR_SUCCESS) or a Win32 error code and never
// throws. Paths are backslash separated, several levels at once; key and value names compare without case and
// keep the case they were created with; a null or empty value name is the default value. Values keep their
// type and raw bytes (wide texts are UTF-16LE with their terminators). The 8-bit calls take and give UTF-8
// and convert the data of REG_SZ, REG_EXPAND_SZ and REG_MULTI_SZ. Access masks are checked per handle: a
// write through a handle opened without KEY_SET_VALUE gives ERROR_ACCESS_DENIED (5). A handle whose key was
// deleted (by this or another process) fails with ERROR_KEY_DELETED (1018). Subkeys enumerate in name order,
// values in creation order. KEY_WOW64_32KEY maps HKEY_LOCAL_MACHINE\Software\... to Software\Wow6432Node\....
//
// Every write is one SQLite transaction (WAL, busy timeout), so several processes may share the store: a
// value written by one is seen by the others at their next query. A store file is made by the first write;
// calls that only read find a missing store empty (ERROR_FILE_NOT_FOUND) and create nothing. When a process
// ends, the log of its writes is copied into the store file, and the -wal and -shm files go when no other
// process has the store open, so that a copy of the .db file alone holds every setting. RegistryTransaction
// groups many writes into one. All calls are thread-safe; a handle may be used from several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/win32/file.h"

namespace win32 {

struct HKEY__;
using HKEY = HKEY__*;
using LSTATUS = int32_t;

inline HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(uintptr_t{0x80000001});
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(uintptr_t{0x80000002});

// Value types.
constexpr uint32_t REG_NONE = 0;
constexpr uint32_t REG_SZ = 1;
constexpr uint32_t REG_EXPAND_SZ = 2;
constexpr uint32_t REG_BINARY = 3;
constexpr uint32_t REG_DWORD = 4;
constexpr uint32_t REG_DWORD_LITTLE_ENDIAN = 4;
constexpr uint32_t REG_DWORD_BIG_ENDIAN = 5;
constexpr uint32_t REG_LINK = 6;
constexpr uint32_t REG_MULTI_SZ = 7;
constexpr uint32_t REG_RESOURCE_LIST = 8;
constexpr uint32_t REG_FULL_RESOURCE_DESCRIPTOR = 9;
constexpr uint32_t REG_RESOURCE_REQUIREMENTS_LIST = 10;
constexpr uint32_t REG_QWORD = 11;

// Access rights.
constexpr uint32_t KEY_QUERY_VALUE = 0x0001;
constexpr uint32_t KEY_SET_VALUE = 0x0002;
constexpr uint32_t KEY_CREATE_SUB_KEY = 0x0004;
constexpr uint32_t KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr uint32_t KEY_NOTIFY = 0x0010;
constexpr uint32_t KEY_CREATE_LINK = 0x0020;
constexpr uint32_t KEY_WOW64_64KEY = 0x0100;
constexpr uint32_t KEY_WOW64_32KEY = 0x0200;
constexpr uint32_t KEY_READ = 0x20019;
constexpr uint32_t KEY_WRITE = 0x20006;
constexpr uint32_t KEY_EXECUTE = 0x20019;
constexpr uint32_t KEY_ALL_ACCESS = 0xF003F;
constexpr uint32_t REG_DELETE = 0x00010000;  // DELETE
constexpr uint32_t MAXIMUM_ALLOWED = 0x02000000;
constexpr uint32_t GENERIC_ALL = 0x10000000;
// GENERIC_READ and GENERIC_WRITE come from file.h.

// RegCreateKeyEx options and dispositions.
constexpr uint32_t REG_OPTION_NON_VOLATILE = 0;
constexpr uint32_t REG_CREATED_NEW_KEY = 1;
constexpr uint32_t REG_OPENED_EXISTING_KEY = 2;

// Key names are at most this many characters per level; value names at most 16383.
constexpr uint32_t kMaxKeyNameLength = 255;
constexpr uint32_t kMaxValueNameLength = 16383;

LSTATUS RegOpenKeyExW(HKEY key, const char16_t* subKey, uint32_t options, uint32_t samDesired, HKEY* result);
LSTATUS RegOpenKeyExA(HKEY key, const char* subKey, uint32_t options, uint32_t samDesired, HKEY* result);

// Opens the key, creating every missing level. `keyClass` and `security` are accepted and ignored.
LSTATUS RegCreateKeyExW(HKEY key, const char16_t* subKey, uint32_t reserved, const char16_t* keyClass,
                        uint32_t options, uint32_t samDesired, const void* security, HKEY* result,
                        uint32_t* disposition);
LSTATUS RegCreateKeyExA(HKEY key, const char* subKey, uint32_t reserved, const char* keyClass,
                        uint32_t options, uint32_t samDesired, const void* security, HKEY* result,
                        uint32_t* disposition);

// `data` null with `dataSize` set asks for the size; a buffer too small gives ERROR_MORE_DATA (234) with the
// needed size in *dataSize. `reserved` must be null.
LSTATUS RegQueryValueExW(HKEY key, const char16_t* valueName, uint32_t* reserved, uint32_t* type,
                         uint8_t* data, uint32_t* dataSize);
LSTATUS RegQueryValueExA(HKEY key, const char* valueName, uint32_t* reserved, uint32_t* type, uint8_t* data,
                         uint32_t* dataSize);

LSTATUS RegSetValueExW(HKEY key, const char16_t* valueName, uint32_t reserved, uint32_t type,
                       const uint8_t* data, uint32_t dataSize);
LSTATUS RegSetValueExA(HKEY key, const char* valueName, uint32_t reserved, uint32_t type, const uint8_t* data,
                       uint32_t dataSize);

// Enumeration by index; ERROR_NO_MORE_ITEMS (259) past the end. *nameLength holds the capacity in characters
// including the terminator; a name that does not fit gives ERROR_MORE_DATA (234). On success it holds the
// length without the terminator. Class and last-write time are not kept: *classLength becomes 0, and
// `lastWriteTime` must be null.
LSTATUS RegEnumKeyExW(HKEY key, uint32_t index, char16_t* name, uint32_t* nameLength, uint32_t* reserved,
                      char16_t* keyClass, uint32_t* classLength, void* lastWriteTime);
LSTATUS RegEnumKeyExA(HKEY key, uint32_t index, char* name, uint32_t* nameLength, uint32_t* reserved,
                      char* keyClass, uint32_t* classLength, void* lastWriteTime);
LSTATUS RegEnumValueW(HKEY key, uint32_t index, char16_t* name, uint32_t* nameLength, uint32_t* reserved,
                      uint32_t* type, uint8_t* data, uint32_t* dataSize);
LSTATUS RegEnumValueA(HKEY key, uint32_t index, char* name, uint32_t* nameLength, uint32_t* reserved,
                      uint32_t* type, uint8_t* data, uint32_t* dataSize);

LSTATUS RegDeleteValueW(HKEY key, const char16_t* valueName);
LSTATUS RegDeleteValueA(HKEY key, const char* valueName);

// Deletes a key that has no subkeys (a key with subkeys gives ERROR_ACCESS_DENIED) with its values.
LSTATUS RegDeleteKeyW(HKEY key, const char16_t* subKey);
LSTATUS RegDeleteKeyA(HKEY key, const char* subKey);

// Deletes the subkey with all its subkeys and values (null or empty: every subkey and value of `key`).
LSTATUS RegDeleteTreeW(HKEY key, const char16_t* subKey);

// Closing a predefined root succeeds and does nothing.
LSTATUS RegCloseKey(HKEY key);

// The file of a predefined root's store for the current VELMORA_HOME (for messages); "" for other keys.
std::string registryStorePath(HKEY root);

// The longest path of a store file that SQLite opens, in bytes: 504 with its path limit of 512, which must
// leave room for the "-journal" it may put beside the file ("-wal" and "-shm" are shorter). SQLite counts the
// full path, absolute with symbolic links resolved; a store whose path is longer cannot be opened at all.
size_t registryStorePathLimit();

// Why SQLite cannot open the store file `store` (a path that registryStorePath gives): its full path is past
// registryStorePathLimit(). One sentence in lower case, beginning "the settings store", that names the store,
// its full path's length, the limit and the longest installation directory (VELMORA_HOME) that holds both
// stores; "" when the store fits. Folders that do not exist yet count as they would be made; nothing is made.
std::string registryStorePathProblem(const std::string& store);

// Groups every write made on the calling thread to one root's store into one transaction: nothing is visible
// to other processes before commit(), and all of it is undone when the object goes away without commit()
// (also when the process dies). Other threads' calls on that store wait until it ends. Not nestable.
class RegistryTransaction {
  public:
    // `root` is HKEY_LOCAL_MACHINE or HKEY_CURRENT_USER. status() tells whether the transaction could begin.
    explicit RegistryTransaction(HKEY root);
    ~RegistryTransaction();
    RegistryTransaction(const RegistryTransaction&) = delete;
    RegistryTransaction& operator=(const RegistryTransaction&) = delete;

    LSTATUS status() const { return status_; }
    LSTATUS commit();

    struct State;

  private:
    std::unique_ptr<State> state_;
    LSTATUS status_ = 0;
};

}  // namespace win32
