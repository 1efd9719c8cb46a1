// The two outputs of HTML mail (the HTML to send and the plain-text alternative) for tables of documents, the
// reference resolution and content ids, the image table with its "ImageData" key, MessageText, and the
// errors of processing.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "components/mail/html_link_walker.h"
#include "tests/components/mail/html_test_support.h"

namespace {

using dorvane::components::StringBuffer;
using velmora_test::HtmlTestMailer;
using velmora_test::MailModuleScope;
using velmora_test::TempDir;
using velmora_test::writeFile;

// One processing case: a trace name, the HTML handed in, the HTML expected back, and the
// plain-text alternative expected from it.
struct OutputCase {
    const char* name;
    std::string html;
    std::string expectedHtml;
    std::string expectedText;
};

TEST(HtmlWriter, OutputsForMarkupEntitiesAndWhiteSpace) {
    MailModuleScope scope;
    // The text column shows the derivation. "a \t\r\n  b" collapses to "a b". Block tags add CRLF,
    // and list items and cells are indented two blanks, so "<li>i" gives "\r\n  i". &QUOT; is
    // written back as &quot; in the HTML and as a quote mark in the text, while &eacute; stays as
    // it is. "<h10>" is no heading, so "hx" gets no break.
    const std::vector<OutputCase> cases = {
        {"nbsp markers are not collapsed", "a&nbsp;&nbsp;b", "a&nbsp;&nbsp;b", "a  b"},
        {"entities", "&lt;b&gt; &amp; &QUOT;q&quot; &eacute;", "&lt;b&gt; &amp; &quot;q&quot; &eacute;",
         "<b> & \"q\" &eacute;"},
        {"a run of white space is one blank", "a \t\r\n  b", "a \t\r\n  b", "a b"},
        {"pre keeps line breaks and runs", "<pre>x\n  y  z</pre>", "<pre>x\n  y  z</pre>", "x\n  y  z"},
        {"pre keeps the white space before its tags", "<pre>one\n<b>two</b>  \n</pre> \n<i>x</i>",
         "<pre>one\n<b>two</b>  \n</pre> \n<i>x</i>", "one\ntwo  \nx"},
        {"outside pre again", "<pre>a  b</pre>c   d", "<pre>a  b</pre>c   d", "a  bc d"},
        {"block elements", "<p>one<br>two<ul><li>i<li>j</ul><div>d</div><h2>h</h2><h10>x</h10>",
         "<p>one<br>two<ul><li>i<li>j</ul><div>d</div><h2>h</h2><h10>x</h10>",
         "\r\n\r\none\r\ntwo\r\n\r\n  i\r\n  j\r\nd\r\nhx"},
        {"table cells", "<table><tr><td>a</td><th>b</th></tr></table>",
         "<table><tr><td>a</td><th>b</th></tr></table>", "\r\n  a  b"},
        {"definition lists", "<dl><dt>t<dd>d</dl>", "<dl><dt>t<dd>d</dl>", "\r\n  t\r\n  d"},
        {"comments and declarations", "<!DOCTYPE html><!-- c -->t", "<!DOCTYPE html><!-- c -->t", "t"},
        {"a value with a double quote goes between apostrophes", "<a title='say \"hi\"'>x</a>",
         "<a title='say \"hi\"'>x</a>", "x"},
        {"entities in values are written back", "<a href=\"?a=1&amp;b=&lt;2&gt;&nbsp;&quot;\">x</a>",
         "<a href=\"?a=1&amp;b=&lt;2&gt;&nbsp;&quot;\">x</a>", "x"},
        {"an empty value writes no equals sign", "<input disabled value=\"\">", "<input disabled value>", ""},
        {"file:// is dropped from values, the path keeps its root", "<a href=\"FILE:///srv/x.html\">x</a>",
         "<a href=\"/srv/x.html\">x</a>", "x"},
        {"absolute and data sources stay",
         "<img src=\"http://h/p.gif\"><img src=\"data:image/gif;base64,R0l\">",
         "<img src=\"http://h/p.gif\"><img src=\"data:image/gif;base64,R0l\">", ""},
        {"an empty element has no end tag of its own", "a<br/>b", "a<br>b", "a\r\nb"},
    };
    // Each case uses a fresh mailer, so no image table or text from a prior case carries over.
    // None of these inputs refers to a local file, which is why the image count stays 0.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HtmlTestMailer mailer;
        // ASSERT ends the whole test at the first case whose HTML is refused, so later cases are
        // not run.
        ASSERT_EQ(mailer.setMessageHtml(c.html.c_str()), 0) << mailer.lastErrorText();
        EXPECT_EQ(mailer.html(), c.expectedHtml);
        EXPECT_EQ(mailer.text(), c.expectedText);
        EXPECT_EQ(mailer.imageCount(), 0);
    }
}

