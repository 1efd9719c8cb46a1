// The e-mail client's TLS attempts against aiosmtpd with certificates of a test PKI whose root is in the
// collector's ROOT store: the attempt table and its per-host memory (counted in connections at the server),
// the debug level of the variants' expected handshake failures, a server that speaks only TLS 1.1, a scripted
// server that renegotiates as it takes the mail, and accept_any_ssl_cert with its debug line (without it,
// event 500 names the refused certificate with its cause).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "collector/actions/email_client.h"
#include "common/logging_file.h"
#include "components/api/exports.h"
#include "platform/win32/crypt.h"
#include "platform/win32/crypt_chain.h"
#include "tests/actions/action_test_support.h"
#include "tests/components/security/tls_client_fixture.h"
#include "tests/support/files.h"
#include "tests/support/home_test.h"
#include "tests/support/smtp_peer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_pki.h"
#include "tests/support/trusted_root.h"

namespace dorvane::velmora::collector {
namespace {

using configuration::ActionConfig;
using configuration::SmtpServer;
using velmora_test::SmtpPeer;
using velmora_test::SmtpPeerOptions;

using velmora_test::readFile;

class EmailClientTlsTest : public velmora_test::HomeTest {
  protected:
    void SetUp() override {
        ASSERT_TRUE(velmora_test::trustOnlyFixtureRoot(pki_));
        _QuillnetSSL_HTMLMailerS_StaticInit(nullptr);
    }
    void TearDown() override {
        _QuillnetSSL_HTMLMailerS_StaticDestroy();
        win32::testing::setSystemTrustBundleEnabled(true);
    }
    // A peer with the leaf (and the intermediate) of `leaf`.
    SmtpPeerOptions tls(const std::string& leaf, bool starttls, bool tls11Only = false) {
        const std::string chain = dir_.file(leaf + "-chain.pem");
        std::ofstream(chain) << readFile(pki_.pem(leaf)) << readFile(pki_.pem("inter"));
        SmtpPeerOptions o;
        o.starttls = starttls;
        o.implicitTls = !starttls;
        o.certFile = chain;
        o.keyFile = pki_.key(leaf);
        o.tls11Only = tls11Only;
        return o;
    }
    ActionConfig config(uint16_t port, bool acceptAny = false) {
        ActionConfig c = action_test::baseConfig(0, "Mail");
        c.tempDirectory = QString::fromStdString(dir_.path().string());
        c.accept_any_ssl_cert = acceptAny;
        auto s = std::make_shared<configuration::ActionSmtp>();
        s->SmtpSender = "Velmora";
        s->SmtpSenderEmail = "collector@ab.test";
        s->SmtpRecipients = "ann@ab.test";
        s->SmtpSubject = "Over TLS";
        SmtpServer server;
        server.host = "127.0.0.1";
        server.port = port;
        server.sslMode = 1;
        server.user = "user";
        server.password = "secret";
        s->servers = {server};
        c.smtpSettings = s;
        return c;
    }
    std::vector<std::string> events(int id) const {
        std::vector<std::string> out;
        std::ifstream in(home_ + "/eventlog/Application.jsonl");
        for (std::string line; std::getline(in, line);)
            if (line.find("\"id\":" + std::to_string(id) + ",") != std::string::npos) out.push_back(line);
        return out;
    }
    static void send(EmailClient& client, const std::string& text) {
        client.firstEnvelope() = action_test::envelope(1, {action_test::record(2, "System", 1, text)});
        client.formatter()->setEvent(client.firstEnvelope().eventlog(0));
        client.appendEventMessage("wks-1", client.formatter()->formatEvent());
        ASSERT_TRUE(client.submit()) << client.lastError();
    }

