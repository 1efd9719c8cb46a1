#include "platform/win32/registry_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cwctype>
#include <filesystem>
#include <map>

#include "platform/win32/codepage.h"
#include "platform/win32/environment.h"
#include "platform/win32/errors.h"

namespace win32::registry_detail {
namespace {

const MessageText kRegistryTexts[] = {
    {161, "The specified path is invalid."},
    {1016,
     "An I/O operation initiated by the registry failed unrecoverably. The registry could not read in, or "
     "write "
     "out, or flush, one of the files that contain the system's image of the registry."},
};

constexpr int kBusyTimeoutMs = 10000;

bool toWide(std::string_view text, std::u16string& out) {
    bool valid = true;
    out = utf8ToUtf16(text, &valid);
    return valid;
}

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

// Leaves the file to its owner alone: read and write for the owner, nothing for group and others. A file of
// another user stays as it is (only its owner, or root, may change its mode).
void keepToOwner(int fd) {
    struct stat info {};
    if (fstat(fd, &info) == 0 && (info.st_mode & 0677) != 0600)
        (void)fchmod(fd, (info.st_mode & 0700) | 0600);
}

// Both stores may hold passwords (an action's "SmtpPassword", the certificate's), so each is its owner's
// alone whatever the umask: made 0600 before SQLite sees it (SQLite gives the -wal and -shm files the
// database's mode), and a store an earlier version left readable by others (or restored so) narrowed with its
// -wal and -shm when its owner opens it.
LSTATUS openDatabase(const std::string& dir, const std::string& path, std::shared_ptr<StoreDatabase>& out) {
    if (LSTATUS rc = makeDirectories(dir)) return rc;
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const int fd =
            open((path + suffix).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (*suffix ? 0 : O_CREAT), 0600);
        if (fd < 0) continue;
        keepToOwner(fd);
        close(fd);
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
std::mutex& storesMutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::map<std::string, std::shared_ptr<StoreDatabase>>& stores() {
    static auto* m = new std::map<std::string, std::shared_ptr<StoreDatabase>>;
    return *m;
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

}  // namespace

StoreDatabase::~StoreDatabase() {
    if (db) sqlite3_close_v2(db);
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
    if (LSTATUS rc = openDatabase(dir, path, out)) return rc;
    if (stores().empty()) std::atexit(settleStoresAtExit);
    stores()[path] = out;
    return ERROR_SUCCESS;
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

LSTATUS addChild(StoreDatabase& s, int64_t parent, const std::u16string& name, int64_t& child) {
    Statement ins(s.db, "INSERT INTO keys(parent, name, fold) VALUES(?, ?, ?)");
    if (ins.bind(1, parent).bind(2, utf16ToUtf8(name)).bind(3, foldName(name)).step() != SQLITE_DONE)
        return ins.status();
    child = sqlite3_last_insert_rowid(s.db);
    return ERROR_SUCCESS;
}

LSTATUS hasChildren(StoreDatabase& s, int64_t id, bool& any) {
    Statement children(s.db, "SELECT 1 FROM keys WHERE parent = ? LIMIT 1");
    const int rc = children.bind(1, id).step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return children.status();
    any = rc == SQLITE_ROW;
    return ERROR_SUCCESS;
}

LSTATUS childNameAt(StoreDatabase& s, int64_t parent, uint32_t index, std::u16string& name) {
    Statement st(s.db, "SELECT name FROM keys WHERE parent = ? ORDER BY fold, id LIMIT 1 OFFSET ?");
    int rc = st.bind(1, parent).bind(2, static_cast<int64_t>(index)).step();
    if (rc == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
    if (rc != SQLITE_ROW) return fromSqlite(rc);
    if (!toWide(st.text(0), name)) return ERROR_REGISTRY_CORRUPT;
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

LSTATUS saveValue(StoreDatabase& s, int64_t key, const std::u16string& name, uint32_t type,
                  const uint8_t* data, uint32_t size) {
    Statement st(s.db,
                 "INSERT INTO vals(key, name, fold, type, data) VALUES(?, ?, ?, ?, ?) "
                 "ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type, data = excluded.data");
    st.bind(1, key).bind(2, utf16ToUtf8(name)).bind(3, foldName(name)).bind(4, int64_t{type});
    st.bindBlob(5, data, size);
    return st.step() == SQLITE_DONE ? ERROR_SUCCESS : st.status();
}

LSTATUS eraseValue(StoreDatabase& s, int64_t key, const std::u16string& name) {
    Statement st(s.db, "DELETE FROM vals WHERE key = ? AND fold = ?");
    if (st.bind(1, key).bind(2, foldName(name)).step() != SQLITE_DONE) return st.status();
    return sqlite3_changes(s.db) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

LSTATUS valueAt(StoreDatabase& s, int64_t key, uint32_t index, std::u16string& name, uint32_t& type,
                std::vector<uint8_t>& data) {
    Statement st(s.db, "SELECT name, type, data FROM vals WHERE key = ? ORDER BY seq LIMIT 1 OFFSET ?");
    int rc = st.bind(1, key).bind(2, static_cast<int64_t>(index)).step();
    if (rc == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
    if (rc != SQLITE_ROW) return fromSqlite(rc);
    if (!toWide(st.text(0), name)) return ERROR_REGISTRY_CORRUPT;
    type = static_cast<uint32_t>(st.int64(1));
    data = st.blob(2);
    return ERROR_SUCCESS;
}

LSTATUS writeOp(StoreDatabase& s, const std::function<LSTATUS()>& op) {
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

LSTATUS beginTransaction(StoreDatabase& s) { return fromSqlite(execSql(s.db, "BEGIN IMMEDIATE")); }

LSTATUS commitTransaction(StoreDatabase& s) {
    const int rc = execSql(s.db, "COMMIT");
    if (rc == SQLITE_OK) return ERROR_SUCCESS;
    execSql(s.db, "ROLLBACK");
    return fromSqlite(rc);
}

void rollbackTransaction(StoreDatabase& s) { execSql(s.db, "ROLLBACK"); }

}  // namespace win32::registry_detail

namespace win32 {

size_t registryStorePathLimit() {
    // SQLite refuses a database whose rollback journal's name would not fit its path limit, whatever the
    // journal mode: it must be able to look for a journal left behind before it reads anything.
    constexpr size_t kJournalSuffix = sizeof("-journal") - 1;
    const sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
    const size_t pathLimit = vfs != nullptr && vfs->mxPathname > 0 ? size_t(vfs->mxPathname) : 512;
    return pathLimit - kJournalSuffix;
}

std::string registryStorePathProblem(const std::string& store) {
    namespace fs = std::filesystem;
    // The path as SQLite counts it: absolute, with the symbolic links of the folders that exist resolved; a
    // folder still to be made counts as written.
    const fs::path path(store);
    std::error_code error;
    fs::path folder = fs::absolute(path.parent_path(), error);
    if (!error) folder = fs::weakly_canonical(folder, error);
    const std::string full = error ? store : (folder / path.filename()).string();
    const size_t limit = registryStorePathLimit();
    if (full.size() <= limit) return std::string();
    // The installation directory must hold both stores, so the longer name and its "/" set its limit.
    size_t longestName = 0;
    for (const HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER})
        longestName = std::max(longestName, fs::path(registryStorePath(root)).filename().string().size() + 1);
    return "the settings store " + store + " has a path of " + std::to_string(full.size()) + " bytes" +
           (full != store ? " (" + full + ")" : std::string()) +
           ", and SQLite opens a store only up to a path of " + std::to_string(limit) +
           " bytes. Choose an installation directory (VELMORA_HOME) whose full path is at most " +
           std::to_string(limit - longestName) + " bytes.";
}

}  // namespace win32
