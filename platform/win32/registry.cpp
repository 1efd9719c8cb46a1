// The registry store. One SQLite connection per store file and process, shared by every handle on it and
// guarded by a recursive mutex (so that a RegistryTransaction can hold it across calls).
//
// A store file is made by the first call that writes (RegCreateKeyEx, RegSetValueEx, RegistryTransaction);
// a call that only reads finds a missing store empty (ERROR_FILE_NOT_FOUND) and creates nothing. At process
// exit each store is settled: back in rollback-journal mode, so that registry.db alone holds everything, when
// no other process has it open; otherwise with its write-ahead log copied into it and truncated.
//
// Schema: keys(id, parent, name, fold) with the root as id 1; vals(seq, key, name, fold, type, data). `fold`
// is the upper-cased name that lookups compare; `name` keeps the case of creation. Key ids are never reused
// (AUTOINCREMENT), which is how a handle notices that its key was deleted, also by another process.
#include "platform/win32/registry.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <map>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/win32/codepage.h"
#include "platform/win32/environment.h"
#include "platform/win32/errors.h"

namespace win32 {
namespace registry_detail {

// One store file opened by this process.
struct StoreDatabase {
    std::recursive_mutex mutex;
    sqlite3* db = nullptr;
    bool readOnly = false;
    bool inTransaction = false;  // a RegistryTransaction is open on this connection
    std::string path;
    ~StoreDatabase() {
        if (db) sqlite3_close_v2(db);
    }
};

}  // namespace registry_detail

struct HKEY__ {
    std::shared_ptr<registry_detail::StoreDatabase> db;
    int64_t id = 0;
    uint32_t access = 0;
    bool hklm = false;
    bool software64 = false;  // the key is HKEY_LOCAL_MACHINE\Software itself (the 64-bit view)
};

namespace {

using registry_detail::StoreDatabase;

// Codes of this facility that the base table does not carry.
constexpr LSTATUS kErrorBadPathname = 161;
constexpr LSTATUS kErrorRegistryIoFailed = 1016;
const MessageText kRegistryTexts[] = {
    {161, "The specified path is invalid."},
    {1016,
     "An I/O operation initiated by the registry failed unrecoverably. The registry could not read in, or "
     "write "
     "out, or flush, one of the files that contain the system's image of the registry."},
};

bool isValidUtf16(std::u16string_view text) {
    bool valid = true;
    utf16ToUtf8(text, &valid);
    return valid;
}

bool toWide(std::string_view text, std::u16string& out) {
    bool valid = true;
    out = utf8ToUtf16(text, &valid);
    return valid;
}

constexpr int64_t kRootId = 1;
constexpr int kBusyTimeoutMs = 10000;
constexpr uint32_t kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | REG_DELETE |
                                  0x00040000 /* WRITE_DAC */ | 0x00080000 /* WRITE_OWNER */;

LSTATUS fromSqlite(int rc) {
    switch (rc & 0xff) {
        case SQLITE_OK:
        case SQLITE_DONE:
        case SQLITE_ROW:
            return ERROR_SUCCESS;
        case SQLITE_FULL:
            return ERROR_DISK_FULL;
        case SQLITE_READONLY:
        case SQLITE_PERM:
        case SQLITE_AUTH:
        case SQLITE_CANTOPEN:
            return ERROR_ACCESS_DENIED;
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return ERROR_BUSY;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            return ERROR_REGISTRY_CORRUPT;
        case SQLITE_NOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        default:
            return kErrorRegistryIoFailed;
    }
}

// A prepared statement that finalises itself.
class Statement {
  public:
    Statement(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return rc_ == SQLITE_OK || rc_ == SQLITE_ROW || rc_ == SQLITE_DONE; }
    int rc() const { return rc_; }
    Statement& bind(int i, int64_t v) {
        if (ok()) rc_ = sqlite3_bind_int64(stmt_, i, v);
        return *this;
    }
    Statement& bind(int i, const std::string& v) {
        if (ok()) rc_ = sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& bindBlob(int i, const uint8_t* data, size_t size) {
        // A zero-length blob must still be a blob, not NULL.
        static const uint8_t kEmpty = 0;
        if (ok())
            rc_ =
                sqlite3_bind_blob(stmt_, i, size ? data : &kEmpty, static_cast<int>(size), SQLITE_TRANSIENT);
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error, which is kept.
    int step() {
        if (!ok()) return rc_;
        rc_ = sqlite3_step(stmt_);
        return rc_;
    }
    int64_t int64(int col) const { return sqlite3_column_int64(stmt_, col); }
    std::string text(int col) const {
        auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
        return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col))) : std::string();
    }
    std::vector<uint8_t> blob(int col) const {
        auto p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, col));
        int n = sqlite3_column_bytes(stmt_, col);
        return p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>();
    }
    LSTATUS status() const { return fromSqlite(rc_); }

  private:
    sqlite3_stmt* stmt_ = nullptr;
    int rc_ = SQLITE_OK;
};

