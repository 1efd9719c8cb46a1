// The block encoders of base64 and quoted-printable against plain byte-at-a-time encodings written out here:
// every length up to about 200 and across line, piece (1022 bytes of a line read) and block boundaries,
// binary bytes and the quoted-printable edge cases (a blank before a line end or the end of the data, "=",
// 8-bit bytes, lines exactly at the limit, CR LF and bare LF), through the Encoder in memory and between
// files, and through the MIME builder's bodies from memory and from a file.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "components/mail/mime_builder.h"
#include "tests/components/mail/encoder_test_support.h"

using namespace dorvane::components;
using namespace velmora_test;

namespace {

// Lines of 54 bytes (72 characters) with "=" padding, CR LF between lines when `lineBreak`.
std::string referenceBase64(const std::string& data, bool lineBreak) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t line = 0; line < data.size(); line += 54) {
        if (line > 0 && lineBreak) out += "\r\n";
        const size_t end = std::min(data.size(), line + 54);
        for (size_t i = line; i < end; i += 3) {
            uint32_t v = 0;
            for (size_t k = 0; k < 3; ++k) v = v << 8 | (i + k < end ? uint8_t(data[i + k]) : 0u);
            const size_t used = std::min<size_t>(3, end - i) + 1;
            for (size_t k = 0; k < 4; ++k) out += k < used ? alphabet[(v >> (18 - 6 * k)) & 63] : '=';
        }
    }
    return out;
}

// Quoted-printable of text as the encoder reads it: CR LF is a line end like LF (and goes out as CR LF),
// a lone CR is a byte like any other. Printable ASCII but "=" stays; a blank stays unless a line end or the
// end of the data follows; everything else is "=XX". A soft break "=" CR LF comes before a character at
// column 75, and before an escape that would pass column 75.
std::string referenceQuotedPrintable(const std::string& text) {
    std::string in;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        in += text[i];
    }
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    int column = 0;
    for (size_t i = 0; i < in.size(); ++i) {
        const uint8_t c = uint8_t(in[i]);
        if (c == '\n') {
            out += "\r\n";
            column = 0;
            continue;
        }
        if (column >= 75) {
            out += "=\r\n";
            column = 0;
        }
        const bool lastOfLine = i + 1 == in.size() || in[i + 1] == '\n';
        if ((c >= '!' && c <= '~' && c != '=') || ((c == ' ' || c == '\t') && !lastOfLine)) {
            out += char(c);
            ++column;
            continue;
        }
        if (column > 72) {
            out += "=\r\n";
            column = 0;
        }
        out += '=';
        out += hex[c >> 4];
        out += hex[c & 15];
        column += 3;
    }
    return out;
}

// Random text over the bytes that matter to quoted-printable.
std::string edgyText(std::mt19937& random, size_t n) {
    static const char pool[] = {'a', 'b', ' ', '\t', '=', '\r', '\n', '\n', '~', '!', '<', '>', '\0', '\x7F'};
    std::string text;
    for (size_t i = 0; i < n; ++i) {
        const uint32_t r = random();
        text += r % 5 == 0 ? char(r >> 8) : pool[(r >> 8) % sizeof pool];
    }
    return text;
}

// Long runs of letters with the interesting bytes at chosen columns: lines at the limit, escapes and blanks
// near column 72..76, pieces of 1022 bytes ending in a blank or a CR whose LF opens the next piece.
std::vector<std::string> boundaryTexts() {
    std::vector<std::string> texts;
    for (size_t length : {72, 73, 74, 75, 76, 77, 149, 150, 151, 1021, 1022, 1023, 2044, 2045}) {
        const std::string letters(length, 'x');
        texts.push_back(letters);
        texts.push_back(letters + "\n" + letters);
        texts.push_back(letters + "\r\n" + letters + "\r\n");
        texts.push_back(letters + " \r\nz");
        texts.push_back(letters + " ");
        texts.push_back(letters + "\t\nz");
        texts.push_back(letters + "\r");
        texts.push_back(letters + "\rz");
        texts.push_back(letters + "=");
        texts.push_back(letters + "\xE9\xE9");
        texts.push_back(letters + " z");
        texts.push_back(letters + "  \n");
        for (size_t at : {size_t(70), size_t(71), size_t(72), size_t(73), size_t(74), size_t(75)}) {
            if (at >= length) continue;
            std::string escaped = letters;
            escaped[at] = '=';
            texts.push_back(escaped);
            escaped[at] = ' ';
            texts.push_back(escaped + "\n");
        }
    }
    return texts;
}

