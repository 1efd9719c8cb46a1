// Python's email.header reads what the header encoders write: random texts through the send-time encoding
// with UTF-8 and ISO-8859-1, and Japanese texts through the set-time conversions (ISO-2022-JP back to the
// original Shift-JIS). No value may hold a line break outside a fold.

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "components/mail/header_words.h"
#include "components/runtime/result_codes.h"
#include "tests/components/mail/encoder_test_support.h"

using namespace dorvane::components;
using namespace velmora_test;

namespace {

// Every CR or LF stands in a CR LF + blank or tab fold.
bool onlyFolds(const std::string& value) {
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\r') {
            if (i + 2 >= value.size() || value[i + 1] != '\n' ||
                (value[i + 2] != ' ' && value[i + 2] != '\t'))
                return false;
            i += 1;
        } else if (value[i] == '\n') {
            return false;
        }
    }
    return true;
}

// Python's reading: email.header's decode_header and make_header on the value as it stands (folded), the text
// in the part's charset (Shift-JIS for ISO-2022-JP, to compare with the original bytes).
const char* const kReader = R"(
import sys
from email.header import decode_header, make_header
for line in open(sys.argv[1] if len(sys.argv) > 1 else 'values.txt'):
    hex, charset = line.split()
    value = bytes.fromhex(hex).decode('ascii')
    print(str(make_header(decode_header(value))).encode(charset).hex() or '-')
)";

std::vector<std::string> readWithPython(const TempDir& folder, const std::vector<std::string>& values,
                                        const std::vector<std::string>& charsets) {
    std::string listing;
    for (size_t i = 0; i < values.size(); ++i) listing += toHex(values[i]) + " " + charsets[i] + "\n";
    writeFile(folder.file("values.txt"), listing);
    std::istringstream lines(
        runPython(folder, std::string(kReader).replace(std::string(kReader).find("'values.txt'"), 12,
                                                       "'" + folder.file("values.txt") + "'")));
    std::vector<std::string> read;
    for (std::string line; lines >> line;) read.push_back(line == "-" ? "" : fromHex(line));
    return read;
}

std::string randomWords(std::mt19937& random, const std::vector<std::string>& pieces) {
    std::string text;
    const int words = 1 + int(random() % 12);
    for (int w = 0; w < words; ++w) {
        if (w > 0) text += " ";
        const int length = 1 + int(random() % 6);
        for (int k = 0; k < length; ++k) text += pieces[random() % pieces.size()];
    }
    return text;
}

}  // namespace

TEST(HeaderOracle, SendTimeWordsReadBackWithPython) {
    TempDir folder;
    std::mt19937 random(56);
    const std::vector<std::string> utf8 = {
        "a", "b", "Z", "0", ".", "\xC3\xA4", "\xC3\x9F", "\xE2\x82\xAC", "\xE6\x97\xA5", "\xF0\x9F\x98\x80",
        "<", "@"};
    const std::vector<std::string> latin1 = {
        "a", "q", "\xE4", "\xF6", "\xDF", "-", "/"};  // no "(": make_header takes it for a comment mark
    std::vector<std::string> originals, encoded, charsets;
    for (int i = 0; i < 300; ++i) {
        const bool useLatin1 = i % 3 == 0;
        const std::string text = randomWords(random, useLatin1 ? latin1 : utf8);
        StringBuffer out;
        ASSERT_EQ(addHeader(out, text.data(), int32_t(text.size()), useLatin1 ? "ISO-8859-1" : "UTF-8"), kOk);
        const std::string value = bytesOf(out);
        ASSERT_TRUE(onlyFolds(value)) << toHex(value);
        for (const unsigned char c : value) ASSERT_TRUE(c < 0x80) << toHex(value);
        originals.push_back(text);
        encoded.push_back(value);
        charsets.push_back(useLatin1 ? "latin-1" : "utf-8");
    }
    const auto read = readWithPython(folder, encoded, charsets);
    ASSERT_EQ(read.size(), originals.size());
    for (size_t i = 0; i < read.size(); ++i) EXPECT_EQ(toHex(read[i]), toHex(originals[i])) << encoded[i];
}

TEST(HeaderOracle, JapaneseSetTimeConversionsReadBackWithPython) {
    TempDir folder;
    std::mt19937 random(5656);
    // Kanji, hiragana and ASCII pieces in Shift-JIS (no half-width kana: they stay 8-bit in an address).
    const std::vector<std::string> pieces = {"\x93\xFA", "\x96\x7B", "\x8C\xEA", "\x82\xA0",
                                             "\x82\xA2", "a",        "B",        "1"};
    std::vector<std::string> originals, encoded;
    for (int i = 0; i < 200; ++i) {
        const int32_t lineLength = i % 2 == 0 ? 72 : 40;
        std::string name = randomWords(random, pieces);
        StringBuffer out;
        std::string original;
        if (i % 2 == 0) {
            // A From value: a quoted Japanese name becomes words without its quotes; an ASCII one stays.
            const std::string from = "\"" + name + "\" <a" + std::to_string(i) + "@example.org>";
            ASSERT_EQ(encodeAddressHeader(out, from.data(), int32_t(from.size()), lineLength, 1, ""), kOk);
            const bool japanese = name.find_first_of("\x82\x8C\x93\x96") != std::string::npos;
            original = (japanese ? name : "\"" + name + "\"") + " <a" + std::to_string(i) + "@example.org>";
        } else {
            ASSERT_EQ(encodeSubjectHeader(out, name.data(), int32_t(name.size()), lineLength, 1, ""), kOk);
            original = name;
        }
        const std::string value = bytesOf(out);
        ASSERT_TRUE(onlyFolds(value)) << toHex(value);
        for (const unsigned char c : value) ASSERT_TRUE(c < 0x80) << toHex(value);
        originals.push_back(original);
        encoded.push_back(value);
    }
    const auto read = readWithPython(folder, encoded, std::vector<std::string>(encoded.size(), "shift_jis"));
    ASSERT_EQ(read.size(), originals.size());
    for (size_t i = 0; i < read.size(); ++i) EXPECT_EQ(toHex(read[i]), toHex(originals[i])) << encoded[i];
}
