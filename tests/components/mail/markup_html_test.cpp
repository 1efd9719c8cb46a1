// HTML mode as the mail component runs it: no tree, HTML comments on, text reported at line ends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "components/mail/markup_tokenizer.h"
#include "tests/components/mail/markup_recorder.h"

using dorvane::components::MarkupTokenizer;
using velmora_test::MarkupRecorder;

namespace {

// Checks the tokenizer's HTML mode through MarkupRecorder, which logs each callback as an event
// string. The main table runs each input in one feed and again one byte per feed, and requires
// zero results and the same events both ways, so no outcome depends on where input is split.
// Further tests cover entity values supplied by the receiver, comments without the HTML setting,
// text at line ends turned off, error codes at the end of input, the auto-close list with tree
// building, and a long run of unclosed elements.
void htmlSettings(MarkupTokenizer& t) {
    t.setXmlMode(false);
    t.setHtmlComments(true);
}

// fed holds the first nonzero result of feed, or 0. ended stays 0 unless feeding succeeded and
// endDocument ran.
struct HtmlRun {
    std::vector<std::string> events;
    int32_t fed = 0;
    int32_t ended = 0;
};

// Feeds the whole input at once, or one byte per call, then ends the document.
HtmlRun runHtml(const std::string& input, bool byteByByte) {
    MarkupTokenizer t;
    htmlSettings(t);
    MarkupRecorder r(t);
    HtmlRun run;
    if (byteByByte) {
        // Stops at the first byte whose feed fails, so fed reports that failure.
        for (size_t i = 0; i < input.size() && run.fed == 0; ++i) run.fed = t.feed(&input[i], 1);
    } else {
        run.fed = t.feed(input.data(), int32_t(input.size()));
    }
    if (run.fed == 0) run.ended = t.endDocument(false);
    run.events = r.events;
    return run;
}

struct HtmlCase {
    const char* name;
    std::string input;
    std::vector<std::string> events;
};

// Text after a reference starts with the reference's value, which by default is its own text, so
// "a&amp;b" gives "text:&amp;b" after the entity event. A lone "&" followed by a blank is plain
// text.
const HtmlCase kHtmlCases[] = {
    {"element with text", "<b>x</b>", {"start:b", "text:x", "end:b"}},
    {"< before a blank stays text", "a < b", {"text:a", "space: ", "text:< b"}},
    {"< before a digit stays text", "<1", {"text:<1"}},
    {"</ before a blank stays text", "</ b>", {"text:</ b>"}},
    {"unquoted value before />", "<a href=x/>", {"start:a[href=x]/", "end:a/"}},
    {"empty element", "<br/>", {"start:br/", "end:br/"}},
    {"script code is text",
     "<script>if (a<b) x = \"<b>\";</script>",
     {"start:script", "text:if (a<b) x = \"<b>\";", "end:script"}},
    {"end tags inside script are text",
     "<SCRIPT>document.write(\"</b>\")</SCRIPT><b>",
     {"start:SCRIPT", "text:document.write(\"</b>\")", "end:SCRIPT", "start:b"}},
    {"comment holding --", "<!-- a -- b -->x", {"comment: a -- b ", "text:x"}},
    {"comment ends at the first -->", "<!--a-->b-->", {"comment:a", "text:b-->"}},
    {"empty comment", "<!---->", {"decl:--"}},
    {"blanks before a tag", "x  <b>", {"text:x", "space:  ", "start:b"}},
    {"blanks after a tag", "<b>  x", {"start:b", "space:  ", "text:x"}},
    {"lines", "<p>\n  one\n two\n</p>", {"start:p", "space:\n  ", "text:one\n two", "space:\n", "end:p"}},
    {"attribute without a value",
     "<input disabled name=q checked>",
     {"start:input[disabled= name=q checked=]"}},
    {"attribute without a value before =", "<input a b = 'c' d>", {"start:input[a= b=c d=]"}},
    {"quotes inside the other quotes", "<a t='say \"hi\"' u=\"it's\">", {"start:a[t=say \"hi\" u=it's]"}},
    {"value ends at a blank", "<a x=1 y=2>", {"start:a[x=1 y=2]"}},
    {"empty value before >", "<a x=>", {"start:a[x=]"}},
    {"entity in text", "a&amp;b", {"text:a", "entity:amp=&amp;", "text:&amp;b"}},
    {"entity in text without ;", "a&amp b", {"text:a", "entity:amp=&amp", "text:&amp b"}},
    {"numeric entity", "&#65;", {"entity:#65=&#65;", "text:&#65;"}},
    {"entity in a quoted value", "<a t=\"x&lt;y\">", {"entity:lt=&lt;", "start:a[t=x&lt;y]"}},
    {"entity in a value without ;", "<a t='&lt'>", {"entity:lt=&lt", "start:a[t=&lt]"}},
    {"entity in an unquoted value", "<a t=&quot;x>", {"entity:quot=&quot;", "start:a[t=&quot;x]"}},
    {"a lone & is text", "a & b", {"text:a & b"}},
    {"declaration", "<!DOCTYPE html>", {"decl:DOCTYPE html"}},
    {"declaration with brackets and quotes",
     "<!DOCTYPE x [<!ENTITY a \">\">] \"]>\">",
     {"decl:DOCTYPE x [<!ENTITY a \">\">] \"]>\""}},
    {"processing instruction", "<?php echo 1 ?>", {"pi:php echo 1 "}},
    {"marked section in HTML is a declaration", "<![if !IE]>x", {"decl:[if !IE]", "text:x"}},
    {"end tag with attributes", "</a x>y", {"end:a", "text:y"}},
    {"case kept", "<DiV Class=A></dIv>", {"start:DiV[Class=A]", "end:dIv"}},
    {"high bytes in names and text", "<\xe9t\xe9>\xe0", {"start:\xe9t\xe9", "text:\xe0"}},
};

TEST(MarkupHtml, TableWholeAndByteByByte) {
    for (const auto& c : kHtmlCases) {
        SCOPED_TRACE(c.name);
        for (bool byteByByte : {false, true}) {
            SCOPED_TRACE(byteByByte ? "byte by byte" : "whole");
            const HtmlRun run = runHtml(c.input, byteByByte);
            EXPECT_EQ(run.fed, 0);
            EXPECT_EQ(run.ended, 0);
            EXPECT_EQ(run.events, c.events);
        }
    }
}

TEST(MarkupHtml, ReceiverReplacesEntityValues) {
    MarkupTokenizer t;
    htmlSettings(t);
    MarkupRecorder r(t);
    // Every entity value becomes the byte 0x04. It appears in the text that follows each reference
    // and as the attribute value.
    r.entityOverride = "\x04";
    ASSERT_EQ(t.feedText("a&nbsp;&nbsp;b<i t='&quot;'>"), 0);
    // Text before each reference is reported first, so each value starts a new run of text.
    EXPECT_EQ(r.events,
              (std::vector<std::string>{"text:a", "entity:nbsp=\x04", "text:\x04", "entity:nbsp=\x04",
                                        "text:\x04"
                                        "b",
                                        "entity:quot=\x04", "start:i[t=\x04]"}));
}

// Even without setHtmlComments, a comment holding "--" stays one comment. In "--->", the first "-"
// remains part of the comment text.
TEST(MarkupHtml, CommentsWithoutTheHtmlSetting) {
    MarkupTokenizer t;
    t.setXmlMode(false);
    MarkupRecorder r(t);
    ASSERT_EQ(t.feedText("<!-- a -- b --><!-- c - d --->"), 0);
    EXPECT_EQ(t.endDocument(false), 0);
    EXPECT_EQ(r.events, (std::vector<std::string>{"comment: a -- b ", "comment: c - d -"}));
}

TEST(MarkupHtml, TextAtLineEndOff) {
    MarkupTokenizer t;
    htmlSettings(t);
    t.setTextAtLineEnd(false);
    MarkupRecorder r(t);
    // "one\ntwo" arrives as one text event, and the trailing " \n" is reported as whitespace once
    // "<b>" arrives.
    ASSERT_EQ(t.feedText("one\ntwo \n<b>"), 0);
    EXPECT_EQ(r.events, (std::vector<std::string>{"text:one\ntwo", "space: \n", "start:b"}));
}

// Ending inside a tag, a quoted value, a comment, a processing instruction or an end tag makes
// endDocument return 205 with the message checked below. Ending in text, in blanks, after a lone
// "<" or in an unterminated reference returns 0.
TEST(MarkupHtml, EndCheck) {
    struct EndCase {
        const char* input;
        int32_t code;
    } cases[] = {
        {"text", 0},         {"<b>x</b>  ", 0}, {"x <", 0},    {"AT&T", 0},   {"<b", 205},
        {"<a href='x", 205}, {"<!-- x", 205},   {"x</b", 205}, {"<?pi", 205}, {"<b x=1", 205},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        MarkupTokenizer t;
        htmlSettings(t);
        MarkupRecorder r(t);
        ASSERT_EQ(t.feedText(c.input), 0);
        EXPECT_EQ(t.endDocument(false), c.code);
        if (c.code) {
            EXPECT_STREQ(t.lastErrorText(), "Invalid end state for parser.");
        }
    }
    // Text at the end is reported, "&T" included.
    MarkupTokenizer t;
    htmlSettings(t);
    MarkupRecorder r(t);
    ASSERT_EQ(t.feedText("AT&T"), 0);
    ASSERT_EQ(t.endDocument(false), 0);
    // "&T" has no ";" but is still reported at the end, followed by its text.
    EXPECT_EQ(r.events, (std::vector<std::string>{"text:AT", "entity:T=&T", "text:&T"}));
}

TEST(MarkupHtml, AutoCloseListClosesInnerElements) {
    MarkupTokenizer t;
    htmlSettings(t);
    ASSERT_EQ(t.setAutoCloseList(" td "), 0);
    t.setBuildDom(true);
    MarkupRecorder r(t);
    // "</ul>" first ends both open li elements, and "</tr>" ends the open i element.
    ASSERT_EQ(t.feedText("<ul><li>a<li>b</ul><tr><td><i>c</tr>"), 0);
    EXPECT_EQ(r.events, (std::vector<std::string>{"start:ul", "start:li", "text:a", "start:li", "text:b",
                                                  "end:li", "end:li", "end:ul", "start:tr", "start:td",
                                                  "start:i", "text:c", "end:i", "end:tr"}));
    // The implied end tags are in the original text; "td" is listed, so it stays open.
    EXPECT_STREQ(t.originalText().data(), "<ul><li>a<li>b</li></li></ul><tr><td><i>c</i></tr>");
    // The six elements are ul, li, li, tr, td and i, in start order, so index 2 is the second li.
    ASSERT_EQ(t.tree().elementCount(), 6);
    EXPECT_STREQ(t.tree().name(2), "li");
    // start and end are offsets into the text that includes the implied end tags. The second li
    // starts at 9, after "<ul>", "<li>" and "a", and ends at 19, which gives the 10 bytes
    // "<li>b</li>".
    const std::string original = t.originalText().data();
    EXPECT_EQ(original.substr(size_t(t.tree().start(2)), size_t(t.tree().end(2) - t.tree().start(2))),
              "<li>b</li>");
}

TEST(MarkupHtml, WithoutAutoCloseListNothingIsKeptOpen) {
    // Void elements never get an end tag; in HTML mode they must not fill an element stack.
    MarkupTokenizer t;
    htmlSettings(t);
    std::string input;
    // The 1000 repetitions give 2000 start tags and no end tag, and both feeding and ending must
    // still return 0.
    for (int i = 0; i < 1000; ++i) input += "<br><p>x";
    EXPECT_EQ(t.feedText(input.c_str()), 0);
    EXPECT_EQ(t.endDocument(false), 0);
}

}  // namespace
