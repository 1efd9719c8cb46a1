#pragma once
// File helpers of the layer's private stores (the machine key, key containers, certificate stores): an owned
// descriptor, whole reads and writes that go on after signals, and the all-or-nothing replacement of a file
// only this user may read. Internal to platform/win32.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace win32::private_files {

// Closes the descriptor it owns (a negative one is none).
class ScopedFd {
  public:
    explicit ScopedFd(int fd) : fd(fd) {}
    ScopedFd(const ScopedFd&) = delete;
    ScopedFd& operator=(const ScopedFd&) = delete;
    ~ScopedFd();
    const int fd;
};

// Creates a folder with exactly `mode` (set explicitly, so the umask cannot widen or narrow it); a folder
// that exists already is left as it is. 0, or a Win32 code.
uint32_t makePrivateFolder(const std::string& path, mode_t mode);
// Writes all `size` bytes; false (errno telling why, where the system gave a reason) when a write fails.
bool writeAll(int fd, const void* data, size_t size);
// Reads up to `size` bytes, stopping early only at the end of the file; the count, or -1 with errno.
long readAll(int fd, void* data, size_t size);
// Writes the bytes to a new 0600 file in `folder`, flushes it and renames it over `name`, then flushes the
// folder, so readers see the old file or the new one whole. 0, or a Win32 code (never 0 on failure).
uint32_t replacePrivateFile(const std::string& folder, const std::string& name, const void* data,
                            size_t size);

}  // namespace win32::private_files