    velmora_test::TempDir dir_;
    velmora_test::TestPki pki_{dir_.path().string()};
};

TEST_F(EmailClientTlsTest, StartTlsServerConnectsWithAttemptTwoAndIsRememberedThere) {
    SmtpPeer peer(tls("ip", true));
    EmailClient client(nullptr);
    client.setConfig(config(peer.port()));
    // Attempts 0 and 1 (TLS from the first byte) fail their handshakes, attempt 2 (STARTTLS) connects.
    ASSERT_TRUE(client.connect()) << client.lastError();
    EXPECT_EQ(peer.connectionCount(), 3);
    send(client, "first");
    client.disconnect();
    // The next connect starts at attempt 2.
    ASSERT_TRUE(client.connect()) << client.lastError();
    EXPECT_EQ(peer.connectionCount(), 4);
    send(client, "second");
    client.disconnect();
    ASSERT_TRUE(peer.waitForMessages(2));
    EXPECT_EQ(peer.authResults(), (std::vector<std::string>{"LOGIN ok", "LOGIN ok"}));
    EXPECT_TRUE(events(500).empty());

    // The same host without TLS now: the remembered attempt 2 is past its only attempt, which still runs.
    SmtpPeer clear;
    ActionConfig plain = config(clear.port());
    plain.smtpSettings->servers[0].sslMode = 0;
    client.setConfig(plain);
    ASSERT_TRUE(client.connect()) << client.lastError();
    send(client, "clear");
    client.disconnect();
    EXPECT_TRUE(clear.waitForMessages(1));
}

// The failed handshakes of the variants that TLS from the connect tries on a server with STARTTLS only are
// expected: their lines are debug level 4, so a log at level 3 says nothing of them when the STARTTLS attempt
// then delivers. When every variant fails (a server with TLS 1.0 and 1.1 only), the last attempt's failure is
// the connect's and keeps its line at level 1.
TEST_F(EmailClientTlsTest, ExpectedHandshakeFailuresOfTheVariantsAreLoggedAtLevelFour) {
    struct Case {
        const char* name;
        bool tls11Only;
        bool connects;
        int threshold;
        std::vector<std::string> failures;  // the variants named by the log's failure lines, in order
    };
    const Case kCases[] = {
        {"STARTTLS only, level 3", false, true, 3, {}},
        {"STARTTLS only, level 4", false, true, 4, {"(TLS from the connect)", "(TLS from the connect)"}},
        {"no common protocol, level 1", true, false, 1, {"(STARTTLS)"}},
        {"no common protocol, level 4",
         true,
         false,
         4,
         {"(TLS from the connect)", "(TLS from the connect)", "(STARTTLS)", "(STARTTLS)"}},
    };
    logging::loggingMode = {true, false};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(home_ + "/logs");
        SmtpPeer peer(tls("ip", true, c.tls11Only));
        {
            logging::LoggingFile log;
            ASSERT_TRUE(log.openDebugLog(QString()));
            log.setThreshold(c.threshold);
            EmailClient client(&log);
            client.setConfig(config(peer.port()));
            EXPECT_EQ(client.connect(), c.connects) << client.lastError();
            if (c.connects) {
                send(client, "after two expected failures");
                client.disconnect();
            }
            log.close();
        }
        if (c.connects) {
            EXPECT_TRUE(peer.waitForMessages(1));
        }
        std::istringstream text(readFile(home_ + "/logs/vl_collector_svc_1.log"));
        std::vector<std::string> failures;
        for (std::string line; std::getline(text, line);) {
            if (line.find("Unable to connect to SMTP server due to error") == std::string::npos) continue;
            const size_t open = line.find(" (", line.find("127.0.0.1:"));
            failures.push_back(
                open == std::string::npos ? line : line.substr(open + 1, line.find(')', open) - open));
        }
        EXPECT_EQ(failures, c.failures);
    }
    logging::loggingMode = {};
}

// A client whose STARTTLS the server refuses once: the refusal's reply ends the refusing (the test removes
// the file the peer refuses while it exists), so the attempt after it connects.
class RefusedOnceClient : public EmailClient {
  public:
    explicit RefusedOnceClient(std::string refusing) : EmailClient(nullptr), refusing_(std::move(refusing)) {}
    int32_t FireTrace(components::api::HTMLMailerSTraceEventParams* e) override {
        if (e->Direction == 1 && e->Message != nullptr && std::string(e->Message).rfind("454", 0) == 0)
            std::filesystem::remove(refusing_);
        return EmailClient::FireTrace(e);
    }

