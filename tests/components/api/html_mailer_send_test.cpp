// HTMLMailerS mails through the exports to aiosmtpd (tests/support/smtp_peer.py), read back by Python's email
// package: the plain mail and the mail with an attachment, the events with their parameters and the UTF-16
// re-fire, Send and Interrupt from inside an event, a refused recipient and the retry, the temporary MIME
// file, ResetHeaders between mails, Destroy with an open connection and objects on several threads.
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/components/api/html_mailer_driver.h"
#include "tests/support/child_process.h"
#include "tests/support/scoped_home.h"
#include "tests/support/smtp_peer.h"
#include "tests/support/temp_dir.h"

namespace {

using velmora_test::MailerDriver;
using velmora_test::N;
using velmora_test::SmtpPeer;
using velmora_test::TempDir;
namespace ev = dorvane::components::mail_events;

// Python's email package on a recorded message: the top type, the headers named, then per leaf part
// "type|disposition|filename|payload" with the decoded payload's repr.
std::string parsed(const TempDir& dir, const std::string& file) {
    // Rewrites parse.py on every call, so each parse runs the current script; its printed lines
    // are plain text that the tests search with find, such as "Subject: Plain mail\n" or a leaf
    // line "text/plain|None|None|b'...'".
    std::ofstream(dir.file("parse.py")) << R"(
import sys, email, email.policy
m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=email.policy.default)
print(m.get_content_type())
def tree(p):
    if not p.is_multipart(): return p.get_content_type()
    return p.get_content_type() + '[' + ','.join(tree(c) for c in p.get_payload()) + ']'
print('TREE ' + tree(m))
for h in ('From', 'To', 'Cc', 'Subject', 'X-Extra'):
    if m[h] is not None: print(h + ': ' + str(m[h]))
for p in m.walk():
    if p.is_multipart(): continue
    print('%s|%s|%s|%r' % (p.get_content_type(), p.get_content_disposition(), p.get_filename(),
                           p.get_payload(decode=True)))
)";
    // stderr is merged into the output, so a Python traceback shows up in the failure message
    // wherever a test streams the result after a failed find.
    return velmora_test::commandOutput("/usr/bin/python3 " + dir.file("parse.py") + " " + file + " 2>&1");
}

// Returns bare file names, not full paths, in the iterator's unspecified order; callers only
// compare counts, emptiness or a one-entry vector, none of which depends on that order.
std::vector<std::string> filesIn(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder)) out.push_back(e.path().filename());
    return out;
}

// home_ is declared before dir_, so it is built first and destroyed last, around the per-test
// temporary directory.
class HtmlMailerSend : public ::testing::Test {
  protected:
    // An ASSERT inside a void helper returns only from the helper, so a failed setText is recorded
    // but the calling test keeps running.
    void address(MailerDriver& m, const std::string& subject) {
        ASSERT_EQ(m.setText(N::kFrom, "sender@velmora.test"), 0);
        ASSERT_EQ(m.setText(N::kSendTo, "\"Ann Example\" <ann@velmora.test>"), 0);
        ASSERT_EQ(m.setText(N::kCc, "cc@velmora.test"), 0);
        ASSERT_EQ(m.setText(N::kSubject, subject), 0);
    }
    velmora_test::ScopedHome home_;
    TempDir dir_;
};

