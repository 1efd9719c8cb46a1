/*
 * Tests the header and text helpers of the message runtime, each a function over bytes the caller
 * owns, plus the component's four-part error text. Table-driven cases give each helper edge input,
 * such as a bare dot, empty or null text, folded lines and unterminated quotes, and pin the exact
 * result.
 */
#include "components/runtime/message_text.h"

#include <gtest/gtest.h>

#include <string>

#include "components/runtime/component_base.h"

namespace dorvane::components {
namespace {

TEST(MessageText, ContentTypeByExtension) {
    struct Case {
        const char* name;
        const char* type;
        int32_t kind;
    };
    // The lookup ignores case and an optional leading dot. An unknown extension such as "xyz", a
    // lone "." or "jpgx" (a known name plus one letter) falls back to "application/binary". In
    // this table the kind column is 1 for the text/ rows and 2 for the rest.
    const Case cases[] = {
        {".JPG", "image/jpeg", 2},      {"jpeg", "image/jpeg", 2},
        {"Txt", "text/plain", 1},       {".html", "text/html", 1},
        {"xml", "text/xml", 1},         {"exe", "application/octet-stream", 2},
        {"wmv", "video/x-ms-wmv", 2},   {"xyz", "application/binary", 2},
        {".", "application/binary", 2}, {"jpgx", "application/binary", 2},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(contentTypeForExtension(c.name), c.type) << c.name;
        EXPECT_EQ(contentTypeRowForExtension(c.name)->kind, c.kind) << c.name;
    }
    // Only empty or null input gives no type at all, unlike an unknown extension.
    EXPECT_EQ(contentTypeForExtension(""), nullptr);
    EXPECT_EQ(contentTypeForExtension(nullptr), nullptr);
}

TEST(MessageText, UnfoldHeaderLines) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Inside quotes a fold drops only the CRLF and keeps the blanks after it. Outside quotes the
    // blanks go too, so "text/" joins "plain". The result stops at ';' or a space, and an
    // unterminated quote runs to the end.
    const Case cases[] = {
        {"\"Quarterly\r\n   report.txt\"; size=3", "Quarterly   report.txt"},
        {"multipart/mixed;\r\n\tboundary=x", "multipart/mixed"},
        {"text/\r\n  plain", "text/plain"},
        {"\"unterminated\r\n value", "unterminated value"},
        {"\"\"", ""},
        {"", ""},
        {"token rest", "token"},
    };
    for (const auto& c : cases) {
        // The helper takes a writable pointer, so each case runs on a copy rather than on the
        // literal.
        std::string text = c.in;
        EXPECT_STREQ(unfoldHeaderLines(text.data()), c.out) << c.in;
    }
}

TEST(MessageText, HeaderRangesEntitiesAndTests) {
    const char text[] = "  \"value\" \r\n";
    int32_t start = 0, end = 12;
    // With both flags set, the two leading blanks, the quotes, the trailing blank and the CRLF
    // drop away, leaving the range [3, 8), which is "value".
    skipHeaderSpace(text, 12, start, end, true, true);
    EXPECT_EQ(std::string(text + start, static_cast<size_t>(end - start)), "value");
    start = 0, end = 12;
    skipHeaderSpace(text, 12, start, end, false, true);
    EXPECT_EQ(start, 0);
    EXPECT_EQ(end, 12);
    const char blanks[] = "   ";
    start = 0, end = 3;
    // An all-blank range closes to an empty one at its end, with start and end both 3.
    skipHeaderSpace(blanks, 3, start, end, true, false);
    EXPECT_EQ(start, 3);
    EXPECT_EQ(end, 3);

    const char* names[] = {"lt", "GT", "Amp", "nbsp", "quot"};
    for (int i = 0; i < 5; ++i) {
        char out[2] = {'x', 'x'};
        // Names match without regard to case and map to codes 1 to 5 in table order, followed by a
        // zero byte; 0 is the success result.
        EXPECT_EQ(htmlEntityCode(names[i], out), 0);
        EXPECT_EQ(out[0], i + 1);
        EXPECT_EQ(out[1], 0);
    }
    char out[2] = {'x', 'x'};
    // An unknown name leaves the output bytes untouched.
    htmlEntityCode("copy", out);
    EXPECT_EQ(out[0], 'x');

    EXPECT_TRUE(isNotLetter('1'));
    // A byte above 0x7F counts as not a letter.
    EXPECT_TRUE(isNotLetter(0xE9));
    EXPECT_FALSE(isNotLetter('q'));
    // Tab, CR, LF and the printable ASCII range pass, while DEL and a zero byte fail.
    EXPECT_TRUE(isPrintableRun("a b\t\r\n~", 7));
    EXPECT_FALSE(isPrintableRun("a\x7F", 2));
    EXPECT_FALSE(isPrintableRun("a\0", 2));
    const uint8_t bytes[] = {0x12, 0x34, 0xFE, 0x99};
    // Only the first three bytes are read, most significant first, and the fourth is ignored.
    EXPECT_EQ(readBigEndian24(bytes), 0x1234FEu);
}

TEST(MessageText, ErrorTextInFourParts) {
    ComponentBase component;
    component.setLastErrorCode(301);
    // A null part is skipped, and the successful call resets the error code set just before to 0.
    EXPECT_EQ(component.setErrorTextParts("Can't open ", "report.txt", nullptr, "."), 0);
    EXPECT_EQ(component.lastErrorCode(), 0);
    EXPECT_STREQ(component.lastErrorText(), "Can't open report.txt.");
}

}  // namespace
}  // namespace dorvane::components
