// Quoted-printable (format 2 and the MIME builder) between streams.
#include <cstring>
#include <utility>

#include "components/mail/codec_output.h"
#include "components/mail/encoder_codecs.h"
#include "components/runtime/text_codec.h"

namespace dorvane::components {

namespace {

constexpr int32_t kEncodeLine = 1023;  // lines of up to 1022 bytes
constexpr int32_t kDecodeLine = 1024;  // lines of up to 1023 bytes
constexpr char kUpperHex[] = "0123456789ABCDEF";

// What a byte becomes: kLiteral goes out as it is, kBlank too unless a line end or the end of the data
// follows it (a reader that trims would lose it), kOther is escaped (or is the LF that ends a line).
enum : uint8_t { kOther = 0, kLiteral = 1, kBlank = 2 };
struct ByteClasses {
    uint8_t of[256];
};
constexpr ByteClasses makeByteClasses() noexcept {
    ByteClasses classes{};
    for (int32_t c = '!'; c <= '~'; ++c) classes.of[c] = c == '=' ? kOther : kLiteral;
    classes.of[static_cast<uint8_t>(' ')] = classes.of[static_cast<uint8_t>('\t')] = kBlank;
    return classes;
}
constexpr ByteClasses kClasses = makeByteClasses();

constexpr int32_t kLineLimit = 75;  // a soft break comes before the character that would pass column 75

inline char* softBreak(char* o, int32_t& column) noexcept {
    std::memcpy(o, "=\r\n", 3);
    column = 0;
    return o + 3;
}

// "=XX" of every byte, padded to four characters so that one four-byte copy writes it.
struct Escapes {
    char of[256][4];
};
constexpr Escapes makeEscapes() noexcept {
    Escapes escapes{};
    for (int32_t c = 0; c < 256; ++c) {
        escapes.of[c][0] = '=';
        escapes.of[c][1] = kUpperHex[c >> 4];
        escapes.of[c][2] = kUpperHex[c & 15];
    }
    return escapes;
}
constexpr Escapes kEscapes = makeEscapes();

// Runs are copied in whole chunks (short copies of a fixed size cost far less than a copy of any size): the
// input holds kChunk readable bytes past the piece, and the output as many past its worst case.
constexpr int32_t kChunk = 16;

// One chunk. The empty statement keeps the compiler from turning a loop of these back into one copy of any
// size (which it would inline as a slow string instruction).
inline void copyChunk(char* to, const char* from) noexcept {
    std::memcpy(to, from, kChunk);
    __asm__ volatile("");
}

// Encodes one piece of n bytes from `column` on into `out`, which has room for 4 * n + 8 + kChunk bytes
// (every byte "=XX", a soft break at most every 73 characters and one more at the start, the slack of a
// chunk). `in` is readable up to kChunk bytes past n. `endsLine`: a line end or the end of the data
// follows the piece. The bytes written; `column` is left where the piece ends.
int32_t encodePiece(const char* in, int32_t n, bool endsLine, int32_t& column, char* out) noexcept {
    char* o = out;
    int32_t i = 0;
    while (i < n) {
        // A run of bytes that go out as they are; a blank at its end before a line end is escaped.
        int32_t end = i;
        while (end < n && kClasses.of[static_cast<uint8_t>(in[end])] != kOther) ++end;
        if (end > i && kClasses.of[static_cast<uint8_t>(in[end - 1])] == kBlank &&
            (end == n ? endsLine : in[end] == '\n'))
            --end;
        while (i < end) {
            if (column >= kLineLimit) o = softBreak(o, column);
            const int32_t take = end - i < kLineLimit - column ? end - i : kLineLimit - column;
            for (int32_t k = 0; k < take; k += kChunk) copyChunk(o + k, in + i + k);
            o += take;
            column += take;
            i += take;
        }
        if (i == n) break;
        const uint8_t c = static_cast<uint8_t>(in[i++]);
        if (c == '\n') {
            std::memcpy(o, "\r\n", 2);
            o += 2;
            column = 0;
            continue;
        }
        if (column > kLineLimit - 3) o = softBreak(o, column);
        std::memcpy(o, kEscapes.of[c], 4);
        o += 3;
        column += 3;
    }
    return static_cast<int32_t>(o - out);
}

}  // namespace

int32_t encodeQuotedPrintableStream(DataStream& source, DataStream& target, uint32_t maxFileSize,
                                    PartFileStream* parts) noexcept {
    constexpr int32_t kRoom = 4 * kEncodeLine + 8 + kChunk;
    static_assert(kRoom <= CodecOutput::kBlockSize, "a piece's worst case fits the output");
    char pieces[2][kEncodeLine + kChunk] = {};
    char* line = pieces[0];
    char* next = pieces[1];
    CodecOutput out(target);
    int32_t column = 0;
    int32_t n = source.readLine(line, kEncodeLine);
    while (n > 0 && !out.failed()) {
        const int32_t nextLength = source.readLine(next, kEncodeLine);
        // A CR LF cut between two pieces of a long line is still a line end in text mode.
        if (!source.isRaw() && nextLength > 0 && next[0] == '\n' && line[n - 1] == '\r') --n;
        if (parts != nullptr && maxFileSize > 0) {
            // Bytes still collected belong to the current part: write them before measuring it.
            if (!out.flush()) break;
            if (parts->partBytes() + 76 > maxFileSize && parts->nextPart() != 0) break;
        }
        const bool endsLine = nextLength <= 0 || next[0] == '\n';
        out.commit(encodePiece(line, n, endsLine, column, out.room(4 * n + 8 + kChunk)));
        std::swap(line, next);
        n = nextLength;
    }
    out.flush();
    return codecStreamError(source, target);
}

int32_t decodeQuotedPrintableStream(DataStream& source, DataStream& target) noexcept {
    char line[kDecodeLine + 2];
    char next[kDecodeLine];
    CodecOutput out(target);
    bool escapeAcrossLines = false;  // "==" ended the last line: its digits open this one
    int32_t n = source.readLine(line, kDecodeLine);
    while (n > 0 && !out.failed()) {
        const int32_t nextLength = source.readLine(next, kDecodeLine);
        const bool endedWithLf = line[n - 1] == '\n';
        // A piece of an overlong line may end inside an escape: those bytes open the next piece.
        const bool cutInside = !endedWithLf && nextLength > 0;
        int32_t end = endedWithLf ? n - 1 : n;
        if (endedWithLf && end > 0 && line[end - 1] == '\r') --end;  // a CR LF that text mode left
        int32_t i = 0;
        if (escapeAcrossLines) {
            escapeAcrossLines = false;
            const int32_t high = end > 0 ? hexDigitValue(static_cast<uint8_t>(line[0])) : -1;
            const int32_t low = end > 1 ? hexDigitValue(static_cast<uint8_t>(line[1])) : -1;
            if (high < 0 || low < 0) {
                out.flush();
                return -1;
            }
            out.put(static_cast<char>(high << 4 | low));
            i = 2;
        }
        bool soft = false;
        int32_t carried = 0;
        char carry[2];
        for (; i < end; ++i) {
            const char c = line[i];
            if (c != '=') {
                out.put(c);
                continue;
            }
            if (cutInside && i + 2 >= end) {
                carried = end - i;
                for (int32_t k = 0; k < carried; ++k) carry[k] = line[i + k];
                break;
            }
            if (i + 1 == end) {  // soft break: joins the next line
                soft = true;
                break;
            }
            if (i + 2 == end && line[i + 1] == '=') {
                escapeAcrossLines = soft = true;
                break;
            }
            const int32_t high = i + 1 < end ? hexDigitValue(static_cast<uint8_t>(line[i + 1])) : -1;
            const int32_t low = i + 2 < end ? hexDigitValue(static_cast<uint8_t>(line[i + 2])) : -1;
            if (high < 0 || low < 0) {
                out.flush();
                return -1;
            }
            out.put(static_cast<char>(high << 4 | low));
            i += 2;
        }
        if (!soft && carried == 0 && (endedWithLf || (n < kDecodeLine - 1 && nextLength > 0)))
            out.put("\r\n", 2);
        for (int32_t k = 0; k < carried; ++k) line[k] = carry[k];
        for (int32_t k = 0; k < nextLength; ++k) line[carried + k] = next[k];
        n = nextLength > 0 ? carried + nextLength : 0;
    }
    out.flush();
    if (escapeAcrossLines) return -1;
    return codecStreamError(source, target);
}

}  // namespace dorvane::components
