// The e-mail action as agents and mail servers meet it: vl_collector_svc with its own VELMORA_HOME, a
// clear-text listener on a free port and the e-mail action of tests/e2e/fixtures/email.reg, fed by vl_agent
// over TCP, mailing to aiosmtpd (tests/support/smtp_peer.py) read back by Python's email package: headers,
// envelope, bodies per style, pictures byte for byte; over STARTTLS with a certificate the collector's ROOT
// store trusts, one it does not, and that one again with accept_any_ssl_cert. Servers that stumble: a
// refused mail beside one that goes, recipients refused at RCPT (for good, or greylisted for a while), a
// refused certificates and their causes, a relay without STARTTLS while TLS is asked for, a
// reply past its bounds, a stop while the connection is still being set up and one while a mail goes to a
// slow server; headers with non-ASCII text.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/win32/crypt.h"
#include "tests/e2e/collector_process.h"
#include "tests/e2e/email_action_process.h"
#include "tests/support/child_process.h"
#include "tests/support/smtp_peer.h"
#include "tests/support/test_pki.h"
#include "tests/support/unanswered_tcp_port.h"

namespace {

using namespace velmora_e2e;
using velmora_test::SmtpPeer;
using velmora_test::SmtpPeerOptions;

constexpr const char* kMailAction = "5e1a0003-0000-4000-8000-000000000001";

// A picture's bytes (a PNG signature and chunks; the mail carries them as they are).
const char kPictureBytes[] =
    "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89\0\0\0\rIDATx\x9c"
    "c`\0\0\0\x02\0\x01T\xa2O]\0\0\0\0IEND\xae"
    "B`\x82";
const std::string kPicture(kPictureBytes, sizeof kPictureBytes - 1);

class SmtpProcess : public EmailActionProcess {
  protected:
    // Python's email package on message `file`: the content type, the headers, and per leaf part
    // "type|disposition|picture|payload" where picture says whether the part's bytes are `picture`'s.
    std::string parse(const std::string& file) {
        const std::string script = dir_.file("parse.py");
        const std::string picture = dir_.file("picture.png");
        std::ofstream(picture, std::ios::binary) << kPicture;
        std::ofstream(script) << R"(
import sys, email, email.policy
m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=email.policy.default)
picture = open(sys.argv[2], 'rb').read()
print(m.get_content_type())
for h in ('From', 'To', 'Cc', 'Bcc', 'Subject'):
    for v in m.get_all(h, []): print(h + ': ' + str(v))
for p in m.walk():
    if p.is_multipart(): continue
    data = p.get_payload(decode=True)
    print('%s|%s|%s|%r' % (p.get_content_type(), p.get_content_disposition(), data == picture,
                           data if not p.get_content_type().startswith('image/') else b''))
)";
        return velmora_test::commandOutput("/usr/bin/python3 " + script + " " + file + " " + picture +
                                           " 2>&1");
    }
    // RCPT commands the server read for `address` (each one a refusal while it refuses it).
    static int rcptCount(const SmtpPeer& peer, const std::string& address) {
        int n = 0;
        for (const std::string& c : peer.commands()) n += contains(c, "<" + address + ">") ? 1 : 0;
        return n;
    }
    // The backup file of the e-mail action holds records (after a stop: records left undelivered).
    bool backupHoldsRecords() {
        const std::string file = home() + "/temp/collector/action_backup_" + kMailAction + ".tmp";
        std::error_code ec;
        return std::filesystem::exists(file, ec) && std::filesystem::file_size(file, ec) > 0;
    }
    // Peer options whose refusals hold while a file of the test's folder exists (made here; remove
    // refusalsWhile to end them).
    SmtpPeerOptions refusingWhileAFileExists(const std::string& name) {
        SmtpPeerOptions options;
        options.refusalsWhile = dir_.file(name);
        std::ofstream(options.refusalsWhile) << "1";
        return options;
    }
    int mailedRecords(const SmtpPeer& peer) {
        int n = 0;
        for (const auto& m : peer.messages()) {
            const size_t at = m.data.find("Subject: Events: ");
            if (at != std::string::npos) n += std::atoi(m.data.c_str() + at + 17);
        }
        return n;
    }
};

