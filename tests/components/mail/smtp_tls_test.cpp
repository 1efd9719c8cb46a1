// The SMTP client's TLS modes: STARTTLS and TLS from the connect against aiosmtpd (Python's ssl), the choice
// of SSLStartMode as a table, a scripted server that slips a line in behind its STARTTLS reply, and the
// failures after which nothing of the mail goes out in clear text.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "components/mail/mail_events.h"
#include "tests/components/mail/smtp_test_support.h"
#include "tests/components/security/tls_client_fixture.h"
#include "tests/support/files.h"
#include "tests/support/smtp_peer.h"
#include "tests/support/trusted_root.h"

using namespace dorvane::components;
using namespace velmora_test;
namespace ev = dorvane::components::mail_events;

namespace {

TEST(SmtpTls, StartModeChoosesHowTlsStarts) {
    struct Case {
        int32_t mode;
        int32_t port;
        TlsStart start;
    };
    const Case kCases[] = {
        {0, 25, TlsStart::StartTls},    {0, 465, TlsStart::FromConnect}, {0, 587, TlsStart::FromConnect},
        {1, 25, TlsStart::FromConnect}, {1, 465, TlsStart::FromConnect}, {2, 465, TlsStart::StartTls},
        {2, 25, TlsStart::StartTls},    {3, 25, TlsStart::None},         {3, 465, TlsStart::None},
        {4, 25, TlsStart::Unchanged},   {-1, 465, TlsStart::Unchanged},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::to_string(c.mode) + " " + std::to_string(c.port));
        EXPECT_EQ(tlsStartFor(c.mode, c.port), c.start);
    }
}

class SmtpTlsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(velmora_test::trustOnlyFixtureRoot(pki_));
        std::ofstream(chain_) << read(pki_.pem("ip")) << read(pki_.pem("inter"));
    }
    void TearDown() override { win32::testing::setSystemTrustBundleEnabled(true); }
    static std::string read(const std::string& path) { return velmora_test::readFile(path); }
    static void prepare(RecordingSmtp& smtp, int port, int32_t mode) {
        smtp.useServer(port);
        smtp.setSslStartMode(mode);
        smtp.setHelloName("client.test");
        MailMessage& m = smtp.message();
        m.from.assignString("a@x");
        m.recipients.setFromAddressList(RecipientList::kTo, "b@y");
        m.subject.assignString("Over TLS");
        m.setBodyText("Secret body\r\n", 13);
    }
    static std::vector<std::string> texts(const RecordingSmtp& smtp, int32_t id) {
        std::vector<std::string> out;
        for (const auto& e : smtp.eventsOf(id)) out.push_back(e.texts.empty() ? "" : e.texts[0]);
        return out;
    }

    // The events that end a handshake, in order: the certificate event, the parameters report, the status
    // "SSL handshake complete." and the connected notice (which the plain connect gives too).
    static std::vector<std::string> handshakeEnds(const RecordingSmtp& smtp) {
        std::vector<std::string> out;
        for (const auto& e : smtp.events) {
            const std::string text = e.texts.empty() ? "" : e.texts[0];
            if (e.id == ev::kSslServerAuthentication) out.push_back("auth");
            if (e.id == ev::kSslStatus && text.rfind("Negotiated SSL parameters: ", 0) == 0)
                out.push_back("parameters");
            if (e.id == ev::kConnectionStatus && text == "SSL handshake complete.") out.push_back(text);
            if (e.id == ev::kTrace && e.numbers.at(0) == ev::kTraceInfo && text == "Connected.")
                out.push_back(text);
        }
        return out;
    }

    ScopedHome home_;
    MailModuleScope scope_;
    TempDir dir_;
    TestPki pki_{dir_.path().string()};
    std::string chain_ = dir_.file("ip-chain.pem");
};

