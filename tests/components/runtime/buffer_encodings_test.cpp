/*
 * Tests the text encoders and decoders on StringBuffer: Base64 with optional line breaks,
 * quoted-printable, PEM armour, encoded words, header folding, dot-stuffing, hex and byte
 * reversal. The helpers base64 and decoded use a fresh buffer for each call and check the result
 * code, so each case compares plain std::string values taken through str. Most tests are tables of
 * input and expected output. The last test holds an AllocationFailureScope and expects
 * kOutOfMemory from each call, with the earlier contents still readable afterwards.
 */
#include <gtest/gtest.h>

#include <string>

#include "components/runtime/heap_block.h"
#include "components/runtime/result_codes.h"
#include "components/runtime/string_buffer.h"
#include "tests/components/runtime/runtime_test_support.h"

namespace dorvane::components {
namespace {

using velmora_test::str;

// Appends to an empty buffer, so the result is the encoding alone; width only matters when
// lineBreaks is true, as the line-break test shows.
std::string base64(const std::string& in, bool lineBreaks = false, int32_t width = 0) {
    StringBuffer b;
    EXPECT_EQ(b.appendBase64(in.data(), int32_t(in.size()), lineBreaks, width), kOk);
    return str(b);
}

// Decodes in place: the text is assigned first and then replaced by its decoded bytes.
std::string decoded(const std::string& text) {
    StringBuffer b;
    b.assign(text.data(), int32_t(text.size()));
    EXPECT_EQ(b.decodeBase64(), kOk);
    return str(b);
}

TEST(Base64, EncodeCases) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"abcd", "YWJjZA=="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xFF\xFE\x00", 3), "//4A"},
    };
    // Streaming c.in labels the failing case; the empty and binary inputs print little or nothing.
    for (const auto& c : cases) EXPECT_EQ(base64(c.in), c.out) << c.in;
}

// 49 bytes are 16 full 3-byte groups plus one padded group, so 17 * 4 = 68 characters; at width 64
// one CRLF goes after the 64th character, for 70 in all.
TEST(Base64, LineBreaksBeforeEachFullLineGroup) {
    const std::string in49(49, 'a');
    const std::string out = base64(in49, true, 64);
    ASSERT_EQ(out.size(), 68u + 2u);
    EXPECT_EQ(out.find("\r\n"), 64u);
    EXPECT_EQ(out.rfind("\r\n"), 64u);
    // 48 bytes fill exactly 64 characters, so no further group follows that would need a break.
    EXPECT_EQ(base64(std::string(48, 'a'), true, 64).find('\r'), std::string::npos);  // never after the last
    const std::string out76 = base64(std::string(200, 'b'), true, 76);  // 57 bytes = 76 characters per line
    // 200 bytes make breaks at 76 and at 78 + 76 = 154, since each line's CRLF adds two
    // characters.
    EXPECT_EQ(out76.find("\r\n"), 76u);
    EXPECT_EQ(out76.find("\r\n", 78), 78u + 76u);
    // A width that is not a multiple of 4 gives 48 bytes (64 characters) per line; width 0 gives none.
    EXPECT_EQ(base64(in49, true, 70).find("\r\n"), 64u);
    EXPECT_EQ(base64(in49, true, 0).find('\r'), std::string::npos);
    EXPECT_EQ(base64(in49, false, 64).find('\r'), std::string::npos);
}

// The decoder is lenient: it skips characters outside the alphabet, including blanks, line ends
// and zero bytes, and stops at the first '='. Trailing characters give only whole bytes: two
// characters give one byte and three give two, while a lone character gives nothing unless padding
// follows it.
TEST(Base64, DecodeCases) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"blanks and line breaks skipped", "YW Jj\r\nZA==", "abcd"},
        {"lone character", "Q", ""},
        {"lone character before padding", "Q=", "@"},
        {"two characters without padding", "YW", "a"},
        {"three characters without padding", "YWI", "ab"},
        {"stops at the first padding", "YQ==YWJj", "a"},
        {"invalid characters skipped", "Y*W!J-j", "abc"},
        {"inner zero byte skipped", std::string("YW\0Jj", 5), "abc"},
        {"empty", "", ""},
        {"binary", "//4A", std::string("\xFF\xFE\x00", 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decoded(c.in), c.out);
    }
}

