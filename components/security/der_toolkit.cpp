/*
 * Encodes and decodes the small DER elements the library builds itself. The bounded writers write
 * into space the caller owns and lower `free` by what they wrote. The appenders grow a
 * StringBuffer through appendWith: it reserves a worst case, lets a writer fill it, then trims the
 * buffer to what was written. The readers check every length against the bytes left, and
 * seekElement uses derElementLength to skip whole elements so that getElement, getInteger and
 * getOid can decode the one at an index. encodeX500Name asks CertStrToNameA for the size first and
 * then for the bytes.
 */
#include "components/security/der_toolkit.h"

#include <cstring>

#include "components/runtime/crypt32_binding.h"
#include "components/runtime/result_codes.h"
#include "platform/win32/crypt.h"

namespace dorvane::components {

namespace {

// Base-128 groups of one value (up to 64 bits, as the joined first two arcs may pass 32 bits).
int32_t base128Size(uint64_t value) noexcept {
    // Counts 7-bit groups, so 0 and 0x7F need 1, 0x80 to 16383 need 2, and 16384 needs 3.
    int32_t n = 1;
    while (value >= 0x80) {
        value >>= 7;
        ++n;
    }
    return n;
}

// Writes the most significant group first and sets 0x80 on every group but the last: 200 becomes
// 0x81 0x48.
uint8_t* writeBase128(uint8_t* out, uint64_t value) noexcept {
    const int32_t n = base128Size(value);
    for (int32_t i = n - 1; i >= 0; --i) {
        const uint8_t group = uint8_t((value >> (7 * i)) & 0x7F);
        *out++ = i > 0 ? uint8_t(group | 0x80) : group;
    }
    return out;
}

// Uses the same thresholds as derWriteLength; content is capped at 65535, so 3 is the most.
int32_t lengthOctets(uint32_t length) noexcept { return length < 128 ? 1 : length < 256 ? 2 : 3; }

// Enlarges the buffer by `worstCase`, lets `write` fill the new space and shrinks to what it wrote. A writer
// that refuses leaves the buffer as it was.
template <typename Write>
int32_t appendWith(StringBuffer& buffer, int32_t worstCase, Write write) noexcept {
    const int32_t before = buffer.length();
    // Rejects a negative worst case, or a sum that would pass INT32_MAX, before anything is
    // resized.
    if (worstCase < 0 || worstCase > INT32_MAX - before) return kDerNoRoom;
    if (buffer.setLength(before + worstCase) != 0) {
        buffer.setLength(before);
        return kOutOfMemory;
    }
    uint8_t* start = reinterpret_cast<uint8_t*>(buffer.data()) + before;
    int32_t free = worstCase;
    // The writer gets exactly the reserved room and returns either its end or null.
    uint8_t* end = write(start, free);
    // Trims to the bytes actually written, or back to the old length when the writer refused, so
    // the header's promise that a failed append leaves the buffer unchanged holds.
    buffer.setLength(end ? before + int32_t(end - start) : before);
    return end ? 0 : kDerNoRoom;
}

// A negative length means a NUL-terminated text; null bytes then count as empty.
int32_t textLength(const void* bytes, int32_t length) noexcept {
    if (length >= 0) return length;
    return bytes ? int32_t(std::strlen(static_cast<const char*>(bytes))) : 0;
}

// Walks to the element at `index`: on 0, `p`/`remaining` hold it and what follows.
int32_t seekElement(const void* data, size_t length, int32_t index, const uint8_t*& p,
                    size_t& remaining) noexcept {
    p = static_cast<const uint8_t*>(data);
    // Null data is treated as an empty input, so any index gives 447.
    remaining = data ? length : 0;
    if (index < 0) return kDerIndexPastEnd;
    for (int32_t i = 0; i < index; ++i) {
        if (remaining == 0) return kDerIndexPastEnd;
        // A size of 0 means the element is malformed or runs past the end, so the walk stops with
        // 446 instead of looping.
        const size_t size = derElementLength(p, remaining);
        if (size == 0) return kDerMalformed;
        p += size;
        remaining -= size;
    }
    // Landing exactly on the end means there is no element at `index`: with two elements, index 2
    // gives 447.
    return remaining == 0 ? kDerIndexPastEnd : 0;
}

}  // namespace

uint8_t* derWriteLength(uint8_t* out, int32_t& free, uint32_t length) noexcept {
    // For example, 300 (0x12C) is written as 82 01 2C.
    if (length > kDerMaxContent) return nullptr;
    const int32_t n = lengthOctets(length);
    // Room is checked before any byte is written, so a refusal leaves `free` as it was.
    if (!out || free < n) return nullptr;
    if (n == 1) {
        *out++ = uint8_t(length);
    } else if (n == 2) {
        *out++ = 0x81;
        *out++ = uint8_t(length);
    } else {
        *out++ = 0x82;
        *out++ = uint8_t(length >> 8);
        *out++ = uint8_t(length);
    }
    free -= n;
    return out;
}

uint8_t* derWriteHeader(uint8_t* out, int32_t& free, uint8_t tag, uint32_t length) noexcept {
    if (length > kDerMaxContent) return nullptr;
    // Lengths 128 to 255 also take the two-byte 82 form, which keeps the header at a fixed 4
    // bytes; wrap relies on exactly this size.
    const int32_t n = length < 128 ? 2 : 4;
    if (!out || free < n) return nullptr;
    *out++ = tag;
    if (length < 128) {
        *out++ = uint8_t(length);
    } else {
        *out++ = 0x82;
        *out++ = uint8_t(length >> 8);
        *out++ = uint8_t(length);
    }
    free -= n;
    return out;
}

uint8_t* oidTextToDer(uint8_t* out, int32_t& free, uint8_t tag, const uint32_t* arcs,
                      int32_t count) noexcept {
    if (count > kDerMaxArcs || (count > 0 && !arcs)) return nullptr;
    // With fewer than two arcs the content is the single byte 0.
    uint32_t contentLength = 1;
    if (count >= 2) {
        // The product is taken in 64 bits because 40 x arc0 + arc1 can pass 32 bits. For 1.2.840:
        // 42 takes one group and 840 takes two (0x86 0x48), so the content length is 3.
        contentLength = uint32_t(base128Size(uint64_t(arcs[0]) * 40 + arcs[1]));
        for (int32_t i = 2; i < count; ++i) contentLength += uint32_t(base128Size(arcs[i]));
    }
    int32_t left = free - 1;
    if (!out || free < 1) return nullptr;
    // The length octets go after the slot kept for the tag, and the content room is checked after
    // them.
    uint8_t* p = derWriteLength(out + 1, left, contentLength);
    if (!p || left < int32_t(contentLength)) return nullptr;
    out[0] = tag;
    if (count < 2) {
        *p++ = 0;
    } else {
        p = writeBase128(p, uint64_t(arcs[0]) * 40 + arcs[1]);
        for (int32_t i = 2; i < count; ++i) p = writeBase128(p, arcs[i]);
    }
    // On success, `free` drops by the whole element: tag, length octets and content.
    free -= int32_t(p - out);
    return p;
}

namespace der {

uint8_t* writeElement(uint8_t* out, int32_t& free, uint8_t tag, const void* content,
                      uint32_t length) noexcept {
    // Null content is accepted only when the length is zero.
    if (!out || free < 1 || (length > 0 && !content)) return nullptr;
    int32_t left = free - 1;
    uint8_t* p = derWriteLength(out + 1, left, length);
    if (!p || uint32_t(left) < length) return nullptr;
    out[0] = tag;
    if (length > 0) std::memcpy(p, content, length);
    p += length;
    free -= int32_t(p - out);
    return p;
}

uint8_t* writeBitStringContent(uint8_t* out, int32_t& free, uint8_t tag, const void* content,
                               uint32_t length) noexcept {
    // The first content byte is the count of unused bits and must be 0 to 7.
    if (length == 0 || !content || *static_cast<const uint8_t*>(content) > 7) return nullptr;
    return writeElement(out, free, tag, content, length);
}

int32_t appendElement(StringBuffer& buffer, uint8_t tag, const void* bytes, int32_t length) noexcept {
    const int32_t n = textLength(bytes, length);
    // A 20-byte margin covers the tag and at most 3 length octets.
    if (uint32_t(n) > kDerMaxContent) return kDerNoRoom;
    return appendWith(buffer, n + 20,
                      [&](uint8_t* out, int32_t& free) { return writeElement(out, free, tag, bytes, n); });
}

int32_t appendBitString(StringBuffer& buffer, uint8_t tag, const void* bytes, int32_t length) noexcept {
    const int32_t n = textLength(bytes, length);
    // Uses >= because the leading zero byte makes the content n + 1, and 65535 + 1 would pass the
    // limit.
    if (uint32_t(n) >= kDerMaxContent) return kDerNoRoom;
    return appendWith(buffer, n + 21, [&](uint8_t* out, int32_t& free) -> uint8_t* {
        int32_t left = free - 1;
        if (free < 1) return nullptr;
        uint8_t* p = derWriteLength(out + 1, left, uint32_t(n) + 1);
        if (!p || left < n + 1) return nullptr;
        out[0] = tag;
        *p++ = 0;
        if (n > 0) std::memcpy(p, bytes, size_t(n));
        p += n;
        free -= int32_t(p - out);
        return p;
    });
}

// Builds the big-endian bytes, then drops leading 00 or FF bytes whenever the next byte keeps the
// same sign. 128 gives 00 80, -1 gives FF, -129 gives FF 7F.
int32_t appendInteger(StringBuffer& buffer, uint8_t tag, int32_t value) noexcept {
    uint8_t bytes[4] = {uint8_t(uint32_t(value) >> 24), uint8_t(uint32_t(value) >> 16),
                        uint8_t(uint32_t(value) >> 8), uint8_t(value)};
    int32_t first = 0;
    while (first < 3 && ((bytes[first] == 0x00 && bytes[first + 1] < 0x80) ||
                         (bytes[first] == 0xFF && bytes[first + 1] >= 0x80))) {
        ++first;
    }
    // The element takes at most 6 bytes (tag, one length byte, four content bytes), so 10 is
    // enough.
    return appendWith(buffer, 10, [&](uint8_t* out, int32_t& free) {
        return writeElement(out, free, tag, bytes + first, uint32_t(4 - first));
    });
}

int32_t appendEmpty(StringBuffer& buffer, uint8_t tag) noexcept {
    return appendWith(buffer, 10,
                      [&](uint8_t* out, int32_t& free) { return writeElement(out, free, tag, nullptr, 0); });
}

int32_t appendOid(StringBuffer& buffer, uint8_t tag, const char* text) noexcept {
    uint32_t arcs[kDerMaxArcs];
    int32_t count = 0;
    const char* p = text ? text : "";
    // Every run of digits up to the next non-digit is one arc; the separator is skipped.
    for (;;) {
        uint64_t arc = 0;
        while (*p >= '0' && *p <= '9') {
            arc = arc * 10 + uint64_t(*p - '0');
            // Checked at each digit, before the narrowing on store. Since arc never passes
            // UINT32_MAX, arc * 10 still fits in 64 bits.
            if (arc > UINT32_MAX) return kDerNoRoom;  // would wrap into a different OID
            ++p;
        }
        // The count is checked before storing, so arcs[] never overflows.
        if (count == kDerMaxArcs) return kDerNoRoom;
        arcs[count++] = uint32_t(arc);
        // A trailing separator still gives one more pass, so "1.2." yields the arcs 1, 2 and 0.
        if (*p == 0) break;
        ++p;
    }
    // Five base-128 groups cover any 32-bit arc, or the joined first pair; 25 bytes cover the
    // header.
    return appendWith(buffer, 5 * count + 25,
                      [&](uint8_t* out, int32_t& free) { return oidTextToDer(out, free, tag, arcs, count); });
}

int32_t wrap(StringBuffer& buffer, uint8_t tag) noexcept {
    const int32_t n = buffer.length();
    if (uint32_t(n) > kDerMaxContent) return kDerNoRoom;
    // Must match derWriteHeader's choice of 2 or 4 bytes, because the content is shifted by
    // exactly h before the header is written in front.
    const int32_t h = n < 128 ? 2 : 4;
    if (buffer.setLength(n + h) != 0) {
        buffer.setLength(n);
        return kOutOfMemory;
    }
    uint8_t* p = reinterpret_cast<uint8_t*>(buffer.data());
    // Uses memmove because the source and the shifted content overlap.
    std::memmove(p + h, p, size_t(n));
    int32_t free = h;
    if (!derWriteHeader(p, free, tag, uint32_t(n))) {
        // Shifts the content back, so a refusal leaves the buffer as it was.
        std::memmove(p, p + h, size_t(n));
        buffer.setLength(n);
        return kDerNoRoom;
    }
    return 0;
}

int32_t unwrap(StringBuffer& buffer, uint8_t* tag) noexcept {
    const uint8_t* p = buffer.bytes();
    size_t remaining = size_t(buffer.length());
    Header header;
    // readHeader has already checked that the content fits in the buffer, so the move below stays
    // in bounds.
    if (!readHeader(p, remaining, header)) return kDerMalformed;
    if (tag) *tag = header.tag;
    const int32_t offset = int32_t(header.content - buffer.bytes());
    // The content moves to the front, and any bytes after the element are dropped by the new
    // length.
    std::memmove(buffer.data(), buffer.data() + offset, header.length);
    buffer.setLength(int32_t(header.length));
    return 0;
}

int32_t appendIntegerBytes(StringBuffer& buffer, uint32_t value, int32_t count) noexcept {
    if (count < 0 || count > 4) return kDerNoRoom;
    uint8_t bytes[4];
    // Most significant byte first; value 0x0102 with a count of 3 gives 00 01 02.
    for (int32_t i = 0; i < count; ++i) bytes[i] = uint8_t(value >> (8 * (count - 1 - i)));
    return buffer.append(bytes, count);
}

bool readLength(const uint8_t* p, size_t available, Length& out) noexcept {
    if (!p || available < 1) return false;
    const uint8_t first = p[0];
    if (first < 0x80) {
        out = {p + 1, first};
        return true;
    }
    const size_t n = first & 0x7F;
    // 80 (indefinite length) and more than four length bytes are refused, as are length octets
    // past `available`.
    if (n == 0 || n > 4 || available - 1 < n) return false;
    uint32_t value = 0;
    for (size_t i = 1; i <= n; ++i) value = (value << 8) | p[i];
    out = {p + 1 + n, value};
    return true;
}

bool readHeader(const uint8_t*& p, size_t& remaining, Header& out) noexcept {
    // At least a tag and one length byte are needed; a high tag number would need more tag bytes,
    // which this reader does not handle.
    if (!p || remaining < 2 || (p[0] & 0x1F) == 0x1F) return false;
    Length length;
    if (!readLength(p + 1, remaining - 1, length)) return false;
    const size_t header = size_t(length.next - p);
    // Compared by subtraction from `remaining` so the check cannot overflow.
    if (length.value > remaining - header) return false;
    out = {p[0], length.next, length.value};
    p = length.next;
    // `p` stops at the content, not after it; a caller that skips must add header.length itself.
    remaining -= header;
    return true;
}

bool readSmallInteger(const uint8_t*& p, size_t& remaining, int32_t& value) noexcept {
    // Works on copies, so `p` and `remaining` move only on success.
    const uint8_t* at = p;
    size_t left = remaining;
    Header header;
    if (!readHeader(at, left, header)) return false;
    const size_t n = header.length;
    if (n == 0 || n > 5 || (n == 5 && header.content[0] != 0)) return false;
    // The start value carries the sign: content FF 7F starts from all ones and ends as -129.
    uint32_t v = (header.content[0] & 0x80) ? UINT32_MAX : 0;  // sign extension of the first byte
    for (size_t i = 0; i < n; ++i) v = (v << 8) | header.content[i];
    value = int32_t(v);
    p = header.content + n;
    remaining = left - n;
    return true;
}

bool decodeOid(const uint8_t* content, size_t length, uint32_t* arcs, int32_t& count) noexcept {
    count = 0;
    if (!content || length == 0) return false;
    size_t i = 0;
    bool first = true;
    while (i < length) {
        uint64_t value = 0;
        for (;;) {
            // Input that ends while a group still has 0x80 set is cut short.
            if (i == length) return false;  // last group still says "more follows"
            const uint8_t byte = content[i++];
            value = (value << 7) | (byte & 0x7F);
            // The joined first value may reach 2^32 - 1 + 80; every other arc must fit 32 bits.
            if (value > uint64_t(UINT32_MAX) + (first ? 80 : 0)) return false;
            if ((byte & 0x80) == 0) break;
        }
        if (first) {
            if (count + 2 > kDerMaxArcs) return false;
            // Splits the joined first value: 42 gives 1 and 2; 1079 (0x88 0x37) gives 2 and 999.
            const uint32_t arc0 = value < 40 ? 0 : value < 80 ? 1 : 2;
            arcs[count++] = arc0;
            arcs[count++] = uint32_t(value - 40 * arc0);
            first = false;
        } else {
            if (count == kDerMaxArcs) return false;
            arcs[count++] = uint32_t(value);
        }
    }
    return true;
}

int32_t getElement(const void* data, size_t length, int32_t index, StringBuffer& content,
                   uint8_t* tag) noexcept {
    const uint8_t* p;
    size_t remaining;
    if (const int32_t rc = seekElement(data, length, index, p, remaining); rc != 0) return rc;
    Header header;
    // The content is capped at INT32_MAX because StringBuffer::assign takes an int32_t length.
    if (!readHeader(p, remaining, header) || header.length > size_t(INT32_MAX)) return kDerMalformed;
    if (content.assign(header.content, int32_t(header.length)) != 0) return kOutOfMemory;
    if (tag) *tag = header.tag;
    return 0;
}

int32_t getInteger(const void* data, size_t length, int32_t index, int32_t& value, uint8_t* tag) noexcept {
    const uint8_t* p;
    size_t remaining;
    if (const int32_t rc = seekElement(data, length, index, p, remaining); rc != 0) return rc;
    // The tag is read before readSmallInteger moves `p`. seekElement returning 0 ensures at least
    // one byte is there.
    const uint8_t tagByte = p[0];
    if (!readSmallInteger(p, remaining, value)) return kDerMalformed;
    if (tag) *tag = tagByte;
    return 0;
}

int32_t getOid(const void* data, size_t length, int32_t index, StringBuffer& text, uint8_t* tag) noexcept {
    const uint8_t* start = static_cast<const uint8_t*>(data);
    if (!start) length = 0;
    // Leading '.' bytes are skipped before the walk, so `index` counts from the first byte that is
    // not a dot.
    while (length > 0 && *start == '.') {
        ++start;
        --length;
    }
    const uint8_t* p;
    size_t remaining;
    if (const int32_t rc = seekElement(start, length, index, p, remaining); rc != 0) return rc;
    Header header;
    uint32_t arcs[kDerMaxArcs];
    int32_t count = 0;
    if (!readHeader(p, remaining, header) || !decodeOid(header.content, header.length, arcs, count)) {
        return kDerMalformed;
    }
    // The text is cleared only after a successful decode, so on 446 it keeps what it held before.
    text.clear();
    for (int32_t i = 0; i < count; ++i) {
        // The arcs 1, 2 and 840 become "1.2.840".
        if ((i > 0 && text.append(".", 1) != 0) || text.appendUnsigned(arcs[i]) != 0) return kOutOfMemory;
    }
    if (tag) *tag = header.tag;
    return 0;
}

}  // namespace der

// Applies the same length checks as readHeader, returned as one total size; 0 means the element
// cannot be skipped.
size_t derElementLength(const uint8_t* p, size_t available) noexcept {
    if (!p || available < 2) return 0;
    der::Length length;
    if (!der::readLength(p + 1, available - 1, length)) return 0;
    const size_t header = size_t(length.next - p);
    if (length.value > available - header) return 0;
    return header + length.value;
}

int32_t encodeX500Name(const Module* module, const char* text, StringBuffer& out) noexcept {
    out.clear();
    constexpr uint32_t kEncoding = win32::X509_ASN_ENCODING | win32::PKCS_7_ASN_ENCODING;
    uint32_t size = 0;
    // The first call passes no buffer and only learns the size; an unbound function counts as a
    // failed call.
    if (!callBoundFunction<Crypt32Fn::CertStrToNameA>(module, kEncoding, text, win32::CERT_X500_NAME_STR,
                                                      nullptr, nullptr, &size, nullptr) ||
        size == 0 || size > uint32_t(INT32_MAX)) {
        return kX500NameNotEncoded;
    }
    if (out.setLength(int32_t(size)) != 0) {
        out.clear();
        return kOutOfMemory;
    }
    if (!callBoundFunction<Crypt32Fn::CertStrToNameA>(module, kEncoding, text, win32::CERT_X500_NAME_STR,
                                                      nullptr, reinterpret_cast<uint8_t*>(out.data()), &size,
                                                      nullptr) ||
        size > uint32_t(out.length())) {
        out.clear();
        return kX500NameNotEncoded;
    }
    // Trims to the size the second call reports, which may be smaller than the first.
    out.setLength(int32_t(size));
    return 0;
}

}  // namespace dorvane::components
