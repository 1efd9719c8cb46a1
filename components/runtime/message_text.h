#pragma once
// Small text helpers of the mail and certificate code: the content type of a file by its extension (with the
// kind that chooses an encoding), the unfolding of a header value, trimming of a header range, HTML entity
// codes, character tests and a 24-bit big-endian read. Never throws; no state.

#include <cstdint>

namespace dorvane::components {

struct ContentTypeRow {
    const char* extension;
    int32_t kind;  // 1 text, 2 other data
    const char* type;
};

// The row of a file extension (a leading "." skipped, case ignored); null for a null or empty name.
const ContentTypeRow* contentTypeRowForExtension(const char* name) noexcept;
// The content type of a file extension; null for a null or empty name, "application/binary" for an unknown
// one.
const char* contentTypeForExtension(const char* name) noexcept;

// In place: removes every CR LF (and, outside double quotes, the blanks and tabs after it), then cuts the
// text to its first value: a quoted value up to its closing quote (without the quotes), another up to the
// first byte <= 0x20 or ";". Returns `text`.
char* unfoldHeaderLines(char* text) noexcept;

// Narrows [start, end) of a header text of `length` bytes: trimBlanks moves over tab, LF, CR and blank at
// both ends, stripQuotes removes one double quote at each end.
void skipHeaderSpace(const char* text, int32_t length, int32_t& start, int32_t& end, bool trimBlanks,
                     bool stripQuotes) noexcept;

// "lt" 1, "gt" 2, "amp" 3, "nbsp" 4, "quot" 5 (case ignored): the code and a 0 byte go to out[0..1]; any
// other name writes nothing. Returns 0.
int32_t htmlEntityCode(const char* name, char* out) noexcept;

bool isNotLetter(uint8_t byte) noexcept;
bool isPrintableRun(const char* bytes, int32_t n) noexcept;  // 0x20..0x7E, tab, LF, CR only
uint32_t readBigEndian24(const uint8_t* bytes) noexcept;

}  // namespace dorvane::components
