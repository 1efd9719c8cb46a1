#pragma once
// The registry's SQLite store, below the Win32 calls of registry.cpp; nothing outside platform/win32 includes
// it. One SQLite connection per store file and process, shared by every handle on it and guarded by a
// recursive mutex (so that a RegistryTransaction can hold it across calls): every function below that takes
// a StoreDatabase expects the caller to hold that mutex.
//
// A store file is made by the first call that writes (RegCreateKeyEx, RegSetValueEx, RegistryTransaction);
// a call that only reads finds a missing store empty (ERROR_FILE_NOT_FOUND) and creates nothing. At process
// exit each store is settled: back in rollback-journal mode, so that registry.db alone holds everything, when
// no other process has it open; otherwise with its write-ahead log copied into it and truncated.
//
// Schema: keys(id, parent, name, fold) with the root as id 1; vals(seq, key, name, fold, type, data). `fold`
// is the upper-cased name that lookups compare; `name` keeps the case of creation. Key ids are never reused
// (AUTOINCREMENT), which is how a handle notices that its key was deleted, also by another process.
// Names pass in UTF-16 and are stored in UTF-8; every function answers ERROR_SUCCESS or a Win32 code.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win32/registry.h"

struct sqlite3;

namespace win32::registry_detail {

// Codes of this facility that the base message table does not carry (their texts are registered with the
// first store opened).
constexpr LSTATUS kErrorBadPathname = 161;
constexpr LSTATUS kErrorRegistryIoFailed = 1016;

constexpr int64_t kRootId = 1;

// One store file opened by this process.
struct StoreDatabase {
    std::recursive_mutex mutex;
    sqlite3* db = nullptr;
    bool readOnly = false;
    bool inTransaction = false;  // a RegistryTransaction is open on this connection
    std::string path;
    ~StoreDatabase();
};

std::string storeDirectory();  // VELMORA_HOME without trailing slashes
std::string storePath(const std::string& dir, HKEY root);
// The store of a predefined root, opened once per process and kept until its exit; `create` makes a missing
// file (and its folders), else a missing store is ERROR_FILE_NOT_FOUND: nothing exists in it to be read.
LSTATUS storeFor(HKEY root, std::shared_ptr<StoreDatabase>& out, bool create);

// Upper case per UTF-16 unit, as the names are compared.
std::string foldName(const std::u16string& name);

// Keys. keyAlive: ERROR_KEY_DELETED for a key that is gone. findChild and walk: ERROR_FILE_NOT_FOUND when a
// name on the way does not exist.
LSTATUS keyAlive(StoreDatabase& s, int64_t id);
LSTATUS findChild(StoreDatabase& s, int64_t parent, const std::u16string& name, int64_t& child);
LSTATUS walk(StoreDatabase& s, int64_t start, const std::vector<std::u16string>& parts, int64_t& id);
LSTATUS addChild(StoreDatabase& s, int64_t parent, const std::u16string& name, int64_t& child);
LSTATUS hasChildren(StoreDatabase& s, int64_t id, bool& any);
// The index-th subkey in name order; ERROR_NO_MORE_ITEMS past the last.
LSTATUS childNameAt(StoreDatabase& s, int64_t parent, uint32_t index, std::u16string& name);
// Deletes the key `id` with everything below it; keepTop keeps the key itself.
LSTATUS deleteSubtree(StoreDatabase& s, int64_t id, bool keepTop);

// Values. loadValue and eraseValue: ERROR_FILE_NOT_FOUND when the value does not exist. saveValue keeps the
// case of an existing value's name.
LSTATUS loadValue(StoreDatabase& s, int64_t key, const std::u16string& name, uint32_t& type,
                  std::vector<uint8_t>& data);
LSTATUS saveValue(StoreDatabase& s, int64_t key, const std::u16string& name, uint32_t type,
                  const uint8_t* data, uint32_t size);
LSTATUS eraseValue(StoreDatabase& s, int64_t key, const std::u16string& name);
// The index-th value in creation order; ERROR_NO_MORE_ITEMS past the last.
LSTATUS valueAt(StoreDatabase& s, int64_t key, uint32_t index, std::u16string& name, uint32_t& type,
                std::vector<uint8_t>& data);

// Runs `op` as one transaction, or as a savepoint inside an open RegistryTransaction, so that a failing call
// changes nothing. ERROR_ACCESS_DENIED on a store this process may only read.
LSTATUS writeOp(StoreDatabase& s, const std::function<LSTATUS()>& op);
// The explicit transaction of RegistryTransaction.
LSTATUS beginTransaction(StoreDatabase& s);
LSTATUS commitTransaction(StoreDatabase& s);  // rolls back when the commit fails
void rollbackTransaction(StoreDatabase& s);

}  // namespace win32::registry_detail
