/*
 * Writes a secret to a randomly named sibling file, opened exclusively with mode 0600. The file is
 * flushed with fsync and then renamed over the target. Every failure after the open removes that
 * file, so only the rename ever touches the target.
 */
#include "components/security/secret_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "components/runtime/result_codes.h"
#include "components/runtime/string_buffer.h"
#include "components/security/random_source.h"

namespace dorvane::components {

int32_t writeSecretFile(const char* path, const void* bytes, int32_t length,
                        SecretFileWriter writer) noexcept {
    // An empty or null path, or a negative length, fails before any file is touched.
    if (!path || !*path || length < 0) return kFileOpenWriteFailed;
    if (!writer) writer = [](int fd, const void* data, size_t size) { return ::write(fd, data, size); };
    StringBuffer temporary;
    int fd = -1;
    // O_EXCL makes a taken name fail with EEXIST, and only that error earns a new random name; up
    // to eight names are tried. The first six random bytes give twelve hex digits, e.g.
    // "key.pfx.0a1b2c3d4e5f.tmp".
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        uint8_t random[8] = {};
        if (!systemRandom(random, int32_t(sizeof random))) return kFileOpenWriteFailed;
        char suffix[24];
        std::snprintf(suffix, sizeof suffix, ".%02x%02x%02x%02x%02x%02x.tmp", random[0], random[1], random[2],
                      random[3], random[4], random[5]);
        if (temporary.assignString(path) != kOk || temporary.appendString(suffix) != kOk) return kOutOfMemory;
        // O_NOFOLLOW refuses a symbolic link found at the temporary name.
        fd = ::open(temporary.data(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0 && errno != EEXIST) return kFileOpenWriteFailed;
    }
    if (fd < 0) return kFileOpenWriteFailed;
    ::fchmod(fd, 0600);  // whatever the umask
    const auto* p = static_cast<const uint8_t*>(bytes);
    size_t left = size_t(length);
    while (left > 0) {
        const ssize_t n = writer(fd, p, left);
        // A write cut by a signal is retried. A zero-byte write counts as failure, so the loop
        // cannot spin.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            ::unlink(temporary.data());
            return kFileWriteFailed;
        }
        p += n;
        left -= size_t(n);
    }
    // Flushing before the rename means the rename exposes only content already on disk.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        ::unlink(temporary.data());
        return kFileWriteFailed;
    }
    if (::rename(temporary.data(), path) != 0) {
        ::unlink(temporary.data());
        return kFileOpenWriteFailed;
    }
    return kOk;
}

}  // namespace dorvane::components