int execSql(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS keys("
    " id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER NOT NULL, name TEXT NOT NULL, fold TEXT NOT NULL,"
    " UNIQUE(parent, fold));"
    "CREATE TABLE IF NOT EXISTS vals("
    " seq INTEGER PRIMARY KEY AUTOINCREMENT, key INTEGER NOT NULL, name TEXT NOT NULL, fold TEXT NOT NULL,"
    " type INTEGER NOT NULL, data BLOB NOT NULL, UNIQUE(key, fold));"
    "INSERT OR IGNORE INTO keys(id, parent, name, fold) VALUES(1, 0, '', '');";

LSTATUS fromErrno(int err) {
    switch (err) {
        case EACCES:
        case EPERM:
        case EROFS:
            return ERROR_ACCESS_DENIED;
        case ENOSPC:
            return ERROR_DISK_FULL;
        case ENOENT:
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        default:
            return kErrorRegistryIoFailed;
    }
}

LSTATUS makeDirectories(const std::string& dir) {
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = dir.find('/', pos + 1);
        partial = dir.substr(0, pos);
        if (partial.empty()) continue;
        if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return fromErrno(errno);
    }
    return ERROR_SUCCESS;
}

LSTATUS openDatabase(const std::string& dir, const std::string& path, bool privateFile,
                     std::shared_ptr<StoreDatabase>& out) {
    if (LSTATUS rc = makeDirectories(dir)) return rc;
    if (privateFile) {
        // Created 0600 before SQLite sees it: SQLite gives the -wal and -shm files the database's mode.
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) close(fd);
    }
    auto store = std::make_shared<StoreDatabase>();
    store->path = path;
    int rc = sqlite3_open_v2(path.c_str(), &store->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_close_v2(store->db);
        store->db = nullptr;
        // A store that this process may only read: opened read-only, writes are refused per handle.
        rc = sqlite3_open_v2(path.c_str(), &store->db, SQLITE_OPEN_READONLY, nullptr);
        if (rc != SQLITE_OK) return fromSqlite(rc);
        store->readOnly = true;
    }
    sqlite3_busy_timeout(store->db, kBusyTimeoutMs);
    sqlite3_extended_result_codes(store->db, 0);
    if (!store->readOnly) {
        rc = execSql(store->db, "PRAGMA journal_mode=WAL");
        if (rc == SQLITE_OK) rc = execSql(store->db, "BEGIN IMMEDIATE");
        if (rc == SQLITE_OK) {
            rc = execSql(store->db, kSchema);
            rc = rc == SQLITE_OK ? execSql(store->db, "COMMIT") : rc;
            if (rc != SQLITE_OK) execSql(store->db, "ROLLBACK");
        }
        if (rc != SQLITE_OK) return fromSqlite(rc);
    } else {
        Statement probe(store->db, "SELECT 1 FROM keys WHERE id = 1");
        if (probe.step() != SQLITE_ROW) return ERROR_ACCESS_DENIED;
    }
    out = std::move(store);
    return ERROR_SUCCESS;
}

// Opened stores live until process exit; they are never destroyed, so handles closed by static destructors
// of other files still find them.
void settleStoresAtExit();
std::mutex& storesMutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::map<std::string, std::shared_ptr<StoreDatabase>>& stores() {
    static auto* m = new std::map<std::string, std::shared_ptr<StoreDatabase>>;
    return *m;
}
std::mutex& handlesMutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::unordered_set<HKEY__*>& handles() {
    static auto* s = new std::unordered_set<HKEY__*>;
    return *s;
}

