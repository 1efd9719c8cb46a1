#pragma once
// Japanese mail text between Shift-JIS and ISO-2022-JP (JIS X 0208 between ESC "$" "B" and ESC "(" "B").
// Shift-JIS lead bytes are 0x81..0x9F and 0xE0..0xEF and take a trail byte; half-width katakana (0xA1..0xDF)
// become full-width katakana, merged with a following sound mark where such a character exists. Both
// functions append to `out` and answer 0 or 200 (memory); they never read past the n bytes given.

#include <cstdint>

#include "components/runtime/string_buffer.h"

namespace dorvane::components {

// Shift-JIS to ISO-2022-JP. A lead byte without its trail byte (the end of the text) ends the conversion
// there; the output then may end in double-byte mode. Otherwise the text always ends in single-byte mode.
int32_t sjisTextToJis(const char* text, int32_t n, StringBuffer& out) noexcept;

// ISO-2022-JP to Shift-JIS: ESC "$" or ESC "(" sequences take three bytes, other ESC sequences two; "$" and
// "K" after ESC select double-byte mode, anything else single-byte. CR and LF end double-byte mode.
int32_t jisTextToSjis(const char* text, int32_t n, StringBuffer& out) noexcept;

// Appends the Shift-JIS text as an RFC 2047 word "=?ISO-2022-JP?B?" + base64 of its JIS form + "?=".
// With `lineBreaks` no word's base64 text runs past 64 characters: a longer text is cut between characters
// into several complete words (each ending in single-byte mode), joined by CR LF + blank, a fold. (A line
// break inside one word would leave blanks inside it once the header is unfolded or cleaned.)
int32_t encodeJisWord(StringBuffer& out, const char* text, int32_t n, bool lineBreaks) noexcept;

}  // namespace dorvane::components
