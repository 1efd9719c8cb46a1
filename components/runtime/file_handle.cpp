/*
 * Wraps Win32 file calls in small result codes and keeps exceptions from the Windows layer out of
 * the runtime. Each open first closes any earlier handle and then passes the new handle to
 * finishOpen, which seeks to the requested offset. Reads and writes close the handle when they
 * fail, so later calls get 5 (not open). FileName picks between a UTF-16 name and an 8-bit name,
 * and openReadNamed uses whichever is active. The free functions make temporary file names and
 * rename files, also without throwing.
 */
#include "components/runtime/file_handle.h"

#include "components/runtime/result_codes.h"
#include "platform/win32/errors.h"

namespace dorvane::components {
namespace {

using win32::HANDLE;
using win32::INVALID_HANDLE_VALUE;

// The Windows layer is ordinary C++ and may throw when memory runs out; the runtime reports instead.
template <typename Result, typename Call>
Result guarded(Call call, Result onFailure) noexcept {
    // Any exception, whatever its type, becomes the given failure value.
    try {
        return call();
    } catch (...) {
        return onFailure;
    }
}

}  // namespace

int32_t FileName::setNarrow(const char* name) noexcept {
    // Both names are cleared, so a stale UTF-16 name cannot be used later by mistake.
    wide.clear();
    narrow.clear();
    useWide = 0;
    return narrow.assignString(name);
}

int32_t FileName::length() const noexcept {
    if (useWide != 1) return narrow.length();
    const int32_t bytes = wide.length();
    if (bytes <= 0) return bytes;
    // The UTF-16 buffer counts bytes, including a two-byte terminator. For example, 10 bytes give
    // 4 units, and a single byte gives 0.
    return bytes >= 2 ? bytes / 2 - 1 : 0;
}

int32_t FileHandle::finishOpen(HANDLE handle, int64_t offset, int32_t openFailure) noexcept {
    handle_ = handle;
    if (offset != 0) {
        // If the open failed, isOpen is false here, so a failed open with an offset reports 8
        // instead of the open code.
        if (!isOpen() || seek(offset, win32::FILE_BEGIN) < 0) {
            close();
            return kFileSeekFailed;
        }
        return kOk;
    }
    return isOpen() ? kOk : openFailure;
}

int32_t FileHandle::openRead(const char* name, int64_t offset) noexcept {
    // Closing first means a failed open leaves the object closed, not holding the earlier file.
    close();
    const HANDLE h = guarded(
        [&] {
            return win32::CreateFileA(name, win32::GENERIC_READ,
                                      win32::FILE_SHARE_READ | win32::FILE_SHARE_WRITE, nullptr,
                                      win32::OPEN_EXISTING, win32::FILE_ATTRIBUTE_NORMAL, nullptr);
        },
        INVALID_HANDLE_VALUE);
    return finishOpen(h, offset, kFileOpenReadFailed);
}

int32_t FileHandle::openReadWide(const char16_t* name, int64_t offset) noexcept {
    close();
    const HANDLE h = guarded(
        [&] {
            return win32::CreateFileW(name, win32::GENERIC_READ,
                                      win32::FILE_SHARE_READ | win32::FILE_SHARE_WRITE, nullptr,
                                      win32::OPEN_EXISTING, win32::FILE_ATTRIBUTE_NORMAL, nullptr);
        },
        INVALID_HANDLE_VALUE);
    return finishOpen(h, offset, kFileOpenReadFailed);
}

int32_t FileHandle::openReadNamed(const FileName& name, int64_t offset) noexcept {
    if (name.useWide == 1) return openReadWide(name.wide.wideData(), offset);
    return openRead(name.narrow.data(), offset);
}

int32_t FileHandle::openWrite(const char* name, int64_t offset) noexcept {
    close();
    const HANDLE h = guarded(
        [&] {
            // Offset 0 truncates or creates the file with no sharing. A non-zero offset keeps the
            // existing content, and the file must already exist.
            if (offset == 0) {
                return win32::CreateFileA(name, win32::GENERIC_WRITE, 0, nullptr, win32::CREATE_ALWAYS,
                                          win32::FILE_ATTRIBUTE_NORMAL, nullptr);
            }
            return win32::CreateFileA(name, win32::GENERIC_READ | win32::GENERIC_WRITE,
                                      win32::FILE_SHARE_READ | win32::FILE_SHARE_WRITE, nullptr,
                                      win32::OPEN_EXISTING, win32::FILE_ATTRIBUTE_NORMAL, nullptr);
        },
        INVALID_HANDLE_VALUE);
    // A failed open gives 4 whatever the offset, unlike openRead, which gives 8 when an offset was
    // requested.
    if (h == INVALID_HANDLE_VALUE) return kFileOpenWriteFailed;
    return finishOpen(h, offset, kFileOpenWriteFailed);
}

int32_t FileHandle::createNew(const char* name) noexcept {
    close();
    const HANDLE h = guarded(
        [&] {
            // CREATE_NEW fails when the name already exists, so an existing file is never
            // overwritten.
            return win32::CreateFileA(name, win32::GENERIC_WRITE, 0, nullptr, win32::CREATE_NEW,
                                      win32::FILE_ATTRIBUTE_NORMAL, nullptr);
        },
        INVALID_HANDLE_VALUE);
    return finishOpen(h, 0, kFileOpenWriteFailed);
}

int32_t FileHandle::read(void* buffer, int32_t n) noexcept {
    if (!isOpen()) return kFileNotOpen;
    // A count of zero or less succeeds without touching the file.
    if (n <= 0) return kOk;
    uint32_t got = 0;
    const bool ok =
        guarded([&] { return win32::ReadFile(handle_, buffer, uint32_t(n), &got, nullptr); }, false);
    if (!ok) {
        close();
        return kFileReadFailed;
    }
    // A short read, including one at end of file, closes the handle.
    if (got < uint32_t(n)) {
        close();
        return kFileShortRead;
    }
    return kOk;
}

int32_t FileHandle::write(const void* buffer, int32_t n) noexcept {
    if (!isOpen()) return kFileNotOpen;
    if (n <= 0) return kOk;
    uint32_t put = 0;
    const bool ok =
        guarded([&] { return win32::WriteFile(handle_, buffer, uint32_t(n), &put, nullptr); }, false);
    // A partial write closes the handle just like a failed one.
    if (!ok || put != uint32_t(n)) {
        close();
        return kFileWriteFailed;
    }
    return kOk;
}

int32_t FileHandle::writeString(const char* text) noexcept {
    // A null string succeeds only on an open handle.
    if (!text) return isOpen() ? kOk : kFileNotOpen;
    const size_t n = std::char_traits<char>::length(text);
    // A string too long for one write is refused without writing anything.
    if (n > size_t(INT32_MAX)) return kFileWriteFailed;
    return write(text, int32_t(n));
}

int64_t FileHandle::seek(int64_t distance, uint32_t method) noexcept {
    int64_t position = -1;
    const bool ok =
        guarded([&] { return win32::SetFilePointerEx(handle_, distance, &position, method); }, false);
    return ok ? position : -1;
}

int64_t FileHandle::size() noexcept {
    int64_t bytes = -1;
    const bool ok = guarded([&] { return win32::GetFileSizeEx(handle_, &bytes); }, false);
    return ok ? bytes : -1;
}

void FileHandle::close() noexcept {
    if (isOpen()) guarded([&] { return win32::CloseHandle(handle_); }, false);
    // The handle is reset even when CloseHandle fails, so calling close again does nothing.
    handle_ = INVALID_HANDLE_VALUE;
}

int32_t makeTempFileName(char (&out)[260], const char* prefix, const char* folder) noexcept {
    char tempFolder[260];
    if (!folder || !*folder) {
        // GetTempPathA returns the required length when 259 bytes are too few, so a value above
        // 259 means the path did not fit.
        const uint32_t n = guarded([&] { return win32::GetTempPathA(259, tempFolder); }, 0u);
        if (n == 0 || n > 259) return kNoTempFolder;
        folder = tempFolder;
    }
    const uint32_t unique =
        guarded([&] { return win32::GetTempFileNameA(folder, prefix ? prefix : "", 0, out); }, 0u);
    return unique == 0 ? kNoTempFileName : kOk;
}

uint32_t moveFile(const char* from, const char* to) noexcept {
    const bool ok = guarded([&] { return win32::MoveFileA(from, to); }, false);
    if (ok) return 0;
    const uint32_t error = guarded([] { return win32::GetLastError(); }, 0u);
    // If no error code is available, ERROR_NOT_ENOUGH_MEMORY is reported, so a failed move never
    // returns 0.
    return error != 0 ? error : win32::ERROR_NOT_ENOUGH_MEMORY;
}

}  // namespace dorvane::components
