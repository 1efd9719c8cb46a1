#pragma once
// Files of the component library: FileHandle wraps one Win32 file handle (INVALID_HANDLE_VALUE, that is -1,
// while closed) and answers small result codes instead of Win32 errors; FileName holds a name in UTF-16 or
// 8-bit form. Failed reads and writes close the handle, so a caller never continues on a broken file.
// Codes: 0 success, 3 open for reading failed, 4 open or create for writing failed, 5 the handle is closed,
// 6 read failed, 7 write failed, 8 seek to the start offset failed, 10 fewer bytes read than asked,
// 11 no temporary folder, 12 no temporary file name, 200 out of memory. Never throws. One object belongs to
// one thread at a time; the handle closes with the object.

#include <cstdint>

#include "components/runtime/string_buffer.h"
#include "platform/win32/file.h"

namespace dorvane::components {

struct FileName {
    StringBuffer wide;    // UTF-16 name with its terminator (StringBuffer::assignWide)
    StringBuffer narrow;  // 8-bit name
    int32_t useWide = 0;  // 1 when the UTF-16 name is the one in use

    int32_t setNarrow(const char* name) noexcept;  // clears both names and the flag, sets the 8-bit name
    int32_t length()
        const noexcept;  // UTF-16 units without the terminator when in use, else the 8-bit length
};

class FileHandle {
  public:
    FileHandle() noexcept = default;
    ~FileHandle() { close(); }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    // Opens an existing file for reading (sharing read and write). A non-zero offset is then sought: 8 when
    // that fails, also when the open failed; without one a failed open gives 3.
    int32_t openRead(const char* name, int64_t offset = 0) noexcept;
    int32_t openReadWide(const char16_t* name, int64_t offset = 0) noexcept;
    int32_t openReadNamed(const FileName& name, int64_t offset = 0) noexcept;
    // Offset 0: creates or truncates for writing, not shared. Non-zero: opens the existing file for reading
    // and writing (sharing read and write) and seeks there (8 when the seek fails). 4 when the open fails.
    int32_t openWrite(const char* name, int64_t offset = 0) noexcept;
    // Creates the file for writing only when it does not exist yet; 4 otherwise.
    int32_t createNew(const char* name) noexcept;

    // Reads exactly n bytes: 5 when closed; a failure closes and gives 6; fewer bytes close and give 10.
    int32_t read(void* buffer, int32_t n) noexcept;
    // Writes n bytes: 5 when closed; a failure closes and gives 7.
    int32_t write(const void* buffer, int32_t n) noexcept;
    int32_t writeString(const char* text) noexcept;  // null writes nothing
    // Moves the file pointer (win32::FILE_BEGIN, FILE_CURRENT, FILE_END); the new position, -1 on failure.
    int64_t seek(int64_t distance, uint32_t method) noexcept;
    int64_t size() noexcept;  // the file's size, -1 on failure
    void close() noexcept;

    bool isOpen() const noexcept { return handle_ != win32::INVALID_HANDLE_VALUE; }
    win32::HANDLE handle() const noexcept { return handle_; }

  private:
    int32_t finishOpen(win32::HANDLE handle, int64_t offset, int32_t openFailure) noexcept;

    win32::HANDLE handle_ = win32::INVALID_HANDLE_VALUE;
};

// A new, empty temporary file: its name (at most 259 bytes and the zero byte) goes to `out`. An empty or null
// folder means the system's temporary folder. 0, 11 (no temporary folder) or 12 (no name could be made).
int32_t makeTempFileName(char (&out)[260], const char* prefix, const char* folder) noexcept;
// Renames a file (MoveFileA: the target must not exist); 0 or the Win32 error code.
uint32_t moveFile(const char* from, const char* to) noexcept;

}  // namespace dorvane::components
