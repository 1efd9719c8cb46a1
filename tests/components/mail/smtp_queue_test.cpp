// Queue files: the line reader of the replay over files cut at every awkward place, the bytes a queued
// transaction leaves on disk, the file names within one millisecond, and the replay of whole folders to
// aiosmtpd, whose recorded messages are compared with the same mail sent directly and read back with Python's
// email package; hand-made and damaged files fail alone.

#include "components/mail/smtp_queue.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "components/mail/mail_events.h"
#include "platform/win32/clock.h"
#include "platform/win32/errors.h"
#include "platform/win32/file.h"
#include "tests/components/mail/smtp_test_support.h"
#include "tests/support/files.h"
#include "tests/support/scoped_home.h"
#include "tests/support/smtp_peer.h"

using namespace dorvane::components;
using namespace velmora_test;
namespace ev = dorvane::components::mail_events;
namespace fs = std::filesystem;

namespace {

using velmora_test::readFile;
using velmora_test::writeFile;

// The names in a folder, sorted.
std::vector<std::string> namesIn(const std::string& folder) {
    // Sorting makes the comparisons independent of the order in which the directory is iterated.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// NOOP command lines of `total` bytes in all (each at most 407, within any server's command length).
std::string noopLines(size_t total) {
    std::string out;
    while (out.size() < total) {
        const size_t left = total - out.size();
        // Each line is n bytes: "NOOP " (5), n-7 'n's and CR LF (2). The middle branch keeps the
        // last line from getting shorter than 8 bytes. Example: with 410 left, 410-407=3 < 8, so
        // 200 is written and then 210. For 4000 in all, nine 407-byte lines make 3663 and the last
        // line is 337. The last line needs n of at least 7, and the totals used here are far above
        // that.
        const size_t n = left <= 407 ? left : left - 407 < 8 ? 200 : 407;
        out += "NOOP " + std::string(n - 7, 'n') + "\r\n";
    }
    return out;
}

// A small hand-made transaction to b@y with the given line end in its command lines.
std::string handMade(const std::string& eol, const std::string& subject = "hand made") {
    // `eol` is used only for the command lines; the DATA content always ends its lines with CR LF
    // and ends with the "." line.
    return "MAIL FROM: <a@x>" + eol + "RCPT TO:<b@y>" + eol + "DATA" + eol + "Subject: " + subject +
           "\r\n\r\nbody\r\n.\r\n";
}

}  // namespace

// --- The line reader
// -----------------------------------------------------------------------------------------

TEST(QueueLineReader, LinesEndsAndTheRestHandedOnAsItStands) {
    const std::string wide(4095, 'w');  // with its CR, it fills the buffer: the LF comes with the next read
    struct Case {
        const char* name;
        std::string file;
        int lines;  // lines to read before the rest is taken
        std::vector<std::string> expected;
        std::string rest;
    };
    // Any of CR LF, LF, CR or LF CR counts as one line end, so "A\r\rB" gives an empty line
    // between A and B. Only one end is taken per line: in "D\r\r" the second CR goes to the rest.
    // The border cases use a 4095-byte line so that its CR is the last byte of the first read. A
    // '.' after that CR is not an end and stays in the rest.
    const Case cases[] = {
        {"CR LF", "A\r\nB\r\nrest\r\n", 2, {"A", "B"}, "rest\r\n"},
        {"LF, CR and LF CR", "A\nB\rC\n\rD\r\r", 4, {"A", "B", "C", "D"}, "\r"},
        {"two CRs are two ends", "A\r\rB", 3, {"A", "", "B"}, ""},
        {"a last line without an end", "A\r\nlast", 3, {"A", "last"}, ""},
        {"a pair across two reads", wide + "\r\nB\r\n", 2, {wide, "B"}, ""},
        {"the rest after a pair across two reads", wide + "\r\nrest", 1, {wide}, "rest"},
        {"an LF CR pair across two reads", wide + "\n\rrest", 1, {wide}, "rest"},
        {"a CR alone at the border", wide + "\r.\r\n", 1, {wide}, ".\r\n"},
        {"a line of 4095 bytes without an end", wide, 2, {wide}, ""},
        {"lines past the first buffer",
         std::string(3000, 'a') + "\r\n" + std::string(3000, 'b') + "\r\nR" + std::string(9000, 'r'),
         2,
         {std::string(3000, 'a'), std::string(3000, 'b')},
         "R" + std::string(9000, 'r')},
    };
    // One folder serves every case; file "f" is overwritten each time.
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(dir.file("f"), c.file);
        FileHandle file;
        ASSERT_EQ(file.openRead(dir.file("f").c_str()), 0);
        QueueLineReader reader;
        ASSERT_EQ(reader.start(file), 0);
        std::vector<std::string> lines;
        for (int i = 0; i < c.lines; ++i) {
            const char* line = nullptr;
            int32_t n = 0;
            const int32_t code = reader.nextLine(&line, &n);
            // kEnd stops the loop early when the file has fewer lines than asked, as in "a last
            // line without an end", which asks for 3 and gets 2.
            if (code == QueueLineReader::kEnd) break;
            ASSERT_EQ(code, 0);
            lines.emplace_back(line, size_t(n));
        }
        EXPECT_EQ(lines, c.expected);
        std::string rest;
        // nextBlock hands over the unread bytes exactly as they stand, including any CR left after
        // a line end; it gives n == 0 at end of file, and no block is larger than kBufferSize.
        for (;;) {
            const char* block = nullptr;
            int32_t n = 0;
            ASSERT_EQ(reader.nextBlock(&block, &n), 0);
            if (n == 0) break;
            EXPECT_LE(n, QueueLineReader::kBufferSize);
            rest.append(block, size_t(n));
        }
        EXPECT_EQ(rest, c.rest);
    }
}

