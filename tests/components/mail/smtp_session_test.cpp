// The SMTP session against real servers: the transcript of a send with and without an open connection on
// aiosmtpd, and a reply table on a scripted asyncio server for what aiosmtpd does not say (multi-line and
// "1xx" replies, refusals, a QUIT answered 500), the busy state and an interrupt from inside an event, and
// the connection status events.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "components/mail/mail_events.h"
#include "tests/components/mail/smtp_test_support.h"
#include "tests/support/smtp_peer.h"

using namespace dorvane::components;
using namespace velmora_test;
namespace ev = dorvane::components::mail_events;

namespace {

// Four addresses are spread over To, Cc and Bcc; the To entry with a name but no address gets no
// RCPT line.
void prepareMessage(RecordingSmtp& smtp) {
    MailMessage& m = smtp.message();
    m.from.assignString("Sender <a@x>");
    m.recipients.setFromAddressList(RecipientList::kTo, "b@y, \"C\" <c@y>");
    m.recipients.setFromAddressList(RecipientList::kCc, "d@y");
    m.recipients.setFromAddressList(RecipientList::kBcc, "e@y");
    m.recipients.add("", "no address", "", RecipientList::kTo);
    m.subject.assignString("Hello");
    m.setBodyText("Body line\r\n", 11);
}

}  // namespace

TEST(SmtpSession, SendConnectsWhenNeededAndLeavesAnOpenConnectionOpen) {
    MailModuleScope scope;
    SmtpPeer peer;
    ASSERT_TRUE(peer.running());
    RecordingSmtp smtp;
    smtp.useServer(peer.port());
    smtp.setHelloName("client.test");
    prepareMessage(smtp);

    // A send without an open connection connects, sends and ends with QUIT, so it is disconnected
    // again afterwards.
    ASSERT_EQ(smtp.runOperation(SmtpClient::kSend), 0) << smtp.lastErrorText();
    EXPECT_FALSE(smtp.isConnected());
    // RSET comes before MAIL even on a fresh connection.
    const std::vector<std::string> oneSend = {"EHLO client.test", "RSET",          "MAIL FROM: <a@x>",
                                              "RCPT TO:<b@y>",    "RCPT TO:<c@y>", "RCPT TO:<d@y>",
                                              "RCPT TO:<e@y>",    "DATA",          "QUIT"};
    EXPECT_EQ(peer.commands(), oneSend);
    // The traces also list the "." end of data, which the peer does not record as a command.
    const std::vector<std::string> sent = {"EHLO client.test",
                                           "RSET",
                                           "MAIL FROM: <a@x>",
                                           "RCPT TO:<b@y>",
                                           "RCPT TO:<c@y>",
                                           "RCPT TO:<d@y>",
                                           "RCPT TO:<e@y>",
                                           "DATA",
                                           ".",
                                           "QUIT"};
    EXPECT_EQ(smtp.traces(ev::kTraceSent), sent);
    const auto info = smtp.traces(ev::kTraceInfo);
    ASSERT_GE(info.size(), 2u);
    EXPECT_EQ(info[0], "Connecting to mail server.");
    EXPECT_EQ(info[1], "Connected.");
    ASSERT_TRUE(peer.waitForMessages(1));
    EXPECT_EQ(peer.messages()[0].recipients, (std::vector<std::string>{"b@y", "c@y", "d@y", "e@y"}));

    // Connect first: the send leaves the connection open, the disconnect sends QUIT.
    ASSERT_EQ(smtp.runOperation(SmtpClient::kConnect), 0) << smtp.lastErrorText();
    // On a connection opened beforehand, the send ends after DATA and doesn't close; only
    // kDisconnect sends QUIT.
    ASSERT_EQ(smtp.runOperation(SmtpClient::kSend), 0) << smtp.lastErrorText();
    EXPECT_TRUE(smtp.isConnected());
    EXPECT_EQ(peer.commands().back(), "DATA");
    ASSERT_EQ(smtp.runOperation(SmtpClient::kDisconnect), 0) << smtp.lastErrorText();
    EXPECT_FALSE(smtp.isConnected());
    EXPECT_EQ(peer.commands().back(), "QUIT");
    EXPECT_TRUE(peer.waitForMessages(2));
}

