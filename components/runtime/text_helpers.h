#pragma once
// Free helpers of the component runtime on C strings, hex digits, numbers and big- and little-endian bytes.
// Pure functions, safe from any thread. A null C string reads as "" unless a line says otherwise; nothing
// here allocates or throws. Case folding is ASCII only (A-Z and a-z).

#include <cstdint>

namespace dorvane::components {

// First / last occurrence of `c` in `text`; the terminating zero can be found. Null when absent or text is
// null.
const char* findChar(const char* text, char c) noexcept;
char* findChar(char* text, char c) noexcept;
const char* findLastChar(const char* text, char c) noexcept;
char* findLastChar(char* text, char c) noexcept;

// First occurrence of `needle` inside `text` (an empty needle is found at the start); null when absent.
const char* findSubstring(const char* text, const char* needle) noexcept;
const char* findSubstringNoCase(const char* text, const char* needle) noexcept;

// 0 for n = 0; else compares up to n bytes, stopping after a zero byte of `a`, and returns the difference of
// the first differing bytes read as unsigned. compareNoCase folds A-Z to a-z first.
int compareN(const char* a, const char* b, int32_t n) noexcept;
int compareNoCase(const char* a, const char* b, int32_t n) noexcept;

// Replaces the first `c` by a zero byte and returns the text after it; returns the end of the text (an empty
// text) when `c` does not occur; null for a null text.
char* splitAtChar(char* text, char c) noexcept;

// ASCII letters of `n` bytes to upper case, in place.
void toUpperAscii(char* bytes, int32_t n) noexcept;

// Number parsing: null gives 0; one optional "+" or "-", then digits (hex: 0-9, a-f, A-F, no "0x" prefix) up
// to the first other byte. Overflow is not reported: the value wraps to its width.
int32_t parseDecimal(const char* text) noexcept;
int32_t parseHex(const char* text) noexcept;
int64_t parseDecimal64(const char* text) noexcept;
int64_t parseHex64(const char* text) noexcept;

bool isHexDigit(char c) noexcept;
// Two hex digits (either case) at pair[0], pair[1] to their byte; 255 when either is not a hex digit.
uint8_t hexPairToByte(const char* pair) noexcept;

// First index of the m-byte pattern in the n bytes of data; -1 when absent, when m > n or when a length is
// negative. An empty pattern is found at 0.
int32_t findBytes(const void* data, int32_t n, const void* pattern, int32_t m) noexcept;

// Up to 4 bytes at data[offset] as a big-endian number; n is cut to 4 and to the end of the data (an offset
// outside the data reads nothing and gives 0).
uint32_t readBigEndian(const void* data, int32_t dataLength, int32_t offset, int32_t n) noexcept;
// n bytes at data[offset] as a big-endian number; the low 32 bits of the value.
uint32_t readBigEndianN(const void* data, int32_t offset, int32_t n) noexcept;
// The low n bytes of `value` into buffer[start .. start+n-1], least significant byte last.
void writeBigEndian(uint64_t value, void* buffer, int32_t start, int32_t n) noexcept;
uint32_t readLittleEndian32(const void* data) noexcept;
void writeLittleEndian32(uint32_t value, void* data) noexcept;

// The IPv4 address (network byte order, as in in_addr) as "%d.%d.%d.%d", first byte first, written into the
// caller's buffer, which is returned.
const char* dottedAddress(uint32_t address, char (&out)[16]) noexcept;

}  // namespace dorvane::components
