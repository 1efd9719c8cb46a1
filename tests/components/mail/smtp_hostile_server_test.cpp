// The SMTP client against servers that misbehave on purpose (hostile_smtp_server.py, one per case, loopback,
// port 0): a reply line without end, continuation lines without end, fast or slow (to the greeting and to
// EHLO), a server that refuses STARTTLS (with credentials set, and without), one that closes the connection
// right after its "354", and one that answers DATA with 354 after refusing every recipient. The client must
// end each with a clear error that names its cause, hold no more than one bounded line, never send
// credentials or mail in clear text when TLS was asked for, and never send a message to no one.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/components/mail/smtp_test_support.h"
#include "tests/support/hostile_smtp_server.h"

using namespace dorvane::components;
using namespace velmora_test;

namespace {

using HostileServer = HostileSmtpServer;

bool anyStartsWith(const std::vector<std::string>& lines, const std::string& prefix) {
    for (const auto& l : lines)
        if (l.rfind(prefix, 0) == 0) return true;
    return false;
}

}  // namespace

TEST(SmtpHostileServer, RepliesWithoutEndAreBounded) {
    struct Case {
        const char* scenario;
        int32_t timeout;
        const char* text;  // part of the error text
    };
    const Case cases[] = {
        {"endless-line", 20, "reply line is longer than 65536 bytes"},
        {"endless-continuation", 20, "reply has more than 1000 lines"},
        {"slow-continuation", 1, "did not end within the Timeout"},
        // The same bounds on the reply to EHLO: the reason stays, no HELO follows on the closed connection.
        {"endless-ehlo", 20, "reply has more than 1000 lines"},
        {"slow-ehlo", 1, "did not end within the Timeout"},
    };
    MailModuleScope scope;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        HostileServer server(c.scenario);
        RecordingSmtp smtp;
        smtp.useServer(server.port());
        smtp.setHelloName("client.test");
        smtp.setTimeout(c.timeout);
        EXPECT_EQ(smtp.runOperation(SmtpClient::kConnect), 301);
        EXPECT_NE(std::string(smtp.lastErrorText()).find(c.text), std::string::npos) << smtp.lastErrorText();
        EXPECT_FALSE(smtp.isConnected());
        // The client stopped taking bytes: what the server got out is the bound plus the sockets' buffers,
        // never the server's whole supply.
        EXPECT_LT(server.sent(), int64_t(32) << 20);
        EXPECT_LE(smtp.reply().length(), 65536);
    }
}

TEST(SmtpHostileServer, NoCredentialsOrMailInClearTextWhenTlsIsAsked) {
    MailModuleScope scope;
    {
        // STARTTLS refused: the attempt fails naming the reason, and a second Connect (the e-mail action's
        // next attempt keeps SSLStartMode 2) does not authenticate on a clear connection either.
        HostileServer server("no-starttls");
        RecordingSmtp smtp;
        smtp.useServer(server.port());
        smtp.setSslStartMode(2);
        smtp.setUser("user");
        smtp.setPassword("secret");
        smtp.message().from.assignString("a@x");
        smtp.message().recipients.setFromAddressList(RecipientList::kTo, "b@y");
        smtp.message().setBodyText("body\r\n", 6);
        EXPECT_EQ(smtp.runOperation(SmtpClient::kConnect), kSmtpProtocolError);
        EXPECT_NE(std::string(smtp.lastErrorText()).find("the server offers no STARTTLS"), std::string::npos)
            << smtp.lastErrorText();
        EXPECT_FALSE(smtp.isConnected());
        EXPECT_NE(smtp.runOperation(SmtpClient::kConnect), 0);
        EXPECT_NE(smtp.runOperation(SmtpClient::kSend), 0);
        const auto lines = server.lines();
        EXPECT_FALSE(anyStartsWith(lines, "b'AUTH")) << testing::PrintToString(lines);
        EXPECT_FALSE(anyStartsWith(lines, "b'MAIL")) << testing::PrintToString(lines);
        EXPECT_FALSE(anyStartsWith(lines, "b'dXNl")) << testing::PrintToString(lines);  // base64 of "user"
    }
    {
        // A clear connection made without TLS, then TLS asked for with credentials: they are not sent.
        HostileServer server("no-starttls");
        RecordingSmtp smtp;
        smtp.useServer(server.port());
        ASSERT_EQ(smtp.runOperation(SmtpClient::kConnect), 0) << smtp.lastErrorText();
        smtp.setSslStartMode(2);
        smtp.setUser("user");
        smtp.setPassword("secret");
        EXPECT_EQ(smtp.runOperation(SmtpClient::kConnect), kSmtpProtocolError);
        EXPECT_NE(std::string(smtp.lastErrorText()).find("not encrypted"), std::string::npos)
            << smtp.lastErrorText();
        smtp.runOperation(SmtpClient::kDisconnect);
        EXPECT_FALSE(anyStartsWith(server.lines(), "b'AUTH")) << testing::PrintToString(server.lines());
    }
}

