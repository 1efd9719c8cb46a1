// Base64 (format 1 and the MIME builder) and base32 (format 13) between streams.
#include <cstring>

#include "components/mail/encoder_codecs.h"

namespace dorvane::components {

namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr char kBase32Hex[] = "0123456789ABCDEFGHIJKLMNOPQRSTUV";
constexpr int32_t kBase64LineBytes = 54;  // 72 characters a line
constexpr int32_t kBase32BlockBytes = 60;
constexpr int32_t kDecodeLine = 1022;  // lines of up to 1021 characters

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

int32_t encodeBase64Block(const uint8_t* in, int32_t n, bool padding, char* out) noexcept {
    int32_t o = 0;
    int32_t i = 0;
    for (; i + 3 <= n; i += 3) {
        const uint32_t v = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8 | in[i + 2];
        out[o++] = kBase64[v >> 18];
        out[o++] = kBase64[(v >> 12) & 63];
        out[o++] = kBase64[(v >> 6) & 63];
        out[o++] = kBase64[v & 63];
    }
    if (i < n) {
        const uint32_t v = uint32_t{in[i]} << 16 | (i + 1 < n ? uint32_t{in[i + 1]} << 8 : 0);
        out[o++] = kBase64[v >> 18];
        out[o++] = kBase64[(v >> 12) & 63];
        if (i + 1 < n)
            out[o++] = kBase64[(v >> 6) & 63];
        else if (padding)
            out[o++] = '=';
        if (padding) out[o++] = '=';
    }
    return o;
}

}  // namespace

int32_t encodeBase64Stream(DataStream& source, DataStream& target, uint32_t maxFileSize, bool lineBreak,
                           bool padding, PartFileStream* parts) noexcept {
    uint8_t line[kBase64LineBytes];
    char text[80];
    int32_t n = readFull(source, reinterpret_cast<char*>(line), kBase64LineBytes);
    while (n > 0) {
        if (writeBytes(target, text, encodeBase64Block(line, n, padding, text)) != 0) break;
        n = readFull(source, reinterpret_cast<char*>(line), kBase64LineBytes);
        if (n <= 0) break;
        // The line break belongs to the line it ends, so a part file never starts with one.
        if (lineBreak && target.writeText("\r\n", 2) != 0) break;
        if (parts != nullptr && maxFileSize > 0 && parts->partBytes() + 76 > maxFileSize &&
            parts->nextPart() != 0)
            break;
    }
    return codecStreamError(source, target);
}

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
    if (carried >= 2) {
        char tail[2] = {static_cast<char>(carry[0] << 2 | carry[1] >> 4),
                        static_cast<char>(carry[1] << 4 | carry[2] >> 2)};
        writeBytes(target, tail, carried - 1);
    }
    return codecStreamError(source, target);
}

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
            for (int32_t k = 0; k < 5; ++k) v = v << 8 | (k < take ? block[i + k] : 0);
            // Characters that carry input bits: 2, 4, 5, 7 or 8 for 1 .. 5 bytes.
            static constexpr int32_t kUsed[6] = {0, 2, 4, 5, 7, 8};
            for (int32_t k = 0; k < 8; ++k)
                text[o++] = k < kUsed[take] ? alphabet[(v >> (35 - 5 * k)) & 31] : '=';
        }
        if (writeBytes(target, text, o) != 0) break;
        if (n < kBase32BlockBytes) break;
        if (parts != nullptr && maxFileSize > 0 && parts->partBytes() > maxFileSize && parts->nextPart() != 0)
            break;
    }
    return codecStreamError(source, target);
}

int32_t decodeBase32Stream(DataStream& source, DataStream& target, bool extendedHex) noexcept {
    char line[kDecodeLine];
    uint8_t group[8];
    int32_t carried = 0;
    char out[kDecodeLine];
    auto flushGroup = [&](int32_t count, char* to) {
        uint64_t v = 0;
        for (int32_t k = 0; k < 8; ++k) v = v << 5 | (k < count ? group[k] : 0);
        static constexpr int32_t kBytes[9] = {0, 0, 1, 1, 2, 3, 3, 4, 5};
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
    if (carried > 0) {
        char tail[5];
        writeBytes(target, tail, flushGroup(carried, tail));
    }
    return codecStreamError(source, target);
}

}  // namespace dorvane::components