std::string storeDirectory() {
    std::string dir = velmoraHome();
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

std::string storePath(const std::string& dir, HKEY root) {
    return dir + (root == HKEY_CURRENT_USER ? "/registry-user-" + std::to_string(getuid()) + ".db"
                                            : "/registry.db");
}

// The store of a predefined root; `create` makes a missing file (and its folders), else a missing store is
// ERROR_FILE_NOT_FOUND: nothing exists in it to be read.
LSTATUS storeFor(HKEY root, std::shared_ptr<StoreDatabase>& out, bool create) {
    static const bool textsRegistered =
        (registerMessageTexts(kRegistryTexts, std::size(kRegistryTexts)), true);
    (void)textsRegistered;
    const std::string dir = storeDirectory();
    const std::string path = storePath(dir, root);
    std::lock_guard<std::mutex> lock(storesMutex());
    auto it = stores().find(path);
    if (it != stores().end()) {
        out = it->second;
        return ERROR_SUCCESS;
    }
    struct stat info {};
    if (!create && ::stat(path.c_str(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR))
        return ERROR_FILE_NOT_FOUND;
    if (LSTATUS rc = openDatabase(dir, path, root == HKEY_CURRENT_USER, out)) return rc;
    if (stores().empty()) std::atexit(settleStoresAtExit);
    stores()[path] = out;
    return ERROR_SUCCESS;
}

// Back to one file when this process is the store's last user: leaving WAL mode copies the log into the
// database and removes the -wal and -shm files, which SQLite refuses at once (no waiting) while another
// connection has the store open; that other user settles it in turn, and meanwhile the log is copied in and
// truncated. A store that is busy in this process (a thread left running at exit) or whose file is gone is
// left as it is.
void settleStore(StoreDatabase& s) {
    std::unique_lock<std::recursive_mutex> lock(s.mutex, std::try_to_lock);
    if (!lock.owns_lock() || s.db == nullptr || s.readOnly || s.inTransaction) return;
    if (::access(s.path.c_str(), F_OK) != 0) return;
    sqlite3_busy_timeout(s.db, 0);
    if (execSql(s.db, "PRAGMA journal_mode=DELETE") != SQLITE_OK) {
        sqlite3_busy_timeout(s.db, 500);
        execSql(s.db, "PRAGMA wal_checkpoint(TRUNCATE)");
    }
    sqlite3_busy_timeout(s.db, kBusyTimeoutMs);
}

void settleStoresAtExit() {
    std::unique_lock<std::mutex> lock(storesMutex(), std::try_to_lock);
    if (!lock.owns_lock()) return;
    for (auto& entry : stores()) settleStore(*entry.second);
}

uint32_t mapGeneric(uint32_t sam) {
    uint32_t access = sam & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_ALL | MAXIMUM_ALLOWED);
    if (sam & GENERIC_READ) access |= KEY_READ;
    if (sam & GENERIC_WRITE) access |= KEY_WRITE;
    if (sam & (GENERIC_ALL | MAXIMUM_ALLOWED)) access |= KEY_ALL_ACCESS;
    return access;
}

// A copy of what a handle refers to, taken under the handle lock so that a concurrent close cannot pull it
// away.
struct KeyRef {
    std::shared_ptr<StoreDatabase> db;
    int64_t id = 0;
    uint32_t access = 0;
    bool hklm = false;
    bool software64 = false;
};

// `create`: a predefined root's store is made when it does not exist (calls that write).
LSTATUS resolveHandle(HKEY key, KeyRef& ref, bool create = false) {
    if (key == HKEY_LOCAL_MACHINE || key == HKEY_CURRENT_USER) {
        if (LSTATUS rc = storeFor(key, ref.db, create)) return rc;
        ref.id = kRootId;
        ref.access = KEY_ALL_ACCESS;
        ref.hklm = key == HKEY_LOCAL_MACHINE;
        return ERROR_SUCCESS;
    }
    std::lock_guard<std::mutex> lock(handlesMutex());
    if (key == nullptr || !handles().count(key)) return ERROR_INVALID_HANDLE;
    ref.db = key->db;
    ref.id = key->id;
    ref.access = key->access;
    ref.hklm = key->hklm;
    ref.software64 = key->software64;
    return ERROR_SUCCESS;
}

HKEY newHandle(const KeyRef& ref, int64_t id, uint32_t access, bool software64) {
    auto* h = new HKEY__;
    h->db = ref.db;
    h->id = id;
    h->access = access;
    h->hklm = ref.hklm;
    h->software64 = software64;
    std::lock_guard<std::mutex> lock(handlesMutex());
    handles().insert(h);
    return h;
}

// Upper case per UTF-16 unit, as the names are compared.
std::string foldName(const std::u16string& name) {
    static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    std::u16string upper(name);
    for (auto& c : upper) {
        if (c < 0x80) {
            if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
        } else if ((c < 0xD800 || c > 0xDFFF) && utf8) {
            wint_t u = towupper_l(static_cast<wint_t>(c), utf8);
            if (u <= 0xFFFF && (u < 0xD800 || u > 0xDFFF)) c = static_cast<char16_t>(u);
        }
    }
    return utf16ToUtf8(upper);
}

// Splits a backslash path into names. A trailing backslash is allowed; empty names and names over the limit
// are not.
LSTATUS splitPath(const char16_t* path, std::vector<std::u16string>& parts) {
    parts.clear();
    if (path == nullptr) return ERROR_SUCCESS;
    std::u16string p(path);
    if (p.empty()) return ERROR_SUCCESS;
    if (p.back() == u'\\') p.pop_back();
    size_t start = 0;
    while (true) {
        size_t end = p.find(u'\\', start);
        std::u16string part =
            p.substr(start, end == std::u16string::npos ? std::u16string::npos : end - start);
        if (part.empty() || part.size() > kMaxKeyNameLength || !isValidUtf16(part))
            return ERROR_INVALID_PARAMETER;
        parts.push_back(std::move(part));
        if (end == std::u16string::npos) break;
        start = end + 1;
    }
    return ERROR_SUCCESS;
}

// The 32-bit view puts HKEY_LOCAL_MACHINE\Software\X at HKEY_LOCAL_MACHINE\Software\Wow6432Node\X.
void applyView(const KeyRef& start, uint32_t sam, std::vector<std::u16string>& parts) {
    if (!(sam & KEY_WOW64_32KEY) || !start.hklm) return;
    if (start.id == kRootId) {
        if (!parts.empty() && foldName(parts[0]) == "SOFTWARE" &&
            (parts.size() < 2 || foldName(parts[1]) != "WOW6432NODE"))
            parts.insert(parts.begin() + 1, u"Wow6432Node");
    } else if (start.software64) {
        if (parts.empty() || foldName(parts[0]) != "WOW6432NODE") parts.insert(parts.begin(), u"Wow6432Node");
    }
}

bool endsAtSoftware(const KeyRef& start, const std::vector<std::u16string>& parts) {
    if (!start.hklm) return false;
    if (start.id == kRootId) return parts.size() == 1 && foldName(parts[0]) == "SOFTWARE";
    return start.software64 && parts.empty();
}

LSTATUS keyAlive(StoreDatabase& s, int64_t id) {
    Statement st(s.db, "SELECT 1 FROM keys WHERE id = ?");
    int rc = st.bind(1, id).step();
    if (rc == SQLITE_ROW) return ERROR_SUCCESS;
    if (rc == SQLITE_DONE) return ERROR_KEY_DELETED;
    return fromSqlite(rc);
}

// Finds the child `name` of `parent`: its id in `child`, ERROR_FILE_NOT_FOUND when there is none.
LSTATUS findChild(StoreDatabase& s, int64_t parent, const std::u16string& name, int64_t& child) {
    Statement st(s.db, "SELECT id FROM keys WHERE parent = ? AND fold = ?");
    int rc = st.bind(1, parent).bind(2, foldName(name)).step();
    if (rc == SQLITE_ROW) {
        child = st.int64(0);
        return ERROR_SUCCESS;
    }
    return rc == SQLITE_DONE ? ERROR_FILE_NOT_FOUND : fromSqlite(rc);
}

LSTATUS walk(StoreDatabase& s, int64_t start, const std::vector<std::u16string>& parts, int64_t& id) {
    if (LSTATUS rc = keyAlive(s, start)) return rc;
    id = start;
    for (const auto& part : parts) {
        if (LSTATUS rc = findChild(s, id, part, id)) return rc;
    }
    return ERROR_SUCCESS;
}

// Runs `op` as one transaction, or as a savepoint inside an open RegistryTransaction, so that a failing call
// changes nothing.
template <typename Op>
LSTATUS writeOp(StoreDatabase& s, Op op) {
    if (s.readOnly) return ERROR_ACCESS_DENIED;
    const bool nested = s.inTransaction;
    int rc = execSql(s.db, nested ? "SAVEPOINT regop" : "BEGIN IMMEDIATE");
    if (rc != SQLITE_OK) return fromSqlite(rc);
    LSTATUS result = op();
    if (result == ERROR_SUCCESS) {
        rc = execSql(s.db, nested ? "RELEASE regop" : "COMMIT");
        if (rc == SQLITE_OK) return ERROR_SUCCESS;
        result = fromSqlite(rc);
    }
    if (nested) {
        execSql(s.db, "ROLLBACK TO regop");
        execSql(s.db, "RELEASE regop");
    } else {
        execSql(s.db, "ROLLBACK");
    }
    return result;
}

LSTATUS valueNameOf(const char16_t* name, std::u16string& out) {
    out = name ? std::u16string(name) : std::u16string();
    if (out.size() > kMaxValueNameLength || !isValidUtf16(out)) return ERROR_INVALID_PARAMETER;
    return ERROR_SUCCESS;
}

// Reads one value of the key; ERROR_FILE_NOT_FOUND when it does not exist.
LSTATUS loadValue(StoreDatabase& s, int64_t key, const std::u16string& name, uint32_t& type,
                  std::vector<uint8_t>& data) {
    Statement st(s.db, "SELECT type, data FROM vals WHERE key = ? AND fold = ?");
    int rc = st.bind(1, key).bind(2, foldName(name)).step();
    if (rc == SQLITE_DONE) return ERROR_FILE_NOT_FOUND;
    if (rc != SQLITE_ROW) return fromSqlite(rc);
    type = static_cast<uint32_t>(st.int64(0));
    data = st.blob(1);
    return ERROR_SUCCESS;
}

bool isTextType(uint32_t type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// Hands data to a caller's buffer with the Win32 size protocol.
LSTATUS copyOut(const std::vector<uint8_t>& bytes, uint8_t* data, uint32_t* dataSize) {
    if (data != nullptr && dataSize == nullptr) return ERROR_INVALID_PARAMETER;
    if (dataSize == nullptr) return ERROR_SUCCESS;
    const uint32_t needed = static_cast<uint32_t>(bytes.size());
    if (data == nullptr) {
        *dataSize = needed;
        return ERROR_SUCCESS;
    }
    if (*dataSize < needed) {
        *dataSize = needed;
        return ERROR_MORE_DATA;
    }
    if (needed) std::memcpy(data, bytes.data(), needed);
    *dataSize = needed;
    return ERROR_SUCCESS;
}

// UTF-16LE registry text to the 8-bit form (UTF-8), NULs kept where they were.
std::vector<uint8_t> textDataToNarrow(const std::vector<uint8_t>& data) {
    std::u16string wide(data.size() / 2, u'\0');
    for (size_t i = 0; i < wide.size(); ++i)
        wide[i] = static_cast<char16_t>(data[2 * i] | (static_cast<char16_t>(data[2 * i + 1]) << 8));
    std::string narrow = utf16ToUtf8(wide);
    return std::vector<uint8_t>(narrow.begin(), narrow.end());
}

bool narrowToWide(const char* text, std::u16string& out) {
    if (text == nullptr) return true;
    return toWide(text, out);
}

std::unique_ptr<char16_t[]> wideOrNull(const char* text, LSTATUS& rc) {
    rc = ERROR_SUCCESS;
    if (text == nullptr) return nullptr;
    std::u16string wide;
    if (!narrowToWide(text, wide)) {
        rc = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    auto buffer = std::make_unique<char16_t[]>(wide.size() + 1);
    std::copy(wide.begin(), wide.end(), buffer.get());
    buffer[wide.size()] = u'\0';
    return buffer;
}

// Gives a name to an enumeration caller: capacity in units including the terminator.
template <typename Char>
LSTATUS nameOut(const std::basic_string<Char>& name, Char* buffer, uint32_t* length) {
    if (buffer == nullptr || length == nullptr) return ERROR_INVALID_PARAMETER;
    if (name.size() >= *length) return ERROR_MORE_DATA;
    std::copy(name.begin(), name.end(), buffer);
    buffer[name.size()] = Char(0);
    *length = static_cast<uint32_t>(name.size());
    return ERROR_SUCCESS;
}

LSTATUS enumKey(HKEY key, uint32_t index, std::u16string& name) {
    KeyRef ref;
    if (LSTATUS rc = resolveHandle(key, ref)) return rc;
    if (!(ref.access & KEY_ENUMERATE_SUB_KEYS)) return ERROR_ACCESS_DENIED;
    std::lock_guard<std::recursive_mutex> lock(ref.db->mutex);
    if (LSTATUS rc = keyAlive(*ref.db, ref.id)) return rc;
    Statement st(ref.db->db, "SELECT name FROM keys WHERE parent = ? ORDER BY fold, id LIMIT 1 OFFSET ?");
    int rc = st.bind(1, ref.id).bind(2, static_cast<int64_t>(index)).step();
    if (rc == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
    if (rc != SQLITE_ROW) return fromSqlite(rc);
    if (!toWide(st.text(0), name)) return ERROR_REGISTRY_CORRUPT;
    return ERROR_SUCCESS;
}

LSTATUS enumValue(HKEY key, uint32_t index, std::u16string& name, uint32_t& type,
                  std::vector<uint8_t>& data) {
    KeyRef ref;
    if (LSTATUS rc = resolveHandle(key, ref)) return rc;
    if (!(ref.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
    std::lock_guard<std::recursive_mutex> lock(ref.db->mutex);
    if (LSTATUS rc = keyAlive(*ref.db, ref.id)) return rc;
    Statement st(ref.db->db, "SELECT name, type, data FROM vals WHERE key = ? ORDER BY seq LIMIT 1 OFFSET ?");
    int rc = st.bind(1, ref.id).bind(2, static_cast<int64_t>(index)).step();
    if (rc == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
    if (rc != SQLITE_ROW) return fromSqlite(rc);
    if (!toWide(st.text(0), name)) return ERROR_REGISTRY_CORRUPT;
    type = static_cast<uint32_t>(st.int64(1));
    data = st.blob(2);
    return ERROR_SUCCESS;
}

LSTATUS deleteSubtree(StoreDatabase& s, int64_t id, bool keepTop) {
    const char* deleteValues =
        "WITH RECURSIVE t(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM keys k JOIN t ON k.parent = t.id) "
        "DELETE FROM vals WHERE key IN (SELECT id FROM t)";
    const char* deleteKeys =
        "WITH RECURSIVE t(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM keys k JOIN t ON k.parent = t.id) "
        "DELETE FROM keys WHERE id IN (SELECT id FROM t) AND (?2 = 0 OR id <> ?1)";
    Statement values(s.db, deleteValues);
    if (values.bind(1, id).step() != SQLITE_DONE) return values.status();
    Statement keys(s.db, deleteKeys);
    if (keys.bind(1, id).bind(2, keepTop ? 1 : 0).step() != SQLITE_DONE) return keys.status();
    return ERROR_SUCCESS;
}

// What opening and creating share: the starting key, the path below it in the view asked for, and the access
// mask, refused at once when it asks to write to a read-only store.
LSTATUS prepareKeyPath(HKEY key, const char16_t* subKey, uint32_t samDesired, bool create, KeyRef& ref,
                       std::vector<std::u16string>& parts, uint32_t& access) {
    if (LSTATUS rc = resolveHandle(key, ref, create)) return rc;
    if (subKey && subKey[0] == u'\\') return kErrorBadPathname;
    if (LSTATUS rc = splitPath(subKey, parts)) return rc;
    applyView(ref, samDesired, parts);
    access = mapGeneric(samDesired);
    if (ref.db->readOnly && (access & kWriteRights)) return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
}

}  // namespace

LSTATUS RegOpenKeyExW(HKEY key, const char16_t* subKey, uint32_t /*options*/, uint32_t samDesired,
                      HKEY* result) {
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    KeyRef ref;
    std::vector<std::u16string> parts;
    uint32_t access = 0;
    if (LSTATUS rc = prepareKeyPath(key, subKey, samDesired, false, ref, parts, access)) return rc;
    std::lock_guard<std::recursive_mutex> lock(ref.db->mutex);
    int64_t id = 0;
    if (LSTATUS rc = walk(*ref.db, ref.id, parts, id)) return rc;
    *result = newHandle(ref, id, access, endsAtSoftware(ref, parts));
    return ERROR_SUCCESS;
}

LSTATUS RegOpenKeyExA(HKEY key, const char* subKey, uint32_t options, uint32_t samDesired, HKEY* result) {
    LSTATUS rc;
    auto wide = wideOrNull(subKey, rc);
    if (rc) return rc;
    return RegOpenKeyExW(key, wide.get(), options, samDesired, result);
}

LSTATUS RegCreateKeyExW(HKEY key, const char16_t* subKey, uint32_t /*reserved*/, const char16_t* /*keyClass*/,
                        uint32_t /*options*/, uint32_t samDesired, const void* /*security*/, HKEY* result,
                        uint32_t* disposition) {
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    KeyRef ref;
    std::vector<std::u16string> parts;
    uint32_t access = 0;
    if (LSTATUS rc = prepareKeyPath(key, subKey, samDesired, true, ref, parts, access)) return rc;
    std::lock_guard<std::recursive_mutex> lock(ref.db->mutex);

    int64_t id = 0;
    bool created = false;
    LSTATUS rc = walk(*ref.db, ref.id, parts, id);
    if (rc == ERROR_FILE_NOT_FOUND) {
        // Creating needs the right on the parent handle; opening what exists does not.
        if (!(ref.access & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
        rc = writeOp(*ref.db, [&]() -> LSTATUS {
            id = ref.id;
            for (const auto& part : parts) {
                int64_t child = 0;
                LSTATUS found = findChild(*ref.db, id, part, child);
                if (found == ERROR_FILE_NOT_FOUND) {
                    Statement ins(ref.db->db, "INSERT INTO keys(parent, name, fold) VALUES(?, ?, ?)");
                    if (ins.bind(1, id).bind(2, utf16ToUtf8(part)).bind(3, foldName(part)).step() !=
                        SQLITE_DONE)
                        return ins.status();
                    child = sqlite3_last_insert_rowid(ref.db->db);
                    created = true;
                } else if (found) {
                    return found;
                }
                id = child;
            }
            return ERROR_SUCCESS;
        });
    }
    if (rc) return rc;
    if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *result = newHandle(ref, id, access, endsAtSoftware(ref, parts));
    return ERROR_SUCCESS;
}

LSTATUS RegCreateKeyExA(HKEY key, const char* subKey, uint32_t reserved, const char* /*keyClass*/,
                        uint32_t options, uint32_t samDesired, const void* security, HKEY* result,
                        uint32_t* disposition) {
    LSTATUS rc;
    auto wide = wideOrNull(subKey, rc);
    if (rc) return rc;
    return RegCreateKeyExW(key, wide.get(), reserved, nullptr, options, samDesired, security, result,
                           disposition);
}

namespace {
LSTATUS queryValue(HKEY key, const char16_t* valueName, uint32_t* reserved, uint32_t& type,
                   std::vector<uint8_t>& bytes) {
    if (reserved != nullptr) return ERROR_INVALID_PARAMETER;
    KeyRef ref;
    if (LSTATUS rc = resolveHandle(key, ref)) return rc;
    if (!(ref.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
    std::u16string name;
    if (LSTATUS rc = valueNameOf(valueName, name)) return rc;
    std::lock_guard<std::recursive_mutex> lock(ref.db->mutex);
    if (LSTATUS rc = keyAlive(*ref.db, ref.id)) return rc;
    return loadValue(*ref.db, ref.id, name, type, bytes);
}
}  // namespace

LSTATUS RegQueryValueExW(HKEY key, const char16_t* valueName, uint32_t* reserved, uint32_t* type,
                         uint8_t* data, uint32_t* dataSize) {
    uint32_t t = 0;
    std::vector<uint8_t> bytes;
    if (LSTATUS rc = queryValue(key, valueName, reserved, t, bytes)) return rc;
    if (type) *type = t;
    return copyOut(bytes, data, dataSize);
}

LSTATUS RegQueryValueExA(HKEY key, const char* valueName, uint32_t* reserved, uint32_t* type, uint8_t* data,
                         uint32_t* dataSize) {
    LSTATUS rc;
    auto wide = wideOrNull(valueName, rc);
    if (rc) return rc;
    uint32_t t = 0;
    std::vector<uint8_t> bytes;
    if ((rc = queryValue(key, wide.get(), reserved, t, bytes))) return rc;
    if (type) *type = t;
    return copyOut(isTextType(t) ? textDataToNarrow(bytes) : bytes, data, dataSize);
}

LSTATUS RegSetValueExW(HKEY key, const char16_t* valueName, uint32_t /*reserved*/, uint32_t type,
                       const uint8_t* data, uint32_t dataSize) {
    if (data == nullptr && dataSize != 0) return ERROR_INVALID_PARAMETER;
    KeyRef ref;
    if (LSTATUS rc = resolveHandle(key, ref, true)) return rc;
    if (!(ref.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    std::u16string name;
    if (LSTATUS rc = valueNameOf(valueName, name)) return rc;
    std::lock_guard<std::recursive_mutex> lock(ref.db->mutex);
    return writeOp(*ref.db, [&]() -> LSTATUS {
        if (LSTATUS rc = keyAlive(*ref.db, ref.id)) return rc;
        // An existing value keeps the case of its name.
        Statement st(ref.db->db,
                     "INSERT INTO vals(key, name, fold, type, data) VALUES(?, ?, ?, ?, ?) "
                     "ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type, data = excluded.data");
        st.bind(1, ref.id).bind(2, utf16ToUtf8(name)).bind(3, foldName(name)).bind(4, int64_t{type});
        st.bindBlob(5, data, dataSize);
        return st.step() == SQLITE_DONE ? ERROR_SUCCESS : st.status();
    });
}

LSTATUS RegSetValueExA(HKEY key, const char* valueName, uint32_t reserved, uint32_t type, const uint8_t* data,
                       uint32_t dataSize) {
    LSTATUS rc;
    auto wide = wideOrNull(valueName, rc);
    if (rc) return rc;
    if (!isTextType(type) || data == nullptr)
        return RegSetValueExW(key, wide.get(), reserved, type, data, dataSize);
    std::u16string text;
    if (!toWide(std::string_view(reinterpret_cast<const char*>(data), dataSize), text))
        return ERROR_INVALID_PARAMETER;
    std::vector<uint8_t> bytes;
    bytes.reserve(text.size() * 2);
    for (char16_t c : text) {
        bytes.push_back(static_cast<uint8_t>(c & 0xff));
        bytes.push_back(static_cast<uint8_t>(c >> 8));
    }
    return RegSetValueExW(key, wide.get(), reserved, type, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

LSTATUS RegEnumKeyExW(HKEY key, uint32_t index, char16_t* name, uint32_t* nameLength, uint32_t* /*reserved*/,
                      char16_t* keyClass, uint32_t* classLength, void* /*lastWriteTime*/) {
    std::u16string found;
    if (LSTATUS rc = enumKey(key, index, found)) return rc;
    if (LSTATUS rc = nameOut(found, name, nameLength)) return rc;
    if (keyClass && classLength && *classLength) keyClass[0] = u'\0';
    if (classLength) *classLength = 0;
    return ERROR_SUCCESS;
}

LSTATUS RegEnumKeyExA(HKEY key, uint32_t index, char* name, uint32_t* nameLength, uint32_t* /*reserved*/,
                      char* keyClass, uint32_t* classLength, void* /*lastWriteTime*/) {
    std::u16string found;
    if (LSTATUS rc = enumKey(key, index, found)) return rc;
    if (LSTATUS rc = nameOut(utf16ToUtf8(found), name, nameLength)) return rc;
    if (keyClass && classLength && *classLength) keyClass[0] = '\0';
    if (classLength) *classLength = 0;
    return ERROR_SUCCESS;
}

LSTATUS RegEnumValueW(HKEY key, uint32_t index, char16_t* name, uint32_t* nameLength, uint32_t* /*reserved*/,
                      uint32_t* type, uint8_t* data, uint32_t* dataSize) {
    std::u16string found;
    uint32_t t = 0;
    std::vector<uint8_t> bytes;
    if (LSTATUS rc = enumValue(key, index, found, t, bytes)) return rc;
    if (LSTATUS rc = nameOut(found, name, nameLength)) return rc;
    if (type) *type = t;
    return copyOut(bytes, data, dataSize);
}

LSTATUS RegEnumValueA(HKEY key, uint32_t index, char* name, uint32_t* nameLength, uint32_t* /*reserved*/,
                      uint32_t* type, uint8_t* data, uint32_t* dataSize) {
    std::u16string found;
    uint32_t t = 0;
    std::vector<uint8_t> bytes;
    if (LSTATUS rc = enumValue(key, index, found, t, bytes)) return rc;
    if (LSTATUS rc = nameOut(utf16ToUtf8(found), name, nameLength)) return rc;
    if (type) *type = t;
    return copyOut(isTextType(t) ? textDataToNarrow(bytes) : bytes, data, dataSize);
}

LSTATUS RegDeleteValueW(HKEY key, const char16_t* valueName) {
    KeyRef ref;
    if (LSTATUS rc = resolveHandle(key, ref)) return rc;
    if (!(ref.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    std::u16string name;
    if (LSTATUS rc = valueNameOf(valueName, name)) return rc;
    std::lock_guard<std::recursive_mutex> lock(ref.db->mutex);
    return writeOp(*ref.db, [&]() -> LSTATUS {
        if (LSTATUS rc = keyAlive(*ref.db, ref.id)) return rc;
        Statement st(ref.db->db, "DELETE FROM vals WHERE key = ? AND fold = ?");
        if (st.bind(1, ref.id).bind(2, foldName(name)).step() != SQLITE_DONE) return st.status();
        return sqlite3_changes(ref.db->db) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    });
}

LSTATUS RegDeleteValueA(HKEY key, const char* valueName) {
    LSTATUS rc;
    auto wide = wideOrNull(valueName, rc);
    if (rc) return rc;
    return RegDeleteValueW(key, wide.get());
}

LSTATUS RegDeleteKeyW(HKEY key, const char16_t* subKey) {
    if (subKey == nullptr || subKey[0] == u'\0') return ERROR_INVALID_PARAMETER;
    KeyRef ref;
    if (LSTATUS rc = resolveHandle(key, ref)) return rc;
    std::vector<std::u16string> parts;
    if (subKey[0] == u'\\') return kErrorBadPathname;
    if (LSTATUS rc = splitPath(subKey, parts)) return rc;
    std::lock_guard<std::recursive_mutex> lock(ref.db->mutex);
    return writeOp(*ref.db, [&]() -> LSTATUS {
        int64_t id = 0;
        if (LSTATUS rc = walk(*ref.db, ref.id, parts, id)) return rc;
        Statement children(ref.db->db, "SELECT 1 FROM keys WHERE parent = ? LIMIT 1");
        int rc = children.bind(1, id).step();
        if (rc == SQLITE_ROW) return ERROR_ACCESS_DENIED;
        if (rc != SQLITE_DONE) return children.status();
        return deleteSubtree(*ref.db, id, false);
    });
}

LSTATUS RegDeleteKeyA(HKEY key, const char* subKey) {
    LSTATUS rc;
    auto wide = wideOrNull(subKey, rc);
    if (rc) return rc;
    return RegDeleteKeyW(key, wide.get());
}

LSTATUS RegDeleteTreeW(HKEY key, const char16_t* subKey) {
    KeyRef ref;
    if (LSTATUS rc = resolveHandle(key, ref)) return rc;
    std::vector<std::u16string> parts;
    if (subKey && subKey[0] == u'\\') return kErrorBadPathname;
    if (LSTATUS rc = splitPath(subKey, parts)) return rc;
    std::lock_guard<std::recursive_mutex> lock(ref.db->mutex);
    return writeOp(*ref.db, [&]() -> LSTATUS {
        int64_t id = 0;
        if (LSTATUS rc = walk(*ref.db, ref.id, parts, id)) return rc;
        // Without a subkey the key itself stays (and so does a root).
        return deleteSubtree(*ref.db, id, parts.empty());
    });
}

std::string registryStorePath(HKEY root) {
    if (root != HKEY_LOCAL_MACHINE && root != HKEY_CURRENT_USER) return std::string();
    return storePath(storeDirectory(), root);
}

LSTATUS RegCloseKey(HKEY key) {
    if (key == HKEY_LOCAL_MACHINE || key == HKEY_CURRENT_USER) return ERROR_SUCCESS;
    {
        std::lock_guard<std::mutex> lock(handlesMutex());
        if (key == nullptr || handles().erase(key) == 0) return ERROR_INVALID_HANDLE;
    }
    delete key;
    return ERROR_SUCCESS;
}

struct RegistryTransaction::State {
    std::shared_ptr<registry_detail::StoreDatabase> db;
    std::unique_lock<std::recursive_mutex> lock;
    bool open = false;
};

RegistryTransaction::RegistryTransaction(HKEY root) : state_(std::make_unique<State>()) {
    if (root != HKEY_LOCAL_MACHINE && root != HKEY_CURRENT_USER) {
        status_ = ERROR_INVALID_HANDLE;
        return;
    }
    if ((status_ = storeFor(root, state_->db, true))) return;
    state_->lock = std::unique_lock<std::recursive_mutex>(state_->db->mutex);
    if (state_->db->readOnly) {
        status_ = ERROR_ACCESS_DENIED;
    } else if (state_->db->inTransaction) {
        status_ = ERROR_INVALID_PARAMETER;
    } else if (int rc = execSql(state_->db->db, "BEGIN IMMEDIATE"); rc != SQLITE_OK) {
        status_ = fromSqlite(rc);
    } else {
        state_->open = true;
        state_->db->inTransaction = true;
        return;
    }
    state_->lock.unlock();
}

RegistryTransaction::~RegistryTransaction() {
    if (state_->open) {
        execSql(state_->db->db, "ROLLBACK");
        state_->db->inTransaction = false;
    }
}

LSTATUS RegistryTransaction::commit() {
    if (!state_->open) return status_ ? status_ : ERROR_INVALID_PARAMETER;
    int rc = execSql(state_->db->db, "COMMIT");
    if (rc != SQLITE_OK) {
        execSql(state_->db->db, "ROLLBACK");
        status_ = fromSqlite(rc);
    }
    state_->open = false;
    state_->db->inTransaction = false;
    state_->lock.unlock();
    return status_;
}

}  // namespace win32
