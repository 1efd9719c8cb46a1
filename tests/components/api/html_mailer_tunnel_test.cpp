// HTMLMailerS mails through the proxy tunnels, set through the component's firewall properties (10 to 15):
// tinyproxy with and without Basic, squid with Digest, dante for SOCKS4 and SOCKS5, microsocks with a SOCKS5
// login, NTLM and Negotiate through the scripted proxy (gss-ntlmssp, and Kerberos in the realm of
// tests/support/kdc.h), and a SOCKS5 proxy taken from the user's Internet settings (written with
// velmora-reg); each mail reaches aiosmtpd. A refused login ends Send with 118 and the tunnel's text.

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/components/api/html_mailer_driver.h"
#include "tests/support/kdc.h"
#include "tests/support/proxy_peers.h"
#include "tests/support/scoped_home.h"
#include "tests/support/smtp_peer.h"
#include "tools/velmora-reg/reg_tool.h"

namespace {

using velmora_test::MailerDriver;
using velmora_test::N;
using velmora_test::ProxyPeer;
using velmora_test::SmtpPeer;

struct Tunnel {
    int32_t type;
    int port;
    std::string user;
    std::string password;
};

// One mail through the tunnel set on the properties: Send's result, the last error in `text`.
int32_t mailThrough(const SmtpPeer& server, const Tunnel& t, const std::string& subject, std::string* text) {
    // A fresh driver per mail, so no firewall setting carries over between calls.
    MailerDriver m;
    m.usePeer(server.port());
    // EXPECT rather than ASSERT, because gtest's fatal assertions only compile in functions that
    // return void.
    EXPECT_EQ(m.set(N::kFirewallType, t.type), 0);
    EXPECT_EQ(m.setText(N::kFirewallHost, "127.0.0.1"), 0);
    EXPECT_EQ(m.set(N::kFirewallPort, t.port), 0);
    EXPECT_EQ(m.setText(N::kFirewallUser, t.user), 0);
    EXPECT_EQ(m.setText(N::kFirewallPassword, t.password), 0);
    // Reading the host back confirms the property took the text before Send uses it.
    EXPECT_EQ(m.text(N::kFirewallHost), "127.0.0.1");
    EXPECT_EQ(m.setText(N::kFrom, "sender@velmora.test"), 0);
    EXPECT_EQ(m.setText(N::kSendTo, "ann@velmora.test"), 0);
    EXPECT_EQ(m.setText(N::kSubject, subject), 0);
    EXPECT_EQ(m.setText(N::kMessageText, "Through the proxy.\r\n"), 0);
    // The last error is copied after Send whatever the result, so on success `text` holds whatever
    // the driver reports then.
    const int32_t rc = m.call(N::kSend);
    *text = m.lastError();
    return rc;
}

// Waits until the peer holds count messages in total, then checks the subject of the newest one
// only. With count 3, that is the third mail.
bool delivered(const SmtpPeer& server, int count, const std::string& subject) {
    if (!server.waitForMessages(count)) return false;
    return server.messages().back().data.find("Subject: " + subject) != std::string::npos;
}

TEST(HtmlMailerTunnel, MailThroughEachProxyKind) {
    velmora_test::ScopedHome home;
    SmtpPeer server;
    ASSERT_TRUE(server.running());
    ProxyPeer tinyproxy(ProxyPeer::Kind::Tinyproxy);
    ProxyPeer tinyproxyBasic(ProxyPeer::Kind::Tinyproxy, {"alice", "s3cret", {}, {}});
    ProxyPeer squid(ProxyPeer::Kind::Squid, {"carol", "d1gest", {}, {}});
    ProxyPeer dante(ProxyPeer::Kind::Dante);
    ProxyPeer microsocks(ProxyPeer::Kind::Microsocks, {"bob", "pw", {}, {}});
    // All proxies must be up before any case runs.
    for (const ProxyPeer* p : {&tinyproxy, &tinyproxyBasic, &squid, &dante, &microsocks})
        ASSERT_TRUE(p->running());
    struct Case {
        const char* subject;
        Tunnel tunnel;
    };
    // Dante serves both the SOCKS4 case (type 2) and the SOCKS5 case (type 3) on one port.
    const Case cases[] = {
        {"HTTP CONNECT", {1, tinyproxy.port(), "", ""}},
        {"HTTP CONNECT with Basic", {1, tinyproxyBasic.port(), "alice", "s3cret"}},
        {"HTTP CONNECT with Digest", {6, squid.port(), "carol", "d1gest"}},
        {"SOCKS4", {2, dante.port(), "", ""}},
        {"SOCKS5", {3, dante.port(), "", ""}},
        {"SOCKS5 with login", {3, microsocks.port(), "bob", "pw"}},
    };
    // The number of successful mails so far, used by delivered to wait for each new one.
    int count = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.subject);
        std::string text;
        EXPECT_EQ(mailThrough(server, c.tunnel, c.subject, &text), 0) << text;
        EXPECT_TRUE(delivered(server, ++count, c.subject));
    }
    std::string text;
    // A wrong SOCKS5 password ends Send with 118, and the text only has to start with the tunnel's
    // prefix.
    EXPECT_EQ(mailThrough(server, {3, microsocks.port(), "bob", "wrong"}, "refused", &text), 118);
    EXPECT_EQ(text.rfind("firewall authentication failed: ", 0), 0u) << text;
    // A wrong Digest password also gives 118, this time with the proxy's exact 407 line.
    EXPECT_EQ(mailThrough(server, {6, squid.port(), "carol", "wrong"}, "refused", &text), 118);
    EXPECT_EQ(text, "Firewall error: 407 Proxy Authentication Required");
    // The two refused mails add nothing: the peer still holds only the six successful ones.
    EXPECT_EQ(server.messageCount(), count);
}