// The first line reads fine; the next 4096 bytes contain no line end within one buffer, so
// nextLine answers 6 instead of a line.
TEST(QueueLineReader, ALineThatFillsTheBufferFailsWithSix) {
    TempDir dir;
    writeFile(dir.file("f"), "A\r\n" + std::string(4096, 'x') + "\r\n");
    FileHandle file;
    ASSERT_EQ(file.openRead(dir.file("f").c_str()), 0);
    QueueLineReader reader;
    ASSERT_EQ(reader.start(file), 0);
    const char* line = nullptr;
    int32_t n = 0;
    ASSERT_EQ(reader.nextLine(&line, &n), 0);
    EXPECT_EQ(reader.nextLine(&line, &n), 6);
}

TEST(QueueNames, FolderTextAndFileName) {
    const std::pair<const char*, const char*> folders[] = {
        {"/q", "/q/"}, {"/q/", "/q/"}, {"/q\\", "/q/"}, {"/q/\\//", "/q/"}, {"", "/"}, {"/", "/"}};
    for (const auto& [in, out] : folders) {
        StringBuffer text;
        ASSERT_EQ(queueFolderText(in, text), 0);
        EXPECT_STREQ(text.data(), out) << in;
    }
    StringBuffer folder, name;
    folder.assignString("/q/");
    // The name is the folder, the first number, "l_", the second number, "l", the letter and
    // ".queued"; 4294967295 is printed in full without a sign.
    ASSERT_EQ(queueFileName(folder, 4294967295u, 17, 'a', name), 0);
    EXPECT_STREQ(name.data(), "/q/4294967295l_17la.queued");
}

// --- Writing queue files
// -------------------------------------------------------------------------------------