TEST_F(SmtpTlsTest, EveryModeDeliversAMailWithTheServerChecked) {
    struct Case {
        const char* name;
        int32_t mode;
        bool starttls;  // the server's offer
        bool implicit;
        std::vector<std::string> opening;  // the first commands the server reads
    };
    const Case kCases[] = {
        {"STARTTLS", 2, true, false, {"EHLO client.test", "STARTTLS", "EHLO client.test", "RSET"}},
        {"implicit", 1, false, true, {"EHLO client.test", "RSET"}},
        {"by port, not 25", 0, false, true, {"EHLO client.test", "RSET"}},
        {"none", 3, false, false, {"EHLO client.test", "RSET"}},
    };
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.name);
        SmtpPeerOptions options;
        options.starttls = k.starttls;
        options.implicitTls = k.implicit;
        options.certFile = chain_;
        options.keyFile = pki_.key("ip");
        SmtpPeer peer(options);
        ASSERT_TRUE(peer.running());
        RecordingSmtp smtp;
        prepare(smtp, peer.port(), k.mode);
        ASSERT_EQ(smtp.runOperation(SmtpClient::kSend), 0) << smtp.lastErrorText();
        const auto messages = peer.messages();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_NE(messages[0].data.find("Secret body"), std::string::npos);
        const auto commands = peer.commands();
        ASSERT_GE(commands.size(), k.opening.size());
        EXPECT_EQ(std::vector<std::string>(commands.begin(), commands.begin() + long(k.opening.size())),
                  k.opening);
        const auto auth = smtp.eventsOf(ev::kSslServerAuthentication);
        const auto status = texts(smtp, ev::kSslStatus);
        if (k.starttls || k.implicit) {
            ASSERT_EQ(auth.size(), 1u);
            EXPECT_EQ(auth[0].texts.at(0), "CN=127.0.0.1");  // subject, issuer, status
            EXPECT_EQ(auth[0].texts.at(2), "OK");
            EXPECT_NE(std::find(status.begin(), status.end(), "Starting secure channel handshake."),
                      status.end());
            EXPECT_TRUE(smtp.eventsOf(ev::kError).empty());
        } else {
            EXPECT_TRUE(auth.empty());
            EXPECT_TRUE(status.empty());
        }
    }
}

// A line slipped in behind the STARTTLS reply, in the same write, is never read as the server's: the
// handshake runs on the bytes that follow, and the second EHLO gets the server's own reply.
TEST_F(SmtpTlsTest, TextBehindTheStartTlsReplyIsDropped) {
    tlsclienttest::ScriptServer server("starttls", chain_, pki_.key("ip"));
    RecordingSmtp smtp;
    prepare(smtp, server.port(), 2);
    ASSERT_EQ(smtp.runOperation(SmtpClient::kConnect), 0) << smtp.lastErrorText();
    EXPECT_STREQ(smtp.lastReply(), "250 AUTH PLAIN");
    const auto received = smtp.traces(ev::kTraceReceived);
    EXPECT_EQ(std::find(received.begin(), received.end(), "250 injected"), received.end());
    ASSERT_EQ(smtp.runOperation(SmtpClient::kDisconnect), 0);
    EXPECT_EQ(server.file("lines"),
              "clear EHLO client.test\nclear STARTTLS\ntls EHLO client.test\ntls QUIT\n");
}

// A server that accepts STARTTLS and closes the connection: the send ends with the TLS layer's 276 (no
// session can come), its error event followed by the failed connect's, the connection is closed, and nothing
// went to the server after STARTTLS but what the handshake sends: no credentials, no mail.
TEST_F(SmtpTlsTest, AServerThatClosesAfterAcceptingStartTlsEndsTheSend) {
    tlsclienttest::ScriptServer server("starttlsclose", chain_, pki_.key("ip"));
    RecordingSmtp smtp;
    prepare(smtp, server.port(), 2);
    smtp.setUser("user");
    smtp.setPassword("secret");
    smtp.setTimeout(120);
    EXPECT_EQ(smtp.runOperation(SmtpClient::kSend), 276) << smtp.lastErrorText();
    EXPECT_FALSE(smtp.isConnected());
    // The TLS layer's error, then the connected notice that ends the wait, which failed with its text.
    const auto errors = smtp.eventsOf(ev::kError);
    ASSERT_GE(errors.size(), 2u);
    EXPECT_EQ(errors[errors.size() - 2].numbers.at(0), 276);
    EXPECT_EQ(errors.back().numbers.at(0), kSmtpConnectionEvent);
    EXPECT_EQ(errors.back().texts.at(0), "Failed to connect: " + errors[errors.size() - 2].texts.at(0));
    EXPECT_TRUE(smtp.eventsOf(ev::kSslServerAuthentication).empty());
    const std::string lines = server.file("lines");
    EXPECT_EQ(lines.rfind("clear EHLO client.test\nclear STARTTLS\n", 0), 0u) << lines;
    for (const char* sent : {"tls ", "AUTH", "MAIL", "RCPT", "Secret body"})
        EXPECT_EQ(lines.find(sent), std::string::npos) << sent << "\n" << lines;
}

