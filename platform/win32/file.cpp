#include "platform/win32/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/win32/codepage.h"
#include "platform/win32/errors.h"

namespace win32 {

namespace {

class FileObject : public KernelObject {
  public:
    explicit FileObject(int fd) : fd_(fd) {}
    ~FileObject() override { ::close(fd_); }
    int fd() const { return fd_; }

  private:
    const int fd_;
};

// Keeps the object alive for the length of one call.
struct FileRef {
    std::shared_ptr<FileObject> object;
    explicit FileRef(HANDLE handle) : object(std::dynamic_pointer_cast<FileObject>(lookupHandle(handle))) {
        if (!object) SetLastError(ERROR_INVALID_HANDLE);
    }
    explicit operator bool() const { return object != nullptr; }
    int fd() const { return object->fd(); }
};

bool parentExists(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return true;  // relative to the working directory
    std::string parent = slash == 0 ? "/" : path.substr(0, slash);
    struct stat info {};
    return ::stat(parent.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The Win32 code for a failed path operation: a missing file and a missing folder differ on Windows.
uint32_t pathError(int err, const std::string& path) {
    if (err == ENOENT) return parentExists(path) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
    if (err == ENOTDIR) return ERROR_PATH_NOT_FOUND;
    if (err == EISDIR) return ERROR_ACCESS_DENIED;
    return errnoToWin32(err);
}

uint32_t ioError(int err) { return err == EBADF ? ERROR_ACCESS_DENIED : errnoToWin32(err); }

HANDLE createFile(const char* path, uint32_t access, uint32_t disposition) {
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
    if (truncate && !(write || appendOnly)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }

    int fd = -1;
    bool existed = false;
    // Try to create first so that "it was there" is known without a race; fall back to opening it.
    for (int attempt = 0; attempt < 4 && fd < 0; ++attempt) {
        if (create) {
            fd = ::open(path, flags | O_CREAT | O_EXCL, 0666);
            if (fd >= 0) break;
            if (errno != EEXIST || mustBeNew) break;
        }
        fd = ::open(path, flags | (truncate ? O_TRUNC : 0));
        if (fd >= 0) {
            existed = true;
            break;
        }
        if (errno != ENOENT || !create) break;  // deleted between the two opens: try again
    }
    if (fd < 0) {
        int err = errno;
        SetLastError(err == EEXIST ? ERROR_FILE_EXISTS : pathError(err, name));
        return INVALID_HANDLE_VALUE;
    }
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        ::close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE handle = registerHandle(std::make_shared<FileObject>(fd));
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
    if (::mkdir(path, 0777) == 0) return true;
    int err = errno;
    SetLastError(err == EEXIST ? ERROR_ALREADY_EXISTS : pathError(err, path));
    return false;
}

bool fileAttributes(const char* path, int infoLevel, WIN32_FILE_ATTRIBUTE_DATA* data) {
    if (path == nullptr || data == nullptr || infoLevel != GetFileExInfoStandard) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    struct stat info {};
    if (::stat(path, &info) != 0) {
        SetLastError(*path == '\0' ? ERROR_PATH_NOT_FOUND : pathError(errno, path));
        return false;
    }
    data->dwFileAttributes = S_ISDIR(info.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
    if ((info.st_mode & S_IWUSR) == 0) {
        data->dwFileAttributes = (data->dwFileAttributes & ~FILE_ATTRIBUTE_NORMAL) | FILE_ATTRIBUTE_READONLY;
    }
    uint64_t size = S_ISDIR(info.st_mode) ? 0 : static_cast<uint64_t>(info.st_size);
    data->nFileSizeHigh = static_cast<uint32_t>(size >> 32);
    data->nFileSizeLow = static_cast<uint32_t>(size);
    return true;
}

}  // namespace

HANDLE CreateFileA(const char* path, uint32_t access, uint32_t, void*, uint32_t disposition, uint32_t,
                   HANDLE) {
    return createFile(path, access, disposition);
}

HANDLE CreateFileW(const char16_t* path, uint32_t access, uint32_t, void*, uint32_t disposition, uint32_t,
                   HANDLE) {
    if (path == nullptr) return createFile(nullptr, access, disposition);
    return createFile(utf16ToUtf8(path).c_str(), access, disposition);
}

bool ReadFile(HANDLE file, void* buffer, uint32_t size, uint32_t* bytesRead, void* overlapped) {
    if (bytesRead != nullptr) *bytesRead = 0;
    if (overlapped != nullptr || (buffer == nullptr && size != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    FileRef ref(file);
    if (!ref) return false;
    auto* out = static_cast<char*>(buffer);
    uint32_t done = 0;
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
    uint32_t done = 0;
    while (done < size) {
        ssize_t n = ::write(ref.fd(), in + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            SetLastError(ioError(errno));
            if (bytesWritten != nullptr) *bytesWritten = done;
            return false;
        }
        done += static_cast<uint32_t>(n);
    }
    if (bytesWritten != nullptr) *bytesWritten = done;
    return true;
}

bool FlushFileBuffers(HANDLE file) {
    FileRef ref(file);
    if (!ref) return false;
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
    FileRef ref(file);
    if (!ref) return false;
    struct stat info {};
    if (::fstat(ref.fd(), &info) != 0) {
        SetLastError(ioError(errno));
        return false;
    }
    *size = info.st_size;
    return true;
}

bool CreateDirectoryA(const char* path, void*) { return createDirectory(path); }

bool CreateDirectoryW(const char16_t* path, void*) {
    if (path == nullptr) return createDirectory(nullptr);
    return createDirectory(utf16ToUtf8(path).c_str());
}

bool GetFileAttributesExA(const char* path, int infoLevel, WIN32_FILE_ATTRIBUTE_DATA* data) {
    return fileAttributes(path, infoLevel, data);
}

bool GetFileAttributesExW(const char16_t* path, int infoLevel, WIN32_FILE_ATTRIBUTE_DATA* data) {
    if (path == nullptr) return fileAttributes(nullptr, infoLevel, data);
    return fileAttributes(utf16ToUtf8(path).c_str(), infoLevel, data);
}

}  // namespace win32
