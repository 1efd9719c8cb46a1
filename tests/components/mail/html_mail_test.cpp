// Whole HTML mails through the SMTP client to aiosmtpd, read back by Python's email package: embedded images
// and linked files, the message layouts with and without images and attachments, "ImageData", BASE HREF,
// ParseHTML off, and the failures that must leave no mail and no file behind.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/components/mail/html_test_support.h"

namespace {

using velmora_test::HtmlTestMailer;
using velmora_test::MailModuleScope;
using velmora_test::ParsedMail;
using velmora_test::parseHtmlMail;
using velmora_test::SmtpPeer;
using velmora_test::TempDir;
using velmora_test::writeFile;

// Counts only the regular files directly inside the folder, without going into subfolders; the
// tests use it on the "temp" folder to show that a send, whether it succeeds or fails, leaves no
// file of its own behind there.
size_t filesIn(const std::string& folder) {
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        n += entry.is_regular_file() ? 1 : 0;
    return n;
}

// Each test gets its own mailer connected to its own SMTP peer, plus a fresh folder holding "temp"
// (the TempFilePath) and "site" (where the HTML pages and their files go). Members are built in
// declaration order, so the scope comes first and the mailer last, and they are destroyed in
// reverse.
struct HtmlMailFixture : ::testing::Test {
    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs without a live
        // peer.
        ASSERT_TRUE(peer.running());
        std::filesystem::create_directory(dir.file("temp"));
        std::filesystem::create_directory(dir.file("site"));
        mailer.usePeer(peer);
        // Embedding from a MessageHTML needs a TempFilePath; "temp" is also the folder that
        // filesIn checks after each send.
        ASSERT_EQ(mailer.config("TempFilePath=" + dir.file("temp")), 0);
    }
    // Parses the last message the peer received. With none it records a failure and returns an
    // empty ParsedMail, so the caller's size checks fail instead of indexing an empty list.
    ParsedMail lastMail() {
        const auto messages = peer.messages();
        EXPECT_FALSE(messages.empty());
        return messages.empty() ? ParsedMail{} : parseHtmlMail(dir, messages.back().file);
    }

    MailModuleScope scope;
    SmtpPeer peer;
    TempDir dir;
    HtmlTestMailer mailer;
};

TEST_F(HtmlMailFixture, AnImageOfAnHtmlFileInAnotherFolderIsEmbeddedOnce) {
    // The explicit length 13 keeps the header's NUL bytes. The 300 trailing 0xFF bytes check that
    // binary data comes back unchanged through base64.
    const std::string gif = std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00", 13) + std::string(300, '\xff');
    writeFile(dir.file("site/pic.gif"), gif);
    writeFile(dir.file("site/style.css"), "p { color: red }\n");
    writeFile(
        dir.file("site/page.html"),
        "<html><head><link rel=stylesheet href=\"style.css\"></head><body>"
        "<p>Hello&nbsp;&nbsp;you</p><img src=\"pic.gif\"><img src='pic.gif'>"
        "<img src=\"http://example.org/a.gif\"><img src=\"data:image/gif;base64,R0lGOD\"></body></html>");
    const auto cwd = std::filesystem::current_path();
    // The page lives in another folder than the current one, so its relative references must
    // resolve against the page's folder.
    ASSERT_EQ(mailer.setHtmlFile(dir.file("site/page.html").c_str()), 0) << mailer.lastErrorText();
    EXPECT_EQ(std::filesystem::current_path(), cwd);
    ASSERT_EQ(mailer.send(), 0) << mailer.lastErrorText();
    // Any temporary file made while sending is gone once send returns.
    EXPECT_EQ(filesIn(dir.file("temp")), 0u);

    const ParsedMail mail = lastMail();
    EXPECT_EQ(mail.tree, "multipart/related[multipart/alternative[text/plain,text/html],image/gif,text/css]");
    ASSERT_EQ(mail.leaves.size(), 4u);
    // The plain-text alternative is taken from the HTML: the two &nbsp; become two blanks, while
    // the HTML part keeps the entities (checked below).
    EXPECT_EQ(mail.leaves[0].body, "\n\nHello  you");
    const std::string& html = mail.leaves[1].body;
    // Both references, one in double quotes and one in single quotes, become the same cid, and
    // only one image part is sent. In "pic46gif", 46 is the code of '.'.
    EXPECT_NE(html.find("<img src=\"cid:pic46gif\"><img src=\"cid:pic46gif\">"), std::string::npos) << html;
    EXPECT_NE(html.find("href=\"cid:style46css\""), std::string::npos) << html;
    // The http and data references are not local files and stay as written.
    EXPECT_NE(html.find("<img src=\"http://example.org/a.gif\"><img src=\"data:image/gif;base64,R0lGOD\">"),
              std::string::npos);
    EXPECT_NE(html.find("Hello&nbsp;&nbsp;you"), std::string::npos);
    EXPECT_EQ(mail.leaves[2].encoding, "base64");
    EXPECT_EQ(mail.leaves[2].disposition, "inline");
    EXPECT_EQ(mail.leaves[2].contentId, "<pic46gif>");
    EXPECT_TRUE(mail.leaves[2].body == gif);
    EXPECT_EQ(mail.leaves[3].contentId, "<style46css>");
    EXPECT_EQ(mail.leaves[3].body, "p { color: red }\n");
    // The mail built for sending is not kept once send returns.
    EXPECT_FALSE(mailer.built());
}

