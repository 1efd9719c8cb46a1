// HTMLMailerS queue files through the exports: Queue answers the file's path (also in UTF-16), prepares the
// message as Send does and leaves no temporary file and no built message behind; ProcessQueue replays the
// folder to aiosmtpd (tests/support/smtp_peer.py), whose recorded mails Python's email package reads.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/components/api/html_mailer_driver.h"
#include "tests/support/files.h"
#include "tests/support/scoped_home.h"
#include "tests/support/smtp_peer.h"
#include "tests/support/temp_dir.h"

namespace {

using velmora_test::MailerDriver;
using velmora_test::N;
using velmora_test::SmtpPeer;
using velmora_test::TempDir;
using velmora_test::utf16;
using velmora_test::utf8;
namespace ev = dorvane::components::mail_events;
namespace fs = std::filesystem;

using velmora_test::readFile;

// Lists the file names in `folder`, sorted so tests can compare them with a fixed vector whatever
// order the directory yields; `std::filesystem::directory_iterator` throws if the folder does not
// exist.
std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Members are built in declaration order: `queue_` and `temp_` take their paths from `dir_`, so
// `dir_` must come first. `m_` is built last and so destroyed first, while its folders still
// exist.
class HtmlMailerQueue : public ::testing::Test {
  protected:
    // Both folders must exist before a test runs. TempFilePath sends the mailer's temporary MIME
    // files into `temp_`, so a test can check that nothing is left there. The text starts with a
    // dot so the queued file shows the doubled leading dot.
    void SetUp() override {
        fs::create_directory(queue_);
        fs::create_directory(temp_);
        ASSERT_EQ(m_.config("TempFilePath=" + temp_), 0);
        ASSERT_EQ(m_.setText(N::kFrom, "sender@velmora.test"), 0);
        ASSERT_EQ(m_.setText(N::kSendTo, "ann@velmora.test"), 0);
        ASSERT_EQ(m_.setText(N::kSubject, "Queued"), 0);
        ASSERT_EQ(m_.setText(N::kOtherHeaders, "X-Extra: kept"), 0);
        ASSERT_EQ(m_.setText(N::kMessageText, ".dot first\r\nsecond line\r\n"), 0);
    }
    // Calls Queue with the folder as the first word and reads the path from the second; the code
    // comes back through `rc`. The driver turns a null answer into "<null>", so a test that
    // expects "" sees an empty text from the object.
    std::string queue(const std::string& folder, int32_t* rc) {
        std::string path;
        *rc = m_.call(N::kQueue, folder, &path);
        return path;
    }

