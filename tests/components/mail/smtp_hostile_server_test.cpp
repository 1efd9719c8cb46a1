// The SMTP client against servers that misbehave on purpose (hostile_smtp_server.py, one per case, loopback,
// port 0): a reply line without end, continuation lines without end, fast or slow (to the greeting and to
// EHLO), a server that refuses STARTTLS (with credentials set, and without), and one that closes the
// connection right after its "354". The client must end each with a clear error that names its cause, hold no
// more than one bounded line, and never send credentials, or mail that credentials would have preceded, in
// clear text when TLS was asked for.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/components/mail/smtp_test_support.h"

using namespace dorvane::components;
using namespace velmora_test;

namespace {

class HostileServer {
  public:
    explicit HostileServer(const std::string& scenario) {
        const char* source = std::getenv("VELMORA_SOURCE_DIR");
        const std::string script =
            std::string(source ? source : ".") + "/tests/components/mail/hostile_smtp_server.py";
        pid_ = spawn({"/usr/bin/python3", script, dir_.path().string(), scenario}, {}, dir_.file("out"),
                     dir_.file("err"));
        EXPECT_TRUE(pid_ > 0 && waitFor([&] { return bool(std::ifstream(dir_.file("port")) >> port_); }, 20))
            << "the hostile server did not start";
    }
    ~HostileServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            waitExit(pid_, 10);
        }
    }
    int port() const { return port_; }
    // The bytes it sent, once the connection is over.
    int64_t sent() const {
        int64_t n = -1;
        waitFor([&] { return bool(std::ifstream(dir_.file("sent.log")) >> n); }, 20);
        return n;
    }
    std::vector<std::string> lines() const { return linesOf(dir_.file("lines.log")); }

  private:
    TempDir dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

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
        EXPECT_NE(std::string(smtp.lastErrorText()).find("does not offer STARTTLS"), std::string::npos)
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

// A server that does not offer STARTTLS (an internal relay) while TLS is asked for and no credentials are
// set: nothing secret would travel, so the session goes on in clear text, a Trace notice says so, and the
// mail goes.
TEST(SmtpHostileServer, WithoutCredentialsARefusedStarttlsGoesOnInClearText) {
    MailModuleScope scope;
    HostileServer server("no-starttls");
    RecordingSmtp smtp;
    smtp.useServer(server.port());
    smtp.setSslStartMode(2);
    smtp.message().from.assignString("a@x");
    smtp.message().recipients.setFromAddressList(RecipientList::kTo, "b@y");
    smtp.message().setBodyText("body\r\n", 6);
    ASSERT_EQ(smtp.runOperation(SmtpClient::kConnect), 0) << smtp.lastErrorText();
    bool noticed = false;
    for (const std::string& t : smtp.traces(mail_events::kTraceInfo))
        noticed = noticed || t == "The server does not offer STARTTLS (502 5.5.1 STARTTLS not offered); the "
                                  "session goes on without TLS, as no credentials are sent.";
    EXPECT_TRUE(noticed) << testing::PrintToString(smtp.traces(mail_events::kTraceInfo));
    ASSERT_EQ(smtp.runOperation(SmtpClient::kSend), 0) << smtp.lastErrorText();
    smtp.runOperation(SmtpClient::kDisconnect);
    const auto lines = server.lines();
    EXPECT_TRUE(anyStartsWith(lines, "b'MAIL")) << testing::PrintToString(lines);
    EXPECT_FALSE(anyStartsWith(lines, "b'AUTH")) << testing::PrintToString(lines);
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
