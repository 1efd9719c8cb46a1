#pragma once
// Header values with non-ASCII text: folding, RFC 2047 encoded words and MIME parameters.
//
// Set-time conversions (when From, Reply-To, Subject are set, and on the joined To and Cc texts): with
// CharsetMode 1 (Japanese) Shift-JIS runs and quoted names become ISO-2022-JP words; otherwise an ASCII value
// is folded at the line length (MaxHeaderLength) and a value with high bytes is kept as it is (line ends
// become blanks) for the send-time encoding, which folds it. Send-time encoding (addHeader): with a
// `Charset`, the words of a value that hold bytes outside printable ASCII become "=?charset?B?...?=" words;
// the bytes must already be in that charset. Texts are (pointer, length); a null text counts as empty.
// Results: 0 or 200 (memory).

#include <cstdint>

#include "components/runtime/string_buffer.h"

namespace dorvane::components {

// A general header value; `out` is replaced. Without a byte of 0x80 or above the text is folded
// (StringBuffer::appendWrapped); with such bytes and no charset it is kept as it is (line ends become blanks,
// the send-time encoding folds it). Otherwise runs of at least `lineLength` bytes are cut at a blank or tab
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

// The send-time encoding of one header value with `charset`; `out` is replaced. The value is unfolded and
// written again as RFC 2047 "B" words of whole characters, at most 75 characters each, the first one after
// "Name: " and every further one on a folded line of its own, so no line passes 76 characters. An address
// header (From, To, Cc, Bcc, Reply-To, Sender, Disposition-Notification-To, Return-Receipt-To, by `name`)
// is read as mailboxes: a display name with non-ASCII bytes is taken out of its quotes and becomes encoded
// words before its "<address>"; mailboxes of ASCII only stay as they are. Any other value (and a null
// `name`) is unstructured: its whole text becomes encoded words, so blanks, tabs, quotes, parentheses and
// backslashes read back exactly.
int32_t addHeader(StringBuffer& out, const char* text, int32_t n, const char* charset,
                  const char* name = nullptr) noexcept;

// Appends the RFC 2231 form of a MIME parameter: CR LF + blank + name*=charset''%XX..., or numbered sections
// (name*0*=charset''..., name*1*=...) on folded lines of at most 76 characters that never cut a character.
int32_t appendExtendedParameter(StringBuffer& out, const char* name, const char* value, int32_t n,
                                const char* charset) noexcept;

// Appends a MIME parameter: Japanese mode with high bytes gives CR LF + tab + name="..." with ISO-2022-JP
// words; with `charset` and high bytes the RFC 2231 form (appendExtendedParameter); otherwise
// blank + name="value".
int32_t encodeHeaderParameter(StringBuffer& out, const char* name, const char* value, int32_t n,
                              int32_t charsetMode, const char* charset) noexcept;

}  // namespace dorvane::components
