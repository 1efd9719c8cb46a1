// TLS through the proxy tunnels: the tunnel is negotiated in clear text first, then the TLS handshake (from
// the connect, or after STARTTLS) runs through it, with the server's certificate checked, to aiosmtpd
// speaking Python's ssl. Through dante (SOCKS5), tinyproxy (HTTP CONNECT) and squid (Digest).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "components/mail/mail_events.h"
#include "tests/components/mail/smtp_test_support.h"
#include "tests/components/security/tls_client_fixture.h"
#include "tests/support/proxy_peers.h"
#include "tests/support/smtp_peer.h"
#include "tests/support/trusted_root.h"

using namespace dorvane::components;
using namespace velmora_test;
namespace ev = dorvane::components::mail_events;

namespace {

// Fixture: the test PKI root is the trust anchor for each test, and a chain file (the "ip" leaf,
// then the intermediate) is written for every SMTP peer to present.
class SmtpTlsTunnelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(velmora_test::trustOnlyFixtureRoot(pki_));
        std::ifstream ip(pki_.pem("ip")), inter(pki_.pem("inter"));
        // Leaf first, intermediate after, so the peer sends the chain the client needs to reach
        // the fixture root; rdbuf copies each PEM file whole.
        std::ofstream(chain_) << ip.rdbuf() << inter.rdbuf();
    }
    // Turns the system trust bundle back on whatever the outcome, so later tests in the process do
    // not run with only the fixture root.
    void TearDown() override { win32::testing::setSystemTrustBundleEnabled(true); }

    ScopedHome home_;
    MailModuleScope scope_;
    TempDir dir_;
    // Built from dir_, which must be declared above it because members initialise in declaration
    // order; chain_ below depends on dir_ the same way.
    TestPki pki_{dir_.path().string()};
    std::string chain_ = dir_.file("ip-chain.pem");
};

TEST_F(SmtpTlsTunnelTest, HandshakeRunsThroughTheTunnel) {
    ProxyPeer dante(ProxyPeer::Kind::Dante);
    ProxyPeer tinyproxy(ProxyPeer::Kind::Tinyproxy);
    ProxyPeer squid(ProxyPeer::Kind::Squid, {"carol", "d1gest", {}, {}});
    ASSERT_TRUE(dante.running() && tinyproxy.running() && squid.running());
    struct Case {
        const char* name;
        // type is the firewall type: 3 for SOCKS5 (dante), 1 for HTTP CONNECT (tinyproxy), 6 for
        // Digest (squid).
        int32_t sslStartMode;  // 1 TLS from the connect, 2 STARTTLS
        int32_t type;
        int port;
    };
    const Case cases[] = {
        {"implicit TLS through SOCKS5", 1, 3, dante.port()},
        {"STARTTLS through SOCKS5", 2, 3, dante.port()},
        {"implicit TLS through HTTP CONNECT", 1, 1, tinyproxy.port()},
        {"STARTTLS through HTTP CONNECT with Digest", 2, 6, squid.port()},
        {"implicit TLS through HTTP CONNECT with Digest", 1, 6, squid.port()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SmtpPeerOptions options;
        // The peer offers STARTTLS only for mode 2 and speaks TLS from the connect only for mode
        // 1, matching the client's mode.
        options.starttls = c.sslStartMode == 2;
        options.implicitTls = c.sslStartMode == 1;
        options.certFile = chain_;
        options.keyFile = pki_.key("ip");
        SmtpPeer peer(options);
        ASSERT_TRUE(peer.running());
        RecordingSmtp smtp;
        smtp.setFirewallType(c.type);
        smtp.firewall()->setHost("127.0.0.1");
        smtp.firewall()->setPort(c.port);
        // The same credentials go to every tunnel; squid is the peer built with them.
        smtp.firewall()->setUser("carol");
        smtp.firewall()->setPassword("d1gest");
        smtp.useServer(peer.port());
        smtp.setSslStartMode(c.sslStartMode);
        MailMessage& m = smtp.message();
        m.from.assignString("a@x");
        m.recipients.setFromAddressList(RecipientList::kTo, "b@y");
        m.setBodyText("Secret body\r\n", 13);
        ASSERT_EQ(smtp.runOperation(SmtpClient::kSend), 0) << smtp.lastErrorText();
        ASSERT_EQ(peer.messageCount(), 1);
        EXPECT_NE(peer.messages()[0].data.find("Secret body"), std::string::npos);
        const auto auth = smtp.eventsOf(ev::kSslServerAuthentication);
        // One server-authentication event whose status (texts[2]) is "OK" shows the certificate
        // was checked once, through the tunnel, and passed.
        ASSERT_EQ(auth.size(), 1u);
        EXPECT_EQ(auth[0].texts.at(2), "OK");
    }
}

}  // namespace