TEST_F(SmtpProcess, AgentRecordsArriveAsMailsInEachStyleWithTheirPictures) {
    const std::string picture = dir_.file("agent.png");
    std::ofstream(picture, std::ios::binary) << kPicture;
    struct Case {
        int style;
        const char* topType;
        const char* pictureDisposition;  // how the picture's part is marked
        bool html;
    };
    for (const Case& c :
         {Case{3, "multipart/", "inline", true}, Case{0, "multipart/mixed", "attachment", false}}) {
        SCOPED_TRACE(c.style);
        SmtpPeer peer;
        configure(peer.port(), c.style);
        startCollector();
        // Two agent hosts, an envelope of three records each.
        for (const char* host : {"alpha", "beta"}) {
            ASSERT_EQ(agent({"--count", "1", "--events", "3", "--host", host, "--image", picture, "--action",
                             kMailAction}),
                      0)
                << readFile(dir_.file("agent.err"));
        }
        ASSERT_TRUE(waitFor([&] { return mailedRecords(peer) >= 6; })) << debugLog();
        EXPECT_EQ(mailedRecords(peer), 6);
        int pictures = 0;
        std::string hosts;
        for (const auto& m : peer.messages()) {
            EXPECT_EQ(m.mailFrom, "collector@example.test");
            EXPECT_EQ(m.recipients, std::vector<std::string>{"ann@example.test"});
            const std::string p = parse(m.file);
            SCOPED_TRACE(p);
            EXPECT_EQ(p.rfind(c.topType, 0), 0u);
            EXPECT_TRUE(contains(p, "\nFrom: Velmora <collector@example.test>\n"));
            EXPECT_EQ(countOf(p, "\nFrom: "), 1u);
            EXPECT_TRUE(contains(p, "\nTo: ann@example.test\n"));
            EXPECT_TRUE(contains(p, "\nSubject: Events: "));
            // The records' text in the plain part, or for HTML in the HTML part: its plain-text alternative
            // is empty (nothing derived from the page, such as its title and style sheet).
            const auto partLine = [&p](const std::string& type) {
                const size_t at = p.find("\n" + type + "|");
                return at == std::string::npos ? std::string()
                                               : p.substr(at + 1, p.find('\n', at + 1) - at - 1);
            };
            const std::string plainLine = partLine("text/plain");
            const std::string htmlLine = partLine("text/html");
            EXPECT_EQ(!htmlLine.empty(), c.html);
            if (c.html) {
                EXPECT_EQ(plainLine, "text/plain|None|False|b''");
            }
            const std::string& textLine = c.html ? htmlLine : plainLine;
            EXPECT_TRUE(contains(textLine, "alpha") || contains(textLine, "beta"));
            pictures += int(countOf(p, std::string("image/png|") + c.pictureDisposition + "|True|"));
            hosts += p;
        }
        EXPECT_EQ(pictures, 2);  // one per envelope, byte for byte
        EXPECT_TRUE(contains(hosts, "alpha") && contains(hosts, "beta"));
        EXPECT_EQ(stopCollector(), 0);
        std::filesystem::remove_all(dir_.file("home"));
    }
}

TEST_F(SmtpProcess, AgentInputChangesNoHeaderRecipientOrPart) {
    SmtpPeer peer;
    configure(peer.port(), 3);
    startCollector();
    ASSERT_EQ(agent({"--count", "1", "--events", "2", "--host", "alpha", "--override-subject",
                     "Own\r\nBcc: eve@example.test", "--override-body", "<img src=\"/etc/hostname\">",
                     "--action", kMailAction}),
              0)
        << readFile(dir_.file("agent.err"));
    ASSERT_TRUE(waitFor([&] { return peer.messageCount() >= 2; })) << debugLog();
    std::string all;
    for (const auto& m : peer.messages()) {
        EXPECT_EQ(m.recipients, std::vector<std::string>{"ann@example.test"});
        all += parse(m.file);
    }
    EXPECT_FALSE(contains(all, "\nBcc: ")) << all;  // in the subject as text at most
    EXPECT_FALSE(contains(all, "\nimage/")) << all;
    EXPECT_TRUE(contains(all, "<img src=\"/etc/hostname\"><br><br>")) << all;
}

// Mails per recipient: the records each carries ("Events: N" in its subject, after any tag) and whether it
// came as a retry.
struct MailedTo {
    int records = 0;
    int mails = 0;
    int retries = 0;
};
std::map<std::string, MailedTo> mailedByRecipient(const SmtpPeer& peer) {
    std::map<std::string, MailedTo> out;
    for (const auto& m : peer.messages()) {
        const size_t subject = m.data.find("\nSubject: ");
        const size_t at = m.data.find("Events: ", subject);
        if (subject == std::string::npos || at == std::string::npos) continue;
        for (const std::string& to : m.recipients) {
            MailedTo& t = out[to];
            t.records += std::atoi(m.data.c_str() + at + 8);
            ++t.mails;
            if (m.data.compare(subject + 10, 8, "[BACKUP]") == 0) ++t.retries;
        }
    }
    return out;
}