namespace {

// Members are built in declaration order, so the module scope and home exist before smtp_ and
// outlive it.
class SmtpQueue : public ::testing::Test {
  protected:
    void SetUp() override {
        queue_ = dir_.file("queue");
        fs::create_directory(queue_);
        setMessage();
    }
    // A mail from a@x to b@y with a fixed date and id and dots at the start of its lines.
    void setMessage() {
        // AFailedQueueLeavesNoFile calls this again before each case and relies on it to undo the
        // previous case's change.
        MailMessage& m = smtp_.message();
        m.resetHeaders();
        m.from.assignString("Sender <a@x>");
        m.recipients.setFromAddressList(RecipientList::kTo, "b@y");
        // The fixed date and id keep the header bytes identical from run to run.
        m.messageDate.assignString("Sun, 5 Jan 2025 09:03:07 GMT");
        m.messageId.assignString("<fixed@x>");
        const std::string body = ".starts with a dot\r\n..two dots\r\nplain\r\n";
        m.setBodyText(body.data(), int32_t(body.size()));
    }
    // Queues into `folder` (the queue folder by default); the code, the path in path_.
    int32_t queue(const std::string& folder = "") {
        StringBuffer path;
        // An empty folder stands for the fixture's queue folder; path_ takes whatever the call
        // left in `path`, which is "" on every failure tested.
        const int32_t code = smtp_.queueMessage(folder.empty() ? queue_.c_str() : folder.c_str(), path);
        path_ = path.data();
        return code;
    }
    // Every name in the folder starts with this; the tick milliseconds, "l", and either 0 or a
    // letter follow it.
    std::string prefix() const { return queue_ + "/" + std::to_string(smtp_.identity()) + "l_"; }

    MailModuleScope scope_;
    ScopedHome home_;
    TempDir dir_;
    std::string queue_;
    std::string path_;
    RecordingSmtp smtp_;
};

}  // namespace

TEST_F(SmtpQueue, AQueuedFileHoldsTheTransactionByteForByte) {
    MailMessage& m = smtp_.message();
    // The DSN parameter is appended to c@z's RCPT line. The entry without an address gets no RCPT
    // but appears in the To header as "No Address" <>. The Bcc d@w gets an RCPT line but is kept
    // out of the header.
    m.recipients.add("c@z", "", "NOTIFY=NEVER", RecipientList::kCc);
    m.recipients.add("", "No Address", "", RecipientList::kTo);
    m.recipients.add("d@w", "", "", RecipientList::kBcc);
    m.leadText.assignString("LEAD\r\n");
    // The message file has a bare LF and no final line end. In the queue file, that LF becomes CR
    // LF, leading dots are doubled, and a CR LF is added before the final ".".
    writeFile(dir_.file("message"), ".dot\nline\r\n.\r\nend");
    m.messageFile.assignString(dir_.file("message").c_str());

    ASSERT_EQ(queue(), 0) << smtp_.lastErrorText();
    // The first file in a millisecond gets 0 where later ones get a letter.
    EXPECT_TRUE(std::regex_match(path_, std::regex(prefix() + "[0-9]+l0\\.queued"))) << path_;
    EXPECT_EQ(namesIn(queue_), std::vector<std::string>{fs::path(path_).filename().string()});

    const std::string header = m.headerText.data();
    EXPECT_EQ(header.rfind("To: b@y, \"No Address\" <>\r\nFrom: Sender <a@x>\r\n", 0), 0u) << header;
    EXPECT_EQ(header.substr(header.size() - 4), "\r\n\r\n");
    EXPECT_EQ(header.find("d@w"), std::string::npos);
    // The file holds the client's side of one transaction only: commands with CR LF, then header,
    // lead text, the stuffed body, the message file and the end of data. It holds no EHLO, RSET or
    // QUIT.
    EXPECT_EQ(readFile(path_),
              "MAIL FROM: <a@x>\r\nRCPT TO:<b@y>\r\nRCPT TO:<c@z> NOTIFY=NEVER\r\nRCPT TO:<d@w>\r\nDATA\r\n" +
                  header + "LEAD\r\n" + "..starts with a dot\r\n...two dots\r\nplain\r\n" +
                  "..dot\r\nline\r\n..\r\nend" + "\r\n.\r\n");

    struct stat info {};
    ASSERT_EQ(::stat(path_.c_str(), &info), 0);
    // Only the owner may read or write the queue file.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    // Each line written is traced as sent; nothing was read and no transfer was reported.
    EXPECT_EQ(smtp_.traces(ev::kTraceSent),
              (std::vector<std::string>{"MAIL FROM: <a@x>", "RCPT TO:<b@y>", "RCPT TO:<c@z> NOTIFY=NEVER",
                                        "RCPT TO:<d@w>", "DATA", "."}));
    EXPECT_TRUE(smtp_.traces(ev::kTraceReceived).empty());
    // Queueing reports no transfer progress.
    for (int32_t id : {ev::kStartTransfer, ev::kTransfer, ev::kEndTransfer})
        EXPECT_TRUE(smtp_.eventsOf(id).empty()) << id;
}

