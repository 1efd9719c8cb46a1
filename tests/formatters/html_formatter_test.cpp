/*
 * Checks the HTML helpers and both HTML event layouts. It covers line conversion with escaping,
 * the document headers and footers, per-host agent footers, and whole records compared with golden
 * files. Records are set with setEvent, notes and binary data, then formatEvent output is either
 * searched for fragments or joined with a header and footer into a document. One test fills the
 * event fields and the notes with markup to check that those values come out escaped, while the
 * hex dump's own markup and the image tag stay raw.
 */
#include <gtest/gtest.h>

#include "collector/formatters/event_formatter_html_legacy.h"
#include "collector/formatters/event_formatter_html_modern.h"
#include "golden.h"

namespace dorvane::velmora {
namespace {

using testing::expectGolden;
using testing::setSampleEvent;

TEST(HtmlLines, LineBreaksEscapingAndSpaces) {
    struct Case {
        const char* name;
        std::string text;
        bool escape, keepSpaces;
        std::string expected;
    };
    // Every kept line ends in "<br>\r\n". Bare LF drops empty lines, while CR LF pairs keep them.
    // keepSpaces turns each space into &nbsp;, and empty input gives no "<br>" at all.
    const Case kCases[] = {
        {"bare line feeds drop the empty line", "a < b\n\nc", true, false, "a &lt; b<br>\r\nc<br>\r\n"},
        {"keep spaces", "a < b\n\nc", true, true, "a&nbsp;&lt;&nbsp;b<br>\r\nc<br>\r\n"},
        {"CR LF pairs keep the empty line", "a < b\r\n\r\nc", true, false,
         "a &lt; b<br>\r\n<br>\r\nc<br>\r\n"},
        {"ampersand and quote escaped", "x & \"y\" > z", true, false, "x &amp; &quot;y&quot; &gt; z<br>\r\n"},
        {"no escaping", "<b>&", false, true, "<b>&<br>\r\n"},
        {"empty", "", true, false, ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(htmlLines(c.text, c.escape, c.keepSpaces), c.expected);
    }
}

TEST(HtmlHeaders, LegacyDefaultsAndContentType) {
    // Empty font arguments fall back to Verdana at 11px. An empty charset still writes the
    // Content-Type meta, while false as the last argument leaves it out.
    const std::string head = htmlLegacyHeader("", "", "", "", true);
    EXPECT_NE(head.find("font-family: Verdana; font-size: 11px;"), std::string::npos);
    EXPECT_NE(head.find("content=\"text/html; charset=\" />\r\n"), std::string::npos);
    EXPECT_EQ(htmlLegacyHeader("utf-8", "", "Arial", "9pt", false).find("Content-Type"), std::string::npos);
    expectGolden("legacy_header.html", htmlLegacyHeader("utf-8", "Events of pc1", "Tahoma", "10px", true));
    expectGolden("modern_header.html", htmlModernHeader("Events of pc1"));
}

TEST(HtmlFooters, NotesAndEnds) {
    EXPECT_EQ(htmlCenteredNote(""), "");
    // Empty text and note add nothing after the rule row. Given values follow as the text with
    // "<br>", then the note in a centred grey font.
    EXPECT_EQ(htmlLegacyFooter("", ""),
              "<tr><th colspan=\"2\"><hr noshade size=\"1\" /></th></tr>\r\n</body></html>\r\n");
    EXPECT_EQ(
        htmlLegacyFooter("t", "n"),
        "<tr><th colspan=\"2\"><hr noshade size=\"1\" /></th></tr>\r\nt<br>\r\n"
        "<center><font style=\"font-family:Segoe UI,Tahoma,Arial;font-size:12px;color:#848484\">n<br>\r\n"
        "</font></center>\r\n</body></html>\r\n");
}

TEST(EventFormatterHtml, FooterWithHosts) {
    EventFormatterHtmlModern modern(false);
    EventFormatterHtmlLegacy legacy(false);
    EXPECT_EQ(modern.getFooter(""), "</body></html>\r\n");
    EXPECT_EQ(legacy.getFooter(""),
              "<tr><th colspan=\"2\"><hr noshade size=\"1\" /></th></tr>\r\n</body></html>\r\n");

    const std::string font =
        "<center><font style=\"font-family:Segoe UI,Tahoma,Arial;font-size:12px;color:#848484\">";
    modern.agentStatuses_["pc1"] = "OK";
    // A single host shows only its status, without its name, and a version line only when one is
    // set.
    EXPECT_EQ(modern.getFooter(""), font + "OK<br>\r\n</font></center>\r\n</body></html>\r\n");
    EXPECT_EQ(modern.agentVersions_.count("pc1"), 1u) << "look-up adds an empty version entry";

    modern.agentVersions_["pc1"] = "5.2";
    modern.agentStatuses_["pc<2>"] = "Disk & more";
    // Footer text goes in a span before the host block. Once two hosts exist, each is shown by its
    // escaped bold name, then its escaped status and its version when present, and ends in "<br>".
    EXPECT_EQ(modern.getFooter("foot"), "<span class=\"footer\">foot<br>\r\n</span>" + font +
                                            "<b>pc1</b><br>OK<br>\r\nVelmora v5.2<br>\r\n<br>"
                                            "<b>pc&lt;2&gt;</b><br>Disk &amp; more<br>\r\n<br>"
                                            "</font></center>\r\n</body></html>\r\n");
}

TEST(EventFormatterHtmlLegacy, GoldenRecordAndDocument) {
    EventFormatterHtmlLegacy f(false);
    setSampleEvent(f);
    // The document joins the header, two records and the footer. The second record clears its
    // binary data and notes so that those rows vanish.
    std::string document = htmlLegacyHeader("utf-8", "", "", "", true) + f.formatEvent();
    f.setEvent(4712, 1, 1000, "", "", "App", "", "Application", "", "pc1", "dt", "");
    f.setBinaryData("");
    f.setNotes("");
    document += f.formatEvent() + htmlLegacyFooter("Sent by the collector", "");
    expectGolden("legacy_document.html", document);
    EXPECT_NE(document.find(">MESSAGE</td><td width=\"85%\"></td>"), std::string::npos)
        << "an empty message still gives its row";
}

TEST(EventFormatterHtmlModern, GoldenRecordAndDocument) {
    EventFormatterHtmlModern f(true);
    setSampleEvent(f);
    f.agentStatuses_["srv01"] = "Agent running";
    f.agentVersions_["srv01"] = "5.2.1";
    expectGolden("modern_document.html", htmlModernHeader("") + f.formatEvent() + f.getFooter(""));
}

TEST(EventFormatterHtmlModern, PairRowsAndEmptyRows) {
    EventFormatterHtmlModern f(false);
    // The computer field is hidden, yet the modern layout still prints it in its pair row. The
    // empty message, notes, binary data and user give no rows.
    f.setEvent(1, 4, 9, "", "", "S", "", "L", "", "the-computer", "dt", "");
    f.setBinaryData("");
    f.setNotes("");
    f.setFieldVisible(kFieldComputer, 0);
    const std::string text = f.formatEvent();
    EXPECT_NE(text.find("title=\"Event Computer\">the-computer</td>"), std::string::npos);
    EXPECT_EQ(text.find("Event Message"), std::string::npos);
    EXPECT_EQ(text.find("Filter Notes"), std::string::npos);
    EXPECT_EQ(text.find("Binary Data"), std::string::npos);
    EXPECT_EQ(text.find("Event User"), std::string::npos);
}

// Agent values must never become markup in either layout: the mail component later walks this HTML.
TEST(EventFormatterHtml, AgentValuesAreEscaped) {
    const char* hostile = "<img src=\"file:///etc/passwd\">&";
    EventFormatterHtmlLegacy legacy(false);
    EventFormatterHtmlModern modern(false);
    // Both layouts are driven through the base class, so the same calls and checks apply to each
    // one.
    for (EventFormatter* f : {static_cast<EventFormatter*>(&legacy), static_cast<EventFormatter*>(&modern)}) {
        f->setEvent(1, 1, 1, hostile, hostile, hostile, hostile, hostile, hostile, hostile, hostile, hostile);
        f->setNotes(hostile);
        // Twenty bytes take the dump onto a second line, so its own "<br>\r\n0010: " must appear
        // unescaped.
        f->setBinaryData(std::string(20, 'x'));
        const std::string text = f->formatEvent();
        EXPECT_EQ(text.find("<img"), std::string::npos) << text;
        EXPECT_EQ(text.find("\"file"), std::string::npos) << text;
        EXPECT_NE(text.find("&lt;img src=&quot;file:///etc/passwd&quot;&gt;&amp;"), std::string::npos);
        EXPECT_NE(text.find("<br>\r\n0010: "), std::string::npos) << "the hex dump's own markup stays";
    }
    // imageSource_ goes into the img tag as given, not escaped, which tells the formatter's own
    // markup apart from agent values.
    modern.imageSource_ = "/var/lib/velmora/temp/img.png";
    EXPECT_NE(modern.formatEvent().find("<img src=\"/var/lib/velmora/temp/img.png\"></img>"),
              std::string::npos);
}

}  // namespace
}  // namespace dorvane::velmora
