// The mail transaction against aiosmtpd, read back from the recorded messages with Python's email package:
// the envelope sender forms, recipients and their refusals, the header block, the generated Date and
// Message-Id, the data phase (dot-stuffing, line ends, a message file across block borders, the transfer
// events), and input that tries to add commands or headers.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "components/mail/mail_events.h"
#include "components/runtime/config_request.h"
#include "platform/win32/clock.h"
#include "tests/components/mail/smtp_test_support.h"
#include "tests/support/smtp_peer.h"

using namespace dorvane::components;
using namespace velmora_test;
namespace ev = dorvane::components::mail_events;

namespace {

// Each test gets its own module scope, a recording SMTP peer and a client already connected to it
// with a minimal valid message (sender, one To recipient, a six-byte body), so a test changes only
// the fields it examines. The members are built in declaration order (scope, peer, client) and
// destroyed in reverse.
class SmtpEnvelope : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a peer
        // that never started.
        ASSERT_TRUE(peer_.running());
        smtp_.useServer(peer_.port());
        smtp_.setHelloName("client.test");
        // The connection opened here is reused by every send() in the test, which is why tests use
        // mark() to look only at the commands sent after a point.
        ASSERT_EQ(smtp_.runOperation(SmtpClient::kConnect), 0) << smtp_.lastErrorText();
        MailMessage& m = smtp_.message();
        m.from.assignString("Sender <a@x>");
        m.recipients.setFromAddressList(RecipientList::kTo, "b@y");
        // 6 is the byte length of "Body\r\n"; the header-block regex expects this body followed by
        // one added CR LF.
        m.setBodyText("Body\r\n", 6);
    }
    // Sends on the open connection; the result.
    int32_t send() { return smtp_.runOperation(SmtpClient::kSend); }
    // Returns the newest recorded message, or a default-built one when the peer has recorded none,
    // so callers compare against empty fields instead of reading from an empty vector.
    RecordedMessage last() {
        const auto all = peer_.messages();
        return all.empty() ? RecordedMessage{} : all.back();
    }
    // Slices the peer's command log from the saved mark; std::min keeps the start inside the log.
    // For example, a mark of 5 with 8 commands yields the last 3.
    std::vector<std::string> commandsSinceMark() {
        const auto all = peer_.commands();
        return std::vector<std::string>(all.begin() + long(std::min(mark_, all.size())), all.end());
    }
    // Call this just before the operation whose commands are to be examined.
    void mark() { mark_ = peer_.commands().size(); }

    MailModuleScope scope_;
    SmtpPeer peer_;
    RecordingSmtp smtp_;
    // Zero until the first mark(), which selects the whole log, the connect included.
    size_t mark_ = 0;
};

}  // namespace

// Each sender form is checked twice: by the MAIL command line it produces and, where the case
// gives one, by the From header as Python's parser reads it.
TEST_F(SmtpEnvelope, SenderForms) {
    struct Case {
        const char* from;
        const char* returnPath;
        const char* mailLine;
        const char* fromHeader;
    };
    // A non-empty return path replaces the address in MAIL FROM while the From header keeps the
    // sender text. In the case with a leading \x07 byte, the rest, parameters included, is
    // expected verbatim as the MAIL argument, and no From header is checked.
    const Case cases[] = {
        {"Sender <a@x>", "", "MAIL FROM: <a@x>", "Sender <a@x>"},
        {"<a@x>", "", "MAIL FROM: <a@x>", "<a@x>"},
        {"a@x", "", "MAIL FROM: <a@x>", "a@x"},
        {"Sender <a@x>", "bounce@x", "MAIL FROM: <bounce@x>", "Sender <a@x>"},
        {"\x07<raw@x> SIZE=10", "", "MAIL FROM: <raw@x> SIZE=10", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from);
        smtp_.message().from.assignString(c.from);
        smtp_.message().returnPath.assignString(c.returnPath);
        // All cases share one connection, so each case marks the log to see only its own commands.
        mark();
        ASSERT_EQ(send(), 0) << smtp_.lastErrorText();
        const auto commands = commandsSinceMark();
        ASSERT_GE(commands.size(), 2u);
        // In each transaction on this connection one command precedes MAIL, so the MAIL line is
        // expected at index 1.
        EXPECT_EQ(commands[1], c.mailLine);
        if (c.fromHeader) {
            ASSERT_TRUE(peer_.waitForMessages(peer_.messageCount()));
            // The search includes the trailing newline, so a From value that only begins with the
            // expected text does not match.
            EXPECT_NE(parsedMessage(last().file).find(std::string("From=") + c.fromHeader + "\n"),
                      std::string::npos);
        }
    }
}

