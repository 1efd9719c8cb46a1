/*
 * Converts Japanese text between Shift-JIS and ISO-2022-JP and wraps it as RFC 2047 encoded words.
 * sjisTextToJis walks the bytes with one mode flag. It writes ESC "$" "B" before the first
 * double-byte character of a run, and ESC "(" "B" before the next single byte and at the end.
 * jisTextToSjis reads those escapes back. encodeJisWord reruns sjisTextToJis on growing slices to
 * find where each word must end. The byte class tests are shared by the converter and the
 * character measure, so both agree on what one character is.
 */
#include "components/mail/jis_text.h"

#include "components/runtime/text_codec.h"

namespace dorvane::components {

namespace {

bool isLeadByte(uint8_t c) noexcept { return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xEF); }

bool isHalfwidthKana(uint8_t c) noexcept { return c >= 0xA1 && c <= 0xDF; }

constexpr char kEnterDoubleByte[] = "\x1B$B";
constexpr char kLeaveDoubleByte[] = "\x1B(B";

}  // namespace

int32_t sjisTextToJis(const char* text, int32_t n, StringBuffer& out) noexcept {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(text);
    bool doubleByte = false;
    int32_t code = 0;
    // Writes the escape only on a change into double-byte mode, and only while no append has
    // failed.
    auto enter = [&] {
        if (!doubleByte && code == 0) code = out.append(kEnterDoubleByte, 3);
        doubleByte = true;
    };
    for (int32_t i = 0; i < n && code == 0; ++i) {
        uint8_t first = bytes[i];
        if (isLeadByte(first)) {
            if (i + 1 >= n) return code;  // no trail byte: stop here
            uint8_t second = bytes[++i];
            // Only a trail byte in 0x40..0xFC is converted and switches the mode; the pair is
            // appended either way.
            if (second >= 0x40 && second <= 0xFC) {
                sjisToJis(first, second);
                enter();
            }
            const char pair[2] = {static_cast<char>(first), static_cast<char>(second)};
            if (code == 0) code = out.append(pair, 2);
            continue;
        }
        if (isHalfwidthKana(first)) {
            // The kana and the byte after it; a zero byte stands for the end of the text.
            const uint8_t look[2] = {first, i + 1 < n ? bytes[i + 1] : uint8_t{0}};
            uint8_t second = 0;
            // When combineHalfwidthKana answers true, the following sound mark was merged in and
            // is skipped.
            if (combineHalfwidthKana(look, first, second)) ++i;
            sjisToJis(first, second);
            enter();
            const char pair[2] = {static_cast<char>(first), static_cast<char>(second)};
            if (code == 0) code = out.append(pair, 2);
            continue;
        }
        // Any other byte is single-byte: leave double-byte mode first, then copy the byte.
        if (doubleByte) {
            code = out.append(kLeaveDoubleByte, 3);
            doubleByte = false;
        }
        if (code == 0) code = out.append(text + i, 1);
    }
    if (doubleByte && code == 0) code = out.append(kLeaveDoubleByte, 3);
    return code;
}

int32_t jisTextToSjis(const char* text, int32_t n, StringBuffer& out) noexcept {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(text);
    bool doubleByte = false;
    int32_t code = 0;
    for (int32_t i = 0; i < n && code == 0;) {
        const uint8_t c = bytes[i];
        // A line break always returns to single-byte mode, so a pair is never read across lines.
        if (c == '\r' || c == '\n') {
            doubleByte = false;
            code = out.append(text + i, 1);
            ++i;
            continue;
        }
        // Example: ESC "$" "B" skips three bytes and enters double-byte mode; ESC "(" "B" skips
        // three and leaves it. A skip past n simply ends the loop.
        if (c == 0x1B) {
            const uint8_t next = i + 1 < n ? bytes[i + 1] : 0;
            doubleByte = next == '$' || next == 'K';
            i += next == '$' || next == '(' ? 3 : 2;
            continue;
        }
        // A pair is converted only when its second byte is present and is not CR, LF or ESC;
        // otherwise the byte is copied alone.
        if (doubleByte && i + 1 < n && bytes[i + 1] != '\r' && bytes[i + 1] != '\n' && bytes[i + 1] != 0x1B) {
            uint8_t first = c;
            uint8_t second = bytes[i + 1];
            jisToSjis(first, second);
            const char pair[2] = {static_cast<char>(first), static_cast<char>(second)};
            code = out.append(pair, 2);
            i += 2;
            continue;
        }
        code = out.append(text + i, 1);
        ++i;
    }
    return code;
}

namespace {

constexpr char kJisWordStart[] = "=?ISO-2022-JP?B?";
// 48 bytes are 16 base64 groups of three bytes each, hence 64 characters.
constexpr int32_t kMaxJisBytesPerLine = 48;  // 64 base64 characters

int32_t appendJisWord(StringBuffer& out, const StringBuffer& jis) noexcept {
    int32_t code = out.appendString(kJisWordStart);
    if (code == 0) code = out.appendBase64(jis.data(), jis.length(), false, 0);
    if (code == 0) code = out.appendString("?=");
    return code;
}

// The bytes of the Shift-JIS character at text[i]: a lead byte with its trail, a half-width kana with a
// following sound mark (they may merge into one character), else one byte; never past n.
int32_t characterLength(const uint8_t* text, int32_t i, int32_t n) noexcept {
    const uint8_t c = text[i];
    int32_t length = 1;
    if (isLeadByte(c)) length = 2;
    // A half-width kana followed by 0xDE or 0xDF counts as two bytes, so a merged pair is never
    // split across words. A length that would reach past n is cut to n - i.
    if (isHalfwidthKana(c) && i + 1 < n && (text[i + 1] == 0xDE || text[i + 1] == 0xDF)) length = 2;
    return i + length <= n ? length : n - i;
}

}  // namespace

int32_t encodeJisWord(StringBuffer& out, const char* text, int32_t n, bool lineBreaks) noexcept {
    // Null or negative input is treated as empty text, which still yields one empty word.
    if (text == nullptr || n < 0) n = 0;
    StringBuffer jis;
    if (!lineBreaks) {
        int32_t code = sjisTextToJis(text, n, jis);
        return code == 0 ? appendJisWord(out, jis) : code;
    }
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(text);
    int32_t start = 0;
    int32_t code = 0;
    bool first = true;
    // Grows each piece by whole characters while its JIS form fits one line; a piece always takes at least
    // one character (whose JIS form, escapes included, is at most 8 bytes).
    while (code == 0 && (start < n || first)) {
        int32_t end = start;
        jis.clear();
        while (end < n) {
            const int32_t next = end + characterLength(bytes, end, n);
            StringBuffer trial;
            // Each trial converts the whole piece again from start, escapes included. Example: a
            // run of k double-byte characters costs 2k + 6 bytes, so 21 characters fit in 48 and
            // the 22nd (50 bytes) starts a new word.
            code = sjisTextToJis(text + start, next - start, trial);
            if (code != 0) return code;
            if (trial.length() > kMaxJisBytesPerLine && end > start) break;
            code = jis.copyFrom(trial);
            if (code != 0) return code;
            end = next;
        }
        // Every word after the first starts on a folded line.
        if (!first) code = out.append("\r\n ", 3);
        if (code == 0) code = appendJisWord(out, jis);
        first = false;
        start = end;
    }
    return code;
}

}  // namespace dorvane::components
