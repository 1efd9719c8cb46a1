#pragma once
// Header values with non-ASCII text: folding, RFC 2047 encoded words and MIME parameters.
//
// Set-time conversions (when From, Reply-To, Subject are set, and on the joined To and Cc texts): with
// CharsetMode 1 (Japanese) Shift-JIS runs and quoted names become ISO-2022-JP words; otherwise the value is
// folded at the line length (MaxHeaderLength). Send-time encoding (addHeader): with a `Charset`, the words of
// a value that hold bytes outside printable ASCII become "=?charset?B?...?=" words; the bytes must already be
// in that charset. Texts are (pointer, length); a null text counts as empty. Results: 0 or 200 (memory).

#include <cstdint>

#include "components/runtime/string_buffer.h"

namespace dorvane::components {

// A general header value; `out` is replaced. Without a charset or a byte of 0x80 or above the text is folded
// (StringBuffer::appendWrapped). Otherwise runs of at least `lineLength` bytes are cut at a blank or tab
// before a non-blank; runs holding high bytes become encoded words, the others stay plain, and a line break
// (CR LF + blank) stands between an encoded run and what follows.
int32_t encodeHeaderText(StringBuffer& out, const char* text, int32_t n, int32_t lineLength,
                         const char* charset) noexcept;

// From, Reply-To and the joined To and Cc texts; `out` is replaced. Japanese mode: Shift-JIS runs outside
// quotes and quoted texts with high bytes (without their quotes) become ISO-2022-JP words, the rest is kept;
// the result is folded at the line length. Otherwise encodeHeaderText.
int32_t encodeAddressHeader(StringBuffer& out, const char* text, int32_t n, int32_t lineLength,
                            int32_t charsetMode, const char* charset) noexcept;

// Subject; `out` is replaced. Japanese mode: words of at most L bytes (line length - 50, or 10 for a line
// length of 50 or less) cut before a Shift-JIS character or at a blank, tab or comma; long words end their
// line with CR LF + tab. Readers drop white space between two encoded words and part an encoded word from
// plain text by a blank, so a blank between two encoded words is also carried inside the second, and a run
// that a fold cuts after an encoded word goes on in an encoded word (ASCII too). Otherwise encodeHeaderText.
int32_t encodeSubjectHeader(StringBuffer& out, const char* text, int32_t n, int32_t lineLength,
                            int32_t charsetMode, const char* charset) noexcept;

// True when the value needs addHeader: it holds a byte outside printable ASCII, tab, CR and LF.
bool headerNeedsEncoding(const char* text, int32_t n) noexcept;

// The send-time encoding of one header value with `charset`; `out` is replaced. The value is cut into words
// at white space and double quotes (quotes stay as they are); each word with bytes outside printable ASCII
// becomes one "B" word on a line of its own, the others are copied. Existing folds are kept. The blanks after
// an encoded word stay outside it, so plain text after it is parted from it by white space; when another
// encoded word follows, they move into that one (readers drop white space between two encoded words).
int32_t addHeader(StringBuffer& out, const char* text, int32_t n, const char* charset) noexcept;
// Appends the word W to O as addHeader does for a word that follows no encoded word.
int32_t flushHeaderWord(StringBuffer& out, const char* word, int32_t n, const char* charset) noexcept;

// Appends a MIME parameter: Japanese mode with high bytes gives CR LF + tab + name="..." with ISO-2022-JP
// words; otherwise blank + name="value", the value encoded with `charset` when it holds high bytes.
int32_t encodeHeaderParameter(StringBuffer& out, const char* name, const char* value, int32_t n,
                              int32_t charsetMode, const char* charset) noexcept;

}  // namespace dorvane::components