  private:
    std::string refusing_;
};

// Every attempt on a TLS server is TLS, also one that repeats the variant that worked last time (attempts 1
// and 3 repeat 0 and 2 with older protocols) after the client served a server without TLS in between: the
// host remembered with attempt 3 gets STARTTLS again, and no login or mail in clear text.
TEST_F(EmailClientTlsTest, ARememberedVariantIsTlsAfterAServerWithoutTls) {
    const std::string refusing = dir_.file("refusing");
    std::ofstream(refusing) << "1";
    SmtpPeerOptions options = tls("ip", true);
    options.refuse = {"STARTTLS=454 4.7.0 TLS not available"};
    options.refusalsWhile = refusing;
    SmtpPeer peer(options);
    RefusedOnceClient client(refusing);
    client.setConfig(config(peer.port()));
    // Attempts 0 and 1 fail their handshakes, 2 meets the refusal, 3 connects with STARTTLS.
    ASSERT_TRUE(client.connect()) << client.lastError();
    EXPECT_EQ(peer.connectionCount(), 4);
    send(client, "first");
    client.disconnect();

    SmtpPeer clear;
    ActionConfig plain = config(clear.port());
    plain.smtpSettings->servers[0].sslMode = 0;
    client.setConfig(plain);
    ASSERT_TRUE(client.connect()) << client.lastError();
    send(client, "clear");
    client.disconnect();

    // Back to the TLS server: it starts at attempt 3, with STARTTLS.
    client.setConfig(config(peer.port()));
    ASSERT_TRUE(client.connect()) << client.lastError();
    EXPECT_EQ(peer.connectionCount(), 5);
    send(client, "second");
    client.disconnect();
    ASSERT_TRUE(peer.waitForMessages(2));
    // The third connect began with STARTTLS after its greeting, not with the login.
    const auto commands = peer.commands();
    const auto quit = std::find(commands.begin(), commands.end(), "QUIT");
    ASSERT_GE(commands.end() - quit, 3) << testing::PrintToString(commands);
    EXPECT_EQ(quit[1].rfind("EHLO ", 0), 0u) << testing::PrintToString(commands);
    EXPECT_EQ(quit[2], "STARTTLS") << testing::PrintToString(commands);
    EXPECT_EQ(peer.authResults(), (std::vector<std::string>{"LOGIN ok", "LOGIN ok"}));
}

TEST_F(EmailClientTlsTest, HandshakeFailuresAddNoFailureText) {
    // Only TLS 1.0 and 1.1: every attempt fails its handshake, even the two that offer the old protocols,
    // and no event says so.
    SmtpPeer peer(tls("ip", true, true));
    EmailClient client(nullptr);
    client.setConfig(config(peer.port()));
    EXPECT_FALSE(client.connect());
    EXPECT_EQ(peer.connectionCount(), 4);
    EXPECT_TRUE(peer.authResults().empty());
    EXPECT_TRUE(events(500).empty());
    // The failures set the host back to attempt 0.
    EXPECT_FALSE(client.connect());
    EXPECT_EQ(peer.connectionCount(), 8);
}

// A primary that accepts STARTTLS and then closes: each STARTTLS attempt there ends with the TLS layer's 276
// once the close is seen, nothing goes after STARTTLS, and the action goes on to the secondary, which takes
// the mail. The debug log has the primary's four failed attempts in their order before the secondary is
// tried; event 501 names the primary, and no event 500 follows (a failed handshake of a TLS variant is no
// reason of its own).
TEST_F(EmailClientTlsTest, APrimaryThatClosesAfterStartTlsHandsOverToTheSecondary) {
    logging::loggingMode = {true, false};
    const std::string chain = dir_.file("ip-chain.pem");
    std::ofstream(chain) << readFile(pki_.pem("ip")) << readFile(pki_.pem("inter"));
    tlsclienttest::ScriptServer primary("starttlsclose", chain, pki_.key("ip"));
    SmtpPeer secondary;
    ActionConfig settings = config(uint16_t(primary.port()));
    SmtpServer plain;
    plain.host = "127.0.0.1";
    plain.port = secondary.port();
    settings.smtpSettings->servers.push_back(plain);
    {
        logging::LoggingFile log;
        ASSERT_TRUE(log.openDebugLog(QString()));
        log.setThreshold(5);
        EmailClient client(&log);
        client.setConfig(settings);
        ASSERT_TRUE(client.connect()) << client.lastError();
        EXPECT_EQ(client.lastErrorCode(), EmailClient::kTlsHandshakeFailed) << client.lastError();
        send(client, "after the primary hung up");
        client.disconnect();
        log.close();
    }
    ASSERT_TRUE(secondary.waitForMessages(1));
    const std::string lines = primary.file("lines");
    size_t starttls = 0;
    for (size_t at = 0; (at = lines.find("clear STARTTLS\n", at)) != std::string::npos; ++at) ++starttls;
    EXPECT_EQ(starttls, 2u) << lines;
    for (const char* sent : {"tls ", "AUTH", "MAIL"}) EXPECT_EQ(lines.find(sent), std::string::npos) << lines;

    const std::string text = readFile(home_ + "/logs/vl_collector_svc_1.log");
    const std::string at = "127.0.0.1:" + std::to_string(primary.port());
    size_t from = 0;
    for (const std::string& attempt :
         {at + " (TLS from the connect)", at + " (TLS from the connect)", at + " (STARTTLS)",
          at + " (STARTTLS)", "Attempt connection to : 127.0.0.1:" + std::to_string(secondary.port())}) {
        from = text.find(attempt, from);
        ASSERT_NE(from, std::string::npos) << attempt << "\n" << text;
        ++from;
    }
    EXPECT_TRUE(events(500).empty());
    const auto handedOver = events(501);
    ASSERT_EQ(handedOver.size(), 1u);
    EXPECT_NE(handedOver[0].find("primary SMTP host (127.0.0.1@" + std::to_string(primary.port()) + ")"),
              std::string::npos)
        << handedOver[0];
    logging::loggingMode = {};
}

// A server with TLS from the connect that asks for a TLS 1.2 renegotiation at the end of the mail and writes
// its reply to the body in the same write, before the client's new hello: the e-mail is submitted once, the
// server stores it once, and no event 502 says it failed (so the action thread would not send it again).
TEST_F(EmailClientTlsTest, AServerThatRenegotiatesAtItsReplyGetsTheMailOnce) {
    const std::string chain = dir_.file("ip-chain.pem");
    std::ofstream(chain) << readFile(pki_.pem("ip")) << readFile(pki_.pem("inter"));
    tlsclienttest::ScriptServer server("replyinrenegotiation", chain, pki_.key("ip"));
    ActionConfig settings = config(uint16_t(server.port()));
    settings.smtpSettings->servers[0].user.clear();
    settings.smtpSettings->servers[0].password.clear();
    EmailClient client(nullptr);
    client.setConfig(settings);
    ASSERT_TRUE(client.connect()) << client.lastError();
    send(client, "mailed once");
    EXPECT_TRUE(client.lastError().empty()) << client.lastError();
    client.disconnect();
    ASSERT_TRUE(server.has("message-0-1")) << server.output();
    EXPECT_NE(server.file("message-0-1").find("mailed once"), std::string::npos);
    EXPECT_TRUE(server.has("renegotiated-0")) << server.output();
    EXPECT_TRUE(server.file("message-0-2").empty());
    EXPECT_TRUE(velmora_test::waitFor([&] { return server.file("served") == "1"; }, 10))
        << server.file("served");
    EXPECT_TRUE(events(502).empty());
}

TEST_F(EmailClientTlsTest, AMismatchIsReportedWithItsCauseUnlessAnyCertificateIsAccepted) {
    logging::loggingMode = {true, false};
    for (const bool acceptAny : {false, true}) {
        SCOPED_TRACE(acceptAny);
        std::filesystem::remove_all(home_ + "/logs");
        SmtpPeer peer(tls("mail", true));  // named mail.test, reached as 127.0.0.1
        const size_t eventsBefore = events(500).size();
        {
            logging::LoggingFile log;
            ASSERT_TRUE(log.openDebugLog(QString()));
            log.setThreshold(5);
            EmailClient client(&log);
            client.setConfig(config(peer.port(), acceptAny));
            EXPECT_EQ(client.connect(), acceptAny) << client.lastError();
            if (acceptAny) {
                send(client, "accepted");
                client.disconnect();
            }
            log.close();
        }
        EXPECT_EQ(peer.messageCount(), acceptAny ? 1 : 0);
        const std::string text = readFile(home_ + "/logs/vl_collector_svc_1.log");
        const size_t line = text.find("EmailClient::FireSSLServerAuthentication]");
        EXPECT_EQ(line != std::string::npos, acceptAny) << text;
        if (acceptAny) {
            EXPECT_NE(text.find("127.0.0.1: ", line), std::string::npos) << text;
        }
        // A refused certificate is a reason the administrator hears of, with the server and the cause; an
        // accepted one is none.
        const auto refused = events(500);
        ASSERT_EQ(refused.size(), eventsBefore + (acceptAny ? 0 : 1)) << text;
        if (!acceptAny) {
            EXPECT_NE(refused.back().find(
                          "127.0.0.1@" + std::to_string(peer.port()) +
                          " (Server certificate verification failed: certificate is for mail.test."),
                      std::string::npos)
                << refused.back();
        }
    }
    logging::loggingMode = {};
}

}  // namespace
}  // namespace dorvane::velmora::collector
