// Base64 (format 1 and the MIME builder) and base32 (format 13) between streams.
#include <cstring>

#include "components/mail/encoder_codecs.h"

namespace dorvane::components {

namespace {

// Standard base64 alphabet indexed by 6-bit value. base64Value() is its inverse, returning -1 for
// '=' and for any other character.
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr char kBase32Hex[] = "0123456789ABCDEFGHIJKLMNOPQRSTUV";
// 54 bytes make 18 groups of three, which is 72 characters.
constexpr int32_t kBase64LineBytes = 54;  // 72 characters a line
// 128 lines, that is 6912 bytes, are read at a time when output is not split.
constexpr int32_t kBase64BlockBytes = 128 * kBase64LineBytes;
// 12 five-byte groups, which encode to 96 characters.
constexpr int32_t kBase32BlockBytes = 60;
// Buffer size for one read line when decoding.
constexpr int32_t kDecodeLine = 1022;  // lines of up to 1021 characters

// Zero-length writes are skipped, so a line of padding alone writes nothing.
int32_t writeBytes(DataStream& target, const char* bytes, int32_t n) noexcept {
    return n > 0 ? target.writeText(bytes, n) : 0;
}

int32_t base64Value(uint8_t c) noexcept {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Extended hex accepts 0-9 then A-V, and the standard alphabet accepts A-Z then 2-7. Lowercase and
// '=' are -1 in both.
int32_t base32Value(uint8_t c, bool extendedHex) noexcept {
    if (extendedHex) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'V') return c - 'A' + 10;
        return -1;
    }
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= '2' && c <= '7') return c - '2' + 26;
    return -1;
}

// The two characters of every 12-bit value: a group of three bytes takes two look-ups.
struct Base64Pairs {
    char text[4096 * 2];
};
// Built at compile time: entry v holds kBase64[v >> 6] then kBase64[v & 63]. For example v = 4095
// gives "//" and v = 0 gives "AA".
constexpr Base64Pairs makeBase64Pairs() noexcept {
    Base64Pairs pairs{};
    for (int32_t v = 0; v < 4096; ++v) {
        pairs.text[2 * v] = kBase64[v >> 6];
        pairs.text[2 * v + 1] = kBase64[v & 63];
    }
    return pairs;
}
constexpr Base64Pairs kBase64Pairs = makeBase64Pairs();

// Eight characters of six bytes, taken from the top of the eight bytes at `in` read big-endian (the two
// bytes past the six are read, never used).
inline void encodeBase64Six(const uint8_t* in, char* out) noexcept {
    uint64_t v;
    // After the swap the four 12-bit slices are taken from bits 63..52, 51..40, 39..28 and 27..16;
    // the low 16 bits are never used.
    std::memcpy(&v, in, 8);
    v = __builtin_bswap64(v);
    std::memcpy(out, kBase64Pairs.text + 2 * (v >> 52), 2);
    std::memcpy(out + 2, kBase64Pairs.text + 2 * ((v >> 40) & 0xFFF), 2);
    std::memcpy(out + 4, kBase64Pairs.text + 2 * ((v >> 28) & 0xFFF), 2);
    std::memcpy(out + 6, kBase64Pairs.text + 2 * ((v >> 16) & 0xFFF), 2);
}

// One line of up to 54 bytes: its characters. `in` may be read up to 2 bytes past n.
int32_t encodeBase64Line(const uint8_t* in, int32_t n, bool padding, char* out) noexcept {
    char* o = out;
    int32_t i = 0;
    // A full line takes nine steps of six bytes each and always yields 72 characters. Padding
    // cannot apply here because 54 is a multiple of three.
    if (n == kBase64LineBytes) {
        for (; i < kBase64LineBytes; i += 6, o += 8) encodeBase64Six(in + i, o);
        return static_cast<int32_t>(o - out);
    }
    for (; i + 3 <= n; i += 3, o += 4) {
        const uint32_t v = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8 | in[i + 2];
        std::memcpy(o, kBase64Pairs.text + 2 * (v >> 12), 2);
        std::memcpy(o + 2, kBase64Pairs.text + 2 * (v & 0xFFF), 2);
    }
    // Tail handling: 1 leftover byte gives 2 characters plus "==", and 2 leftover bytes give 3
    // characters plus "=". Without padding they give 2 or 3 characters only.
    if (i < n) {
        const uint32_t v = uint32_t{in[i]} << 16 | (i + 1 < n ? uint32_t{in[i + 1]} << 8 : 0);
        *o++ = kBase64[v >> 18];
        *o++ = kBase64[(v >> 12) & 63];
        if (i + 1 < n)
            *o++ = kBase64[(v >> 6) & 63];
        else if (padding)
            *o++ = '=';
        if (padding) *o++ = '=';
    }
    return static_cast<int32_t>(o - out);
}