// The handler reads Idle while StartTransfer is being delivered; starting the flag at true means a
// StartTransfer that never fires also fails the later EXPECT_FALSE.
TEST_F(HtmlMailerSend, PlainMailWithEventsAndTraceDirectionsInOrder) {
    SmtpPeer peer;
    MailerDriver m;
    m.usePeer(peer.port());
    address(m, "Plain mail");
    ASSERT_EQ(m.setText(N::kOtherHeaders, "X-Extra: kept"), 0);
    // The body mixes a line that begins with a dot and UTF-8 text; the raw-data check below
    // requires both to reach the peer's recorded data unchanged after the header block.
    const std::string body = "Line one.\r\n.Starts with a dot\r\nGrüße\r\n";
    ASSERT_EQ(m.setText(N::kMessageText, body), 0);
    bool idleDuringSend = true;
    m.onEvent = [&](int32_t id, intptr_t*) {
        if (id == ev::kStartTransfer) idleDuringSend = m.get(N::kIdle) != 0;
    };
    ASSERT_EQ(m.call(N::kSend), 0) << m.lastError();
    EXPECT_FALSE(idleDuringSend);
    EXPECT_EQ(m.get(N::kIdle), 1);
    EXPECT_EQ(m.get(N::kConnected), 0);  // Send connected, so it disconnected
    // 221 is the SMTP reply to QUIT, so the last reply kept comes from the end of the session.
    EXPECT_EQ(m.text(N::kLastReply).substr(0, 3), "221");
    ASSERT_TRUE(peer.waitForMessages(1));
    const auto messages = peer.messages();
    EXPECT_EQ(messages[0].mailFrom, "sender@velmora.test");
    // The display name given in SendTo is absent from the envelope, and the Cc address follows as
    // a second recipient.
    EXPECT_EQ(messages[0].recipients, (std::vector<std::string>{"ann@velmora.test", "cc@velmora.test"}));
    const std::string p = parsed(dir_, messages[0].file);
    EXPECT_NE(p.find("text/plain\n"), std::string::npos) << p;
    EXPECT_NE(p.find("Subject: Plain mail\n"), std::string::npos) << p;
    EXPECT_NE(p.find("X-Extra: kept\n"), std::string::npos) << p;
    // A plain-text mail without attachments carries no MIME-Version header at all.
    EXPECT_EQ(messages[0].data.find("MIME-Version"), std::string::npos);
    EXPECT_NE(messages[0].data.find("\r\n\r\nLine one.\r\n.Starts with a dot\r\nGrüße\r\n"),
              std::string::npos);
    // The body was emptied, the bodies' properties stay.
    EXPECT_EQ(m.text(N::kMessageText), body);

    // Trace: information (2), command (0), reply (1), in the dialogue's order.
    std::vector<std::string> trace;
    // Each entry is "id|direction|text"; the leading 4 is the trace event's id, so "4|0|EHLO ..."
    // is a command and "4|1|250..." a reply.
    for (const auto& e : m.eventsWithId(ev::kTrace)) trace.push_back(e);
    // Six is the least that holds the five indexed entries plus the closing "Disconnected."
    // checked at the end.
    ASSERT_GE(trace.size(), 6u);
    EXPECT_EQ(trace[0], "4|2|Connecting to mail server.");
    EXPECT_EQ(trace[1], "4|2|Connected.");
    EXPECT_EQ(trace[2].substr(0, 7), "4|1|220");
    EXPECT_EQ(trace[3].substr(0, 9), "4|0|EHLO ");
    EXPECT_EQ(trace[4].substr(0, 7), "4|1|250");
    // MAIL FROM is searched rather than indexed, since these checks do not fix how many trace
    // lines come between the first EHLO reply and it.
    const auto mailFrom = std::find(trace.begin(), trace.end(), "4|0|MAIL FROM: <sender@velmora.test>");
    ASSERT_NE(mailFrom, trace.end()) << ::testing::PrintToString(trace);
    EXPECT_EQ(trace.back(), "4|2|Disconnected.");

    // ConnectionStatus with text, code and "OK"; the transfer events around the body with 64-bit counts.
    const auto status = m.eventsWithId(ev::kConnectionStatus);
    ASSERT_FALSE(status.empty());
    // After the id 1 come the text, the code 0 and the description "OK".
    EXPECT_EQ(status[0], "1|Remote host connection complete.|0|OK");
    // Exactly one StartTransfer and one EndTransfer event, each with the single parameter 0.
    EXPECT_EQ(m.eventsWithId(ev::kStartTransfer), (std::vector<std::string>{"7|0"}));
    EXPECT_EQ(m.eventsWithId(ev::kEndTransfer), (std::vector<std::string>{"2|0"}));
    const auto transfer = m.eventsWithId(ev::kTransfer);
    ASSERT_FALSE(transfer.empty());
    EXPECT_EQ(transfer.back().substr(0, 4), "8|0|");
    // The last Transfer event must contain a field beginning with 100 after its leading "8|0|".
    EXPECT_NE(transfer.back().find("|100"), std::string::npos) << transfer.back();
}

