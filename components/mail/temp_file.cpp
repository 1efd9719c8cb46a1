/*
 * Creates temporary files exclusively, in a private folder kept for the process or in a folder the
 * caller names, and writes them through a buffered stream on the descriptor. privateTempFolder
 * caches the folder under a mutex, keyed by the system temporary path, and makes a new one when
 * that path changes or the cached folder fails the ownership and mode check. createTempFile draws
 * each name from a random source that can be swapped atomically. DescriptorStream collects bytes
 * in a fixed buffer, adds "\r" before "\n" when not raw, and sends the buffer through writeAll,
 * which records error 6 when a write fails.
 */
#include "components/mail/temp_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/win32/file.h"

namespace dorvane::components {

namespace {

// Loaded once per createTempFile call; null selects systemRandom, so tests can swap the source
// without taking the lock.
std::atomic<RandomSource> gRandom{nullptr};
// Guards both folder texts below; gSystemFolder records which system temporary path gPrivateFolder
// was made under.
std::mutex gFolderLock;
char gSystemFolder[260] = "";
char gPrivateFolder[260] = "";

bool systemTempFolder(char (&out)[260]) noexcept {
    // A result of zero, or a length beyond the 259 characters offered, counts as no folder.
    const uint32_t n = win32::GetTempPathA(259, out);
    return n != 0 && n <= 259;
}

// A folder of ours that nobody else can write into: a real folder (not a link), owned by this user, 0700.
bool isPrivateFolder(const char* path) noexcept {
    struct stat info {};
    // lstat, not stat, so a symbolic link to a directory fails S_ISDIR; an empty path fails lstat,
    // so the first call always makes a folder.
    return ::lstat(path, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
           (info.st_mode & 077) == 0;
}

}  // namespace

// Takes effect from the next createTempFile call.
void setTempFileRandomSource(RandomSource source) noexcept { gRandom.store(source); }

int32_t privateTempFolder(char (&path)[260]) noexcept {
    char system[260];
    // The system path is read before locking, so other threads wait only for the comparison and
    // the mkdtemp call.
    if (!systemTempFolder(system)) return 11;
    std::lock_guard<std::mutex> lock(gFolderLock);
    // The cached folder is reused only while the system path is unchanged and the folder is still
    // a directory owned by this user with mode bits 077 clear.
    if (std::strcmp(system, gSystemFolder) != 0 || !isPrivateFolder(gPrivateFolder)) {
        char made[260];
        // snprintf returns the length it needed, so a result of 260 or more means the "XXXXXX"
        // that mkdtemp needs would have been cut off.
        if (std::snprintf(made, sizeof made, "%svelmora-mail-XXXXXX", system) >=
            static_cast<int>(sizeof made))
            return 11;
        if (::mkdtemp(made) == nullptr) return 11;  // mkdtemp makes it 0700
        // The cache changes only after mkdtemp succeeds, so a failure leaves the previous folder
        // in place.
        std::memcpy(gSystemFolder, system, sizeof system);
        std::memcpy(gPrivateFolder, made, sizeof made);
    }
    // Because path is a reference to an array, sizeof path is 260 and the whole buffer is copied.
    std::memcpy(path, gPrivateFolder, sizeof path);
    return 0;
}

int32_t createTempFile(char (&name)[260], int& fd, const char* prefix, const char* folder) noexcept {
    // Cleared first, so the early returns before the loop leave no descriptor and an empty name.
    fd = -1;
    name[0] = '\0';
    char privateFolder[260];
    if (folder == nullptr || *folder == '\0') {
        if (privateTempFolder(privateFolder) != 0) return 11;
        folder = privateFolder;
    }
    const size_t folderLength = std::strlen(folder);
    // "/tmp/" gets no separator and "/tmp" gets "/", so a name never holds "//".
    const char* separator = folderLength > 0 && folder[folderLength - 1] == '/' ? "" : "/";
    RandomSource random = gRandom.load();
    if (random == nullptr) random = systemRandom;
    for (int attempt = 0; attempt < 16; ++attempt) {
        uint8_t bytes[4];
        if (!random(bytes, 4)) return 12;
        // The four bytes are read big-endian: 0x12 0x34 0x56 0x78 give "12345678" through %08X.
        const unsigned value =
            unsigned(bytes[0]) << 24 | unsigned(bytes[1]) << 16 | unsigned(bytes[2]) << 8 | bytes[3];
        if (std::snprintf(name, sizeof name, "%s%s%s%08X.tmp", folder, separator,
                          prefix != nullptr ? prefix : "", value) >= static_cast<int>(sizeof name))
            break;
        // O_EXCL fails on any existing name, and O_NOFOLLOW refuses a link as the last component,
        // so only a freshly created file is opened.
        fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) return 0;
        if (errno != EEXIST) break;  // a missing folder, a file for a folder, no right: no other name helps
    }
    name[0] = '\0';
    return 12;
}

bool DescriptorStream::writeAll(const char* bytes, size_t n) noexcept {
    while (n > 0) {
        // A short write advances the pointer and loops; a zero return is treated as a failure, so
        // the loop cannot spin forever.
        const ssize_t wrote = ::write(fd_, bytes, n);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            setError(6);
            return false;
        }
        bytes += wrote;
        n -= static_cast<size_t>(wrote);
    }
    return true;
}

