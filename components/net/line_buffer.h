#pragma once
// The receive buffer of a TCP connection, which cuts the byte stream into pieces for the data event: without
// an EOL every pending byte is one piece; with an EOL a piece ends before it (the EOL is consumed); in CRLF
// mode a line ends at any CR or LF, and CR LF or LF CR count as one line end, also when the pair is split
// across two reads. The capacity (MaxLineLength, at most 65536) bounds the memory per connection: a full
// buffer without a line end is handed out as a partial piece by the caller. Compaction moves the pending
// bytes to the front in place. An idle connection need not hold its capacity: release() gives the storage
// back while nothing is pending, and the next read or write takes it again. Never throws; 200 when memory
// runs out.

#include <cstdint>

namespace dorvane::components {

class LineBuffer {
  public:
    static constexpr int32_t kMaxCapacity = 65536;

    LineBuffer() noexcept = default;
    ~LineBuffer();
    LineBuffer(const LineBuffer&) = delete;
    LineBuffer& operator=(const LineBuffer&) = delete;

    // Storage of min(n, 65536) bytes (and one spare), emptied; keeps the block when the size is the same.
    int32_t allocate(int32_t n) noexcept;
    int32_t capacity() const noexcept { return size_; }
    // Frees the storage while nothing is pending (the capacity stays); freeSpace and write take it again.
    void release() noexcept;
    bool holdsStorage() const noexcept { return data_ != nullptr; }
    void clear() noexcept {
        start_ = 0;
        length_ = 0;
        pendingLineEnd_ = 0;
    }

    // EOL bytes (an empty or null one switches splitting off); CRLF mode sets the EOL "\r\n" as well.
    int32_t setEol(const void* bytes, int32_t n) noexcept;
    const char* eol() const noexcept { return eol_ ? eol_ : ""; }
    int32_t eolLength() const noexcept { return eolLength_; }
    int32_t setCrlfMode(bool on) noexcept;
    bool crlfMode() const noexcept { return crlfMode_; }

    int32_t pending() const noexcept { return int32_t(length_); }
    bool isFull() const noexcept { return size_ > 0 && length_ >= size_; }
    // The next complete piece: true with its bytes (valid until the buffer changes); false when none.
    bool nextPiece(const char** data, int32_t* length) noexcept;
    // Takes every pending byte as one piece (a partial line); false when nothing is pending.
    bool takeAll(const char** data, int32_t* length) noexcept;
    // The contiguous free tail after the pending bytes (compacting first when the tail is empty); null with
    // *n = 0 when released storage cannot be taken again.
    char* freeSpace(int32_t* n) noexcept;
    // The length grows by n received bytes (only when they fit).
    void commit(int32_t n) noexcept;
    // Copies n bytes behind the pending ones when they fit; false otherwise.
    bool write(const void* bytes, int32_t n) noexcept;

  private:
    void compact() noexcept;
    bool acquire() noexcept;  // storage for the capacity after a release; false when memory runs out

    char* data_ = nullptr;
    uint32_t size_ = 0;
    uint32_t start_ = 0;
    uint32_t length_ = 0;
    char* eol_ = nullptr;
    int32_t eolLength_ = 0;
    bool crlfMode_ = false;
    char pendingLineEnd_ = 0;
};

}  // namespace dorvane::components
