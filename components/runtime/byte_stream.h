#pragma once
// ByteStream: a big-endian serialisation stream (the SSH wire form: 4-byte integers, length-prefixed blocks)
// over a shared, reference-counted buffer. Copies of a stream share the buffer and keep their own position,
// so a parsed blob is handed between readers without copying; the buffer is freed with its last reference.
// Writes append to the buffer's end and advance the position; reads start at the position. Results: 0, 200
// (out of memory) or 1080 (a read would pass the end of the data). Never throws. A stream and the copies that
// share its buffer belong to one thread (the count is not atomic).

#include <cstdint>

#include "components/runtime/string_buffer.h"

namespace dorvane::components {

class ByteStream {
  public:
    ByteStream() noexcept = default;
    ~ByteStream() { release(); }
    ByteStream(const ByteStream& other) noexcept;  // shares the buffer, copies the position
    ByteStream& operator=(const ByteStream& other) noexcept;

    int32_t attach() noexcept;  // creates the shared buffer (count 1, position 0) when there is none
    // A new shared buffer holding bytes[offset .. offset+n-1], position 0; the previous buffer is released.
    int32_t open(const void* bytes, int32_t offset, int32_t n) noexcept;
    // Attaches, sets the position to 0 and replaces the shared contents (seen by every sharer).
    int32_t reset(const void* bytes, int32_t offset, int32_t n) noexcept;
    void release() noexcept;  // drops this reference; the buffer is freed at 0

    const char* data() const noexcept;  // the shared bytes, "" without a buffer
    int32_t length() const noexcept;    // 0 without a buffer
    int32_t position() const noexcept { return position_; }
    int32_t shareCount() const noexcept;  // 0 without a buffer

    int32_t writeInt(uint32_t value) noexcept;                  // 4 bytes, most significant first
    int32_t writeBlock(const void* bytes, int32_t n) noexcept;  // the 4-byte count n, then the bytes
    int32_t writeBlock(const StringBuffer& bytes) noexcept;
    int32_t writeBlock(const char* text) noexcept;              // null writes an empty block
    int32_t writeBitBlock(const StringBuffer& bytes) noexcept;  // the 4-byte value 8 x n, then the n bytes

    int32_t checkRange(int32_t offset, int32_t n) const noexcept;  // 1080 unless offset .. offset+n fits
    int32_t readInt(uint32_t* value) noexcept;
    int32_t readIntChecked() noexcept;                 // the value read as signed, -1 when the read fails
    int32_t readBlock(StringBuffer& out) noexcept;     // a 4-byte byte count n, then the n bytes
    int32_t readBitBlock(StringBuffer& out) noexcept;  // a 4-byte bit count b, then (b + 7) / 8 bytes
    int32_t readByte() noexcept;                       // the next byte, -1 at the end

  private:
    struct Shared {
        int32_t references = 0;
        StringBuffer bytes;
    };

    int32_t appendBytes(const void* bytes, int32_t n) noexcept;
    int32_t writeCounted(uint32_t countField, const void* bytes, int32_t n) noexcept;

    int32_t position_ = 0;
    Shared* shared_ = nullptr;
};

// A buffer with a read cursor and a limit (the number of valid bytes). Reads never pass the limit: bytes a
// read would take from beyond it count as zero (readNumber) or are not copied (readBytes, readText).
class ByteReader {
  public:
    int32_t assignBytes(const void* bytes, int32_t n) noexcept;  // cursor 0, limit = n
    // The n bytes at the cursor as a big-endian number (the low 32 bits); the cursor advances by n.
    uint32_t readNumber(int32_t n) noexcept;
    // Copies min(n, limit - cursor) bytes to out and advances; returns the count.
    int32_t readBytes(void* out, int32_t n) noexcept;
    // The bytes up to the next zero byte (or to the limit) into out; the cursor moves past the zero byte.
    int32_t readText(StringBuffer& out) noexcept;

    int32_t cursor() const noexcept { return cursor_; }
    int32_t limit() const noexcept { return limit_; }
    const StringBuffer& buffer() const noexcept { return buffer_; }

  private:
    StringBuffer buffer_;
    int32_t limit_ = 0;
    int32_t cursor_ = 0;
};

}  // namespace dorvane::components
