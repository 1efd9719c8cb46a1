// A seeded run of mutated header texts through every header encoder and decoder, each reading an exact-size
// heap copy, so a read past the input shows under ASan; the encoders' results never hold a bare CR or LF.

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

#include "components/mail/header_decoding.h"
#include "components/mail/header_words.h"
#include "components/mail/jis_text.h"
#include "components/runtime/result_codes.h"
#include "tests/components/mail/encoder_test_support.h"

using namespace dorvane::components;
using namespace velmora_test;

namespace {

// Accepts a CR only as the start of a CR LF plus blank or tab fold and rejects any bare LF; for
// example "a\r\n b" passes, while "a\r\nb" and a trailing "a\r" fail.
bool onlyFolds(const StringBuffer& b) {
    const std::string v = bytesOf(b);
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '\n') return false;
        if (v[i] == '\r') {
            // A fold needs three bytes, so a CR in the last two positions fails; the ++i below and
            // the loop step together skip the LF, and the blank is then checked as an ordinary
            // byte.
            if (i + 2 >= v.size() || v[i + 1] != '\n' || (v[i + 2] != ' ' && v[i + 2] != '\t')) return false;
            ++i;
        }
    }
    return true;
}

std::string mutate(std::mt19937& random, std::string text) {
    // Encoded-word and parameter marks, quotes, white space, line breaks, ESC, high bytes also
    // found in the Shift-JIS seeds, NUL and 0xFF.
    static const char interesting[] = {'=',  '?',    '_',    '%',    '\'',   '"', ' ', '\t', '\r',
                                       '\n', '\x1B', '\x93', '\xDE', '\xB6', 'B', 'Q', '\0', '\xFF'};
    // Between one and four edits, each one chosen afresh.
    const int edits = 1 + int(random() % 4);
    for (int e = 0; e < edits; ++e) {
        // The range runs to size inclusive, so an insert can append at the end.
        const size_t at = text.empty() ? 0 : random() % (text.size() + 1);
        switch (random() % 4) {
            case 0:
                // std::min keeps the start inside the text, and erase clamps a count that runs
                // past the end.
                if (!text.empty()) text.erase(std::min(at, text.size() - 1), 1 + random() % 3);
                break;
            case 1:
                text.insert(at, 1, interesting[random() % sizeof interesting]);
                break;
            case 2:
                text.resize(at);  // cut anywhere: inside a word, an escape or a Shift-JIS pair
                break;
            default:
                text.insert(at, 1, char(random()));
                break;
        }
    }
    return text;
}

}  // namespace

TEST(HeaderMutations, NeverReadPastTheInput) {
    const std::string seeds[] = {
        "=?UTF-8?B?SsO2cmc=?= =?iso-8859-1?q?J=F6rg_x?= tail",
        "=?ISO-2022-JP?B?GyRCRnxLXBsoQg==?=",
        "utf-8'en'%C3%A4rger%20x.txt",
        "\"\x93\xFA\x96\x7B\" <a@x>, \xB6\xDE\xCA\xDF \x93\xFA",
        "Hello W\xC3\xB6rld\r\n \"q\"\t\xC3\xA4",
        "\x1B$B\x46\x7C\x1B(B\r\n\x1BK",
    };
    // A fixed seed makes every round repeatable, and SCOPED_TRACE shows the failing text in hex.
    std::mt19937 random(20261213);
    for (int round = 0; round < 4000; ++round) {
        const std::string text = mutate(random, seeds[round % std::size(seeds)]);
        const int32_t n = int32_t(text.size());
        // An exact-size heap copy: a single byte read beyond it is a heap overflow.
        std::unique_ptr<char[]> exact(new char[text.size() ? text.size() : 1]);
        std::copy(text.begin(), text.end(), exact.get());
        const char* p = exact.get();
        SCOPED_TRACE(toHex(text));
        StringBuffer out;
        // Odd rounds pass code page 28591, even rounds pass -1.
        int32_t codePage = round % 2 ? 28591 : -1;
        ASSERT_EQ(decodeEncodedWords(out, p, n, round % 3 == 0 ? -1 : 65001), kOk);
        ASSERT_EQ(decodeExtendedParameter(out, p, n, 65001, codePage), kOk);
        ASSERT_EQ(addHeader(out, p, n, "UTF-8"), kOk);
        // out is not cleared between the three calls above, so this checks whatever they leave in
        // it together.
        ASSERT_TRUE(onlyFolds(out));
        for (const int32_t mode : {0, 1}) {
            // Line lengths run from 8 to 77 here, and from 0 to 79 in the next two calls.
            ASSERT_EQ(encodeHeaderText(out, p, n, 8 + round % 70, mode ? "UTF-8" : ""), kOk);
            ASSERT_TRUE(onlyFolds(out));
            ASSERT_EQ(encodeAddressHeader(out, p, n, round % 80, mode, ""), kOk);
            ASSERT_TRUE(onlyFolds(out));
            ASSERT_EQ(encodeSubjectHeader(out, p, n, round % 80, mode, ""), kOk);
            ASSERT_TRUE(onlyFolds(out));
            out.clear();
            ASSERT_EQ(encodeHeaderParameter(out, "name", p, n, mode, "UTF-8"), kOk);
            ASSERT_TRUE(onlyFolds(out));
        }
        out.clear();
        // The flag is true on even rounds, so both settings are exercised.
        ASSERT_EQ(encodeJisWord(out, p, n, round % 2 == 0), kOk);
        ASSERT_EQ(sjisTextToJis(p, n, out), kOk);
        ASSERT_EQ(jisTextToSjis(p, n, out), kOk);
    }
}