// A base without a trailing separator still counts as a folder: "imgs" + "pic.gif" gives
// "imgs/pic.gif". A reference led by a separator keeps only the first component of a relative
// base, so "srv/www/x" + "/p.gif" gives "srv/p.gif", but it replaces an absolute base entirely. An
// empty reference resolves to empty.
TEST(HtmlWriter, ReferencesResolveAgainstTheBaseAndGiveContentIds) {
    struct Case {
        const char *base, *reference, *resolved;
    };
    const std::vector<Case> cases = {
        {"", "pic.gif", "pic.gif"},           {"imgs", "pic.gif", "imgs/pic.gif"},
        {"imgs/", "pic.gif", "imgs/pic.gif"}, {"a\\b\\", "pic.gif", "a\\b\\pic.gif"},
        {"srv/www/x", "/p.gif", "srv/p.gif"}, {"/srv/www", "/p.gif", "/p.gif"},
        {"dir\\sub", "\\p.gif", "dir/p.gif"}, {"imgs", "", ""},
    };
    for (const auto& c : cases) {
        StringBuffer out;
        ASSERT_EQ(dorvane::components::resolveReference(c.base, c.reference, out), 0);
        EXPECT_STREQ(out.data(), c.resolved) << c.base << " + " << c.reference;
    }
    // In the expected ids, letters and digits pass through, while the dot, slash, space and each
    // byte of the two-byte character are written as decimal numbers. So "imgs/a b.PNG" becomes
    // "imgs47a32b46PNG" and case is kept.
    const std::vector<std::pair<const char*, const char*>> ids = {
        {"pic.gif", "pic46gif"}, {"imgs/a b.PNG", "imgs47a32b46PNG"}, {"\xc3\xa9.gif", "19516946gif"}};
    for (const auto& [path, id] : ids) {
        StringBuffer out;
        ASSERT_EQ(dorvane::components::appendContentId(path, out), 0);
        EXPECT_STREQ(out.data(), id);
    }
}

// Processing an HTML file rewrites local image sources to cid: references and fills the image
// table. ImageData is a hex key per table entry, and it survives reprocessing.
TEST(HtmlWriter, ImageTableAndImageData) {
    MailModuleScope scope;
    TempDir dir;
    writeFile(dir.file("pic.gif"), "GIF89a");
    writeFile(dir.file("b.unknown"), "x");
    writeFile(dir.file("page.html"),
              "<body><img src=\"pic.gif\" alt=1><IMG SRC=\"pic.gif\"><img src=\"b.unknown\"></body>");
    HtmlTestMailer mailer;
    std::string answer;
    // Before any HTML is processed the table is empty, so even index 0 gives 169.
    EXPECT_EQ(mailer.config("ImageData[0]", &answer), 169);
    EXPECT_STREQ(mailer.lastErrorText(), "No images available.");
    ASSERT_EQ(mailer.setHtmlFile(dir.file("page.html").c_str()), 0) << mailer.lastErrorText();
    // Both references to pic.gif share one cid, so the table holds two entries, not three. The
    // bare value alt=1 gains quotes, while the upper-case tag and attribute names keep their case.
    EXPECT_EQ(mailer.html(),
              "<body><img src=\"cid:pic46gif\" alt=\"1\"><IMG SRC=\"cid:pic46gif\"><img "
              "src=\"cid:b46unknown\"></body>");
    ASSERT_EQ(mailer.imageCount(), 2);
    EXPECT_STREQ(mailer.imageId(0), "pic46gif");
    EXPECT_STREQ(mailer.imageType(0), "image/gif");
    // An extension the mailer does not know falls back to this type.
    EXPECT_STREQ(mailer.imageType(1), "application/binary");
    // The source is resolved against the HTML file's own folder and stored as a canonical path.
    EXPECT_EQ(std::string(mailer.imageFile(0)), std::filesystem::canonical(dir.file("pic.gif")).string());

    // Hex in, lower-case hex out; characters that are not hex digits are skipped.
    ASSERT_EQ(mailer.config("ImageData[1]=00 FF-41"), 0);
    ASSERT_EQ(mailer.config("ImageData[1]", &answer), 0);
    // "00 FF-41" lost its blank and dash and came back in lower case.
    EXPECT_EQ(answer, "00ff41");
    EXPECT_TRUE(mailer.hasImageData(1));
    // Index 2 equals the count of 2, and no entry is appended there.
    EXPECT_EQ(mailer.config("ImageData[2]=00"), 169);
    EXPECT_STREQ(mailer.lastErrorText(), "Invalid image index.");
    // Image data keeps its index when the HTML is processed again.
    ASSERT_EQ(mailer.setHtmlFile(dir.file("page.html").c_str()), 0);
    ASSERT_EQ(mailer.config("ImageData[1]", &answer), 0);
    EXPECT_EQ(answer, "00ff41");

    // Two references that spell one content id keep ids of their own.
    std::filesystem::create_directory(dir.file("a"));
    writeFile(dir.file("a/b.gif"), "1");
    writeFile(dir.file("a47b.gif"), "2");
    // "a/b.gif" and "a47b.gif" both spell a47b46gif. The first keeps it, the second gets "_2", and
    // a repeat of the second reuses that suffixed id, so the table still has two entries.
    writeFile(dir.file("twins.html"), "<img src=\"a/b.gif\"><img src=\"a47b.gif\"><img src=\"a47b.gif\">");
    ASSERT_EQ(mailer.setHtmlFile(dir.file("twins.html").c_str()), 0);
    EXPECT_EQ(mailer.html(),
              "<img src=\"cid:a47b46gif\"><img src=\"cid:a47b46gif_2\"><img src=\"cid:a47b46gif_2\">");
    ASSERT_EQ(mailer.imageCount(), 2);

    // 256 is the largest count accepted; 257 is refused with 200 and this text.
    EXPECT_EQ(mailer.setImageCount(257), 200);
    EXPECT_STREQ(mailer.lastErrorText(), "Out of memory.");
    EXPECT_EQ(mailer.setImageCount(256), 0);
    EXPECT_EQ(mailer.imageCount(), 256);
}

