#pragma once
// Files in the form of the Win32 calls, on POSIX descriptors (opened with O_CLOEXEC). Paths are UTF-8
// ("A" calls: the local code page is UTF-8) or UTF-16 ("W" calls) and use "/" as the separator.
// Handles come from the table of handle.h and are closed with CloseHandle. Writes go straight to the
// descriptor (no buffer in between), so what WriteFile accepted is in the file when it returns.
// Failures return INVALID_HANDLE_VALUE or false with the Win32 code in GetLastError (ERROR_FILE_NOT_FOUND,
// ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_ALREADY_EXISTS, ERROR_FILE_EXISTS, ERROR_DISK_FULL, ...).
// The share mode is accepted and not enforced (POSIX has no mandatory sharing). Thread-safe; one handle may
// be used by several threads, with the file offset shared as on Windows.

#include <cstdint>
#include <functional>
#include <string>

#include "platform/win32/handle.h"

namespace win32 {

// Access rights.
inline constexpr uint32_t GENERIC_READ = 0x80000000;
inline constexpr uint32_t GENERIC_WRITE = 0x40000000;
inline constexpr uint32_t FILE_APPEND_DATA = 0x0004;  // every write goes to the end of the file

// Share modes (accepted, not enforced).
inline constexpr uint32_t FILE_SHARE_READ = 0x1;
inline constexpr uint32_t FILE_SHARE_WRITE = 0x2;
inline constexpr uint32_t FILE_SHARE_DELETE = 0x4;

// Creation dispositions.
inline constexpr uint32_t CREATE_NEW = 1;  // fails with ERROR_FILE_EXISTS when the file exists
inline constexpr uint32_t CREATE_ALWAYS =
    2;  // creates or truncates (last error ERROR_ALREADY_EXISTS if it was there)
inline constexpr uint32_t OPEN_EXISTING = 3;  // fails with ERROR_FILE_NOT_FOUND when missing
inline constexpr uint32_t OPEN_ALWAYS =
    4;  // opens or creates (last error ERROR_ALREADY_EXISTS if it was there)
inline constexpr uint32_t TRUNCATE_EXISTING = 5;  // opens and truncates; needs GENERIC_WRITE

// Attributes. FILE_ATTRIBUTE_HIDDEN is accepted when a file is created and not kept: Linux has no hidden
// attribute apart from a leading dot in the name, which would change the file's name.
inline constexpr uint32_t FILE_ATTRIBUTE_READONLY = 0x01;
inline constexpr uint32_t FILE_ATTRIBUTE_HIDDEN = 0x02;
inline constexpr uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr uint32_t FILE_ATTRIBUTE_NORMAL = 0x80;
inline constexpr uint32_t INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;

// Flags. FILE_FLAG_SEQUENTIAL_SCAN becomes the kernel's sequential read-ahead advice.
inline constexpr uint32_t FILE_FLAG_SEQUENTIAL_SCAN = 0x08000000;

// CreateFile's `security` for a file that holds secrets or queued records: a file the call creates gets mode
// 0600 whatever the umask (its owner alone may use it, as an owner-only DACL gives on Windows), and an
// existing file of this user that it opens loses what group and others could do with it.
void* ownerOnlySecurity();

// Opens or creates a file. New files get mode 0666 less the umask, or 0600 with `security`
// ownerOnlySecurity(); any other `security`, the share mode, the other `flags` and `templateFile` are
// accepted and ignored. Opening a directory fails with ERROR_ACCESS_DENIED, as on Windows.
HANDLE CreateFileA(const char* path, uint32_t access, uint32_t shareMode, void* security,
                   uint32_t disposition, uint32_t flags, HANDLE templateFile);
HANDLE CreateFileW(const char16_t* path, uint32_t access, uint32_t shareMode, void* security,
                   uint32_t disposition, uint32_t flags, HANDLE templateFile);

// Reads up to `size` bytes; `*bytesRead` 0 with a true result means the end of the file. `overlapped` must
// be null. Interrupted reads are retried.
bool ReadFile(HANDLE file, void* buffer, uint32_t size, uint32_t* bytesRead, void* overlapped);
// Writes all `size` bytes (short writes are continued) or fails; `*bytesWritten` counts what went out.
bool WriteFile(HANDLE file, const void* buffer, uint32_t size, uint32_t* bytesWritten, void* overlapped);
// Makes the written data durable (fsync).
bool FlushFileBuffers(HANDLE file);
// The file's current size in bytes.
bool GetFileSizeEx(HANDLE file, int64_t* size);

// Moves the file pointer by `distance` from the start, the current position or the end; *newPosition (may
// be null) receives the new position. A position before the start fails with ERROR_NEGATIVE_SEEK.
inline constexpr uint32_t FILE_BEGIN = 0;
inline constexpr uint32_t FILE_CURRENT = 1;
inline constexpr uint32_t FILE_END = 2;
bool SetFilePointerEx(HANDLE file, int64_t distance, int64_t* newPosition, uint32_t method);
// The 32-bit form. Without `distanceHigh` the distance is a signed 32-bit number and the new position must
// fit in 32 bits (else ERROR_INVALID_PARAMETER); with it the distance is (*distanceHigh << 32 | distanceLow)
// and *distanceHigh receives the new position's high half. Returns the new position's low half, or
// INVALID_SET_FILE_POINTER with the error in GetLastError; a success sets the last error to NO_ERROR, so a
// caller can tell a real position 0xFFFFFFFF from a failure.
inline constexpr uint32_t INVALID_SET_FILE_POINTER = 0xFFFFFFFF;
uint32_t SetFilePointer(HANDLE file, int32_t distanceLow, int32_t* distanceHigh, uint32_t method);
// Cuts or extends the file at the current position (extended bytes read as zero and take no disk space).
// Needs write access (ERROR_ACCESS_DENIED otherwise).
bool SetEndOfFile(HANDLE file);

inline constexpr uint32_t MAX_PATH = 260;

// The temporary folder: $TMPDIR when set and not empty, else "/tmp", always ending in "/". Returns its
// length without the terminator when it fits `size`, else the size needed including the terminator (the
// buffer is then untouched); 0 with ERROR_INVALID_PARAMETER for a null buffer and a non-zero size.
uint32_t GetTempPathA(uint32_t size, char* buffer);
// Makes "<path>/<up to 3 prefix characters><4 hex digits>.TMP" in `name` (MAX_PATH bytes). With `unique` 0 a
// free number is chosen and the file is created empty (mode 0600, exclusively, so two callers never get one
// name) and that number is returned; otherwise `unique`'s low 16 bits are used and nothing is created.
// 0 on failure: ERROR_DIRECTORY (missing folder), ERROR_FILENAME_EXCED_RANGE (name too long),
// ERROR_FILE_EXISTS (every number taken), or the system's error.
uint32_t GetTempFileNameA(const char* path, const char* prefix, uint32_t unique, char* name);
// Moves a file to a new name, also to another file system (copied, then the source removed). Fails with
// ERROR_ALREADY_EXISTS when the target exists, ERROR_FILE_NOT_FOUND when the source is missing and
// ERROR_PATH_NOT_FOUND when the target's folder is.
bool MoveFileA(const char* from, const char* to);
// Copies a file's bytes and mode to `to`. The copy is written beside `to` under a temporary name and then
// renamed into place, so a failed copy (ERROR_DISK_FULL, ...) leaves an existing target as it was and no
// partial file behind. With `failIfExists` an existing target fails with ERROR_FILE_EXISTS; otherwise it is
// replaced. A missing source gives ERROR_FILE_NOT_FOUND (ERROR_PATH_NOT_FOUND for a missing folder); a
// directory as source or target gives ERROR_ACCESS_DENIED.
bool CopyFileA(const char* from, const char* to, bool failIfExists);
// Removes a file. ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND when it is missing, ERROR_ACCESS_DENIED for a
// directory. Open handles to the file stay usable, as with FILE_SHARE_DELETE on Windows.
bool DeleteFileA(const char* path);
// The space of the file system that holds `directory` (null: the working directory): bytes free for this
// caller (statvfs f_bavail), total bytes and free bytes; each out pointer may be null. `directory` must be a
// directory: a file gives ERROR_DIRECTORY, a missing one ERROR_PATH_NOT_FOUND.
bool GetDiskFreeSpaceExA(const char* directory, uint64_t* freeBytesAvailableToCaller, uint64_t* totalBytes,
                         uint64_t* totalFreeBytes);

// Creates one directory (its parent must exist). ERROR_ALREADY_EXISTS when it is there, ERROR_PATH_NOT_FOUND
// when the parent is missing. New directories get mode 0777 less the umask.
bool CreateDirectoryA(const char* path, void* security);
bool CreateDirectoryW(const char16_t* path, void* security);

// The attributes and size of a file or directory by path, without opening it.
inline constexpr int GetFileExInfoStandard = 0;
struct WIN32_FILE_ATTRIBUTE_DATA {
    uint32_t dwFileAttributes = 0;
    uint32_t nFileSizeHigh = 0;
    uint32_t nFileSizeLow = 0;
};
bool GetFileAttributesExA(const char* path, int infoLevel, WIN32_FILE_ATTRIBUTE_DATA* data);
bool GetFileAttributesExW(const char16_t* path, int infoLevel, WIN32_FILE_ATTRIBUTE_DATA* data);

// Which file a handle or a path names: its device and inode (on Windows the volume serial number and file
// index). A path still names the file a handle has open while both match: a file renamed away, or removed
// and made again under the path, is another file. By path it follows a symbolic link, as opening does;
// false when the path names nothing (ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ...).
struct FileIdentity {
    uint64_t device = 0;
    uint64_t index = 0;
    bool operator==(const FileIdentity&) const = default;
};
bool GetFileIdentity(HANDLE file, FileIdentity* identity);
bool GetFileIdentityA(const char* path, FileIdentity* identity);
// How many names the file a handle has open still has (nNumberOfLinks of GetFileInformationByHandle on
// Windows): 0 once every one was removed, while the handle still reads and writes the file.
bool GetFileLinkCount(HANDLE file, uint32_t* links);

namespace testing {
// The one seam through which tests make writes fail on purpose. While set, every WriteFile asks it, with the
// path the handle was opened with and the bytes asked for, how many bytes may go out (`allow`, at most the
// size); when fewer than asked, those are written and the call then fails with `error` (ERROR_DISK_FULL, a
// short write), as a full disk or a failing device would. An empty function restores normal writing.
struct WriteFault {
    uint32_t allow = UINT32_MAX;
    uint32_t error = 0;
};
using WriteFaults = std::function<WriteFault(const std::string& path, uint32_t size)>;
void setWriteFaults(WriteFaults faults);
}  // namespace testing

}  // namespace win32
