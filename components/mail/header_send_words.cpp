// The send-time encoding of header values with the Charset setting: RFC 2047 encoded words that every
// reader takes back exactly, and RFC 2231 parameters for non-ASCII file names.
//
// An unstructured value (a Subject, an extra header) keeps its ASCII words as they are, so that a filter or
// a tool that does not decode encoded words still reads them; only the words that need it become encoded
// words. Readers are particular about the white space around encoded words: they drop it between two of
// them, strip it where a value or a folded line starts, and put one blank of their own where a fold stood
// next to one. So adjacent words that need encoding, the white space between them included, travel as one
// run of encoded words; white space at either end of the value travels inside the run beside it; and a
// plain word meets a run across exactly one blank, where a fold is exact for every reader (otherwise, or
// when the plain word's edge towards the run is a parenthesis or a backslash, which some readers take for a
// separator of their own, that word joins the run). A quoted string is never cut into words, so no encoded
// word stands inside quotes; inside a display name (a phrase of an address header) the whole name becomes
// encoded words, taken out of its quotes. Each word holds whole characters and is at most 75 characters
// long, and no line that holds one passes 76 (RFC 2047); adjacent words stand on lines of their own.

#include <strings.h>

#include <cstring>
#include <vector>

#include "components/mail/charset_names.h"
#include "components/mail/header_words.h"
#include "components/mail/mail_headers.h"
#include "components/runtime/result_codes.h"