TEST(SmtpSession, ReplyRules) {
    struct Case {
        const char* name;
        SmtpScript script;
        int32_t operation;
        int32_t result;
        const char* error;                  // expected error text, or null
        std::vector<std::string> received;  // the reply lines traced, in order (empty: not checked)
        const char* serverLine;             // a line the server must have read, or null
    };
    // Commands with no scripted reply are answered "250 ok", as the traced replies show. A refused
    // EHLO falls back to HELO. A 1xx greeting line is skipped. A failure puts "SMTP protocol
    // error. ", the whole reply line and "." into the error text.
    const Case cases[] = {
        {"EHLO refused: HELO and the dialogue goes on",
         {{"220 s"}, {{"EHLO", {"500 unknown"}}}},
         SmtpClient::kConnect,
         0,
         nullptr,
         {"220 s", "500 unknown", "250 ok"},
         "b'HELO client.test\\r\\n'"},
        {"a three-line reply passes",
         {{"220 s"}, {{"EHLO", {"250-a", "250-b", "250 c"}}}},
         SmtpClient::kConnect,
         0,
         nullptr,
         {"220 s", "250-a", "250-b", "250 c"},
         nullptr},
        {"a 1xx line is read over",
         {{"120 wait", "220 ready"}},
         SmtpClient::kConnect,
         0,
         nullptr,
         {"120 wait", "220 ready", "250 ok"},
         nullptr},
        {"421 is a protocol error with the whole line",
         {{"220 s"}, {{"RSET", {"421 4.3.2 closing down"}}}},
         SmtpClient::kSend,
         161,
         "SMTP protocol error. 421 4.3.2 closing down.",
         {},
         nullptr},
        {"a greeting of 554 fails the connect",
         {{"554 go away"}},
         SmtpClient::kConnect,
         161,
         "SMTP protocol error. 554 go away.",
         {"554 go away"},
         nullptr},
        {"354 passes DATA, the end of data decides",
         {{"220 s"}, {}, {"552 too big"}},
         SmtpClient::kSend,
         161,
         "SMTP protocol error. 552 too big.",
         {},
         "b'.\\r\\n'"},
    };
    MailModuleScope scope;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSmtpServer server(c.script);
        RecordingSmtp smtp;
        smtp.useServer(server.port());
        smtp.setHelloName("client.test");
        prepareMessage(smtp);
        // The return value and lastErrorCode must agree in every case.
        EXPECT_EQ(smtp.runOperation(c.operation), c.result);
        EXPECT_EQ(smtp.lastErrorCode(), c.result);
        if (c.error) {
            EXPECT_STREQ(smtp.lastErrorText(), c.error);
        }
        if (!c.received.empty()) {
            EXPECT_EQ(smtp.traces(ev::kTraceReceived), c.received);
        }
        if (c.serverLine) {
            // The server records each line it reads as a Python bytes repr, such as "b'HELO
            // client.test\\r\\n'".
            const auto lines = server.lines();
            EXPECT_NE(std::find(lines.begin(), lines.end(), c.serverLine), lines.end());
        }
        // The connection is closed before the server of this iteration goes away.
        smtp.close(0);
    }
}

TEST(SmtpSession, QuitRefusedStillDisconnects) {
    MailModuleScope scope;
    ScriptedSmtpServer server({{"220 s"}, {{"QUIT", {"500 no"}}}});
    RecordingSmtp smtp;
    smtp.useServer(server.port());
    ASSERT_EQ(smtp.runOperation(SmtpClient::kConnect), 0) << smtp.lastErrorText();
    // The 500 answer to QUIT is returned as 161, but the connection is still closed.
    EXPECT_EQ(smtp.runOperation(SmtpClient::kDisconnect), 161);
    EXPECT_STREQ(smtp.lastErrorText(), "SMTP protocol error. 500 no.");
    EXPECT_FALSE(smtp.isConnected());
    const auto info = smtp.traces(ev::kTraceInfo);
    EXPECT_NE(std::find(info.begin(), info.end(), "Forcing disconnection from mail server."), info.end());
    // Nothing open: nothing sent, 0.
    EXPECT_EQ(smtp.runOperation(SmtpClient::kDisconnect), 0);
}