int32_t DescriptorStream::put(uint8_t byte) noexcept {
    // The error is sticky: once set, every put returns it without writing.
    if (error_ != 0) return error_;
    if (fd_ < 0) {
        setError(6);
        return error_;
    }
    if (!raw_ && byte == '\n') {
        // Room for two bytes keeps "\r\n" in one buffer: with used_ at 65535, 65537 exceeds 65536,
        // so the buffer is flushed first.
        if (used_ + 2 > kBufferSize && flush() != 0) return error_;
        buffer_[used_++] = '\r';
    } else if (used_ == kBufferSize && flush() != 0) {
        return error_;
    }
    buffer_[used_++] = static_cast<char>(byte);
    // Counts the caller's byte once, even when a "\r" was inserted before it.
    advance(1);
    return 0;
}

int32_t DescriptorStream::writeText(const char* text, int32_t n) noexcept {
    // Only raw mode takes the bulk path below.
    if (!raw_ || text == nullptr) return DataStream::writeText(text, n);
    if (n < 0) return 0;
    // A length of zero means the text ends at its NUL.
    if (n == 0) n = static_cast<int32_t>(std::strlen(text));
    if (error_ != 0) return error_;
    if (fd_ < 0) {
        setError(6);
        return error_;
    }
    // With used_ at 60000 and n at 10000, the buffer is flushed and the text is copied in; with n
    // at 70000, the text bypasses the buffer through writeAll.
    if (used_ + n > kBufferSize) {
        if (flush() != 0) return error_;
        if (n > kBufferSize) {
            if (!writeAll(text, static_cast<size_t>(n))) return error_;
            advance(static_cast<uint32_t>(n));
            return 0;
        }
    }
    std::memcpy(buffer_ + used_, text, static_cast<size_t>(n));
    used_ += n;
    advance(static_cast<uint32_t>(n));
    return 0;
}

int32_t DescriptorStream::flush() noexcept {
    // Buffered bytes are dropped even when nothing is written because of an error or a closed
    // descriptor.
    if (error_ == 0 && used_ > 0 && fd_ >= 0) writeAll(buffer_, static_cast<size_t>(used_));
    used_ = 0;
    return error_;
}

int32_t DescriptorStream::close() noexcept {
    // A second close, such as the destructor's after an explicit close, only returns the stored
    // error.
    if (fd_ < 0) return error_;
    flush();
    if (::close(fd_) != 0) setError(6);
    // The descriptor is given up even when close fails, so it is never closed twice.
    fd_ = -1;
    return error_;
}

}  // namespace dorvane::components