TEST_F(HtmlMailerSend, WideRefireCarriesUtf16Texts) {
    SmtpPeer peer;
    MailerDriver m;
    m.usePeer(peer.port());
    address(m, "Wide events");
    m.setText(N::kMessageText, "x");
    m.answer = -10000;
    ASSERT_EQ(m.call(N::kSend), 0) << m.lastError();
    // Every event arrives twice: narrow, then as id + 10000 with the same texts in UTF-16.
    ASSERT_GE(m.events.size(), 4u);
    // Events are compared in pairs, stepping by two; the i + 1 bound skips a trailing unpaired
    // entry instead of reading past the end. Example: "4|2|Connected." must be followed by
    // "10004|2|Connected.".
    for (size_t i = 0; i + 1 < m.events.size(); i += 2) {
        const std::string& narrow = m.events[i];
        const std::string& wide = m.events[i + 1];
        const size_t bar = narrow.find('|');
        EXPECT_EQ(std::to_string(std::stoi(narrow.substr(0, bar)) + 10000) + narrow.substr(bar), wide);
    }
}

TEST_F(HtmlMailerSend, AttachmentTravelsAndTheTemporaryFileGoes) {
    SmtpPeer peer;
    MailerDriver m;
    m.usePeer(peer.port());
    TempDir temp;
    // A fresh TempFilePath makes the object's temporary files the only entries in that folder, so
    // listing it shows whether the MIME file exists.
    ASSERT_EQ(m.config("TempFilePath=" + temp.path().string()), 0);
    const std::string report = dir_.file("report.csv");
    std::ofstream(report) << "a,b\n1,2\n";
    address(m, "With attachment");
    m.setText(N::kMessageText, "See the report.\r\n");
    ASSERT_EQ(m.call(N::kAddAttachment, report), 0);
    // The hex text given for AttachmentText[1] must arrive as the raw bytes checked later in the
    // parsed payloads.
    ASSERT_EQ(m.config("AttachmentText[1]=00ff41"), 0);
    std::vector<std::string> filesDuringSend;
    m.onEvent = [&](int32_t id, intptr_t*) {
        // Listing at StartTransfer catches the temporary MIME file while the body is being sent;
        // once Send returns, the folder must be empty again.
        if (id == ev::kStartTransfer) filesDuringSend = filesIn(temp.path().string());
    };
    ASSERT_EQ(m.call(N::kSend), 0) << m.lastError();
    EXPECT_EQ(filesDuringSend.size(), 1u);
    EXPECT_TRUE(filesIn(temp.path().string()).empty());
    ASSERT_TRUE(peer.waitForMessages(1));
    const std::string p = parsed(dir_, peer.messages()[0].file);
    EXPECT_NE(p.find("multipart/mixed\n"), std::string::npos) << p;
    // The text leaf has no disposition and no file name, hence the two None fields; the csv leaf
    // is matched by disposition, name and payload, whatever content type it was given.
    EXPECT_NE(p.find("text/plain|None|None|b'See the report.\\n'"), std::string::npos) << p;
    EXPECT_NE(p.find("|attachment|report.csv|b'a,b\\n1,2\\n'"), std::string::npos) << p;
    EXPECT_NE(p.find("b'\\x00\\xffA'"), std::string::npos) << p;
    // The extra headers are the user's again after the send, and the attachments may change again.
    EXPECT_EQ(m.text(N::kOtherHeaders), "");
    // Setting AttachmentCount to 0 must succeed after the send, and it also empties the list
    // before the missing-file case.
    EXPECT_EQ(m.set(N::kAttachmentCount, 0), 0);

    // A failed build (the attachment file is gone) sends nothing and leaves no file either.
    m.call(N::kAddAttachment, dir_.file("missing.pdf"));
    EXPECT_EQ(m.call(N::kSend), 283);
    EXPECT_NE(m.lastError().find("missing.pdf"), std::string::npos) << m.lastError();
    EXPECT_TRUE(filesIn(temp.path().string()).empty());
    // Still one message: the failed build put nothing on the wire.
    EXPECT_EQ(peer.messageCount(), 1);
    // A failed send (the connection refused) leaves no file either.
    m.set(N::kAttachmentCount, 0);
    m.call(N::kAddAttachment, report);
    // Starting a peer and stopping it leaves a port with no listener, so Send fails at connect
    // time, and the folder must still be empty afterwards.
    SmtpPeer closed;
    const uint16_t deadPort = closed.port();
    closed.stop();
    m.set(N::kMailPort, deadPort);
    EXPECT_NE(m.call(N::kSend), 0);
    EXPECT_TRUE(filesIn(temp.path().string()).empty());
}