EncoderRun encodeFileToFile(int32_t format, const std::string& data, bool lineBreak) {
    TempDir folder;
    writeFile(folder.file("in.bin"), data);
    Encoder encoder;
    encoder.settings().format = format;
    encoder.settings().base64LineBreak = lineBreak;
    encoder.settings().decodedFile.assignString(folder.file("in.bin").c_str());
    encoder.settings().encodedFile.assignString(folder.file("out.txt").c_str());
    EncoderRun run;
    run.result = encoder.encodeDecode(2);
    run.output = readFile(folder.file("out.txt"));
    run.errorText = encoder.lastErrorText();
    return run;
}

// The body of a (multipart) message of one part, the part is `data` (from memory, or from a file) in
// `encoding`.
std::string builtBody(const std::string& data, int32_t encoding, bool fromFile) {
    TempDir folder;
    MimeBuilder builder;
    EXPECT_EQ(builder.setPartCount(1), 0);
    if (fromFile) {
        writeFile(folder.file("part.bin"), data);
        EXPECT_EQ(builder.setPartFile(0, folder.file("part.bin").c_str()), 0);
    } else {
        EXPECT_EQ(builder.setPartData(0, data.data(), int32_t(data.size())), 0);
    }
    EXPECT_EQ(builder.setPartEncoding(0, encoding), 0);
    EXPECT_EQ(builder.build(MimeBuilder::kEncodeToMemory), 0) << builder.lastErrorText();
    // Between the part's header block and the closing boundary.
    const std::string message = bytesOf(builder.messageTarget());
    const size_t start = message.find("\r\n\r\n");
    const size_t end = message.rfind("\r\n--");
    if (start == std::string::npos || end == std::string::npos || end < start + 4) return "(no body)";
    return message.substr(start + 4, end - start - 4);
}

}  // namespace

TEST(EncoderReference, Base64MatchesPlainEncodingAtEveryLength) {
    std::mt19937 random(11);
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 200; ++n) lengths.push_back(n);
    // Around the encoder's block of 128 lines (6912 bytes) and two of them.
    for (size_t n : {6911, 6912, 6913, 6966, 13823, 13824, 13825, 13826, 20000}) lengths.push_back(n);
    for (size_t n : lengths) {
        SCOPED_TRACE(n);
        const std::string data = randomBytes(random, n);
        for (bool lineBreak : {true, false}) {
            SCOPED_TRACE(lineBreak);
            const std::string expected = referenceBase64(data, lineBreak);
            const auto memory =
                runEncoder(2, 1, data, [&](Encoder& e) { e.settings().base64LineBreak = lineBreak; });
            EXPECT_EQ(memory.result, 0) << memory.errorText;
            EXPECT_EQ(memory.output, expected);
            if (n % 7 != 0 && n < 200) continue;  // files for a sample of the lengths
            const EncoderRun file = encodeFileToFile(1, data, lineBreak);
            EXPECT_EQ(file.result, 0) << file.errorText;
            EXPECT_EQ(file.output, expected);
        }
        if (n % 13 == 0 || n > 200) {
            EXPECT_EQ(builtBody(data, 2, false), referenceBase64(data, true));
            EXPECT_EQ(builtBody(data, 2, true), referenceBase64(data, true));
        }
    }
}

TEST(EncoderReference, QuotedPrintableMatchesPlainEncodingOnEdgyText) {
    std::mt19937 random(5);
    std::vector<std::string> texts = boundaryTexts();
    for (size_t n = 0; n <= 200; ++n) texts.push_back(edgyText(random, n));
    for (size_t n : {1021, 1022, 1023, 3000, 20000}) texts.push_back(edgyText(random, n));
    // Every byte value, and binary data of lines far longer than a piece.
    std::string all;
    for (int c = 0; c < 256; ++c) all += char(c);
    texts.push_back(all);
    texts.push_back(randomBytes(random, 5000));
    for (size_t i = 0; i < texts.size(); ++i) {
        const std::string& text = texts[i];
        SCOPED_TRACE("text " + std::to_string(i) + " of " + std::to_string(text.size()) +
                     " bytes: " + hexOf(text.substr(0, 120)));
        const std::string expected = referenceQuotedPrintable(text);
        const EncoderRun memory = encodeBytes(2, text);
        EXPECT_EQ(memory.result, 0) << memory.errorText;
        EXPECT_EQ(memory.output, expected);
        // A file read as text also drops a Ctrl-Z that ends it; none of these texts ends in one.
        if (!text.empty() && text.back() == '\x1A') continue;
        if (i % 3 == 0) {
            const EncoderRun file = encodeFileToFile(2, text, true);
            EXPECT_EQ(file.result, 0) << file.errorText;
            EXPECT_EQ(file.output, expected);
        }
        if (i % 5 == 0) {
            EXPECT_EQ(builtBody(text, 1, false), expected);
            EXPECT_EQ(builtBody(text, 1, true), expected);
        }
    }
}
