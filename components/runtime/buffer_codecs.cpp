/*
 * Implements the byte codecs behind the encodings in one measure-then-write shape: encoders count
 * their output through a Sink that writes only when given a buffer, so one loop both sizes and
 * fills the result. Decoders shrink their input in place, because no decoded form is longer than
 * what was read. encodedWords reuses base64Encode for each word it emits.
 */
#include "components/runtime/buffer_codecs.h"

#include <cstring>

#include "components/runtime/text_helpers.h"

namespace dorvane::components::codecs {
namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kHexDigits[] = "0123456789abcdef";
constexpr uint8_t kSkip = 0xFF;

// Reverse table built at compile time: every byte outside the 64-character alphabet maps to kSkip,
// which the decoder ignores, so CR LF between groups passes unnoticed.
struct Base64Table {
    uint8_t value[256];
    constexpr Base64Table() : value() {
        for (int i = 0; i < 256; ++i) value[i] = kSkip;
        for (int i = 0; i < 64; ++i) value[uint8_t(kBase64Alphabet[i])] = uint8_t(i);
    }
};
constexpr Base64Table kBase64Table;

// Writes when out is set; always counts.
struct Sink {
    char* out;
    int64_t count = 0;
    void put(char c) {
        if (out) out[count] = c;
        ++count;
    }
    void put(const char* s, int64_t n) {
        if (out) std::memcpy(out + count, s, size_t(n));
        count += n;
    }
};

}  // namespace

int64_t base64Encode(const uint8_t* in, int32_t n, int32_t bytesPerLine, char* out) noexcept {
    if (n <= 0) return 0;
    if (!out) {  // measured without a pass: line widths are multiples of 3, so each break precedes a group
        // Example: n = 100 and bytesPerLine = 57 give 34 groups, 136 characters, plus (100 - 1) /
        // 57 = 1 break, so 138 in all; the write loop emits that one break at i = 57.
        const int64_t breaks = bytesPerLine > 0 ? (int64_t(n) - 1) / bytesPerLine : 0;
        return (int64_t(n) + 2) / 3 * 4 + 2 * breaks;
    }
    Sink sink{out};
    for (int32_t i = 0; i < n; i += 3) {
        if (bytesPerLine > 0 && i > 0 && i % bytesPerLine == 0) sink.put("\r\n", 2);
        const int32_t left = n - i;
        // Missing bytes of a final group count as zero and their characters become '='; the single
        // byte 0x4D gives group 0x4D0000, indices 19 and 16, so "TQ==".
        const uint32_t group = uint32_t(in[i]) << 16 | (left > 1 ? uint32_t(in[i + 1]) << 8 : 0) |
                               (left > 2 ? uint32_t(in[i + 2]) : 0);
        sink.put(kBase64Alphabet[(group >> 18) & 63]);
        sink.put(kBase64Alphabet[(group >> 12) & 63]);
        sink.put(left > 1 ? kBase64Alphabet[(group >> 6) & 63] : '=');
        sink.put(left > 2 ? kBase64Alphabet[group & 63] : '=');
    }
    return sink.count;
}

int32_t base64DecodeInPlace(char* text, int32_t n) noexcept {
    int32_t written = 0;
    uint32_t group = 0;
    int held = 0;  // characters of the current group
    for (int32_t i = 0; i < n; ++i) {
        const char c = text[i];
        if (c == '=') {
            // Complete bytes of the partial group, and one more for a lone character.
            if (held == 1) text[written++] = char(group << 2);
            if (held >= 2) text[written++] = char(group >> (held == 2 ? 4 : 10));
            if (held == 3) text[written++] = char(group >> 2);
            return written;
        }
        const uint8_t v = kBase64Table.value[uint8_t(c)];
        // Writing in place works because four characters read yield at most three bytes, so the
        // write index never overtakes the read index.
        if (v == kSkip) continue;
        group = group << 6 | v;
        if (++held == 4) {
            text[written++] = char(group >> 16);
            text[written++] = char(group >> 8);
            text[written++] = char(group);
            group = 0;
            held = 0;
        }
    }
    // Without padding, a trailing group of two or three characters still yields one or two bytes,
    // but a lone trailing character gives nothing.
    if (held >= 2) text[written++] = char(group >> (held == 2 ? 4 : 10));
    if (held == 3) text[written++] = char(group >> 2);
    return written;
}