// The byte value n * 37 + 11 changes on each step, so the lengths 0 to 299 cover every remainder
// mod 3 and both sides of each 57-byte line at width 76; pushing after the check makes the first
// pass test the empty string.
TEST(Base64, RoundTripsEveryLength) {
    std::string data;
    for (int n = 0; n < 300; ++n) {
        ASSERT_EQ(decoded(base64(data, true, 76)), data) << n;
        data.push_back(char(n * 37 + 11));
    }
}

// "=" followed by two hex digits of either case becomes that byte; any other "=" sequence stays
// literal, except that a lone "=" at the very end is dropped.
TEST(QuotedPrintable, DecodeCases) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"a=3Db=\r\nc=", "a=b=\r\nc"},  // soft line break stays, final "=" dropped
        {"=41=4a=4A", "AJJ"},
        {"=G1x", "=G1x"},
        {"=4", "=4"},
        {"x=", "x"},
        {"=", ""},
        {"plain", "plain"},
        {"==41", "==41"},  // "=" before a non-hex byte stays with it
    };
    for (const auto& c : cases) {
        StringBuffer b;
        b.assign(c.in.data(), int32_t(c.in.size()));
        EXPECT_EQ(b.decodeQuotedPrintable(), kOk);
        EXPECT_EQ(str(b), c.out) << c.in;
    }
}