namespace dorvane::components {
namespace {

constexpr int32_t kMaxWord = 75;
constexpr int32_t kMaxLine = 76;

bool isBlankOrTab(char c) noexcept { return c == ' ' || c == '\t'; }

// How the charset's bytes form characters, so a word never cuts one.
enum class CharShape { Single, Utf8, ShiftJis, DoubleByte, EucJp, Gb18030, Wide2, Wide4, Stateful };

CharShape shapeOf(const char* charset) noexcept {
    switch (codePageByName(charset)) {
        case 65001:
            return CharShape::Utf8;
        case 932:
            return CharShape::ShiftJis;
        case 936:
        case 949:
        case 950:
        case 1361:
        case 51936:
        case 51949:
            return CharShape::DoubleByte;
        case 20932:
            return CharShape::EucJp;
        case 54936:
            return CharShape::Gb18030;
        case 1200:
        case 1201:
            return CharShape::Wide2;
        case 12000:
        case 12001:
            return CharShape::Wide4;
        case 50220:
        case 50221:
        case 50225:
        case 52936:
        case 65000:
            return CharShape::Stateful;  // escape sequences carry state: such a text is never cut
        default:
            return CharShape::Single;
    }
}

// Bytes of the character at i (at least 1, at most what is left).
int32_t charLength(CharShape shape, const uint8_t* b, int32_t i, int32_t n) noexcept {
    int32_t length = 1;
    const uint8_t c = b[i];
    switch (shape) {
        case CharShape::Utf8:
            if (c >= 0xF0) {
                length = 4;
            } else if (c >= 0xE0) {
                length = 3;
            } else if (c >= 0xC0) {
                length = 2;
            }
            // A malformed sequence ends at the next byte that cannot continue it.
            for (int32_t k = 1; k < length; ++k) {
                if (i + k >= n || (b[i + k] & 0xC0) != 0x80) {
                    length = k;
                    break;
                }
            }
            break;
        case CharShape::ShiftJis:
            if ((c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC)) length = 2;
            break;
        case CharShape::DoubleByte:
            if (c >= 0x81) length = 2;
            break;
        case CharShape::EucJp:
            if (c == 0x8F) {
                length = 3;  // JIS X 0212
            } else if (c >= 0x8E) {
                length = 2;
            }
            break;
        case CharShape::Gb18030:
            if (c >= 0x81) length = i + 1 < n && b[i + 1] >= 0x30 && b[i + 1] <= 0x39 ? 4 : 2;
            break;
        case CharShape::Wide2:
            length = 2;
            break;
        case CharShape::Wide4:
            length = 4;
            break;
        case CharShape::Stateful:
            length = n - i;
            break;
        case CharShape::Single:
            break;
    }
    return length < n - i ? length : n - i;
}

// Writes the text as encoded words from column `column` on; the first word may stand on the line already
// begun, every further one on a folded line of its own. `column` follows what was written. In a `phrase` (a
// display name) a word ends after white space where it can: some readers put a blank between two words of
// a phrase, and next to the word's own white space that blank changes nothing.
int32_t appendWords(StringBuffer& out, const char* text, int32_t n, const char* charset, int32_t& column,
                    bool phrase = false) noexcept {
    const CharShape shape = shapeOf(charset);
    const auto* bytes = reinterpret_cast<const uint8_t*>(text);
    const int32_t overhead = int32_t(std::strlen(charset)) + 7;  // "=?" charset "?B?" ... "?="
    int32_t i = 0;
    int32_t code = kOk;
    bool first = true;
    while (i < n && code == kOk) {
        int32_t room = (kMaxLine - column < kMaxWord ? kMaxLine - column : kMaxWord) - overhead;
        const int32_t firstChar = charLength(shape, bytes, i, n);
        if (!first || (column > 1 && (room / 4) * 3 < firstChar)) {
            code = out.append("\r\n ", 3);
            column = 1;
            room = kMaxWord - overhead;
        }
        // The longest run of whole characters whose base64 fits; at least one character, however long.
        int32_t take = firstChar;
        while (i + take < n) {
            const int32_t next = charLength(shape, bytes, i + take, n);
            if ((take + next + 2) / 3 * 4 > room) break;
            take += next;
        }
        if (phrase && i + take < n && shape != CharShape::Wide2 && shape != CharShape::Wide4) {
            int32_t cut = take;
            while (cut > 0 && !isBlankOrTab(text[i + cut - 1])) --cut;
            if (cut > 0) take = cut;
        }
        if (code == kOk) code = out.appendString("=?");
        if (code == kOk) code = out.appendString(charset);
        if (code == kOk) code = out.appendString("?B?");
        if (code == kOk) code = out.appendBase64(text + i, take, false, 0);
        if (code == kOk) code = out.appendString("?=");
        column += overhead + (take + 2) / 3 * 4;
        i += take;
        first = false;
    }
    return code;
}

// Plain text at the column, on a new folded line when it would pass the line and the line holds more than
// its fold.
int32_t appendPlain(StringBuffer& out, const char* text, int32_t n, int32_t& column,
                    bool blankBefore) noexcept {
    int32_t code = kOk;
    if (column > 1 && column + n + (blankBefore ? 1 : 0) > kMaxLine) {
        code = out.append("\r\n ", 3);
        column = 1;
    } else if (blankBefore) {
        code = out.append(" ", 1);
        ++column;
    }
    if (code == kOk) code = out.append(text, n);
    column += n;
    return code;
}

// The value without its folds (a CR LF before a blank or tab goes; the blank or tab stays, as a reader
// unfolds it) and with every other CR or LF as a blank.
int32_t unfold(const char* text, int32_t n, StringBuffer& out) noexcept {
    out.clear();
    int32_t code = kOk;
    for (int32_t i = 0; i < n && code == kOk; ++i) {
        const char c = text[i];
        if (c == '\r' && i + 2 < n && text[i + 1] == '\n' && isBlankOrTab(text[i + 2])) {
            ++i;
            continue;
        }
        code = out.append(c == '\r' || c == '\n' ? " " : &text[i], 1);
    }
    return code;
}

// Positions of the top-level characters of an address list: outside quoted strings (with their backslash
// escapes), comments (nested) and angle brackets. `visit` gets each top-level byte's index.
template <typename Visit>
void walkTopLevel(const char* text, int32_t n, Visit visit) noexcept {
    bool quoted = false;
    int32_t comment = 0;
    bool angle = false;
    for (int32_t i = 0; i < n; ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                quoted = false;
            }
            continue;
        }
        if (comment > 0) {
            if (c == '\\') {
                ++i;
            } else if (c == '(') {
                ++comment;
            } else if (c == ')') {
                --comment;
            }
            continue;
        }
        if (angle) {
            if (c == '>') angle = false;
            continue;
        }
        if (c == '"') {
            quoted = true;
        } else if (c == '(') {
            comment = 1;
        } else if (c == '<') {
            angle = true;
            visit(i);
        } else {
            visit(i);
        }
    }
}

