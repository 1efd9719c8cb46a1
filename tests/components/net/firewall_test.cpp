// The proxy tunnels of the TCP client against an in-process scripted proxy: the exact request bytes of each
// kind, the refusals and failures with their texts, what follows a proxy's reply in the same write, the
// settings and the auto-detection from the current user's Internet settings (written with velmora-reg), and
// the trace without credentials. The HTTP tunnels with NTLM and Negotiate run here with a stand-in scheme
// (fixed tokens): their exchanges with real schemes are the security library's tests.

#include "components/net/firewall.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "components/net/tcp_client.h"
#include "components/runtime/config_request.h"
#include "net_test_support.h"
#include "tests/support/scoped_home.h"
#include "tools/velmora-reg/reg_tool.h"

namespace dorvane::components {
namespace {

using test::Listener;
using test::pumpUntil;
using test::readSome;
using test::writeAll;

class TunnelClient : public TcpClient {
  public:
    explicit TunnelClient(const Module* m) {
        setModule(m);
        initialise();
    }
    std::vector<int32_t> connected;
    std::vector<int32_t> disconnected;
    std::vector<std::pair<int32_t, std::string>> errors;
    std::vector<std::pair<std::string, int32_t>> statuses;
    std::vector<std::string> challenges;  // what the stand-in scheme was handed
    std::string data;

    void pump() { doEvents(); }
    int32_t config(const std::string& setting) {
        ConfigRequest r;
        r.parse(setting.c_str(), false);
        const char* answer = nullptr;
        return configure(r, &answer);
    }
    std::string query(const char* name) {
        ConfigRequest r;
        r.parse(name, true);
        const char* answer = nullptr;
        configure(r, &answer);
        return answer ? answer : "";
    }

  protected:
    int32_t onConnected(int32_t code) noexcept override {
        connected.push_back(code);
        return 0;
    }
    int32_t onDisconnected(int32_t code) noexcept override {
        disconnected.push_back(code);
        return 0;
    }
    int32_t onDataIn(const char* bytes, int32_t length, bool) noexcept override {
        data.append(bytes, size_t(length));
        return 0;
    }
    int32_t onError(int32_t code, const char* text) noexcept override {
        errors.emplace_back(code, text);
        return 0;
    }
    int32_t onReadyToSend() noexcept override { return 0; }
    int32_t onStatus(const char* text, int32_t code) noexcept override {
        statuses.emplace_back(text, code);
        return 0;
    }
    // A stand-in scheme: "first" for the first message, "answer" to a challenge.
    int32_t startTunnelAuth(const char*, const char*, const char*) noexcept override { return 0; }
    int32_t respondTunnelAuth(StringBuffer& out, const char*, const char*,
                              const char* challenge) noexcept override {
        challenges.emplace_back(challenge);
        out.assignString(*challenge ? "answer" : "first");
        return 0;
    }
};

std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out += char(v);
    return out;
}

// Reads n bytes from the peer while the client runs its passes.
std::string readPumping(TunnelClient& client, int peer, size_t n) {
    std::string got;
    pumpUntil([&] { client.pump(); },
              [&] {
                  got += readSome(peer, n - got.size(), 20);
                  return got.size() >= n;
              });
    return got;
}

const std::string kLoopback = bytes({127, 0, 0, 1});
const std::string kPort25 = bytes({0, 25});
const std::string kSocks5Ok = bytes({5, 0, 0, 1, 10, 0, 0, 1, 0x12, 0x34});

// One scripted exchange: the bytes the client must send at each step and the proxy's answer to them.
struct Step {
    std::string expect;
    std::string reply;
};

struct Exchange {
    const char* name;
    int32_t type;
    std::string host;
    const char* user;
    const char* password;
    std::vector<Step> steps;
    int32_t connected;           // the code of the connected event
    const char* text;            // the error text after a failure
    std::string delivered = {};  // what reaches the data event afterwards
    bool openAfter = false;      // a refusal in an HTTP status line leaves the proxy connection open
    const char* eol = "";
};

class ScriptedProxy {
  public:
    explicit ScriptedProxy(TunnelClient& client) : client_(client) {}
    ~ScriptedProxy() {
        if (peer_ >= 0) ::close(peer_);
    }
    // Connects the client and plays the steps, then waits for the connected event; a failure is recorded
    // when a request differs.
    void play(const Exchange& c) {
        run(c);
        if (::testing::Test::HasFatalFailure()) return;
        ASSERT_TRUE(pumpUntil([&] { client_.pump(); }, [&] { return !client_.connected.empty(); }));
    }
    // Connects the client and plays the steps only.
    void run(const Exchange& c) {
        client_.setFirewallType(c.type);
        client_.firewall()->setHost("127.0.0.1");
        client_.firewall()->setPort(listener_.port());
        client_.firewall()->setUser(c.user);
        client_.firewall()->setPassword(c.password);
        client_.setRemoteHost(c.host.c_str());
        client_.setRemotePort(25);
        client_.setEol(c.eol, int32_t(std::strlen(c.eol)));
        ASSERT_EQ(client_.connect(), 0);
        peer_ = listener_.accept();
        for (const auto& step : c.steps) {
            std::string got;
            ASSERT_TRUE(pumpUntil([&] { client_.pump(); },
                                  [&] {
                                      got += readSome(peer_, step.expect.size() - got.size(), 20);
                                      return got.size() >= step.expect.size() || !client_.connected.empty();
                                  }));
            ASSERT_EQ(got, step.expect);
            if (step.expect.empty())
                for (int i = 0; i < 5; ++i) client_.pump();  // the reply before this one is taken first
            writeAll(peer_, step.reply);
        }
    }
    int peer() const { return peer_; }
    // The proxy ends the connection (its side only: the client learns it from the socket).
    void closePeer() {
        ::close(peer_);
        peer_ = -1;
    }
    int port() const { return listener_.port(); }