TEST_F(SmtpEnvelope, RecipientsAndTheirErrors) {
    MailMessage& m = smtp_.message();
    // SendTo texts as the To header shows them; a recipient without an address is never sent.
    m.recipients.setFromAddressList(RecipientList::kTo,
                                    "\"Doe, John\" <john@y>, jane@y, w@y (word), <only@y>, Nobody");
    // A Bcc recipient gets an RCPT, but it must not appear anywhere in the parsed message, as the
    // search for "hidden" below checks.
    m.recipients.setFromAddressList(RecipientList::kBcc, "hidden@y");
    ASSERT_EQ(send(), 0) << smtp_.lastErrorText();
    RecordedMessage r = last();
    // The envelope lists the To recipients in order, then Bcc. "w@y (word)" is sent as "word": the
    // parenthesised part becomes the address and the text before it the name, as the To header
    // below shows.
    EXPECT_EQ(r.recipients, (std::vector<std::string>{"john@y", "jane@y", "word", "only@y", "hidden@y"}));
    const std::string parsed = parsedMessage(r.file);
    // (" <only@y>": the blank before the bracket starts the free part, so no name is taken from it.)
    EXPECT_NE(parsed.find("To=\"Doe, John\" <john@y>, jane@y, \"w@y\" <word>, only@y, \"Nobody\" <>\n"),
              std::string::npos)
        << parsed;
    EXPECT_EQ(parsed.find("hidden"), std::string::npos) << parsed;

    // Only Cc recipients: 165 before any command; no From: 164.
    m.recipients.clear();
    m.recipients.setFromAddressList(RecipientList::kCc, "cc@y");
    mark();
    EXPECT_EQ(send(), 165);
    EXPECT_STREQ(smtp_.lastErrorText(), "Please specify a recipient (To).");
    EXPECT_TRUE(commandsSinceMark().empty());
    // allowEmptyTo lifts the To check, so the Cc-only message goes. It is turned off at once, so
    // that the next failure has a missing From as its only cause.
    m.allowEmptyTo = true;
    EXPECT_EQ(send(), 0) << smtp_.lastErrorText();
    m.allowEmptyTo = false;
    m.recipients.setFromAddressList(RecipientList::kTo, "b@y");
    m.from.clear();
    mark();
    EXPECT_EQ(send(), 164);
    EXPECT_STREQ(smtp_.lastErrorText(), "Please specify a sender (From).");
    EXPECT_TRUE(commandsSinceMark().empty());
    // Restores a sender so the fixture's message is complete again.
    m.from.assignString("a@x");
}