TEST_F(HtmlMailerSend, HtmlMailWithAnImageAndAnAttachmentThenResetHeaders) {
    SmtpPeer peer;
    MailerDriver m;
    m.usePeer(peer.port());
    TempDir temp;
    ASSERT_EQ(m.config("TempFilePath=" + temp.path().string()), 0);
    // The length 13 is passed because the literal holds NUL bytes, which would end a string built
    // from a plain char pointer; 200 filler bytes follow.
    const std::string gif = std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00", 13) + std::string(200, '\xfe');
    // The image sits in the temp folder, so the later listings prove the MIME file is removed
    // while the user's own file there stays.
    std::ofstream(temp.file("pic.gif"), std::ios::binary) << gif;
    const std::string report = dir_.file("report.csv");
    std::ofstream(report) << "a,b\n";
    address(m, "HTML mail");
    const std::string html =
        "<html><body><p>Hello <b>there</b></p><img src=\"" + temp.file("pic.gif") + "\"></body></html>";
    // Setting MessageHTML registers the one img source as an image with a generated id and type
    // image/gif, and writes a plain-text alternative into MessageText, as the checks below
    // require.
    ASSERT_EQ(m.setText(N::kMessageHTML, html), 0) << m.lastError();
    ASSERT_EQ(m.get(N::kImageCount), 1);
    const std::string id = m.text(N::kImageId, 0);
    EXPECT_FALSE(id.empty());
    EXPECT_EQ(m.text(N::kImageType, 0), "image/gif");
    // The plain-text alternative of the HTML is the MessageText.
    EXPECT_NE(m.text(N::kMessageText).find("Hello there"), std::string::npos) << m.text(N::kMessageText);
    ASSERT_EQ(m.call(N::kAddAttachment, report), 0);
    ASSERT_EQ(m.call(N::kSend), 0) << m.lastError();
    EXPECT_EQ(filesIn(temp.path().string()), (std::vector<std::string>{"pic.gif"}));
    ASSERT_TRUE(peer.waitForMessages(1));
    std::string p = parsed(dir_, peer.messages()[0].file);
    // Expected nesting: mixed holds related plus the csv as application/octet-stream; related
    // holds the text/html alternative and the GIF.
    EXPECT_NE(p.find("TREE multipart/mixed[multipart/related[multipart/alternative[text/plain,text/html],"
                     "image/gif],application/octet-stream]"),
              std::string::npos)
        << p;
    // The HTML part must refer to the image by its content id, the same id read back before the
    // send.
    EXPECT_NE(p.find("cid:" + id), std::string::npos) << p;
    EXPECT_NE(p.find("image/gif|inline|"), std::string::npos) << p;
    EXPECT_NE(p.find("|attachment|report.csv|b'a,b\\n'"), std::string::npos) << p;

    // ResetHeaders keeps MessageHTML, MessageText and the images; the next mail is HTML without attachment.
    ASSERT_EQ(m.call(N::kResetHeaders), 0);
    EXPECT_EQ(m.get(N::kAttachmentCount), 0);
    EXPECT_EQ(m.text(N::kMessageHTML), html);
    EXPECT_NE(m.text(N::kMessageText).find("Hello there"), std::string::npos);
    EXPECT_EQ(m.get(N::kImageCount), 1);
    EXPECT_EQ(m.text(N::kImageId, 0), id);
    ASSERT_EQ(m.setText(N::kFrom, "sender@velmora.test"), 0);
    ASSERT_EQ(m.setText(N::kSendTo, "again@velmora.test"), 0);
    ASSERT_EQ(m.call(N::kSend), 0) << m.lastError();
    ASSERT_TRUE(peer.waitForMessages(2));
    p = parsed(dir_, peer.messages()[1].file);
    EXPECT_NE(p.find("TREE multipart/related[multipart/alternative[text/plain,text/html],image/gif]"),
              std::string::npos)
        << p;
    // No Subject header, since ResetHeaders cleared it and it was not set again.
    EXPECT_EQ(p.find("Subject:"), std::string::npos) << p;
    // The second send again leaves only the user's image in the temp folder.
    EXPECT_EQ(filesIn(temp.path().string()), (std::vector<std::string>{"pic.gif"}));
    // The extra headers carry no MIME block of the first mail after the send.
    EXPECT_EQ(m.text(N::kOtherHeaders), "");
}