  private:
    TunnelClient& client_;
    Listener listener_;
    int peer_ = -1;
};

std::string connectLine(const std::string& extra = "") {
    return "CONNECT 127.0.0.1:25 HTTP/1.0\r\n" + extra + "\r\n";
}
const std::string kAuthLine = "Proxy-Authorization: NTLM first\r\nProxy-Connection: Keep-Alive\r\n";
const std::string kAnswerLine = "Proxy-Authorization: NTLM answer\r\nProxy-Connection: Keep-Alive\r\n";
const std::string kDigestFirst =
    "Host: 127.0.0.1:25\r\nContent-Length: 0\r\nProxy-Connection: Keep-Alive\r\nPragma: no-cache\r\n";

TEST(Firewall, ExchangesByteForByte) {
    test::ModuleScope scope;
    const Exchange cases[] = {
        {"HTTP without login",
         1,
         "127.0.0.1",
         "",
         "",
         {{connectLine(), "HTTP/1.0 200 Connection established\r\n\r\n220 greeting\r\n"}},
         0,
         "",
         "220 greeting\r\n"},
        {"HTTP with Basic",
         1,
         "127.0.0.1",
         "alice",
         "s3cret",
         {{connectLine("Proxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n"), "HTTP/1.1 200 OK\n\n"}},
         0,
         ""},
        {"HTTP with a user alone",
         1,
         "127.0.0.1",
         "alice",
         "",
         {{connectLine("Proxy-Authorization: Basic YWxpY2U6\r\n"), "HTTP/1.0 200 OK\r\nVia: x\r\n\r\n"}},
         0,
         ""},
        {"HTTP reply in pieces",
         1,
         "127.0.0.1",
         "",
         "",
         {{connectLine(), "HTTP/1.0 200"}, {"", " OK\r\n\r"}, {"", "\nxy"}},
         0,
         "",
         "xy"},
        {"SOCKS4 with user",
         2,
         "127.0.0.1",
         "bob",
         "pw",
         {{bytes({4, 1}) + kPort25 + kLoopback + "bob" + bytes({0}),
           bytes({0, 90, 0, 0, 0, 0, 0, 0}) + "220 hi"}},
         0,
         "",
         "220 hi"},
        {"SOCKS5 without login",
         3,
         "127.0.0.1",
         "",
         "",
         {{bytes({5, 1, 0}), bytes({5, 0})}, {bytes({5, 1, 0, 1}) + kLoopback + kPort25, kSocks5Ok + "data"}},
         0,
         "",
         "data"},
        {"SOCKS5 with a user alone offers no login",
         3,
         "127.0.0.1",
         "bob",
         "",
         {{bytes({5, 1, 0}), bytes({5, 0})}, {bytes({5, 1, 0, 1}) + kLoopback + kPort25, kSocks5Ok}},
         0,
         ""},
        {"SOCKS5 with login",
         3,
         "127.0.0.1",
         "bob",
         "pw",
         {{bytes({5, 2, 0, 2}), bytes({5, 2})},
          {bytes({1, 3}) + "bob" + bytes({2}) + "pw", bytes({1, 0})},
          {bytes({5, 1, 0, 1}) + kLoopback + kPort25, kSocks5Ok}},
         0,
         ""},
        {"SOCKS5 name for the proxy, bound name",
         3,
         "*mail.example",
         "",
         "",
         {{bytes({5, 1, 0}), bytes({5, 0})},
          {bytes({5, 1, 0, 3, 12}) + "mail.example" + kPort25,
           bytes({5, 0, 0, 3, 5}) + "proxy" + bytes({0, 80}) + "after"}},
         0,
         "",
         "after"},
        {"SOCKS5 bound IPv6 address",
         3,
         "127.0.0.1",
         "",
         "",
         {{bytes({5, 1, 0}), bytes({5, 0})},
          {bytes({5, 1, 0, 1}) + kLoopback + kPort25,
           bytes({5, 0, 0, 4}) + std::string(15, '\0') + bytes({1, 0, 80}) + "v6"}},
         0,
         "",
         "v6"},
        {"NTLM, chunked challenge",
         4,
         "127.0.0.1",
         "u",
         "p",
         {{connectLine(kAuthLine),
           "HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM Q0hBTA==\r\nProxy-Authenticate: Basic realm=x\r\n"
           "Transfer-Encoding: chunked\r\n\r\n5\r\nab\r\nc\r\n3\r\nxyz\r\n0\r\n\r\n"},
          {connectLine(kAnswerLine), "HTTP/1.1 200 Connection established\r\nVia: p\r\n\r\n220 ready\r\n"}},
         0,
         "",
         "220 ready",
         false,
         "\r\n"},
        {"NTLM, bodiless challenge",
         4,
         "127.0.0.1",
         "u",
         "p",
         {{connectLine(kAuthLine), "HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM Q0hBTA==\r\n\r\n"},
          {connectLine(kAnswerLine), "HTTP/1.0 200 OK\r\n\r\n"}},
         0,
         ""},
        {"Negotiate, a body without a line break",
         5,
         "127.0.0.1",
         "u",
         "p",
         {{connectLine("Proxy-Authorization: Negotiate first\r\nProxy-Connection: Keep-Alive\r\n"),
           "HTTP/1.1 407 Auth\r\nContent-Length: 6\r\nProxy-Authenticate: Negotiate YWJj\r\n\r\ndenied"},
          {connectLine("Proxy-Authorization: Negotiate answer\r\nProxy-Connection: Keep-Alive\r\n"),
           "HTTP/1.0 200 OK\r\n\r\nrest"}},
         0,
         "",
         "rest"},
        {"Negotiate accepted at once",
         5,
         "127.0.0.1",
         "u",
         "p",
         {{connectLine("Proxy-Authorization: Negotiate first\r\nProxy-Connection: Keep-Alive\r\n"),
           "HTTP/1.1 200 OK\r\nProxy-Authenticate: Negotiate b2s=\r\n\r\n220 go\r\n"}},
         0,
         "",
         "220 go",
         false,
         "\r\n"},
        {"Digest, first request",
         6,
         "127.0.0.1",
         "u",
         "p",
         {{connectLine(kDigestFirst), "HTTP/1.0 200 Connection established\r\n\r\n"}},
         118,
         "Firewall error: 200 Connection established",
         "",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TunnelClient client(scope.get());
        ScriptedProxy proxy(client);
        proxy.play(c);
        if (HasFatalFailure()) return;
        ASSERT_EQ(client.connected, std::vector<int32_t>{c.connected});
        if (c.connected == 0) {
            EXPECT_TRUE(client.errors.empty());
            EXPECT_FALSE(client.isNegotiating());
            EXPECT_STREQ(client.eol(), c.eol);  // the client's own EOL is back
            if (!c.delivered.empty()) {
                EXPECT_TRUE(pumpUntil([&] { client.pump(); }, [&] { return client.data == c.delivered; }))
                    << client.data;
            }
            writeAll(proxy.peer(), std::string("later") + c.eol);
            EXPECT_TRUE(
                pumpUntil([&] { client.pump(); }, [&] { return client.data == c.delivered + "later"; }));
        } else {
            EXPECT_STREQ(client.lastErrorText(), c.text);
            EXPECT_EQ(client.isConnected(), c.openAfter);
        }
        if (c.type == 4) {
            EXPECT_EQ(client.challenges, (std::vector<std::string>{"", "Q0hBTA=="}));
        }
        ASSERT_GE(client.statuses.size(), 1u);
        EXPECT_EQ(client.statuses[0], (std::pair<std::string, int32_t>{"Firewall connection complete.", 0}));
    }
}

TEST(Firewall, FailuresReportTheirTextTwice) {
    test::ModuleScope scope;
    const std::string socks5Connect = bytes({5, 1, 0, 1}) + kLoopback + kPort25;
    const std::string socks4Request = bytes({4, 1}) + kPort25 + kLoopback + bytes({0});
    std::vector<Exchange> cases = {
        {"SOCKS4 91",
         2,
         "127.0.0.1",
         "",
         "",
         {{socks4Request, bytes({0, 91, 0, 0, 0, 0, 0, 0})}},
         118,
         "firewall request rejected or failed"},
        {"SOCKS4 92",
         2,
         "127.0.0.1",
         "",
         "",
         {{socks4Request, bytes({0, 92, 0, 0, 0, 0, 0, 0})}},
         118,
         "firewall request rejected because identd is not available"},
        {"SOCKS4 93",
         2,
         "127.0.0.1",
         "",
         "",
         {{socks4Request, bytes({0, 93, 0, 0, 0, 0, 0, 0})}},
         118,
         "firewall request rejected because identd reports different user"},
        {"SOCKS4 other",
         2,
         "127.0.0.1",
         "",
         "",
         {{socks4Request, bytes({0, 200, 0, 0, 0, 0, 0, 0})}},
         118,
         "unknown firewall error: -56"},
        {"SOCKS5 no method",
         3,
         "127.0.0.1",
         "",
         "",
         {{bytes({5, 1, 0}), bytes({5, 255})}},
         118,
         "no acceptable firewall authentication methods"},
        {"SOCKS5 unknown method",
         3,
         "127.0.0.1",
         "",
         "",
         {{bytes({5, 1, 0}), bytes({5, 1})}},
         118,
         "unknown firewall authentication method"},
        {"SOCKS5 login refused",
         3,
         "127.0.0.1",
         "bob",
         "pw",
         {{bytes({5, 2, 0, 2}), bytes({5, 2})}, {bytes({1, 3}) + "bob" + bytes({2}) + "pw", bytes({1, 7})}},
         118,
         "firewall authentication failed: 7"},
        {"HTTP 403",
         1,
         "127.0.0.1",
         "",
         "",
         {{connectLine(), "HTTP/1.0 403 Forbidden\r\n\r\n"}},
         118,
         "Firewall error. HTTP/1.0 403 Forbidden.",
         "",
         true},
        {"HTTP reply without end",
         1,
         "127.0.0.1",
         "",
         "",
         {{connectLine(), std::string(70000, 'x')}},
         118,
         "Firewall error: the proxy's reply is too long."},
        {"HTTP garbage",
         1,
         "127.0.0.1",
         "",
         "",
         {{connectLine(), "garbage, not HTTP\r\n"}},
         118,
         "Firewall error. garbage, not HTTP.",
         "",
         true},
        {"NTLM answered 200 at once",
         4,
         "127.0.0.1",
         "u",
         "p",
         {{connectLine(kAuthLine), "HTTP/1.0 200 Connection established\r\n\r\n"}},
         118,
         "Firewall error: 200 Connection established",
         "",
         true},
        {"NTLM garbage status",
         4,
         "127.0.0.1",
         "u",
         "p",
         {{connectLine(kAuthLine), "nonsense\r\n"}},
         118,
         "Firewall error:  ",
         "",
         true},
        {"NTLM refused after the answer",
         4,
         "127.0.0.1",
         "u",
         "p",
         {{connectLine(kAuthLine), "HTTP/1.0 407 No\r\nProxy-Authenticate: NTLM Q0hBTA==\r\n\r\n"},
          {connectLine(kAnswerLine), "HTTP/1.0 407 Proxy Authentication Required\r\n\r\n"}},
         118,
         "Firewall error: 407 Proxy Authentication Required",
         "",
         true},
        {"SOCKS5 name of 256 bytes",
         3,
         "*" + std::string(256, 'n'),
         "",
         "",
         {},
         118,
         "RemoteHost name too long for a SOCKS5 firewall (at most 255 bytes)."},
        {"SOCKS4 target not found", 2, "no-such-host.invalid", "", "", {}, 118, ""},
        {"type 7", 7, "127.0.0.1", "", "", {}, 118, "Unknown FirewallType."},
    };
    const char* kSocks5Texts[] = {"general SOCKS server failure", "connection not allowed by ruleset",
                                  "network unreachable",          "host unreachable",
                                  "connection refused",           "TTL expired",
                                  "command not supported",        "address type not supported"};
    for (int code = 1; code <= 8; ++code)
        cases.push_back({kSocks5Texts[code - 1],
                         3,
                         "127.0.0.1",
                         "",
                         "",
                         {{bytes({5, 1, 0}), bytes({5, 0})}, {socks5Connect, bytes({5, code, 0, 1})}},
                         118,
                         kSocks5Texts[code - 1]});
    cases.push_back({"SOCKS5 reply 9",
                     3,
                     "127.0.0.1",
                     "",
                     "",
                     {{bytes({5, 1, 0}), bytes({5, 0})}, {socks5Connect, bytes({5, 9})}},
                     118,
                     "unknown firewall error: 9"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TunnelClient client(scope.get());
        ScriptedProxy proxy(client);
        proxy.play(c);
        if (HasFatalFailure()) return;
        EXPECT_EQ(client.connected, std::vector<int32_t>{118});
        ASSERT_EQ(client.errors.size(), 1u);
        EXPECT_EQ(client.errors[0].first, 118);
        if (std::string(c.name) == "SOCKS4 target not found") {
            EXPECT_NE(std::string(client.lastErrorText()).find("[11001]"), std::string::npos)
                << client.lastErrorText();
        } else {
            EXPECT_STREQ(client.lastErrorText(), c.text);
        }
        EXPECT_EQ(client.isConnected(), c.openAfter);
        EXPECT_FALSE(client.isNegotiating());
        EXPECT_STREQ(client.eol(), "");  // the tunnel's "\r\n" never outlives the negotiation
        if (c.steps.empty()) {
            EXPECT_EQ(readSome(proxy.peer(), 1, 100), "");  // nothing was sent
        }
    }
}

TEST(Firewall, NegotiationHoldsTheApplicationBack) {
    test::ModuleScope scope;
    TunnelClient client(scope.get());
    Listener listener;
    client.setFirewallType(3);
    client.firewall()->setHost("127.0.0.1");
    client.firewall()->setPort(listener.port());
    client.setRemoteHost("127.0.0.1");
    client.setRemotePort(25);
    client.setAcceptData(false);  // a tunnel reads its proxy anyway
    ASSERT_EQ(client.connect(), 0);
    const int peer = listener.accept();
    ASSERT_TRUE(pumpUntil([&] { client.pump(); }, [&] { return client.isNegotiating(); }));
    EXPECT_EQ(client.send("x", 1), 10057);
    EXPECT_EQ(readPumping(client, peer, 3), bytes({5, 1, 0}));
    writeAll(peer, bytes({5, 0}));
    EXPECT_EQ(readPumping(client, peer, 10), bytes({5, 1, 0, 1}) + kLoopback + kPort25);
    // A reply cut short waits for the rest, reading nothing beyond what arrived.
    writeAll(peer, bytes({5, 0, 0, 1, 10, 0}));
    for (int i = 0; i < 20; ++i) client.pump();
    EXPECT_TRUE(client.connected.empty());
    EXPECT_TRUE(client.isNegotiating());
    writeAll(peer, bytes({0, 1, 0, 25}) + "held");
    ASSERT_TRUE(pumpUntil([&] { client.pump(); }, [&] { return !client.connected.empty(); }));
    EXPECT_EQ(client.connected[0], 0);
    EXPECT_EQ(client.send("x", 1), 0);
    for (int i = 0; i < 10; ++i) client.pump();
    EXPECT_EQ(client.data, "");  // AcceptData is off again for the application
    client.setAcceptData(true);
    EXPECT_TRUE(pumpUntil([&] { client.pump(); }, [&] { return client.data == "held"; })) << client.data;
    EXPECT_EQ(readSome(peer, 1), "x");
    ::close(peer);
    ASSERT_TRUE(pumpUntil([&] { client.pump(); }, [&] { return !client.disconnected.empty(); }));
    EXPECT_EQ(client.statuses.back(), (std::pair<std::string, int32_t>{"Firewall host disconnected.", 0}));
}

TEST(Firewall, CloseDuringNegotiationGivesTheEolBack) {
    test::ModuleScope scope;
    TunnelClient client(scope.get());
    Listener listener;
    client.setFirewallType(6);
    client.firewall()->setHost("127.0.0.1");
    client.firewall()->setPort(listener.port());
    client.setRemoteHost("127.0.0.1");
    client.setRemotePort(25);
    client.setSplitCrlf(true);
    ASSERT_EQ(client.connect(), 0);
    const int peer = listener.accept();
    EXPECT_EQ(readPumping(client, peer, connectLine(kDigestFirst).size()), connectLine(kDigestFirst));
    writeAll(peer, "HTTP/1.0 407 Auth\r\nContent-Length: 10\r\n\r\nabc");
    for (int i = 0; i < 10; ++i) client.pump();
    ::close(peer);
    ASSERT_TRUE(pumpUntil([&] { client.pump(); }, [&] { return !client.disconnected.empty(); }));
    EXPECT_EQ(client.connected, std::vector<int32_t>{118});
    EXPECT_TRUE(client.splitCrlf());
    EXPECT_STREQ(client.eol(), "\r\n");
    EXPECT_FALSE(client.isNegotiating());
}

// A proxy that ends the connection before the tunnel stands, silently or in the middle of a reply, in every
// kind: the connect settles at once as failed (the error event and the connected event with 118 and the
// text), then the disconnected event follows. The owner's own close while negotiating reports no connect.
TEST(Firewall, ProxyClosingDuringNegotiationFailsTheConnect) {
    test::ModuleScope scope;
    const char* kText = "Firewall error: the proxy closed the connection during negotiation.";
    const std::string socks4Request = bytes({4, 1}) + kPort25 + kLoopback + bytes({0});
    const std::string socks5Connect = bytes({5, 1, 0, 1}) + kLoopback + kPort25;
    const std::string negotiateFirst =
        connectLine("Proxy-Authorization: Negotiate first\r\nProxy-Connection: Keep-Alive\r\n");
    const Exchange cases[] = {
        {"HTTP, closed at once", 1, "127.0.0.1", "", "", {}, 118, kText},
        {"HTTP, half a status line",
         1,
         "127.0.0.1",
         "",
         "",
         {{connectLine(), "HTTP/1.0 200 Conn"}},
         118,
         kText},
        {"HTTP, a head without its end",
         1,
         "127.0.0.1",
         "",
         "",
         {{connectLine(), "HTTP/1.0 200 OK\r\nVia: x\r\n"}},
         118,
         kText},
        {"SOCKS4, closed at once", 2, "127.0.0.1", "", "", {}, 118, kText},
        {"SOCKS4, half a reply", 2, "127.0.0.1", "", "", {{socks4Request, bytes({0, 90, 0})}}, 118, kText},
        {"SOCKS5, closed at once", 3, "127.0.0.1", "", "", {}, 118, kText},
        {"SOCKS5, half a method reply", 3, "127.0.0.1", "", "", {{bytes({5, 1, 0}), bytes({5})}}, 118, kText},
        {"SOCKS5, no connect reply",
         3,
         "127.0.0.1",
         "",
         "",
         {{bytes({5, 1, 0}), bytes({5, 0})}, {socks5Connect, ""}},
         118,
         kText},
        {"SOCKS5, half a login reply",
         3,
         "127.0.0.1",
         "bob",
         "pw",
         {{bytes({5, 2, 0, 2}), bytes({5, 2})}, {bytes({1, 3}) + "bob" + bytes({2}) + "pw", bytes({1})}},
         118,
         kText},
        {"SOCKS5, half a connect reply",
         3,
         "127.0.0.1",
         "",
         "",
         {{bytes({5, 1, 0}), bytes({5, 0})}, {socks5Connect, bytes({5, 0, 0, 1, 10})}},
         118,
         kText},
        {"NTLM, closed at once", 4, "127.0.0.1", "u", "p", {}, 118, kText},
        {"NTLM, half a challenge",
         4,
         "127.0.0.1",
         "u",
         "p",
         {{connectLine(kAuthLine), "HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM Q0hB"}},
         118,
         kText},
        {"NTLM, no answer to the authorised request",
         4,
         "127.0.0.1",
         "u",
         "p",
         {{connectLine(kAuthLine), "HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM Q0hBTA==\r\n\r\n"},
          {connectLine(kAnswerLine), ""}},
         118,
         kText},
        {"Negotiate, half a status line",
         5,
         "127.0.0.1",
         "u",
         "p",
         {{negotiateFirst, "HTTP/1.1 40"}},
         118,
         kText},
        {"Digest, closed at once", 6, "127.0.0.1", "u", "p", {}, 118, kText},
        {"Digest, in the challenge's body",
         6,
         "127.0.0.1",
         "u",
         "p",
         {{connectLine(kDigestFirst), "HTTP/1.0 407 Auth\r\nContent-Length: 10\r\n\r\nabc"}},
         118,
         kText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TunnelClient client(scope.get());
        ScriptedProxy proxy(client);
        proxy.run(c);
        if (HasFatalFailure()) return;
        for (int i = 0; i < 5; ++i) client.pump();  // what the proxy sent is read before it closes
        EXPECT_TRUE(client.connected.empty());
        proxy.closePeer();
        ASSERT_TRUE(pumpUntil([&] { client.pump(); }, [&] { return !client.disconnected.empty(); }));
        EXPECT_EQ(client.connected, std::vector<int32_t>{c.connected});
        EXPECT_EQ(client.errors, (std::vector<std::pair<int32_t, std::string>>{{118, c.text}}));
        EXPECT_STREQ(client.lastErrorText(), c.text);
        EXPECT_EQ(client.disconnected.size(), 1u);
        EXPECT_FALSE(client.isConnected());
        EXPECT_FALSE(client.isNegotiating());
        EXPECT_STREQ(client.eol(), "");  // the tunnel's "\r\n" never outlives the negotiation
        EXPECT_EQ(client.statuses.back().first, "Firewall host disconnected.");
    }

    // The owner closes while the proxy's reply is awaited (a wait it stopped): nothing settles the connect.
    TunnelClient client(scope.get());
    ScriptedProxy proxy(client);
    proxy.run({"owner closes", 3, "127.0.0.1", "", "", {{bytes({5, 1, 0}), bytes({5})}}, 0, ""});
    ASSERT_FALSE(HasFatalFailure());
    for (int i = 0; i < 5; ++i) client.pump();
    EXPECT_EQ(client.close(0), 0);
    EXPECT_TRUE(client.connected.empty());
    EXPECT_EQ(client.disconnected, std::vector<int32_t>{0});
    EXPECT_TRUE(client.errors.empty());
    EXPECT_FALSE(client.isNegotiating());
    EXPECT_EQ(readSome(proxy.peer(), 1, 2000), "");  // the proxy sees the close
}

TEST(Firewall, ProxyRefusingTheConnectionGivesItsCode) {
    test::ModuleScope scope;
    int port;
    {
        Listener probe;
        port = probe.port();
    }
    TunnelClient client(scope.get());
    client.setFirewallType(1);
    client.firewall()->setHost("127.0.0.1");
    client.firewall()->setPort(port);
    client.setRemoteHost("mail.example");
    client.setRemotePort(25);
    ASSERT_EQ(client.connect(), 0);
    ASSERT_TRUE(pumpUntil([&] { client.pump(); }, [&] { return !client.connected.empty(); }));
    EXPECT_EQ(client.connected[0], 10061);
    EXPECT_EQ(client.statuses,
              (std::vector<std::pair<std::string, int32_t>>{{"Firewall connection failed.", 10061}}));
    EXPECT_TRUE(client.errors.empty());
}

TEST(Firewall, Settings) {
    test::ModuleScope scope;
    TunnelClient client(scope.get());
    const std::pair<int, int> ports[] = {{0, 0},  {1, 80}, {2, 1080}, {3, 1080},
                                         {4, 80}, {5, 80}, {6, 80},   {7, 0}};
    for (const auto& [type, port] : ports) {
        EXPECT_EQ(client.config("FirewallType=" + std::to_string(type)), 0);
        EXPECT_EQ(client.query("FirewallPort"), std::to_string(port)) << type;
    }
    client.config("FirewallType=2");
    client.config("FirewallPort=1081");
    EXPECT_EQ(client.query("FirewallPort"), "1081");
    client.config("FirewallType=2");
    EXPECT_EQ(client.query("FirewallPort"), "1080");

    EXPECT_EQ(client.config("FirewallHost=127.0.0.9"), 0);
    EXPECT_EQ(client.query("FirewallHost"), "127.0.0.9");
    EXPECT_EQ(client.config("FirewallHost=localhost"), 0);
    EXPECT_EQ(client.query("FirewallHost"), "127.0.0.1");
    EXPECT_EQ(client.config("FirewallHost="), 0);
    EXPECT_EQ(client.query("FirewallHost"), "");
    EXPECT_NE(client.config("FirewallHost=no-such-host.invalid"), 0);
    EXPECT_EQ(client.query("FirewallHost"), "");

    client.config("FirewallUser=" + std::string(300, 'u'));
    client.config("FirewallPassword=" + std::string(256, 'p'));
    EXPECT_EQ(client.query("FirewallUser"), std::string(255, 'u'));
    EXPECT_EQ(client.query("FirewallPassword"), std::string(255, 'p'));

    // With a type set the RemoteHost text is kept for the proxy, not resolved here.
    client.config("FirewallType=3");
    EXPECT_EQ(client.setRemoteHost("*name.for.the.proxy"), 0);
    EXPECT_STREQ(client.remoteHost(), "*name.for.the.proxy");
}

int reg(const std::vector<std::string>& args) {
    std::istringstream in;
    std::ostringstream out, err;
    return velmora::regtool::runRegTool(args, in, out, err, false);
}

TEST(Firewall, AutoDetectionTakesTheSocksEntryOfTheUsersSettings) {
    test::ModuleScope scope;
    velmora_test::ScopedHome home;
    const std::string key = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
    TunnelClient client(scope.get());
    // No key at all: nothing is selected.
    EXPECT_EQ(client.config("FirewallAutoDetect=True"), 0);
    EXPECT_EQ(client.query("FirewallType"), "0");

    ASSERT_EQ(reg({"add", key, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "1", "/f"}), 0);
    struct Case {
        const char* server;
        const char* type;
        const char* host;
        const char* port;
    };
    const Case cases[] = {
        {"http=a:80;socks=127.0.0.2:1080", "3", "127.0.0.2", "1080"},
        {"socks=127.0.0.3:1090;ftp=c:21", "3", "127.0.0.3", "1090"},
        {"127.0.0.4:8080", "0", "", "0"},
        {"socks=127.0.0.5:", "0", "", "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server);
        ASSERT_EQ(reg({"add", key, "/v", "ProxyServer", "/t", "REG_SZ", "/d", c.server, "/f"}), 0);
        TunnelClient fresh(scope.get());
        fresh.config("FirewallHost=127.0.0.99");
        EXPECT_EQ(fresh.config("FirewallAutoDetect=True"), 0);
        EXPECT_EQ(fresh.query("FirewallType"), c.type);
        EXPECT_EQ(fresh.query("FirewallHost"), c.host);
        EXPECT_EQ(fresh.query("FirewallPort"), c.port);
        EXPECT_EQ(fresh.query("FirewallAutoDetect"), "True");
    }
    // Switched off in the settings: nothing is taken.
    ASSERT_EQ(reg({"add", key, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "0", "/f"}), 0);
    TunnelClient off(scope.get());
    off.config("FirewallAutoDetect=True");
    EXPECT_EQ(off.query("FirewallType"), "0");
}

TEST(Firewall, TraceHoldsNoProxyCredential) {
    test::ModuleScope scope;
    velmora_test::TempDir dir;
    for (int type : {1, 3}) {
        SCOPED_TRACE(type);
        const std::string file = dir.file("trace" + std::to_string(type));
        TunnelClient client(scope.get());
        client.setRecordToFile(file.c_str());
        Exchange c{"", type, "127.0.0.1", "alice", "Pa55word", {}, 0, ""};
        if (type == 1) {
            c.steps = {{connectLine("Proxy-Authorization: Basic YWxpY2U6UGE1NXdvcmQ=\r\n"),
                        "HTTP/1.0 200 OK\r\n\r\n"}};
        } else {
            c.steps = {{bytes({5, 2, 0, 2}), bytes({5, 2})},
                       {bytes({1, 5}) + "alice" + bytes({8}) + "Pa55word", bytes({1, 0})},
                       {bytes({5, 1, 0, 1}) + kLoopback + kPort25, kSocks5Ok}};
        }
        ScriptedProxy proxy(client);
        proxy.play(c);
        if (HasFatalFailure()) return;
        EXPECT_EQ(client.connected, std::vector<int32_t>{0});
        client.close(0);
        std::ifstream in(file);
        const std::string trace((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NE(trace.find("expect -exact"), std::string::npos);
        EXPECT_EQ(trace.find("Pa55word"), std::string::npos) << trace;
        EXPECT_EQ(trace.find("YWxpY2U6UGE1NXdvcmQ"), std::string::npos) << trace;
        EXPECT_NE(trace.find("****"), std::string::npos) << trace;
    }
}

}  // namespace
}  // namespace dorvane::components
