#pragma once
// A list of byte strings packed back to back into one StringBuffer, so the whole list is one allocation and
// can be walked without an index. Each entry is a 3-byte big-endian length L (at most 0xFFFFFF), the L bytes
// and one zero byte, so an entry also reads as a C string. Entry access walks from the front: O(i).
// Results: 0, 200 (out of memory, or an entry longer than 0xFFFFFF), 432 (index outside 0 .. count-1).
// Reads outside the list answer "" or 0 and are not errors. One object belongs to one thread at a time.

#include <cstdint>

#include "components/runtime/string_buffer.h"

namespace dorvane::components {

class StringList {
  public:
    static constexpr int32_t kMaxEntryLength = 0xFFFFFF;

    int32_t count() const noexcept { return count_; }
    const StringBuffer& buffer() const noexcept { return buffer_; }

    int32_t addBytes(const void* bytes, int32_t n) noexcept;  // 200 when n > 0xFFFFFF
    // Adds an entry of n cut to its low 24 bits (no error); the authentication code relies on this form.
    int32_t add(const void* bytes, int32_t n) noexcept;
    int32_t addString(const char* text) noexcept;  // null adds ""

    const char* at(int32_t i) const noexcept;    // "" outside
    int32_t lengthAt(int32_t i) const noexcept;  // 0 outside
    int32_t intAt(int32_t i) const noexcept;     // parseDecimal of the entry

    int32_t setAt(int32_t i, const void* bytes, int32_t n) noexcept;  // the following entries move
    int32_t setStringAt(int32_t i, const char* text) noexcept;        // null sets ""
    int32_t setIntAt(int32_t i, int32_t value) noexcept;              // "%d"

    // First index >= start whose entry, read as a C string, equals `text`; -1 when none.
    int32_t indexOf(const char* text, int32_t start) const noexcept;
    // Nothing for n < 0 or n = count; fewer entries cut the list, more add empty entries.
    int32_t resize(int32_t n) noexcept;
    // Removes entry i; the following entries move down whole (inner zero bytes included).
    int32_t removeAt(int32_t i) noexcept;
    // Appends the text to the last entry (a new entry when the list is empty); 200 when the entry would pass
    // 0xFFFFFF bytes.
    int32_t appendToLast(const char* text) noexcept;
    int32_t clear() noexcept;

  private:
    int32_t offsetOf(int32_t i) const noexcept;  // start of entry i (its length field); the end for i = count
    int32_t storedLength(int32_t offset) const noexcept;

    int32_t count_ = 0;
    StringBuffer buffer_;
};

}  // namespace dorvane::components