// MessageText returns the text derived from the HTML until a text of its own is set, and it is
// locked while a message is built.
TEST(HtmlWriter, MessageTextIsTheDerivedTextUntilSet) {
    MailModuleScope scope;
    HtmlTestMailer mailer;
    ASSERT_EQ(mailer.setMessageText("before"), 0);
    // Setting HTML replaces the earlier own text with the derived one.
    ASSERT_EQ(mailer.setMessageHtml("<p>derived</p>"), 0);
    EXPECT_EQ(mailer.text(), "\r\n\r\nderived");
    ASSERT_EQ(mailer.setMessageText("own text"), 0);
    EXPECT_EQ(mailer.text(), "own text");
    // Setting an own text leaves the processed HTML untouched.
    EXPECT_EQ(mailer.html(), "<p>derived</p>");
    // While a message is built the text cannot change (an empty one is let through).
    ASSERT_EQ(mailer.buildHtmlMessage(), 0) << mailer.lastErrorText();
    EXPECT_TRUE(mailer.built());
    // 166 is the code returned while built() is true; the earlier text stays.
    EXPECT_EQ(mailer.setMessageText("late"), 166);
    EXPECT_STREQ(mailer.lastErrorText(), "Busy performing current action.");
    EXPECT_EQ(mailer.text(), "own text");
    EXPECT_EQ(mailer.setMessageText(""), 0);
    // Clean-up clears the built flag, after which text changes are accepted again.
    mailer.cleanUpHtmlMessage();
    EXPECT_FALSE(mailer.built());
    EXPECT_EQ(mailer.setMessageText("later"), 0);
}

// With CharsetMode 1, Shift-JIS input is turned into ISO-2022-JP text, both when HTML is processed
// and when a text is set.
TEST(HtmlWriter, JapaneseModeConvertsTheDerivedText) {
    MailModuleScope scope;
    HtmlTestMailer mailer;
    ASSERT_EQ(mailer.config("CharsetMode=1"), 0);
    // Shift-JIS "nihon" (0x93FA 0x967B) in text.
    ASSERT_EQ(mailer.setMessageHtml("<b>\x93\xfa\x96\x7b</b>"), 0) << mailer.lastErrorText();
    EXPECT_EQ(mailer.text(), "\x1b$BF|K\\\x1b(B");
    // Both parts are labelled ISO-2022-JP and hold it: the HTML's Shift-JIS text is converted too.
    ASSERT_EQ(mailer.buildHtmlMessage(), 0) << mailer.lastErrorText();
    const char* data = nullptr;
    int32_t length = 0;
    // Hands back a pointer and length for the built alternative part; the body is copied by that
    // length.
    mailer.alternativeBuilder().messageData(data, length);
    const std::string body(data, size_t(length));
    // No Shift-JIS lead byte from the input may be left anywhere in the built body.
    EXPECT_EQ(body.find("\x93"), std::string::npos);
    EXPECT_NE(body.find("text/plain; charset=\"iso-2022-jp\""), std::string::npos);
    EXPECT_NE(body.find("text/html; charset=\"iso-2022-jp\""), std::string::npos);
    // Quoted-printable keeps ESC as "=1B".
    EXPECT_NE(body.find("<b>=1B$BF|K\\=1B(B</b>"), std::string::npos) << body;
    mailer.cleanUpHtmlMessage();
    // The build leaves CharsetMode at 0 for the send; the send puts it back.
    EXPECT_EQ(mailer.charsetMode(), 0);
    // The mode must be set again because the build left it at 0.
    ASSERT_EQ(mailer.config("CharsetMode=1"), 0);
    ASSERT_EQ(mailer.setMessageText("\x93\xfa"), 0);
    EXPECT_EQ(mailer.text(), "\x1b$BF|\x1b(B");
}

