// Mail through every proxy tunnel to aiosmtpd: HTTP CONNECT through tinyproxy (without login and with Basic),
// Digest through squid (which checks the response over the URI "host:port"), SOCKS4 and SOCKS5 through dante,
// SOCKS5 with user and password through microsocks, and through the scripted proxy the cases no packaged
// proxy gives on demand: the server's greeting in the same write as the proxy's reply, bound addresses of
// every type, chunked, sized and bodiless challenges, and a reply cut short.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/components/mail/smtp_test_support.h"
#include "tests/support/proxy_peers.h"
#include "tests/support/smtp_peer.h"

using namespace dorvane::components;
using namespace velmora_test;

namespace {

struct Tunnel {
    int32_t type;
    int port;
    std::string user;
    std::string password;
};

// Sends one message through the tunnel: the operation's result; the client's error text in `text`.
int32_t sendThrough(const SmtpPeer& server, const Tunnel& tunnel, std::string* text = nullptr,
                    int32_t timeout = 20) {
    RecordingSmtp smtp;
    smtp.setTimeout(timeout);
    smtp.setFirewallType(tunnel.type);
    smtp.firewall()->setHost("127.0.0.1");
    smtp.firewall()->setPort(tunnel.port);
    smtp.firewall()->setUser(tunnel.user.c_str());
    smtp.firewall()->setPassword(tunnel.password.c_str());
    smtp.useServer(server.port());
    MailMessage& m = smtp.message();
    m.from.assignString("a@x");
    m.recipients.setFromAddressList(RecipientList::kTo, "b@y");
    m.subject.assignString("through the tunnel");
    m.setBodyText("Body\r\n", 6);
    const int32_t rc = smtp.runOperation(SmtpClient::kSend);
    if (text) *text = smtp.lastErrorText();
    return rc;
}

}  // namespace

TEST(SmtpTunnel, MailThroughThePackagedProxies) {
    MailModuleScope scope;
    SmtpPeer server;
    ASSERT_TRUE(server.running());
    ProxyPeer tinyproxy(ProxyPeer::Kind::Tinyproxy);
    ProxyPeer tinyproxyBasic(ProxyPeer::Kind::Tinyproxy, {"alice", "s3cret", {}});
    ProxyPeer squid(ProxyPeer::Kind::Squid, {"carol", "d1gest", {}});
    ProxyPeer dante(ProxyPeer::Kind::Dante);
    ProxyPeer microsocks(ProxyPeer::Kind::Microsocks, {"bob", "pw", {}});
    for (const ProxyPeer* p : {&tinyproxy, &tinyproxyBasic, &squid, &dante, &microsocks})
        ASSERT_TRUE(p->running());
    struct Case {
        const char* name;
        Tunnel tunnel;
    };
    const Case cases[] = {
        {"HTTP without login", {1, tinyproxy.port(), "", ""}},
        {"HTTP with Basic", {1, tinyproxyBasic.port(), "alice", "s3cret"}},
        {"HTTP with Digest", {6, squid.port(), "carol", "d1gest"}},
        {"SOCKS4", {2, dante.port(), "", ""}},
        {"SOCKS5", {3, dante.port(), "", ""}},
        {"SOCKS5 with login", {3, microsocks.port(), "bob", "pw"}},
    };
    int sent = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text;
        EXPECT_EQ(sendThrough(server, c.tunnel, &text), 0) << text << "\n" << squid.log();
        ASSERT_TRUE(server.waitForMessages(++sent));
        EXPECT_NE(server.messages().back().data.find("through the tunnel"), std::string::npos);
    }

    const Case refused[] = {
        {"Basic with a wrong password", {1, tinyproxyBasic.port(), "alice", "wrong"}},
        {"Digest with a wrong password", {6, squid.port(), "carol", "wrong"}},
        {"SOCKS5 with a wrong password", {3, microsocks.port(), "bob", "wrong"}},
    };
    // tinyproxy answers wrong credentials with 401 (and missing ones with 407).
    const char* texts[] = {"Firewall error. HTTP/1.0 401 Unauthorized.",
                           "Firewall error: 407 Proxy Authentication Required",
                           "firewall authentication failed: "};
    for (size_t i = 0; i < std::size(refused); ++i) {
        SCOPED_TRACE(refused[i].name);
        std::string text;
        EXPECT_EQ(sendThrough(server, refused[i].tunnel, &text), 118);
        EXPECT_EQ(text.rfind(texts[i], 0), 0u) << text;
    }
    EXPECT_EQ(server.messageCount(), sent);
}

TEST(SmtpTunnel, ScriptedProxyCases) {
    MailModuleScope scope;
    SmtpPeer server;
    ASSERT_TRUE(server.running());
    struct Case {
        const char* name;
        int32_t type;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"HTTP, greeting in the same write", 1, {"--same-write"}},
        {"Digest, greeting in the same write", 6, {"--scheme", "digest", "--same-write"}},
        {"Digest, chunked challenge", 6, {"--scheme", "digest", "--body", "chunked"}},
        {"Digest, bodiless challenge", 6, {"--scheme", "digest", "--body", "none"}},
        {"SOCKS5, bound IPv4, greeting in the same write", 3, {"--mode", "socks5", "--same-write"}},
        {"SOCKS5, bound name", 3, {"--mode", "socks5", "--bound", "3", "--same-write"}},
        {"SOCKS5, bound IPv6", 3, {"--mode", "socks5", "--bound", "4"}},
    };
    int sent = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProxyPeer proxy(ProxyPeer::Kind::Scripted, {"dave", "pa:ss", c.args});
        ASSERT_TRUE(proxy.running());
        std::string text;
        EXPECT_EQ(sendThrough(server, {c.type, proxy.port(), "dave", "pa:ss"}, &text), 0)
            << text << "\n"
            << proxy.log() << proxy.file("requests.log");
        ASSERT_TRUE(server.waitForMessages(++sent));
    }

    // A SOCKS5 reply cut short: the client waits and the connect ends with the Timeout.
    ProxyPeer shortReply(ProxyPeer::Kind::Scripted, {"", "", {"--mode", "socks5", "--short"}});
    std::string text;
    EXPECT_EQ(sendThrough(server, {3, shortReply.port(), "", ""}, &text, 2), 301) << text;
    // A refusal in the status line of a Digest tunnel.
    ProxyPeer forbidden(ProxyPeer::Kind::Scripted, {"", "", {"--status", "HTTP/1.1 403 Go away"}});
    EXPECT_EQ(sendThrough(server, {6, forbidden.port(), "u", "p"}, &text), 118);
    EXPECT_EQ(text, "Firewall error: 403 Go away");
    EXPECT_EQ(server.messageCount(), sent);
}