TEST_F(HtmlMailerSend, ResetHeadersBetweenTwoMails) {
    SmtpPeer peer;
    MailerDriver m;
    m.usePeer(peer.port());
    address(m, "First");
    m.setText(N::kMessageText, "Same body.\r\n");
    m.setText(N::kOtherHeaders, "X-Extra: first");
    // The missing file is added and then dropped by setting the count to 0, so the first Send
    // never has to read it.
    m.call(N::kAddAttachment, dir_.file("none.txt"));
    m.set(N::kAttachmentCount, 0);
    ASSERT_EQ(m.call(N::kSend), 0) << m.lastError();
    ASSERT_EQ(m.call(N::kResetHeaders), 0);
    // After ResetHeaders no recipients, subject or extra headers remain, while the plain body
    // stays for the next mail.
    EXPECT_EQ(m.get(N::kRecipientCount), 0);
    EXPECT_EQ(m.text(N::kSubject), "");
    EXPECT_EQ(m.text(N::kOtherHeaders), "");
    EXPECT_EQ(m.text(N::kMessageText), "Same body.\r\n");
    ASSERT_EQ(m.setText(N::kSendTo, "second@velmora.test"), 0);
    ASSERT_EQ(m.setText(N::kFrom, "sender@velmora.test"), 0);
    ASSERT_EQ(m.call(N::kSend), 0) << m.lastError();
    ASSERT_TRUE(peer.waitForMessages(2));
    const auto messages = peer.messages();
    EXPECT_EQ(messages[1].recipients, (std::vector<std::string>{"second@velmora.test"}));
    const std::string p = parsed(dir_, messages[1].file);
    EXPECT_EQ(p.find("Subject:"), std::string::npos) << p;
    EXPECT_EQ(p.find("X-Extra"), std::string::npos) << p;
    // The pattern stops before the closing quote, so only the start of the payload is pinned.
    EXPECT_NE(p.find("|b'Same body.\\n"), std::string::npos) << p;
}