TEST_F(HtmlMailFixture, LayoutsWithAndWithoutImagesAndAttachments) {
    writeFile(dir.file("site/pic.png"), "\x89PNG-bytes");
    writeFile(dir.file("site/doc.pdf"), "%PDF-1.4 data");
    // Set once, this header must appear in each sent mail, and the mailer's own field must stay
    // unchanged afterwards.
    mailer.message().otherHeaders.assignString("X-Mine: kept");

    // No images, no attachments: multipart/alternative at the top, the user's header kept.
    ASSERT_EQ(mailer.setMessageHtml("<p>only text</p>"), 0);
    ASSERT_EQ(mailer.send(), 0) << mailer.lastErrorText();
    ParsedMail mail = lastMail();
    EXPECT_EQ(mail.tree, "multipart/alternative[text/plain,text/html]");
    EXPECT_NE(peer.messages().back().data.find("\r\nX-Mine: kept\r\n"), std::string::npos);
    EXPECT_STREQ(mailer.message().otherHeaders.data(), "X-Mine: kept");

    // An image and an attachment.
    writeFile(dir.file("site/page.html"), "<img src=\"pic.png\">");
    ASSERT_EQ(mailer.setHtmlFile(dir.file("site/page.html").c_str()), 0);
    // The attachment stays on the mailer for later sends; the third case below relies on it.
    ASSERT_EQ(mailer.addAttachment(dir.file("site/doc.pdf").c_str()), 0);
    ASSERT_EQ(mailer.send(), 0) << mailer.lastErrorText();
    mail = lastMail();
    EXPECT_EQ(mail.tree,
              "multipart/mixed[multipart/related[multipart/alternative[text/plain,text/html],image/png],"
              "application/pdf]");
    ASSERT_EQ(mail.leaves.size(), 4u);
    EXPECT_EQ(mail.leaves[2].body, "\x89PNG-bytes");
    EXPECT_EQ(mail.leaves[3].body, "%PDF-1.4 data");
    EXPECT_EQ(mail.leaves[3].disposition, "attachment");
    EXPECT_EQ(filesIn(dir.file("temp")), 0u);

    // Attachments without HTML: the first part is multipart/alternative with only the text.
    ASSERT_EQ(mailer.setHtmlFile(""), 0);
    ASSERT_EQ(mailer.setMessageHtml(""), 0);
    ASSERT_EQ(mailer.setMessageText("just text"), 0);
    ASSERT_TRUE(mailer.needsMimeMessage());
    ASSERT_EQ(mailer.send(), 0) << mailer.lastErrorText();
    mail = lastMail();
    EXPECT_EQ(mail.tree, "multipart/mixed[multipart/alternative[text/plain],application/pdf]");
    EXPECT_EQ(mail.leaves[0].body, "just text");
}