TEST(HtmlMailerTunnel, NtlmAndNegotiateThroughTheScriptedProxy) {
    velmora_test::ScopedHome home;
    // The realm is used in this process before checking that it is running.
    velmora_test::sharedKdc().useInThisProcess();
    ASSERT_TRUE(velmora_test::sharedKdc().running());
    velmora_test::TempDir dir;
    std::ofstream(dir.file("ntlm.users")) << "VELMORA:carol:carol-secret\n";
    SmtpPeer server;
    ASSERT_TRUE(server.running());
    struct Case {
        const char* subject;
        int32_t type;
        const char* scheme;
        const char* user;
        const char* password;
    };
    const Case cases[] = {
        {"NTLM tunnel", 4, "ntlm", "VELMORA\\carol", "carol-secret"},
        {"Negotiate tunnel", 5, "negotiate", "alice@VELMORA.TEST", "alice-secret"},
    };
    int count = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.subject);
        // Each scheme gets its own scripted proxy, chosen by --scheme, and the proxy log is
        // printed on failure.
        velmora_test::ProxyPeerOptions options;
        options.scriptArgs = {"--scheme", c.scheme, "--same-write"};
        // The same acceptor environment and NTLM user file the SMTP peer gets in the SSPI tests.
        options.environment = velmora_test::sharedKdc().acceptorEnvironment();
        options.environment.push_back("NTLM_USER_FILE=" + dir.file("ntlm.users"));
        ProxyPeer proxy(ProxyPeer::Kind::Scripted, options);
        ASSERT_TRUE(proxy.running());
        std::string text;
        EXPECT_EQ(mailThrough(server, {c.type, proxy.port(), c.user, c.password}, c.subject, &text), 0)
            << text << proxy.log();
        EXPECT_TRUE(delivered(server, ++count, c.subject));
    }
}

TEST(HtmlMailerTunnel, PropertiesAndAutoDetection) {
    velmora_test::ScopedHome home;
    {
        MailerDriver m;
        // Setting type 2 puts the port at 1080. A port set afterwards holds until the type is set
        // again, which restores 1080.
        EXPECT_EQ(m.set(N::kFirewallType, 2), 0);
        EXPECT_EQ(m.set(N::kFirewallPort, 1081), 0);
        EXPECT_EQ(m.get(N::kFirewallPort), 1081);
        EXPECT_EQ(m.set(N::kFirewallType, 2), 0);
        EXPECT_EQ(m.get(N::kFirewallPort), 1080);
    }
    SmtpPeer server;
    ProxyPeer dante(ProxyPeer::Kind::Dante);
    ASSERT_TRUE(server.running() && dante.running());
    std::istringstream in;
    std::ostringstream out, err;
    const std::string key = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
    // Writes ProxyEnable=1 under the user's Internet Settings through the velmora-reg tool.
    ASSERT_EQ(dorvane::velmora::regtool::runRegTool(
                  {"add", key, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "1", "/f"}, in, out, err, false),
              0);
    // ProxyServer lists an http entry on port 9 and a socks entry on dante's port. Auto-detection
    // must choose the socks entry.
    ASSERT_EQ(dorvane::velmora::regtool::runRegTool(
                  {"add", key, "/v", "ProxyServer", "/t", "REG_SZ", "/d",
                   "http=127.0.0.1:9;socks=127.0.0.1:" + std::to_string(dante.port()), "/f"},
                  in, out, err, false),
              0)
        << err.str();
    MailerDriver m;
    m.usePeer(server.port());
    EXPECT_EQ(m.set(N::kFirewallAutoDetect, 1), 0);
    EXPECT_EQ(m.get(N::kFirewallType), 3);
    EXPECT_EQ(m.text(N::kFirewallHost), "127.0.0.1");
    EXPECT_EQ(m.get(N::kFirewallPort), dante.port());
    EXPECT_EQ(m.setText(N::kFrom, "sender@velmora.test"), 0);
    EXPECT_EQ(m.setText(N::kSendTo, "ann@velmora.test"), 0);
    EXPECT_EQ(m.setText(N::kSubject, "detected"), 0);
    // No message text is set; the mail still has to go out through the detected SOCKS5 proxy.
    ASSERT_EQ(m.call(N::kSend), 0) << m.lastError();
    EXPECT_TRUE(delivered(server, 1, "detected"));
}

}  // namespace
