#include "components/mail/header_words.h"

#include <cstring>

#include "components/mail/jis_text.h"
#include "components/mail/mail_headers.h"
#include "components/runtime/message_text.h"
#include "components/runtime/result_codes.h"
#include "components/runtime/text_codec.h"

namespace dorvane::components {

namespace {

bool isLeadByte(uint8_t c) noexcept { return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xEF); }
bool isBlankOrTab(char c) noexcept { return c == ' ' || c == '\t'; }
bool isLineEnd(char c) noexcept { return c == '\r' || c == '\n'; }
bool isWhite(char c) noexcept { return isBlankOrTab(c) || isLineEnd(c); }
bool isEmpty(const char* charset) noexcept { return charset == nullptr || *charset == 0; }

// True when the text ends with a fold: CR LF + blank or tab.
bool endsWithFold(const char* text, int32_t n) noexcept {
    return n >= 3 && text[n - 3] == '\r' && text[n - 2] == '\n' && isBlankOrTab(text[n - 1]);
}

// A line break inside a value can only stay as part of a fold; the value is cleaned in place.
int32_t cleanInPlace(StringBuffer& value) noexcept {
    StringBuffer clean;
    int32_t code = cleanHeaderValue(value.data(), value.length(), clean);
    if (code == kOk) code = value.copyFrom(clean);
    return code;
}

// A subject word, with the blank or tab that followed the previous encoded word (0: none). Readers drop the
// white space between two encoded words, so when this word is encoded too the blank goes into it; it is
// also written before the word to separate the two, unless a fold already does. `force` encodes a word of
// ASCII only too: one that a fold cuts from an encoded neighbour inside a run without white space, which
// readers would otherwise part by a blank.
int32_t writeSubjectWord(StringBuffer& out, const StringBuffer& word, char& pendingBlank, bool& encoded,
                         bool force = false) noexcept {
    encoded = !word.isEmpty() && (force || hasHighBitChars(word.data(), word.length()));
    const char blank = pendingBlank;
    pendingBlank = 0;
    int32_t code = kOk;
    if (blank != 0 && !endsWithFold(out.data(), out.length())) code = out.append(&blank, 1);
    if (code != kOk) return code;
    if (!encoded) return out.append(word.data(), word.length());
    StringBuffer joined;
    if (blank != 0) code = joined.append(&blank, 1);
    if (code == kOk) code = joined.appendBuffer(word);
    return code == kOk ? encodeJisWord(out, joined.data(), joined.length(), true) : code;
}

int32_t encodeMixedText(StringBuffer& out, const char* text, int32_t n, int32_t lineLength,
                        const char* charset) noexcept {
    out.clear();
    StringBuffer word;
    bool lastEncoded = false;
    int32_t code = kOk;
    for (int32_t i = 0; i < n && code == kOk; ++i) {
        char c = isLineEnd(text[i]) ? ' ' : text[i];
        // The end of the text counts as a non-blank, as the terminating zero byte would.
        const bool beforeNonBlank = i + 1 >= n || !isWhite(text[i + 1]);
        if (word.length() >= lineLength && isBlankOrTab(c) && beforeNonBlank) {
            if (lastEncoded) code = out.append("\r\n ", 3);
            if (code != kOk) break;
            if (hasHighBitChars(word.data(), word.length())) {
                code = out.appendEncodedWord(word.data(), word.length(), charset);
                lastEncoded = true;
                word.clear();
                if (code == kOk) code = word.append(&c, 1);  // the blank starts the next word
            } else {
                const int32_t skip = lastEncoded && word.length() > 0 ? 1 : 0;
                code = out.append(word.data() + skip, word.length() - skip);
                if (code == kOk) code = out.append("\r\n ", 3);
                lastEncoded = false;
                word.clear();
            }
            continue;
        }
        code = word.append(&c, 1);
    }
    if (code == kOk && !word.isEmpty()) {
        if (lastEncoded) code = out.append("\r\n ", 3);
        if (code == kOk && hasHighBitChars(word.data(), word.length())) {
            code = out.appendEncodedWord(word.data(), word.length(), charset);
        } else if (code == kOk) {
            const int32_t skip = lastEncoded ? 1 : 0;
            code = out.append(word.data() + skip, word.length() - skip);
        }
    }
    return code;
}

int32_t encodeJapaneseAddress(StringBuffer& out, const char* text, int32_t n, int32_t lineLength) noexcept {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(text);
    StringBuffer w;
    int32_t code = kOk;
    int32_t runStart = -1;    // a Shift-JIS run outside quotes
    int32_t quoteStart = -1;  // the first byte after an open quote
    for (int32_t i = 0; i < n && code == kOk; ++i) {
        const uint8_t c = bytes[i];
        if (quoteStart >= 0) {
            if (c == '"') {
                const char* quoted = text + quoteStart;
                const int32_t length = i - quoteStart;
                if (hasHighBitChars(quoted, length)) {
                    code = encodeJisWord(w, quoted, length, true);
                } else {
                    code = w.append("\"", 1);
                    if (code == kOk) code = w.append(quoted, length);
                    if (code == kOk) code = w.append("\"", 1);
                }
                quoteStart = -1;
            } else if (isLeadByte(c)) {
                ++i;  // the trail byte belongs to the quoted text
            }
            continue;
        }
        if (isLeadByte(c)) {
            if (runStart < 0) runStart = i;
            ++i;
            continue;
        }
        if (runStart >= 0) {
            code = encodeJisWord(w, text + runStart, i - runStart, true);
            runStart = -1;
            if (code != kOk) break;
        }
        if (c == '"') {
            quoteStart = i + 1;
        } else {
            code = w.append(text + i, 1);
        }
    }
    if (code == kOk && quoteStart >= 0) {
        code = encodeJisWord(w, text + quoteStart, n > quoteStart ? n - quoteStart : 0, true);
    } else if (code == kOk && runStart >= 0) {
        code = encodeJisWord(w, text + runStart, n - runStart, true);
    }
    if (code == kOk) code = out.appendWrapped(w.data(), w.length(), lineLength);
    return code;
}

int32_t encodeJapaneseSubject(StringBuffer& out, const char* text, int32_t n, int32_t lineLength) noexcept {
    const int32_t limit = lineLength > 50 ? lineLength - 50 : 10;
    out.clear();
    StringBuffer w;
    char pendingBlank = 0;
    bool encoded = false;
    bool force = false;  // w continues a run that a fold cut after an encoded word
    int32_t code = kOk;
    for (int32_t i = 0; i < n && code == kOk; ++i) {
        char c = text[i];
        if (isLeadByte(uint8_t(c))) {
            if (w.length() > limit) {
                // A cut inside a run: the word before the fold is encoded even when it is ASCII.
                code = writeSubjectWord(out, w, pendingBlank, encoded, true);
                if (code == kOk) code = out.append("\r\n\t", 3);
                w.clear();
                force = false;
            }
            const int32_t length = i + 1 < n ? 2 : 1;
            if (code == kOk) code = w.append(text + i, length);
            i += length - 1;
            continue;
        }
        if (isLineEnd(c)) c = ' ';
        const bool separator = isBlankOrTab(c) || c == ',';
        if (w.length() < limit && !separator) {
            code = w.append(&c, 1);
            continue;
        }
        const int32_t held = w.length();
        if (c == ',') code = w.append(",", 1);
        if (code == kOk) code = writeSubjectWord(out, w, pendingBlank, encoded, force);
        force = false;
        w.clear();
        if (code == kOk && held >= limit) {
            code = out.append("\r\n\t", 3);
            if (code == kOk && !separator && encoded) {
                code = w.append(&c, 1);  // the run goes on in an encoded word after the fold
                force = true;
            } else if (code == kOk && !separator) {
                code = out.append(&c, 1);
            }
            if (encoded && isBlankOrTab(c)) pendingBlank = c;  // the fold stands in for it
            continue;
        } else if (code == kOk && isBlankOrTab(c)) {
            if (encoded) {
                pendingBlank = c;
            } else {
                code = out.append(&c, 1);
            }
        }
        w.clear();
    }
    if (code == kOk) code = writeSubjectWord(out, w, pendingBlank, encoded, force);
    if (code == kOk && pendingBlank != 0) code = out.append(&pendingBlank, 1);
    return code;
}

}  // namespace