TEST_F(HtmlMailerSend, SendAndInterruptFromInsideAnEvent) {
    SmtpPeer peer;
    MailerDriver m;
    m.usePeer(peer.port());
    address(m, "Reentry");
    m.setText(N::kMessageText, "x");
    // -1 marks "not yet called", so the handler calls Send and Connect only on the first
    // StartTransfer; the outer Send then carries on and must still return 0.
    int32_t nested = -1;
    int32_t nestedConnect = -1;
    m.onEvent = [&](int32_t id, intptr_t*) {
        if (id == ev::kStartTransfer && nested == -1) {
            nested = m.call(N::kSend);
            EXPECT_EQ(m.lastError(), "Busy performing current action.");
            nestedConnect = m.call(N::kConnect);
        }
    };
    ASSERT_EQ(m.call(N::kSend), 0) << m.lastError();
    // Both nested calls are refused with 166 while the outer Send runs.
    EXPECT_EQ(nested, 166);
    EXPECT_EQ(nestedConnect, 166);

    // Interrupt from an event ends the send with 301; the object is reusable afterwards.
    m.onEvent = [&](int32_t id, intptr_t*) {
        // The check reads events.back(), so it relies on the current trace event already being
        // recorded when onEvent runs; Interrupt is called right after the DATA command is traced.
        if (id == ev::kTrace && m.events.back() == "4|0|DATA") m.call(N::kInterrupt);
    };
    // An interrupted Send returns 301, ends disconnected and leaves the object idle.
    EXPECT_EQ(m.call(N::kSend), 301);
    EXPECT_EQ(m.lastError(), "Interrupted.");
    EXPECT_EQ(m.get(N::kConnected), 0);
    EXPECT_EQ(m.get(N::kIdle), 1);
    m.onEvent = nullptr;
    ASSERT_EQ(m.call(N::kSend), 0) << m.lastError();
    // Two messages in all: the first Send delivered one, the interrupted Send none, and this Send
    // the second.
    ASSERT_TRUE(peer.waitForMessages(2));
}

TEST_F(HtmlMailerSend, ASendRefusedDuringAnotherOperationLeavesItRunning) {
    SmtpPeer peer;
    MailerDriver m;
    m.usePeer(peer.port());
    address(m, "Refused inside a connect");
    m.setText(N::kMessageText, "x");
    int32_t nested = -1;
    m.onEvent = [&](int32_t id, intptr_t*) {
        // The nested Send runs at the first trace event, while Connect is still in progress.
        if (id == ev::kTrace && nested == -1) nested = m.call(N::kSend);
    };
    EXPECT_EQ(m.call(N::kConnect), 0) << m.lastError();
    m.onEvent = nullptr;
    // The refused Send delivered nothing, and the Connect around it still ended connected; the
    // following Send uses that open connection.
    EXPECT_EQ(nested, 166);
    EXPECT_EQ(m.get(N::kConnected), 1);
    EXPECT_EQ(peer.messageCount(), 0);
    ASSERT_EQ(m.call(N::kSend), 0) << m.lastError();
    ASSERT_TRUE(peer.waitForMessages(1));
}

TEST_F(HtmlMailerSend, RefusedRecipientThenAWorkingServer) {
    velmora_test::SmtpPeerOptions refusing;
    // The refusing peer gets a reply text for that address; the test then expects Send to return
    // 161 with that text in the error.
    refusing.refuseRecipients = {"ann@velmora.test=550 No such user"};
    SmtpPeer bad(refusing);
    SmtpPeer good;
    MailerDriver m;
    m.usePeer(bad.port());
    address(m, "Retry me");
    m.setText(N::kMessageText, "Deliver me.\r\n");
    EXPECT_EQ(m.call(N::kSend), 161);
    EXPECT_NE(m.lastError().find("550 No such user"), std::string::npos) << m.lastError();
    // lastErrorCode matches Send's return value.
    EXPECT_EQ(m.lastErrorCode(), 161);
    EXPECT_EQ(m.get(N::kIdle), 1);
    EXPECT_EQ(bad.messageCount(), 0);
    // Connected is set to 0 before the port changes, dropping any session left with the refusing
    // peer, so the retry connects to the good one with the same addresses, subject and body.
    ASSERT_EQ(m.set(N::kConnected, 0), 0);
    ASSERT_EQ(m.set(N::kMailPort, good.port()), 0);
    ASSERT_EQ(m.call(N::kSend), 0) << m.lastError();
    ASSERT_TRUE(good.waitForMessages(1));
    const auto messages = good.messages();
    EXPECT_EQ(messages[0].recipients, (std::vector<std::string>{"ann@velmora.test", "cc@velmora.test"}));
    EXPECT_NE(messages[0].data.find("Subject: Retry me"), std::string::npos);
    EXPECT_NE(messages[0].data.find("Deliver me."), std::string::npos);
}

