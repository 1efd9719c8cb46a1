// Quoted-printable (format 2 and the MIME builder) between streams.
#include "components/mail/codec_output.h"
#include "components/mail/encoder_codecs.h"
#include "components/runtime/text_codec.h"

namespace dorvane::components {

namespace {

constexpr int32_t kEncodeLine = 1023;  // lines of up to 1022 bytes
constexpr int32_t kDecodeLine = 1024;  // lines of up to 1023 bytes
constexpr char kUpperHex[] = "0123456789ABCDEF";

}  // namespace

int32_t encodeQuotedPrintableStream(DataStream& source, DataStream& target, uint32_t maxFileSize,
                                    PartFileStream* parts) noexcept {
    char line[kEncodeLine];
    char next[kEncodeLine];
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
        for (int32_t i = 0; i < n; ++i) {
            const uint8_t c = static_cast<uint8_t>(line[i]);
            if (c == '\n') {
                out.put("\r\n", 2);
                column = 0;
                continue;
            }
            if (column >= 75) {
                out.put("=\r\n", 3);
                column = 0;
            }
            // A blank before the line end or the end of the data would be lost by a reader that trims.
            const bool lastOfLine = i + 1 == n ? nextLength <= 0 || next[0] == '\n' : line[i + 1] == '\n';
            const bool plain =
                (c >= '!' && c <= '<') || (c >= '>' && c <= '~') || ((c == ' ' || c == '\t') && !lastOfLine);
            if (plain) {
                out.put(static_cast<char>(c));
                ++column;
                continue;
            }
            if (column > 72) {
                out.put("=\r\n", 3);
                column = 0;
            }
            const char escape[3] = {'=', kUpperHex[c >> 4], kUpperHex[c & 15]};
            out.put(escape, 3);
            column += 3;
        }
        for (int32_t i = 0; i < nextLength; ++i) line[i] = next[i];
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