// Runs on its own peer because refusals are a peer option. A refused Cc recipient with
// stopOnCcErrors false is reported through an error event and the RefusedRecipients query while
// the mail still goes to the others. With it true, the same refusal fails the send.
TEST(SmtpRecipients, RefusedRecipientsFollowTheStopRules) {
    MailModuleScope scope;
    SmtpPeerOptions options;
    options.refuseRecipients = {"bad@y=550 5.1.1 no such user"};
    SmtpPeer peer(options);
    ASSERT_TRUE(peer.running());
    RecordingSmtp smtp;
    smtp.useServer(peer.port());
    MailMessage& m = smtp.message();
    m.from.assignString("a@x");
    m.recipients.setFromAddressList(RecipientList::kTo, "good@y");
    m.recipients.setFromAddressList(RecipientList::kCc, "bad@y");
    m.setBodyText("x", 1);

    // The forgiven refusals of the last transaction, for the host to name.
    const auto refusedRecipients = [&smtp] {
        // The request names the query. The client sets the answer pointer, and a pointer left null
        // is read as empty text.
        ConfigRequest request;
        request.parse("RefusedRecipients", false);
        const char* answer = nullptr;
        EXPECT_EQ(smtp.configure(request, &answer), 0);
        return std::string(answer != nullptr ? answer : "");
    };
    m.stopOnCcErrors = false;
    ASSERT_EQ(smtp.runOperation(SmtpClient::kSend), 0) << smtp.lastErrorText();
    const auto errors = smtp.eventsOf(ev::kError);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].numbers[0], 161);
    EXPECT_EQ(errors[0].texts[0], "SMTP protocol error. 550 5.1.1 no such user.");
    ASSERT_TRUE(peer.waitForMessages(1));
    EXPECT_EQ(peer.messages()[0].recipients, std::vector<std::string>{"good@y"});
    // The answer pairs the refused address with its error text in parentheses.
    EXPECT_EQ(refusedRecipients(), "bad@y (SMTP protocol error. 550 5.1.1 no such user.)");

    // A transaction whose recipients all pass forgets the refusals of the one before.
    m.recipients.setFromAddressList(RecipientList::kCc, "other@y");
    ASSERT_EQ(smtp.runOperation(SmtpClient::kSend), 0) << smtp.lastErrorText();
    EXPECT_EQ(refusedRecipients(), "");
    m.recipients.setFromAddressList(RecipientList::kCc, "bad@y");

    m.stopOnCcErrors = true;
    EXPECT_EQ(smtp.runOperation(SmtpClient::kSend), 161);
    EXPECT_STREQ(smtp.lastErrorText(), "SMTP protocol error. 550 5.1.1 no such user.");
    // Still 2 messages: with stopOnCcErrors true, the refused transaction records nothing at the
    // peer.
    EXPECT_EQ(peer.messageCount(), 2);
    smtp.runOperation(SmtpClient::kDisconnect);
}