// A server that does not offer STARTTLS while TLS is asked for and no credentials are set: anyone on the way
// could have struck STARTTLS from its reply, so the mail does not go in clear text either. The connect fails
// with the server's reply and the connection is closed.
TEST(SmtpHostileServer, WithoutCredentialsARefusedStarttlsEndsTheAttemptToo) {
    MailModuleScope scope;
    HostileServer server("no-starttls");
    RecordingSmtp smtp;
    smtp.useServer(server.port());
    smtp.setSslStartMode(2);
    smtp.message().from.assignString("a@x");
    smtp.message().recipients.setFromAddressList(RecipientList::kTo, "b@y");
    smtp.message().setBodyText("body\r\n", 6);
    EXPECT_EQ(smtp.runOperation(SmtpClient::kConnect), kSmtpProtocolError);
    EXPECT_STREQ(smtp.lastErrorText(),
                 "TLS is required and the server offers no STARTTLS (502 5.5.1 STARTTLS not offered); the "
                 "connection was closed.");
    EXPECT_FALSE(smtp.isConnected());
    const auto lines = server.lines();
    EXPECT_TRUE(anyStartsWith(lines, "b'STARTTLS")) << testing::PrintToString(lines);
    EXPECT_FALSE(anyStartsWith(lines, "b'MAIL")) << testing::PrintToString(lines);
    EXPECT_FALSE(anyStartsWith(lines, "b'AUTH")) << testing::PrintToString(lines);
}

// A server that refuses every recipient and still answers DATA with 354 (RFC 5321 allows it): the client
// sends no DATA, so no message goes to no one; the send fails as a refusal of the recipients.
TEST(SmtpHostileServer, NoDataWithoutAnAcceptedRecipient) {
    MailModuleScope scope;
    HostileServer server("rcpt-refused-data-354");
    RecordingSmtp smtp;
    smtp.useServer(server.port());
    ASSERT_EQ(smtp.runOperation(SmtpClient::kConnect), 0) << smtp.lastErrorText();
    ASSERT_EQ(configSet(smtp, "StopOnToErrors=False"), 0);
    smtp.message().from.assignString("a@x");
    smtp.message().recipients.setFromAddressList(RecipientList::kTo, "b@y, c@y");
    smtp.message().setBodyText("body\r\n", 6);
    EXPECT_EQ(smtp.runOperation(SmtpClient::kSend), kSmtpProtocolError);
    EXPECT_STREQ(smtp.lastErrorText(), "SMTP protocol error. The server accepted none of the recipients.");
    EXPECT_EQ(configQuery(smtp, "RefusedCommand"), "RCPT");
    // The session stays usable: the next transaction starts with RSET.
    EXPECT_TRUE(smtp.isConnected());
    smtp.runOperation(SmtpClient::kDisconnect);
    const auto lines = server.lines();
    EXPECT_TRUE(anyStartsWith(lines, "b'RCPT TO:<c@y>")) << testing::PrintToString(lines);
    EXPECT_FALSE(anyStartsWith(lines, "b'DATA")) << testing::PrintToString(lines);
    EXPECT_FALSE(anyStartsWith(lines, "b'body")) << testing::PrintToString(lines);
}

TEST(SmtpHostileServer, AConnectionClosedAfter354SaysSo) {
    MailModuleScope scope;
    HostileServer server("close-after-354");
    RecordingSmtp smtp;
    smtp.useServer(server.port());
    smtp.message().from.assignString("a@x");
    smtp.message().recipients.setFromAddressList(RecipientList::kTo, "b@y");
    smtp.message().setBodyText("body\r\n", 6);
    EXPECT_NE(smtp.runOperation(SmtpClient::kSend), 0);
    const std::string text = smtp.lastErrorText();
    EXPECT_NE(text, "Interrupted.");
    EXPECT_TRUE(text.find("closed") != std::string::npos || text.find("reset") != std::string::npos) << text;
}