// Counts this process's open descriptors through /proc/self/fd, which is Linux-only; the
// iterator's own descriptor is included in every call alike, so two counts can be compared.
int openDescriptors() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)e;
        ++n;
    }
    return n;
}

TEST_F(HtmlMailerSend, DestroyWithAnOpenConnectionClosesIt) {
    SmtpPeer peer;
    {
        MailerDriver warmUp;  // the thread's message queue and the module's start-up keep their descriptors
        warmUp.usePeer(peer.port());
        ASSERT_EQ(warmUp.call(N::kConnect), 0) << warmUp.lastError();
    }
    // The baseline is taken after the warm-up object is gone, so only the second object's own
    // descriptors can raise the count.
    const int before = openDescriptors();
    {
        MailerDriver m;
        m.usePeer(peer.port());
        ASSERT_EQ(m.call(N::kConnect), 0) << m.lastError();
        EXPECT_EQ(m.get(N::kConnected), 1);
        EXPECT_GT(openDescriptors(), before);
    }
    // Destroying the still-connected object must close its socket and bring the count back to the
    // baseline.
    EXPECT_EQ(openDescriptors(), before);
}

TEST_F(HtmlMailerSend, ObjectsOnSeveralThreads) {
    SmtpPeer peer;
    constexpr int kThreads = 4;
    constexpr int kMailsEach = 3;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value, so each thread builds its own recipient and subject; failures is
        // atomic because every thread increments it.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kMailsEach; ++i) {
                MailerDriver m;
                // An object that could not be created counts as a failure and skips that mail,
                // which would also leave the peer short of the total.
                if (!m.object()) {
                    ++failures;
                    continue;
                }
                m.usePeer(peer.port());
                m.setText(N::kFrom, "thread@velmora.test");
                m.setText(N::kSendTo, "t" + std::to_string(t) + "@velmora.test");
                m.setText(N::kSubject, "thread " + std::to_string(t) + " mail " + std::to_string(i));
                m.setText(N::kMessageText, "body");
                if (m.call(N::kSend) != 0) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    // 4 threads times 3 mails each make 12 messages the peer must receive.
    ASSERT_TRUE(peer.waitForMessages(kThreads * kMailsEach));
}

}  // namespace

namespace {

// Python's email package on a recorded message, twice: with the default policy every header of every part
// must come without a defect; with compat32, email.header and email.utils read the same texts. Prints
// "name=value" lines, then "defect ..." lines and every encoded word longer than 75 characters.
std::string readers(const TempDir& dir, const std::string& file) {
    // The last check reads only the top-level header block before the first blank line, and flags
    // encoded words longer than 75 characters, the RFC 2047 limit.
    std::ofstream(dir.file("readers.py")) << R"(
import sys, re, email, email.policy, email.utils
from email.header import decode_header, make_header
raw = open(sys.argv[1], 'rb').read()
m = email.message_from_bytes(raw, policy=email.policy.default)
for part in m.walk():
    for name, value in part.items():
        if value.defects: print('defect', name, value.defects)
    if part.defects: print('defect part', part.defects)
print('Subject=' + str(m['Subject']))
print('FromName=' + m['From'].addresses[0].display_name)
print('FromAddress=' + m['From'].addresses[0].addr_spec)
files = [p for p in m.walk() if p.get_filename()]
print('Filename=' + files[0].get_filename())
c = email.message_from_bytes(raw, policy=email.policy.compat32)
print('LegacySubject=' + str(make_header(decode_header(c['Subject']))))
print('LegacyFromName=' + str(make_header(decode_header(email.utils.getaddresses([c['From']])[0][0]))))
print('LegacyFilename=' + [p for p in c.walk() if p.get_filename()][0].get_filename())
for word in re.findall(rb'=\?[^?]*\?[BbQq]\?[^?]*\?=', raw.split(b'\r\n\r\n')[0]):
    if len(word) > 75: print('long word', len(word))
)";
    // stderr is merged, so a missing From display name or file name raises in Python and the
    // traceback shows in the failure message.
    return velmora_test::commandOutput("/usr/bin/python3 " + dir.file("readers.py") + " " + file + " 2>&1");
}

}  // namespace