TEST_F(HtmlMailFixture, ImageDataBaseHrefAndParseHtmlOff) {
    std::filesystem::create_directory(dir.file("site/imgs"));
    writeFile(dir.file("site/imgs/pic.gif"), "from the file");
    writeFile(dir.file("site/page.html"),
              "<base href=\"imgs\"><img src=\"pic.gif\"><td background=\"pic.gif\">");
    ASSERT_EQ(mailer.setHtmlFile(dir.file("site/page.html").c_str()), 0) << mailer.lastErrorText();
    EXPECT_EQ(mailer.html(),
              "<base href=\"imgs\"><img src=\"cid:imgs47pic46gif\"><td background=\"cid:imgs47pic46gif_2\">");
    ASSERT_EQ(mailer.imageCount(), 1);
    ASSERT_EQ(mailer.linkedFileCount(), 1);
    // ImageData is given in hex. It replaces only image 0's bytes, so the background part still
    // carries the file's contents.
    ASSERT_EQ(mailer.config("ImageData[0]=" + velmora_test::toHex("replaced bytes")), 0);
    ASSERT_EQ(mailer.send(), 0) << mailer.lastErrorText();
    ParsedMail mail = lastMail();
    EXPECT_EQ(mail.tree,
              "multipart/related[multipart/alternative[text/plain,text/html],image/gif,image/gif]");
    ASSERT_EQ(mail.leaves.size(), 4u);
    EXPECT_EQ(mail.leaves[2].body, "replaced bytes");
    EXPECT_EQ(mail.leaves[2].contentId, "<imgs47pic46gif>");
    EXPECT_EQ(mail.leaves[3].body, "from the file");

    // ParseHTML off: values stay as they stand, nothing is embedded.
    mailer.setParseHtml(false);
    ASSERT_EQ(mailer.setHtmlFile(dir.file("site/page.html").c_str()), 0);
    EXPECT_EQ(mailer.html(), "<base href=\"imgs\"><img src=\"pic.gif\"><td background=\"pic.gif\">");
    EXPECT_EQ(mailer.imageCount(), 0);
    ASSERT_EQ(mailer.send(), 0) << mailer.lastErrorText();
    EXPECT_EQ(lastMail().tree, "multipart/alternative[text/plain,text/html]");
}

TEST_F(HtmlMailFixture, AVanishedImageSendsNothingAndLeavesNoFile) {
    writeFile(dir.file("site/pic.gif"), "GIF");
    writeFile(dir.file("site/page.html"), "<img src=\"pic.gif\">");
    ASSERT_EQ(mailer.setHtmlFile(dir.file("site/page.html").c_str()), 0);
    ASSERT_EQ(mailer.imageCount(), 1);
    const std::string real = mailer.imageFile(0);
    // The image is removed after loading, so the missing file is found only during send.
    std::filesystem::remove(dir.file("site/pic.gif"));
    // The second round adds an attachment, so the failure is checked in both the related-only
    // layout and the mixed layout.
    for (int attachments : {0, 1}) {
        SCOPED_TRACE(attachments);
        if (attachments == 1) {
            ASSERT_EQ(mailer.addAttachment(dir.file("site/page.html").c_str()), 0);
        }
        // A failing send delivers nothing to the peer, leaves no temporary file and does not keep
        // a built mail; the error text names the resolved path that imageFile(0) reported.
        EXPECT_EQ(mailer.send(), 283);
        EXPECT_EQ(std::string(mailer.lastErrorText()), "File not found: " + real);
        EXPECT_EQ(peer.messageCount(), 0);
        EXPECT_EQ(filesIn(dir.file("temp")), 0u);
        EXPECT_FALSE(mailer.built());
    }
}

}  // namespace
