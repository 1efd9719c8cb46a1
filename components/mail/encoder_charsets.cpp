// UTF-7 (format 12), code page to UTF-8 line by line (11) and Shift-JIS to ISO-2022-JP line by line (4).
#include "components/mail/encoder_codecs.h"
#include "components/mail/jis_text.h"
#include "platform/win32/codepage.h"

namespace dorvane::components {

namespace {

// Indexed by a 6-bit value, so entry 63 is '/', which the modified form writes as ','.
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Text of `codePage` into UTF-16 units held in `wide` (two bytes each). 0 or 200.
int32_t toWide(uint32_t codePage, const char* text, int32_t n, StringBuffer& wide) noexcept {
    wide.clear();
    if (n <= 0) return 0;
    // The first call only measures: with a null output it returns the number of UTF-16 units
    // needed.
    const int units = win32::MultiByteToWideChar(codePage, 0, text, n, nullptr, 0);
    // A conversion that fails leaves `wide` empty and still reports 0, so the caller writes
    // nothing for that text.
    if (units <= 0) return 0;
    if (wide.setLength(units * 2) != 0) return 200;
    win32::MultiByteToWideChar(codePage, 0, text, n, reinterpret_cast<char16_t*>(wide.data()), units);
    return 0;
}

// UTF-16 units to `codePage`, written to the target.
int32_t writeFromWide(uint32_t codePage, const char16_t* units, int32_t count, DataStream& target) noexcept {
    if (count <= 0) return 0;
    const int size = win32::WideCharToMultiByte(codePage, 0, units, count, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return 0;
    StringBuffer text;
    if (text.setLength(size) != 0) return 200;
    win32::WideCharToMultiByte(codePage, 0, units, count, text.data(), size, nullptr, nullptr);
    return target.writeText(text.data(), size);
}

bool isUtf7Direct(char16_t c, bool modified) noexcept {
    // The modified form writes every printable ASCII character directly except '&', its shift; the
    // standard form only letters, digits, the listed punctuation and white space, so for example
    // '!' goes into a base64 run.
    if (modified) return c >= 0x20 && c <= 0x7E && c != '&';
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '\'':
        case '(':
        case ')':
        case ',':
        case '-':
        case '.':
        case '/':
        case ':':
        case '?':
        case ' ':
        case '\t':
        case '\r':
        case '\n':
            return true;
        default:
            return false;
    }
}

int32_t utf7Value(uint8_t c, bool modified) noexcept {
    // A base64 digit's 6-bit value, for example 'a' is 26 and '9' is 61; -1 for anything else,
    // which ends a run in the decoder.
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == (modified ? ',' : '/')) return 63;
    return -1;
}

}  // namespace