// Decoding starts after the line end that follows the marker, which may be LF, CRLF or a bare CR,
// and ends before the END line. Text before the marker is ignored. Input with no marker is decoded
// whole, and bytes that are not Base64 text are kept as they are.
TEST(Pem, DecodeCases) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    // The marker has no closing dashes, so it matches the start of the BEGIN line.
    const char* marker = "-----BEGIN CERTIFICATE";
    const Case cases[] = {
        {"armoured", "-----BEGIN CERTIFICATE-----\r\nYWJj\r\nZA==\r\n-----END CERTIFICATE-----\r\n", "abcd"},
        {"text before the armour", "Bag Attributes\nfoo\n-----BEGIN CERTIFICATE-----\nYWJj\n-----END", "abc"},
        {"bare CR line end", "-----BEGIN CERTIFICATE-----\rYWJj", "abc"},
        {"no marker", "YWJj\n---", "abc"},
        {"marker without a line end", "-----BEGIN CERTIFICATE", ""},
        {"binary data stays", std::string("\x30\x82\x01\x0A", 4), std::string("\x30\x82\x01\x0A", 4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StringBuffer b;
        EXPECT_EQ(b.assignPemDecoded(marker, c.in.data(), int32_t(c.in.size())), kOk);
        EXPECT_EQ(str(b), c.out);
    }
}

// 100 bytes split into 44 + 44 + 12, and the words are joined by CRLF plus a blank.
TEST(EncodedWord, ChunksByCharsetLength) {
    const std::string text(100, 'x');
    StringBuffer b;
    ASSERT_EQ(b.appendEncodedWord(text.data(), 100, "UTF-8"), kOk);  // (192 - 15) / 4 = 44 bytes a word
    const std::string out = str(b);
    const std::string word44 = "=?UTF-8?B?" + base64(std::string(44, 'x')) + "?=";
    const std::string word12 = "=?UTF-8?B?" + base64(std::string(12, 'x')) + "?=";
    EXPECT_EQ(out, word44 + "\r\n " + word44 + "\r\n " + word12);

    b.clear();
    ASSERT_EQ(b.appendEncodedWord(text.data(), 40, "ISO-8859-1"), kOk);  // 40-byte chunks: one word
    EXPECT_EQ(str(b), "=?ISO-8859-1?B?" + base64(std::string(40, 'x')) + "?=");

    // An empty or null charset appends the bytes unencoded after the existing "pre ".
    b.assignString("pre ");
    ASSERT_EQ(b.appendEncodedWord("plain", 5, ""), kOk);
    ASSERT_EQ(b.appendEncodedWord("!", 1, nullptr), kOk);
    EXPECT_EQ(str(b), "pre plain!");
}

// An 80-character charset leaves no room for a normal chunk, yet each word still carries one byte,
// so 3 bytes give 3 words and the loop ends.
TEST(EncodedWord, AbsurdlyLongCharsetStillEnds) {
    const std::string charset(80, 'C');
    StringBuffer b;
    ASSERT_EQ(b.appendEncodedWord("abc", 3, charset.c_str()), kOk);
    EXPECT_EQ(str(b),
              "=?" + charset + "?B?YQ==?=\r\n =?" + charset + "?B?Yg==?=\r\n =?" + charset + "?B?Yw==?=");
}

// assignFolded replaces the old contents. Each CR and LF becomes a blank. A fold inserts CRLF plus
// a blank: it replaces a blank or tab, or follows a kept comma. With width 5, the blank at index 4
// (width - 1) folds "abcd efgh". The budget restarts after each fold, and text with no fold point
// stays on one long line.
TEST(Folding, Cases) {
    struct Case {
        const char* name;
        std::string in;
        int32_t width;
        std::string out;
    };
    const Case cases[] = {
        {"width 0 unchanged", "a b\r\nc", 0, "a b\r\nc"},
        {"short text unchanged", "a b c", 72, "a b c"},
        {"line ends become blanks", "a\r\nb", 72, "a  b"},
        {"blank folds after width - 1", "abcd efgh", 5, "abcd\r\n efgh"},
        {"tab folds too", "abcd\tefgh", 5, "abcd\r\n efgh"},
        {"comma stays and folds", "abcd,efgh", 5, "abcd,\r\n efgh"},
        {"final blank dropped", "abcd ", 5, "abcd"},
        {"final comma kept", "abcd,", 5, "abcd,"},
        {"budget restarts", "ab cd ef gh", 3, "ab\r\n cd\r\n ef\r\n gh"},
        {"no fold point, no fold", "abcdefghij", 4, "abcdefghij"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StringBuffer b;
        b.assignString("old contents are replaced");
        EXPECT_EQ(b.assignFolded(c.in.data(), int32_t(c.in.size()), c.width), kOk);
        EXPECT_EQ(str(b), c.out);
    }
}

// 60 characters fit within 72, so appendWrapped leaves them unchanged.
TEST(Folding, SeventyTwoColumns) {
    std::string sixty;
    while (sixty.size() < 60) sixty += "word ";
    sixty.resize(60);
    StringBuffer b;
    ASSERT_EQ(b.appendWrapped(sixty.data(), 60, 72), kOk);
    EXPECT_EQ(str(b), sixty);

    std::string hundred;
    for (int i = 0; hundred.size() < 100; ++i) {
        hundred += 'w';
        hundred += char('0' + i % 10);
        hundred += "xyz ";
    }
    hundred.resize(100);
    // Only one fold: the first blank at or after index 71 becomes CRLF plus a blank, and the
    // remaining characters fit within the width.
    ASSERT_EQ(b.assignFolded(hundred.data(), 100, 72), kOk);
    const size_t firstBlankAfter71 = hundred.find(' ', 71);
    EXPECT_EQ(str(b), hundred.substr(0, firstBlankAfter71) + "\r\n " + hundred.substr(firstBlankAfter71 + 1));
}

TEST(Folding, FoldsItsOwnContents) {
    StringBuffer b;
    b.assignString("abcd efgh");
    // The source is the buffer's own storage, and replacing the contents must not destroy it
    // before it is read.
    ASSERT_EQ(b.assignFolded(b.data(), b.length(), 5), kOk);
    EXPECT_EQ(str(b), "abcd\r\n efgh");
}

// A '.' at the start of the input or right after LF is doubled; in "..." only the first dot is
// doubled. appendDotStuffed takes NUL-terminated text and keeps "pre", while assignDotStuffed
// takes a length and replaces the contents.
TEST(DotStuffing, Cases) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {".a\n.b", "..a\n..b"}, {"a.b\r\n.\r\n", "a.b\r\n..\r\n"}, {"", ""}, {"...", "...."}, {"x\n", "x\n"},
    };
    for (const auto& c : cases) {
        StringBuffer b;
        b.assignString("pre");
        EXPECT_EQ(b.appendDotStuffed(c.in.c_str()), kOk);
        EXPECT_EQ(str(b), "pre" + c.out) << c.in;
        EXPECT_EQ(b.assignDotStuffed(c.in.data(), int32_t(c.in.size())), kOk);
        EXPECT_EQ(str(b), c.out) << c.in;
    }
}

