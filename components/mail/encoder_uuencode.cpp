// Uuencode (format 0) with splitting over several files, and uudecode.
#include <cstdio>
#include <cstring>

#include "components/mail/encoder_codecs.h"
#include "components/mail/encoder_paths.h"

namespace dorvane::components {

namespace {

// Input bytes per encoded line: 45 bytes make 15 groups of four characters, so 60 characters
// follow the length character.
constexpr int32_t kLineBytes = 45;

char sextet(uint32_t v) noexcept {
    v &= 63;
    // Zero maps to '`' instead of a space, so no encoded data character is a space.
    return v == 0 ? '`' : static_cast<char>(v + 32);
}

int32_t writeLine(DataStream& target, const char* format, uint32_t a, uint32_t b) noexcept {
    char line[96];
    // Only formats with two unsigned values are passed here, and the part lines stay well below
    // the 96-byte buffer.
    const int n = std::snprintf(line, sizeof line, format, a, b);
    return target.writeText(line, n);
}

}  // namespace

int32_t uuencodeStream(DataStream& source, DataStream& target, const char* name, const char* mode,
                       uint32_t maxFileSize, uint32_t sizeEstimate, PartFileStream* parts) noexcept {
    // A missing or empty name gives 7.
    if (name == nullptr || *name == '\0') return 7;
    uint32_t files = 1;
    uint32_t limit = 0;
    // Splitting applies only with a part stream and a positive maximum. A maximum of 244 or less
    // gives 12.
    if (parts != nullptr && maxFileSize > 0) {
        // A part needs room for its part, begin, end and closing lines besides its data.
        if (maxFileSize <= 244) return 12;
        // Estimates the part count. With sizeEstimate 10000 and maxFileSize 1244, (10000 - 135) /
        // 1000 + 1 gives 10 files.
        files = (sizeEstimate > 135 ? sizeEstimate - 135 : 0) / (maxFileSize - 244) + 1;
        // More than 100 files gives 12.
        if (files > 100) return 12;
        // Several files need a part stream that is a series; otherwise the result is 10.
        if (files > 1 && !parts->isSeries()) return 10;
        // This is the data threshold per part: with maxFileSize 1244, a new part starts once the
        // current one holds more than 1009 bytes.
        limit = maxFileSize - 235;
    }
    const bool split = files > 1;
    uint32_t part = 1;
    if (split && writeLine(target, "------------ Part %u of %u ------------\r\n", part, files) != 0)
        return codecStreamError(source, target);
    if (target.writeText("begin ", 6) != 0 || target.writeText(mode, 0) != 0 ||
        target.writeText(" ", 1) != 0 || target.writeText(name, 0) != 0 || target.writeText("\r\n", 2) != 0)
        return codecStreamError(source, target);

    // The two spare bytes let the last group of a short read be padded with zeros below.
    uint8_t in[kLineBytes + 2];
    char line[1 + kLineBytes / 3 * 4 + 2];
    for (;;) {
        const int32_t n = readFull(source, reinterpret_cast<char*>(in), kLineBytes);
        if (n <= 0) break;
        in[n] = in[n + 1] = 0;
        int32_t o = 0;
        // The length character is 32 plus the byte count: 45 gives 'M' and 1 gives '!'.
        line[o++] = static_cast<char>(32 + n);
        // A short final read rounds up to whole groups: 4 bytes produce 8 characters, with the
        // missing bytes read as zero.
        for (int32_t i = 0; i < n; i += 3) {
            const uint32_t v = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8 | in[i + 2];
            line[o++] = sextet(v >> 18);
            line[o++] = sextet(v >> 12);
            line[o++] = sextet(v >> 6);
            line[o++] = sextet(v);
        }
        line[o++] = '\r';
        line[o++] = '\n';
        if (target.writeText(line, o) != 0) return codecStreamError(source, target);
        // The size check follows each data line, so a part can exceed the limit by up to one line
        // before the end-of-part and next-part lines are written.
        if (split && parts->partBytes() > limit) {
            if (writeLine(target, "-------- End of part %u of %u --------\r\n", part, files) != 0 ||
                parts->nextPart() != 0)
                return codecStreamError(source, target);
            ++part;
            if (writeLine(target, "------------ Part %u of %u ------------\r\n", part, files) != 0)
                return codecStreamError(source, target);
        }
        // A short read marks the end of input. After exactly 45 bytes, one more read returns zero.
        if (n < kLineBytes) break;
    }
    // "`" is the zero-length line that ends the data. The last end-of-part line follows only if
    // this write succeeded, and its own result is left to the error check.
    if (target.writeText("`\r\nend\r\n", 8) == 0 && split)
        writeLine(target, "-------- End of part %u of %u --------\r\n", part, files);
    return codecStreamError(source, target);
}

namespace {

// The line without its line end and, for "begin", trailing blanks.
int32_t lineLength(const char* line, int32_t n) noexcept {
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) --n;
    return n;
}

// Accepts only characters 0x20 to 0x60. Until a short line has been seen, the length must also fit
// the count: a 45-byte line allows 61 or 62 characters, and a 4-byte line allows 7 to 10.
bool strictLineFits(const char* line, int32_t length, bool shortSeen) noexcept {
    if (length < 1) return false;
    const uint8_t first = static_cast<uint8_t>(line[0]);
    if (first < 0x20 || first > 0x60) return false;
    for (int32_t i = 1; i < length; ++i) {
        const uint8_t c = static_cast<uint8_t>(line[i]);
        if (c < 0x20 || c > 0x60) return false;
    }
    // After a short line, only the character range is checked.
    if (shortSeen) return true;
    const int32_t bytes = (first - 32) & 63;
    const int32_t needed = 1 + (bytes * 4 + 2) / 3;  // characters that carry the bytes
    const int32_t padded = 1 + (bytes + 2) / 3 * 4;  // the same in whole groups
    return length >= needed && length <= padded + 1;
}

uint8_t value(const char* line, int32_t length, int32_t i) noexcept {
    // Missing trailing characters count as zero, so a line cut short still yields its stated
    // number of bytes.
    return i < length ? static_cast<uint8_t>((line[i] - 32) & 63) : 0;
}

}  // namespace