TEST_F(SmtpQueue, NamesWithinOneMillisecond) {
    // Installing the manual clock fixes the tick at 4321, so several queue calls fall within one
    // millisecond.
    win32::ManualClock clock;
    win32::ScopedClock scoped(clock);
    clock.setTickMillis(4321);
    ASSERT_EQ(queue(), 0);
    EXPECT_EQ(path_, prefix() + "4321l0.queued");
    // A trailing "/" or "\\" on the folder gives the same prefix, and the second name in the
    // millisecond takes 'a'.
    ASSERT_EQ(queue(queue_ + "/"), 0);
    EXPECT_EQ(path_, prefix() + "4321la.queued");

    // A link planted under the next name is never written through: the name is skipped.
    writeFile(dir_.file("victim"), "keep");
    // The link pointing at "victim" occupies the 'b' name; queueing moves on to 'c' and leaves the
    // target's content untouched.
    fs::create_symlink(dir_.file("victim"), prefix() + "4321lb.queued");
    ASSERT_EQ(queue(queue_ + "\\"), 0);
    EXPECT_EQ(path_, prefix() + "4321lc.queued");
    EXPECT_EQ(readFile(dir_.file("victim")), "keep");

    // All 26 names of the millisecond taken: 302 and no file.
    for (char letter = 'd'; letter <= 'y'; ++letter)
        writeFile(prefix() + "4321l" + letter + ".queued", "taken");
    const auto before = namesIn(queue_);
    // 302 comes with "Can't open queue file []." and an empty path, and the folder listing is
    // unchanged.
    EXPECT_EQ(queue(), 302);
    EXPECT_STREQ(smtp_.lastErrorText(), "Can't open queue file [].");
    EXPECT_EQ(smtp_.lastErrorCode(), 302);
    EXPECT_EQ(path_, "");
    EXPECT_EQ(namesIn(queue_), before);

    // The next millisecond starts at 0 again.
    clock.advance(1);
    // After one millisecond the counter restarts at 0.
    ASSERT_EQ(queue(), 0);
    EXPECT_EQ(path_, prefix() + "4322l0.queued");
}

TEST_F(SmtpQueue, AFailedQueueLeavesNoFile) {
    struct Case {
        const char* name;
        std::function<void(MailMessage&)> change;
        int32_t code;
    };
    // Each case breaks one thing in an otherwise valid message. An address carrying CR LF and a
    // second RCPT is refused with 161 before any file exists.
    const Case cases[] = {
        {"no sender", [](MailMessage& m) { m.from.clear(); }, 164},
        {"no To recipient", [](MailMessage& m) { m.recipients.clear(); }, 165},
        {"a missing message file", [](MailMessage& m) { m.messageFile.assignString("/nonexistent/file"); },
         302},
        {"a recipient that would add a command",
         [](MailMessage& m) { m.recipients.setAddress(0, "b@y>\r\nRCPT TO:<evil@x"); }, 161},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setMessage();
        c.change(smtp_.message());
        EXPECT_EQ(queue(), c.code);
        EXPECT_EQ(path_, "");
        EXPECT_TRUE(namesIn(queue_).empty());
    }
    // A disk that fills while the transaction is written.
    setMessage();
    // Every write stores only half its bytes and then reports ERROR_DISK_FULL; queueing answers 7
    // and removes the partial file.
    win32::testing::setWriteFaults([](const std::string&, uint32_t size) {
        return win32::testing::WriteFault{size / 2, win32::ERROR_DISK_FULL};
    });
    EXPECT_EQ(queue(), 7);
    // Clearing the hook keeps later writes in this test normal.
    win32::testing::setWriteFaults({});
    EXPECT_TRUE(namesIn(queue_).empty());

    // A folder that doesn't exist fails with the same 302 and text as a millisecond with no name
    // left.
    EXPECT_EQ(queue(dir_.file("missing")), 302);
    EXPECT_STREQ(smtp_.lastErrorText(), "Can't open queue file [].");
}