int32_t encodeUtf7Stream(DataStream& source, DataStream& target, uint32_t codePage, bool modified) noexcept {
    StringBuffer input;
    StringBuffer wide;
    // A memory failure in either step is reported as 200; read errors come out of codecStreamError
    // next.
    if (readAll(source, input) != 0 || toWide(codePage, input.data(), input.length(), wide) != 0) return 200;
    const int32_t error = codecStreamError(source, target);
    if (error != 0) return error;
    const char shift = modified ? '&' : '+';
    const char16_t* units = reinterpret_cast<const char16_t*>(wide.data());
    const int32_t count = wide.length() / 2;
    StringBuffer out;
    int32_t code = 0;
    for (int32_t i = 0; i < count && code == 0;) {
        const char16_t c = units[i];
        // The shift character itself becomes shift and '-', so "+" is written "+-" ("&-" in the
        // modified form).
        if (c == static_cast<char16_t>(shift)) {
            const char escaped[2] = {shift, '-'};
            code = out.append(escaped, 2);
            ++i;
            continue;
        }
        if (isUtf7Direct(c, modified)) {
            const char byte = static_cast<char>(c);
            code = out.append(&byte, 1);
            ++i;
            continue;
        }
        // A run of characters that are not written directly: their UTF-16 big-endian bytes in base64.
        code = out.append(&shift, 1);
        // The run takes 16 bits per unit and writes each 6-bit digit as soon as it is complete;
        // fewer than 6 bits stay pending between units.
        uint32_t bits = 0;
        int32_t bitCount = 0;
        for (; i < count && code == 0 && !isUtf7Direct(units[i], modified) &&
               units[i] != static_cast<char16_t>(shift);
             ++i) {
            bits = bits << 16 | units[i];
            bitCount += 16;
            while (bitCount >= 6 && code == 0) {
                bitCount -= 6;
                char digit = kBase64[(bits >> bitCount) & 63];
                if (modified && digit == '/') digit = ',';
                code = out.append(&digit, 1);
            }
        }
        if (bitCount > 0 && code == 0) {
            // Leftover bits are padded with zeros to one digit. For 'é' (0x00E9) the digits are
            // 'A' (0) and 'O' (14), then 4 bits 1001 padded to 100100 = 36, 'k', giving "+AOk-".
            char digit = kBase64[(bits << (6 - bitCount)) & 63];
            if (modified && digit == '/') digit = ',';
            code = out.append(&digit, 1);
        }
        // Every run is closed with '-', so a following '-' or letter is never read as a digit.
        if (code == 0) code = out.append("-", 1);
    }
    if (code != 0) return code;
    if (out.length() > 0) target.writeText(out.data(), out.length());
    return codecStreamError(source, target);
}

int32_t decodeUtf7Stream(DataStream& source, DataStream& target, uint32_t codePage, bool modified) noexcept {
    const uint8_t shift = modified ? '&' : '+';
    StringBuffer run;  // UTF-16 units of the current run
    bool inRun = false;
    bool runStart = false;  // just after the shift character
    uint32_t bits = 0;
    int32_t bitCount = 0;
    char block[1024];
    int32_t code = 0;
    auto endRun = [&]() {
        inRun = false;
        bitCount = 0;  // bits that do not make a whole unit are padding
        const int32_t written =
            writeFromWide(codePage, reinterpret_cast<const char16_t*>(run.data()), run.length() / 2, target);
        run.clear();
        return written;
    };
    for (;;) {
        const int32_t n = source.read(block, sizeof block);
        if (n <= 0 || code != 0) break;
        for (int32_t i = 0; i < n && code == 0; ++i) {
            const uint8_t c = static_cast<uint8_t>(block[i]) & 0x7F;
            if (inRun) {
                const int32_t v = utf7Value(c, modified);
                if (v >= 0) {
                    runStart = false;
                    bits = bits << 6 | static_cast<uint32_t>(v);
                    bitCount += 6;
                    // Every 16 bits complete one UTF-16 unit: "AOk" gives 18 bits, the unit 0xE9,
                    // and 2 bits left over.
                    if (bitCount >= 16) {
                        bitCount -= 16;
                        const char16_t unit = static_cast<char16_t>(bits >> bitCount);
                        code = run.append(&unit, 2);
                    }
                    continue;
                }
                // A '-' right after the shift ("+-") is the escaped shift, written literally
                // rather than as an empty run.
                const bool escapedShift = runStart && c == '-';
                // Any non-digit ends the run, and its units are converted and written before
                // anything that follows.
                code = endRun();
                if (escapedShift) {
                    const char byte = static_cast<char>(shift);
                    if (code == 0) code = target.writeText(&byte, 1);
                    continue;
                }
                if (c == '-') continue;  // the run's explicit end
                // Any other character ends the run and stands for itself.
            }
            // This is reached outside a run or with the character that ended one, so "+AOk+AOk"
            // opens a second run at once.
            if (c == shift) {
                inRun = runStart = true;
                bits = 0;
                bitCount = 0;
                continue;
            }
            const char byte = static_cast<char>(c);
            code = target.writeText(&byte, 1);
        }
    }
    // A run still open at the end of the input is written as if it were closed.
    if (inRun && code == 0) code = endRun();
    if (code == 200) return 200;
    return codecStreamError(source, target);
}

