/*
 * Provides the file primitives of the private stores: folders made with an exact mode, write and
 * read loops that retry after EINTR, and replacement of a file through a temporary file in the
 * same folder. replacePrivateFile builds on writeAll and ScopedFd, closing the temporary file
 * before it flushes the folder.
 */
#include "platform/win32/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/win32/errors.h"

namespace win32::private_files {

ScopedFd::~ScopedFd() {
    if (fd >= 0) ::close(fd);
}

uint32_t makePrivateFolder(const std::string& path, mode_t mode) {
    // An existing folder returns 0 without chmod, keeping its mode; chmod follows mkdir because
    // the umask may have narrowed the mode.
    if (::mkdir(path.c_str(), mode) != 0) return errno == EEXIST ? 0 : errnoToWin32(errno);
    if (::chmod(path.c_str(), mode) != 0) return errnoToWin32(errno);
    return 0;
}

bool writeAll(int fd, const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, bytes + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        // A write that moves zero bytes also counts as failure, so the loop cannot spin.
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

long readAll(int fd, void* data, size_t size) {
    auto* bytes = static_cast<uint8_t*>(data);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, bytes + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<long>(done);
}

uint32_t replacePrivateFile(const std::string& folder, const std::string& name, const void* data,
                            size_t size) {
    std::string temporary = folder + "/.tmp-XXXXXX";
    {
        ScopedFd file(::mkostemp(temporary.data(), O_CLOEXEC));
        if (file.fd < 0) return errnoToWin32(errno);
        if (::fchmod(file.fd, 0600) != 0 || !writeAll(file.fd, data, size) || ::fsync(file.fd) != 0 ||
            ::rename(temporary.c_str(), (folder + "/" + name).c_str()) != 0) {
            // errno is read before unlink can change it; an errno that maps to 0 becomes
            // ERROR_GEN_FAILURE.
            const uint32_t error = errnoToWin32(errno);
            ::unlink(temporary.c_str());
            return error ? error : ERROR_GEN_FAILURE;
        }
    }
    // Flushing the folder makes the rename last; if the folder cannot be opened the call still
    // succeeds.
    ScopedFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.fd >= 0) ::fsync(directory.fd);
    return 0;
}

}  // namespace win32::private_files
