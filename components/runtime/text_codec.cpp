/*
 * Helpers for text encoding and decoding: a running CRC-32 over a byte table, error texts for
 * numbered codes, hex digits, output size estimates that must fit in 32 bits, a block copy between
 * DataStreams, path and record walking, byte-class tests, and the arithmetic between Shift_JIS and
 * JIS code pairs, including the folding of half-width kana with their voicing marks. Only
 * RunningCrc32 keeps a value between calls, and the other functions hold no state. The size
 * functions report failure as 200 and write through their out parameter only on success.
 */
#include "components/runtime/text_codec.h"

#include <cstring>

#include "components/runtime/data_stream.h"
#include "platform/win32/crc32.h"

namespace dorvane::components {

namespace {

constexpr int32_t kOutOfMemory = 200;

// Narrows a 64-bit size to uint32_t and leaves out untouched when the value does not fit.
int32_t fit(uint64_t value, uint32_t& out) noexcept {
    if (value > 0xFFFFFFFFull) return kOutOfMemory;
    out = static_cast<uint32_t>(value);
    return 0;
}

// Full-width Shift_JIS characters of the half-width katakana 0xA1..0xDF (JIS X 0201 to JIS X 0208).
constexpr uint16_t kFullWidthKana[63] = {
    0x8142, 0x8175, 0x8176, 0x8141, 0x8145, 0x8392, 0x8340, 0x8342, 0x8344, 0x8346, 0x8348, 0x8383, 0x8385,
    0x8387, 0x8362, 0x815B, 0x8341, 0x8343, 0x8345, 0x8347, 0x8349, 0x834A, 0x834C, 0x834E, 0x8350, 0x8352,
    0x8354, 0x8356, 0x8358, 0x835A, 0x835C, 0x835E, 0x8360, 0x8363, 0x8365, 0x8367, 0x8369, 0x836A, 0x836B,
    0x836C, 0x836D, 0x836E, 0x8371, 0x8374, 0x8377, 0x837A, 0x837D, 0x837E, 0x8380, 0x8381, 0x8382, 0x8384,
    0x8386, 0x8388, 0x8389, 0x838A, 0x838B, 0x838C, 0x838D, 0x838F, 0x8393, 0x814A, 0x814B};

}  // namespace

// Each object holds its own copy of the table, filled before any update.
RunningCrc32::RunningCrc32() noexcept { std::memcpy(table_, win32::crc32ByteTable(), sizeof table_); }

uint32_t RunningCrc32::update(uint8_t byte) noexcept {
    // value is kept in its final, inverted form between calls, so it can be read after any byte;
    // each step undoes the inversion, folds in one byte starting from the low bits, and inverts
    // again.
    const uint32_t c = ~value;
    value = ~(table_[(c ^ byte) & 0xFF] ^ (c >> 8));
    return value;
}

const char* uuencodeErrorText(int32_t code) noexcept {
    static const char* const kTexts[] = {
        "",
        "Short uuencoded file",
        "The closing `end' was not found",
        "Can't create the file for write (illegal name ?)",
        "Can't open the file for read (doesn't exist?)",
        "Can't read from file",
        "Can't write to file",
        "Please supply a filename for uuencoded data",
        "File exists and Overwrite is set to FALSE.",
        "There's not enough space in output string",
        "The given filenames are insuficent to split all the encoded data",
        "Please supply a filename for the encoded data",
        "Encoded data is required to be written in more than 100 files.",
        "Couldn't write to file. Permission denied.",
        "Couldn't write to file. Media is full!",
        "Too many open files. No more file handles are available; so no more files can be opened.",
        "The given filename doesn't exist",
        "There are no more files where to read from or write to",
        "The starting `begin' was not found. Is this uuencoded data?",
        "The current format does not support decoding.",
        "",
        "Format error when YDecoding.",
        "No '=yend' found when YDecoding.",
        "Escape character found at end of line.",
        "CRC check failed when YDecoding (Corrupt data).",
        "Output buffer length was not calculated.",
        "Invalid character in base64 data.",
    };
    // Codes out of range, negative ones included, give "", and so do codes 0 and 20.
    if (code < 0 || code >= static_cast<int32_t>(sizeof kTexts / sizeof kTexts[0])) return "";
    return kTexts[code];
}

int32_t hexDigitValue(uint8_t c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // -1 marks a byte that is no hex digit, so callers can test for it with < 0.
    return -1;
}

void writeHexByte(DataStream& stream, uint8_t byte) noexcept {
    // Writes upper-case digits, high nibble first: 0x3C writes '3' then 'C'.
    static const char kDigits[] = "0123456789ABCDEF";
    stream.put(static_cast<uint8_t>(kDigits[byte >> 4]));
    stream.put(static_cast<uint8_t>(kDigits[byte & 0x0F]));
}

int32_t encodedSizeEstimate(uint64_t n, const char* name, uint32_t& out) noexcept {
    // Rejecting n above 32 bits keeps n * 63 from overflowing 64 bits.
    if (n > 0xFFFFFFFFull) return kOutOfMemory;
    const uint64_t base = n * 63 / 45;
    // Example: n = 45 gives a base of 63; with the name "a.txt" the estimate is 63 + 5 + 157 =
    // 225, and with no name it is 63 + 1181 = 1244.
    return fit(name != nullptr ? base + std::strlen(name) + 157 : base + 1181, out);
}

int32_t base64EncodedSize(uint64_t n, uint32_t& out) noexcept {
    if (n > 0xFFFFFFFFull) return kOutOfMemory;
    // n / 3 truncates, so a partial last group adds nothing here: n = 100 gives q = 132, plus (136
    // / 72) * 2 = 2 and then 4, for 138 in all.
    const uint64_t q = n / 3 * 4;
    return fit(q + (q + 4) / 72 * 2 + 4, out);
}

int32_t streamBufferSize(uint64_t n, uint32_t& out) noexcept {
    if (n > 0xFFFFFFFFull) return kOutOfMemory;
    const uint64_t size = n * 16 / 15;
    // The result never falls below 1023: n = 959 gives 1022, which is raised to 1023, while n =
    // 960 gives 1024.
    return fit(size < 1023 ? 1023 : size, out);
}

int32_t copyStream(DataStream& source, DataStream& target) noexcept {
    char block[2048];
    int32_t result = 0;
    for (;;) {
        const int32_t got = source.read(block, sizeof block);
        // A zero or negative count ends the copy the same way.
        if (got <= 0) break;
        result = target.writeText(block, got);
        if (result != 0) break;
    }
    // Returns 0 when everything was copied or the source was empty; otherwise it returns the first
    // nonzero write result.
    return result;
}

const char* baseNameOfPath(const char* path) noexcept {
    if (path == nullptr) return nullptr;
    // The local code page is UTF-8, which has no double-byte lead bytes: a "\" byte is always a separator.
    // "/" separates too, so a Linux path's folders never reach a file name.
    const char* base = path;
    // The scan starts at the second byte, so a separator in the first byte never moves base and
    // "/x" comes back whole; the *path test keeps an empty path from reading past its terminator.
    for (const char* p = path + 1; *path != '\0' && *p != '\0'; ++p) {
        // Example: "dir\sub/file.txt" gives "file.txt", and a trailing separator gives the empty
        // string at the end.
        if (*p == '\\' || *p == '/') base = p + 1;
    }
    return base;
}

const uint8_t* skipRecords(const uint8_t* record, int32_t n) noexcept {
    for (int32_t i = 0; i < n && record != nullptr; ++i) {
        uint32_t length = 0;
        // Each record stores its total length, counting from its own start, as 32 bits in host
        // byte order at byte 4; memcpy reads it at any alignment. A null record is returned as is,
        // and n <= 0 returns record unchanged.
        std::memcpy(&length, record + 4, sizeof length);
        record += length;
    }
    return record;
}

bool isLineSpace(uint8_t byte) noexcept {
    return byte == '\t' || byte == '\n' || byte == '\r' || byte == ' ';
}

bool isPlainText(const char* text) noexcept {
    if (text == nullptr) return true;
    for (const auto* p = reinterpret_cast<const uint8_t*>(text); *p != 0; ++p) {
        // Only '\n' and bytes 0x20..0x60 pass, so "ABC 1\n" is plain while lower-case letters,
        // '\t' and '\r' are not; null counts as plain.
        if (*p != '\n' && (*p < 0x20 || *p > 0x60)) return false;
    }
    return true;
}

bool hasHighBitChars(const char* text) noexcept {
    if (text == nullptr) return false;
    for (const auto* p = reinterpret_cast<const uint8_t*>(text); *p != 0; ++p) {
        if (*p >= 0x80) return true;
    }
    return false;
}

// The counted form does not stop at a zero byte and checks all n bytes.
bool hasHighBitChars(const char* text, int32_t n) noexcept {
    for (int32_t i = 0; text != nullptr && i < n; ++i) {
        if (static_cast<uint8_t>(text[i]) >= 0x80) return true;
    }
    return false;
}

int32_t countDotLines(const char* text, int32_t n) noexcept {
    int32_t count = 0;
    bool lineStart = true;
    for (int32_t i = 0; text != nullptr && i < n; ++i) {
        // The first byte counts as a line start, and only '\n' sets lineStart, so a dot after
        // "\r\n" counts too: ".a\n.b" counts 2.
        if (lineStart && text[i] == '.') ++count;
        lineStart = text[i] == '\n';
    }
    return count;
}

bool isNameStartChar(uint8_t byte) noexcept {
    // Bytes from 0xC0 up pass except 0xD7 and 0xF7, while digits, '-' and '.' do not start a name.
    return byte == ':' || byte == '_' || (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
           (byte >= 0xC0 && byte <= 0xD6) || (byte >= 0xD8 && byte <= 0xF6) || byte >= 0xF8;
}

void sjisToJis(uint8_t& first, uint8_t& second) noexcept {
    const int h = first;
    const int l = second;
    // a is 1 when the second byte is below 0x9F, and it picks the odd one of the two rows that a
    // lead byte covers.
    const int a = l < 0x9F ? 1 : 0;
    // Example: the pair 0x82, 0xA0 gives a = 0, a first byte of 2 * 0x12 = 0x24 and a second of
    // 0xA0 - 0x7E = 0x22; the pair 0x81, 0x40 gives 0x21, 0x21.
    first = static_cast<uint8_t>(h < 0xA0 ? 2 * (h - 0x70) - a : 2 * (h - 0xB0) - a);
    // Trail byte 0x7E maps to 0x5F and 0x80 maps to 0x60, so 0x7F is stepped over.
    second = static_cast<uint8_t>(a == 0 ? l - 0x7E : (l >= 0x80 ? l - 0x20 : l - 0x1F));
}

void jisToSjis(uint8_t& first, uint8_t& second) noexcept {
    const int h = first;
    const int l = second;
    // This undoes sjisToJis: 0x24, 0x22 gives 0x82, 0xA0 again, and 0x21, 0x21 gives 0x81, 0x40.
    first = static_cast<uint8_t>(h < 0x5F ? (h + 1) / 2 + 0x70 : (h + 1) / 2 + 0xB0);
    if (h % 2 == 0) {
        second = static_cast<uint8_t>(l + 0x7E);
    } else {
        // For odd rows, second bytes from 0x60 are shifted one further so that 0x7F is skipped:
        // 0x5F gives 0x7E and 0x60 gives 0x80.
        second = static_cast<uint8_t>(l >= 0x60 ? l + 0x20 : l + 0x1F);
    }
}

bool combineHalfwidthKana(const uint8_t* text, uint8_t& first, uint8_t& second) noexcept {
    const uint8_t c = first;
    // text must point at the byte that first came from, with one readable byte after it, while
    // null means no following mark.
    const uint8_t next = text != nullptr ? text[1] : 0;
    // Both mark tests use the original byte c, which is read before first is overwritten below.
    const bool voiced = next == 0xDE && ((c >= 0xB6 && c <= 0xC4) || (c >= 0xCA && c <= 0xCE) || c == 0xB3);
    const bool semiVoiced = next == 0xDF && c >= 0xCA && c <= 0xCE;
    // Bytes outside 0xA1..0xDF pass through unchanged, and then neither mark applies, since both
    // mark ranges lie inside this one.
    if (c >= 0xA1 && c <= 0xDF) {
        const uint16_t full = kFullWidthKana[c - 0xA1];
        first = static_cast<uint8_t>(full >> 8);
        second = static_cast<uint8_t>(full & 0xFF);
    }
    if (voiced) {
        if (first == 0x83 && second == 0x45) {
            // This one mapped pair gets its voiced form from a fixed value instead of the +1 step.
            second = 0x94;
        } else if ((second >= 0x4A && second <= 0x67) || (second >= 0x6E && second <= 0x7A)) {
            // Example: c = 0xCA reads entry 0xCA - 0xA1 = 41; a following 0xDE then adds 1 to the
            // second byte, and a following 0xDF adds 2.
            ++second;
        }
    } else if (semiVoiced && second >= 0x6E && second <= 0x7A) {
        second = static_cast<uint8_t>(second + 2);
    }
    // Returns true when text[1] was folded into the result.
    return voiced || semiVoiced;
}

}  // namespace dorvane::components
