/*
 * Implements the C-string, number-parsing, hex and byte-order helpers as standalone functions with
 * no shared state. The searches wrap strchr, strrchr, strstr and memchr with null guards, and
 * findSubstringNoCase is built on compareNoCase. The four number parsers share one unsigned
 * template, so wrap-around on overflow stays defined. Hex digit values come from hexDigitValue of
 * the codec helpers. readBigEndian clamps its arguments and then hands them to readBigEndianN.
 */
#include "components/runtime/text_helpers.h"

#include <cstdio>
#include <cstring>

#include "components/runtime/text_codec.h"

namespace dorvane::components {
namespace {

// Folds only A-Z; bytes of 0x80 and above pass unchanged, so no locale setting affects the
// comparisons.
inline unsigned char lowerAscii(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

// Unsigned arithmetic so that the documented wrap-around on overflow is defined behaviour.
template <typename Unsigned>
Unsigned parseNumber(const char* text, unsigned base) {
    if (!text) return 0;
    bool negative = false;
    // At most one sign is taken: for "--5" the second "-" is not a digit, so the result is 0.
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    Unsigned value = 0;
    for (;; ++text) {
        // Any byte that is not a digit of the base ends the number, the NUL included; "12a" in
        // base 10 reads 1 and 2, then stops and gives 12.
        int digit = base == 16 ? hexDigitValue(*text) : ((*text >= '0' && *text <= '9') ? *text - '0' : -1);
        if (digit < 0) break;
        // The unsigned multiply and add wrap modulo 2^32 or 2^64 instead of overflowing.
        value = value * base + Unsigned(digit);
    }
    // Negation is 0 - value in unsigned arithmetic: "-5" becomes 0xFFFFFFFB, which the callers'
    // cast to int32_t turns back into -5.
    return negative ? Unsigned(0) - value : value;
}

}  // namespace

const char* findChar(const char* text, char c) noexcept { return text ? std::strchr(text, c) : nullptr; }
char* findChar(char* text, char c) noexcept { return text ? std::strchr(text, c) : nullptr; }
const char* findLastChar(const char* text, char c) noexcept { return text ? std::strrchr(text, c) : nullptr; }
char* findLastChar(char* text, char c) noexcept { return text ? std::strrchr(text, c) : nullptr; }

const char* findSubstring(const char* text, const char* needle) noexcept {
    if (!text) return nullptr;
    // strstr with an empty needle returns `text` itself, so a null needle is also found at the
    // start.
    return std::strstr(text, needle ? needle : "");
}

const char* findSubstringNoCase(const char* text, const char* needle) noexcept {
    if (!text) return nullptr;
    // A null or empty needle matches at the start, as in findSubstring.
    if (!needle || !*needle) return text;
    const size_t m = std::strlen(needle);
    // Tries every start position. Near the end, the text's NUL differs from the needle's byte, so
    // compareNoCase fails there instead of reading past the text.
    for (const char* p = text; *p; ++p) {
        if (compareNoCase(p, needle, int32_t(m)) == 0) return p;
    }
    return nullptr;
}

int compareN(const char* a, const char* b, int32_t n) noexcept {
    for (int32_t i = 0; i < n; ++i) {
        const unsigned char x = a[i], y = b[i];
        if (x != y) return int(x) - int(y);
        // Both bytes are equal and zero, so both strings end here and no later byte is read.
        if (x == 0) break;
    }
    return 0;
}

int compareNoCase(const char* a, const char* b, int32_t n) noexcept {
    for (int32_t i = 0; i < n; ++i) {
        const unsigned char x = lowerAscii(a[i]), y = lowerAscii(b[i]);
        if (x != y) return int(x) - int(y);
        if (x == 0) break;
    }
    return 0;
}

char* splitAtChar(char* text, char c) noexcept {
    if (!text) return nullptr;
    char* p = std::strchr(text, c);
    // For c == 0, strchr finds the terminator; the text is left intact and its end returned, the
    // same as when c is absent.
    if (!p || c == 0) return text + std::strlen(text);
    *p = 0;
    return p + 1;
}

void toUpperAscii(char* bytes, int32_t n) noexcept {
    // A null pointer or n <= 0 does nothing.
    for (int32_t i = 0; bytes && i < n; ++i) {
        if (bytes[i] >= 'a' && bytes[i] <= 'z') bytes[i] = char(bytes[i] - ('a' - 'A'));
    }
}

// The result is the low 32 bits of the parsed value: "4294967295" gives -1.
int32_t parseDecimal(const char* text) noexcept { return int32_t(parseNumber<uint32_t>(text, 10)); }
int32_t parseHex(const char* text) noexcept { return int32_t(parseNumber<uint32_t>(text, 16)); }
int64_t parseDecimal64(const char* text) noexcept { return int64_t(parseNumber<uint64_t>(text, 10)); }
int64_t parseHex64(const char* text) noexcept { return int64_t(parseNumber<uint64_t>(text, 16)); }

bool isHexDigit(char c) noexcept { return hexDigitValue(c) >= 0; }

uint8_t hexPairToByte(const char* pair) noexcept {
    const int high = hexDigitValue(pair[0]);
    // 0xFF is also what the valid pair "ff" yields, so the result alone does not show a bad pair;
    // pair[1] is not read when pair[0] is not a digit.
    if (high < 0) return 0xFF;
    const int low = hexDigitValue(pair[1]);
    if (low < 0) return 0xFF;
    return uint8_t(high * 16 + low);
}

int32_t findBytes(const void* data, int32_t n, const void* pattern, int32_t m) noexcept {
    if (n < 0 || m < 0 || m > n) return -1;
    if (m == 0) return 0;
    const auto* d = static_cast<const unsigned char*>(data);
    const auto* p = static_cast<const unsigned char*>(pattern);
    for (int32_t i = 0; i + m <= n; ++i) {
        // memchr scans only the start positions where a whole match still fits: for n = 10, m = 3
        // and i = 0 that is positions 0 through 7.
        const void* hit = std::memchr(d + i, p[0], size_t(n - m - i + 1));
        if (!hit) return -1;
        // Jumps to the candidate; on a mismatch the loop's ++i resumes one byte after it.
        i = int32_t(static_cast<const unsigned char*>(hit) - d);
        if (std::memcmp(d + i, p, size_t(m)) == 0) return i;
    }
    return -1;
}

uint32_t readBigEndian(const void* data, int32_t dataLength, int32_t offset, int32_t n) noexcept {
    if (offset < 0 || offset >= dataLength || n <= 0) return 0;
    if (n > 4) n = 4;
    // For dataLength 6, offset 4 and n 4, n becomes 2 and bytes 4 and 5 are read.
    if (n > dataLength - offset) n = dataLength - offset;
    return readBigEndianN(data, offset, n);
}

uint32_t readBigEndianN(const void* data, int32_t offset, int32_t n) noexcept {
    const auto* p = static_cast<const unsigned char*>(data) + offset;
    uint32_t value = 0;
    // With more than 4 bytes, the earlier bytes shift out of the 32-bit value and only the last
    // four remain.
    for (int32_t i = 0; i < n; ++i) value = (value << 8) | p[i];
    return value;
}

void writeBigEndian(uint64_t value, void* buffer, int32_t start, int32_t n) noexcept {
    auto* p = static_cast<unsigned char*>(buffer) + start;
    // Fills from the last byte backward, so the least significant byte lands at the highest
    // address.
    for (int32_t i = n - 1; i >= 0; --i) {
        p[i] = uint8_t(value);
        value >>= 8;  // bytes above the 64-bit value come out as zero
    }
}

uint32_t readLittleEndian32(const void* data) noexcept {
    const auto* p = static_cast<const unsigned char*>(data);
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void writeLittleEndian32(uint32_t value, void* data) noexcept {
    auto* p = static_cast<unsigned char*>(data);
    // Least significant byte first.
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(value >> (8 * i));
}

const char* dottedAddress(uint32_t address, char (&out)[16]) noexcept {
    unsigned char bytes[4];
    std::memcpy(bytes, &address, 4);  // network order: the first byte in memory is the first part
    std::snprintf(out, sizeof out, "%d.%d.%d.%d", bytes[0], bytes[1], bytes[2], bytes[3]);
    return out;
}

}  // namespace dorvane::components