void trim(const char*& text, int32_t& n) noexcept {
    while (n > 0 && isBlankOrTab(*text)) ++text, --n;
    while (n > 0 && isBlankOrTab(text[n - 1])) --n;
}

// One mailbox: a display name (quoted or not) before "<address>" becomes encoded words outside quotes;
// a mailbox without non-ASCII bytes, or without an angle address, is written as it stands.
int32_t appendMailbox(StringBuffer& out, const char* text, int32_t n, const char* charset,
                      int32_t& column) noexcept {
    trim(text, n);
    int32_t open = -1;
    walkTopLevel(text, n, [&](int32_t i) {
        if (text[i] == '<') open = i;
    });
    const int32_t close = open < 0 ? -1 : [&] {
        for (int32_t k = open + 1; k < n; ++k)
            if (text[k] == '>') return k;
        return -1;
    }();
    if (!headerNeedsEncoding(text, n) || open < 0 || close < 0) {
        if (open < 0 && headerNeedsEncoding(text, n)) return appendWords(out, text, n, charset, column);
        return appendPlain(out, text, n, column, false);
    }
    const char* name = text;
    int32_t nameLength = open;
    trim(name, nameLength);
    StringBuffer display;
    int32_t code = kOk;
    if (nameLength >= 2 && name[0] == '"' && name[nameLength - 1] == '"') {
        for (int32_t k = 1; k < nameLength - 1 && code == kOk; ++k) {
            if (name[k] == '\\' && k + 1 < nameLength - 1) ++k;
            code = display.append(name + k, 1);
        }
    } else {
        code = display.append(name, nameLength);
    }
    if (code != kOk) return code;
    if (!display.isEmpty()) code = appendWords(out, display.data(), display.length(), charset, column, true);
    if (code == kOk) code = appendPlain(out, text + open, n - open, column, !display.isEmpty());
    return code;
}

bool isAddressHeader(const char* name) noexcept {
    static const char* const kNames[] = {
        "From", "To", "Cc", "Bcc", "Reply-To", "Sender", "Disposition-Notification-To", "Return-Receipt-To"};
    for (const char* known : kNames)
        if (name != nullptr && strcasecmp(name, known) == 0) return true;
    return false;
}

// One word or one run of white space of an unstructured value.
struct ValueToken {
    int32_t start;
    int32_t length;
    bool blank;    // white space, else a word
    bool encoded;  // part of a run of encoded words
};

// The value's words and the white space between them; a word ends at white space outside a quoted string.
// A word is marked encoded when it holds a byte outside printable ASCII or what a reader would take for
// the start of an encoded word ("=?").
bool tokenize(const char* text, int32_t n, std::vector<ValueToken>& tokens) noexcept {
    try {
        for (int32_t i = 0; i < n;) {
            ValueToken t{i, 0, isBlankOrTab(text[i]), false};
            int32_t j = i;
            bool quoted = false;
            for (; j < n; ++j) {
                const char c = text[j];
                if (t.blank) {
                    if (!isBlankOrTab(c)) break;
                } else if (quoted && c == '\\' && j + 1 < n) {
                    ++j;
                } else if (c == '"') {
                    quoted = !quoted;
                } else if (!quoted && isBlankOrTab(c)) {
                    break;
                }
            }
            t.length = j - i;
            for (int32_t k = i; k < j && !t.blank && !t.encoded; ++k) {
                const auto c = static_cast<unsigned char>(text[k]);
                t.encoded =
                    (c < 0x20 && c != '\t') || c > 0x7E || (c == '=' && k + 1 < j && text[k + 1] == '?');
            }
            tokens.push_back(t);
            i = j;
        }
        return true;
    } catch (...) {
        return false;
    }
}