int32_t uudecodeStream(DataStream& source, const UudecodeTarget& target) noexcept {
    char line[1024];
    int32_t n = 0;
    for (;;) {
        n = source.readLine(line, sizeof line);
        // If the input ends without a "begin" line, the result is the stream's error, or 18 when
        // that error is 0 or 17.
        if (n <= 0) return source.error() != 0 && source.error() != 17 ? source.error() : 18;
        if (n >= 6 && std::memcmp(line, "begin ", 6) == 0) break;
    }
    int32_t length = lineLength(line, n);
    int32_t i = 6;
    const int32_t modeStart = i;
    while (i < length && line[i] >= '0' && line[i] <= '7') ++i;
    if (target.modeRead != nullptr) target.modeRead->assign(line + modeStart, i - modeStart);
    if (i < length && line[i] == ' ') ++i;
    while (length > i && (line[length - 1] == ' ' || line[length - 1] == '\t')) --length;
    line[length] = '\0';

    FileStream file(target.callback, target.userData, target.percentStep);
    // A memory target takes the data directly. Otherwise a file is opened from decodedFile and the
    // name, and a failure to open gives 3.
    DataStream* out = target.memory;
    if (out == nullptr) {
        StringBuffer path;
        const int32_t code = decodedFilePath(target.decodedFile, line + i, false, path);
        if (code != 0) return code;
        if (file.open(path.data(), true) != 0) return 3;
        file.setRaw(true);
        out = &file;
    }

    bool shortSeen = false;
    for (;;) {
        n = source.readLine(line, sizeof line);
        if (n <= 0) {
            const int32_t e = codecStreamError(source, *out);
            // If the input ends before the zero-length line, the result is the stream error, or 1.
            return e != 0 ? e : 1;
        }
        length = lineLength(line, n);
        if (length == 0) continue;
        // In strict mode, a line that fails the check is skipped rather than treated as an error.
        if (target.strictLines && !strictLineFits(line, length, shortSeen)) continue;
        // The byte count comes from the first character: 'M' gives 45, and both '`' and space give
        // 0, which ends the data.
        const int32_t bytes = (static_cast<uint8_t>(line[0]) - 32) & 63;
        if (bytes == 0) break;
        if (bytes < kLineBytes) shortSeen = true;
        // A line holds at most 63 bytes, since the count is masked to six bits.
        uint8_t decoded[64];
        int32_t o = 0;
        // Each four characters give up to three bytes, stopping at the count.
        for (int32_t k = 1; o < bytes; k += 4) {
            const uint32_t v = uint32_t{value(line, length, k)} << 18 |
                               uint32_t{value(line, length, k + 1)} << 12 |
                               uint32_t{value(line, length, k + 2)} << 6 | value(line, length, k + 3);
            decoded[o++] = static_cast<uint8_t>(v >> 16);
            if (o < bytes) decoded[o++] = static_cast<uint8_t>(v >> 8);
            if (o < bytes) decoded[o++] = static_cast<uint8_t>(v);
        }
        if (out->writeText(reinterpret_cast<const char*>(decoded), o) != 0)
            return codecStreamError(source, *out);
    }
    // The zero-length line must be followed by "end".
    for (;;) {
        n = source.readLine(line, sizeof line);
        if (n <= 0) break;
        length = lineLength(line, n);
        if (length == 0) continue;
        // Only a line starting with "end" returns the plain stream result. Any other non-empty
        // line, or the end of input, gives 2 when there is no stream error.
        if (length >= 3 && std::memcmp(line, "end", 3) == 0) {
            out->flush();
            return codecStreamError(source, *out);
        }
        break;
    }
    out->flush();
    const int32_t e = codecStreamError(source, *out);
    return e != 0 ? e : 2;
}

}  // namespace dorvane::components
