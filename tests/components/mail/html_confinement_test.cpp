// Which local files an HTML body may have mailed: only those inside the "TempFilePath" folder and, for an
// "HTMLFile", inside that file's folder; every other reference (absolute paths, "file:///", "..", URL-escaped
// "..", symbolic links out) stays as it stands and adds no part. The process's current folder never changes,
// so two threads can each read HTML files of their own folders at once.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/components/mail/html_test_support.h"

namespace {

using velmora_test::HtmlTestMailer;
using velmora_test::MailModuleScope;
using velmora_test::TempDir;
using velmora_test::writeFile;

// Records the Trace texts of direction 2 (what the processing says about references it leaves out).
class TracingMailer : public HtmlTestMailer, public dorvane::components::EventListener {
  public:
    TracingMailer() { setEventListener(this); }
    std::vector<std::string> notices;
    int32_t fireEvent(int32_t, int32_t id, dorvane::components::EventArg* args,
                      int32_t count) noexcept override {
        namespace ev = dorvane::components::mail_events;
        if (id == ev::kTrace && count >= 2 && int32_t(args[0].value) == ev::kTraceInfo)
            notices.push_back(reinterpret_cast<const char*>(args[1].value));
        return 0;
    }
};

TEST(HtmlConfinement, OnlyFilesInsideTheAllowedFoldersAreEmbedded) {
    MailModuleScope scope;
    TempDir dir;
    const std::string f = dir.file("temp");
    std::filesystem::create_directory(f);
    std::filesystem::create_directory(f + "/sub");
    writeFile(f + "/in.png", "inside");
    writeFile(f + "/sub/deep.png", "deeper");
    writeFile(dir.file("outside.png"), "outside");
    std::filesystem::create_symlink(dir.file("outside.png"), f + "/link.png");
    std::filesystem::create_directory_symlink(dir.path(), f + "/up");

    TracingMailer mailer;
    ASSERT_EQ(mailer.config("TempFilePath=" + f), 0);
    struct Case {
        std::string html;
        bool embedded;
    };
    const std::vector<Case> cases = {
        {"<img src=\"" + f + "/in.png\">", true},
        {"<img src=\"file://" + f + "/sub/deep.png\">", true},
        {"<img src=\"" + f + "/sub/../in.png\">", true},
        {"<img src=\"/etc/hostname\">", false},
        {"<img src=\"file:///etc/hostname\">", false},
        {"<img src=\"" + f + "/../outside.png\">", false},
        {"<img src=\"" + f + "/%2e%2e/outside.png\">", false},
        {"<img src=\"" + f + "/%2E%2E%2Foutside.png\">", false},
        {"<img src=\"" + f + "/link.png\">", false},
        {"<img src=\"" + f + "/up/outside.png\">", false},
        {"<img src=\"" + f + "/sub\">", false},  // a folder, not a file
        {"<img src=\"" + f + "/missing.png\">", false},
        {"<body background=\"" + f + "/../outside.png\">", false},
        {"<table background=\"file:///etc/hostname\">", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.html);
        mailer.notices.clear();
        ASSERT_EQ(mailer.setMessageHtml(c.html.c_str()), 0) << mailer.lastErrorText();
        EXPECT_EQ(mailer.imageCount() + mailer.linkedFileCount(), c.embedded ? 1 : 0);
        // A reference left out is said, once, in a Trace event; an embedded one says nothing.
        ASSERT_EQ(mailer.notices.size(), c.embedded ? 0u : 1u);
        if (!c.embedded) {
            EXPECT_EQ(mailer.notices[0].rfind("Not embedded: ", 0), 0u) << mailer.notices[0];
        }
        // What is not embedded is written as it stood, "file:///" included.
        if (c.embedded) {
            EXPECT_NE(mailer.html().find("=\"cid:"), std::string::npos);
        } else {
            EXPECT_EQ(mailer.html(), c.html);
        }
    }

    // Without "TempFilePath" a MessageHTML embeds nothing at all.
    ASSERT_EQ(mailer.config("TempFilePath="), 0);
    ASSERT_EQ(mailer.setMessageHtml(("<img src=\"" + f + "/in.png\">").c_str()), 0);
    EXPECT_EQ(mailer.imageCount(), 0);
}

TEST(HtmlConfinement, AnHtmlFileMayEmbedFromItsOwnFolderOnly) {
    MailModuleScope scope;
    TempDir dir;
    const std::string site = dir.file("site");
    std::filesystem::create_directory(site);
    writeFile(site + "/pic.gif", "GIF");
    writeFile(site + "/style.css", "css");
    writeFile(dir.file("secret.css"), "secret");
    writeFile(dir.file("secret.gif"), "secret");
    const std::string html =
        "<link href=\"style.css\"><link href=\"../secret.css\"><link href=\"/etc/hostname\">"
        "<img src=\"pic.gif\"><img src=\"../secret.gif\"><body background=\"../secret.gif\">";
    writeFile(site + "/page.html", html);
    HtmlTestMailer mailer;
    const auto cwd = std::filesystem::current_path();
    ASSERT_EQ(mailer.setHtmlFile((site + "/page.html").c_str()), 0) << mailer.lastErrorText();
    EXPECT_EQ(std::filesystem::current_path(), cwd);
    EXPECT_EQ(mailer.html(),
              "<link href=\"cid:style46css\"><link href=\"../secret.css\"><link href=\"/etc/hostname\">"
              "<img src=\"cid:pic46gif\"><img src=\"../secret.gif\"><body background=\"../secret.gif\">");
    ASSERT_EQ(mailer.imageCount(), 1);
    ASSERT_EQ(mailer.linkedFileCount(), 1);
    EXPECT_EQ(std::string(mailer.imageFile(0)), std::filesystem::canonical(site + "/pic.gif").string());

    // A relative path names a file of the current folder, and its images are that folder's.
    ASSERT_EQ(::chdir(site.c_str()), 0);
    HtmlTestMailer relative;
    const int32_t code = relative.setHtmlFile("page.html");
    const int32_t images = relative.imageCount();
    ASSERT_EQ(::chdir(cwd.c_str()), 0);
    ASSERT_EQ(code, 0) << relative.lastErrorText();
    EXPECT_EQ(images, 1);
}

TEST(HtmlConfinement, TwoThreadsReadHtmlFilesOfTheirOwnFoldersAtOnce) {
    MailModuleScope scope;
    TempDir dir;
    for (const char* name : {"a", "b"}) {
        std::filesystem::create_directory(dir.file(name));
        writeFile(dir.file(std::string(name) + "/pic.gif"), name);
        writeFile(dir.file(std::string(name) + "/page.html"), "<img src=\"pic.gif\">");
    }
    const auto cwd = std::filesystem::current_path();
    std::vector<std::string> wrong(2);
    auto run = [&](int k) {
        const std::string folder = dir.file(k == 0 ? "a" : "b");
        const std::string expected = std::filesystem::canonical(folder + "/pic.gif").string();
        HtmlTestMailer mailer;
        for (int round = 0; round < 200; ++round) {
            if (mailer.setHtmlFile((folder + "/page.html").c_str()) != 0 || mailer.imageCount() != 1 ||
                mailer.imageFile(0) != expected) {
                wrong[size_t(k)] = mailer.imageCount() == 1 ? mailer.imageFile(0) : "no image";
                return;
            }
        }
    };
    std::thread first(run, 0);
    std::thread second(run, 1);
    first.join();
    second.join();
    EXPECT_EQ(wrong[0], "");
    EXPECT_EQ(wrong[1], "");
    EXPECT_EQ(std::filesystem::current_path(), cwd);
}

}  // namespace