// Grows the runs of encoded words until every meeting of a run and a plain word is exact for a reader (see
// the top of the file).
void markRuns(const char* text, std::vector<ValueToken>& tokens) noexcept {
    const int32_t count = int32_t(tokens.size());
    if (tokens.front().blank) tokens.front().encoded = true;
    if (tokens.back().blank) tokens.back().encoded = true;
    const auto readerSeparator = [](char c) { return c == '(' || c == ')' || c == '\\'; };
    // A run grows to the right in a forward sweep and to the left in a backward one, so a few sweeps settle
    // it whatever the value's length.
    bool forward = true;
    for (bool changed = true; changed; forward = !forward) {
        changed = false;
        for (int32_t step = 0; step < count; ++step) {
            const int32_t k = forward ? step : count - 1 - step;
            ValueToken& t = tokens[k];
            if (!t.blank) continue;
            ValueToken* left = k > 0 ? &tokens[k - 1] : nullptr;
            ValueToken* right = k + 1 < count ? &tokens[k + 1] : nullptr;
            const bool leftRun = left != nullptr && left->encoded;
            const bool rightRun = right != nullptr && right->encoded;
            if (t.encoded) {
                // White space inside a run takes its neighbours along.
                for (ValueToken* word : {left, right}) {
                    if (word != nullptr && !word->encoded) {
                        word->encoded = true;
                        changed = true;
                    }
                }
            } else if (leftRun && rightRun) {
                t.encoded = true;  // readers drop the white space between two encoded words
                changed = true;
            } else if (leftRun || rightRun) {
                const ValueToken& plain = leftRun ? *right : *left;
                const char edge = leftRun ? text[plain.start] : text[plain.start + plain.length - 1];
                if (t.length != 1 || text[t.start] != ' ' || readerSeparator(edge)) {
                    t.encoded = true;
                    changed = true;
                }
            }
        }
    }
}

// A value that is not an address list: its plain words as they are, its runs as encoded words (see the
// top of the file). A run that follows a plain word starts a folded line of its own; the plain words after
// a run stay on its last line when they fit there whole, else they start a new one, so no line that holds
// an encoded word passes 76 characters. Between plain words a long line folds at a last blank.
int32_t appendUnstructured(StringBuffer& out, const char* text, int32_t n, const char* charset,
                           int32_t& column) noexcept {
    std::vector<ValueToken> tokens;
    if (!tokenize(text, n, tokens)) return 200;
    if (tokens.empty()) return kOk;
    markRuns(text, tokens);
    const int32_t count = int32_t(tokens.size());
    const auto endOf = [&](int32_t k) { return tokens[k].start + tokens[k].length; };
    int32_t code = kOk;
    for (int32_t k = 0; k < count && code == kOk;) {
        const ValueToken& t = tokens[k];
        if (t.encoded) {
            int32_t last = k;
            while (last + 1 < count && tokens[last + 1].encoded) ++last;
            if (k > 0) {
                code = out.append("\r\n ", 3);  // in place of the one blank before it
                column = 1;
            }
            if (code == kOk) code = appendWords(out, text + t.start, endOf(last) - t.start, charset, column);
            k = last + 1;
            if (k == count || code != kOk) break;
            // The blank after the run, then the plain words up to the next run (or the end).
            int32_t plainEnd = k + 1;
            while (plainEnd + 2 < count && !tokens[plainEnd + 2].encoded) plainEnd += 2;
            const int32_t length = endOf(plainEnd) - tokens[k + 1].start;
            if (column + 1 + length <= kMaxLine) {
                code = out.append(text + tokens[k].start, 1 + length);
                column += 1 + length;
                k = plainEnd + 1;
            } else {
                code = out.append("\r\n ", 3);
                column = 1;
                k += 1;
            }
            continue;
        }
        if (!t.blank) {
            code = out.append(text + t.start, t.length);
            column += t.length;
        } else if (!tokens[k + 1].encoded) {  // white space at the end of the value belongs to a run
            const int32_t next = tokens[k + 1].length;
            if (column > 1 && column + t.length + next > kMaxLine && text[endOf(k) - 1] == ' ') {
                code = out.append(text + t.start, t.length - 1);
                if (code == kOk) code = out.append("\r\n ", 3);
                column = 1;
            } else {
                code = out.append(text + t.start, t.length);
                column += t.length;
            }
        }
        ++k;
    }
    return code;
}

}  // namespace