// --- Replaying queue files
// -------------------------------------------------------------------------------------

namespace {

// The replay fixture sends to a live peer that refuses refused@y with 550. The fixed hello name
// makes the EHLO line predictable.
class SmtpQueueReplay : public SmtpQueue {
  protected:
    void SetUp() override {
        SmtpQueue::SetUp();
        ASSERT_TRUE(peer_.running());
        smtp_.useServer(peer_.port());
        smtp_.setHelloName("client.test");
    }
    int32_t process(const std::string& folder = "") {
        // Clearing events first means the traces checked afterwards come from this replay only.
        smtp_.events.clear();
        return smtp_.processQueue(folder.empty() ? queue_.c_str() : folder.c_str());
    }
    // Each session opens with one EHLO, so counting EHLO lines counts connections.
    int connections() const {
        const auto commands = peer_.commands();
        return int(std::count_if(commands.begin(), commands.end(),
                                 [](const std::string& c) { return c.rfind("EHLO", 0) == 0; }));
    }
    // A hand-made queue file `name` with `bytes`.
    std::string plant(const std::string& name, const std::string& bytes) {
        writeFile(queue_ + "/" + name, bytes);
        return name;
    }

    // As a member of the derived class, peer_ is constructed after all of SmtpQueue's members.
    SmtpPeer peer_{[] {
        SmtpPeerOptions o;
        o.refuseRecipients = {"refused@y=550 no such user"};
        return o;
    }()};
};

}  // namespace

// Only regular files ending exactly in ".queued" are replayed. When none exists, no connection is
// opened at all.
TEST_F(SmtpQueueReplay, AFolderWithoutQueueFilesNeverConnects) {
    fs::create_directory(queue_ + "/folder.queued");
    plant("1.sending", handMade("\r\n"));
    plant("2.failed", handMade("\r\n"));
    plant("3.sent", handMade("\r\n"));
    plant("4.queued.old", handMade("\r\n"));
    EXPECT_EQ(process(), 0);
    EXPECT_EQ(smtp_.lastErrorCode(), 0);
    EXPECT_TRUE(peer_.commands().empty());

    EXPECT_EQ(process(dir_.file("missing")), 302);
    EXPECT_STREQ(smtp_.lastErrorText(), "Can't open queue folder");
    // First the path doesn't exist; after a regular file is written there, it still fails as no
    // folder.
    EXPECT_EQ(process(dir_.file("message")), 302) << "a file is no folder";
    writeFile(dir_.file("message"), "x");
    EXPECT_EQ(process(dir_.file("message")), 302);
    EXPECT_STREQ(smtp_.lastErrorText(), "Can't open queue folder");
    EXPECT_EQ(process(dir_.file(std::string(300, 'n'))), 302);
    EXPECT_STREQ(smtp_.lastErrorText(), "Can't open queue file [0xce].");  // the name is too long
    EXPECT_TRUE(peer_.commands().empty());
}

