/*
 * Tests the text and encoding helpers: a running CRC-32 checked against zlib, error-text lookup,
 * and output-size estimates that refuse 32-bit overflow. It also covers character classes, path
 * splitting, stream copying, and the Shift_JIS, JIS and half-width kana conversions. The Shift_JIS
 * and kana tables come from Python's codecs at run time, through runPython. Each conversion must
 * match those tables, and the Shift_JIS pairs must round-trip.
 */
#include "components/runtime/text_codec.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "components/runtime/data_stream.h"

namespace dorvane::components {
namespace {

// The shell gets the script inside single quotes, which is why the embedded scripts use only
// double quotes. Any failure gives an empty string, which makes the table tests fail on their
// counts rather than pass with nothing checked.
std::string runPython(const std::string& script) {
    const std::string command = "python3 -c '" + script + "'";
    FILE* pipe = popen(command.c_str(), "r");
    std::string out;
    if (pipe == nullptr) return out;
    char block[4096];
    size_t got = 0;
    while ((got = fread(block, 1, sizeof block, pipe)) > 0) out.append(block, got);
    pclose(pipe);
    return out;
}

TEST(TextCodec, Crc32MatchesTheCheckValueAndZlib) {
    RunningCrc32 crc;
    // Entries 1 and 255 of the lookup table, and the value for "123456789", are the standard
    // CRC-32 check values.
    EXPECT_EQ(crc.table(1), 0x77073096u);
    EXPECT_EQ(crc.table(255), 0x2D02EF8Du);
    for (const char c : std::string("123456789")) crc.update(static_cast<uint8_t>(c));
    EXPECT_EQ(crc.value, 0xCBF43926u);

    std::mt19937 random(54);
    for (const size_t length : {size_t{1}, size_t{17}, size_t{4096}, size_t{100003}}) {
        std::vector<uint8_t> data(length);
        for (auto& b : data) b = static_cast<uint8_t>(random());
        // Setting value to 0 starts a fresh CRC, which must match zlib's crc32 started from 0 for
        // lengths from 1 byte to just over 100000.
        crc.value = 0;
        for (const uint8_t b : data) crc.update(b);
        EXPECT_EQ(crc.value, ::crc32(0, data.data(), static_cast<uInt>(data.size()))) << length;
    }
}

TEST(TextCodec, ErrorTexts) {
    EXPECT_STREQ(uuencodeErrorText(1), "Short uuencoded file");
    EXPECT_STREQ(uuencodeErrorText(17), "There are no more files where to read from or write to");
    EXPECT_STREQ(uuencodeErrorText(26), "Invalid character in base64 data.");
    // Codes 0, 20 and 27, and values out of range, give an empty string rather than null.
    for (const int32_t code : {0, 20, 27, -1, 1000}) EXPECT_STREQ(uuencodeErrorText(code), "") << code;
}

TEST(TextCodec, SizeEstimatesAndOverflow) {
    struct Case {
        int which;  // 0 uuencode with name, 1 uuencode without, 2 base64, 3 stream buffer
        uint64_t n;
        int32_t result;
        uint32_t size;
    };
    // 3000000000 still fits: its base64 size, 4111111114, is below 2^32, so it is returned with
    // result 0.
    const Case cases[] = {
        {2, 0, 0, 4},
        {2, 54, 0, 78},
        {3, 100, 0, 1023},
        {3, 15000, 0, 16000},
        {0, 45, 0, 63 + 5 + 157},
        {1, 45, 0, 63 + 1181},
        // Near 4 GiB the 32-bit forms would wrap into a small, undersized buffer.
        {2, 0xFFFFFF00ull, 200, 7},
        {3, 0xF0000000ull, 200, 7},
        {1, 0xF0000000ull, 200, 7},
        {2, 3000000000ull, 0, 4111111114u},
        {3, 1ull << 33, 200, 7},
    };
    for (const auto& c : cases) {
        // out starts at 7, so the refused rows, which expect 200, show that a refused call leaves
        // it alone.
        uint32_t out = 7;
        int32_t result = 0;
        switch (c.which) {
            case 0:
                result = encodedSizeEstimate(c.n, "a.bin", out);
                break;
            case 1:
                result = encodedSizeEstimate(c.n, nullptr, out);
                break;
            case 2:
                result = base64EncodedSize(c.n, out);
                break;
            default:
                result = streamBufferSize(c.n, out);
                break;
        }
        EXPECT_EQ(result, c.result) << c.which << " " << c.n;
        EXPECT_EQ(out, c.size) << c.which << " " << c.n;
    }
}

TEST(TextCodec, CharacterClassesAndPaths) {
    EXPECT_FALSE(isNameStartChar('0'));
    EXPECT_FALSE(isNameStartChar('.'));
    EXPECT_FALSE(isNameStartChar('-'));
    // 0xD7 and 0xF7 are excluded while 0xE9 is accepted, so not every high byte may start a name.
    EXPECT_FALSE(isNameStartChar(0xD7));
    EXPECT_FALSE(isNameStartChar(0xF7));
    EXPECT_TRUE(isNameStartChar(0xE9));
    EXPECT_TRUE(isNameStartChar(':'));
    EXPECT_TRUE(isNameStartChar('_'));

    // Plain text here means uppercase letters, blanks, symbols and newlines; a lowercase letter or
    // a tab fails.
    EXPECT_TRUE(isPlainText("HELLO @ WORLD\n"));
    EXPECT_FALSE(isPlainText("hello"));
    EXPECT_FALSE(isPlainText("A\tB"));
    EXPECT_TRUE(hasHighBitChars("caf\xC3\xA9"));
    EXPECT_FALSE(hasHighBitChars("cafe"));
    // The length bounds the scan: 2 stops before the high byte, while 4 reads past the inner zero
    // to reach it.
    EXPECT_FALSE(hasHighBitChars("ab\0\xC3", 2));
    EXPECT_TRUE(hasHighBitChars("ab\0\xC3", 4));
    // Worked: of the lines ".a", "..b", "c." and ".", three start with a dot.
    EXPECT_EQ(countDotLines(".a\n..b\nc.\n.", 11), 3);
    EXPECT_TRUE(isLineSpace('\t'));
    EXPECT_FALSE(isLineSpace('x'));

    struct PathCase {
        const char* path;
        const char* base;
    };
    const PathCase paths[] = {
        {"C:\\mail\\out\\report.txt", "report.txt"},
        {"/var/spool/velmora/report.txt", "report.txt"},
        {"dir/sub\\mixed.bin", "mixed.bin"},
        {"\\leading", "\\leading"},
        {"/leading", "/leading"},
        {"plain.txt", "plain.txt"},
        {"", ""},
    };
    // The base name follows the last '/' or '\\', so mixed separators work. A separator at the
    // very start stays with the name, and null stays null.
    for (const auto& p : paths) EXPECT_STREQ(baseNameOfPath(p.path), p.base) << p.path;
    EXPECT_EQ(baseNameOfPath(nullptr), nullptr);

    uint8_t records[24] = {};
    // The size stored at byte 4 of each record drives the walk. The first record spans 8 bytes,
    // and the second starts at 8 with size 16 at byte 12, so two records end at 24. Skipping none
    // returns the start.
    records[4] = 8;
    records[12] = 16;
    EXPECT_EQ(skipRecords(records, 0), records);
    EXPECT_EQ(skipRecords(records, 2), records + 24);
}

TEST(TextCodec, StreamHelpers) {
    char source[5000];
    for (size_t i = 0; i < sizeof source; ++i) source[i] = static_cast<char>('a' + i % 26);
    std::vector<char> target(sizeof source);
    BufferStream in(source, sizeof source, nullptr, nullptr, 0);
    BufferStream out(target.data(), static_cast<uint32_t>(target.size()), nullptr, nullptr, 0);
    // 0 means all 5000 bytes were copied.
    EXPECT_EQ(copyStream(in, out), 0);
    EXPECT_EQ(std::string(target.begin(), target.end()), std::string(source, sizeof source));

    BufferStream in2(source, sizeof source, nullptr, nullptr, 0);
    std::vector<char> small(100);
    BufferStream tooSmall(small.data(), 100, nullptr, nullptr, 0);
    // A 100-byte target cannot take 5000 bytes, and the copy reports 9 instead of 0.
    EXPECT_EQ(copyStream(in2, tooSmall), 9);

    char hex[4] = {};
    BufferStream hexOut(hex, 4, nullptr, nullptr, 0);
    writeHexByte(hexOut, 0x3A);
    writeHexByte(hexOut, 0xF0);
    // Each byte becomes two uppercase hex digits, written in call order.
    EXPECT_EQ(std::string(hex, 4), "3AF0");
}

TEST(TextCodec, ShiftJisAndJisAgreeWithPythonCodecs) {
    uint8_t h = 0x88, l = 0x9F;
    // The pair converts in place, and the reverse call restores it.
    sjisToJis(h, l);
    EXPECT_EQ(h, 0x30);
    EXPECT_EQ(l, 0x21);
    jisToSjis(h, l);
    EXPECT_EQ(h, 0x88);
    EXPECT_EQ(l, 0x9F);

    // Every Shift_JIS pair Python decodes to a JIS X 0208 character, with its ISO-2022-JP row and cell.
    const std::string table = runPython(
        "import sys\n"
        "for h in list(range(0x81,0xA0))+list(range(0xE0,0xF0)):\n"
        "  for l in list(range(0x40,0x7F))+list(range(0x80,0xFD)):\n"
        "    try: u=bytes([h,l]).decode(\"shift_jis\"); j=u.encode(\"iso2022_jp\")\n"
        "    except Exception: continue\n"
        "    if len(j)==8: print(\"%02x%02x %02x%02x\"%(h,l,j[3],j[4]))\n");
    // Each output line holds a Shift_JIS pair and its JIS pair in hex. An 8-byte ISO-2022-JP
    // result is a 3-byte escape in, the two JIS bytes and a 3-byte escape out, so bytes 3 and 4
    // are the pair.
    std::istringstream lines(table);
    std::string sjis, jis;
    int count = 0;
    while (lines >> sjis >> jis) {
        const unsigned value = std::stoul(sjis, nullptr, 16);
        const unsigned expected = std::stoul(jis, nullptr, 16);
        uint8_t a = static_cast<uint8_t>(value >> 8), b = static_cast<uint8_t>(value);
        sjisToJis(a, b);
        // An assertion failure stops the loop at the first bad pair, named by its Shift_JIS hex.
        ASSERT_EQ(unsigned{a} << 8 | b, expected) << sjis;
        jisToSjis(a, b);
        ASSERT_EQ(unsigned{a} << 8 | b, value) << sjis;
        ++count;
    }
    // Requiring more than 6000 pairs guards against an empty table, such as when python3 is
    // missing.
    EXPECT_GT(count, 6000);
}

TEST(TextCodec, HalfwidthKana) {
    struct Case {
        uint8_t c, next;
        uint16_t full;
        bool merged;
    };
    // A merge, and a true result, happen only when the next byte combines with this kana. One
    // full-width character then covers both bytes; otherwise the single byte is converted alone.
    const Case cases[] = {
        {0xB6, 0xDE, 0x834B, true},  {0xB3, 0xDE, 0x8394, true}, {0xCA, 0xDF, 0x8370, true},
        {0xCA, 0xDE, 0x836F, true},  {0xB6, 'x', 0x834A, false}, {0xB1, 0xDE, 0x8341, false},
        {0xB6, 0xDF, 0x834A, false}, {0xA1, 0, 0x8142, false},   {0xDD, 0, 0x8393, false},
        {0xDE, 0, 0x814A, false},    {0xDF, 0, 0x814B, false},
    };
    for (const auto& c : cases) {
        const uint8_t text[2] = {c.c, c.next};
        uint8_t h = c.c, l = 0;
        EXPECT_EQ(combineHalfwidthKana(text, h, l), c.merged) << int{c.c};
        EXPECT_EQ(unsigned{h} << 8 | l, c.full) << int{c.c};
    }

    // The whole half-width range against Python's compatibility mapping to full width.
    const std::string table = runPython(
        "import unicodedata\n"
        "for b in range(0xA1,0xE0):\n"
        "  u=bytes([b]).decode(\"shift_jis\")\n"
        "  f=unicodedata.normalize(\"NFKC\",u)\n"
        "  m={\"\\u3099\":\"\\u309b\",\"\\u309a\":\"\\u309c\"}.get(f,f)\n"
        "  print(\"%02x %s\"%(b,m.encode(\"shift_jis\").hex()))\n");
    // The script maps each half-width byte through NFKC to full width. It swaps the two combining
    // marks that NFKC yields for their spacing forms, which Shift_JIS can encode. There is no next
    // byte, so no case merges.
    std::istringstream lines(table);
    std::string byte, full;
    int count = 0;
    while (lines >> byte >> full) {
        const uint8_t text[2] = {static_cast<uint8_t>(std::stoul(byte, nullptr, 16)), 0};
        uint8_t h = text[0], l = 0;
        EXPECT_FALSE(combineHalfwidthKana(text, h, l));
        EXPECT_EQ(unsigned{h} << 8 | l, std::stoul(full, nullptr, 16)) << byte;
        ++count;
    }
    // 0xA1 to 0xDF is 63 bytes, one output line each.
    EXPECT_EQ(count, 63);
}

}  // namespace
}  // namespace dorvane::components