int32_t addHeader(StringBuffer& out, const char* text, int32_t n, const char* charset,
                  const char* name) noexcept {
    if (text == nullptr || n < 0) n = 0;
    StringBuffer value;  // the text may be out's own
    int32_t code = unfold(text, n, value);
    StringBuffer result;
    int32_t column = name != nullptr ? int32_t(std::strlen(name)) + 2 : 0;  // after "Name: "
    if (code == kOk && isAddressHeader(name)) {
        int32_t start = 0;
        bool first = true;
        auto mailbox = [&](int32_t end) {
            if (code != kOk) return;
            if (!first) {
                code = result.append(",", 1);
                ++column;
            }
            if (code == kOk && !first) {
                code = result.append(" ", 1);
                ++column;
            }
            if (code == kOk) code = appendMailbox(result, value.data() + start, end - start, charset, column);
            first = false;
            start = end + 1;
        };
        walkTopLevel(value.data(), value.length(), [&](int32_t i) {
            if (value.data()[i] == ',') mailbox(i);
        });
        mailbox(value.length());
    } else if (code == kOk) {
        code = appendUnstructured(result, value.data(), value.length(), charset, column);
    }
    if (code == kOk) code = out.copyFrom(result);
    return code;
}

int32_t appendExtendedParameter(StringBuffer& out, const char* name, const char* value, int32_t n,
                                const char* charset) noexcept {
    // name*=charset''%XX... (RFC 2231), cut into numbered sections name*0*, name*1*, ... on folded lines of
    // at most 76 characters; a section never cuts a character.
    static constexpr char kHex[] = "0123456789ABCDEF";
    const CharShape shape = shapeOf(charset);
    const auto* bytes = reinterpret_cast<const uint8_t*>(value);
    StringBuffer sections;
    int32_t code = kOk;
    const int32_t nameLength = int32_t(std::strlen(name));
    const int32_t charsetLength = int32_t(std::strlen(charset));
    int32_t section = 0;
    int32_t i = 0;
    StringBuffer piece;
    while (i < n && code == kOk) {
        piece.clear();
        // " name*NN*=" and, in the first section, "charset''"; the ";" after every section but the last.
        const int32_t fixed = 1 + nameLength + 5 + (section == 0 ? charsetLength + 2 : 0) + 1;
        while (i < n && code == kOk) {
            const int32_t length = charLength(shape, bytes, i, n);
            StringBuffer encoded;
            for (int32_t k = 0; k < length && code == kOk; ++k) {
                const uint8_t c = bytes[i + k];
                const bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
                                   (c >= 'a' && c <= 'z') || std::strchr("!#$&+-.^_`|~", c) != nullptr;
                if (plain) {
                    code = encoded.append(reinterpret_cast<const char*>(&c), 1);
                } else {
                    const char hex[3] = {'%', kHex[c >> 4], kHex[c & 15]};
                    code = encoded.append(hex, 3);
                }
            }
            if (!piece.isEmpty() && fixed + piece.length() + encoded.length() > kMaxLine) break;
            if (code == kOk) code = piece.appendBuffer(encoded);
            i += length;
        }
        if (code != kOk) break;
        const bool only = section == 0 && i >= n;
        if (section > 0) code = sections.append(";", 1);
        if (code == kOk) code = sections.append("\r\n ", 3);
        if (code == kOk) code = sections.appendString(name);
        if (code == kOk && !only) {
            code = sections.append("*", 1);
            if (code == kOk) code = sections.appendInt(section);
        }
        if (code == kOk) code = sections.append("*=", 2);
        if (code == kOk && section == 0) {
            code = sections.appendString(charset);
            if (code == kOk) code = sections.append("''", 2);
        }
        if (code == kOk) code = sections.appendBuffer(piece);
        ++section;
    }
    if (code == kOk) code = out.appendBuffer(sections);
    return code;
}

}  // namespace dorvane::components