// Each refusal ends the transaction at its step, which the Config query RefusedCommand names (so that the
// host can tell a refused mail from a server that refuses every mail). Of a recipient only a permanent
// refusal (5xx) is forgiven: a temporary one (a greylisting 450) ends the transaction before DATA, so that a
// retry reaches every recipient once, the accepted ones included.
TEST(SmtpRecipients, RefusalsEndTheTransactionAtTheirStep) {
    // refuse holds command=reply pairs for the peer, refuseRecipients holds address=reply pairs;
    // bob@y is the only recipient any case refuses.
    struct Case {
        const char* name;
        std::vector<std::string> refuse;
        std::vector<std::string> refuseRecipients;
        const char* refusedCommand;  // "" when the mail went
        const char* error;           // the error text
    };
    const Case cases[] = {
        {"a recipient greylisted",
         {},
         {"bob@y=450 4.2.0 greylisted"},
         "RCPT",
         "SMTP protocol error. 450 4.2.0 greylisted."},
        {"a recipient refused for now",
         {},
         {"bob@y=451 4.3.0 try again later"},
         "RCPT",
         "SMTP protocol error. 451 4.3.0 try again later."},
        {"a recipient refused for good", {}, {"bob@y=550 5.1.1 no such user"}, "", ""},
        {"RSET refused",
         {"RSET=421 4.3.2 shutting down"},
         {},
         "RSET",
         "SMTP protocol error. 421 4.3.2 shutting down."},
        {"the sender refused for now",
         {"MAIL=451 4.3.0 sender check failed"},
         {},
         "MAIL",
         "SMTP protocol error. 451 4.3.0 sender check failed."},
        {"the sender refused for good",
         {"MAIL=550 5.7.1 sender refused"},
         {},
         "MAIL",
         "SMTP protocol error. 550 5.7.1 sender refused."},
        {"DATA refused",
         {"DATA=554 5.6.0 no thanks"},
         {},
         "DATA",
         "SMTP protocol error. 554 5.6.0 no thanks."},
    };
    // Each case builds a fresh peer and client, so neither refusals nor connection state carry
    // over from one case to the next.
    MailModuleScope scope;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SmtpPeerOptions options;
        options.refuse = c.refuse;
        options.refuseRecipients = c.refuseRecipients;
        SmtpPeer peer(options);
        ASSERT_TRUE(peer.running());
        RecordingSmtp smtp;
        smtp.useServer(peer.port());
        MailMessage& m = smtp.message();
        m.from.assignString("a@x");
        m.recipients.setFromAddressList(RecipientList::kTo, "ann@y, bob@y");
        // With stopOnToErrors false, bob@y's permanent refusal is forgiven. The temporary ones
        // still end the send, as the table expects.
        m.stopOnToErrors = false;
        m.setBodyText("x", 1);
        // A case names no refused command exactly when the mail is expected to go.
        const bool sent = *c.refusedCommand == 0;
        EXPECT_EQ(smtp.runOperation(SmtpClient::kSend), sent ? 0 : 161) << smtp.lastErrorText();
        if (!sent) {
            EXPECT_STREQ(smtp.lastErrorText(), c.error);
            EXPECT_TRUE(smtp.eventsOf(ev::kError).empty());  // nothing forgiven
        }
        EXPECT_EQ(configQuery(smtp, "RefusedCommand"), c.refusedCommand);
        smtp.runOperation(SmtpClient::kDisconnect);
        peer.stop();
        const auto commands = peer.commands();
        // DATA is sent for a delivered mail and when the server refuses DATA itself. Every earlier
        // refusal ends the transaction before it.
        const bool dataSent = sent || std::string(c.refusedCommand) == "DATA";
        EXPECT_EQ(std::count(commands.begin(), commands.end(), "DATA"), dataSent ? 1 : 0);
        const auto messages = peer.messages();
        ASSERT_EQ(messages.size(), sent ? 1u : 0u);
        if (sent) {
            // Only ann@y is recorded, because bob@y's permanent refusal was forgiven and delivery
            // went on without him.
            EXPECT_EQ(messages[0].recipients, std::vector<std::string>{"ann@y"});
        }
    }
}