// A server that asks for a TLS 1.2 renegotiation as the STARTTLS handshake ends, in the same write, before
// its reply to EHLO: the EHLO waits for the new handshake, whose records the client reads while the command
// waits to go, as during the first handshake, so the session goes on at the server's pace and every
// connection delivers its mail. Each completed handshake ends as the first does: the server checked, the
// parameters, "SSL handshake complete." and the connected notice, the second of them inside the EHLO.
TEST_F(SmtpTlsTest, ARenegotiationBeforeTheReplyToEhloHoldsNothingUp) {
    tlsclienttest::ScriptServer server("renegotiate", chain_, pki_.key("ip"));
    for (int connection = 0; connection < 8; ++connection) {
        SCOPED_TRACE(connection);
        const std::string suffix = std::to_string(connection);
        RecordingSmtp smtp;
        prepare(smtp, server.port(), 2);
        smtp.setTimeout(10);
        ASSERT_EQ(smtp.runOperation(SmtpClient::kSend), 0) << smtp.lastErrorText() << server.output();
        const std::vector<std::string> ends = handshakeEnds(smtp);
        ASSERT_EQ(smtp.runOperation(SmtpClient::kDisconnect), 0) << smtp.lastErrorText();
        ASSERT_TRUE(server.has("message-" + suffix + "-1")) << server.output();
        EXPECT_NE(server.file("message-" + suffix + "-1").find("Secret body"), std::string::npos);
        EXPECT_TRUE(server.has("renegotiated-" + suffix)) << server.output();
        // The new handshake checked the server again.
        EXPECT_EQ(smtp.eventsOf(ev::kSslServerAuthentication).size(), 2u);
        EXPECT_EQ(ends, (std::vector<std::string>{"Connected.", "auth", "parameters",
                                                  "SSL handshake complete.", "Connected.", "auth",
                                                  "parameters", "SSL handshake complete.", "Connected."}));
    }
}

// A TLS 1.2 server that asks for a renegotiation while the mail goes and writes its reply to the body before
// the client's new hello, as TLS 1.2 lets it: the request in the same write as the reply, or as soon as the
// first line of the body came in. The reply is read as the data it is while the new handshake runs on the
// server's handshake records, so the mail is stored once and the send goes on to its QUIT once the new
// handshake is done. Several connections, so that the request and the body meet at different points.
TEST_F(SmtpTlsTest, AReplyWrittenBeforeTheNewHandshakeOfARenegotiationIsRead) {
    for (const char* scenario : {"replyinrenegotiation", "bodyinrenegotiation"}) {
        SCOPED_TRACE(scenario);
        tlsclienttest::ScriptServer server(scenario, chain_, pki_.key("ip"));
        for (int connection = 0; connection < 4; ++connection) {
            SCOPED_TRACE(connection);
            const std::string suffix = std::to_string(connection);
            RecordingSmtp smtp;
            prepare(smtp, server.port(), 1);
            smtp.setTimeout(20);
            ASSERT_EQ(smtp.runOperation(SmtpClient::kSend), 0) << smtp.lastErrorText() << server.output();
            // The send made its own connection, so it ended it too, once the new handshake was through.
            const auto received = smtp.traces(ev::kTraceReceived);
            ASSERT_GE(received.size(), 2u);
            EXPECT_EQ(std::vector<std::string>(received.end() - 2, received.end()),
                      (std::vector<std::string>{"250 kept", "221 bye"}));
            EXPECT_TRUE(smtp.eventsOf(ev::kError).empty());
            ASSERT_EQ(smtp.runOperation(SmtpClient::kDisconnect), 0) << smtp.lastErrorText();
            ASSERT_TRUE(server.has("renegotiated-" + suffix)) << server.output();
            EXPECT_NE(server.file("message-" + suffix + "-1").find("Secret body"), std::string::npos);
            EXPECT_TRUE(server.file("message-" + suffix + "-2").empty());
            // The new handshake checked the server again.
            EXPECT_EQ(smtp.eventsOf(ev::kSslServerAuthentication).size(), 2u);
        }
        // Each connection gave its commands once.
        std::istringstream lines(server.file("lines"));
        int data = 0;
        for (std::string line; std::getline(lines, line);) data += line == "DATA";
        EXPECT_EQ(data, 4) << server.file("lines");
    }
}

