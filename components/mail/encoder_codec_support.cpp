/*
 * Helpers the codecs share: choosing which stream error to report, reading a fixed count of bytes,
 * reading all the remaining input, and joining readLine pieces into one whole line.
 */
#include "components/mail/encoder_codecs.h"

namespace dorvane::components {

int32_t codecStreamError(const DataStream& source, const DataStream& target) noexcept {
    const int32_t in = source.error();
    // A source error other than 17 wins; otherwise the target's error is returned.
    if (in != 0 && in != 17) return in;
    return target.error();
}

int32_t readFull(DataStream& source, char* buffer, int32_t n) noexcept {
    int32_t got = 0;
    while (got < n) {
        const int32_t more = source.read(buffer + got, n - got);
        if (more <= 0) break;
        got += more;
    }
    return got;
}

int32_t readAll(DataStream& source, StringBuffer& all) noexcept {
    char block[4096];
    for (;;) {
        const int32_t n = source.read(block, sizeof block);
        // The end and a read error both return 0 here; callers tell them apart through
        // codecStreamError.
        if (n <= 0) return 0;
        if (all.append(block, n) != 0) return 200;
    }
}

int32_t readWholeLine(DataStream& source, StringBuffer& line, int32_t& code) noexcept {
    char chunk[1024];
    int32_t total = 0;
    code = 0;
    for (;;) {
        const int32_t got = source.readLine(chunk, sizeof chunk);
        if (got <= 0) break;
        // A CR LF cut between two pieces of a long line is still a line end in text mode.
        if (!source.isRaw() && got == 1 && chunk[0] == '\n' && total > 0 &&
            line.data()[line.length() - 1] == '\r') {
            // The CR is dropped so the joined line ends in LF, as an uncut line would; `total`
            // drops with it.
            line.chop();
            --total;
        }
        code = line.append(chunk, got);
        if (code != 0) break;
        total += got;
        if (chunk[got - 1] == '\n') break;
    }
    return total;
}

}  // namespace dorvane::components