int32_t encodeHeaderText(StringBuffer& out, const char* text, int32_t n, int32_t lineLength,
                         const char* charset) noexcept {
    if (text == nullptr || n < 0) n = 0;
    int32_t code;
    if (!hasHighBitChars(text, n)) {
        code = out.appendWrapped(text, n, lineLength);
    } else if (isEmpty(charset)) {
        // Not folded here: the send-time encoding takes the text as it was set (a fold would turn a tab
        // into a blank and drop a last blank), and folds it itself.
        StringBuffer copy;  // the text may be out's own
        code = copy.assign(text, n);
        if (code == kOk) code = out.copyFrom(copy);
    } else {
        StringBuffer result;  // the text may be out's own
        code = encodeMixedText(result, text, n, lineLength, charset);
        if (code == kOk) code = out.copyFrom(result);
    }
    return code == kOk ? cleanInPlace(out) : code;
}

int32_t encodeAddressHeader(StringBuffer& out, const char* text, int32_t n, int32_t lineLength,
                            int32_t charsetMode, const char* charset) noexcept {
    if (text == nullptr || n < 0) n = 0;
    if (charsetMode != 1 || !hasHighBitChars(text, n))
        return encodeHeaderText(out, text, n, lineLength, charset);
    StringBuffer result;
    int32_t code = encodeJapaneseAddress(result, text, n, lineLength);
    if (code == kOk) code = out.copyFrom(result);
    return code == kOk ? cleanInPlace(out) : code;
}

