/*
 * Tests code-page conversion between StringBuffer bytes and UTF-16, the on-demand WideText cache,
 * and two runtime helpers. fromWide converts a terminated UTF-16 string and keeps its terminator
 * in the length, while fromWideN converts a counted span without one. assignWide goes the other
 * way and stores UTF-16 with a terminator, its length counted in bytes. An unknown code page
 * returns kCodePageFailed and leaves the contents as they were.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "components/runtime/heap_block.h"
#include "components/runtime/os_version.h"
#include "components/runtime/result_codes.h"
#include "components/runtime/string_buffer.h"
#include "components/runtime/text_helpers.h"
#include "components/runtime/wide_text.h"
#include "platform/win32/sysinfo.h"
#include "tests/components/runtime/runtime_test_support.h"

namespace dorvane::components {
namespace {

constexpr int32_t kUtf8 = 65001;
constexpr int32_t kLatin1 = 28591;
constexpr int32_t kWindows1252 = 1252;

using velmora_test::str;

TEST(CodePage, FromWideCountsTheTerminator) {
    struct Case {
        const char* name;
        std::u16string wide;
        int32_t codePage;
        std::string bytes;  // without the terminating zero, which the length counts
    };
    const Case cases[] = {
        {"ascii", u"abc", kUtf8, "abc"},
        {"umlaut utf-8", u"\u00e4\u00f6", kUtf8, "\xC3\xA4\xC3\xB6"},
        {"surrogate pair", u"\U0001F600", kUtf8, "\xF0\x9F\x98\x80"},
        {"umlaut latin-1", u"\u00e4x", kLatin1, "\xE4x"},
        {"euro windows-1252", u"\u20ac", kWindows1252, "\x80"},
        {"code page 0 is the local UTF-8", u"\u00e9", 0, "\xC3\xA9"},
        {"empty", u"", kUtf8, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StringBuffer b;
        ASSERT_EQ(b.fromWide(c.wide.c_str(), c.codePage), kOk);
        // Two UTF-16 units in "umlaut utf-8" become 4 bytes, plus the zero byte that the length
        // counts.
        EXPECT_EQ(str(b), c.bytes + std::string(1, '\0'));
        ASSERT_EQ(b.fromWideN(c.wide.data(), int32_t(c.wide.size()), c.codePage), kOk);
        EXPECT_EQ(str(b), c.bytes);
    }
    StringBuffer b;
    // A null wide string gives only the terminator, so the length is 1.
    ASSERT_EQ(b.fromWide(nullptr, kUtf8), kOk);
    EXPECT_EQ(b.length(), 1);
    b.assignString("x");
    // A zero count empties the buffer and writes no terminator.
    ASSERT_EQ(b.fromWideN(u"abc", 0, kUtf8), kOk);
    EXPECT_EQ(b.length(), 0);
}

TEST(CodePage, AssignWideGivesUtf16WithItsTerminator) {
    StringBuffer b;
    ASSERT_EQ(b.assignWide("a\xC3\xA4", kUtf8), kOk);
    // "a" plus the two-byte UTF-8 letter makes 2 UTF-16 units plus a terminator, so 3 * 2 = 6
    // bytes.
    EXPECT_EQ(b.length(), 6);
    EXPECT_EQ(std::u16string(b.wideData()), u"a\u00e4");
    ASSERT_EQ(b.assignWide("\xE4", kLatin1), kOk);
    EXPECT_EQ(std::u16string(b.wideData()), u"\u00e4");
    ASSERT_EQ(b.assignWide(nullptr, kUtf8), kOk);
    EXPECT_EQ(b.length(), 2);
    EXPECT_EQ(b.wideData()[0], u'\0');
    // A long text passes through the heap and converts back unchanged.
    std::string longText;
    for (int i = 0; i < 300; ++i) longText += "\xE2\x82\xAC";  // the euro sign in UTF-8
    ASSERT_EQ(b.assignWide(longText.c_str(), kUtf8), kOk);
    // 300 euro signs are 300 UTF-16 units plus a terminator: 301 * 2 = 602 bytes.
    EXPECT_EQ(b.length(), 602);
    StringBuffer back;
    ASSERT_EQ(back.fromWide(b.wideData(), kUtf8), kOk);
    EXPECT_EQ(str(back), longText + std::string(1, '\0'));
    ASSERT_EQ(b.fromWide(b.wideData(), kUtf8), kOk);  // converting its own contents in place
    EXPECT_EQ(str(b), longText + std::string(1, '\0'));
}

TEST(CodePage, UnknownCodePageGives434) {
    StringBuffer b;
    b.assignString("kept");
    EXPECT_EQ(b.fromWide(u"abc", 12345), kCodePageFailed);
    EXPECT_EQ(b.fromWideN(u"abc", 3, 12345), kCodePageFailed);
    EXPECT_EQ(b.assignWide("abc", 12345), kCodePageFailed);
    EXPECT_EQ(str(b), "kept");
}

TEST(CodePage, OutOfMemory) {
    StringBuffer b;
    const std::string big(400, 'x');
    AllocationFailureScope failing(0);
    EXPECT_EQ(b.assignWide(big.c_str(), kUtf8), kOutOfMemory);
    const std::u16string wide(400, u'y');
    EXPECT_EQ(b.fromWide(wide.c_str(), kUtf8), kOutOfMemory);
}

TEST(WideText, ConvertsOnDemand) {
    WideText w;
    ASSERT_NE(w.toWide(kUtf8), nullptr);
    // With no text, toWide still returns a usable empty string and the wide buffer stays empty.
    EXPECT_EQ(w.toWide(kUtf8)[0], u'\0');  // nothing to convert: the static empty text
    EXPECT_EQ(w.wide().length(), 0);
    w.text().assignString(
        "Gr\xC3\xBC\xC3\x9F"
        "e");
    const char16_t* wide = w.toWide(kUtf8);
    ASSERT_NE(wide, nullptr);
    EXPECT_EQ(std::u16string(wide), u"Gr\u00fc\u00dfe");
    // Five UTF-16 units plus a terminator, at 2 bytes each, make 12 bytes.
    EXPECT_EQ(w.wide().length(), 2 * 5 + 2);
    EXPECT_EQ(std::u16string(w.toWide(12345)), u"");  // unknown code page: nothing converts
    // A failed conversion also empties the cached wide buffer.
    EXPECT_EQ(w.wide().length(), 0);

    ShortWideText small;
    small.text().assignString("a text longer than twenty bytes");
    // A text longer than twenty bytes still converts completely through ShortWideText.
    EXPECT_EQ(std::u16string(small.toWide(kUtf8)), u"a text longer than twenty bytes");
}

TEST(RuntimeHelpers, DottedAddressAndOsVersion) {
    char text[16];
    // dottedAddress takes the address in the byte order inet_addr returns; 16 chars hold the
    // longest form, 15 digits and dots, plus its terminator.
    EXPECT_STREQ(dottedAddress(inet_addr("192.168.1.20"), text), "192.168.1.20");
    EXPECT_STREQ(dottedAddress(inet_addr("255.255.255.255"), text), "255.255.255.255");
    EXPECT_STREQ(dottedAddress(0, text), "0.0.0.0");
    // The test expects major version 10 by default and 6 while the ScopedSystemIdentity override
    // is active.
    EXPECT_EQ(osMajorVersion(), 10u);
    win32::SystemIdentity old;
    old.majorVersion = 6;
    win32::ScopedSystemIdentity scoped(old);
    EXPECT_EQ(osMajorVersion(), 6u);
}

}  // namespace
}  // namespace dorvane::components