// The lines of n bytes (`in` readable up to 2 bytes past them), CR LF between them (and before the first with
// `breakFirst`) when `lineBreak`.
int32_t encodeBase64Lines(const uint8_t* in, int32_t n, bool lineBreak, bool breakFirst, bool padding,
                          char* out) noexcept {
    // Example: n = 108 with lineBreak set and breakFirst clear gives 72 characters, CR LF, then 72
    // more, 146 in all.
    int32_t o = 0;
    for (int32_t i = 0; i < n; i += kBase64LineBytes) {
        if (lineBreak && (i > 0 || breakFirst)) {
            out[o++] = '\r';
            out[o++] = '\n';
        }
        const int32_t take = n - i < kBase64LineBytes ? n - i : kBase64LineBytes;
        o += encodeBase64Line(in + i, take, padding, out + o);
    }
    return o;
}

}  // namespace

int32_t encodeBase64Stream(DataStream& source, DataStream& target, uint32_t maxFileSize, bool lineBreak,
                           bool padding, PartFileStream* parts) noexcept {
    // Split output checks its part before every line, so it goes a line at a time; else whole blocks.
    const bool splitting = parts != nullptr && maxFileSize > 0;
    const int32_t blockBytes = splitting ? kBase64LineBytes : kBase64BlockBytes;
    uint8_t block[kBase64BlockBytes + 2] = {};  // a full line's last six bytes are read as eight
    // Room for 128 lines of 72 characters, each with a CR LF.
    char text[kBase64BlockBytes / kBase64LineBytes * 74];
    bool first = true;
    for (;;) {
        const int32_t n = readFull(source, reinterpret_cast<char*>(block), blockBytes);
        if (n <= 0) break;
        bool breakFirst = lineBreak && !first;
        if (splitting && !first) {
            // The line break belongs to the line it ends, so a part file never starts with one.
            if (lineBreak && target.writeText("\r\n", 2) != 0) break;
            breakFirst = false;
            // When partBytes + 76 would exceed maxFileSize, the next part is opened before the
            // line is written. A failed nextPart ends the loop, and codecStreamError reports it.
            if (parts->partBytes() + 76 > maxFileSize && parts->nextPart() != 0) break;
        }
        first = false;
        // A write error only breaks the loop; the error is reported from the streams.
        if (writeBytes(target, text, encodeBase64Lines(block, n, lineBreak, breakFirst, padding, text)) != 0)
            break;
    }
    return codecStreamError(source, target);
}

// Decodes line by line: leading blanks are skipped and trailing non-alphabet characters such as
// '=' are trimmed. carry holds up to three 6-bit values across lines, so a quartet may span a line
// end.
int32_t decodeBase64Stream(DataStream& source, DataStream& target, bool requireBase64Chars) noexcept {
    char line[kDecodeLine];
    uint8_t carry[4];
    int32_t carried = 0;
    char out[kDecodeLine];
    for (;;) {
        int32_t n = source.readLine(line, kDecodeLine);
        if (n <= 0) break;
        int32_t start = 0;
        while (start < n && (line[start] == ' ' || line[start] == '\t')) ++start;
        while (n > start && base64Value(static_cast<uint8_t>(line[n - 1])) < 0) --n;
        int32_t o = 0;
        for (int32_t i = start; i < n; ++i) {
            const uint8_t c = static_cast<uint8_t>(line[i]);
            const int32_t v = base64Value(c);
            if (v < 0) {
                // Inside a line, only blanks may be skipped when requireBase64Chars is set; any
                // other stray character fails with 26. When it is clear, stray characters are
                // dropped.
                if (requireBase64Chars && c != ' ' && c != '\t') return 26;
                continue;
            }
            carry[carried++] = static_cast<uint8_t>(v);
            if (carried == 4) {
                out[o++] = static_cast<char>(carry[0] << 2 | carry[1] >> 4);
                out[o++] = static_cast<char>(carry[1] << 4 | carry[2] >> 2);
                out[o++] = static_cast<char>(carry[2] << 6 | carry[3]);
                carried = 0;
            }
        }
        if (writeBytes(target, out, o) != 0) return codecStreamError(source, target);
    }
    // Leftover values: 2 give 1 byte and 3 give 2 bytes. A single leftover value carries too few
    // bits and is dropped.
    if (carried >= 2) {
        char tail[2] = {static_cast<char>(carry[0] << 2 | carry[1] >> 4),
                        static_cast<char>(carry[1] << 4 | carry[2] >> 2)};
        writeBytes(target, tail, carried - 1);
    }
    return codecStreamError(source, target);
}