TEST_F(HtmlMailerSend, NonAsciiHeadersAndFileNameReadBackInTwoReaders) {
    struct Case {
        const char* name;
        std::string subject;
    };
    // 120 characters of two scripts: a subject of several words on folded lines.
    std::string longSubject;
    const char* const kPieces[] = {
        "P", "r", "\xC3\xBC", "f", "u", "n", "g", " ", "\xE6\x97\xA5", "\xE6\x9C\xAC", " "};
    // The pieces hold 11 characters, so 120 rounds give ten full cycles plus the first ten pieces
    // again: multi-byte UTF-8 words split by spaces.
    for (int i = 0; i < 120; ++i) longSubject += kPieces[i % 11];
    // The first case puts quote marks and a non-ASCII letter inside the subject, which both
    // readers must return with the quotes intact.
    const Case cases[] = {{"quotes in the subject", "He said \"h\xC3\xA9llo\" ok"},
                          {"a long subject", longSubject}};
    // Each case gets its own peer, object and temp folder, so messages()[0] is always that case's
    // mail.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SmtpPeer peer;
        MailerDriver m;
        m.usePeer(peer.port());
        TempDir temp;
        ASSERT_EQ(m.config("TempFilePath=" + temp.path().string()), 0);
        ASSERT_EQ(m.config("Charset=UTF-8"), 0);
        ASSERT_EQ(m.setText(N::kFrom, "\"J\xC3\xB6rg M\xC3\xBCller\" <joerg@example.org>"), 0);
        ASSERT_EQ(m.setText(N::kSendTo, "ann@example.org"), 0);
        ASSERT_EQ(m.setText(N::kSubject, c.subject), 0);
        ASSERT_EQ(m.setText(N::kMessageText, "See the report.\r\n"), 0);
        // The literal is split after \xBC because a hex escape takes every following hex digit,
        // and the f of the next word would otherwise join it; the expected file names below are
        // split the same way.
        const std::string report = dir_.file(
            "Pr\xC3\xBC"
            "fbericht M\xC3\xA4rz.pdf");
        std::ofstream(report) << "%PDF-1.4\n";
        ASSERT_EQ(m.call(N::kAddAttachment, report), 0);
        ASSERT_EQ(m.call(N::kSend), 0) << m.lastError();
        ASSERT_TRUE(peer.waitForMessages(1));
        // A newline is prepended so every expected line, the first included, can be searched as
        // "\nName=value\n".
        const std::string read = "\n" + readers(dir_, peer.messages()[0].file);
        // Any defect reported by the default-policy pass, or any over-long encoded word, fails the
        // case.
        EXPECT_EQ(read.find("defect"), std::string::npos) << read;
        EXPECT_EQ(read.find("long word"), std::string::npos) << read;
        EXPECT_NE(read.find("\nSubject=" + c.subject + "\n"), std::string::npos) << read;
        EXPECT_NE(read.find("\nFromName=J\xC3\xB6rg M\xC3\xBCller\n"), std::string::npos) << read;
        EXPECT_NE(read.find("\nFromAddress=joerg@example.org\n"), std::string::npos) << read;
        EXPECT_NE(read.find("\nFilename=Pr\xC3\xBC"
                            "fbericht M\xC3\xA4rz.pdf\n"),
                  std::string::npos)
            << read;
        // The compat32 pass decodes the encoded words through email.header and must give the same
        // subject, name and file name as the default policy.
        EXPECT_NE(read.find("\nLegacySubject=" + c.subject + "\n"), std::string::npos) << read;
        EXPECT_NE(read.find("\nLegacyFromName=J\xC3\xB6rg M\xC3\xBCller\n"), std::string::npos) << read;
        EXPECT_NE(read.find("\nLegacyFilename=Pr\xC3\xBC"
                            "fbericht M\xC3\xA4rz.pdf\n"),
                  std::string::npos)
            << read;
    }
}