int32_t encodeSubjectHeader(StringBuffer& out, const char* text, int32_t n, int32_t lineLength,
                            int32_t charsetMode, const char* charset) noexcept {
    if (text == nullptr || n < 0) n = 0;
    if (charsetMode != 1 || !hasHighBitChars(text, n))
        return encodeHeaderText(out, text, n, lineLength, charset);
    StringBuffer result;
    int32_t code = encodeJapaneseSubject(result, text, n, lineLength);
    if (code == kOk) code = out.copyFrom(result);
    return code == kOk ? cleanInPlace(out) : code;
}

bool headerNeedsEncoding(const char* text, int32_t n) noexcept { return !isPrintableRun(text, n); }

int32_t encodeHeaderParameter(StringBuffer& out, const char* name, const char* value, int32_t n,
                              int32_t charsetMode, const char* charset) noexcept {
    if (value == nullptr || n < 0) n = 0;
    StringBuffer part;
    int32_t code = kOk;
    if (charsetMode == 1 && hasHighBitChars(value, n)) {
        code = part.append("\r\n\t", 3);
        if (code == kOk) code = part.appendString(name);
        if (code == kOk) code = part.append("=\"", 2);
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(value);
        int32_t start = 0;
        bool first = true;
        for (int32_t i = 0; i < n && code == kOk;) {
            i += isLeadByte(bytes[i]) && i + 1 < n ? 2 : 1;
            const int32_t held = i - start;
            if ((first && held > 35) || (!first && held >= 46)) {
                if (!first) code = part.append("\r\n\t", 3);
                if (code == kOk) code = encodeJisWord(part, value + start, held, false);
                first = false;
                start = i;
            }
        }
        if (code == kOk && start < n) {
            if (!first) code = part.append("\r\n\t", 3);
            if (code == kOk) code = encodeJisWord(part, value + start, n - start, true);
        }
        if (code == kOk) code = part.append("\"", 1);
    } else if (!isEmpty(charset) && hasHighBitChars(value, n)) {
        // An encoded word inside quotes is not decoded by readers: the value becomes an RFC 2231 parameter.
        code = appendExtendedParameter(part, name, value, n, charset);
    } else {
        code = part.append(" ", 1);
        if (code == kOk) code = part.appendString(name);
        if (code == kOk) code = part.append("=\"", 2);
        if (code == kOk) code = part.append(value, n);
        if (code == kOk) code = part.append("\"", 1);
    }
    if (code == kOk) code = cleanInPlace(part);
    if (code == kOk) code = out.appendBuffer(part);
    return code;
}

}  // namespace dorvane::components