// Encoding writes two lowercase digits per byte. When decoding, a pair containing a non-hex digit
// gives 0xFF and decoding goes on with the next pair.
TEST(Hex, EncodeAndDecode) {
    StringBuffer b;
    ASSERT_EQ(b.appendHexBytes("\x00\x1f\xab\xff", 4), kOk);
    EXPECT_EQ(str(b), "001fabff");
    struct Case {
        const char* in;
        std::string out;
    };
    const Case cases[] = {
        {"001fABff", std::string("\x00\x1f\xab\xff", 4)},
        {"zz41",
         "\xFF"
         "A"},
        {"4g41",
         "\xFF"
         "A"},
        {"414", "A\xFF"},  // a lone last digit gives 0xFF and ends
        {"", ""},
    };
    for (const auto& c : cases) {
        b.clear();
        EXPECT_EQ(b.appendFromHex(c.in), kOk);
        EXPECT_EQ(str(b), c.out) << c.in;
    }
    // A null hex string is accepted and appends nothing.
    EXPECT_EQ(b.appendFromHex(nullptr), kOk);
}

// appendReversed writes the source bytes from last to first, never more than width of them; with
// pad set, zero bytes fill the output up to width. Without pad, output stops at the source length,
// and width 0 gives nothing.
TEST(Reversed, Cases) {
    struct Case {
        std::string source;
        int32_t width;
        bool pad;
        std::string out;
    };
    const Case cases[] = {
        {"\x01\x02\x03", 3, false, "\x03\x02\x01"},
        {"\x01\x02\x03", 8, false, "\x03\x02\x01"},
        {"\x01\x02\x03", 5, true, std::string("\x03\x02\x01\x00\x00", 5)},
        {"\x01\x02\x03", 2, true, "\x03\x02"},
        {"\x01\x02\x03", 2, false, "\x03\x02"},
        {"", 2, true, std::string(2, '\0')},
        {"\x01", 0, true, ""},
    };
    for (const auto& c : cases) {
        StringBuffer b;
        EXPECT_EQ(b.appendReversed(c.source.data(), int32_t(c.source.size()), c.width, c.pad), kOk);
        EXPECT_EQ(str(b), c.out);
    }
}

// The failing scope lasts to the end of the test, so each append and the final assign all fail;
// "keep" is checked after the appends and again after the replace.
TEST(Encodings, OutOfMemoryLeavesTheBufferAsItWas) {
    StringBuffer b;
    b.assignString("keep");
    const std::string big(500, 'x');
    AllocationFailureScope failing(0);
    EXPECT_EQ(b.appendBase64(big.data(), 500, true, 64), kOutOfMemory);
    EXPECT_EQ(b.appendHexBytes(big.data(), 500), kOutOfMemory);
    EXPECT_EQ(b.appendEncodedWord(big.data(), 500, "UTF-8"), kOutOfMemory);
    EXPECT_EQ(b.appendDotStuffed(big.c_str()), kOutOfMemory);
    EXPECT_EQ(b.appendReversed(big.data(), 500, 500, false), kOutOfMemory);
    EXPECT_EQ(str(b), "keep");
    EXPECT_EQ(b.assignFolded(big.data(), 500, 72), kOutOfMemory);
    EXPECT_EQ(str(b), "keep");
}

}  // namespace
}  // namespace dorvane::components