TEST_F(SmtpQueueReplay, ReplayedMailsEqualTheMailSentDirectly) {
    writeFile(dir_.file("message"), ".dot\nline\r\n.\r\nend\r\n");
    smtp_.message().messageFile.assignString(dir_.file("message").c_str());
    smtp_.message().recipients.add("c@z", "", "", RecipientList::kBcc);
    // The direct send delivers the reference message; the same message is then queued twice.
    ASSERT_EQ(smtp_.runOperation(SmtpClient::kSend), 0) << smtp_.lastErrorText();
    ASSERT_EQ(queue(), 0);
    const std::string first = fs::path(path_).filename().string();
    smtp_.message().messageId.assignString("<second@x>");
    // The second name sorts after the first, and the traces below show the replay going through
    // the files in that order.
    ASSERT_EQ(queue(queue_ + "//"), 0);
    const std::string second = fs::path(path_).filename().string();
    ASSERT_LT(first, second);
    ASSERT_EQ(smtp_.runOperation(SmtpClient::kDisconnect), 0);
    // `marked` lets the check below look only at the commands the replay itself caused.
    const long marked = long(peer_.commands().size());

    // Each file is deleted once its transaction succeeds, which leaves the folder empty.
    ASSERT_EQ(process(), 0) << smtp_.lastErrorText();
    EXPECT_TRUE(namesIn(queue_).empty());
    EXPECT_EQ(smtp_.traces(ev::kTraceInfo),
              (std::vector<std::string>{
                  "Connecting to mail server.", "Connected.", "Processing queued message file: " + first,
                  "Queued message succesfully sent.", "Queue file deleted.",
                  "Processing queued message file: " + second, "Queued message succesfully sent.",
                  "Queue file deleted.", "Disconnected."}));
    const auto commands = peer_.commands();
    // Both files share one connection: one EHLO, an RSET before each transaction, and a single
    // QUIT at the end. The Bcc c@z gets an RCPT line too.
    EXPECT_EQ(std::vector<std::string>(commands.begin() + marked, commands.end()),
              (std::vector<std::string>{"EHLO client.test", "RSET", "MAIL FROM: <a@x>", "RCPT TO:<b@y>",
                                        "RCPT TO:<c@z>", "DATA", "RSET", "MAIL FROM: <a@x>", "RCPT TO:<b@y>",
                                        "RCPT TO:<c@z>", "DATA", "QUIT"}));

    // Three messages: the direct send and the two replays.
    ASSERT_TRUE(peer_.waitForMessages(3));
    const auto messages = peer_.messages();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[1].data, messages[0].data) << "the replay delivers exactly what a send delivers";
    EXPECT_EQ(messages[1].recipients, (std::vector<std::string>{"b@y", "c@z"}));
    EXPECT_NE(messages[2].data.find("Message-Id: <second@x>"), std::string::npos);
    // Each dot-stuffing is undone exactly once.
    const std::string parsed = parsedMessage(messages[1].file);
    EXPECT_NE(
        parsed.find(
            "BODY='.starts with a dot\\r\\n..two dots\\r\\nplain\\r\\n.dot\\r\\nline\\r\\n.\\r\\nend\\r\\n"),
        std::string::npos)
        << parsed;
}

TEST_F(SmtpQueueReplay, KeepQueueKeepsTheReplayedFileAsSent) {
    ConfigRequest keep;
    keep.parse("KeepQueue=true", false);
    const char* answer = nullptr;
    ASSERT_EQ(smtp_.configure(keep, &answer), 0);
    ASSERT_EQ(queue(), 0);
    const std::string name = fs::path(path_).filename().string();
    // Dropping the six letters of "queued" keeps the dot, so base + "sent" is the kept name.
    const std::string base = name.substr(0, name.size() - 6);

    ASSERT_EQ(process(), 0) << smtp_.lastErrorText();
    EXPECT_EQ(namesIn(queue_), std::vector<std::string>{base + "sent"});
    const auto info = smtp_.traces(ev::kTraceInfo);
    const std::vector<std::string> expected = {"Processing queued message file: " + name,
                                               "Queued message succesfully sent.",
                                               "Queue file extension changed to .sent"};
    // std::search requires the three traces to appear one right after another.
    EXPECT_NE(std::search(info.begin(), info.end(), expected.begin(), expected.end()), info.end());
    EXPECT_EQ(peer_.messageCount(), 1);

    // A kept file is never sent again.
    const int before = connections();
    EXPECT_EQ(process(), 0);
    EXPECT_EQ(connections(), before);
    EXPECT_EQ(peer_.messageCount(), 1);
}