// Every optional header is set, so the regex pins both their presence and their order: To, From,
// Subject, Reply-To, Date, Message-Id, then Cc and the rest, with the extra headers last before
// the blank line.
TEST_F(SmtpEnvelope, HeaderBlock) {
    MailMessage& m = smtp_.message();
    m.recipients.setFromAddressList(RecipientList::kCc, "cc@y");
    m.subject.assignString("Subject text");
    m.replyTo.assignString("reply@x");
    // With "*" the client generates the id; the regex fixes only its shape, digit groups joined by
    // "l" and ending in the sender's domain "@x".
    m.messageId.assignString("*");
    m.dispositionNotificationTo.assignString("dn@x");
    m.returnReceiptTo.assignString("rr@x");
    // The regex expects these values as Priority Normal, Importance Low and Sensitivity Private.
    m.priority = 1;
    m.importance = 3;
    m.sensitivity = 2;
    m.otherHeaders.assignString("X-Extra: yes");
    ASSERT_EQ(send(), 0) << smtp_.lastErrorText();
    const std::string data = last().data;
    const std::regex order(
        "To: b@y\r\nFrom: Sender <a@x>\r\nSubject: Subject text\r\nReply-To: reply@x\r\n"
        "Date: (Sun|Mon|Tue|Wed|Thu|Fri|Sat), \\d{1,2} [A-Z][a-z]{2} \\d{4} \\d\\d:\\d\\d:\\d\\d GMT\r\n"
        "Message-Id: <\\d+l\\.\\d+l\\d+l\\d+l@x>\r\nCc: cc@y\r\nDisposition-Notification-To: dn@x\r\n"
        "Return-Receipt-To: rr@x\r\nPriority: Normal\r\nImportance: Low\r\nSensitivity: Private\r\n"
        "X-Extra: yes\r\n\r\nBody\r\n\r\n");
    // regex_match must match the whole DATA text, so any extra, missing or reordered header fails
    // the test.
    EXPECT_TRUE(std::regex_match(data, order)) << data;
    // The generated Date goes into the message only; the messageDate field keeps its "*".
    EXPECT_STREQ(m.messageDate.data(), "*");

    // A second send makes a new Message-Id; an empty Subject gives no Subject header.
    const std::string firstId = data.substr(data.find("Message-Id: "), 40);
    m.subject.clear();
    ASSERT_EQ(send(), 0) << smtp_.lastErrorText();
    const std::string second = last().data;
    EXPECT_EQ(second.find("Subject:"), std::string::npos);
    EXPECT_EQ(second.find(firstId), std::string::npos);

    // Extra headers starting with CR LF replace every standard header.
    m.otherHeaders.assignString("\r\nFrom: other@x\r\nTo: else@y\r\n");
    ASSERT_EQ(send(), 0) << smtp_.lastErrorText();
    // A leading CR LF makes the extra headers the whole header block: To and From from the message
    // fields are not added, and only the blank line and the body follow.
    EXPECT_EQ(last().data, "From: other@x\r\nTo: else@y\r\n\r\nBody\r\n\r\n");
}

// The manual clock fixes the time so the Date header can be checked exactly; the scoped clock
// installs it only for this test.
TEST(SmtpDate, DateFromTheSetClockIsNotKept) {
    MailModuleScope scope;
    SmtpPeer peer;
    ASSERT_TRUE(peer.running());
    win32::ManualClock clock(1736067787);  // 2025-01-05 09:03:07 UTC
    win32::ScopedClock scoped(clock);
    RecordingSmtp smtp;
    smtp.setTimeout(0);  // the set clock must not run out a deadline
    smtp.useServer(peer.port());
    MailMessage& m = smtp.message();
    m.from.assignString("a@x");
    m.recipients.setFromAddressList(RecipientList::kTo, "b@y");
    m.setBodyText("x", 1);
    ASSERT_EQ(smtp.runOperation(SmtpClient::kSend), 0) << smtp.lastErrorText();
    ASSERT_TRUE(peer.waitForMessages(1));
    EXPECT_NE(parsedMessage(peer.messages()[0].file).find("Date=Sun, 5 Jan 2025 09:03:07 GMT\n"),
              std::string::npos);
    // As in the header test, the field keeps its "*" after the send.
    EXPECT_STREQ(m.messageDate.data(), "*");
}