// Reads 60-byte blocks and encodes each five-byte group as 8 characters, padding with '='.
// Example: a final single byte gives 2 characters plus six '='. No line breaks are written.
int32_t encodeBase32Stream(DataStream& source, DataStream& target, bool extendedHex, uint32_t maxFileSize,
                           PartFileStream* parts) noexcept {
    const char* alphabet = extendedHex ? kBase32Hex : kBase32;
    uint8_t block[kBase32BlockBytes];
    char text[kBase32BlockBytes / 5 * 8];
    for (;;) {
        const int32_t n = readFull(source, reinterpret_cast<char*>(block), kBase32BlockBytes);
        if (n <= 0) break;
        int32_t o = 0;
        for (int32_t i = 0; i < n; i += 5) {
            const int32_t take = n - i < 5 ? n - i : 5;
            uint64_t v = 0;
            // The group fills the low 40 bits of v, and character k takes bits 39-5k down to
            // 35-5k.
            for (int32_t k = 0; k < 5; ++k) v = v << 8 | (k < take ? block[i + k] : 0);
            // Characters that carry input bits: 2, 4, 5, 7 or 8 for 1 .. 5 bytes.
            static constexpr int32_t kUsed[6] = {0, 2, 4, 5, 7, 8};
            for (int32_t k = 0; k < 8; ++k)
                text[o++] = k < kUsed[take] ? alphabet[(v >> (35 - 5 * k)) & 31] : '=';
        }
        if (writeBytes(target, text, o) != 0) break;
        // A short block means the source is exhausted, so no further read is made.
        if (n < kBase32BlockBytes) break;
        // The part switch is checked only after a block is written, so a part can pass maxFileSize
        // by up to one 96-character block.
        if (parts != nullptr && maxFileSize > 0 && parts->partBytes() > maxFileSize && parts->nextPart() != 0)
            break;
    }
    return codecStreamError(source, target);
}

// Mirrors the base64 decoder, with 8-value groups carried across lines. Characters outside the
// alphabet are skipped without any error.
int32_t decodeBase32Stream(DataStream& source, DataStream& target, bool extendedHex) noexcept {
    char line[kDecodeLine];
    uint8_t group[8];
    int32_t carried = 0;
    char out[kDecodeLine];
    auto flushGroup = [&](int32_t count, char* to) {
        uint64_t v = 0;
        for (int32_t k = 0; k < 8; ++k) v = v << 5 | (k < count ? group[k] : 0);
        // Bytes recoverable from count values: 2 give 1, 4 give 2, 5 give 3, 7 give 4 and 8 give
        // 5.
        static constexpr int32_t kBytes[9] = {0, 0, 1, 1, 2, 3, 3, 4, 5};
        // v holds 40 bits in its low end, so byte k is v >> (32 - 8k); for example byte 0 is bits
        // 39..32.
        for (int32_t k = 0; k < kBytes[count]; ++k) to[k] = static_cast<char>(v >> (32 - 8 * k));
        return kBytes[count];
    };
    for (;;) {
        int32_t n = source.readLine(line, kDecodeLine);
        if (n <= 0) break;
        int32_t start = 0;
        while (start < n && (line[start] == ' ' || line[start] == '\t')) ++start;
        while (n > start && base32Value(static_cast<uint8_t>(line[n - 1]), extendedHex) < 0) --n;
        int32_t o = 0;
        for (int32_t i = start; i < n; ++i) {
            const int32_t v = base32Value(static_cast<uint8_t>(line[i]), extendedHex);
            if (v < 0) continue;
            group[carried++] = static_cast<uint8_t>(v);
            if (carried == 8) {
                o += flushGroup(8, out + o);
                carried = 0;
            }
        }
        if (writeBytes(target, out, o) != 0) return codecStreamError(source, target);
    }
    // A leftover partial group is decoded by flushGroup. A single value yields 0 bytes, so nothing
    // is written for it.
    if (carried > 0) {
        char tail[5];
        writeBytes(target, tail, flushGroup(carried, tail));
    }
    return codecStreamError(source, target);
}

}  // namespace dorvane::components
