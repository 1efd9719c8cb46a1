// Shift-JIS <-> ISO-2022-JP text: the mode switches, half-width katakana, a cut lead byte, and every JIS X
// 0208 character of Python's iso2022_jp codec both ways.

#include "components/mail/jis_text.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/components/mail/encoder_test_support.h"

using namespace dorvane::components;
using namespace velmora_test;

namespace {

std::string toJis(const std::string& text) {
    StringBuffer out;
    EXPECT_EQ(sjisTextToJis(text.data(), int32_t(text.size()), out), 0);
    return bytesOf(out);
}

std::string toSjis(const std::string& text) {
    StringBuffer out;
    EXPECT_EQ(jisTextToSjis(text.data(), int32_t(text.size()), out), 0);
    return bytesOf(out);
}

}  // namespace

TEST(JisText, ModeSwitchesAndKana) {
    struct Case {
        const char* name;
        std::string sjis;
        std::string jis;
    } cases[] = {
        {"two kanji between letters",
         "a\x93\xFA\x96\x7B"
         "b",
         "a\x1B$B\x46\x7C\x4B\x5C\x1B(Bb"},
        {"ends in kanji", "a\x93\xFA", "a\x1B$B\x46\x7C\x1B(B"},
        {"a line end leaves double-byte mode", "\x93\xFA\r\n", "\x1B$B\x46\x7C\x1B(B\r\n"},
        {"half-width ka", "\xB6", "\x1B$B\x25\x2B\x1B(B"},
        {"half-width ka with voiced mark is ga", "\xB6\xDE", "\x1B$B\x25\x2C\x1B(B"},
        {"half-width ha with semi-voiced mark is pa", "\xCA\xDF", "\x1B$B\x25\x51\x1B(B"},
        {"a lone voiced mark", "\xDE", "\x1B$B\x21\x2B\x1B(B"},
        {"a cut lead byte ends the text", "ab\x93", "ab"},
        {"a cut lead byte in double-byte mode", "\x93\xFA\x93", "\x1B$B\x46\x7C"},
        {"a trail byte outside the range", "\x93\x20x", "\x93\x20x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(toHex(toJis(c.sjis)), toHex(c.jis));
    }
    EXPECT_EQ(toSjis("a\x1B$B\x46\x7C\x4B\x5C\x1B(Bb"),
              "a\x93\xFA\x96\x7B"
              "b");
    // "K" selects double-byte mode too; other escapes give single-byte mode; CR and LF end double-byte mode.
    EXPECT_EQ(toSjis("\x1BK\x46\x7C\x1BHab"),
              "\x93\xFA"
              "ab");
    EXPECT_EQ(toSjis("\x1B$B\x46\x7C\nab"), "\x93\xFA\nab");
    // Escapes cut at the end of the text read nothing past it.
    EXPECT_EQ(toSjis("a\x1B$"), "a");
    EXPECT_EQ(toSjis("a\x1B"), "a");
}

TEST(JisText, EveryJisX0208CharacterAgreesWithPython) {
    TempDir folder;
    // Each Shift-JIS character Python maps into JIS X 0208, with Python's ISO-2022-JP form of it.
    const std::string listing = runPython(folder, R"(
for lead in list(range(0x81, 0xA0)) + list(range(0xE0, 0xF0)):
    for trail in range(0x40, 0xFD):
        sjis = bytes([lead, trail])
        try:
            jis = sjis.decode("shift_jis").encode("iso2022_jp")
        except (UnicodeDecodeError, UnicodeEncodeError):
            continue
        print(sjis.hex(), jis.hex())
)");
    std::istringstream lines(listing);
    std::string sjisHex, jisHex;
    int count = 0;
    while (lines >> sjisHex >> jisHex) {
        const std::string sjis = fromHex(sjisHex);
        const std::string text = "x" + sjis + "y";
        ASSERT_EQ(toHex(toJis(text)), toHex("x" + fromHex(jisHex) + "y")) << sjisHex;
        ASSERT_EQ(toSjis(fromHex(jisHex)), sjis) << jisHex;
        ++count;
    }
    EXPECT_GT(count, 6000);
}