TEST_F(SmtpEnvelope, DataPhase) {
    MailMessage& m = smtp_.message();
    // Leading dots and every kind of line end.
    m.setBodyText(".\n..two\rbare\r\nend", 17);
    std::vector<int64_t> counts;
    std::vector<int32_t> starts;
    // Records the start and end events in order, and the second number of each transfer event, a
    // running byte count.
    smtp_.onEvent = [&](const MailEvent& e) {
        if (e.id == ev::kStartTransfer || e.id == ev::kEndTransfer) starts.push_back(e.id);
        if (e.id == ev::kTransfer) counts.push_back(e.numbers[1]);
    };
    ASSERT_EQ(send(), 0) << smtp_.lastErrorText();
    const std::string data = last().data;
    // The bare LF and the bare CR both arrive as CR LF, and a final CR LF is added after "end".
    // The leading dots arrive as the body had them.
    EXPECT_EQ(data.substr(data.find("\r\n\r\n") + 4), ".\r\n..two\r\nbare\r\nend\r\n");
    EXPECT_EQ(parsedMessage(last().file).substr(parsedMessage(last().file).find("BODY=")),
              "BODY='.\\r\\n..two\\r\\nbare\\r\\nend\\r\\n'\n");
    EXPECT_EQ(starts, (std::vector<int32_t>{ev::kStartTransfer, ev::kEndTransfer}));

    // A message file over several blocks with dots on the block borders arrives whole; the transfer
    // events grow and end at 100 percent.
    std::string file;
    while (file.size() < 40000) file += "line " + std::to_string(file.size()) + "\n";
    // Byte 16383 ends the first 16384-byte block and byte 16384 starts the second, so the newline
    // and the dot fall on either side of the border.
    file.replace(16383, 2, "\n.");  // a dot opens the line that starts the second block
    file.replace(32767, 2, "\r.");  // a bare CR ends the second block, a dot starts the third
    file.replace(39000, 2, "\n.");
    TempDir dir;
    std::ofstream(dir.file("message.txt"), std::ios::binary) << file;
    std::string expected;  // one line end throughout
    // Builds the expected text with one rule. A CR becomes CR LF, and an LF not preceded by CR
    // becomes CR LF. The LF of a CR LF pair is dropped, since its CR already produced one. For
    // example, both "a\nb" and "a\r\nb" give "a\r\nb".
    for (size_t i = 0; i < file.size(); ++i) {
        if (file[i] == '\r' || (file[i] == '\n' && (i == 0 || file[i - 1] != '\r')))
            expected += "\r\n";
        else if (file[i] != '\n')
            expected += file[i];
    }
    m.messageFile.assignString(dir.file("message.txt").c_str());
    // The body text goes before the file, so each has its own pair of start and end events, and
    // the body has a transfer event of its own.
    m.setBodyText("Body\r\n", 6);
    counts.clear();
    starts.clear();
    std::vector<int64_t> percents;
    smtp_.onEvent = [&](const MailEvent& e) {
        if (e.id == ev::kStartTransfer || e.id == ev::kEndTransfer) starts.push_back(e.id);
        if (e.id == ev::kTransfer) {
            counts.push_back(e.numbers[1]);
            percents.push_back(e.numbers[2]);
        }
    };
    ASSERT_EQ(send(), 0) << smtp_.lastErrorText();
    const std::string whole = last().data;
    EXPECT_EQ(whole.substr(whole.find("\r\n\r\n") + 4), "Body\r\n" + expected + "\r\n");
    EXPECT_EQ(starts, (std::vector<int32_t>{ev::kStartTransfer, ev::kEndTransfer, ev::kStartTransfer,
                                            ev::kEndTransfer}));
    ASSERT_EQ(counts.size(), 4u);  // the body, then three file blocks
    EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()));
    // The last count is the bytes read, 6 of the body plus the file's size, not the bytes sent
    // after line-end changes.
    EXPECT_EQ(counts.back(), int64_t(6 + file.size()));
    EXPECT_EQ(percents.back(), 100);
    m.messageFile.clear();
}