TEST(HtmlWriter, BadInputGivesClearErrorsAndNoHalfDocument) {
    MailModuleScope scope;
    TempDir dir;
    HtmlTestMailer mailer;
    // A missing file and a folder both fail with 302 and the same text.
    EXPECT_EQ(mailer.setHtmlFile(dir.file("missing.html").c_str()), 302);
    EXPECT_STREQ(mailer.lastErrorText(), "Can't open HTMLFile.");
    EXPECT_EQ(mailer.setHtmlFile(dir.path().c_str()), 302);  // a folder

    // The path stays set (processing reads it every time) until it is emptied.
    EXPECT_EQ(mailer.setMessageHtml("<i>x</i>"), 302);
    // Emptying the path is what lets setMessageHtml work again.
    ASSERT_EQ(mailer.setHtmlFile(""), 0);

    // Cleared so that the checks below see only the error of the next call.
    mailer.clearError();
    // An attribute value with no closing quote is refused with 205. Both outputs are left empty,
    // not holding the part read before the error.
    EXPECT_EQ(mailer.setMessageHtml("<p>abc<img src=\"x"), 205);
    EXPECT_NE(std::string(mailer.lastErrorText()), "");
    EXPECT_EQ(mailer.html(), "");
    EXPECT_EQ(mailer.text(), "");

    // UTF-16, with a byte-order mark or without one.
    mailer.clearError();
    // Built with an explicit length, and passed with it, because the bytes contain zeros.
    const std::string le("\xff\xfe<\0p\0>\0", 8);
    EXPECT_EQ(mailer.setMessageHtml(le.data(), int32_t(le.size())), 306);
    EXPECT_STREQ(mailer.lastErrorText(), "UTF-16 support not currently available.");
    // Without a byte-order mark, the zero byte before each ASCII character is still recognised as
    // UTF-16 and refused.
    const std::string be("\0<\0p\0>", 6);
    EXPECT_EQ(mailer.setMessageHtml(be.data(), int32_t(be.size())), 306);
    EXPECT_EQ(mailer.html(), "");
    // Processed HTML after a refused one is fine again.
    EXPECT_EQ(mailer.setMessageHtml("<i>x</i>"), 0);
    EXPECT_EQ(mailer.html(), "<i>x</i>");
}

// Unlike setMessageHtml, a file with a UTF-8 or UTF-16 byte-order mark is read, and each one must
// give the same HTML as plain ASCII.
TEST(HtmlWriter, HtmlFilesInEveryEncodingOfTheirMark) {
    MailModuleScope scope;
    TempDir dir;
    struct Case {
        const char* name;
        std::string bytes;
    };
    // Prepends the byte-order mark for the chosen order and pairs each ASCII byte with a zero byte
    // on the matching side.
    auto utf16 = [](const std::string& ascii, bool bigEndian) {
        std::string out = bigEndian ? std::string("\xfe\xff") : std::string("\xff\xfe");
        for (char c : ascii) out += bigEndian ? std::string{'\0', c} : std::string{c, '\0'};
        return out;
    };
    // Longer than one 2048-byte block, so the encoding chosen by the first block holds for the next.
    const std::string body = "<p>" + std::string(3000, 'x') + "</p>";
    const std::vector<Case> cases = {{"ascii", body},
                                     {"utf-8", "\xef\xbb\xbf" + body},
                                     {"utf-16le", utf16(body, false)},
                                     {"utf-16be", utf16(body, true)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(dir.file("page.html"), c.bytes);
        HtmlTestMailer mailer;
        ASSERT_EQ(mailer.setHtmlFile(dir.file("page.html").c_str()), 0) << mailer.lastErrorText();
        // Every encoding yields the plain ASCII body, with the mark dropped.
        EXPECT_EQ(mailer.html(), body);
        // The next MessageHTML is read as bytes again.
        ASSERT_EQ(mailer.setMessageHtml("<b>\xc3\xa9</b>"), 0) << mailer.lastErrorText();
    }
}

}  // namespace