int32_t quotedPrintableDecodeInPlace(char* text, int32_t n) noexcept {
    int32_t written = 0;
    for (int32_t i = 0; i < n; ++i) {
        if (text[i] != '=') {
            text[written++] = text[i];
        } else if (i + 1 >= n) {
            // a final "=" is dropped
        } else if (i + 2 < n && isHexDigit(text[i + 1]) && isHexDigit(text[i + 2])) {
            text[written++] = char(hexPairToByte(text + i + 1));
            i += 2;
        } else {
            text[written++] = '=';
            text[written++] = text[i + 1];
            ++i;
        }
    }
    return written;
}

int64_t hexEncode(const uint8_t* in, int32_t n, char* out) noexcept {
    if (!out) return n > 0 ? int64_t(n) * 2 : 0;
    Sink sink{out};
    for (int32_t i = 0; i < n; ++i) {
        sink.put(kHexDigits[in[i] >> 4]);
        sink.put(kHexDigits[in[i] & 15]);
    }
    return sink.count;
}

int64_t hexDecode(const char* text, char* out) noexcept {
    Sink sink{out};
    // Testing p[1] stops after an odd final digit, so the loop never steps past the terminator.
    for (const char* p = text; *p; p += 2) {
        sink.put(char(hexPairToByte(p)));  // a lone last digit pairs with the zero byte and gives 0xFF
        if (!p[1]) break;
    }
    return sink.count;
}

int64_t fold(const char* in, int32_t n, int32_t width, char* out) noexcept {
    Sink sink{out};
    // budget counts characters left on the line. At 1 or less, the next blank becomes CR LF and a
    // space, or a comma is kept and then followed by them. Width 3 turns "ab cd" into "ab\r\n cd".
    // Input CR and LF become spaces, so old breaks are refolded.
    int32_t budget = width;
    for (int32_t i = 0; i < n; ++i) {
        char c = in[i];
        if (c == '\r' || c == '\n') c = ' ';
        const bool last = i == n - 1;
        if (budget <= 1 && (c == ' ' || c == '\t')) {
            if (last) break;
            sink.put("\r\n ", 3);
            budget = width;
        } else if (budget <= 1 && c == ',') {
            sink.put(',');
            if (last) break;
            sink.put("\r\n ", 3);
            budget = width;
        } else {
            sink.put(c);
            --budget;
        }
    }
    return sink.count;
}

int64_t dotStuff(const char* in, int32_t n, char* out) noexcept {
    Sink sink{out};
    for (int32_t i = 0; i < n; ++i) {
        if (in[i] == '.' && (i == 0 || in[i - 1] == '\n')) sink.put('.');
        sink.put(in[i]);
    }
    return sink.count;
}

int64_t encodedWords(const char* in, int32_t n, const char* charset, int32_t charsetLength,
                     char* out) noexcept {
    Sink sink{out};
    // A charset name of 64 characters or more would leave no room for text; one byte per word still ends.
    int32_t chunk = (192 - 3 * charsetLength) / 4;
    if (chunk < 1) chunk = 1;
    // Example: a 5-character charset gives (192 - 15) / 4 = 44 bytes per word, which is 60 Base64
    // characters and 72 characters with the markers.
    for (int32_t start = 0; start < n; start += chunk) {
        const int32_t size = n - start < chunk ? n - start : chunk;
        if (start > 0) sink.put("\r\n ", 3);
        sink.put("=?", 2);
        sink.put(charset, charsetLength);
        sink.put("?B?", 3);
        // The Base64 text goes straight into out at the current count, or is only measured when
        // out is null; the count is advanced here because that text bypasses the Sink.
        sink.count += base64Encode(reinterpret_cast<const uint8_t*>(in) + start, size, 0,
                                   out ? out + sink.count : nullptr);
        sink.put("?=", 2);
    }
    return sink.count;
}

}  // namespace dorvane::components::codecs