// A server that asks for a renegotiation as the STARTTLS handshake ends and never answers the new hello: the
// EHLO waits to go in wait passes while the handshake stands still, and the operation ends at the Timeout
// with 301 and "Timeout.", the reason its wait stopped, not as an interrupt. The server never sees the EHLO.
TEST_F(SmtpTlsTest, ARenegotiationTheServerDoesNotFinishEndsAtTheTimeout) {
    tlsclienttest::ScriptServer server("renegotiatestall", chain_, pki_.key("ip"));
    RecordingSmtp smtp;
    prepare(smtp, server.port(), 2);
    smtp.setTimeout(2);
    EXPECT_EQ(smtp.runOperation(SmtpClient::kSend), 301);
    EXPECT_STREQ(smtp.lastErrorText(), "Timeout.");
    EXPECT_EQ(server.file("lines"), "clear EHLO client.test\nclear STARTTLS\n");
    smtp.runOperation(SmtpClient::kDisconnect);
}

// A server whose first record after the handshake does not decrypt, in the same write as the handshake's end:
// the connection is reported made and is gone in the same pass, and the connect says so at once, with the
// TLS layer's reason, instead of waiting out its Timeout.
TEST_F(SmtpTlsTest, AConnectionLostAsItIsMadeEndsTheConnect) {
    tlsclienttest::ScriptServer server("corruptfirst", chain_, pki_.key("ip"));
    RecordingSmtp smtp;
    prepare(smtp, server.port(), 1);
    smtp.setTimeout(30);
    EXPECT_EQ(smtp.runOperation(SmtpClient::kConnect), 301);
    EXPECT_STREQ(
        smtp.lastErrorText(),
        "The connection was closed right after it was made: error decrypting data (error 0x8009030f).");
    EXPECT_FALSE(smtp.isConnected());
    const auto errors = smtp.eventsOf(ev::kError);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.front().numbers.at(0), 284);  // the record that did not decrypt
}

// A server whose TLS fails while the reply to MAIL is awaited: the send's text says the TLS layer's reason
// beside the lost connection, where a server that merely closes (with or without ending its TLS session
// first) keeps the plain text.
TEST_F(SmtpTlsTest, ATlsFailureDuringACommandSaysWhy) {
    struct Case {
        const char* scenario;
        const char* text;
    };
    const Case kCases[] = {
        {"alertonmail",
         "The connection was closed before the reply arrived: error decrypting data (error 0x80090326)."},
        {"closeonmail", "The connection was closed before the reply arrived."},
        {"notifyonmail", "The connection was closed before the reply arrived."},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.scenario);
        tlsclienttest::ScriptServer server(c.scenario, chain_, pki_.key("ip"));
        RecordingSmtp smtp;
        prepare(smtp, server.port(), 2);
        EXPECT_EQ(smtp.runOperation(SmtpClient::kSend), 301);
        EXPECT_STREQ(smtp.lastErrorText(), c.text) << server.output();
        EXPECT_TRUE(server.has("failed")) << server.output();
        EXPECT_FALSE(smtp.isConnected());
    }
}

TEST_F(SmtpTlsTest, NothingGoesOutInClearTextAfterATlsFailure) {
    // STARTTLS to a server whose certificate nobody trusts: the send ends before MAIL.
    {
        tlsclienttest::ScriptServer server("starttls", pki_.pem("self"), pki_.key("self"));
        RecordingSmtp smtp;
        prepare(smtp, server.port(), 2);
        EXPECT_EQ(smtp.runOperation(SmtpClient::kSend), 276);
        EXPECT_STREQ(smtp.lastErrorText(),
                     "Server certificate verification failed: certificate not issued by a trusted authority. "
                     "Connection aborted.");
        const auto status = texts(smtp, ev::kSslStatus);
        EXPECT_NE(std::find(status.begin(), status.end(),
                            "Server certificate verification failed. Aborting connection..."),
                  status.end());
        EXPECT_FALSE(smtp.isConnected());
        EXPECT_EQ(server.file("lines"), "clear EHLO client.test\nclear STARTTLS\n");
    }
    // TLS from the connect to a server that speaks clear text: its greeting is no record.
    {
        SmtpPeer peer;
        ASSERT_TRUE(peer.running());
        RecordingSmtp smtp;
        prepare(smtp, peer.port(), 1);
        EXPECT_EQ(smtp.runOperation(SmtpClient::kSend), 276);
        EXPECT_FALSE(smtp.isConnected());
        EXPECT_TRUE(peer.messages().empty());
        for (const auto& c : peer.commands()) EXPECT_EQ(c.find("MAIL"), std::string::npos) << c;
    }
}

}  // namespace
