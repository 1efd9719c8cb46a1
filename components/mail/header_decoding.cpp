/*
 * Decodes MIME header text in two forms: encoded words such as "=?charset?Q?data?=", and extended
 * parameter values such as "charset'language'%41". Both first decode the raw bytes. When the
 * target code page is 0 or above and the charset maps to a code page through codePageByName, they
 * then convert the bytes through UTF-16 with the Windows code page functions. Each form has an
 * overload that works in place: it decodes into a temporary buffer and copies it back only when
 * the result is kOk, so a failure leaves the text unchanged.
 */
#include "components/mail/header_decoding.h"

#include <string>
#include <string_view>

#include "components/mail/charset_names.h"
#include "components/runtime/result_codes.h"
#include "components/runtime/text_codec.h"
#include "components/runtime/text_helpers.h"
#include "platform/win32/codepage.h"

namespace dorvane::components {

namespace {

bool isWhite(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

int32_t indexOf(const char* text, int32_t from, int32_t n, char c) noexcept {
    for (int32_t i = from; i < n; ++i)
        if (text[i] == c) return i;
    return -1;
}

// Converts the bytes in place from one code page to another through UTF-16 sized to the value. Bytes that
// cannot be converted (a code page this system has no converter for) stay as they are.
int32_t convertCodePage(StringBuffer& bytes, int32_t from, int32_t to) noexcept {
    // A negative, equal or unsupported code page, or empty bytes, counts as success with nothing
    // changed.
    if (from < 0 || to < 0 || from == to || bytes.isEmpty()) return kOk;
    if (!win32::IsValidCodePage(uint32_t(from)) || !win32::IsValidCodePage(uint32_t(to))) return kOk;
    try {
        const std::u16string wide =
            win32::multiByteToWide(uint32_t(from), std::string_view(bytes.data(), size_t(bytes.length())));
        const std::string converted = win32::wideToMultiByte(uint32_t(to), wide);
        // An empty conversion result keeps the decoded bytes as they are.
        if (converted.empty()) return kOk;  // nothing converted: keep the decoded bytes
        if (converted.size() > size_t(INT32_MAX)) return kOutOfMemory;
        return bytes.assign(converted.data(), int32_t(converted.size()));
    } catch (...) {  // std::bad_alloc from the layer's strings
        return kOutOfMemory;
    }
}

// Decodes the word's data (B or Q) and converts it; false for an unknown encoding (the word is then copied).
bool decodeWord(std::string_view charset, char encoding, const char* data, int32_t n, int32_t target,
                StringBuffer& out, int32_t& code) noexcept {
    StringBuffer word;
    // 'B' and 'Q' are accepted in either case.
    if (encoding == 'B' || encoding == 'b') {
        code = word.assign(data, n);
        if (code == kOk) code = word.decodeBase64();
    } else if (encoding == 'Q' || encoding == 'q') {
        code = word.assign(data, n);
        // In Q data, '_' stands for a space and is turned into one before the quoted-printable
        // decoding. So "a_b" gives "a b", while "=5F" still gives '_'.
        for (int32_t i = 0; code == kOk && i < word.length(); ++i)
            if (word.data()[i] == '_') word.data()[i] = ' ';
        if (code == kOk) code = word.decodeQuotedPrintable();
    } else {
        return false;
    }
    if (code == kOk && target >= 0) {
        StringBuffer name;
        // The charset is copied to get a zero-terminated name. A name with no code page leaves the
        // bytes unconverted.
        code = name.assign(charset.data(), int32_t(charset.size()));
        const int32_t codePage = code == kOk ? codePageByName(name.data()) : -1;
        if (code == kOk && codePage >= 0) code = convertCodePage(word, codePage, target);
    }
    if (code == kOk) code = out.appendBuffer(word);
    // True means the word was handled; any failure is reported through code.
    return true;
}

}  // namespace

int32_t decodeEncodedWords(StringBuffer& text, int32_t targetCodePage) noexcept {
    StringBuffer out;
    const int32_t code = decodeEncodedWords(out, text.data(), text.length(), targetCodePage);
    return code == kOk ? text.copyFrom(out) : code;
}

int32_t decodeEncodedWords(StringBuffer& result, const char* p, int32_t n, int32_t targetCodePage) noexcept {
    // A null pointer or a negative length is treated as empty input.
    if (p == nullptr || n < 0) n = 0;
    StringBuffer out;
    int32_t code = kOk;
    int32_t whiteStart = -1;  // pending white space: written before plain text, dropped after a word
    bool afterWord = false;
    auto flushWhite = [&](int32_t end) {
        if (whiteStart >= 0 && code == kOk) code = out.append(p + whiteStart, end - whiteStart);
        whiteStart = -1;
    };
    for (int32_t i = 0; i < n && code == kOk;) {
        if (p[i] == '=' && i + 1 < n && p[i + 1] == '?') {
            // Finds the charset's closing '?', the encoding's closing '?', then the "?=" after
            // them. If either '?' is missing, close stays -1 and the "=?" is treated as plain
            // text.
            const int32_t charsetEnd = indexOf(p, i + 2, n, '?');
            const int32_t encodingEnd = charsetEnd < 0 ? -1 : indexOf(p, charsetEnd + 1, n, '?');
            int32_t close = -1;
            for (int32_t k = encodingEnd < 0 ? n : encodingEnd + 1; k + 1 < n; ++k) {
                if (p[k] == '?' && p[k + 1] == '=') {
                    close = k;
                    break;
                }
            }
            if (close >= 0) {
                const std::string_view charset(p + i + 2, size_t(charsetEnd - i - 2));
                // The encoding between the two '?' must be exactly one character.
                const bool oneLetter = encodingEnd == charsetEnd + 2;
                StringBuffer decoded;
                if (oneLetter && decodeWord(charset, p[charsetEnd + 1], p + encodingEnd + 1,
                                            close - encodingEnd - 1, targetCodePage, decoded, code)) {
                    // For example, "=?utf-8?Q?a?= =?utf-8?Q?b?=" gives "ab", while plain text
                    // followed by a word keeps the space before the word.
                    if (afterWord) {
                        whiteStart = -1;  // white space between two words goes
                    } else {
                        flushWhite(i);
                    }
                    if (code == kOk) code = out.appendBuffer(decoded);
                    afterWord = true;
                } else if (code == kOk) {
                    flushWhite(i);
                    if (code == kOk) code = out.append(p + i, close + 2 - i);
                    afterWord = false;
                }
                i = close + 2;
                continue;
            }
        }
        if (isWhite(p[i])) {
            if (whiteStart < 0) whiteStart = i;
            ++i;
            continue;
        }
        flushWhite(i);
        if (code == kOk) code = out.append(p + i, 1);
        afterWord = false;
        ++i;
    }
    if (!afterWord) flushWhite(n);  // white space after a final word goes
    // The result changes only when every step succeeded.
    if (code == kOk) code = result.copyFrom(out);
    return code;
}

int32_t decodeExtendedParameter(StringBuffer& text, int32_t targetCodePage, int32_t& codePage) noexcept {
    StringBuffer out;
    const int32_t code = decodeExtendedParameter(out, text.data(), text.length(), targetCodePage, codePage);
    return code == kOk ? text.copyFrom(out) : code;
}

int32_t decodeExtendedParameter(StringBuffer& result, const char* p, int32_t n, int32_t targetCodePage,
                                int32_t& codePage) noexcept {
    if (p == nullptr || n < 0) n = 0;
    int32_t first = -1;
    int32_t last = -1;
    for (int32_t i = 0; i < n; ++i) {
        if (p[i] != '\'') continue;
        if (first < 0) first = i;
        last = i;
    }
    StringBuffer charset;
    int32_t start = 0;
    int32_t code = kOk;
    // The charset is the text before the first apostrophe, and the value starts after the last
    // one; the language between them is skipped. With fewer than two apostrophes, the whole text
    // is the value. For example, "utf-8'en'a%20b" gives charset "utf-8" and value "a b".
    if (first >= 0 && last > first) {
        code = charset.assign(p, first);
        start = last + 1;
    }
    StringBuffer value;
    for (int32_t i = start; i < n && code == kOk;) {
        // A '%' with fewer than two characters after it is kept as it is.
        if (p[i] == '%' && i + 2 < n) {
            const char byte = char(hexPairToByte(p + i + 1));
            code = value.append(&byte, 1);
            i += 3;
            continue;
        }
        code = value.append(p + i, 1);
        ++i;
    }
    if (code != kOk) return code;
    const int32_t named = charset.isEmpty() ? -1 : codePageByName(charset.data());
    // A charset that maps to a code page sets codePage. Otherwise the caller's value stays and is
    // used for the conversion.
    if (named >= 0) codePage = named;
    if (targetCodePage >= 0 && codePage >= 0) code = convertCodePage(value, codePage, targetCodePage);
    if (code == kOk) code = result.copyFrom(value);
    return code;
}

}  // namespace dorvane::components
