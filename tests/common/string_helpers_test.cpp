/*
 * Exercises the string helpers mostly through tables of cases: splitting with escaped delimiters,
 * two ways of replacing in place, case folding and filtering, number formatting and parsing,
 * conversions among QString, UTF-8, UTF-16 and UUIDs, expansion of environment variables, and
 * wiping secrets. Each table loop wraps its check in SCOPED_TRACE, so a failure names the input
 * that caused it. The Expansion fixture sets one variable before each of its tests and unsets both
 * variables afterwards, so no test leaves environment state for the next. The wipe tests keep a
 * pointer to the storage a string held before wiping, so they can check that those same bytes were
 * overwritten.
 */
#include "common/string_helpers.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/uuid/uuid_io.hpp>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/string_tokenizer.h"

namespace dorvane {
namespace {

using Strings = std::vector<std::string>;

// Empty tokens never reach the result, and a backslash directly before the delimiter puts the
// delimiter into the token and drops the backslash. For example, "a\\,b,c" becomes "a,b" and "c".
// Delimiters of several characters and whitespace delimiters are matched literally, and tokens are
// not trimmed, as the leading space kept in " a" shows.
TEST(SplitString, Cases) {
    struct Case {
        const char* text;
        const char* delimiter;
        Strings parts;
    };
    const Case cases[] = {
        {"a,,b,", ",", {"a", "b"}},
        {",a", ",", {"a"}},
        {"", ",", {}},
        {",,,", ",", {}},
        {"a", ",", {"a"}},
        {"a\\,b,c", ",", {"a,b", "c"}},
        {"\\,a,b", ",", {"a", "b"}},           // escape pair at the start dropped
        {"a,b\\,", ",", {"a", "b"}},           // and at the end
        {"\\,", ",", {","}},                   // too short to trim: an escaped delimiter alone
        {"x\\,y\\,z,w", ",", {"x,y,z", "w"}},  // several escapes in one token
        {"a\\b,c", ",", {"a\\b", "c"}},        // a backslash not before the delimiter stays
        {"host::5000::x", "::", {"host", "5000", "x"}},
        {"line1\nline2\n\n", "\n", {"line1", "line2"}},
        {"10.20.30.40", ".", {"10", "20", "30", "40"}},
        {"\t a\tb", "\t", {" a", "b"}},
    };
    for (const Case& c : cases) {
        // The quotes make an empty or whitespace-only text or delimiter visible in the failure
        // message.
        SCOPED_TRACE(testing::Message() << '"' << c.text << "\" at \"" << c.delimiter << '"');
        EXPECT_EQ(splitString(c.text, c.delimiter), c.parts);
    }
}

// token() holds the latest token only after nextToken() returned true, and once the tokens are
// used up every further call keeps returning false.
TEST(StringTokenizer, StepsAndEmptyDelimiter) {
    StringTokenizer tokenizer("a:b", ":");
    ASSERT_TRUE(tokenizer.nextToken());
    EXPECT_EQ(tokenizer.token(), "a");
    ASSERT_TRUE(tokenizer.nextToken());
    EXPECT_EQ(tokenizer.token(), "b");
    EXPECT_FALSE(tokenizer.nextToken());
    EXPECT_FALSE(tokenizer.nextToken());

    // No caller passes an empty delimiter; if one does, the text is one token instead of a hang.
    EXPECT_EQ(splitString("a,b", ""), Strings{"a,b"});
}

// Each input goes through both modes. In the expected results the non-recursive mode leaves an
// occurrence alone when the replacement is already there: in "a & b &amp; c" only the bare "&"
// changes. The plain mode rewrites every match, so "aaa" becomes "aaaaaa". An empty pattern
// changes nothing in either mode.
TEST(ReplaceAll, Cases) {
    struct Case {
        const char* text;
        const char* pattern;
        const char* replacement;
        const char* all;
        const char* nonRecursive;
    };
    const Case cases[] = {
        {"aaa", "a", "aa", "aaaaaa", "aaaa"},
        {"a & b &amp; c", "&", "&amp;", "a &amp; b &amp;amp; c", "a &amp; b &amp; c"},
        {"a &amp; b &amp; c", "&", "&amp;", "a &amp;amp; b &amp;amp; c", "a &amp; b &amp; c"},
        {"<x><y>", "<", "&lt;", "&lt;x>&lt;y>", "&lt;x>&lt;y>"},
        {"%NAME% and %NAME%", "%NAME%", "host", "host and host", "host and host"},
        {"abc", "", "x", "abc", "abc"},
        {"abab", "ab", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string all = c.text;
        replaceAll(all, c.pattern, c.replacement);
        EXPECT_EQ(all, c.all);
        std::string nonRecursive = c.text;
        replaceAllNonRecursive(nonRecursive, c.pattern, c.replacement);
        EXPECT_EQ(nonRecursive, c.nonRecursive);
        replaceAllNonRecursive(nonRecursive, c.pattern, c.replacement);
        // The second pass is checked only when the replacement begins with a non-empty pattern, as
        // with "a" to "aa" or "&" to "&amp;". Those are the cases where the non-recursive result
        // must stay fixed under another pass.
        if (std::string(c.replacement).rfind(c.pattern, 0) == 0 && *c.pattern) {
            EXPECT_EQ(nonRecursive, c.nonRecursive);  // applying it twice changes nothing more
        }
    }
}

// toLower changes only ASCII letters, as the second case shows by leaving the high bytes as they
// are.
TEST(TextUtilities, Cases) {
    EXPECT_EQ(toLower("WS01.Example.ORG"), "ws01.example.org");
    EXPECT_EQ(toLower("\xC3\x84"
                      "A"),
              "\xC3\x84"
              "a");  // bytes above 0x7F stay
    // Hyphens, underscores and dots are removed, yet the next case keeps the space in "a b" while
    // dropping the high bytes and "!".
    EXPECT_EQ(stripNonAlphanumeric("my-host_1.local"), "myhost1local");
    EXPECT_EQ(stripNonAlphanumeric("a b\xC3\xA4!"), "a b");
    EXPECT_EQ(joinStrings({"x", "y"}, ","), "x,y");
    EXPECT_EQ(joinStrings({"x"}, ", "), "x");
    EXPECT_EQ(joinStrings({}, ","), "");
    // Empty elements are kept, so an empty middle element produces two separators in a row.
    EXPECT_EQ(joinStrings({"a", "", "b"}, "::"), "a::::b");
    // The separator is the first argument. With no separator the whole text comes back, and with a
    // leading separator the result is empty.
    EXPECT_EQ(substringBefore(":", "host:5000"), "host");
    EXPECT_EQ(substringBefore(":", "host"), "host");
    EXPECT_EQ(substringBefore(":", ":5000"), "");
}

// The table shows how stringToInt parses: leading whitespace is skipped, parsing stops at the
// first non-digit, and no digits gives 0. Values above the int32 range wrap modulo 2^32, so
// 4294967295 gives -1 and 3000000000 - 4294967296 gives -1294967296.
TEST(Numbers, Cases) {
    EXPECT_EQ(intToString(-42), "-42");
    EXPECT_EQ(toString(std::numeric_limits<int32_t>::min()), "-2147483648");
    EXPECT_EQ(int64ToString(std::numeric_limits<int64_t>::max()), "9223372036854775807");
    EXPECT_EQ(int64ToString(-1), "-1");
    EXPECT_EQ(intToWideString(-7), u"-7");
    EXPECT_EQ(intToDecimalString(4294967295u), "4294967295");
    struct Case {
        const char* text;
        int32_t value;
    };
    const Case cases[] = {{"42abc", 42}, {"abc", 0},         {"  17", 17},
                          {"", 0},       {"4294967295", -1}, {"3000000000", -1294967296}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(stringToInt(c.text), c.value);
    }
}

// qstringToLocal8Bit and ansiToWide are expected to treat their bytes as UTF-8, so these checks
// hold only where the local 8-bit encoding is UTF-8.
TEST(Conversions, QStringToTexts) {
    const QString umlaut = QString::fromUtf8("\xC3\xA4");
    EXPECT_EQ(qstringToUtf8(umlaut), "\xC3\xA4");
    EXPECT_EQ(qstringToUtf8(QString()), "");
    EXPECT_EQ(qstringToLocal8Bit(umlaut), "\xC3\xA4");
    const QString mixed = QString::fromUtf8(
        "Gr\xC3\xBC\xC3\x9F"
        "e \xE6\x97\xA5 \xF0\x9F\x98\x80");
    EXPECT_EQ(qstringToWide(mixed), u"Gr\u00FC\u00DFe \u65E5 \U0001F600");
    // The mixed text covers multi-byte sequences of several lengths, and converting it to UTF-16
    // and back must give exactly the bytes of the direct UTF-8 conversion.
    EXPECT_EQ(wideToUtf8(qstringToWide(mixed)), qstringToUtf8(mixed));
    EXPECT_EQ(ansiToWide("Gr\xC3\xBC\xC3\x9F"
                         "e"),
              u"Gr\u00FC\u00DFe");
    EXPECT_EQ(ansiToWide(std::string("ab\0cd", 5)), u"ab");  // ends at the first NUL
    // The UTF-16 to UTF-8 direction also stops at the first NUL, even though the length of 3 is
    // given explicitly.
    EXPECT_EQ(wideToUtf8(std::u16string(u"x\0y", 3)), "x");
    EXPECT_EQ(ansiToUtf8("\xE6\x97\xA5"), "\xE6\x97\xA5");
    EXPECT_EQ(ansiToWide(""), u"");
    EXPECT_EQ(wideToUtf8(u""), "");
}

// Parsing accepts the lowercase form and the braced uppercase form, and both print back in the
// same lowercase form without braces.
TEST(Conversions, Uuids) {
    const QString text("0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0ff");
    const boost::uuids::uuid id = qstringToUuid(text);
    EXPECT_EQ(uuidToString(id), "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0ff");
    EXPECT_EQ(uuidToQString(id), text);
    EXPECT_EQ(uuidToString(qstringToUuid("{0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0FF}")), uuidToString(id));
    // The bad inputs are empty text, free text, too few groups, and a non-hex final character.
    for (const char* bad :
         {"", "not a uuid", "0f1e2d3c-4b5a-4978-8695", "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0fg"}) {
        SCOPED_TRACE(bad);
        try {
            qstringToUuid(bad);
            // This line is reached only when no exception was thrown. An exception of another type
            // escapes the try block and fails the test by itself.
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "invalid uuid string");
        }
    }
}

class Expansion : public ::testing::Test {
  protected:
    void SetUp() override { setenv("VT_SHORT", "/opt/short", 1); }
    void TearDown() override {
        // VT_LONG is unset here too, because one test sets it inside its own body.
        unsetenv("VT_SHORT");
        unsetenv("VT_LONG");
    }
};

// Variable names match regardless of case, and an unknown name is left in place together with its
// percent signs.
TEST_F(Expansion, NamesWithoutCaseUnknownKept) {
    EXPECT_EQ(expandEnvironmentA("%vt_short%/logs"), "/opt/short/logs");
    EXPECT_EQ(expandEnvironmentA("%VT_UNKNOWN%/x"), "%VT_UNKNOWN%/x");
    EXPECT_EQ(expandEnvironment(QString("%Vt_Short%\\\u00E4")), QString("/opt/short\\\u00E4"));
    EXPECT_EQ(expandEnvironment(QString("%VT_UNKNOWN%")), QString("%VT_UNKNOWN%"));
}

// A deep installation directory: the result is whole past 260 characters, never cut and never the input.
TEST_F(Expansion, LongResultIsExpandedWhole) {
    // "/opt/short" has 10 characters, so fits has 249, and the expanded text has 259 characters,
    // one below 260.
    const std::string fits(259 - std::strlen("/opt/short"), 'x');
    EXPECT_EQ(expandEnvironmentA("%VT_SHORT%" + fits), "/opt/short" + fits);
    EXPECT_EQ(expandEnvironment(QString::fromStdString("%VT_SHORT%" + fits)).size(), 259);
    // One extra character makes the result exactly 260 characters, and it must still come back
    // whole.
    EXPECT_EQ(expandEnvironmentA("%VT_SHORT%x" + fits), "/opt/shortx" + fits);
    // 5 + 300 gives a 305-character value, so a single expansion alone goes past 260.
    const std::string deep = "/srv/" + std::string(300, 'L');
    setenv("VT_LONG", deep.c_str(), 1);
    EXPECT_EQ(expandEnvironmentA("%VT_LONG%/temp/collector"), deep + "/temp/collector");
    EXPECT_EQ(expandEnvironment(QString("%VT_LONG%/\u00E4")),
              QString::fromStdString(deep) + QString("/\u00E4"));
    // Two adjacent references each expand, giving 610 characters.
    EXPECT_EQ(expandEnvironmentA("%VT_LONG%%VT_LONG%"), deep + deep);
}

TEST(Wipe, StringIsOverwrittenInItsOwnStorage) {
    std::string secret = "correct horse battery staple, a shared secret long enough for the heap";
    // resize keeps the capacity, so the tail of the old value is still in the buffer that is
    // examined below.
    secret.resize(20);  // the bytes past the end still hold the rest of the old value
    const char* storage = secret.data();
    const size_t capacity = secret.capacity();
    wipeString(secret);
    EXPECT_TRUE(secret.empty());
    EXPECT_EQ(secret.data(), storage);  // no reallocation: the old storage is the one wiped
    // The whole capacity is read through the old pointer. That is meaningful only because the
    // check above showed the pointer did not change.
    const std::string left(storage, capacity);
    EXPECT_EQ(left.find("horse"), std::string::npos);
    EXPECT_EQ(left.find("secret"), std::string::npos);

    // A two-character string repeats the check for a value that short.
    std::string small = "pw";
    wipeString(small);
    EXPECT_TRUE(small.empty());
    EXPECT_EQ(std::string(small.data(), 2).find("pw"), std::string::npos);
}

TEST(Wipe, QStringOwnedAloneIsOverwrittenSharedCopiesStayIntact) {
    QString secret = QString::fromUtf8("a shared secret");
    // detach() gives this QString sole ownership of its data, which the in-place overwrite needs
    // before it reports success.
    secret.detach();
    const QChar* storage = secret.constData();
    ASSERT_TRUE(detail::overwriteQStringInPlace(secret));
    EXPECT_EQ(secret.constData(), storage);  // overwritten where it was, not in a copy
    // Every character in the same storage must now be zero.
    for (qsizetype i = 0; i < secret.size(); ++i) EXPECT_EQ(storage[i].unicode(), 0);

    QString original = QString::fromUtf8("another secret");
    QString copy = original;  // shares the storage
    // The overwrite refuses storage that another QString shares, and returns false. wipeQString
    // then only empties this holder.
    EXPECT_FALSE(detail::overwriteQStringInPlace(copy));
    wipeQString(copy);
    EXPECT_TRUE(copy.isEmpty());
    EXPECT_EQ(original, QString::fromUtf8("another secret"));  // the other holder is not corrupted
    wipeQString(original);
    EXPECT_TRUE(original.isEmpty());

    QString literal = QStringLiteral("read-only");
    // The string still ends up empty even though its storage is not written.
    wipeQString(literal);  // static storage is left alone, not written
    EXPECT_TRUE(literal.isEmpty());
}

TEST(Wipe, WipeOnExitWipesOnEveryWayOut) {
    std::string secret = "password";
    QString qsecret = QString::fromUtf8("password");
    try {
        WipeOnExit a(secret);
        WipeOnExit b(qsecret);
        // The two WipeOnExit destructors run during stack unwinding, so both strings are wiped
        // even though the scope is left by an exception.
        throw std::runtime_error("failure");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(secret.empty());
    EXPECT_TRUE(qsecret.isEmpty());
}

}  // namespace
}  // namespace dorvane