// Each case puts a CR or an LF into a field that ends up in a command line. The send must fail
// with 161, and no line containing "evil" may reach the server.
TEST_F(SmtpEnvelope, InjectedLinesNeverBecomeCommandsOrHeaders) {
    MailMessage& m = smtp_.message();
    struct Case {
        const char* name;
        std::function<void()> set;
        std::function<void()> undo;
    };
    // Each change is paired with its undo, so the next case starts from the fixture's valid
    // message.
    const Case cases[] = {
        {"recipient address", [&] { m.recipients.setAddress(0, "b@y>\r\nRSET\r\nRCPT TO:<evil@z"); },
         [&] { m.recipients.setAddress(0, "b@y"); }},
        {"recipient options", [&] { m.recipients.setOptions(0, "NOTIFY=NEVER\r\nRCPT TO:<evil@z>"); },
         [&] { m.recipients.setOptions(0, ""); }},
        {"return path", [&] { m.returnPath.assignString("a@x>\r\nRCPT TO:<evil@z"); },
         [&] { m.returnPath.clear(); }},
        {"raw sender form", [&] { m.from.assignString("\x07<a@x>\nRCPT TO:<evil@z>"); },
         [&] { m.from.assignString("Sender <a@x>"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.set();
        mark();
        EXPECT_EQ(send(), 161);
        EXPECT_STREQ(smtp_.lastErrorText(), "SMTP protocol error. Invalid character in command line.");
        // Commands before the bad one may still reach the server; only the injected text must
        // never arrive.
        for (const auto& line : commandsSinceMark()) EXPECT_EQ(line.find("evil"), std::string::npos) << line;
        c.undo();
    }
    // A refused To recipient is forgiven like a server's refusal when StopOnToErrors is false.
    m.recipients.setFromAddressList(RecipientList::kTo, "b@y, c@y");
    m.recipients.setAddress(0, "b@y\r\nRSET");
    m.stopOnToErrors = false;
    ASSERT_EQ(send(), 0) << smtp_.lastErrorText();
    // b@y is refused by the client itself, not by the server, and with stopOnToErrors false the
    // mail still goes to c@y.
    EXPECT_EQ(last().recipients, std::vector<std::string>{"c@y"});
    ASSERT_FALSE(smtp_.eventsOf(ev::kError).empty());
    EXPECT_EQ(smtp_.eventsOf(ev::kError).back().texts[0],
              "SMTP protocol error. Invalid character in command line.");
    m.recipients.setFromAddressList(RecipientList::kTo, "b@y");

    // The free command and the hello name.
    smtp_.setCommand("NOOP\r\nRSET");
    mark();
    // A free command with CR LF is refused before anything is sent; the plain NOOP after it
    // reaches the server as typed.
    EXPECT_EQ(smtp_.runOperation(SmtpClient::kFreeCommand), 161);
    EXPECT_TRUE(commandsSinceMark().empty());
    smtp_.setCommand("NOOP");
    EXPECT_EQ(smtp_.runOperation(SmtpClient::kFreeCommand), 0);
    EXPECT_EQ(peer_.commands().back(), "NOOP");
    // Disconnects so that the next Connect sends a new greeting with the bad hello name.
    smtp_.runOperation(SmtpClient::kDisconnect);
    smtp_.setHelloName("client\r\nRSET");
    mark();
    // The bad hello name fails Connect with 161 before any command reaches the server.
    EXPECT_EQ(smtp_.runOperation(SmtpClient::kConnect), 161);
    EXPECT_TRUE(commandsSinceMark().empty());

    // Header values cannot start a header of their own.
    smtp_.setHelloName("client.test");
    // The send below succeeds from the disconnected state, greeting with the restored hello name.
    smtp_.runOperation(SmtpClient::kDisconnect);
    m.subject.assignString("Hi\r\nBcc: x@evil");
    m.messageId.assignString("<id@x>\r\nBcc: x@evil");
    ASSERT_EQ(send(), 0) << smtp_.lastErrorText();
    const std::string parsed = parsedMessage(last().file);
    // The CR LF inside a header value comes out as a space, so "Bcc: x@evil" stays part of the
    // Subject and Message-Id values and is never parsed as a header.
    EXPECT_NE(parsed.find("Subject=Hi Bcc: x@evil\n"), std::string::npos) << parsed;
    EXPECT_NE(parsed.find("Message-Id=<id@x> Bcc: x@evil\n"), std::string::npos) << parsed;
    EXPECT_EQ(parsed.find("\nBcc="), std::string::npos) << parsed;
}

// The first server closes during the data phase. The failed send must leave the message fields as
// they were, so the same MailMessage, sent again to a working peer, arrives whole.
TEST(SmtpDataPhase, AServerClosingInMidDataLeavesTheMessageForTheNextSend) {
    MailModuleScope scope;
    SmtpScript script;
    script.closeInData = true;
    ScriptedSmtpServer closing(script);
    SmtpPeer peer;
    ASSERT_TRUE(peer.running());
    RecordingSmtp smtp;
    smtp.useServer(closing.port());
    MailMessage& m = smtp.message();
    m.from.assignString("a@x");
    m.recipients.setFromAddressList(RecipientList::kTo, "b@y");
    m.subject.assignString("Kept");
    std::string body;
    while (body.size() < 300000) body += ".dot line " + std::to_string(body.size()) + "\r\n";
    m.setBodyText(body.data(), int32_t(body.size()));
    // A copy taken before the send, compared afterwards to show that the failure left the body
    // unchanged.
    const std::string before(m.bodyText.data(), size_t(m.bodyText.length()));
    const int32_t code = smtp.runOperation(SmtpClient::kSend);
    EXPECT_NE(code, 0);
    EXPECT_EQ(smtp.lastErrorCode(), code);
    EXPECT_EQ(std::string(m.bodyText.data(), size_t(m.bodyText.length())), before);
    EXPECT_STREQ(m.subject.data(), "Kept");
    EXPECT_EQ(m.recipients.count(), 1);
    // Closes the broken connection so that the next send opens a new one to the working peer.
    smtp.close(0);

    smtp.useServer(peer.port());
    ASSERT_EQ(smtp.runOperation(SmtpClient::kSend), 0) << smtp.lastErrorText();
    ASSERT_TRUE(peer.waitForMessages(1));
    const std::string data = peer.messages()[0].data;
    // The received body equals the original plus one final CR LF: every leading dot arrived, none
    // lost and none doubled.
    EXPECT_EQ(data.substr(data.find("\r\n\r\n") + 4), body + "\r\n");
}

TEST_F(SmtpEnvelope, MessageFileFailures) {
    MailMessage& m = smtp_.message();
    TempDir dir;
    // A file that cannot be opened fails before any command; the open connection goes on.
    m.messageFile.assignString(dir.file("missing.txt").c_str());
    mark();
    // Error 302 comes before MAIL is sent, so the transaction never starts and the connection
    // stays open.
    EXPECT_EQ(send(), 302);
    EXPECT_STREQ(smtp_.lastErrorText(), "Can't open file for reading.");
    EXPECT_TRUE(commandsSinceMark().empty());
    EXPECT_TRUE(smtp_.isConnected());

    // A file that fails while the server takes message text ends the transaction with the connection, so
    // nothing sent later can become part of that message.
    std::ofstream(dir.file("shrinks.txt"), std::ios::binary) << std::string(50000, 'x');
    m.messageFile.assignString(dir.file("shrinks.txt").c_str());
    // Cutting the file to 100 bytes on a transfer event makes a later read come up short while the
    // server is taking message text.
    smtp_.onEvent = [&](const MailEvent& e) {
        if (e.id == ev::kTransfer) std::filesystem::resize_file(dir.file("shrinks.txt"), 100);
    };
    // The message count from before lets the checks below show that exactly one more message
    // arrived.
    const int messagesBefore = peer_.messageCount();
    EXPECT_EQ(send(), 302);
    EXPECT_STREQ(smtp_.lastErrorText(), "Can't read from file.");
    EXPECT_FALSE(smtp_.isConnected());
    smtp_.onEvent = nullptr;

    m.messageFile.clear();
    ASSERT_EQ(send(), 0) << smtp_.lastErrorText();
    ASSERT_TRUE(peer_.waitForMessages(messagesBefore + 1));
    EXPECT_EQ(peer_.messageCount(), messagesBefore + 1);
    // The new message holds no run of 'x', so no part of the failed file was joined to it.
    EXPECT_EQ(last().data.find("xxxx"), std::string::npos);
}
