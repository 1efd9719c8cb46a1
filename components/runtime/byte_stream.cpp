/*
 * Implements the shared-buffer stream and the bounded reader. Copies of a ByteStream share one
 * Shared block: copying raises its count and release lowers it. The block is built with placement
 * new in allocateBlock memory and ended by an explicit destructor call and freeBlock. Writes pass
 * through attach, which makes the block on first use, and append at the end. Reads test their span
 * with checkRange before touching data, and they move only this stream's position. ByteReader
 * holds its own copy of the bytes.
 */
#include "components/runtime/byte_stream.h"

#include <cstring>
#include <new>

#include "components/runtime/heap_block.h"
#include "components/runtime/result_codes.h"
#include "components/runtime/text_helpers.h"

namespace dorvane::components {

ByteStream::ByteStream(const ByteStream& other) noexcept
    : position_(other.position_), shared_(other.shared_) {
    if (shared_) ++shared_->references;
}

ByteStream& ByteStream::operator=(const ByteStream& other) noexcept {
    if (this == &other) return *this;
    if (other.shared_) ++other.shared_->references;  // before release: both may share one buffer
    release();
    shared_ = other.shared_;
    position_ = other.position_;
    return *this;
}

int32_t ByteStream::attach() noexcept {
    if (shared_) return kOk;
    void* block = allocateBlock(sizeof(Shared));
    if (!block) return kOutOfMemory;
    shared_ = new (block) Shared();
    shared_->references = 1;
    position_ = 0;
    return kOk;
}

int32_t ByteStream::open(const void* bytes, int32_t offset, int32_t n) noexcept {
    // Only this stream's reference is dropped, so other copies keep the old buffer while this one
    // gets a fresh one.
    release();
    if (int32_t rc = attach(); rc != kOk) return rc;
    if (!bytes || n <= 0) return kOk;
    return shared_->bytes.assign(static_cast<const char*>(bytes) + offset, n);
}

int32_t ByteStream::reset(const void* bytes, int32_t offset, int32_t n) noexcept {
    if (int32_t rc = attach(); rc != kOk) return rc;
    // Unlike open, the new contents are seen by every sharer, but only this position returns to 0;
    // positions of other copies may now lie past the length, and checkRange rejects their reads.
    position_ = 0;
    if (!bytes || n <= 0) return shared_->bytes.clear();
    return shared_->bytes.assign(static_cast<const char*>(bytes) + offset, n);
}

void ByteStream::release() noexcept {
    if (shared_ && --shared_->references == 0) {
        shared_->~Shared();
        freeBlock(shared_);
    }
    shared_ = nullptr;
    position_ = 0;
}

const char* ByteStream::data() const noexcept { return shared_ ? shared_->bytes.data() : ""; }
int32_t ByteStream::length() const noexcept { return shared_ ? shared_->bytes.length() : 0; }
int32_t ByteStream::shareCount() const noexcept { return shared_ ? shared_->references : 0; }

int32_t ByteStream::appendBytes(const void* bytes, int32_t n) noexcept {
    if (int32_t rc = attach(); rc != kOk) return rc;
    return shared_->bytes.append(bytes, n);
}

int32_t ByteStream::writeInt(uint32_t value) noexcept {
    uint8_t bytes[4];
    // The value is appended at the end whatever the position is; for a stream only written from
    // position 0, the position keeps equal to the length.
    writeBigEndian(value, bytes, 0, 4);
    if (int32_t rc = appendBytes(bytes, 4); rc != kOk) return rc;
    position_ += 4;
    return kOk;
}

int32_t ByteStream::writeCounted(uint32_t countField, const void* bytes, int32_t n) noexcept {
    if (int32_t rc = attach(); rc != kOk) return rc;
    StringBuffer& target = shared_->bytes;
    const auto address = reinterpret_cast<uintptr_t>(bytes);
    const auto start = reinterpret_cast<uintptr_t>(target.data());
    // The span tested runs to capacity + 1 so the terminator byte counts too. A source inside the
    // target is first copied to separate storage, so the recursive call passes this test and
    // recurses no further.
    if (n > 0 && address >= start && address < start + uintptr_t(target.capacity()) + 1) {
        StringBuffer copy;  // growing the target may move the source: write a copy instead
        if (int32_t rc = copy.assign(bytes, n); rc != kOk) return rc;
        return writeCounted(countField, copy.data(), n);
    }
    // The block goes in whole or not at all, so a failed write leaves no stray count behind.
    const int32_t old = target.length();
    // Example: with old = INT32_MAX - 10, a 7-byte block is refused, because 4 + 7 more bytes
    // would pass INT32_MAX.
    if (n > INT32_MAX - 4 - old) return kOutOfMemory;
    if (int32_t rc = target.setLength(old + 4 + n); rc != kOk) return rc;
    writeBigEndian(countField, target.data(), old, 4);
    if (n > 0) std::memcpy(target.data() + old + 4, bytes, size_t(n));
    position_ += 4 + n;
    return kOk;
}

int32_t ByteStream::writeBlock(const void* bytes, int32_t n) noexcept {
    // A negative length or a null source writes an empty block: the count 0 and no bytes.
    if (n < 0 || !bytes) n = 0;
    return writeCounted(uint32_t(n), bytes, n);
}

int32_t ByteStream::writeBlock(const StringBuffer& bytes) noexcept {
    return writeBlock(bytes.data(), bytes.length());
}

int32_t ByteStream::writeBlock(const char* text) noexcept {
    const size_t n = text ? std::strlen(text) : 0;
    if (n > size_t(INT32_MAX)) return kOutOfMemory;
    return writeBlock(text, int32_t(n));
}

int32_t ByteStream::writeBitBlock(const StringBuffer& bytes) noexcept {
    const int32_t n = bytes.length();
    if (int64_t(n) * 8 > int64_t(UINT32_MAX)) return kOutOfMemory;  // the bit count must fit its 4 bytes
    return writeCounted(uint32_t(n) * 8u, bytes.data(), n);
}

int32_t ByteStream::checkRange(int32_t offset, int32_t n) const noexcept {
    // Summed in 64 bits, so a large offset plus n cannot wrap around and pass.
    if (n < 0 || offset < 0 || int64_t(offset) + n > length()) return kStreamEnd;
    return kOk;
}

int32_t ByteStream::readInt(uint32_t* value) noexcept {
    if (int32_t rc = checkRange(position_, 4); rc != kOk) return rc;
    const uint32_t v = readBigEndianN(data(), position_, 4);
    if (value) *value = v;
    position_ += 4;
    return kOk;
}

int32_t ByteStream::readIntChecked() noexcept {
    uint32_t value = 0;
    // A stored value of 0x80000000 or more comes back negative, and 0xFFFFFFFF reads the same as a
    // failure.
    return readInt(&value) == kOk ? int32_t(value) : -1;
}

int32_t ByteStream::readBlock(StringBuffer& out) noexcept {
    uint32_t n = 0;
    if (int32_t rc = readInt(&n); rc != kOk) return rc;
    // On this failure the 4-byte count stays consumed, so the position is already past it.
    if (n > uint32_t(INT32_MAX) || checkRange(position_, int32_t(n)) != kOk) return kStreamEnd;
    if (int32_t rc = out.assign(data() + position_, int32_t(n)); rc != kOk) return rc;
    position_ += int32_t(n);
    return kOk;
}

int32_t ByteStream::readBitBlock(StringBuffer& out) noexcept {
    uint32_t bits = 0;
    if (int32_t rc = readInt(&bits); rc != kOk) return rc;
    const auto n = int32_t((uint64_t(bits) + 7) / 8);  // at most 0x20000000
    if (checkRange(position_, n) != kOk) return kStreamEnd;
    if (int32_t rc = out.assign(data() + position_, n); rc != kOk) return rc;
    position_ += n;
    return kOk;
}

int32_t ByteStream::readByte() noexcept {
    if (checkRange(position_, 1) != kOk) return -1;
    return uint8_t(data()[position_++]);
}

int32_t ByteReader::assignBytes(const void* bytes, int32_t n) noexcept {
    // The limit is cleared first, so a failed copy leaves a reader whose reads yield zero or
    // nothing.
    limit_ = 0;
    cursor_ = 0;
    if (int32_t rc = buffer_.assign(bytes, n); rc != kOk) return rc;
    limit_ = buffer_.length();
    return kOk;
}

uint32_t ByteReader::readNumber(int32_t n) noexcept {
    if (n <= 0) return 0;
    uint32_t value = 0;
    for (int32_t i = 0; i < n; ++i) {
        const int64_t at = int64_t(cursor_) + i;
        // Bytes outside 0 .. limit - 1 count as zero, and the shifts keep only the last four
        // bytes: n = 6 over 01 02 03 04 05 06 gives 0x03040506. The cursor moves by n even past
        // the limit, saturating at INT32_MAX.
        value = value << 8 | (at >= 0 && at < limit_ ? uint8_t(buffer_.data()[at]) : 0);
    }
    cursor_ = int64_t(cursor_) + n > INT32_MAX ? INT32_MAX : cursor_ + n;
    return value;
}

int32_t ByteReader::readBytes(void* out, int32_t n) noexcept {
    // readNumber can leave the cursor beyond the limit; nothing is left to read then.
    const int32_t left = cursor_ < limit_ ? limit_ - cursor_ : 0;
    if (n > left) n = left;
    if (n <= 0 || !out) return 0;
    std::memcpy(out, buffer_.data() + cursor_, size_t(n));
    cursor_ += n;
    return n;
}

int32_t ByteReader::readText(StringBuffer& out) noexcept {
    if (cursor_ >= limit_) return out.clear();
    const char* start = buffer_.data() + cursor_;
    const void* zero = std::memchr(start, 0, size_t(limit_ - cursor_));
    const int32_t n = zero ? int32_t(static_cast<const char*>(zero) - start) : limit_ - cursor_;
    if (int32_t rc = out.assign(start, n); rc != kOk) return rc;
    // The zero byte is consumed but not copied; without one, the cursor stops at the limit.
    cursor_ += zero ? n + 1 : n;
    return kOk;
}

}  // namespace dorvane::components
