// The DER writer and reader of the encoding half; see crypt_der.h.
#include "platform/win32/crypt_der.h"

#include <algorithm>
#include <cstring>

namespace win32::der {

// Short form for lengths below 128 is one length byte; longer ones write 0x80 plus the number of
// length bytes, then the length big-endian. For example, 300 (0x012C) needs two bytes and gives 82
// 01 2C. Content is copied only when the length is non-zero, so an empty element never reads
// `content`.
void append(Bytes& out, uint8_t tag, const uint8_t* content, size_t length) {
    out.push_back(tag);
    if (length < 0x80) {
        out.push_back(static_cast<uint8_t>(length));
    } else {
        int count = 0;
        // Counts the bytes the length needs: 0x80 needs 1 (81 80), 0x10000 needs 3.
        for (size_t rest = length; rest != 0; rest >>= 8) ++count;
        out.push_back(static_cast<uint8_t>(0x80 | count));
        for (int i = count - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(length >> (8 * i)));
    }
    if (length > 0) out.insert(out.end(), content, content + length);
}

Bytes element(uint8_t tag, const Bytes& content) {
    Bytes out;
    // The extra room covers the tag and up to five length bytes; anything longer only makes the
    // vector grow again.
    out.reserve(content.size() + 6);
    append(out, tag, content);
    return out;
}

namespace {

// Collects 7-bit groups lowest first, then emits them highest first with 0x80 on every group but
// the last. For example, 840 = 6·128 + 72 gives 86 48, and 0 gives one 00. Ten groups hold any
// 64-bit value.
void appendBase128(Bytes& out, uint64_t value) {
    uint8_t groups[10];
    int count = 0;
    do {
        groups[count++] = static_cast<uint8_t>(value & 0x7F);
        value >>= 7;
    } while (value != 0);
    while (count-- > 0) out.push_back(static_cast<uint8_t>(groups[count] | (count > 0 ? 0x80 : 0)));
}

}  // namespace

// Parses every arc before writing anything, so `out` is untouched on any failure. The check at the
// start of each arc rejects "", a leading or trailing dot and "1..2". The digit loop refuses a
// value where value·10 + digit would pass UINT64_MAX.
bool oidContent(const char* text, Bytes& out) {
    if (text == nullptr) return false;
    std::vector<uint64_t> arcs;
    const char* p = text;
    while (true) {
        if (*p < '0' || *p > '9') return false;  // empty arc, blank, sign or other character
        uint64_t value = 0;
        for (; *p >= '0' && *p <= '9'; ++p) {
            const uint64_t digit = static_cast<uint64_t>(*p - '0');
            if (value > (UINT64_MAX - digit) / 10) return false;
            value = value * 10 + digit;
        }
        arcs.push_back(value);
        if (*p == '\0') break;
        if (*p != '.') return false;
        ++p;
    }
    // The first two arcs share one value, first·40 + second, so the second must stay below 40
    // unless the first is 2.
    if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] >= 40)) return false;
    // The first arc adds at most 80, so this keeps first·40 + second within 64 bits. For example,
    // "1.2.840" gives 42 (2A), then 86 48.
    if (arcs[1] > UINT64_MAX - 80) return false;
    Bytes content;
    appendBase128(content, arcs[0] * 40 + arcs[1]);
    for (size_t i = 2; i < arcs.size(); ++i) appendBase128(content, arcs[i]);
    out = std::move(content);
    return true;
}

// Each arc is a run of 7-bit groups ending at a byte without 0x80.
bool oidText(const uint8_t* content, size_t length, std::string& out) {
    if (length == 0) return false;
    std::string text;
    size_t at = 0;
    bool first = true;
    while (at < length) {
        if (content[at] == 0x80) return false;  // a leading zero group is not minimal
        uint64_t value = 0;
        while (true) {
            if (at >= length) return false;  // the last group still said "more follows"
            // Checked before the shift, so no set bit is pushed out of 64 bits.
            if (value > (UINT64_MAX >> 7)) return false;
            const uint8_t byte = content[at++];
            value = (value << 7) | (byte & 0x7F);
            if ((byte & 0x80) == 0) break;
        }
        if (first) {
            // Splits the first value back into two arcs: below 40 the first arc is 0, below 80 it
            // is 1, otherwise 2 with the rest as the second arc. For example, 42 gives "1.2" and
            // 100 gives "2.20".
            const uint64_t arc0 = value < 40 ? 0 : value < 80 ? 1 : 2;
            text = std::to_string(arc0) + "." + std::to_string(value - arc0 * 40);
            first = false;
        } else {
            text += "." + std::to_string(value);
        }
    }
    out = std::move(text);
    return true;
}

// Reverses to big-endian, then drops a leading 00 only while the next byte stays below 0x80, and a
// leading FF only while the next stays at or above 0x80, so the sign is kept. For example,
// little-endian 80 00 stays 00 80, and FF FF FF FF shrinks to FF. At least one byte always
// remains.
Bytes integerContent(const uint8_t* littleEndian, size_t size) {
    if (size == 0) return {0};
    Bytes bigEndian(littleEndian, littleEndian + size);
    std::reverse(bigEndian.begin(), bigEndian.end());
    size_t skip = 0;
    while (skip + 1 < bigEndian.size()) {
        const uint8_t lead = bigEndian[skip], next = bigEndian[skip + 1];
        if ((lead == 0x00 && next < 0x80) || (lead == 0xFF && next >= 0x80)) {
            ++skip;
        } else {
            break;
        }
    }
    return Bytes(bigEndian.begin() + static_cast<std::ptrdiff_t>(skip), bigEndian.end());
}

bool Reader::next(Element& out) {
    if (left_ < 2) return false;
    const uint8_t tag = at_[0];
    // Low five bits all set mark the multi-byte tag form, which this reader refuses.
    if ((tag & 0x1F) == 0x1F) return false;
    size_t header = 2;
    size_t length = at_[1];
    if (length & 0x80) {
        const size_t count = length & 0x7F;
        // Count 0 is the indefinite form. The count's own bytes must also be present; at most four
        // are read. For example, 82 01 2C is length 300 with a header of 4.
        if (count == 0 || count > 4 || left_ - 2 < count) return false;
        length = 0;
        for (size_t i = 0; i < count; ++i) length = (length << 8) | at_[2 + i];
        header += count;
    }
    // Earlier checks keep header ≤ left_, so this subtraction cannot wrap. `at_` and `left_` move
    // only after every check has passed.
    if (length > left_ - header) return false;
    out.tag = tag;
    out.begin = at_;
    out.size = header + length;
    out.content = at_ + header;
    out.length = length;
    at_ += out.size;
    left_ -= out.size;
    return true;
}

void sortSetOf(std::vector<Bytes>& elements) {
    // Compares the common prefix, then puts the shorter first. The zero-length guard keeps memcmp
    // away from the data pointer of an empty vector.
    std::sort(elements.begin(), elements.end(), [](const Bytes& a, const Bytes& b) {
        const size_t common = std::min(a.size(), b.size());
        const int order = common == 0 ? 0 : std::memcmp(a.data(), b.data(), common);
        return order != 0 ? order < 0 : a.size() < b.size();
    });
}

// Needs one successful element that also uses up the whole span, so trailing bytes give false.
bool isOneElement(const uint8_t* data, size_t size) {
    if (data == nullptr) return false;
    Reader reader(data, size);
    Element element;
    return reader.next(element) && reader.atEnd();
}

}  // namespace win32::der