TEST_F(SmtpQueueReplay, HandMadeFilesWithEveryLineEndAndPairsAcrossReads) {
    // 4096 bytes are read at a time: NOOP lines ahead of the transaction put a CR LF across two reads.
    const std::string noop = "NOOP " + std::string(90, 'n');
    // 37 bytes here; noopLines(4058) in front puts the line end after DATA across the read border.
    const std::string toData = "MAIL FROM: <a@x>\r\nRCPT TO:<b@y>\r\nDATA";
    const std::pair<std::string, std::string> files[] = {
        {"1.queued", handMade("\n", "LF")},
        {"2.queued", handMade("\r", "CR")},
        {"3.queued", handMade("\n\r", "LF CR")},
        {"4.queued",
         noopLines(4000) + noop + "\r\n" + handMade("\r\n", "a command's CR LF across two reads")},
        {"5.queued", noopLines(4095 - toData.size()) + toData +
                         "\r\nSubject: DATA's CR LF across two reads\r\n\r\nbody\r\n.\r\n"},
    };
    for (const auto& [name, bytes] : files) plant(name, bytes);
    ASSERT_EQ((noopLines(4000) + noop).size(), 4095u);

    ASSERT_EQ(process(), 0) << smtp_.lastErrorText();
    EXPECT_TRUE(namesIn(queue_).empty());
    // Five messages arrive in name order, and none of the commands' line ends leaks into their
    // DATA.
    ASSERT_EQ(peer_.messageCount(), 5);
    const std::string subjects[] = {"LF", "CR", "LF CR", "a command's CR LF across two reads",
                                    "DATA's CR LF across two reads"};
    const auto messages = peer_.messages();
    for (size_t i = 0; i < 5; ++i)
        EXPECT_EQ(messages[i].data, "Subject: " + subjects[i] + "\r\n\r\nbody\r\n") << i;
    const auto commands = peer_.commands();
    // The straddling NOOP reached the server as one whole command line.
    EXPECT_NE(std::find(commands.begin(), commands.end(), noop), commands.end());
}

TEST_F(SmtpQueueReplay, ABadFileFailsAloneAndTheOthersStayQueued) {
    struct Case {
        const char* name;
        std::string bytes;
        int32_t code;
        const char* finalExtension;
    };
    // In each case the first file fails, and the replay stops before the second. A 5000-byte
    // address overruns the buffer and fails with 6. The NUL keeps "RCPT TO:<c@z>" from ever being
    // sent as a command of its own. A folder named 1.sending leaves the file under .queued with
    // 183.
    const Case cases[] = {
        {"a refused recipient",
         "MAIL FROM: <a@x>\r\nRCPT TO:<refused@y>\r\nDATA\r\nSubject: x\r\n\r\nx\r\n.\r\n", 161, "failed"},
        {"an over-long command line", "MAIL FROM: <" + std::string(5000, 'a') + "@x>\r\n", 6, "failed"},
        {"a NUL in a command line",
         std::string("MAIL FROM: <a@x>\r\nRCPT TO:<b@y>") + '\0' + "RCPT TO:<c@z>\r\n", 161, "failed"},
        {"a folder under the sending name", handMade("\r\n"), 183, "queued"},
    };
    smtp_.message().stopOnToErrors = false;  // the replay has no forgiveness: it fails the file anyway
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh, empty queue folder.
        fs::remove_all(queue_);
        fs::create_directory(queue_);
        plant("1.queued", c.bytes);
        plant("2.queued", handMade("\r\n", "second"));
        if (c.code == 183) fs::create_directory(queue_ + "/1.sending");
        const int before = peer_.messageCount();

        EXPECT_EQ(process(), c.code);
        EXPECT_EQ(smtp_.lastErrorCode(), c.code);
        const auto names = namesIn(queue_);
        EXPECT_NE(std::find(names.begin(), names.end(), std::string("1.") + c.finalExtension), names.end());
        EXPECT_NE(std::find(names.begin(), names.end(), "2.queued"), names.end())
            << "the second stays queued";
        if (c.code == 183) {
            EXPECT_TRUE(fs::is_directory(queue_ + "/1.sending")) << "what stands under the name stays";
        }
        const auto info = smtp_.traces(ev::kTraceInfo);
        EXPECT_NE(std::find(info.begin(), info.end(), "Error while sending queued file."), info.end());
        EXPECT_EQ(std::count_if(info.begin(), info.end(),
                                [](const std::string& t) { return t.rfind("Processing", 0) == 0; }),
                  1);
        // No case delivers any message.
        EXPECT_EQ(peer_.messageCount(), before);
        const auto commands = peer_.commands();
        EXPECT_EQ(std::find(commands.begin(), commands.end(), "RCPT TO:<c@z>"), commands.end());
    }
    // The folder case, which runs last, leaves the error text empty.
    EXPECT_STREQ(smtp_.lastErrorText(), "");
    // The file left queued goes out with the next replay once nothing blocks it.
    fs::remove(queue_ + "/1.sending");
    const int before = peer_.messageCount();
    EXPECT_EQ(process(), 0) << smtp_.lastErrorText();
    EXPECT_EQ(peer_.messageCount(), before + 2);
}

