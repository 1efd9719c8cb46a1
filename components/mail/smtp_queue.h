#pragma once
// The pieces of SMTP queue files that do not need the session (the session's part is SmtpClient's
// queueMessage, processQueue and sendQueuedFile in smtp_queue.cpp).
//
// A queue file holds one whole transaction as the client would send it after its greeting and hello: the
// MAIL and RCPT lines, "DATA", the header block, the body with its dots already doubled, CR LF and ".".
// Its name is folder + identity + "l_" + tick + "l" + one of "0", "a" .. "y" + ".queued"; its state is the
// part after the last "." ("queued", "sending", "sent", "failed").
//
// QueueLineReader reads such a file through one 4096-byte buffer: lines end at CR, LF, CR LF or LF CR (a pair
// counts once, also when it falls across two reads), and once the command lines are done, the bytes already
// buffered are handed on with the rest of the file unchanged. A file belongs to one reader; never throws.

#include <cstdint>

#include "components/runtime/file_handle.h"
#include "components/runtime/string_buffer.h"

namespace dorvane::components {

inline constexpr const char* kQueuedExtension = "queued";

// The folder as queue paths use it: trailing "/" and "\" dropped, then one "/" appended.
int32_t queueFolderText(const char* folder, StringBuffer& out) noexcept;
// folder + identity + "l_" + tick + "l" + `letter` + ".queued".
int32_t queueFileName(const StringBuffer& folder, uint32_t identity, uint32_t tick, char letter,
                      StringBuffer& out) noexcept;
// Creates `name` as a new file of mode 0600 (never an existing file, never through a link) and opens it for
// writing in `file`. 0, or 4 when it cannot be created (nothing is left behind then).
int32_t createQueueFile(const char* name, FileHandle& file) noexcept;

class QueueLineReader {
  public:
    static constexpr int32_t kBufferSize = 4096;
    static constexpr int32_t kEnd = -1;  // nextLine: the file holds no further line

    // Takes an open file (read from its current position to its end). 0, or 6 when its size is unknown.
    int32_t start(FileHandle& file) noexcept;
    // The next line without its end, NUL-terminated in the buffer and valid until the next call: 0, kEnd,
    // 6 when a read fails or when the buffer fills without a line end (no command line is that long).
    int32_t nextLine(const char** line, int32_t* length) noexcept;
    // The unread bytes in turn, first those already buffered, then the rest of the file in blocks: 0 with
    // `length` 0 at the end, or 6.
    int32_t nextBlock(const char** data, int32_t* length) noexcept;

  private:
    int32_t refill() noexcept;   // reads what fits behind the buffered bytes: the bytes read, or -1
    bool settlePair() noexcept;  // drops the second half of a line-end pair; false after a failed read

    FileHandle* file_ = nullptr;
    int64_t left_ = 0;  // bytes of the file not yet read
    int32_t start_ = 0;
    int32_t end_ = 0;
    char pairEnd_ = 0;  // the byte that would complete the last line end (CR or LF), or 0
    char buffer_[kBufferSize + 1];
};

}  // namespace dorvane::components
