/*
 * Implements a string buffer that keeps up to N bytes in an inline array and moves to a heap block
 * only for longer text, always keeping a zero byte after the last counted byte. setLength is the
 * one place where storage changes: every append, assign, trim and codec routine works out its new
 * length, calls setLength (which may move the data), then writes into data(). A source inside the
 * buffer's own storage is found again by its offset after growth, or is encoded from a temporary
 * copy, because growth can free the old block. Errors come back as result codes, and ByteBlob
 * exposes a buffer's bytes as a pointer and count.
 */
#include "components/runtime/string_buffer.h"

#include <strings.h>

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>

#include "components/runtime/buffer_codecs.h"
#include "components/runtime/heap_block.h"
#include "components/runtime/result_codes.h"
#include "components/runtime/text_helpers.h"

namespace dorvane::components {
namespace {

// The largest capacity whose block (capacity + 1 bytes) still has an int32 size.
constexpr int64_t kMaxCapacity = INT32_MAX - 1;

inline bool isBlankOrTab(char c) { return c == ' ' || c == '\t'; }

// Half-open test against [base, base + size). Callers pass capacity_ + 1, so a pointer to the
// terminator also counts as inside.
inline bool pointsInto(const void* p, const char* base, int32_t size) {
    const auto address = reinterpret_cast<uintptr_t>(p);
    const auto start = reinterpret_cast<uintptr_t>(base);
    return address >= start && address < start + uintptr_t(size);
}

}  // namespace

// heap_ is set before clear() because clear frees heap_; clear then sets up the empty inline
// state.
template <int N>
BasicStringBuffer<N>::BasicStringBuffer() noexcept : heap_(nullptr) {
    clear();
}

template <int N>
BasicStringBuffer<N>::~BasicStringBuffer() {
    clear();
}

// Starts empty, then takes over other's contents through the move assignment.
template <int N>
BasicStringBuffer<N>::BasicStringBuffer(BasicStringBuffer&& other) noexcept : heap_(nullptr) {
    clear();
    *this = static_cast<BasicStringBuffer&&>(other);
}

// A heap block changes owner without a copy, while inline text is copied as the whole array.
// other.heap_ is nulled before other.clear(), so the block it now shares is not freed.
template <int N>
BasicStringBuffer<N>& BasicStringBuffer<N>::operator=(BasicStringBuffer&& other) noexcept {
    if (this == &other) return *this;
    clear();
    if (other.heap_) {
        heap_ = other.heap_;
        capacity_ = other.capacity_;
        other.heap_ = nullptr;
    } else {
        std::memcpy(inline_, other.inline_, sizeof inline_);
    }
    length_ = other.length_;
    other.clear();
    return *this;
}

// Sets the length to n, growing or shrinking the storage as needed. With a source, the contents
// become n bytes from it, and these may overlap the buffer. Without one, the first min(old, n)
// bytes are kept and bytes past the old length are not set. On kOutOfMemory without a source the
// buffer is unchanged; with a source it is cleared.
template <int N>
int32_t BasicStringBuffer<N>::setLength(int32_t n, const void* source) noexcept {
    if (n < 0) n = 0;
    const char* src = static_cast<const char*>(source);
    if (n > N) {
        if (capacity_ < n) {
            // Grows by half again: with N = 20 and n = 30, the capacity becomes 45 and the block
            // 46 bytes, so a run of small appends reallocates rarely.
            int64_t wanted = int64_t(n) + n / 2;
            if (wanted > kMaxCapacity) wanted = kMaxCapacity;
            if (wanted < n) {  // n = INT32_MAX leaves no room for the zero byte
                if (src) clear();
                return kOutOfMemory;
            }
            const auto capacity = int32_t(wanted);
            if (src) {
                // The new block is filled before the old one goes, so a source inside it stays readable.
                char* block = static_cast<char*>(allocateBlock(size_t(capacity) + 1));
                if (!block) {
                    clear();
                    return kOutOfMemory;
                }
                std::memcpy(block, src, size_t(n));
                freeBlock(heap_);
                heap_ = block;
            } else if (heap_) {
                // realloc keeps the old contents, so no copy is needed without a source.
                char* block = static_cast<char*>(reallocateBlock(heap_, size_t(capacity) + 1));
                if (!block) return kOutOfMemory;
                heap_ = block;
            } else {
                char* block = static_cast<char*>(allocateBlock(size_t(capacity) + 1));
                if (!block) return kOutOfMemory;
                // Leaving inline storage: the current text moves into the new block.
                std::memcpy(block, inline_, size_t(length_));
                heap_ = block;
            }
            capacity_ = capacity;
        } else if (src) {
            std::memmove(heap_, src, size_t(n));
        }
        heap_[n] = 0;
    } else {
        // The text is short enough for inline storage, so any heap block is given up. Its first n
        // bytes (or the source) move back inline, which means a shrunk buffer frees its block.
        if (heap_) {
            std::memmove(inline_, src ? src : heap_, size_t(n));
            freeBlock(heap_);
            heap_ = nullptr;
            capacity_ = N;
        } else if (src) {
            std::memmove(inline_, src, size_t(n));
        }
        inline_[n] = 0;
    }
    length_ = n;
    return kOk;
}

template <int N>
int32_t BasicStringBuffer<N>::assign(const void* source, int32_t n) noexcept {
    return setLength(n < 0 ? 0 : n, source);
}

template <int N>
int32_t BasicStringBuffer<N>::assignString(const char* text) noexcept {
    // A null text assigns the empty text.
    if (!text) text = "";
    const size_t n = std::strlen(text);
    if (n > size_t(INT32_MAX)) return kOutOfMemory;
    return assign(text, int32_t(n));
}

// Frees any heap block and returns to inline storage, with capacity N and an empty,
// zero-terminated text.
template <int N>
int32_t BasicStringBuffer<N>::clear() noexcept {
    freeBlock(heap_);
    heap_ = nullptr;
    length_ = 0;
    capacity_ = N;
    inline_[0] = 0;
    inline_[1] = 0;
    inline_[N] = 0;
    return kOk;
}

template <int N>
int32_t BasicStringBuffer<N>::appendGrowing(const void* source, int32_t n) noexcept {
    // A null source or a non-positive count appends nothing and succeeds; the INT32_MAX check
    // keeps old + n from overflowing.
    if (!source || n <= 0) return kOk;
    if (n > INT32_MAX - length_) return kOutOfMemory;
    // Growth may move the storage; a source inside it is found again by its offset.
    const bool inside = pointsInto(source, data(), capacity_ + 1);
    // Computed before growth: for a source at offset 5 of the old block, the bytes are read from
    // data() + 5 of the new one.
    const ptrdiff_t offset = static_cast<const char*>(source) - data();
    const int32_t old = length_;
    if (int32_t rc = setLength(old + n); rc != kOk) return rc;
    const char* from = inside ? data() + offset : static_cast<const char*>(source);
    std::memmove(data() + old, from, size_t(n));
    return kOk;
}

template <int N>
int32_t BasicStringBuffer<N>::appendString(const char* text) noexcept {
    if (!text) return kOk;
    const size_t n = std::strlen(text);
    if (n > size_t(INT32_MAX)) return kOutOfMemory;
    return append(text, int32_t(n));
}

template <int N>
int32_t BasicStringBuffer<N>::appendRange(const void* source, int32_t offset, int32_t n) noexcept {
    if (!source) return kOk;
    return append(static_cast<const char*>(source) + offset, n);
}

// The 16-byte buffers here hold the longest outputs, "-2147483648", "4294967295" and "0xffffffff",
// each with its zero byte.
template <int N>
int32_t BasicStringBuffer<N>::appendInt(int32_t value) noexcept {
    char text[16];
    return append(text, std::snprintf(text, sizeof text, "%" PRId32, value));
}

template <int N>
int32_t BasicStringBuffer<N>::appendUnsigned(uint32_t value) noexcept {
    char text[16];
    return append(text, std::snprintf(text, sizeof text, "%" PRIu32, value));
}

template <int N>
int32_t BasicStringBuffer<N>::appendHex(uint32_t value) noexcept {
    char text[16];
    return append(text, std::snprintf(text, sizeof text, "0x%" PRIx32, value));
}

template <int N>
int32_t BasicStringBuffer<N>::fill(int32_t count, char byte) noexcept {
    if (count <= 0) return kOk;
    if (count > INT32_MAX - length_) return kOutOfMemory;
    const int32_t old = length_;
    if (int32_t rc = setLength(old + count); rc != kOk) return rc;
    std::memset(data() + old, byte, size_t(count));
    return kOk;
}

// The zero byte counts in the length, so it becomes part of the contents, ahead of the terminator.
template <int N>
int32_t BasicStringBuffer<N>::appendZero() noexcept {
    return fill(1, 0);
}

template <int N>
int32_t BasicStringBuffer<N>::appendAndTerminate(const void* source, int32_t n) noexcept {
    if (int32_t rc = append(source, n); rc != kOk) return rc;
    return appendZero();
}

template <int N>
int32_t BasicStringBuffer<N>::appendCStringWithZero(const char* text) noexcept {
    if (int32_t rc = appendString(text); rc != kOk) return rc;
    return appendZero();
}

template <int N>
int32_t BasicStringBuffer<N>::appendQuoted(const char* text) noexcept {
    if (!text) return kOk;
    const int32_t old = length_;
    int32_t rc = append("\"", 1);
    if (rc == kOk) rc = appendString(text);
    if (rc == kOk) rc = append("\"", 1);
    if (rc != kOk) setLength(old);  // all or nothing
    return rc;
}

template <int N>
int32_t BasicStringBuffer<N>::putRange(int32_t index, const void* source, int32_t offset,
                                       int32_t n) noexcept {
    // Index -1 appends; any other index overwrites in place and never grows the buffer. Example:
    // with length 10, index 8 and n 3, 8 + 3 > 10 gives 508.
    if (index == -1) return appendRange(source, offset, n);
    if (index < 0 || n < 0 || int64_t(index) + n > length_) return kRangeOutsideBuffer;
    if (source && n > 0) std::memmove(data() + index, static_cast<const char*>(source) + offset, size_t(n));
    return kOk;
}

// --- Encodings ---------------------------------------------------------------------------------------------

// Runs a measure-then-write codec (codec(null) measures, codec(out) writes) and appends its output.
template <int N>
template <typename Codec>
int32_t BasicStringBuffer<N>::appendCodecOutput(Codec codec) noexcept {
    // The codec runs twice: first with null to get the size, then into the grown storage. The
    // length is set before the second run, so data() no longer moves while the codec writes.
    const int64_t size = codec(nullptr);
    if (size <= 0) return kOk;
    if (size > int64_t(INT32_MAX) - length_) return kOutOfMemory;
    const int32_t old = length_;
    if (int32_t rc = setLength(old + int32_t(size)); rc != kOk) return rc;
    codec(data() + old);
    return kOk;
}

template <int N>
int32_t BasicStringBuffer<N>::appendHexBytes(const void* bytes, int32_t n) noexcept {
    if (!bytes || n <= 0) return kOk;
    if (pointsInto(bytes, data(), capacity_ + 1)) {  // encode a copy: growth would move the source
        BasicStringBuffer<N> copy;
        if (int32_t rc = copy.assign(bytes, n); rc != kOk) return rc;
        // The copy is a separate buffer, so the recursive call takes the direct path.
        return appendHexBytes(copy.data(), n);
    }
    return appendCodecOutput(
        [&](char* out) { return codecs::hexEncode(static_cast<const uint8_t*>(bytes), n, out); });
}

template <int N>
int32_t BasicStringBuffer<N>::appendFromHex(const char* hexText) noexcept {
    if (!hexText) return kOk;
    if (pointsInto(hexText, data(), capacity_ + 1)) {
        BasicStringBuffer<N> copy;
        if (int32_t rc = copy.assignString(hexText); rc != kOk) return rc;
        return appendFromHex(copy.data());
    }
    return appendCodecOutput([&](char* out) { return codecs::hexDecode(hexText, out); });
}

template <int N>
int32_t BasicStringBuffer<N>::appendReversed(const void* source, int32_t sourceLength, int32_t width,
                                             bool pad) noexcept {
    if (sourceLength < 0) sourceLength = 0;
    if (!source) sourceLength = 0;
    if (!pad && width > sourceLength) width = sourceLength;
    if (width <= 0) return kOk;
    if (pointsInto(source, data(), capacity_ + 1)) {
        BasicStringBuffer<N> copy;
        if (int32_t rc = copy.assign(source, sourceLength); rc != kOk) return rc;
        return appendReversed(copy.data(), sourceLength, width, pad);
    }
    if (width > INT32_MAX - length_) return kOutOfMemory;
    const int32_t old = length_;
    if (int32_t rc = setLength(old + width); rc != kOk) return rc;
    const auto* src = static_cast<const char*>(source);
    char* out = data() + old;
    for (int32_t i = 0; i < width; ++i) out[i] = i < sourceLength ? src[sourceLength - 1 - i] : 0;
    return kOk;
}

template <int N>
int32_t BasicStringBuffer<N>::appendBase64(const void* bytes, int32_t n, bool lineBreaks,
                                           int32_t width) noexcept {
    if (!bytes || n <= 0) return kOk;
    int32_t bytesPerLine = 0;
    // The line width in characters becomes input bytes per line: width 76 gives 57. A width not
    // divisible by 4 falls back to 48 bytes, that is 64 characters.
    if (lineBreaks && width > 0) bytesPerLine = width % 4 == 0 ? width / 4 * 3 : 48;
    if (pointsInto(bytes, data(), capacity_ + 1)) {
        BasicStringBuffer<N> copy;
        if (int32_t rc = copy.assign(bytes, n); rc != kOk) return rc;
        return appendBase64(copy.data(), n, lineBreaks, width);
    }
    return appendCodecOutput([&](char* out) {
        return codecs::base64Encode(static_cast<const uint8_t*>(bytes), n, bytesPerLine, out);
    });
}

template <int N>
int32_t BasicStringBuffer<N>::decodeBase64() noexcept {
    // Decodes in place; the count the decoder returns becomes the new length.
    return setLength(codecs::base64DecodeInPlace(data(), length_));
}

template <int N>
int32_t BasicStringBuffer<N>::decodeQuotedPrintable() noexcept {
    return setLength(codecs::quotedPrintableDecodeInPlace(data(), length_));
}

template <int N>
int32_t BasicStringBuffer<N>::assignPemDecoded(const char* marker, const void* source, int32_t n) noexcept {
    if (n < 0 || !source) n = 0;
    if (int32_t rc = assign(source, n); rc != kOk) return rc;
    for (int32_t i = 0; i < length_; ++i) {
        if (uint8_t(data()[i]) >= 0x80) return kOk;  // binary (DER) data stays as it is
    }
    // When the marker is found, everything up to and including the end of its line is removed. A
    // line ends at LF or at a CR not followed by LF, so CR LF ends at its LF. A marker that is not
    // found leaves the text whole.
    if (marker && *marker) {
        const int32_t at = find(marker, 0);
        if (at >= 0) {
            const char* text = data();
            int32_t end = at;
            while (end < length_ && !(text[end] == '\n' || (text[end] == '\r' && text[end + 1] != '\n')))
                ++end;
            removeFront(end < length_ ? end + 1 : length_);
        }
    }
    // Text from the first "---" on, such as a closing dashes line, is cut off before the base64
    // decode.
    const int32_t dashes = find("---", 0);
    if (dashes >= 0) setLength(dashes);
    return decodeBase64();
}

template <int N>
int32_t BasicStringBuffer<N>::appendEncodedWord(const char* text, int32_t n, const char* charset) noexcept {
    // With no charset, the text is appended as it is, unencoded.
    if (!charset || !*charset) return append(text, n);
    if (!text || n <= 0) return kOk;
    const size_t charsetLength = std::strlen(charset);
    if (charsetLength > 1024) return kOutOfMemory;  // far beyond any charset name; keeps the sizes small
    if (pointsInto(text, data(), capacity_ + 1)) {
        BasicStringBuffer<N> copy;
        if (int32_t rc = copy.assign(text, n); rc != kOk) return rc;
        return appendEncodedWord(copy.data(), n, charset);
    }
    return appendCodecOutput(
        [&](char* out) { return codecs::encodedWords(text, n, charset, int32_t(charsetLength), out); });
}

template <int N>
int32_t BasicStringBuffer<N>::assignFolded(const char* text, int32_t n, int32_t width) noexcept {
    if (!text || n < 0) n = 0;
    // A width of 0 or less means no folding.
    if (width <= 0) return assign(text, n);
    BasicStringBuffer<N> folded;  // the text may be this buffer's own
    // The fold codec is measured first and then written into the temporary. The temporary replaces
    // this buffer's contents by move only after its storage was set up.
    const int64_t size = codecs::fold(text, n, width, nullptr);
    if (size > INT32_MAX) return kOutOfMemory;
    if (int32_t rc = folded.setLength(int32_t(size)); rc != kOk) return rc;
    codecs::fold(text, n, width, folded.data());
    *this = static_cast<BasicStringBuffer&&>(folded);
    return kOk;
}

template <int N>
int32_t BasicStringBuffer<N>::appendDotStuffed(const char* text, int32_t n) noexcept {
    if (!text || n <= 0) return kOk;
    if (pointsInto(text, data(), capacity_ + 1)) {
        BasicStringBuffer<N> copy;
        if (int32_t rc = copy.assign(text, n); rc != kOk) return rc;
        return appendDotStuffed(copy.data(), n);
    }
    return appendCodecOutput([&](char* out) { return codecs::dotStuff(text, n, out); });
}

template <int N>
int32_t BasicStringBuffer<N>::appendDotStuffed(const char* text) noexcept {
    if (!text) return kOk;
    const size_t n = std::strlen(text);
    if (n > size_t(INT32_MAX)) return kOutOfMemory;
    return appendDotStuffed(text, int32_t(n));
}

template <int N>
int32_t BasicStringBuffer<N>::assignDotStuffed(const char* text, int32_t n) noexcept {
    // A source inside this buffer is copied first, since clear() below would free or overwrite it.
    if (text && pointsInto(text, data(), capacity_ + 1)) {
        BasicStringBuffer<N> copy;
        if (int32_t rc = copy.assign(text, n); rc != kOk) return rc;
        return assignDotStuffed(copy.data(), n);
    }
    clear();
    return appendDotStuffed(text, n);
}

// Splits a header line in place at its first colon outside double quotes. It returns the value
// with leading blanks and tabs skipped and leaves the name as the zero-terminated start of the
// buffer. Example: Subject: hi gives the name Subject and the value hi. An empty buffer yields
// null.
template <int N>
char* BasicStringBuffer<N>::splitHeader() noexcept {
    if (length_ == 0) return nullptr;
    char* text = data();
    // A first byte below '!' (blank, tab or control) marks a continuation line: that byte is cut
    // off and the rest is the value.
    if (uint8_t(text[0]) < uint8_t('!')) {
        text[0] = 0;
        return text + 1;
    }
    bool quoted = false;
    for (int32_t i = 0; i < length_; ++i) {
        if (text[i] == '"') {
            quoted = !quoted;
        } else if (text[i] == ':' && !quoted) {
            text[i] = 0;
            char* value = text + i + 1;
            while (isBlankOrTab(*value)) ++value;  // stops at the zero byte after the text at the latest
            return value;
        }
    }
    // No colon: the value is the empty text at the terminator, and the whole text is the name.
    return text + length_;
}

// --- Reading and searching ---------------------------------------------------------------------------------

template <int N>
char BasicStringBuffer<N>::charAt(int32_t index) const noexcept {
    // An index outside the contents reads as a zero byte.
    return (index >= 0 && index < length_) ? data()[index] : 0;
}

template <int N>
const char* BasicStringBuffer<N>::textAt(int32_t index) const noexcept {
    // An index outside the contents yields the empty text.
    return (index >= 0 && index < length_) ? data() + index : "";
}

template <int N>
int32_t BasicStringBuffer<N>::indexOfChar(char c, int32_t start) const noexcept {
    if (start < 0 || start >= length_) return -1;
    const void* hit = std::memchr(data() + start, c, size_t(length_ - start));
    return hit ? int32_t(static_cast<const char*>(hit) - data()) : -1;
}

template <int N>
int32_t BasicStringBuffer<N>::lastIndexOfChar(char c, int32_t start) const noexcept {
    // A start past the end is clamped to the last byte; a negative start finds nothing.
    if (start >= length_) start = length_ - 1;
    for (int32_t i = start; i >= 0; --i) {
        if (data()[i] == c) return i;
    }
    return -1;
}

template <int N>
int32_t BasicStringBuffer<N>::find(const char* needle, int32_t start) const noexcept {
    if (start < 0) return -1;
    const size_t m = needle ? std::strlen(needle) : 0;
    // An empty or null needle matches at 0 for any non-negative start, even one past the end.
    if (m == 0) return 0;
    // Also rejects a needle longer than the bytes left, before findBytes is called.
    if (start >= length_ || int64_t(m) > length_ - start) return -1;
    const int32_t found = findBytes(data() + start, length_ - start, needle, int32_t(m));
    return found < 0 ? -1 : start + found;
}

template <int N>
bool BasicStringBuffer<N>::startsWith(const char* text) const noexcept {
    const size_t m = text ? std::strlen(text) : 0;
    return int64_t(m) <= length_ && std::memcmp(data(), text ? text : "", m) == 0;
}

template <int N>
bool BasicStringBuffer<N>::endsWith(const char* text) const noexcept {
    const size_t m = text ? std::strlen(text) : 0;
    return int64_t(m) <= length_ && std::memcmp(data() + length_ - m, text ? text : "", m) == 0;
}

template <int N>
bool BasicStringBuffer<N>::equals(const char* text, int32_t n) const noexcept {
    if (!text) text = "";
    // A negative n compares as C strings, so the comparison stops at the buffer's first zero byte.
    if (n < 0) return std::strcmp(data(), text) == 0;
    return length_ == n && std::memcmp(data(), text, size_t(n)) == 0;
}

template <int N>
bool BasicStringBuffer<N>::equalsIgnoreCase(const char* text) const noexcept {
    return strcasecmp(data(), text ? text : "") == 0;
}

template <int N>
int32_t BasicStringBuffer<N>::derLength() const noexcept {
    // Returns the full size of a DER element (tag, length bytes and contents) when all of it is in
    // the buffer, else 0.
    if (length_ < 2) return 0;
    const uint8_t* p = bytes();
    int64_t total;
    if (p[1] < 0x80) {
        total = 2 + int64_t(p[1]);
    } else {
        // Long form: the low bits count the length bytes, from 1 to 4. Example: 30 82 01 0A gives
        // 2 octets and contents 0x010A = 266, so the total is 2 + 2 + 266 = 270. The indefinite
        // form 0x80 has 0 octets and gives 0.
        const int octets = p[1] & 0x7F;
        if (octets < 1 || octets > 4 || length_ < 2 + octets) return 0;
        int64_t contents = 0;
        for (int i = 0; i < octets; ++i) contents = contents << 8 | p[2 + i];
        total = 2 + octets + contents;
    }
    return total <= length_ ? int32_t(total) : 0;
}

// --- Changing in place -------------------------------------------------------------------------------------

template <int N>
void BasicStringBuffer<N>::toLower() noexcept {
    char* p = data();
    for (int32_t i = 0; i < length_; ++i) {
        if (p[i] >= 'A' && p[i] <= 'Z') p[i] = char(p[i] + ('a' - 'A'));
    }
}

template <int N>
void BasicStringBuffer<N>::toUpper() noexcept {
    toUpperAscii(data(), length_);
}

template <int N>
int32_t BasicStringBuffer<N>::removeFront(int32_t n) noexcept {
    if (n <= 0) return kOk;
    if (n > length_) n = length_;
    // setLength with a source inside the storage moves the rest down (and inline when it fits).
    return setLength(length_ - n, data() + n);
}

template <int N>
void BasicStringBuffer<N>::keepTail(int32_t n) noexcept {
    // An n of 0, below 0 or past the length empties the buffer. The storage stays as it is, even a
    // heap block.
    if (n <= 0 || n > length_) n = 0;
    char* p = data();
    if (n > 0) std::memmove(p, p + length_ - n, size_t(n));
    length_ = n;
    p[n] = 0;
}

template <int N>
int32_t BasicStringBuffer<N>::keepRange(int32_t start, int32_t end) noexcept {
    // A start at or past the length is an error. An end past the length is clamped, and an end at
    // or before start empties the buffer.
    if (start < 0 || end < 0 || start >= length_) return kIndexOutOfRange;
    if (end > length_) end = length_;
    return setLength(end > start ? end - start : 0, data() + start);
}

template <int N>
int32_t BasicStringBuffer<N>::chop() noexcept {
    return length_ > 0 ? setLength(length_ - 1) : kOk;
}

template <int N>
template <typename Predicate>
int32_t BasicStringBuffer<N>::trimWhere(Predicate isTrimmed) noexcept {
    const char* p = data();
    int32_t end = length_;
    while (end > 0 && isTrimmed(p[end - 1])) --end;
    int32_t start = 0;
    while (start < end && isTrimmed(p[start])) ++start;
    if (start == 0 && end == length_) return kOk;
    return setLength(end - start, p + start);
}

template <int N>
int32_t BasicStringBuffer<N>::trimChar(char c) noexcept {
    return trimWhere([c](char b) { return b == c; });
}

template <int N>
int32_t BasicStringBuffer<N>::trimSpaces() noexcept {
    // The signed cast makes bytes from 0x80 up negative, so they are trimmed too; trim() below
    // uses the unsigned value and keeps them.
    return trimWhere([](char b) { return int8_t(b) <= 32; });
}

template <int N>
int32_t BasicStringBuffer<N>::trim() noexcept {
    return trimWhere([](char b) { return uint8_t(b) <= 32; });
}

template <int N>
void BasicStringBuffer<N>::wipe() noexcept {
    // explicit_bzero is not removed by the optimizer, as a plain memset before release could be.
    // Only the counted bytes are zeroed, and the length stays.
    explicit_bzero(data(), size_t(length_));
}

// Only these inline sizes are built; a BasicStringBuffer with another N has no definitions to link
// against.
template class BasicStringBuffer<99>;
template class BasicStringBuffer<20>;
template class BasicStringBuffer<7>;

int32_t ByteBlob::allocate(int32_t n) noexcept {
    // pbData and cbData point at the storage's bytes and stay valid only until the storage
    // changes. A failed allocation sets them to null and 0.
    const int32_t rc = storage.setLength(n);
    if (rc != kOk) {
        cbData = 0;
        pbData = nullptr;
        return rc;
    }
    cbData = uint32_t(storage.length());
    pbData = reinterpret_cast<uint8_t*>(storage.data());
    return kOk;
}

}  // namespace dorvane::components