namespace {

// Moves an incomplete UTF-8 sequence at the end of `line` into `carry`, so a piece of a long line never ends
// inside a character.
void keepIncompleteUtf8(StringBuffer& line, StringBuffer& carry) noexcept {
    const int32_t n = line.length();
    const uint8_t* bytes = line.bytes();
    int32_t start = n;
    while (start > 0 && n - start < 4 && (bytes[start - 1] & 0xC0) == 0x80) --start;
    if (start == 0) return;
    const uint8_t lead = bytes[start - 1];
    // The sequence length comes from the lead byte: 0xF0 and above means 4, 0xE0 means 3, 0xC0
    // means 2.
    const int32_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // An ASCII lead or a complete sequence needs nothing carried. A piece ending in 0xE3 0x81 has
    // 2 of 3 bytes, so both bytes move to `carry`.
    if (lead < 0xC0 || n - (start - 1) >= need) return;
    carry.assign(bytes + start - 1, n - (start - 1));
    line.setLength(start - 1);
}

}  // namespace

int32_t convertUtf8Stream(DataStream& source, DataStream& target, uint32_t codePage, bool toUtf8) noexcept {
    const uint32_t from = toUtf8 ? codePage : win32::CP_UTF8;
    const uint32_t to = toUtf8 ? win32::CP_UTF8 : codePage;
    // The local code pages are UTF-8 too.
    const bool fromUtf8 = from == win32::CP_UTF8 || from == win32::CP_ACP || from == win32::CP_OEMCP ||
                          from == win32::CP_THREAD_ACP;
    StringBuffer line;
    StringBuffer carry;
    StringBuffer wide;
    char chunk[1024];
    for (;;) {
        // A piece that does not end in LF is part of a longer line, or the end of the input.
        const int32_t n = source.readLine(chunk, sizeof chunk);
        if (n <= 0) break;
        line.clear();
        // Bytes held back from the previous piece go first, so a split character is whole again.
        if (line.appendBuffer(carry) != 0 || line.append(chunk, n) != 0) return 200;
        carry.clear();
        // Only UTF-8 input has a trailing partial character held back.
        if (chunk[n - 1] != '\n' && fromUtf8) keepIncompleteUtf8(line, carry);
        if (toWide(from, line.data(), line.length(), wide) != 0) return 200;
        const int32_t written =
            writeFromWide(to, reinterpret_cast<const char16_t*>(wide.data()), wide.length() / 2, target);
        if (written == 200) return 200;
        if (written != 0) break;
    }
    // Bytes still carried at the end are an incomplete final character; they are converted and
    // written anyway.
    if (carry.length() > 0 && toWide(from, carry.data(), carry.length(), wide) == 0)
        writeFromWide(to, reinterpret_cast<const char16_t*>(wide.data()), wide.length() / 2, target);
    return codecStreamError(source, target);
}

int32_t convertJisStream(DataStream& source, DataStream& target, bool toJis) noexcept {
    StringBuffer line;
    StringBuffer converted;
    for (;;) {
        line.clear();
        int32_t code = 0;
        // The line is read whole, however long, so a character or escape sequence is never split
        // between conversions.
        const int32_t n = readWholeLine(source, line, code);
        if (code != 0) return code;
        if (n <= 0) break;
        converted.clear();
        code = toJis ? sjisTextToJis(line.data(), n, converted) : jisTextToSjis(line.data(), n, converted);
        if (code != 0) return code;
        if (converted.length() > 0 && target.writeText(converted.data(), converted.length()) != 0) break;
    }
    return codecStreamError(source, target);
}

}  // namespace dorvane::components
