// Input decoding: the encoding names, bytes with and without NUL skipping, UTF-8, UTF-16 in both orders with
// the FFFE swap and surrogate pairs, invalid input, Shift-JIS pairs and text strings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "components/mail/markup_tokenizer.h"
#include "tests/components/mail/markup_recorder.h"

using dorvane::components::MarkupTokenizer;
using velmora_test::MarkupRecorder;

namespace {

using Events = std::vector<std::string>;

// Each name is tried on a fresh tokenizer whose NUL skipping was switched off first, so the
// skipNul check shows that only names resolving to encoding 0 turn it back on. Matching ignores
// letter case ("Utf-16Be" gives 3). A trailing space, "UTF8", "UTF-16" with no byte order, the
// empty string and a null pointer all fall back to 0, and setEncoding still returns 0 for them.
TEST(MarkupInput, EncodingNames) {
    struct NameCase {
        const char* name;
        int32_t encoding;
    } cases[] = {{"UTF-8", 1},    {"utf-8", 1},    {"UTF-16LE", 2}, {"utf-16le", 2},
                 {"UTF-16BE", 3}, {"Utf-16Be", 3}, {"ASCII", 0},    {"UTF-16", 0},
                 {"UTF-8 ", 0},   {"", 0},         {nullptr, 0},    {"UTF8", 0}};
    for (const auto& c : cases) {
        // SCOPED_TRACE needs a printable string, so the null-pointer row is traced under a fixed
        // label.
        SCOPED_TRACE(c.name ? c.name : "(null)");
        MarkupTokenizer t;
        t.setSkipNul(false);
        EXPECT_EQ(t.setEncoding(c.name), 0);
        EXPECT_EQ(t.encoding(), c.encoding);
        EXPECT_EQ(t.skipNul(), c.encoding == 0);  // the byte setting turns skipping back on
    }
    // These are the settings every other test starts from unless it calls a setter; tolerance
    // flags start at 4 | 8.
    MarkupTokenizer defaults;
    EXPECT_EQ(defaults.encoding(), 0);
    EXPECT_TRUE(defaults.skipNul());
    EXPECT_TRUE(defaults.xmlMode());
    EXPECT_FALSE(defaults.buildDom());
    EXPECT_TRUE(defaults.keepOriginalText());
    EXPECT_TRUE(defaults.textAtLineEnd());
    EXPECT_FALSE(defaults.htmlComments());
    EXPECT_EQ(defaults.toleranceFlags(), 4 | 8);
    EXPECT_EQ(defaults.charsetMode(), 0);
    EXPECT_EQ(defaults.codePage(), 0);
}

// One decoding row: the name given to setEncoding, the raw input bytes, and the text expected from
// the joined character reports, the raw-character reports and the original text alike.
struct DecodeCase {
    const char* name;
    const char* encoding;
    std::string input;
    std::string text;  // all characters reported, joined
};

// Under the bytes setting (ASCII) high bytes pass through unchanged and NUL is dropped. Under
// UTF-8 and UTF-16 every character outside ASCII reaches the receiver as a decimal reference such
// as &#233;, and invalid sequences vanish without an error. A leading mark of the other byte order
// switches the order and is itself dropped. FFFE after the first unit is kept as &#65534;.
const DecodeCase kDecodeCases[] = {
    {"bytes drop NUL", "ASCII", std::string("a\0b", 3), "ab"},
    {"bytes keep high bytes", "ASCII", "\xe9\xff", "\xe9\xff"},
    {"UTF-8 e acute", "UTF-8", "caf\xc3\xa9", "caf&#233;"},
    {"UTF-8 keeps NUL", "UTF-8", std::string("a\0b", 3), std::string("a\0b", 3)},
    {"UTF-8 three and four bytes", "UTF-8", "\xe2\x82\xac\xf0\x9f\x98\x80", "&#8364;&#128512;"},
    {"UTF-8 byte-order mark arrives as a reference", "UTF-8", "\xef\xbb\xbfx", "&#65279;x"},
    {"UTF-8 overlong < is dropped", "UTF-8",
     "a\xc0\xbc"
     "b",
     "ab"},
    {"UTF-8 overlong three bytes", "UTF-8",
     "a\xe0\x80\xbc"
     "b",
     "ab"},
    {"UTF-8 lone continuation", "UTF-8",
     "a\x80\xbf"
     "b",
     "ab"},
    {"UTF-8 surrogate", "UTF-8",
     "a\xed\xa0\x80"
     "b",
     "ab"},
    {"UTF-8 above U+10FFFF", "UTF-8",
     "a\xf4\x90\x80\x80"
     "b",
     "ab"},
    {"UTF-8 invalid lead bytes", "UTF-8",
     "a\xf8\xfe\xff"
     "b",
     "ab"},
    {"UTF-8 sequence cut by ASCII", "UTF-8",
     "a\xe2\x82"
     "b\xc3\xa9",
     "ab&#233;"},
    {"UTF-8 sequence cut by a lead", "UTF-8", "\xe2\xc3\xa9", "&#233;"},
    {"UTF-16LE with its mark", "UTF-16LE",
     std::string("\xff\xfe"
                 "a\0\xe9\0",
                 6),
     "&#65279;a&#233;"},
    {"UTF-16BE with its mark", "UTF-16BE", std::string("\xfe\xff\0a\0\xe9", 6), "&#65279;a&#233;"},
    {"UTF-16LE reading big-endian swaps", "UTF-16LE", std::string("\xfe\xff\0a\0b", 6), "ab"},
    {"UTF-16BE reading little-endian swaps", "UTF-16BE",
     std::string("\xff\xfe"
                 "a\0b\0",
                 6),
     "ab"},
    {"FFFE later is no swap", "UTF-16LE",
     std::string("a\0\xfe\xff"
                 "b\0",
                 6),
     "a&#65534;b"},
    {"UTF-16 surrogate pair", "UTF-16LE", std::string("\x3d\xd8\x00\xde", 4), "&#128512;"},
    {"UTF-16 lone high surrogate", "UTF-16BE", std::string("\xd8\x3d\0a", 4), "a"},
    {"UTF-16 lone low surrogate", "UTF-16BE", std::string("\xde\0\0a", 4), "a"},
    {"UTF-16 keeps NUL", "UTF-16LE", std::string("a\0\0\0b\0", 6), std::string("a\0b", 3)},
    {"UTF-16 odd last byte", "UTF-16LE", std::string("a\0b", 3), "a"},
};

// Every case is fed twice, once in one call and once a byte at a time, so decoder state carried
// across feed calls, such as half a UTF-8 sequence or one byte of a UTF-16 unit, must give the
// same result as the whole input.
TEST(MarkupInput, Decoding) {
    for (const auto& c : kDecodeCases) {
        SCOPED_TRACE(c.name);
        for (bool byteByByte : {false, true}) {
            MarkupTokenizer t;
            // XML mode is off so text with no enclosing element is accepted and reported as
            // characters.
            t.setXmlMode(false);
            t.setEncoding(c.encoding);
            MarkupRecorder r(t);
            if (byteByByte) {
                for (char b : c.input) ASSERT_EQ(t.feed(&b, 1), 0);
            } else {
                ASSERT_EQ(t.feed(c.input.data(), int32_t(c.input.size())), 0);
            }
            // False asks for no tree at the end; the call ends the input, and a UTF-16 byte left
            // without its partner is then dropped, as the odd-last-byte row expects.
            ASSERT_EQ(t.endDocument(false), 0);
            std::string text;
            for (const auto& e : r.events) {
                // rfind with position 0 is a starts-with test; the recorder only merges adjacent
                // character reports, so every "text:" event is concatenated here.
                if (e.rfind("text:", 0) == 0) text += e.substr(5);
            }
            EXPECT_EQ(text, c.text);
            EXPECT_EQ(r.raw, c.text);  // every character went by the raw-character report too
            // The original text holds the decoded form, not the input bytes: for "caf" followed by
            // C3 A9 it holds "caf&#233;".
            EXPECT_EQ(std::string(t.originalText().data(), size_t(t.originalText().length())), c.text);
        }
    }
}

// A reference the decoder produced is reported to the receiver as an entity named "#233" with
// value "&#233;" before the same characters go out as text; the recorder leaves the value as given
// because entityOverride is empty.
TEST(MarkupInput, ReferencesReachTheReceiverAsEntities) {
    MarkupTokenizer t;
    t.setXmlMode(false);
    t.setEncoding("UTF-8");
    MarkupRecorder r(t);
    // No endDocument call is needed here: end:p is already reported once the closing tag has been
    // read.
    ASSERT_EQ(t.feedText("<p>\xc3\xa9</p>"), 0);
    EXPECT_EQ(r.events, (Events{"start:p", "entity:#233=&#233;", "text:&#233;", "end:p"}));
}

// An overlong form that would decode to '<' or '>' is dropped during decoding, before markup is
// looked for, so only "b" survives as text and no tag is opened.
TEST(MarkupInput, OverlongMarkupDoesNotOpenATag) {
    MarkupTokenizer t;
    t.setXmlMode(false);
    t.setEncoding("UTF-8");
    MarkupRecorder r(t);
    ASSERT_EQ(t.feedText("\xc0\xbc"
                         "b\xc0\xbe"),
              0);
    ASSERT_EQ(t.endDocument(false), 0);
    EXPECT_EQ(r.events, (Events{"text:b"}));
}

// setEncoding is never called, so the bytes setting is in effect; the 10-byte input has a NUL
// between a and b, and events[1] is the text after start:b.
TEST(MarkupInput, NulSkippingOnlyUnderBytes) {
    const std::string input("<b>a\0b</b>", 10);
    for (bool skip : {true, false}) {
        MarkupTokenizer t;
        t.setXmlMode(false);
        t.setSkipNul(skip);
        MarkupRecorder r(t);
        ASSERT_EQ(t.feed(input.data(), int32_t(input.size())), 0);
        // The length 8 keeps the NUL in the expected string, where a plain literal would end at
        // it.
        EXPECT_EQ(r.events[1], skip ? "text:ab" : std::string("text:a\0b", 8));
    }
}

// Under CharsetMode 1 a lead byte (0x81 or 0xE0-0xEF in these rows) takes the byte after it into
// the same character even when that byte is 0x5C, '<' or '&'. Under mode 0 the same '<' opens a
// tag. Inside a quoted attribute value the lead byte takes nothing, so the closing quote still
// ends the value.
TEST(MarkupInput, ShiftJisPairsInCharsetModeOne) {
    struct SjisCase {
        const char* name;
        int32_t mode;
        std::string input;
        Events events;
    } cases[] = {
        {"pair with a trail byte of 0x5C", 1, "<p>\x95\x5c</p>", {"start:p", "text:\x95\x5c", "end:p"}},
        {"a lead byte takes the next byte, even <", 1, "\x81<b>", {"text:\x81<b>"}},
        {"without CharsetMode the < opens a tag", 0, "\x81<b>", {"text:\x81", "start:b"}},
        {"lead bytes 0xE0-0xEF", 1, "\xe0&x", {"text:\xe0&x"}},
        {"lead bytes only in text", 1, "<a t='\x81'>", {"start:a[t=\x81]"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MarkupTokenizer t;
        t.setXmlMode(false);
        t.setCharsetMode(c.mode);
        MarkupRecorder r(t);
        ASSERT_EQ(t.feed(c.input.data(), int32_t(c.input.size())), 0);
        ASSERT_EQ(t.endDocument(false), 0);
        EXPECT_EQ(r.events, c.events);
    }
}

// A null pointer is accepted as empty input. After switching to UTF-16LE mid-stream, feedText
// refuses with 306 and reports nothing further, while the start:b reported earlier stays.
TEST(MarkupInput, TextStringsAndUtf16) {
    MarkupTokenizer t;
    t.setXmlMode(false);
    MarkupRecorder r(t);
    EXPECT_EQ(t.feedText(nullptr), 0);
    EXPECT_EQ(t.feedText("<b>"), 0);
    t.setEncoding("UTF-16LE");
    EXPECT_EQ(t.feedText("x"), 306);
    EXPECT_STREQ(t.lastErrorText(), "UTF-16 support not currently available.");
    EXPECT_EQ(r.events, (Events{"start:b"}));
}

// With original text off nothing is kept, even after a complete element has been read.
TEST(MarkupInput, OriginalTextOff) {
    MarkupTokenizer t;
    t.setKeepOriginalText(false);
    ASSERT_EQ(t.feedText("<a>x</a>"), 0);
    EXPECT_EQ(t.originalText().length(), 0);
}

}  // namespace
