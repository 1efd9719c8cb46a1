// yEnc (format 5): one part with a CRC-32 trailer when encoding; one or several parts when decoding.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "components/mail/encoder_codecs.h"
#include "components/mail/encoder_paths.h"
#include "components/runtime/text_codec.h"

namespace dorvane::components {

namespace {

// The number of encoded characters per line before the line end.
constexpr int32_t kLineLength = 128;

// These encoded values are escaped wherever they appear in a line: NUL, LF, CR, '=' and '.'.
bool isCritical(uint8_t v) noexcept { return v == 0 || v == '\n' || v == '\r' || v == '=' || v == '.'; }

// The value after `key` in a header line as text up to the next blank ("" when absent), and whether present.
bool headerValue(const char* line, const char* key, const char*& value, int32_t& length) noexcept {
    // Takes the first occurrence of key anywhere in the line.
    const char* at = std::strstr(line, key);
    if (at == nullptr) return false;
    value = at + std::strlen(key);
    length = 0;
    while (value[length] != '\0' && value[length] != ' ' && value[length] != '\r' && value[length] != '\n')
        ++length;
    return true;
}

bool crcMatches(const char* line, const char* key, uint32_t crc) noexcept {
    const char* value = nullptr;
    int32_t length = 0;
    // A value that is absent, empty or longer than eight digits counts as a mismatch.
    if (!headerValue(line, key, value, length) || length == 0 || length > 8) return false;
    char digits[9];
    std::memcpy(digits, value, static_cast<size_t>(length));
    digits[length] = '\0';
    char* end = nullptr;
    const unsigned long read = std::strtoul(digits, &end, 16);
    // Every digit must be hex, and the value must equal the running CRC: "pcrc32=1a2b3c4d" matches
    // 0x1A2B3C4D.
    return *end == '\0' && static_cast<uint32_t>(read) == crc;
}

}  // namespace

int32_t encodeYencStream(DataStream& source, DataStream& target, const char* fileName) noexcept {
    StringBuffer input;
    // The whole input is held in memory so the header can state its size. A read failure gives
    // 200.
    if (readAll(source, input) != 0) return 200;
    const int32_t error = codecStreamError(source, target);
    if (error != 0) return error;

    // The size is cut to 32 bits.
    const uint32_t size = static_cast<uint32_t>(input.length());
    char header[64];
    int n = std::snprintf(header, sizeof header, "=ybegin line=%d size=%u", kLineLength, size);
    if (target.writeText(header, n) != 0) return codecStreamError(source, target);
    if (fileName != nullptr && *fileName != '\0') {
        // Only the base name is written, trimmed of spaces at both ends. " name=" is written even
        // when nothing is left of the name.
        const char* base = dataFileBaseName(fileName);
        const char* end = base + std::strlen(base);
        while (*base == ' ') ++base;
        while (end > base && end[-1] == ' ') --end;
        if (target.writeText(" name=", 6) != 0 ||
            (end > base && target.writeText(base, static_cast<int32_t>(end - base)) != 0))
            return codecStreamError(source, target);
    }
    if (target.writeText("\r\n", 2) != 0) return codecStreamError(source, target);

    RunningCrc32 crc;
    char line[kLineLength + 4];
    int32_t o = 0;
    for (int32_t i = 0; i < input.length(); ++i) {
        const uint8_t byte = input.bytes()[i];
        crc.update(byte);
        // Each byte is shifted by 42 modulo 256: 0xD6 becomes 0x00, which is escaped as "=@" (0x00
        // + 64).
        const uint8_t v = static_cast<uint8_t>(byte + 42);
        if (isCritical(v)) {
            line[o++] = '=';
            line[o++] = static_cast<char>(v + 64);
        } else {
            line[o++] = static_cast<char>(v);
        }
        // A line ends once it holds 128 or more characters. An escape at 127 makes it 129
        // characters, and the buffer's four spare places still hold that plus CR LF.
        if (o > kLineLength - 1) {
            line[o++] = '\r';
            line[o++] = '\n';
            if (target.writeText(line, o) != 0) return codecStreamError(source, target);
            o = 0;
        }
    }
    if (o > 0) {
        line[o++] = '\r';
        line[o++] = '\n';
        if (target.writeText(line, o) != 0) return codecStreamError(source, target);
    }
    char trailer[64];
    // The trailer repeats the size and gives the CRC in lowercase hex, with no line end after it.
    // Its write is checked by the error check below.
    n = std::snprintf(trailer, sizeof trailer, "=yend size=%u crc32=%x", size, crc.value);
    target.writeText(trailer, n);
    return codecStreamError(source, target);
}

int32_t decodeYencStream(DataStream& source, const YdecodeTarget& target) noexcept {
    // Searching looks for "=ybegin". A header containing "part=" moves to WaitingForPart until the
    // "=ypart" line. Decoding handles data lines until "=yend".
    enum class State { Searching, WaitingForPart, Decoding };
    State state = State::Searching;
    bool foundAny = false;
    RunningCrc32 all;
    RunningCrc32 part;
    FileStream file(target.callback, target.userData, target.percentStep);
    DataStream* out = target.memory;
    StringBuffer line;
    char decoded[4096];
    for (;;) {
        line.clear();
        int32_t code = 0;
        const int32_t n = readWholeLine(source, line, code);
        if (code != 0) return code;
        if (n <= 0) break;
        // The added zero lets the C string functions below treat the line as text.
        line.appendZero();
        const char* text = line.data();
        if (state == State::Searching) {
            if (std::strncmp(text, "=ybegin ", 8) != 0) continue;
            foundAny = true;
            // When no memory target is given, only the first header opens a file; later parts
            // write to the same stream.
            if (out == nullptr) {
                const char* name = std::strstr(text, " name=");
                StringBuffer trimmed;
                if (name != nullptr) {
                    name += 6;
                    int32_t length = static_cast<int32_t>(std::strlen(name));
                    // Trailing CR, LF and spaces are cut. Then the base name, without leading
                    // spaces, is used.
                    while (length > 0 &&
                           (name[length - 1] == '\n' || name[length - 1] == '\r' || name[length - 1] == ' '))
                        --length;
                    if (trimmed.assign(name, length) != 0) return 200;
                    const char* base = dataFileBaseName(trimmed.data());
                    while (*base == ' ') ++base;
                    if (trimmed.assignString(base) != 0) return 200;
                }
                StringBuffer path;
                const int32_t pathCode = decodedFilePath(
                    target.decodedFile, name != nullptr ? trimmed.data() : nullptr, true, path);
                if (pathCode != 0) return pathCode;
                // With overwrite set, the file is opened for writing; otherwise it must be new. A
                // failure gives 3 or 8 respectively.
                const int32_t opened = target.overwrite ? file.file().openWrite(path.data())
                                                        : file.file().createNew(path.data());
                if (opened != 0) return target.overwrite ? 3 : 8;
                file.setRaw(true);
                out = &file;
            }
            // The part CRC restarts at every header, while the total CRC runs over all parts.
            part.value = 0;
            state = std::strstr(text, " part=") != nullptr ? State::WaitingForPart : State::Decoding;
            continue;
        }
        if (state == State::WaitingForPart) {
            if (std::strncmp(text, "=ypart ", 7) == 0) state = State::Decoding;
            continue;
        }
        if (std::strncmp(text, "=yend ", 6) == 0 || std::strcmp(text, "=yend\r\n") == 0 ||
            std::strcmp(text, "=yend\n") == 0 || std::strcmp(text, "=yend") == 0) {
            // A part trailer is checked against the part CRC ("pcrc32="), a plain trailer against
            // the total ("crc32="). A missing or different value flushes the output and gives 24.
            const bool ok = std::strstr(text, " part=") != nullptr ? crcMatches(text, " pcrc32=", part.value)
                                                                   : crcMatches(text, " crc32=", all.value);
            if (!ok) {
                out->flush();
                return 24;
            }
            state = State::Searching;
            continue;
        }
        int32_t o = 0;
        const int32_t length = line.length() - 1;  // without the zero byte added above
        for (int32_t i = 0; i < length; ++i) {
            uint8_t c = static_cast<uint8_t>(text[i]);
            // Line ends inside the data are skipped.
            if (c == '\r' || c == '\n') continue;
            if (c == '=') {
                // An '=' at the end of the line writes and flushes what was decoded so far, then
                // gives 23.
                if (i + 1 >= length || text[i + 1] == '\r' || text[i + 1] == '\n') {
                    out->writeText(decoded, o);
                    out->flush();
                    return 23;
                }
                // An escaped character has 64 subtracted here and 42 below, so "=@" gives 0xD6.
                c = static_cast<uint8_t>(text[++i] - 64);
            }
            const uint8_t byte = static_cast<uint8_t>(c - 42);
            all.update(byte);
            part.update(byte);
            decoded[o++] = static_cast<char>(byte);
            // The buffer is written out whenever it is full, since readWholeLine can return lines
            // longer than 4096 bytes.
            if (o == sizeof decoded) {
                if (out->writeText(decoded, o) != 0) return codecStreamError(source, *out);
                o = 0;
            }
        }
        if (o > 0 && out->writeText(decoded, o) != 0) return codecStreamError(source, *out);
    }
    if (out != nullptr) out->flush();
    // No header at all gives 21. Input that ends inside a part, before its trailer, gives 22.
    if (!foundAny) return 21;
    if (state != State::Searching) return 22;
    return out != nullptr ? codecStreamError(source, *out) : 0;
}

}  // namespace dorvane::components
