/*
 * Checks the runtime text helpers against tables of inputs and expected results. The tables cover
 * decimal and hex parsing with 32-bit and 64-bit wrap-around, and hex digit tests. They also cover
 * character, substring and byte searches, bounded comparisons, and in-place splitting and
 * upper-casing. The last group is big- and little-endian reads and writes, including how each one
 * cuts a range that runs past its data.
 */
#include "components/runtime/text_helpers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace dorvane::components {
namespace {

TEST(TextHelpers, NumberParsing) {
    struct Case {
        const char* text;
        int32_t decimal;
        int32_t hex;
    };
    // The parsers take one optional sign and read digits up to the first non-digit, so " 5", "--1"
    // and the "0x" prefix all yield 0 or stop early. Overflow wraps modulo 2^32, so "4294967297"
    // (2^32 + 1) gives 1, and hex keeps only the last eight digits.
    const Case cases[] = {
        {"-12x", -12, -0x12}, {"0x1F", 0, 0},
        {"1F", 1, 0x1F},      {"+7", 7, 7},
        {"", 0, 0},           {"-", 0, 0},
        {"abc", 0, 0xABC},    {" 5", 0, 0},
        {"ffffffff", 0, -1},  {"4294967297", 1, int32_t(0x94967297u)},
        {"--1", 0, 0},        {"2147483648", INT32_MIN, 0x47483648},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseDecimal(c.text), c.decimal);
        EXPECT_EQ(parseHex(c.text), c.hex);
    }
    // A null pointer reads as empty text and yields 0.
    EXPECT_EQ(parseDecimal(nullptr), 0);
    EXPECT_EQ(parseHex(nullptr), 0);
    EXPECT_EQ(parseDecimal64("-9000000000"), -9000000000LL);
    EXPECT_EQ(parseHex64("123456789abcdef0"), 0x123456789abcdef0LL);
    EXPECT_EQ(parseDecimal64("99999999999999999999"), int64_t(7766279631452241919ULL));  // wraps, no trap
}

TEST(TextHelpers, HexDigits) {
    EXPECT_TRUE(isHexDigit('0'));
    EXPECT_TRUE(isHexDigit('f'));
    EXPECT_TRUE(isHexDigit('F'));
    EXPECT_FALSE(isHexDigit('g'));
    EXPECT_FALSE(isHexDigit('\0'));
    EXPECT_EQ(hexPairToByte("aB"), 0xAB);
    // A pair with a non-hex character in either place yields 0xFF.
    EXPECT_EQ(hexPairToByte("0g"), 0xFF);
    EXPECT_EQ(hexPairToByte("x0"), 0xFF);
}

TEST(TextHelpers, CharacterAndSubstringSearch) {
    const char* text = "a.b.c";
    EXPECT_EQ(findChar(text, '.'), text + 1);
    EXPECT_EQ(findLastChar(text, '.'), text + 3);
    // Searching for the terminator finds it: text + 5 is the zero byte after "a.b.c".
    EXPECT_EQ(findChar(text, '\0'), text + 5);
    EXPECT_EQ(findChar(text, 'z'), nullptr);
    EXPECT_EQ(findLastChar(static_cast<const char*>(nullptr), 'a'), nullptr);
    const char* hello = "Hello World";
    EXPECT_EQ(findSubstring(hello, "World"), hello + 6);
    EXPECT_EQ(findSubstring(hello, "world"), nullptr);
    EXPECT_EQ(findSubstringNoCase(hello, "wORLD"), hello + 6);
    // An empty needle matches at the start of the text.
    EXPECT_EQ(findSubstringNoCase(hello, ""), hello);
    EXPECT_EQ(findSubstringNoCase(hello, "worlds"), nullptr);
}

TEST(TextHelpers, Comparisons) {
    EXPECT_EQ(compareN("abc", "abd", 0), 0);
    EXPECT_EQ(compareN("abc", "abd", 2), 0);
    EXPECT_EQ(compareN("abc", "abd", 3), 'c' - 'd');
    // 0xF0 - 0x10 = 224, a positive result.
    EXPECT_EQ(compareN("a\xF0", "a\x10", 2), 0xF0 - 0x10);  // unsigned bytes
    EXPECT_EQ(compareN("ab\0x", "ab\0y", 4), 0);            // stops after the zero byte
    EXPECT_EQ(compareNoCase("HeLLo", "hello", 5), 0);
    // The result is the difference of the first lower-cased characters that differ, at index 3:
    // 'l' - 'p' = -4.
    EXPECT_EQ(compareNoCase("Hello", "help", 4), 'l' - 'p');
}