TEST(SmtpSession, BusyAndInterruptFromInsideAnEvent) {
    MailModuleScope scope;
    SmtpPeer peer;
    ASSERT_TRUE(peer.running());
    RecordingSmtp smtp;
    smtp.useServer(peer.port());
    prepareMessage(smtp);
    std::vector<int32_t> inner;
    std::string innerText;
    smtp.onEvent = [&](const MailEvent& e) {
        // inner.empty() limits the nested calls to the first received reply.
        if (e.id == ev::kTrace && e.numbers[0] == ev::kTraceReceived && inner.empty()) {
            inner.push_back(smtp.runOperation(SmtpClient::kConnect));
            innerText = smtp.lastErrorText();
            inner.push_back(smtp.runOperation(SmtpClient::kSend));
        }
    };
    ASSERT_EQ(smtp.runOperation(SmtpClient::kConnect), 0) << smtp.lastErrorText();
    // Both nested calls are refused with 166 while the outer connect goes on and succeeds.
    EXPECT_EQ(inner, (std::vector<int32_t>{166, 166}));
    EXPECT_EQ(innerText, "Busy performing current action.");

    // Interrupt while the body is under way: the send ends with 301 and the connection is closed.
    smtp.onEvent = [&](const MailEvent& e) {
        // The interrupt comes on the 354 reply to DATA; the send returns 301, closes the
        // connection and is no longer busy, and the peer records no message.
        if (e.id == ev::kTrace && e.numbers[0] == ev::kTraceReceived && e.texts[0].rfind("354", 0) == 0) {
            EXPECT_EQ(smtp.interruptSession(), 0);
        }
    };
    EXPECT_EQ(smtp.runOperation(SmtpClient::kSend), 301);
    EXPECT_STREQ(smtp.lastErrorText(), "Interrupted.");
    EXPECT_FALSE(smtp.isConnected());
    EXPECT_EQ(smtp.busyOperation(), 0);
    EXPECT_EQ(peer.messageCount(), 0);
}

TEST(SmtpSession, ConnectionStatusEvents) {
    MailModuleScope scope;
    int refusedPort;
    {
        // The probe's port is taken while the probe exists and is then released with it, so the
        // later connect is refused.
        ScriptedSmtpServer probe({});
        refusedPort = probe.port();
    }
    RecordingSmtp smtp;
    smtp.useServer(refusedPort);
    const int32_t code = smtp.runOperation(SmtpClient::kConnect);
    EXPECT_NE(code, 0);
    const auto errors = smtp.eventsOf(ev::kError);
    ASSERT_FALSE(errors.empty());
    // The error event carries 162 and a text that starts with "Failed to connect: ".
    EXPECT_EQ(errors[0].numbers[0], 162);
    EXPECT_EQ(errors[0].texts[0].rfind("Failed to connect: ", 0), 0u) << errors[0].texts[0];
    EXPECT_FALSE(smtp.isConnected());
    const auto failed = smtp.eventsOf(ev::kConnectionStatus);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].texts[0], "Remote host connection failed.");
    // The status event's number is the same code that the connect returned.
    EXPECT_EQ(failed[0].numbers[0], code);
    EXPECT_EQ(failed[0].texts[1], "[10061] Connection refused");

    ScriptedSmtpServer server({});
    RecordingSmtp good;
    good.useServer(server.port());
    ASSERT_EQ(good.runOperation(SmtpClient::kConnect), 0);
    const auto info = good.traces(ev::kTraceInfo);
    EXPECT_NE(std::find(info.begin(), info.end(), "Connected."), info.end());
    EXPECT_TRUE(good.eventsOf(ev::kError).empty());
    const auto status = good.eventsOf(ev::kConnectionStatus);
    ASSERT_EQ(status.size(), 1u);
    // A successful connect reports exactly one status event with 0 and "OK", and no error event.
    EXPECT_EQ(status[0].texts, (std::vector<std::string>{"Remote host connection complete.", "OK"}));
    EXPECT_EQ(status[0].numbers, std::vector<int64_t>{0});
}

