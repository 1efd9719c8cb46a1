/*
 * Tests conversion between UTF-8, UTF-16 and single-byte code pages, both through the string
 * helpers and through the Windows-style MultiByteToWideChar and WideCharToMultiByte. The active
 * code page (CP_ACP) is UTF-8, so CP_ACP and CP_UTF8 convert alike. Invalid input becomes
 * replacement characters and clears the helpers' valid flag. The Windows-style calls report errors
 * by returning 0 and setting GetLastError.
 */
#include "platform/win32/codepage.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/win32/errors.h"

namespace win32 {
namespace {

TEST(Codepage, Utf8Utf16RoundTrips) {
    struct Case {
        const char* name;
        std::string utf8;
        std::u16string utf16;
    };
    const Case cases[] = {
        {"empty", "", u""},
        {"ascii", "host-01", u"host-01"},
        {"umlauts",
         "Gr\xC3\xBC\xC3\x9F"
         "e \xC3\x84\xC3\x96\xC3\x9C",
         u"Gr\u00FC\u00DFe \u00C4\u00D6\u00DC"},
        {"cjk", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", u"\u65E5\u672C\u8A9E"},
        {"surrogate pair", "a\xF0\x9F\x98\x80z", u"a\U0001F600z"},
        {"embedded NUL", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool valid = false;
        EXPECT_EQ(utf8ToUtf16(c.utf8, &valid), c.utf16);
        EXPECT_TRUE(valid);
        EXPECT_EQ(utf16ToUtf8(c.utf16, &valid), c.utf8);
        EXPECT_TRUE(valid);
        // Because CP_ACP is UTF-8, the code-page wrappers must give the same result as the UTF-8
        // helpers.
        EXPECT_EQ(multiByteToWide(CP_ACP, c.utf8), c.utf16);
        EXPECT_EQ(wideToMultiByte(CP_UTF8, c.utf16), c.utf8);
    }
    // The character outside the BMP takes 4 UTF-8 bytes, so with its two neighbours the result is
    // 6 bytes; in UTF-16 it is a surrogate pair of 2 units.
    EXPECT_EQ(utf16ToUtf8(u"a\U0001F600z").size(), 6u);
    EXPECT_EQ(std::u16string(u"\U0001F600").size(), 2u);
}

TEST(Codepage, InvalidInputBecomesReplacementCharacters) {
    struct Case {
        const char* name;
        std::string utf8;
        std::u16string utf16;
    };
    const Case cases[] = {
        {"lone continuation",
         "a\x80"
         "b",
         u"a\uFFFDb"},
        {"cut sequence at end", "a\xE6\x97", u"a\uFFFD\uFFFD"},
        {"overlong slash", "\xC0\xAF", u"\uFFFD\uFFFD"},
        {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts true so that each case proves the converter actually clears the flag.
        bool valid = true;
        EXPECT_EQ(utf8ToUtf16(c.utf8, &valid), c.utf16);
        EXPECT_FALSE(valid);
    }
    bool valid = true;
    // An unpaired high surrogate in UTF-16 is likewise replaced, and the flag is cleared.
    EXPECT_EQ(utf16ToUtf8(std::u16string(u"x") + char16_t(0xD800) + u"y", &valid), "x\xEF\xBF\xBDy");
    EXPECT_FALSE(valid);
}

TEST(Codepage, LocalCodePageIsUtf8) {
    EXPECT_EQ(GetACP(), 65001u);
    EXPECT_STREQ(codePageEncoding(CP_ACP), "UTF-8");
    EXPECT_TRUE(IsValidCodePage(1252));
    EXPECT_FALSE(IsValidCodePage(12345));
}

TEST(Codepage, MultiByteToWideCharAsOnWindows) {
    const char* text =
        "Gr\xC3\xBC\xC3\x9F"
        "e";                                                              // 7 bytes, 5 characters
    // A length of -1 converts through the terminating NUL and counts it, giving 5 + 1; an explicit
    // length of 7 bytes stops before the NUL.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0), 6);  // with the NUL
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, text, 7, nullptr, 0), 5);
    char16_t wide[8] = {};
    ASSERT_EQ(MultiByteToWideChar(CP_ACP, 0, text, -1, wide, 8), 6);
    EXPECT_EQ(std::u16string(wide), u"Gr\u00FC\u00DFe");

    SetLastError(0);
    // The buffer of 5 units cannot hold the 6 needed, so the call returns 0 instead of truncating.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, text, -1, wide, 5), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // With MB_ERR_INVALID_CHARS, the invalid byte fails the call instead of being replaced.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "a\xFF", 2, wide, 8), 0);
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
    EXPECT_EQ(MultiByteToWideChar(12345, 0, "a", 1, wide, 8), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    // Windows-1252: 0xE4 is ä, 0x80 the euro sign.
    ASSERT_EQ(MultiByteToWideChar(1252, 0, "\xE4\x80", 2, wide, 8), 2);
    EXPECT_EQ(wide[0], u'\u00E4');
    EXPECT_EQ(wide[1], u'\u20AC');
}

TEST(Codepage, WideCharToMultiByteAsOnWindows) {
    const char16_t* wide = u"\u65E5x";
    // The CJK character takes 3 bytes, plus 1 for x and 1 for the NUL, for 5.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr), 5);
    char text[8] = {};
    ASSERT_EQ(WideCharToMultiByte(CP_UTF8, 0, wide, -1, text, 8, nullptr, nullptr), 5);
    EXPECT_STREQ(text, "\xE6\x97\xA5x");
    SetLastError(0);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, wide, -1, text, 4, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    bool used = false;
    // Passing a used-default flag with CP_UTF8 is rejected with ERROR_INVALID_PARAMETER, even when
    // the buffer is large enough.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, wide, -1, text, 8, nullptr, &used), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    // Characters 1252 cannot hold become the default character; a surrogate pair counts once.
    const std::u16string mixed = u"\u20AC\u65E5\U0001F600\u00E4";
    used = false;
    const int n =
        WideCharToMultiByte(1252, 0, mixed.data(), static_cast<int>(mixed.size()), text, 8, nullptr, &used);
    // The euro sign and ä have single-byte forms in 1252, while the CJK character and the
    // surrogate pair each become one '?', so n is 4.
    EXPECT_EQ(std::string(text, n), "\x80??\xE4");
    EXPECT_TRUE(used);
    // An explicit length of 2 writes no NUL, and because every character fits, no default
    // character is used, even though one is supplied.
    EXPECT_EQ(WideCharToMultiByte(1252, 0, u"ab", 2, text, 8, "#", &used), 2);
    EXPECT_FALSE(used);
}

}  // namespace
}  // namespace win32
