/*
 * Implements the Win32 file calls over POSIX descriptors and paths. createFile turns access and
 * disposition into open(2) flags, wraps the descriptor in a FileObject and registers it as a
 * handle. Each handle call then resolves the handle through FileRef, which holds the object for
 * the call and sets ERROR_INVALID_HANDLE when the handle is unknown or not a file. Failures become
 * Win32 codes through pathError for path calls and ioError for descriptor calls, and are stored as
 * the thread's last error. Creating, moving and copying use O_EXCL and renameat2(RENAME_NOREPLACE)
 * rather than check-then-act, and WriteFile consults a test hook that can cut a write short.
 */
#include "platform/win32/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "platform/win32/codepage.h"
#include "platform/win32/errors.h"

namespace win32 {

namespace {

// Owns its descriptor: the destructor closes it, so the descriptor stays open while any shared_ptr
// to the object exists.
class FileObject : public KernelObject {
  public:
    FileObject(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    ~FileObject() override { ::close(fd_); }
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }

  private:
    const int fd_;
    // The name as given to createFile, kept for the write-fault hook, which is asked by path.
    const std::string path_;
};

// The test seam of WriteFile; the flag keeps the lock off the path of every write while none is set.
std::atomic<bool> writeFaultsSet{false};
std::mutex writeFaultsLock;
testing::WriteFaults writeFaults;

// The fault a test asks for this write, if any.
testing::WriteFault writeFault(const std::string& path, uint32_t size) {
    // The acquire load pairs with the release store in setWriteFaults, so a set flag guarantees
    // that the stored function is visible.
    if (!writeFaultsSet.load(std::memory_order_acquire)) return {};
    std::lock_guard<std::mutex> guard(writeFaultsLock);
    return writeFaults ? writeFaults(path, size) : testing::WriteFault{};
}

// Keeps the object alive for the length of one call.
struct FileRef {
    std::shared_ptr<FileObject> object;
    // dynamic_pointer_cast yields null for a registered handle of another kind, so such a handle
    // fails here exactly like an unknown one.
    explicit FileRef(HANDLE handle) : object(std::dynamic_pointer_cast<FileObject>(lookupHandle(handle))) {
        if (!object) SetLastError(ERROR_INVALID_HANDLE);
    }
    explicit operator bool() const { return object != nullptr; }
    int fd() const { return object->fd(); }
};

bool parentExists(const std::string& path) {
    // For "/var/x/f" the parent is "/var/x", and for "/f" it is "/"; a name with no slash has its
    // parent in the working directory, which is taken as existing.
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return true;  // relative to the working directory
    std::string parent = slash == 0 ? "/" : path.substr(0, slash);
    struct stat info {};
    return ::stat(parent.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The Win32 code for a failed path operation: a missing file and a missing folder differ on Windows.
uint32_t pathError(int err, const std::string& path) {
    // ENOENT for "/a/b/c" gives ERROR_FILE_NOT_FOUND when "/a/b" is a folder and
    // ERROR_PATH_NOT_FOUND otherwise.
    if (err == ENOENT) return parentExists(path) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
    if (err == ENOTDIR) return ERROR_PATH_NOT_FOUND;
    if (err == EISDIR) return ERROR_ACCESS_DENIED;
    return errnoToWin32(err);
}

// EBADF on a handle that resolved means the descriptor lacks the access, such as writing through a
// handle opened only for reading, which Windows reports as access denied.
uint32_t ioError(int err) { return err == EBADF ? ERROR_ACCESS_DENIED : errnoToWin32(err); }

// The tag ownerOnlySecurity hands out: only its address counts.
char ownerOnlyTag;

HANDLE createFile(const char* path, uint32_t access, uint32_t disposition, uint32_t flagsAndAttributes,
                  bool ownerOnly = false) {
    if (path == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const std::string name(path);
    if (name.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    const bool read = (access & GENERIC_READ) != 0;
    const bool write = (access & GENERIC_WRITE) != 0;
    // FILE_APPEND_DATA without GENERIC_WRITE opens with O_APPEND, so every write lands at the end;
    // together with GENERIC_WRITE it adds nothing.
    const bool appendOnly = !write && (access & FILE_APPEND_DATA) != 0;
    int flags = O_CLOEXEC;
    if ((write || appendOnly) && read) {
        flags |= O_RDWR;
    } else if (write || appendOnly) {
        flags |= O_WRONLY;
    } else {
        flags |= O_RDONLY;
    }
    if (appendOnly) flags |= O_APPEND;

    bool create = false, truncate = false, mustBeNew = false;
    switch (disposition) {
        case CREATE_NEW:
            create = mustBeNew = true;
            break;
        case CREATE_ALWAYS:
            create = truncate = true;
            break;
        case OPEN_EXISTING:
            break;
        case OPEN_ALWAYS:
            create = true;
            break;
        case TRUNCATE_EXISTING:
            if (!write) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return INVALID_HANDLE_VALUE;
            }
            truncate = true;
            break;
        default:
            SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_HANDLE_VALUE;
    }
    // Only CREATE_ALWAYS reaches this without write access: append-only access may truncate, while
    // a read-only open is refused with ERROR_ACCESS_DENIED.
    if (truncate && !(write || appendOnly)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }

    int fd = -1;
    bool existed = false;
    // Try to create first so that "it was there" is known without a race; fall back to opening it.
    for (int attempt = 0; attempt < 4 && fd < 0; ++attempt) {
        if (create) {
            // O_EXCL succeeds only when this call makes the file; the mode, 0600 or 0666, is still
            // narrowed by the umask.
            fd = ::open(path, flags | O_CREAT | O_EXCL, ownerOnly ? 0600 : 0666);
            if (fd >= 0) break;
            // CREATE_NEW stops here with errno EEXIST, which becomes ERROR_FILE_EXISTS below; the
            // other creating dispositions go on to open the existing file.
            if (errno != EEXIST || mustBeNew) break;
        }
        fd = ::open(path, flags | (truncate ? O_TRUNC : 0));
        if (fd >= 0) {
            existed = true;
            break;
        }
        if (errno != ENOENT || !create) break;  // deleted between the two opens: try again
    }
    // The four attempts bound the create/delete race; after them errno is the one from the last
    // open.
    if (fd < 0) {
        int err = errno;
        SetLastError(err == EEXIST ? ERROR_FILE_EXISTS : pathError(err, name));
        return INVALID_HANDLE_VALUE;
    }
    struct stat info {};
    // open(2) with O_RDONLY succeeds on a folder, so folders are caught here and refused as on
    // Windows; opens asking for write access have already failed with EISDIR.
    if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        ::close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    // A new file exactly 0600 (the umask may have taken the owner's bits too); an existing one keeps only its
    // owner's bits (another user's file stays as it is: only its owner, or root, may change its mode).
    if (ownerOnly && (existed ? (info.st_mode & 077) != 0 : (info.st_mode & 07777) != 0600))
        (void)::fchmod(fd, existed ? info.st_mode & 0700 : 0600);
    // A hint only; its result is ignored.
    if ((flagsAndAttributes & FILE_FLAG_SEQUENTIAL_SCAN) != 0)
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    HANDLE handle = registerHandle(std::make_shared<FileObject>(fd, name));
    // Success also sets the last error: ERROR_ALREADY_EXISTS when CREATE_ALWAYS or OPEN_ALWAYS
    // found the file, otherwise ERROR_SUCCESS.
    SetLastError(existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS)
                     ? ERROR_ALREADY_EXISTS
                     : ERROR_SUCCESS);
    return handle;
}

bool createDirectory(const char* path) {
    if (path == nullptr || *path == '\0') {
        SetLastError(path == nullptr ? ERROR_INVALID_PARAMETER : ERROR_PATH_NOT_FOUND);
        return false;
    }
    // Mode 0777 is narrowed by the umask; EEXIST becomes ERROR_ALREADY_EXISTS whether the existing
    // entry is a folder or a file.
    if (::mkdir(path, 0777) == 0) return true;
    int err = errno;
    SetLastError(err == EEXIST ? ERROR_ALREADY_EXISTS : pathError(err, path));
    return false;
}

// stat of a path, following links; false with the last error set.
bool statPath(const char* path, struct stat& info) {
    if (::stat(path, &info) == 0) return true;
    // An empty path is a missing path here: pathError would see no slash and answer
    // ERROR_FILE_NOT_FOUND.
    SetLastError(*path == '\0' ? ERROR_PATH_NOT_FOUND : pathError(errno, path));
    return false;
}

// fstat of a handle's descriptor; false with the last error set.
bool statHandle(HANDLE file, struct stat& info) {
    FileRef ref(file);
    if (!ref) return false;
    if (::fstat(ref.fd(), &info) == 0) return true;
    SetLastError(ioError(errno));
    return false;
}

bool fileAttributes(const char* path, int infoLevel, WIN32_FILE_ATTRIBUTE_DATA* data) {
    if (path == nullptr || data == nullptr || infoLevel != GetFileExInfoStandard) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    struct stat info {};
    if (!statPath(path, info)) return false;
    data->dwFileAttributes = S_ISDIR(info.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
    // Without the owner's write bit the entry is read-only: NORMAL is dropped and READONLY added,
    // and a folder keeps DIRECTORY alongside it.
    if ((info.st_mode & S_IWUSR) == 0) {
        data->dwFileAttributes = (data->dwFileAttributes & ~FILE_ATTRIBUTE_NORMAL) | FILE_ATTRIBUTE_READONLY;
    }
    uint64_t size = S_ISDIR(info.st_mode) ? 0 : static_cast<uint64_t>(info.st_size);
    // A 5 GiB file (0x140000000 bytes) gives high 1 and low 0x40000000; folders report size 0.
    data->nFileSizeHigh = static_cast<uint32_t>(size >> 32);
    data->nFileSizeLow = static_cast<uint32_t>(size);
    return true;
}

// Copies every byte of `in` to `out`; 0 or the errno of the failure.
int copyBytes(int in, int out) {
    // Uses a 64 KiB block on the stack. A read of 0 is end of file, and each block is written out
    // in full, retrying short and interrupted writes, before the next read.
    char block[65536];
    int err = 0;
    for (;;) {
        const ssize_t n = ::read(in, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n < 0) err = errno;
            break;
        }
        for (ssize_t done = 0; done < n && err == 0;) {
            const ssize_t w = ::write(out, block + done, size_t(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0)
                err = errno;
            else
                done += w;
        }
        if (err != 0) break;
    }
    return err;
}

// Copies `from` to a new file `to` (which must not exist) and removes `from`: a move across file systems.
bool copyThenRemove(const char* from, const char* to) {
    const int in = ::open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        SetLastError(pathError(errno, from));
        return false;
    }
    struct stat info {};
    ::fstat(in, &info);
    // O_EXCL leaves an existing target untouched; the new file takes the source's permission bits,
    // narrowed by the umask.
    const int out = ::open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, info.st_mode & 07777);
    if (out < 0) {
        const int err = errno;
        ::close(in);
        SetLastError(err == EEXIST ? ERROR_ALREADY_EXISTS : pathError(err, to));
        return false;
    }
    // The source is closed first; a failing close of the target counts as a failure of the copy,
    // and the source is removed only when the copy succeeded.
    int err = copyBytes(in, out);
    ::close(in);
    if (::close(out) != 0 && err == 0) err = errno;
    if (err != 0) {
        ::unlink(to);  // nothing half-moved stays behind
        SetLastError(ioError(err));
        return false;
    }
    ::unlink(from);
    return true;
}

}  // namespace

// Callers pass this pointer as the security argument of CreateFileA or CreateFileW to get an
// owner-only file; any other pointer, null included, gives the default mode.
void* ownerOnlySecurity() { return &ownerOnlyTag; }

HANDLE CreateFileA(const char* path, uint32_t access, uint32_t, void* security, uint32_t disposition,
                   uint32_t flags, HANDLE) {
    return createFile(path, access, disposition, flags, security == ownerOnlySecurity());
}

HANDLE CreateFileW(const char16_t* path, uint32_t access, uint32_t, void* security, uint32_t disposition,
                   uint32_t flags, HANDLE) {
    const bool ownerOnly = security == ownerOnlySecurity();
    if (path == nullptr) return createFile(nullptr, access, disposition, flags, ownerOnly);
    // The converted string lives until the end of the full expression, so its c_str stays valid
    // for the whole createFile call.
    return createFile(utf16ToUtf8(path).c_str(), access, disposition, flags, ownerOnly);
}

bool ReadFile(HANDLE file, void* buffer, uint32_t size, uint32_t* bytesRead, void* overlapped) {
    // The count is zeroed first, so every failure reports 0 unless some bytes were read before the
    // error.
    if (bytesRead != nullptr) *bytesRead = 0;
    if (overlapped != nullptr || (buffer == nullptr && size != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    FileRef ref(file);
    if (!ref) return false;
    auto* out = static_cast<char*>(buffer);
    uint32_t done = 0;
    // Loops until size bytes are in or the file ends, so unlike read(2) a short count means end of
    // file, and true with 0 bytes means the position was already at the end.
    while (done < size) {
        ssize_t n = ::read(ref.fd(), out + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            SetLastError(ioError(errno));
            if (bytesRead != nullptr) *bytesRead = done;
            return false;
        }
        if (n == 0) break;
        done += static_cast<uint32_t>(n);
    }
    if (bytesRead != nullptr) *bytesRead = done;
    return true;
}

bool WriteFile(HANDLE file, const void* buffer, uint32_t size, uint32_t* bytesWritten, void* overlapped) {
    if (bytesWritten != nullptr) *bytesWritten = 0;
    if (overlapped != nullptr || (buffer == nullptr && size != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    FileRef ref(file);
    if (!ref) return false;
    const auto* in = static_cast<const char*>(buffer);
    const testing::WriteFault fault = writeFault(ref.object->path(), size);
    // A fault caps the bytes actually written: size 100 with allow 40 writes 40, reports 40 and
    // returns false with the fault's error, or with ERROR_DISK_FULL when that error is 0.
    const uint32_t allowed = fault.allow < size ? fault.allow : size;
    uint32_t done = 0;
    while (done < allowed) {
        ssize_t n = ::write(ref.fd(), in + done, allowed - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            SetLastError(ioError(errno));
            if (bytesWritten != nullptr) *bytesWritten = done;
            return false;
        }
        done += static_cast<uint32_t>(n);
    }
    if (bytesWritten != nullptr) *bytesWritten = done;
    if (done < size) {
        SetLastError(fault.error != 0 ? fault.error : ERROR_DISK_FULL);
        return false;
    }
    return true;
}

void testing::setWriteFaults(WriteFaults faults) {
    std::lock_guard<std::mutex> guard(writeFaultsLock);
    writeFaults = std::move(faults);
    // The flag is true exactly while a function is set and is stored after it under the lock, so
    // WriteFile skips the lock when no test has installed one.
    writeFaultsSet.store(static_cast<bool>(writeFaults), std::memory_order_release);
}

bool FlushFileBuffers(HANDLE file) {
    FileRef ref(file);
    if (!ref) return false;
    // fsync pushes the file's data and metadata to the device, the nearest POSIX match for
    // flushing a handle.
    if (::fsync(ref.fd()) != 0) {
        SetLastError(ioError(errno));
        return false;
    }
    return true;
}

bool GetFileSizeEx(HANDLE file, int64_t* size) {
    if (size == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    struct stat info {};
    if (!statHandle(file, info)) return false;
    *size = info.st_size;
    return true;
}

bool CreateDirectoryA(const char* path, void*) { return createDirectory(path); }

bool CreateDirectoryW(const char16_t* path, void*) {
    if (path == nullptr) return createDirectory(nullptr);
    return createDirectory(utf16ToUtf8(path).c_str());
}

bool GetFileIdentity(HANDLE file, FileIdentity* identity) {
    if (identity == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    struct stat info {};
    if (!statHandle(file, info)) return false;
    *identity = {uint64_t(info.st_dev), uint64_t(info.st_ino)};
    return true;
}

bool GetFileLinkCount(HANDLE file, uint32_t* links) {
    if (links == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    struct stat info {};
    if (!statHandle(file, info)) return false;
    *links = uint32_t(info.st_nlink);
    return true;
}

bool GetFileIdentityA(const char* path, FileIdentity* identity) {
    if (path == nullptr || identity == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    struct stat info {};
    if (!statPath(path, info)) return false;
    *identity = {uint64_t(info.st_dev), uint64_t(info.st_ino)};
    return true;
}

bool GetFileAttributesExA(const char* path, int infoLevel, WIN32_FILE_ATTRIBUTE_DATA* data) {
    return fileAttributes(path, infoLevel, data);
}

bool GetFileAttributesExW(const char16_t* path, int infoLevel, WIN32_FILE_ATTRIBUTE_DATA* data) {
    if (path == nullptr) return fileAttributes(nullptr, infoLevel, data);
    return fileAttributes(utf16ToUtf8(path).c_str(), infoLevel, data);
}

bool SetFilePointerEx(HANDLE file, int64_t distance, int64_t* newPosition, uint32_t method) {
    int whence;
    switch (method) {
        case FILE_BEGIN:
            whence = SEEK_SET;
            break;
        case FILE_CURRENT:
            whence = SEEK_CUR;
            break;
        case FILE_END:
            whence = SEEK_END;
            break;
        default:
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
    }
    FileRef ref(file);
    if (!ref) return false;
    const off_t position = ::lseek(ref.fd(), off_t(distance), whence);
    if (position < 0) {
        // lseek answers EINVAL when the resulting offset would be negative, e.g. FILE_CURRENT by
        // -10 at position 4; whence is already known to be valid.
        SetLastError(errno == EINVAL ? ERROR_NEGATIVE_SEEK : ioError(errno));
        return false;
    }
    if (newPosition != nullptr) *newPosition = int64_t(position);
    return true;
}

uint32_t GetTempPathA(uint32_t size, char* buffer) {
    if (buffer == nullptr && size != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const char* env = std::getenv("TMPDIR");
    std::string folder = (env != nullptr && *env != '\0') ? env : "/tmp";
    if (folder.back() != '/') folder += '/';
    // When the buffer is too small the answer is the size needed including the NUL and nothing is
    // written: "/tmp/" needs 6, so size 5 returns 6, while size 6 copies it and returns 5.
    if (folder.size() + 1 > size) return uint32_t(folder.size() + 1);
    std::memcpy(buffer, folder.c_str(), folder.size() + 1);
    return uint32_t(folder.size());
}

uint32_t GetTempFileNameA(const char* path, const char* prefix, uint32_t unique, char* name) {
    if (path == nullptr || name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string base(*path != '\0' ? path : ".");
    if (base.back() != '/') base += '/';
    // At most three characters of the prefix are used.
    if (prefix != nullptr) base.append(prefix, ::strnlen(prefix, 3));
    // Leaves room for four hex digits, ".TMP" and the NUL.
    if (base.size() + 4 + 4 + 1 > MAX_PATH) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return 0;
    }
    auto format = [&](uint32_t number) {
        std::snprintf(name, MAX_PATH, "%s%.4X.TMP", base.c_str(), unsigned(number & 0xFFFF));
    };
    // A caller-chosen number only builds the name. No file is created, only its low 16 bits
    // appear, and the number is returned unchanged: 0x12345 gives "2345.TMP" and returns 0x12345.
    if (unique != 0) {
        format(unique);
        return unique;
    }
    // Numbers start at a value that differs between processes and calls; each is tried once.
    static std::atomic<uint32_t> sequence{uint32_t(std::time(nullptr)) ^ uint32_t(::getpid()) << 4};
    const uint32_t start = sequence.fetch_add(1);
    // Tries each of the 0xFFFF numbers at most once, starting one past start within the range:
    // start 5 tries 6, 7 and so on, and start 0xFFFE tries 0xFFFF and then 1.
    for (uint32_t k = 0; k < 0xFFFF; ++k) {
        const uint32_t number = (start + k) % 0xFFFF + 1;  // 1 .. 0xFFFF, never 0
        format(number);
        // Created with O_EXCL and mode 0600 and closed at once: the empty file reserves the name
        // for the caller.
        const int fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            // The next call's fetch_add then starts just past the name handed out here.
            sequence.store(number);
            return number;
        }
        if (errno == EEXIST) continue;
        const int err = errno;
        // A missing folder, or a path that is not one, is reported as ERROR_DIRECTORY; the name
        // buffer is emptied on every failure.
        SetLastError(err == ENOENT || err == ENOTDIR ? ERROR_DIRECTORY : errnoToWin32(err));
        name[0] = '\0';
        return 0;
    }
    name[0] = '\0';
    SetLastError(ERROR_FILE_EXISTS);
    return 0;
}

bool MoveFileA(const char* from, const char* to) {
    if (from == nullptr || to == nullptr || *from == '\0' || *to == '\0') {
        SetLastError(from == nullptr || to == nullptr ? ERROR_INVALID_PARAMETER : ERROR_PATH_NOT_FOUND);
        return false;
    }
    struct stat info {};
    // lstat, so a symbolic link is moved as a link; its type decides which fallbacks below apply.
    if (::lstat(from, &info) != 0) {
        SetLastError(pathError(errno, from));
        return false;
    }
    // The target must not exist, and the check must not race with another creator: rename without replace.
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return true;
    int err = errno;
    // link fails with EEXIST when the target exists, which keeps the no-replace rule; the source
    // name is removed only after the link succeeded.
    if (err == EINVAL && S_ISREG(info.st_mode)) {  // a file system without RENAME_NOREPLACE
        if (::link(from, to) == 0) {
            ::unlink(from);
            return true;
        }
        err = errno;
    }
    // Only regular files are copied across file systems; a folder or link on another device fails.
    if (err == EXDEV && S_ISREG(info.st_mode)) return copyThenRemove(from, to);
    // ENOENT here, after lstat found the source, means the target's folder is missing.
    SetLastError(err == EEXIST   ? ERROR_ALREADY_EXISTS
                 : err == ENOENT ? ERROR_PATH_NOT_FOUND
                                 : pathError(err, to));
    return false;
}

uint32_t SetFilePointer(HANDLE file, int32_t distanceLow, int32_t* distanceHigh, uint32_t method) {
    // Without a high part the low part is signed, so -10 moves back 10; with one, the low part is
    // taken unsigned below it: high 1 and low 0 give 0x100000000, high 0 and low -1 give
    // 0xFFFFFFFF.
    const int64_t distance = distanceHigh == nullptr
                                 ? int64_t(distanceLow)
                                 : int64_t(uint64_t(uint32_t(*distanceHigh)) << 32 | uint32_t(distanceLow));
    if (distanceHigh == nullptr) {
        // The position must fit the 32-bit answer: find it first without moving.
        int64_t current = 0, target = 0;
        if (!SetFilePointerEx(file, 0, &current, FILE_CURRENT)) return INVALID_SET_FILE_POINTER;
        int64_t size = 0;
        if (method == FILE_END && !GetFileSizeEx(file, &size)) return INVALID_SET_FILE_POINTER;
        target = (method == FILE_BEGIN ? 0 : method == FILE_CURRENT ? current : size) + distance;
        // Positions above 0xFFFFFFFE are refused before the file pointer moves, so a failed call
        // leaves it where it was.
        if (method <= FILE_END && target > int64_t(0xFFFFFFFE)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_SET_FILE_POINTER;
        }
    }
    int64_t position = 0;
    if (!SetFilePointerEx(file, distance, &position, method)) return INVALID_SET_FILE_POINTER;
    if (distanceHigh != nullptr) *distanceHigh = int32_t(uint32_t(uint64_t(position) >> 32));
    // Success clears the last error, so a caller whose low part equals the failure value can tell
    // the two results apart.
    SetLastError(NO_ERROR);
    return uint32_t(uint64_t(position));
}

bool SetEndOfFile(HANDLE file) {
    FileRef ref(file);
    if (!ref) return false;
    const off_t position = ::lseek(ref.fd(), 0, SEEK_CUR);
    // Cuts or extends the file to the current position; a descriptor without write access makes
    // ftruncate fail with EBADF or EINVAL, which is reported as access denied.
    if (position < 0 || ::ftruncate(ref.fd(), position) != 0) {
        const int err = errno;
        SetLastError(err == EBADF || err == EINVAL ? ERROR_ACCESS_DENIED : ioError(err));
        return false;
    }
    return true;
}

bool CopyFileA(const char* from, const char* to, bool failIfExists) {
    if (from == nullptr || to == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (*from == '\0' || *to == '\0') {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    const int in = ::open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        SetLastError(pathError(errno, from));
        return false;
    }
    struct stat info {};
    if (::fstat(in, &info) != 0 || S_ISDIR(info.st_mode)) {
        ::close(in);
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    struct stat target {};
    // An early check for the common cases; the no-replace rename below still catches a target
    // created in between.
    if (::stat(to, &target) == 0) {
        if (failIfExists || S_ISDIR(target.st_mode)) {
            ::close(in);
            SetLastError(failIfExists ? ERROR_FILE_EXISTS : ERROR_ACCESS_DENIED);
            return false;
        }
    }
    // The copy is made under a temporary name in the target's folder and renamed into place at the end.
    std::string temporary = std::string(to) + ".copy-XXXXXX";
    // mkostemp creates the temporary in the target's folder, so the final rename never crosses
    // file systems; the file starts as 0600 and gets the source's bits below.
    const int out = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (out < 0) {
        const int err = errno;
        ::close(in);
        SetLastError(pathError(err, to));
        return false;
    }
    int err = copyBytes(in, out);
    ::close(in);
    if (err == 0 && ::fchmod(out, info.st_mode & 07777) != 0) err = errno;
    if (::close(out) != 0 && err == 0) err = errno;
    if (err == 0) {
        // Without failIfExists, rename replaces an existing target in one step, so readers see
        // either the old file or the whole new one.
        const int renamed = failIfExists
                                ? ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, to, RENAME_NOREPLACE)
                                : ::rename(temporary.c_str(), to);
        if (renamed != 0) err = errno;
    }
    if (err != 0) {
        ::unlink(temporary.c_str());
        // Any failure removes the temporary; a target that is a folder gives EISDIR, which is
        // reported as access denied.
        SetLastError(err == EEXIST ? ERROR_FILE_EXISTS : err == EISDIR ? ERROR_ACCESS_DENIED : ioError(err));
        return false;
    }
    return true;
}

bool DeleteFileA(const char* path) {
    if (path == nullptr || *path == '\0') {
        SetLastError(path == nullptr ? ERROR_INVALID_PARAMETER : ERROR_PATH_NOT_FOUND);
        return false;
    }
    struct stat info {};
    // lstat, so a symbolic link is deleted itself rather than followed; folders are refused, as on
    // Windows.
    if (::lstat(path, &info) != 0) {
        SetLastError(pathError(errno, path));
        return false;
    }
    if (S_ISDIR(info.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    if (::unlink(path) != 0) {
        SetLastError(pathError(errno, path));
        return false;
    }
    return true;
}

bool GetDiskFreeSpaceExA(const char* directory, uint64_t* freeBytesAvailableToCaller, uint64_t* totalBytes,
                         uint64_t* totalFreeBytes) {
    // No folder given means the current working directory.
    const char* path = directory == nullptr ? "." : directory;
    if (*path == '\0') {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    struct stat info {};
    if (::stat(path, &info) != 0) {
        // A folder is what is asked for, so anything missing is a missing path.
        const int err = errno;
        SetLastError(err == ENOENT || err == ENOTDIR ? ERROR_PATH_NOT_FOUND : errnoToWin32(err));
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        SetLastError(ERROR_DIRECTORY);
        return false;
    }
    struct statvfs space {};
    if (::statvfs(path, &space) != 0) {
        SetLastError(pathError(errno, path));
        return false;
    }
    // Block counts are in units of f_frsize, or of f_bsize when that is 0: f_frsize 4096 and
    // f_bavail 1000 give 4096000 available bytes. f_bavail leaves out the blocks kept for the
    // superuser, and f_bfree counts them.
    const uint64_t unit = space.f_frsize != 0 ? uint64_t(space.f_frsize) : uint64_t(space.f_bsize);
    if (freeBytesAvailableToCaller != nullptr) *freeBytesAvailableToCaller = uint64_t(space.f_bavail) * unit;
    if (totalBytes != nullptr) *totalBytes = uint64_t(space.f_blocks) * unit;
    if (totalFreeBytes != nullptr) *totalFreeBytes = uint64_t(space.f_bfree) * unit;
    return true;
}

}  // namespace win32