TEST(SmtpSession, ConfigKeysOfTheSmtpLevel) {
    MailModuleScope scope;
    RecordingSmtp smtp;
    auto config = [&](const char* text) {
        ConfigRequest request;
        request.parse(text, false);
        const char* answer = nullptr;
        const int32_t code = smtp.configure(request, &answer);
        return std::make_pair(code, std::string(answer ? answer : ""));
    };
    struct Case {
        const char* key;
        const char* defaultAnswer;
        const char* set;
        const char* answerAfter;
    };
    // Each key is read for its default, set, and read again. Boolean keys accept true, 1 and yes,
    // and false and 0, and answer "True" or "False".
    const Case cases[] = {
        {"KeepQueue", "False", "KeepQueue=true", "True"},
        {"AllowEmptyTo", "False", "AllowEmptyTo=1", "True"},
        {"AuthorizationIdentity", "", "AuthorizationIdentity=token", "token"},
        {"MaxHeaderLength", "72", "MaxHeaderLength=40", "40"},
        {"Hello", "", "Hello=client.test", "client.test"},
        {"ReturnPath", "", "ReturnPath=bounce@x", "bounce@x"},
        {"OtherHeaders", "", "OtherHeaders=X-A: 1", "X-A: 1"},
        {"Charset", "", "Charset=utf-8", "utf-8"},
        {"StopOnBCCErrors", "False", "StopOnBCCErrors=yes", "True"},
        {"StopOnCcErrors", "True", "StopOnCcErrors=false", "False"},
        {"StopOnToErrors", "True", "StopOnToErrors=0", "False"},
        {"CharsetMode", "0", "CharsetMode=1", "1"},
        {"ConnectionTimeout", "0", "ConnectionTimeout=5", "5"},  // the command client's key
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(config(c.key), std::make_pair(0, std::string(c.defaultAnswer)));
        EXPECT_EQ(config(c.set).first, 0);
        EXPECT_EQ(config(c.key), std::make_pair(0, std::string(c.answerAfter)));
    }
    // The settings reach the message's own fields and the charset mode.
    EXPECT_TRUE(smtp.message().allowEmptyTo);
    EXPECT_STREQ(smtp.message().returnPath.data(), "bounce@x");
    EXPECT_EQ(smtp.message().maxHeaderLength, 40);
    EXPECT_EQ(smtp.charsetMode(), 1);
    // An unknown key answers -1 with "Unknown config setting.".
    EXPECT_EQ(config("NoSuchKey=1").first, -1);
    EXPECT_STREQ(smtp.lastErrorText(), "Unknown config setting.");
}

TEST(SmtpSession, ADotLineTravelsDoubled) {
    MailModuleScope scope;
    ScriptedSmtpServer server({});
    RecordingSmtp smtp;
    smtp.useServer(server.port());
    prepareMessage(smtp);
    // The lone "." line must go out doubled, and "b", which has no line end, gets CR LF before the
    // end of data.
    smtp.message().setBodyText("a\r\n.\r\nb", 7);
    ASSERT_EQ(smtp.runOperation(SmtpClient::kSend), 0) << smtp.lastErrorText();
    const auto lines = server.lines();
    const auto dot = std::find(lines.begin(), lines.end(), "b'..\\r\\n'");
    ASSERT_NE(dot, lines.end());
    EXPECT_EQ(*(dot - 1), "b'a\\r\\n'");
    EXPECT_EQ(*(dot + 1), "b'b\\r\\n'");
}