TEST(TextHelpers, SplitAtChar) {
    char text[] = "name=value=x";
    // The first '=' is overwritten with a zero and the returned pointer is the byte after it;
    // later '=' characters stay in the tail.
    char* rest = splitAtChar(text, '=');
    EXPECT_STREQ(text, "name");
    EXPECT_STREQ(rest, "value=x");
    char none[] = "novalue";
    rest = splitAtChar(none, '=');
    EXPECT_STREQ(none, "novalue");
    // With no separator the tail is the terminator of the unchanged text, an empty string rather
    // than null.
    EXPECT_EQ(rest, none + 7);
    EXPECT_EQ(splitAtChar(nullptr, '='), nullptr);
    char upper[] = "abc-Z\xE4";
    // Only ASCII letters are raised; the byte 0xE4 is left as it is.
    toUpperAscii(upper, 6);
    EXPECT_STREQ(upper, "ABC-Z\xE4");
}

TEST(TextHelpers, FindBytes) {
    const std::string data("ab\0cab\0c", 8);
    // Raw bytes, zero bytes included, are compared, and the index of the first match is returned.
    EXPECT_EQ(findBytes(data.data(), 8, "\0c", 2), 2);
    EXPECT_EQ(findBytes(data.data(), 8, "b\0c", 3), 1);
    EXPECT_EQ(findBytes(data.data(), 8, "cab", 3), 3);
    EXPECT_EQ(findBytes(data.data(), 8, "x", 1), -1);
    // A needle longer than the haystack, a negative haystack length or a missing needle gives -1.
    EXPECT_EQ(findBytes(data.data(), 2, "abc", 3), -1);
    EXPECT_EQ(findBytes(data.data(), 8, "", 0), 0);
    EXPECT_EQ(findBytes(data.data(), 8, "c", 1), 3);
    EXPECT_EQ(findBytes(data.data(), -1, "a", 1), -1);
}

TEST(TextHelpers, EndianHelpers) {
    const uint8_t data[] = {0x12, 0x34, 0x56, 0x78, 0x9A};
    EXPECT_EQ(readBigEndian(data, 5, 0, 4), 0x12345678u);
    // Reading starts at byte 1, so the result is 34 56 78 9A.
    EXPECT_EQ(readBigEndian(data, 5, 1, 8), 0x3456789Au);  // cut to 4 bytes
    EXPECT_EQ(readBigEndian(data, 5, 3, 4), 0x789Au);      // cut to the data end
    // An offset at or past the end, or a negative one, reads nothing and gives 0.
    EXPECT_EQ(readBigEndian(data, 5, 5, 1), 0u);
    EXPECT_EQ(readBigEndian(data, 5, -1, 1), 0u);
    EXPECT_EQ(readBigEndianN(data, 0, 5), 0x3456789Au);  // low 32 bits
    uint8_t out[10] = {};
    // Nine bytes from index 1: the count beyond eight pads with a leading zero byte, and out[0] is
    // not touched.
    writeBigEndian(0x0102030405060708ULL, out, 1, 9);
    EXPECT_EQ(std::memcmp(out, "\0\0\x01\x02\x03\x04\x05\x06\x07\x08", 10), 0);
    // A count of 2 keeps the low two bytes, so 0xAA is dropped.
    writeBigEndian(0xAABBCC, out, 0, 2);
    EXPECT_EQ(out[0], 0xBB);
    EXPECT_EQ(out[1], 0xCC);
    // The low byte is written first.
    writeLittleEndian32(0x11223344, out);
    EXPECT_EQ(std::memcmp(out, "\x44\x33\x22\x11", 4), 0);
    EXPECT_EQ(readLittleEndian32(out), 0x11223344u);
}

}  // namespace
}  // namespace dorvane::components
