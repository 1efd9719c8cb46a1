/*
 * Implements StringList on its single packed buffer, where entries are found by walking length
 * fields from offset 0, so offsetOf and storedLength underlie every read and edit. count_ tells
 * each walk how many entries to step over, so it has to match what buffer_ holds. Edits that may
 * take their bytes from the list itself build the result before old bytes are overwritten: setAt
 * does this in a second buffer, and appendToLast by appending first. Appends restore the old
 * length when they fail, so a failed add leaves the list as it was.
 */
#include "components/runtime/string_list.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "components/runtime/result_codes.h"
#include "components/runtime/text_helpers.h"

namespace dorvane::components {
namespace {

constexpr int32_t kHeader = 3;  // the length field

// Returns the C string length capped at kMaxEntryLength + 1, so an overlong string fails the
// callers' range check instead of being cut; null counts as 0.
int32_t cStringLength(const char* text) {
    const size_t n = text ? std::strlen(text) : 0;
    return n > size_t(StringList::kMaxEntryLength) ? StringList::kMaxEntryLength + 1 : int32_t(n);
}

}  // namespace

int32_t StringList::offsetOf(int32_t i) const noexcept {
    int32_t offset = 0;
    // Each step skips the length field, the stored bytes and the zero byte: for entries "ab" and
    // "", the offsets are 0 and 6, and the end is 10.
    for (int32_t k = 0; k < i; ++k) offset += kHeader + storedLength(offset) + 1;
    return offset;
}

int32_t StringList::storedLength(int32_t offset) const noexcept {
    return int32_t(readBigEndianN(buffer_.data(), offset, kHeader));
}

int32_t StringList::addBytes(const void* bytes, int32_t n) noexcept {
    if (n > kMaxEntryLength) return kOutOfMemory;
    // A negative count or a null source stores an empty entry.
    if (n < 0 || !bytes) n = 0;
    uint8_t header[kHeader];
    writeBigEndian(uint64_t(n), header, 0, kHeader);
    const int32_t old = buffer_.length();
    int32_t rc = buffer_.append(header, kHeader);
    // The header and the data are two separate appends, and a failure of either is undone by
    // restoring old below.
    if (rc == kOk) rc = buffer_.appendAndTerminate(bytes, n);
    if (rc != kOk) {
        buffer_.setLength(old);  // the list stays as it was
        return rc;
    }
    ++count_;
    return kOk;
}

// The mask keeps the low 24 bits, so n = 0x1000005 stores 5 bytes and this form never returns 200.
int32_t StringList::add(const void* bytes, int32_t n) noexcept {
    // Only the bytes the length field can describe are stored, so the list stays walkable.
    return addBytes(bytes, n < 0 ? 0 : (n & kMaxEntryLength));
}

int32_t StringList::addString(const char* text) noexcept {
    return addBytes(text ? text : "", cStringLength(text));
}

const char* StringList::at(int32_t i) const noexcept {
    // An out-of-range index answers with a static "" rather than an error.
    if (i < 0 || i >= count_) return "";
    return buffer_.data() + offsetOf(i) + kHeader;
}

int32_t StringList::lengthAt(int32_t i) const noexcept {
    if (i < 0 || i >= count_) return 0;
    return storedLength(offsetOf(i));
}

int32_t StringList::intAt(int32_t i) const noexcept { return parseDecimal(at(i)); }

int32_t StringList::setAt(int32_t i, const void* bytes, int32_t n) noexcept {
    if (i < 0 || i >= count_) return kIndexOutOfRange;
    if (n > kMaxEntryLength) return kOutOfMemory;
    if (n < 0 || !bytes) n = 0;
    const int32_t start = offsetOf(i);
    // oldEnd is one past the old entry's zero byte, so the old entry spans start up to oldEnd.
    const int32_t oldEnd = start + kHeader + storedLength(start) + 1;
    // Build the new list in a second buffer: the source may be one of this list's own entries.
    StringBuffer rebuilt;
    uint8_t header[kHeader];
    writeBigEndian(uint64_t(n), header, 0, kHeader);
    // The new length is everything but the old entry, plus the new header, n bytes and the zero
    // byte: replacing "ab" (6 bytes) with "xyz" in a 10-byte list gives 11.
    int32_t rc = rebuilt.setLength(buffer_.length() - (oldEnd - start) + kHeader + n + 1);
    if (rc != kOk) return rc;
    char* out = rebuilt.data();
    std::memcpy(out, buffer_.data(), size_t(start));
    std::memcpy(out + start, header, kHeader);
    if (n > 0) std::memcpy(out + start + kHeader, bytes, size_t(n));
    out[start + kHeader + n] = 0;
    // The entries after i are copied whole, so their own length fields stay valid.
    std::memcpy(out + start + kHeader + n + 1, buffer_.data() + oldEnd, size_t(buffer_.length() - oldEnd));
    buffer_ = static_cast<StringBuffer&&>(rebuilt);
    return kOk;
}

int32_t StringList::setStringAt(int32_t i, const char* text) noexcept {
    return setAt(i, text ? text : "", cStringLength(text));
}

int32_t StringList::setIntAt(int32_t i, int32_t value) noexcept {
    char text[16];
    // n excludes the terminator, and an int32_t prints as at most 11 characters, so 16 bytes are
    // enough.
    const int n = std::snprintf(text, sizeof text, "%" PRId32, value);
    return setAt(i, text, n);
}

int32_t StringList::indexOf(const char* text, int32_t start) const noexcept {
    if (!text) text = "";
    int32_t offset = 0;
    for (int32_t i = 0; i < count_; ++i) {
        // The offset advances for every entry, also those before start; strcmp stops at an entry's
        // first zero byte, so an entry with inner zero bytes is compared only up to it.
        if (i >= start && std::strcmp(buffer_.data() + offset + kHeader, text) == 0) return i;
        offset += kHeader + storedLength(offset) + 1;
    }
    return -1;
}

int32_t StringList::resize(int32_t n) noexcept {
    if (n < 0 || n == count_) return kOk;
    if (n < count_) {
        // Cutting only shortens the buffer to where entry n begins.
        const int32_t rc = buffer_.setLength(offsetOf(n));
        if (rc == kOk) count_ = n;
        return rc;
    }
    const int32_t oldLength = buffer_.length();
    // Each added empty entry takes 4 bytes, and the total is counted in 64 bits so the range check
    // below cannot overflow.
    const int64_t added = int64_t(n - count_) * (kHeader + 1);
    if (added > INT32_MAX - oldLength) return kOutOfMemory;
    if (int32_t rc = buffer_.setLength(oldLength + int32_t(added)); rc != kOk) return rc;
    std::memset(buffer_.data() + oldLength, 0, size_t(added));  // empty entries: length 0 and the zero byte
    count_ = n;
    return kOk;
}

int32_t StringList::removeAt(int32_t i) noexcept {
    if (i < 0 || i >= count_) return kIndexOutOfRange;
    const int32_t start = offsetOf(i);
    const int32_t end = start + kHeader + storedLength(start) + 1;
    char* p = buffer_.data();
    // Everything after the entry slides down over it, and the buffer then shrinks by the entry's
    // size.
    std::memmove(p + start, p + end, size_t(buffer_.length() - end));
    const int32_t rc = buffer_.setLength(buffer_.length() - (end - start));
    --count_;
    return rc;
}

int32_t StringList::appendToLast(const char* text) noexcept {
    const int32_t n = cStringLength(text);
    if (n > kMaxEntryLength) return kOutOfMemory;
    // On an empty list even an empty text adds an entry.
    if (count_ == 0) return addString(text);
    if (n == 0) return kOk;
    const int32_t start = offsetOf(count_ - 1);
    const int32_t old = storedLength(start);
    if (n > kMaxEntryLength - old) return kOutOfMemory;  // the 3-byte length field would overflow
    // The last entry ends the buffer. Append the text (the source may be an entry of this list), then move it
    // over the entry's old zero byte and close the entry again: the length grows by exactly n.
    const int32_t oldLength = buffer_.length();
    // p is read only after the append, so it points at the buffer as it is after growing.
    if (int32_t rc = buffer_.append(text, n); rc != kOk) return rc;
    char* p = buffer_.data();
    // Example: the last entry "ab" has its zero byte at oldLength - 1; appending "cd" and moving
    // it one byte left gives "abcd", and the line below adds a new zero byte.
    std::memmove(p + oldLength - 1, p + oldLength, size_t(n));
    p[oldLength - 1 + n] = 0;
    // Rewrites the 3-byte length field of the last entry in place.
    writeBigEndian(uint64_t(old + n), buffer_.data(), start, kHeader);
    return kOk;
}

int32_t StringList::clear() noexcept {
    count_ = 0;
    return buffer_.clear();
}

}  // namespace dorvane::components