    velmora_test::ScopedHome home_;
    TempDir dir_;
    const std::string queue_ = dir_.file("queue");
    const std::string temp_ = dir_.file("temp");
    MailerDriver m_;
};

TEST_F(HtmlMailerQueue, QueueAnswersThePathAlsoInUtf16) {
    int32_t rc = -1;
    // The folder is passed with a trailing slash, yet the regex allows only one slash before the
    // file name, so the two must not be doubled.
    const std::string path = queue(queue_ + "/", &rc);
    ASSERT_EQ(rc, 0) << m_.lastError();
    EXPECT_TRUE(std::regex_match(path, std::regex(queue_ + "/[0-9]+l_[0-9]+l0\\.queued"))) << path;
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // Masking with 07777 drops the file-type bits, leaving only the permission bits to compare
    // with 0600.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    const std::string bytes = readFile(path);
    // `rfind(prefix, 0) == 0` is a starts-with test: the file opens with the envelope commands,
    // before the message itself.
    EXPECT_EQ(bytes.rfind("MAIL FROM: <sender@velmora.test>\r\nRCPT TO:<ann@velmora.test>\r\nDATA\r\n", 0),
              0u);
    EXPECT_NE(bytes.find("\r\nX-Extra: kept\r\n"), std::string::npos) << "the OtherHeaders property";
    // The body's leading dot appears doubled, and the body is followed by the "\r\n.\r\n"
    // end-of-data line.
    EXPECT_NE(bytes.find("\r\n\r\n..dot first\r\nsecond line\r\n\r\n.\r\n"), std::string::npos) << bytes;

    // The UTF-16 form: the folder comes in UTF-16 and the path goes back in the object's answer buffer.
    const std::u16string folder = utf16(queue_);
    intptr_t params[2] = {intptr_t(folder.c_str()), 0};
    int32_t lengths[2] = {0, 0};
    // Adding 10000 to the method id selects the UTF-16 form: the folder goes in as `char16_t` and
    // `params[1]` comes back pointing at UTF-16 text in the object's answer buffer.
    ASSERT_EQ(m_.exports().doMethod(m_.object(), 10000 + N::kQueue, 2, params, lengths), 0) << m_.lastError();
    const std::string wide = utf8(reinterpret_cast<const char16_t*>(params[1]));
    EXPECT_TRUE(std::regex_match(wide, std::regex(queue_ + "/[0-9]+l_[0-9]+l[0a]\\.queued"))) << wide;
    // A second Queue of the same message gets a file name of its own, so the folder now holds two
    // files.
    EXPECT_NE(wide, path);
    EXPECT_EQ(namesIn(queue_).size(), 2u);
    // A Config answer in between has a buffer of its own: the path stays readable.
    std::string answer;
    // The Config answer must not reuse the buffer behind `params[1]`; the check after it reads
    // that pointer again.
    ASSERT_EQ(m_.config("KeepQueue", &answer), 0);
    EXPECT_EQ(answer, "False");
    EXPECT_EQ(utf8(reinterpret_cast<const char16_t*>(params[1])), wide);
}

TEST_F(HtmlMailerQueue, QueueWithAnAttachmentLeavesNothingBuilt) {
    // The temporary `ofstream` is closed at the end of the statement, so the file is complete
    // before AddAttachment reads it.
    std::ofstream(dir_.file("report.txt")) << "report body\n";
    ASSERT_EQ(m_.call(N::kAddAttachment, dir_.file("report.txt")), 0);
    int32_t rc = -1;
    const std::string path = queue(queue_, &rc);
    ASSERT_EQ(rc, 0) << m_.lastError();
    const std::string bytes = readFile(path);
    EXPECT_NE(bytes.find("multipart/mixed"), std::string::npos);
    EXPECT_NE(bytes.find("report.txt"), std::string::npos);
    EXPECT_TRUE(namesIn(temp_).empty()) << "the temporary MIME file is gone";
    // The built flag is cleared: the attachments can change again, and a second Queue builds anew.
    EXPECT_EQ(m_.call(N::kAddAttachment, dir_.file("report.txt")), 0);
    EXPECT_EQ(queue(queue_, &rc).empty(), false);
    EXPECT_EQ(rc, 0);

    // A failing Queue keeps its error through the clean-up and leaves nothing either.
    EXPECT_EQ(queue(dir_.file("missing"), &rc), "");
    EXPECT_EQ(rc, 302);
    EXPECT_EQ(m_.lastErrorCode(), 302);
    EXPECT_EQ(m_.lastError(), "Can't open queue file [].");
    EXPECT_TRUE(namesIn(temp_).empty());
    EXPECT_EQ(m_.set(N::kAttachmentCount, 0), 0);
}

TEST_F(HtmlMailerQueue, ProcessQueueDeliversTheQueuedMails) {
    SmtpPeer peer;
    // Points the mailer at the local peer on its port, without TLS and with a 20-second timeout.
    m_.usePeer(peer.port());
    int32_t rc = -1;
    const std::string plain = queue(queue_, &rc);
    ASSERT_EQ(rc, 0) << m_.lastError();
    std::ofstream(dir_.file("report.txt")) << "report body\n";
    ASSERT_EQ(m_.call(N::kAddAttachment, dir_.file("report.txt")), 0);
    const std::string withAttachment = queue(queue_, &rc);
    ASSERT_EQ(rc, 0) << m_.lastError();
    // KeepQueue is set only after both files are queued; ProcessQueue then renames each sent file
    // to .sent and leaves it in the folder.
    ASSERT_EQ(m_.config("KeepQueue=true"), 0);

    // Cleared so the trace lines checked below come only from ProcessQueue.
    m_.events.clear();
    ASSERT_EQ(m_.call(N::kProcessQueue, queue_), 0) << m_.lastError();
    ASSERT_TRUE(peer.waitForMessages(2));
    const auto names = namesIn(queue_);
    ASSERT_EQ(names.size(), 2u);
    for (const auto& name : names) EXPECT_EQ(name.substr(name.size() - 5), ".sent");
    const auto traces = m_.eventsWithId(ev::kTrace);
    // Lines use the driver's "id|field|..." form: event 4 with 2 as its first field, then the
    // message.
    EXPECT_NE(std::find(traces.begin(), traces.end(),
                        "4|2|Processing queued message file: " + fs::path(plain).filename().string()),
              traces.end());
    EXPECT_NE(std::find(traces.begin(), traces.end(), "4|2|Queue file extension changed to .sent"),
              traces.end());

    const auto messages = peer.messages();
    ASSERT_EQ(messages.size(), 2u);
    std::string first = messages[0].data, second = messages[1].data;
    // The two recorded mails are paired with their files by file name: when the plain file's name
    // sorts after the other's, the swap puts its data in `first`.
    if (fs::path(plain).filename() > fs::path(withAttachment).filename()) std::swap(first, second);
    EXPECT_NE(first.find("X-Extra: kept\r\n"), std::string::npos);
    // The peer records the data with the doubled dot removed, so the body reads ".dot first"
    // again.
    EXPECT_NE(first.find("\r\n\r\n.dot first\r\nsecond line\r\n"), std::string::npos) << first;
    EXPECT_NE(second.find("filename=\"report.txt\""), std::string::npos) << second;

    // The UTF-16 form, and a missing folder.
    const std::u16string folder = utf16(queue_);
    intptr_t params[1] = {intptr_t(folder.c_str())};
    int32_t lengths[1] = {0};
    // Both files now end in .sent, so the UTF-16 replay of the same folder sends nothing and the
    // peer's count stays at 2.
    EXPECT_EQ(m_.exports().doMethod(m_.object(), 10000 + N::kProcessQueue, 1, params, lengths), 0);
    EXPECT_EQ(peer.messageCount(), 2) << "kept files are not sent again";
    // The folder error has its own text, distinct from Queue's "Can't open queue file [].".
    EXPECT_EQ(m_.call(N::kProcessQueue, dir_.file("missing")), 302);
    EXPECT_EQ(m_.lastError(), "Can't open queue folder");
    EXPECT_EQ(m_.lastErrorCode(), 302);
}

TEST_F(HtmlMailerQueue, HtmlAndImageOnlyMailsTakeTheMimeRoad) {
    SmtpPeer peer;
    m_.usePeer(peer.port());
    // Written in binary mode so every byte lands in the image file unchanged.
    const std::string gif = std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00", 13) + std::string(200, '\xfe');
    std::ofstream(temp_ + "/pic.gif", std::ios::binary) << gif;
    const std::string html = "<html><body><p>Hello</p><img src=\"" + temp_ + "/pic.gif\"></body></html>";
    ASSERT_EQ(m_.setText(N::kMessageHTML, html), 0) << m_.lastError();
    // Setting HTML that holds an img tag registers the image on its own, which makes ImageCount 1.
    ASSERT_EQ(m_.get(N::kImageCount), 1);
    int32_t rc = -1;
    const std::string htmlFile = queue(queue_, &rc);
    ASSERT_EQ(rc, 0) << m_.lastError();

    // Images without HTML: Queue (unlike Send) still builds the MIME message.
    ASSERT_EQ(m_.setText(N::kMessageHTML, ""), 0);
    ASSERT_EQ(m_.setText(N::kMessageText, "Only an image.\r\n"), 0);
    ASSERT_EQ(m_.set(N::kImageCount, 1), 0);
    ASSERT_EQ(m_.setText(N::kImageFile, temp_ + "/pic.gif", 0), 0);
    ASSERT_EQ(m_.setText(N::kImageId, "only-image", 0), 0);
    ASSERT_EQ(m_.setText(N::kImageType, "image/gif", 0), 0);
    const std::string imageFile = queue(queue_, &rc);
    ASSERT_EQ(rc, 0) << m_.lastError();
    // Only the image file is left in `temp_`: both Queues removed their temporary MIME files.
    EXPECT_EQ(namesIn(temp_), std::vector<std::string>{"pic.gif"});

    ASSERT_EQ(m_.call(N::kProcessQueue, queue_), 0) << m_.lastError();
    ASSERT_TRUE(peer.waitForMessages(2));
    const auto messages = peer.messages();
    std::string first = messages[0].data, second = messages[1].data;
    if (fs::path(htmlFile).filename() > fs::path(imageFile).filename()) std::swap(first, second);
    // Both mails, with or without HTML, arrive as multipart/related with the GIF part inside.
    for (const std::string* data : {&first, &second}) {
        EXPECT_NE(data->find("multipart/related"), std::string::npos) << *data;
        EXPECT_NE(data->find("image/gif"), std::string::npos) << *data;
    }
    EXPECT_NE(first.find("text/html"), std::string::npos) << first;
    EXPECT_NE(second.find("Only an image."), std::string::npos) << second;
    EXPECT_NE(second.find("only-image"), std::string::npos) << second;
}

// Queue called from the first Transfer event of a running Send must be refused with 166 and an
// empty path. It must write no file, and the Send must still deliver the whole body.
TEST_F(HtmlMailerQueue, QueueFromInsideASendIsRefusedAndTheSendStaysWhole) {
    SmtpPeer peer;
    m_.usePeer(peer.port());
    std::string body;
    for (int i = 0; i < 4000; ++i) body += "line " + std::to_string(i) + "\r\n";
    ASSERT_EQ(m_.setText(N::kMessageText, body), 0);
    int32_t during = -1;
    // The `during` guard makes only the first Transfer event call Queue.
    m_.onEvent = [&](int32_t id, intptr_t*) {
        if (id != ev::kTransfer || during != -1) return;
        std::string path = "unset";
        during = m_.call(N::kQueue, queue_, &path);
        EXPECT_EQ(path, "");
    };
    ASSERT_EQ(m_.call(N::kSend), 0) << m_.lastError();
    EXPECT_EQ(during, 166);
    EXPECT_TRUE(namesIn(queue_).empty());
    ASSERT_TRUE(peer.waitForMessages(1));
    const std::string data = peer.messages()[0].data;
    // The recorded data after the header block equals the body with one more "\r\n" after it.
    EXPECT_EQ(data.substr(data.find("\r\n\r\n") + 4), body + "\r\n");
}

}  // namespace