// One pass mails two hosts; the server refuses the first host's mail (550 to its recipient) and takes the
// second's. The refused records come back as a retry, tried again by each pass while the refusal lasts, and
// arrive once the server takes them: every record of both hosts, none twice.
TEST_F(SmtpProcess, RefusedMailOfOneHostArrivesOnceTheServerTakesItWhileTheOtherHostIsMailed) {
    SmtpPeerOptions options = refusingWhileAFileExists("refusing");
    options.refuseRecipients = {"alpha@example.test=550 5.1.1 not now"};
    SmtpPeer peer(options);
    // A polling interval of 2 s: beta's records join alpha's retry in the next pass.
    configure(peer.port(), 0, "\"polling_interval\"=dword:00000002\n", "$HOSTNAME@example.test");
    startCollector();
    const auto refusals = [&] { return rcptCount(peer, "alpha@example.test"); };
    ASSERT_EQ(agent({"--count", "1", "--events", "3", "--host", "alpha", "--action", kMailAction}), 0);
    ASSERT_TRUE(waitFor([&] { return refusals() >= 1; })) << debugLog();
    ASSERT_EQ(agent({"--count", "1", "--events", "3", "--host", "beta", "--action", kMailAction}), 0);
    // The pass that mails beta refuses alpha again.
    ASSERT_TRUE(waitFor([&] { return mailedByRecipient(peer)["beta@example.test"].records >= 3; }))
        << debugLog();
    ASSERT_TRUE(waitFor([&] { return refusals() >= 2; })) << debugLog();
    std::filesystem::remove(options.refusalsWhile);
    ASSERT_TRUE(waitFor([&] { return mailedByRecipient(peer)["alpha@example.test"].records >= 3; }, 60))
        << debugLog();
    EXPECT_EQ(stopCollector(), 0);
    auto mailed = mailedByRecipient(peer);
    EXPECT_EQ(mailed["alpha@example.test"].records, 3);
    EXPECT_EQ(mailed["alpha@example.test"].mails, 1);
    EXPECT_EQ(mailed["alpha@example.test"].retries, 1);
    EXPECT_EQ(mailed["beta@example.test"].records, 3);
    EXPECT_EQ(mailed.size(), 2u);
    // No pause of the action's own; the failed mail's line names the server.
    EXPECT_FALSE(contains(debugLog(), "next attempt in milliseconds")) << debugLog();
    EXPECT_TRUE(
        contains(debugLog(), "Unable to submit email: \"Mail\" at 127.0.0.1:" + std::to_string(peer.port())))
        << debugLog();
}

// A mail server that cannot be reached at first (nothing listens on its port; it never refuses anything): the
// records wait, and once the action's settings name a server that works they arrive in one mail marked
// "[BACKUP]", the mark the README gives every mail whose first record an earlier try did not deliver.
TEST_F(SmtpProcess, RecordsThatWaitedForAnUnreachableServerArriveMarkedAsBackup) {
    RefusingTcpPort down;
    SmtpPeer peer;
    configure(down.port(), 0);
    startCollector();
    ASSERT_EQ(agent({"--count", "1", "--events", "3", "--host", "alpha", "--action", kMailAction}), 0);
    // The failed try names the action, the server and the error.
    ASSERT_TRUE(waitFor([&] {
        return contains(debugLog(), "Unable to connect to SMTP server due to error: \"Mail\" at 127.0.0.1:" +
                                        std::to_string(down.port()) + ": [10061] Connection refused");
    })) << debugLog();
    setSmtpPort(peer.port());
    raiseTrigger();
    ASSERT_TRUE(waitFor([&] { return mailedByRecipient(peer)["ann@example.test"].records >= 3; }, 60))
        << debugLog();
    EXPECT_EQ(stopCollector(), 0);
    MailedTo mailed = mailedByRecipient(peer)["ann@example.test"];
    EXPECT_EQ(mailed.records, 3);
    EXPECT_EQ(mailed.mails, 1);
    EXPECT_EQ(mailed.retries, 1);
    // What the README says the mark means covers a server that could not be reached, not only one that
    // refused the mail.
    const std::string readme = readFile(std::string(VELMORA_SOURCE_DIR) + "/README.md");
    const size_t mark = readme.find("\"[BACKUP]\"");
    ASSERT_NE(mark, std::string::npos);
    const size_t start = readme.rfind("\n- ", mark);
    const std::string item = readme.substr(start, readme.find("\n- ", mark) - start);
    EXPECT_TRUE(contains(item, "could not be reached")) << item;
}

// A host whose mail the server refuses for ever (550 to its recipient) does not hold up the others: a host
// whose records come after several refusals is mailed by the next pass, in which the refused records are
// tried again too; neither they nor the action wait on their own.
TEST_F(SmtpProcess, ARefusedMailCostsOnlyItsOwnRecords) {
    SmtpPeerOptions options;
    options.refuseRecipients = {"alpha@example.test=550 5.1.1 no such user"};
    SmtpPeer peer(options);
    configure(peer.port(), 0, "\"polling_interval\"=dword:00000001\n", "$HOSTNAME@example.test");
    startCollector();
    const auto refusals = [&] { return rcptCount(peer, "alpha@example.test"); };
    ASSERT_EQ(agent({"--count", "1", "--events", "3", "--host", "alpha", "--action", kMailAction}), 0);
    // Four refusals, a second apart: one per pass.
    ASSERT_TRUE(waitFor([&] { return refusals() >= 4; }, 60)) << debugLog();
    const int before = refusals();
    ASSERT_EQ(agent({"--count", "1", "--events", "3", "--host", "beta", "--action", kMailAction}), 0);
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitFor([&] { return mailedByRecipient(peer)["beta@example.test"].records >= 3; }, 60))
        << debugLog();
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(4)) << debugLog();
    ASSERT_TRUE(waitFor([&] { return refusals() > before + 1; })) << debugLog();
    EXPECT_EQ(stopCollector(), 0);
    EXPECT_EQ(mailedByRecipient(peer)["beta@example.test"].mails, 1);
    EXPECT_EQ(mailedByRecipient(peer).count("alpha@example.test"), 0u);
    EXPECT_FALSE(contains(debugLog(), "next attempt in milliseconds")) << debugLog();
}