TEST_F(SmtpQueueReplay, QueueDuringASendIsRefusedAndTheSendStaysWhole) {
    std::string body;
    // A 4000-line body makes sure kTransfer events fire while the send is still under way.
    for (int i = 0; i < 4000; ++i) body += "line " + std::to_string(i) + "\r\n";
    smtp_.message().setBodyText(body.data(), int32_t(body.size()));
    int32_t during = -1;
    smtp_.onEvent = [&](const MailEvent& e) {
        // Only the first kTransfer event tries to queue, because `during` is set after it.
        if (e.id != ev::kTransfer || during != -1) return;
        StringBuffer path;
        during = smtp_.queueMessage(queue_.c_str(), path);
    };
    ASSERT_EQ(smtp_.runOperation(SmtpClient::kSend), 0) << smtp_.lastErrorText();
    EXPECT_EQ(during, 166);
    EXPECT_TRUE(namesIn(queue_).empty());
    ASSERT_EQ(peer_.messageCount(), 1);
    const std::string data = peer_.messages()[0].data;
    // The body arrives whole, with one extra CR LF that the send adds before the end of data even
    // though the body already ends with one.
    EXPECT_EQ(data.substr(data.find("\r\n\r\n") + 4), body + "\r\n");
}

TEST_F(SmtpQueueReplay, ANoConnectionOrAnInterruptLeavesTheFilesQueued) {
    plant("1.queued", handMade("\r\n"));
    plant("2.queued", handMade("\r\n"));
    const std::vector<std::string> queued = {"1.queued", "2.queued"};

    // Interrupt from the first file's trace: nothing more is sent, the disconnect still runs.
    smtp_.onEvent = [&](const MailEvent& e) {
        // Interrupting on the first "Processing" trace stops the replay before any transaction is
        // sent.
        if (e.id == ev::kTrace && e.texts.at(0).rfind("Processing", 0) == 0) smtp_.interruptSession();
    };
    EXPECT_EQ(process(), 301);
    EXPECT_STREQ(smtp_.lastErrorText(), "Interrupted.");
    EXPECT_EQ(smtp_.lastErrorCode(), 301);
    EXPECT_EQ(namesIn(queue_), queued);
    EXPECT_FALSE(smtp_.isConnected());
    // The handler is cleared so that it can't interrupt the replay that follows.
    smtp_.onEvent = nullptr;

    // A server that cannot be reached: the connect's error, every file as it was.
    peer_.stop();
    EXPECT_NE(process(), 0);
    EXPECT_NE(*smtp_.lastErrorText(), 0);
    EXPECT_EQ(namesIn(queue_), queued);
    EXPECT_EQ(peer_.messageCount(), 0);
}