TEST_F(HtmlMailerQueue, AQueueAfterASendWritesItsFile) {
    // Every Send ends with an Interrupt of its own; the Queue after it must not take that for the host's.
    SmtpPeer peer;
    m_.usePeer(peer.port());
    ASSERT_EQ(m_.call(N::kSend), 0) << m_.lastError();
    ASSERT_TRUE(peer.waitForMessages(1));
    int32_t rc = -1;
    const std::string path = queue(queue_, &rc);
    ASSERT_EQ(rc, 0) << m_.lastError();
    EXPECT_NE(readFile(path).find("\r\n\r\n..dot first\r\nsecond line\r\n\r\n.\r\n"), std::string::npos);
    // The Send before it wrote no file, so the folder holds only this Queue's file.
    EXPECT_EQ(namesIn(queue_).size(), 1u);
}

// Each row calls one method from the first Trace event of a Queue. Queue, Send, ProcessQueue and
// ResetHeaders are refused with 166 and the Queue still writes its file. Interrupt is accepted,
// and the Queue then fails with 301 and leaves no file.
TEST_F(HtmlMailerQueue, MethodsFromInsideAQueueLeaveItsFileWhole) {
    // A host may call methods from the Trace events a Queue fires while it writes its file.
    struct Row {
        const char* what;
        int32_t method;
        int32_t during;  // what the inner call answers
        int32_t outer;   // what the Queue answers
    };
    const Row rows[] = {
        {"Queue", N::kQueue, 166, 0},
        {"Send", N::kSend, 166, 0},
        {"ProcessQueue", N::kProcessQueue, 166, 0},
        {"ResetHeaders", N::kResetHeaders, 166, 0},
        {"Interrupt", N::kInterrupt, 0, 301},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The folder is emptied for each row so the one-name check below sees only this row's
        // file.
        for (const auto& name : namesIn(queue_)) fs::remove(queue_ + "/" + name);
        ASSERT_EQ(m_.setText(N::kOtherHeaders, "X-Extra: kept"), 0);
        int32_t during = -1;
        bool called = false;
        // `called` limits each Queue to one inner call. Queue and ProcessQueue take the folder as
        // their argument; the other methods take none.
        m_.onEvent = [&](int32_t id, intptr_t*) {
            if (id != ev::kTrace || called) return;
            called = true;
            during = row.method == N::kQueue || row.method == N::kProcessQueue ? m_.call(row.method, queue_)
                                                                               : m_.call(row.method);
        };
        int32_t rc = -1;
        const std::string path = queue(queue_, &rc);
        // Cleared right after the Queue, so nothing later in the row triggers another inner call.
        m_.onEvent = nullptr;
        EXPECT_EQ(during, row.during);
        EXPECT_EQ(rc, row.outer) << m_.lastError();
        if (row.outer != 0) {
            EXPECT_EQ(path, "");
            EXPECT_EQ(m_.lastError(), "Interrupted.");
            EXPECT_TRUE(namesIn(queue_).empty());
            continue;
        }
        EXPECT_EQ(namesIn(queue_), std::vector<std::string>{fs::path(path).filename().string()});
        const std::string bytes = readFile(path);
        EXPECT_EQ(
            bytes.rfind("MAIL FROM: <sender@velmora.test>\r\nRCPT TO:<ann@velmora.test>\r\nDATA\r\n", 0), 0u)
            << bytes;
        EXPECT_NE(bytes.find("\r\nX-Extra: kept\r\n"), std::string::npos) << bytes;
        EXPECT_NE(bytes.find("\r\nSubject: Queued\r\n"), std::string::npos) << bytes;
        EXPECT_NE(bytes.find("\r\n\r\n..dot first\r\nsecond line\r\n\r\n.\r\n"), std::string::npos) << bytes;
    }
}