// One mail to several recipients of which the server refuses some at RCPT: it goes to every recipient the
// server accepts, the refused ones are named in event 502 with the server's reply, and the records count as
// sent (not mailed again, nothing left for the backup file). A mail that no recipient accepts is refused:
// its records stay and are tried again.
TEST_F(SmtpProcess, AMailGoesToEveryRecipientTheServerAccepts) {
    struct Case {
        const char* name;
        std::vector<std::string> recipients;
        std::vector<std::string> refused;
    };
    std::vector<std::string> fifty, everyOther;
    for (int i = 0; i < 50; ++i) {
        fifty.push_back("r" + std::to_string(i) + "@example.test");
        if (i % 2 == 1) everyOther.push_back(fifty.back());
    }
    const Case cases[] = {
        {"three recipients, the last refused",
         {"ann@example.test", "bob@example.test", "cat@example.test"},
         {"cat@example.test"}},
        {"fifty recipients, half refused", fifty, everyOther},
        {"no recipient accepted",
         {"ann@example.test", "bob@example.test"},
         {"ann@example.test", "bob@example.test"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SmtpPeerOptions options;
        for (const std::string& r : c.refused)
            options.refuseRecipients.push_back(r + "=550 5.1.1 no such user");
        SmtpPeer peer(options);
        std::string list, accepted;
        std::vector<std::string> acceptedList;
        for (const std::string& r : c.recipients) {
            list += (list.empty() ? "" : ", ") + r;
            if (std::find(c.refused.begin(), c.refused.end(), r) == c.refused.end())
                acceptedList.push_back(r);
        }
        configure(peer.port(), 0, "", list);
        startCollector();
        ASSERT_EQ(agent({"--count", "1", "--events", "2", "--host", "alpha", "--action", kMailAction}), 0);
        ASSERT_TRUE(waitFor([&] { return !eventLines(502).empty(); })) << debugLog();
        const std::string refusal = eventLines(502).front();
        for (const std::string& r : c.refused) {
            EXPECT_TRUE(contains(refusal, r + " (SMTP protocol error. 550 5.1.1 no such user.)")) << refusal;
        }
        if (acceptedList.empty()) {
            // Refused as a whole: tried again, never mailed.
            ASSERT_TRUE(waitFor([&] { return rcptCount(peer, c.refused.front()) >= 2; })) << debugLog();
            EXPECT_EQ(stopCollector(), 0);
            EXPECT_EQ(peer.messageCount(), 0);
            EXPECT_TRUE(backupHoldsRecords());
        } else {
            ASSERT_TRUE(peer.waitForMessages(1)) << debugLog();
            EXPECT_EQ(stopCollector(), 0);
            ASSERT_EQ(peer.messageCount(), 1);
            EXPECT_EQ(peer.messages()[0].recipients, acceptedList);
            EXPECT_EQ(mailedRecords(peer), 2);
            EXPECT_FALSE(backupHoldsRecords());
        }
        std::filesystem::remove_all(home());
    }
}

// Two recipients, one of them greylisted by the server (450 to its RCPT) for a while: a temporary refusal is
// not forgiven, so nothing goes to the other alone; once the server takes both, each gets every record once.
TEST_F(SmtpProcess, AGreylistedRecipientGetsEachRecordOnceWithTheOthers) {
    SmtpPeerOptions options = refusingWhileAFileExists("greylisting");
    options.refuseRecipients = {"bob@example.test=450 4.2.0 greylisted, try again later"};
    SmtpPeer peer(options);
    configure(peer.port(), 0, "", "ann@example.test, bob@example.test");
    startCollector();
    ASSERT_EQ(agent({"--count", "1", "--events", "3", "--host", "alpha", "--action", kMailAction}), 0);
    ASSERT_TRUE(waitFor([&] { return rcptCount(peer, "bob@example.test") >= 2; })) << debugLog();
    EXPECT_EQ(peer.messageCount(), 0);
    std::filesystem::remove(options.refusalsWhile);
    ASSERT_TRUE(waitFor([&] { return mailedByRecipient(peer)["bob@example.test"].records >= 3; }, 60))
        << debugLog();
    EXPECT_EQ(stopCollector(), 0);
    auto mailed = mailedByRecipient(peer);
    for (const char* to : {"ann@example.test", "bob@example.test"}) {
        SCOPED_TRACE(to);
        EXPECT_EQ(mailed[to].records, 3);
        EXPECT_EQ(mailed[to].mails, 1);
    }
    EXPECT_FALSE(backupHoldsRecords());
}

// No Charset set (the default): a sender and a subject with non-ASCII text go out as UTF-8 encoded words,
// which Python's email package reads back without a defect; pure-ASCII headers stay byte for byte.
TEST_F(SmtpProcess, NonAsciiHeadersAreEncodedWithoutACharsetSetting) {
    struct Case {
        const char* sender;
        const char* subject;
        const char* from;     // the From Python reads back
        const char* decoded;  // the subject Python reads back (before the record count)
        const char* raw;      // the raw header lines as they travel
    };
    const Case cases[] = {
        {"J\xc3\xb6rg M\xc3\xbcller $HOSTNAME", "Ereignisse f\xc3\xbcr $HOSTNAME \xe2\x80\x93 Events: $COUNT",
         "J\xc3\xb6rg M\xc3\xbcller alpha <collector@example.test>",
         "Ereignisse f\xc3\xbcr alpha \xe2\x80\x93 Events: 2",
         // The subject's ASCII words stay as they are; only the others are encoded words.
         "\r\nSubject: Ereignisse\r\n =?UTF-8?B?ZsO8cg==?= alpha\r\n =?UTF-8?B?4oCT?= Events: 2\r\n"},
        {"Velmora $HOSTNAME", "Events: $COUNT", "Velmora alpha <collector@example.test>", "Events: 2",
         "\r\nFrom: Velmora alpha <collector@example.test>\r\nSubject: Events: 2\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.subject);
        SmtpPeer peer;
        configure(
            peer.port(), 0,
            std::string("\"SmtpSender\"=\"") + c.sender + "\"\n\"SmtpSubject\"=\"" + c.subject + "\"\n");
        startCollector();
        ASSERT_EQ(agent({"--count", "1", "--events", "2", "--host", "alpha", "--action", kMailAction}), 0);
        ASSERT_TRUE(peer.waitForMessages(1)) << debugLog();
        EXPECT_EQ(stopCollector(), 0);
        const auto m = peer.messages()[0];
        // Every header line is ASCII.
        const std::string head = m.data.substr(0, m.data.find("\r\n\r\n"));
        for (const char ch : head) {
            EXPECT_EQ(static_cast<unsigned char>(ch) & 0x80, 0) << head;
        }
        if (c.raw) {
            EXPECT_TRUE(contains(m.data, c.raw)) << head;
        }
        const std::string script = dir_.file("headers.py");
        std::ofstream(script) << R"(
import sys, email, email.policy
m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=email.policy.default)
defects = list(m.defects) + [d for h in ('From', 'Subject') for d in m[h].defects]
sys.stdout.buffer.write(('%s\n%s\n%d\n' % (m['From'], m['Subject'], len(defects))).encode('utf-8'))
)";
        const std::string read =
            velmora_test::commandOutput("/usr/bin/python3 " + script + " " + m.file + " 2>&1");
        EXPECT_EQ(read, std::string(c.from) + "\n" + c.decoded + "\n0\n");
        std::filesystem::remove_all(home());
    }
}

// A reply past the client's bounds (more than 1000 lines to EHLO, from a scripted server) ends the session,
// and event 500 says which bound did, not what a later command on the closed connection met.
TEST_F(SmtpProcess, AReplyPastItsBoundIsNamedInTheEvent) {
    velmora_test::TempDir serverDir;
    const std::string script =
        std::string(VELMORA_SOURCE_DIR) + "/tests/components/mail/hostile_smtp_server.py";
    const pid_t server =
        velmora_test::spawn({"/usr/bin/python3", script, serverDir.path().string(), "endless-ehlo"}, {},
                            serverDir.file("out"), serverDir.file("err"));
    int serverPort = 0;
    ASSERT_TRUE(waitFor([&] { return bool(std::ifstream(serverDir.file("port")) >> serverPort); }))
        << readFile(serverDir.file("err"));
    configure(serverPort, 0);
    startCollector();
    ASSERT_EQ(agent({"--count", "1", "--events", "2", "--host", "alpha", "--action", kMailAction}), 0);
    ASSERT_TRUE(waitFor([&] { return !eventLines(500).empty(); })) << debugLog();
    const std::string first = eventLines(500).front();
    EXPECT_TRUE(
        contains(first, "127.0.0.1@" + std::to_string(serverPort) +
                            " (The server's reply has more than 1000 lines; the connection was closed.)"))
        << first;
    EXPECT_FALSE(contains(eventLog(), "Socket is not connected")) << eventLog();
    EXPECT_EQ(stopCollector(), 0);
    ::kill(server, SIGTERM);
    velmora_test::waitExit(server, 10);
}

// A stop while the mail server hangs (accepts the connection and never answers, or goes silent after the
// message's DATA) interrupts the SMTP operation: the collector stops within its time limit, the unsent
// records are in the backup file, no temporary folder is left, and after a restart against a working server
// every record arrives.
TEST_F(SmtpProcess, StopWhileTheServerHangsKeepsTheRecordsForTheRestart) {
    for (const bool silentAfterData : {false, true}) {
        SCOPED_TRACE(silentAfterData ? "silent after DATA" : "silent from the connect");
        // The silent server: a loopback socket that accepts and never writes, or aiosmtpd that never answers
        // the message.
        int silentPort = 0;
        const int listener = bindLoopback(SOCK_STREAM, silentPort);
        ::listen(listener, 8);
        ::fcntl(listener, F_SETFL, O_NONBLOCK);
        int accepted = -1;
        SmtpPeerOptions stalling;
        stalling.stallAfterData = true;
        std::unique_ptr<SmtpPeer> stall = silentAfterData ? std::make_unique<SmtpPeer>(stalling) : nullptr;
        configure(silentAfterData ? stall->port() : silentPort, 0);
        startCollector();
        ASSERT_EQ(agent({"--count", "2", "--events", "2", "--host", "alpha", "--action", kMailAction}), 0);
        if (silentAfterData) {
            ASSERT_TRUE(waitFor([&] {
                for (const std::string& c : stall->commands())
                    if (c == "STALL") return true;
                return false;
            })) << debugLog();
        } else {
            // Accepted and held open, never written to.
            ASSERT_TRUE(waitFor([&] {
                if (accepted < 0)
                    accepted = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                return accepted >= 0;
            })) << debugLog();
        }
        ::kill(pid_, SIGTERM);
        EXPECT_EQ(waitExit(pid_), 0);
        pid_ = -1;
        ::close(listener);
        if (accepted >= 0) ::close(accepted);
        const std::string log = debugLog();
        EXPECT_FALSE(contains(log, "did not stop within its time limit")) << log;
        EXPECT_TRUE(contains(log, "interrupting the mail server's operation")) << log;
        const std::string temp = home() + "/temp/collector";
        bool backup = false;
        for (const auto& entry : std::filesystem::directory_iterator(temp)) {
            const std::string name = entry.path().filename().string();
            EXPECT_EQ(name.rfind("velmora_mail_", 0), std::string::npos) << name;
            if (name.rfind("action_backup_", 0) == 0 && entry.is_regular_file() && entry.file_size() > 0)
                backup = true;
        }
        EXPECT_TRUE(backup);

        // Restarted against a working server: the four records arrive, as retries.
        SmtpPeer peer;
        setSmtpPort(peer.port());
        startCollector();
        ASSERT_TRUE(waitFor([&] { return mailedByRecipient(peer)["ann@example.test"].records >= 4; }, 60))
            << debugLog();
        EXPECT_EQ(stopCollector(), 0);
        EXPECT_EQ(mailedByRecipient(peer)["ann@example.test"].records, 4);
        stall.reset();
        std::filesystem::remove_all(home());
    }
}

// A stop while the connection to the mail server is still being set up ends it at once: a TLS server that
// accepts the connection and never answers the ClientHello (SmtpSslMode 1), and a server whose connect gets
// no answer. The collector stops within its time limit with every record of the pass in the backup file, and
// after a restart against a working server each record arrives once.
TEST_F(SmtpProcess, StopWhileTheConnectionIsSetUpKeepsEveryRecord) {
    for (const bool handshake : {true, false}) {
        SCOPED_TRACE(handshake ? "TLS handshake without an answer" : "TCP connect without an answer");
        int serverPort = 0;
        int listener = -1;
        int accepted = -1;
        std::unique_ptr<velmora_test::UnansweredTcpPort> unanswered;
        if (handshake) {
            listener = bindLoopback(SOCK_STREAM, serverPort);
            ::listen(listener, 8);
            ::fcntl(listener, F_SETFL, O_NONBLOCK);
        } else {
            unanswered = std::make_unique<velmora_test::UnansweredTcpPort>();
            ASSERT_TRUE(unanswered->full());
            serverPort = unanswered->port();
        }
        configure(serverPort, 0, handshake ? "\"SmtpSslMode\"=dword:00000001\n" : "");
        startCollector();
        ASSERT_EQ(agent({"--count", "2", "--events", "2", "--host", "alpha", "--action", kMailAction}), 0);
        if (handshake) {
            // Accepted and held open; the ClientHello arrives and is never answered.
            ASSERT_TRUE(waitFor([&] {
                if (accepted < 0)
                    accepted = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                pollfd p{accepted, POLLIN, 0};
                return accepted >= 0 && ::poll(&p, 1, 0) == 1;
            })) << debugLog();
        } else {
            ASSERT_TRUE(waitFor([&] { return contains(debugLog(), "Attempt connection to : 127.0.0.1"); }))
                << debugLog();
        }
        ::kill(pid_, SIGTERM);
        EXPECT_EQ(waitExit(pid_), 0);
        pid_ = -1;
        if (listener >= 0) ::close(listener);
        if (accepted >= 0) ::close(accepted);
        unanswered.reset();
        const std::string log = debugLog();
        EXPECT_FALSE(contains(log, "did not stop within its time limit")) << log;
        EXPECT_TRUE(contains(log, "interrupting the mail server's operation")) << log;
        EXPECT_TRUE(backupHoldsRecords());

        SmtpPeer peer;
        setSmtpPort(peer.port());
        ASSERT_EQ(reg({"add", "HKLM\\Software\\dorvanesoft\\velmora\\Targets\\Mail", "/v", "SmtpSslMode",
                       "/t", "REG_DWORD", "/d", "0", "/f"}),
                  0);
        startCollector();
        ASSERT_TRUE(waitFor([&] { return mailedByRecipient(peer)["ann@example.test"].records >= 4; }, 60))
            << debugLog();
        EXPECT_EQ(stopCollector(), 0);
        EXPECT_EQ(mailedByRecipient(peer)["ann@example.test"].records, 4);
        std::filesystem::remove_all(home());
    }
}

// A stop while a mail goes to a slow but working server (each reply 2 s late) still submits the mail: here
// the stop comes once the server has kept the mail and before its 250. The mail counts as sent, so none of
// its records stays in the backup file, and after a restart it does not come a second time.
TEST_F(SmtpProcess, StopWhileAMailGoesToASlowServerStillSubmitsIt) {
    SmtpPeerOptions slowly;
    slowly.replyDelay = 2;
    SmtpPeer slow(slowly);
    configure(slow.port(), 0);
    startCollector();
    ASSERT_EQ(agent({"--count", "1", "--events", "2", "--host", "alpha", "--action", kMailAction}), 0);
    ASSERT_TRUE(waitFor(
        [&] {
            const auto commands = slow.commands();
            return std::find(commands.begin(), commands.end(), "KEPT") != commands.end();
        },
        60))
        << debugLog();
    ::kill(pid_, SIGTERM);
    EXPECT_EQ(waitExit(pid_), 0);
    pid_ = -1;
    const std::string log = debugLog();
    EXPECT_FALSE(contains(log, "did not stop within its time limit")) << log;
    EXPECT_EQ(slow.messageCount(), 1);
    EXPECT_FALSE(backupHoldsRecords());

    // Restarted against another server: a new record arrives, the mailed ones do not come again.
    SmtpPeer peer;
    setSmtpPort(peer.port());
    startCollector();
    // The event log keeps the first run's lines: the listener of this run is up at its second start event.
    ASSERT_TRUE(waitFor([&] { return eventLines(112).size() >= 2; })) << eventLog();
    ASSERT_EQ(agent({"--count", "1", "--events", "1", "--host", "beta", "--action", kMailAction}), 0)
        << readFile(dir_.file("agent.err"));
    ASSERT_TRUE(waitFor([&] { return mailedRecords(peer) >= 1; }, 60)) << debugLog();
    EXPECT_EQ(stopCollector(), 0);
    EXPECT_EQ(mailedRecords(peer), 1);
    EXPECT_EQ(mailedRecords(slow), 2);
}

class SmtpTlsProcess : public SmtpProcess {
  protected:
    // The test root in the collector's ROOT store (the store below its VELMORA_HOME).
    void trustTestRoot() {
        std::filesystem::create_directories(home());
        const char* former = std::getenv("VELMORA_HOME");
        const std::string saved = former ? former : "";
        ::setenv("VELMORA_HOME", home().c_str(), 1);
        win32::HCERTSTORE root = win32::CertOpenStore(win32::CERT_STORE_PROV_SYSTEM_A, 0, 0,
                                                      win32::CERT_SYSTEM_STORE_CURRENT_USER, "ROOT");
        ASSERT_NE(root, nullptr);
        const auto der = pki_.der("root");
        EXPECT_TRUE(win32::CertAddEncodedCertificateToStore(root, 1, der.data(), uint32_t(der.size()),
                                                            win32::CERT_STORE_ADD_NEW, nullptr));
        win32::CertCloseStore(root, 0);
        if (former) {
            ::setenv("VELMORA_HOME", saved.c_str(), 1);
        } else {
            ::unsetenv("VELMORA_HOME");
        }
    }
    SmtpPeerOptions starttls(const std::string& leaf, const std::string& issuer) {
        const std::string chain = dir_.file(leaf + "-chain.pem");
        std::ofstream(chain) << readFile(pki_.pem(leaf)) << readFile(pki_.pem(issuer));
        SmtpPeerOptions o;
        o.starttls = true;
        o.certFile = chain;
        o.keyFile = pki_.key(leaf);
        o.allowWeakCertificate = leaf == "weak" || leaf == "sha1";
        return o;
    }
    velmora_test::TempDir pkiDir_;
    velmora_test::TestPki pki_{pkiDir_.path().string()};
};

TEST_F(SmtpTlsProcess, StarttlsDeliversOnlyToATrustedServerUnlessAnyCertificateIsAccepted) {
    ASSERT_TRUE(pki_.ok()) << pki_.log();
    struct Case {
        const char* leaf;
        const char* issuer;
        bool acceptAny;
        bool delivered;
    };
    // A certificate too weak for the system's security level (a key too small, or signed with SHA-1 by an
    // older CA the root store trusts) is refused like any other fault of the certificate, and the
    // administrator's accept_any_ssl_cert takes it for that server alone.
    for (const Case& c : {Case{"ip", "inter", false, true}, Case{"stranger", "other_root", false, false},
                          Case{"stranger", "other_root", true, true}, Case{"weak", "inter", false, false},
                          Case{"weak", "inter", true, true}, Case{"sha1", "inter", false, false},
                          Case{"sha1", "inter", true, true}}) {
        SCOPED_TRACE(std::string(c.leaf) + (c.acceptAny ? " accept any" : ""));
        SmtpPeer peer(starttls(c.leaf, c.issuer));
        trustTestRoot();
        configure(peer.port(), 3,
                  std::string("\"SmtpSslMode\"=dword:00000001\n") +
                      (c.acceptAny ? "\"accept_any_ssl_cert\"=dword:00000001\n" : ""));
        startCollector();
        ASSERT_EQ(agent({"--count", "1", "--events", "2", "--host", "alpha", "--action", kMailAction}), 0);
        if (c.delivered) {
            ASSERT_TRUE(waitFor([&] { return peer.messageCount() >= 1; })) << debugLog();
            EXPECT_EQ(mailedRecords(peer), 2);
        } else {
            // Refused by the collector: the pass cannot connect, no mail.
            ASSERT_TRUE(waitFor([&] { return contains(debugLog(), "Unable to connect to SMTP server"); }))
                << debugLog();
            EXPECT_EQ(peer.messageCount(), 0);
        }
        EXPECT_EQ(stopCollector(), 0);
        EXPECT_EQ(contains(debugLog(), "Accepting a server certificate that failed the check"), c.acceptAny)
            << debugLog();
        std::filesystem::remove_all(home());
    }
}

// A server certificate the check refuses (expired, for another name, a key too small, signed with SHA-1) is
// reported in event 500 with the server and the cause in words, on the first failing run, and no mail goes.
TEST_F(SmtpTlsProcess, ARefusedServerCertificateIsReportedWithItsCause) {
    ASSERT_TRUE(pki_.ok()) << pki_.log();
    const std::pair<const char*, const char*> cases[] = {
        {"expired", "certificate expired on 2021-01-01"},
        {"mail", "certificate is for mail.test"},
        {"weak", "key of 1024 bits refused"},
        {"sha1", "signature with SHA-1 refused"},
    };
    for (const auto& [leaf, cause] : cases) {
        SCOPED_TRACE(leaf);
        SmtpPeer peer(starttls(leaf, "inter"));
        trustTestRoot();
        configure(peer.port(), 3, "\"SmtpSslMode\"=dword:00000001\n");
        startCollector();
        ASSERT_EQ(agent({"--count", "1", "--events", "2", "--host", "alpha", "--action", kMailAction}), 0);
        ASSERT_TRUE(waitFor([&] { return !eventLines(500).empty(); })) << debugLog();
        const std::string event = eventLines(500).front();
        EXPECT_TRUE(contains(event, "127.0.0.1@" + std::to_string(peer.port()) +
                                        " (Server certificate verification failed: " + cause + "."))
            << event;
        EXPECT_EQ(stopCollector(), 0);
        EXPECT_EQ(peer.messageCount(), 0);
        std::filesystem::remove_all(home());
    }
}

// SmtpSslMode 1 towards a server that does not offer STARTTLS (an internal relay), or answers it "454 TLS not
// available": every attempt is TLS, so nothing goes in clear text, with or without credentials, not even the
// mail; event 500 names the cause, and the records wait for a server with TLS (or for SmtpSslMode 0).
TEST_F(SmtpProcess, WithTlsAskedForNothingGoesInClearText) {
    struct Case {
        const char* name;
        bool credentials;
        bool answers454;
    };
    for (const Case& c :
         {Case{"no STARTTLS, no login", false, false}, Case{"no STARTTLS, a login", true, false},
          Case{"454 TLS not available", false, true}}) {
        SCOPED_TRACE(c.name);
        SmtpPeerOptions options;  // no STARTTLS
        if (c.answers454) options.refuse = {"STARTTLS=454 4.7.0 TLS not available"};
        SmtpPeer peer(options);
        configure(peer.port(), 0,
                  std::string("\"SmtpSslMode\"=dword:00000001\n") +
                      (c.credentials ? "\"SmtpUsername\"=\"user\"\n\"SmtpPassword\"=\"secret\"\n" : ""));
        startCollector();
        ASSERT_EQ(agent({"--count", "1", "--events", "2", "--host", "alpha", "--action", kMailAction}), 0);
        ASSERT_TRUE(waitFor([&] { return !eventLines(500).empty(); })) << debugLog();
        const std::string event = eventLines(500).front();
        EXPECT_TRUE(contains(event, "127.0.0.1@" + std::to_string(peer.port()) +
                                        " (TLS is required and the server offers no STARTTLS ("))
            << event;
        if (c.answers454) {
            EXPECT_TRUE(contains(event, "454 4.7.0 TLS not available")) << event;
        }
        EXPECT_EQ(stopCollector(), 0);
        EXPECT_EQ(peer.messageCount(), 0);
        for (const std::string& line : peer.commands()) {
            EXPECT_NE(line.rfind("AUTH", 0), 0u) << line;
            EXPECT_NE(line.rfind("MAIL", 0), 0u) << line;
        }
        EXPECT_TRUE(peer.authResults().empty());
        EXPECT_TRUE(backupHoldsRecords());
        std::filesystem::remove_all(home());
    }
}

}  // namespace
