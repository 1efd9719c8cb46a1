#pragma once
// Decoding of header texts for the MIME parser: RFC 2047 encoded words and RFC 2231 extended parameter
// values, converted to a target code page through UTF-16 when their charset is known (charset_names.h) and
// convertible. A target below 0 keeps the decoded bytes as they are. Results: 0 or 200 (memory).

#include <cstdint>

#include "components/runtime/string_buffer.h"

namespace dorvane::components {

// Replaces `text` by its decoded form. "=?charset?B|Q?data?=" words are decoded (Q: "_" is a blank); a word
// with another encoding, or a "=?" without its three closing marks, is copied as it stands. White space
// between two encoded words and after a final encoded word is dropped; white space before other text stays.
// A word whose charset is unknown, or whose conversion fails, keeps its decoded bytes.
int32_t decodeEncodedWords(StringBuffer& text, int32_t targetCodePage) noexcept;
// The same for n bytes at `text`; `out` is replaced and may not be the text's own buffer.
int32_t decodeEncodedWords(StringBuffer& out, const char* text, int32_t n, int32_t targetCodePage) noexcept;

// Replaces `text` ("charset'language'value" or a bare value) by its value with "%XX" decoded ("%" and two
// characters that are not both hexadecimal give 0xFF). `codePage` receives the charset's code page; for an
// unknown or missing charset its value on entry is the source code page instead. With a target of 0 or more
// and a source code page known, the value is converted to the target.
int32_t decodeExtendedParameter(StringBuffer& text, int32_t targetCodePage, int32_t& codePage) noexcept;
// The same for n bytes at `text`; `out` is replaced and may not be the text's own buffer.
int32_t decodeExtendedParameter(StringBuffer& out, const char* text, int32_t n, int32_t targetCodePage,
                                int32_t& codePage) noexcept;

}  // namespace dorvane::components
