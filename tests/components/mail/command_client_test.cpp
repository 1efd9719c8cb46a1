// The command client against a real line server (tests/components/mail/line_server.py, one scripted
// connection on a free loopback port, stopped by its process id): exact command lines, replies in pieces,
// connect failures and timeouts with ConnectionTimeout, the TLS refusal, the throttle on a settable clock,
// the bounded send queue of a large send, a reset during a send and a reply that cannot grow; and the connect
// through a proxy of one connection in the test (a thread) that answers its tunnel or closes in the middle.
#include "components/mail/command_client.h"

#include <openssl/sha.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "components/runtime/heap_block.h"
#include "components/runtime/module.h"
#include "platform/win32/clock.h"
#include "tests/components/net/net_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace dorvane::components {
namespace {

class MailModuleScope {
  public:
    MailModuleScope() { staticInit(module(ComponentKind::HTMLMailerS), nullptr); }
    ~MailModuleScope() { staticDestroy(module(ComponentKind::HTMLMailerS)); }
    const Module* get() const { return &module(ComponentKind::HTMLMailerS); }
};

// One run of line_server.py; killed and reaped when the object goes, also when the test failed.
class LineServer {
  public:
    explicit LineServer(const std::string& scenario, int64_t n = 0) {
        const std::string script = velmora_test::sourcePath("tests/components/mail/line_server.py");
        pid_ = velmora_test::spawn(
            {"/usr/bin/python3", script, dir_.file("port"), dir_.file("log"), scenario, std::to_string(n)},
            {}, dir_.file("out"), dir_.file("err"));
        EXPECT_GT(pid_, 0);
        EXPECT_TRUE(velmora_test::waitFor([&] { return std::ifstream(dir_.file("port")).good(); }, 20))
            << "the line server did not start";
        std::ifstream(dir_.file("port")) >> port_;
    }
    ~LineServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    int port() const { return port_; }
    // What the scenario logged once it is there (the server writes it whole before it resets).
    std::string log() const {
        velmora_test::waitFor([&] { return std::ifstream(dir_.file("log")).good(); }, 20);
        std::string text;
        std::getline(std::ifstream(dir_.file("log")), text);
        return text;
    }

  private:
    velmora_test::TempDir dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

struct Event {
    int32_t code;
    std::string text;
    bool operator==(const Event&) const = default;
};
void PrintTo(const Event& e, std::ostream* out) { *out << "{" << e.code << ", \"" << e.text << "\"}"; }

class TestClient : public CommandClient {
  public:
    explicit TestClient(const Module* m) {
        setModule(m);
        EXPECT_EQ(initialize(), 1);
        setEol("\r\n", 2);  // as the line protocols on top of it do
    }
    std::vector<Event> connectedStatus, disconnectedStatus, errors, statuses;
    std::vector<std::pair<std::string, int64_t>> pieces;  // bytes seen by the data event, with the clock
    std::vector<int64_t> progress;
    int beforeSend = 0, afterSend = 0, checks = 0;
    std::function<int32_t()> check;
    std::function<void(int32_t)> onErrorSeen;

    int32_t config(const std::string& text) {
        ConfigRequest r;
        r.parse(text.c_str(), false);
        const char* answer = nullptr;
        return configure(r, &answer);
    }
    std::string query(const char* key) {
        ConfigRequest r;
        r.parse(key, false);
        const char* answer = nullptr;
        configure(r, &answer);
        return answer ? answer : "";
    }
    int32_t connectTo(int port) {
        setRemoteHost("127.0.0.1");
        setRemotePort(port);
        return connectAndWait();
    }
    uint64_t deadline() const { return deadline_; }

  protected:
    int32_t onConnectedStatus(int32_t code, const char* text) noexcept override {
        connectedStatus.push_back({code, text});
        return 0;
    }
    int32_t onDisconnectedStatus(int32_t code, const char* text) noexcept override {
        disconnectedStatus.push_back({code, text});
        return 0;
    }
    int32_t onProgress(int64_t bytes) noexcept override {
        progress.push_back(bytes);
        return CommandClient::onProgress(bytes);
    }
    int32_t onBeforeSend(const void*, int32_t) noexcept override {
        ++beforeSend;
        return 0;
    }
    int32_t onAfterSend(const void*, int32_t) noexcept override {
        ++afterSend;
        return 0;
    }
    int32_t onCheckWhileWaiting() noexcept override {
        ++checks;
        return check ? check() : 0;
    }
    int32_t onDataIn(const char* data, int32_t length, bool complete) noexcept override {
        pieces.emplace_back(std::string(data, size_t(length)), currentMillis());
        return CommandClient::onDataIn(data, length, complete);
    }
    int32_t onError(int32_t code, const char* text) noexcept override {
        errors.push_back({code, text});
        if (onErrorSeen) onErrorSeen(code);
        return 0;
    }
    int32_t onReadyToSend() noexcept override { return 0; }
    int32_t onStatus(const char* text, int32_t code) noexcept override {
        statuses.push_back({code, text});
        return 0;
    }
};

std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// A port on which nothing listens.
int closedPort() {
    test::Listener probe;
    return probe.port();
}

TEST(CommandClient, CommandsGoOutExactlyAndTheirRepliesComeBack) {
    MailModuleScope scope;
    LineServer server("lines");
    TestClient client(scope.get());
    client.setTimeout(60);
    ASSERT_EQ(client.connectTo(server.port()), 0) << client.lastErrorText();
    EXPECT_EQ(client.connectedStatus, (std::vector<Event>{{0, "OK"}}));
    EXPECT_EQ(client.statuses, (std::vector<Event>{{0, "Remote host connection complete."}}));

    struct Case {
        const char* command;
        const char* argument;
        const char* terminator;
        std::string sent;
    };
    const Case kCases[] = {
        {"QUIT", "", "\r\n", "QUIT\r\n"},
        {"NOOP", nullptr, "\r\n", "NOOP\r\n"},
        {"MAIL", "FROM:<a@example.org>", "\r\n", "MAIL FROM:<a@example.org>\r\n"},
        {"RSET", "x y", "\n", "RSET x y\n"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.sent);
        ASSERT_EQ(client.sendCommand(c.command, c.argument, c.terminator), 0) << client.lastErrorText();
        EXPECT_EQ(std::string(client.reply().data()), "OK " + hex(c.sent));
        EXPECT_FALSE(client.waiting());
        EXPECT_FALSE(client.readingWanted());  // paused after the reply
    }
    const std::string block = "DATA\r\n";
    ASSERT_EQ(client.sendAndWaitReply(block.data(), int32_t(block.size())), 0);
    EXPECT_EQ(std::string(client.reply().data()), "OK " + hex(block));
    // Without notify the send hooks stay quiet.
    EXPECT_EQ(client.beforeSend + client.afterSend, 0);

    client.close(0);
    EXPECT_EQ(client.disconnectedStatus, (std::vector<Event>{{0, "OK"}}));
}

TEST(CommandClient, RepliesInPiecesEndTheWaitOnlyAtTheLineEnd) {
    MailModuleScope scope;
    struct Case {
        const char* scenario;
        std::string reply;
        size_t minPieces;
    };
    const Case kCases[] = {
        {"split", "220 hello", 1},            // the first piece has no line end: it waits for the second
        {"long", std::string(5000, 'a'), 3},  // longer than the receive buffer: pieces, one line
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.scenario);
        LineServer server(c.scenario);
        TestClient client(scope.get());
        client.setTimeout(60);
        ASSERT_EQ(client.connectTo(server.port()), 0) << client.lastErrorText();
        ASSERT_EQ(client.sendCommand("", nullptr, "\r\n"), 0) << client.lastErrorText();
        EXPECT_EQ(std::string(client.reply().data()), c.reply);
        EXPECT_GE(client.pieces.size(), c.minPieces);
        // And the session goes on after it.
        ASSERT_EQ(client.sendCommand("EHLO", "me", "\r\n"), 0);
        EXPECT_EQ(std::string(client.reply().data()), "OK " + hex("EHLO me\r\n"));
    }
}

TEST(CommandClient, ConnectFailuresAndTimeouts) {
    MailModuleScope scope;
    win32::ManualClock clock;
    win32::ScopedClock useClock(clock);

    // Refused: the connect notification's code with the text made at that event.
    {
        TestClient client(scope.get());
        client.setTimeout(600);
        EXPECT_EQ(client.connectTo(closedPort()), 10061);
        EXPECT_STREQ(client.lastErrorText(), "[10061] Connection refused");
        EXPECT_EQ(client.connectedStatus, (std::vector<Event>{{10061, "[10061] Connection refused"}}));
        EXPECT_EQ(client.statuses, (std::vector<Event>{{10061, "Remote host connection failed."}}));
        EXPECT_EQ(client.socket(), win32::INVALID_SOCKET);
    }

    // A listener whose backlog is full never completes a connect.
    test::Listener full(0);
    std::vector<int> fillers;
    for (int i = 0; i < 8; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a = test::loopback(uint16_t(full.port()));
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(fd);
    }
    usleep(50000);
    struct Case {
        const char* name;
        int32_t timeout;
        int32_t connectTimeout;
        int64_t expectedWait;  // clock ms until "Timeout."
    };
    const Case kCases[] = {
        {"Timeout", 3, 0, 3000},
        {"ConnectionTimeout shorter", 600, 2, 2000},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        TestClient client(scope.get());
        client.setTimeout(c.timeout);
        ASSERT_EQ(client.config("ConnectionTimeout=" + std::to_string(c.connectTimeout)), 0);
        const int64_t start = CommandClient::currentMillis();
        EXPECT_EQ(client.connectTo(full.port()), 301);
        const int64_t waited = CommandClient::currentMillis() - start;
        EXPECT_STREQ(client.lastErrorText(), "Timeout.");
        EXPECT_GE(waited, c.expectedWait);
        EXPECT_LT(waited, c.expectedWait + 1000);
        EXPECT_EQ(client.socket(), win32::INVALID_SOCKET);  // disconnected
        EXPECT_TRUE(client.disconnectedStatus.empty());     // without reporting
        EXPECT_EQ(client.timeout(), c.timeout);             // the Timeout reads as before
    }
    for (int fd : fillers) ::close(fd);

    // After a connect that succeeded with a short ConnectionTimeout, the next wait has the Timeout's
    // deadline.
    LineServer server("silent");
    TestClient client(scope.get());
    client.setTimeout(600);
    client.setConnectTimeout(1);
    ASSERT_EQ(client.connectTo(server.port()), 0) << client.lastErrorText();
    EXPECT_EQ(client.timeout(), 600);
    EXPECT_GT(client.deadline(), win32::GetTickCount64() + 500000);
}

TEST(CommandClient, WaitsEndOnCloseTimeoutAndHookErrors) {
    MailModuleScope scope;
    win32::ManualClock clock;
    win32::ScopedClock useClock(clock);
    {
        // The peer closes while a reply is awaited: 301 at once, not at the Timeout.
        LineServer server("close");
        TestClient client(scope.get());
        client.setTimeout(600);
        ASSERT_EQ(client.connectTo(server.port()), 0);
        EXPECT_EQ(client.waitForReply(), 301);
        EXPECT_STREQ(client.lastErrorText(), "The connection was closed before the reply arrived.");
        EXPECT_EQ(client.disconnectedStatus, (std::vector<Event>{{0, "OK"}}));
    }
    {
        LineServer server("silent");
        TestClient client(scope.get());
        client.setTimeout(2);
        ASSERT_EQ(client.connectTo(server.port()), 0);
        EXPECT_EQ(client.waitForReply(), 301);
        EXPECT_STREQ(client.lastErrorText(), "Timeout.");
        // A hook's error ends the wait with that error.
        client.setTimeout(600);
        client.startDeadline();
        client.checks = 0;
        client.check = [&] { return client.checks >= 3 ? 42 : 0; };
        EXPECT_EQ(client.waitForReply(), 42);
        EXPECT_EQ(client.checks, 3);
        // The forced receive pass every 1001 passes keeps a silent wait going without harm.
        client.checks = 0;
        client.check = [&] { return client.checks >= 2100 ? 43 : 0; };
        EXPECT_EQ(client.waitForReply(), 43);
        EXPECT_TRUE(client.isConnected());
    }
}

TEST(CommandClient, ThrottleHoldsTheRateAndEventsKeepFiring) {
    MailModuleScope scope;
    win32::ManualClock clock;
    win32::ScopedClock useClock(clock);
    LineServer server("sink-ping", 5000);
    TestClient client(scope.get());
    client.setTimeout(600);
    ASSERT_EQ(client.config("MaxTransferRate=1000"), 0);
    ASSERT_EQ(client.connectTo(server.port()), 0) << client.lastErrorText();
    client.setPauseAfterReply(false);
    client.setReading(true);

    const std::string block(5000, 'b');
    const int64_t windowStart = CommandClient::currentMillis();
    ASSERT_EQ(client.sendBytes(block.data(), int32_t(block.size()), false, false), 0);
    // The server answers "ping" once it has the 5000 bytes; wait (in real time) until it is readable.
    pollfd p{int(client.socket()), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1);
    clock.advance(1);
    ASSERT_EQ(client.sendBytes("c", 1, false, false), 0);
    const int64_t done = CommandClient::currentMillis();
    // 5000 bytes at 1000 per second: the rate (rounded) is at most 1000 from 4998 ms on.
    EXPECT_GE(done - windowStart, 4998);
    EXPECT_LT(done - windowStart, 5200);
    ASSERT_FALSE(client.pieces.empty());
    EXPECT_EQ(client.pieces[0].first, "ping");
    EXPECT_LT(client.pieces[0].second, done);  // delivered while the send was held back

    // A window restarts after 60 s without a send; a send in the new window's first second measures
    // bytes × 1000 ÷ ms (a division by whole seconds would divide by zero).
    clock.advance(61000);
    ASSERT_EQ(client.sendBytes("d", 1, false, false), 0);
    clock.advance(500);
    const int64_t before = CommandClient::currentMillis();
    ASSERT_EQ(client.sendBytes("e", 1, false, false), 0);
    EXPECT_EQ(CommandClient::currentMillis(), before);  // 2 bytes per second: no wait
}

TEST(CommandClient, LargeSendKeepsTheQueueBoundedAndArrivesWhole) {
    MailModuleScope scope;
    const int64_t size = int64_t(64) << 20;
    LineServer server("sink-slow", size);
    TestClient client(scope.get());
    client.setTimeout(300);
    ASSERT_EQ(client.connectTo(server.port()), 0) << client.lastErrorText();
    std::string block(size_t(size), 0);
    uint32_t x = 12345;
    for (auto& c : block) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 24);
    }
    const int32_t bound = client.sendQueueBound();
    ASSERT_EQ(client.sendBytes(block.data(), int32_t(size), true, true), 0) << client.lastErrorText();
    EXPECT_EQ(client.beforeSend, 1);
    EXPECT_EQ(client.afterSend, 1);
    EXPECT_GT(client.queueHighWater(), 0);  // the reader was slow enough to queue
    EXPECT_LE(client.queueHighWater(), 2 * bound);
    EXPECT_LE(client.queueHighWater(), 8 << 20);
    ASSERT_FALSE(client.progress.empty());
    for (size_t i = 1; i < client.progress.size(); ++i) EXPECT_LE(client.progress[i - 1], client.progress[i]);
    EXPECT_LE(client.progress.back(), size);
    EXPECT_LE(client.lastSendTaken(), size);

    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(block.data()), block.size(), digest);
    ASSERT_EQ(client.waitForReply(), 0) << client.lastErrorText();
    EXPECT_EQ(std::string(client.reply().data()),
              std::to_string(size) + " " + hex(std::string(reinterpret_cast<char*>(digest), sizeof digest)));
}

TEST(CommandClient, PeerResetDuringSendGivesItsCode) {
    MailModuleScope scope;
    // Reading off (between two commands) and on: the reset reaches the client through a send or a recv.
    for (const bool reading : {false, true}) {
        SCOPED_TRACE(reading ? "reading" : "not reading");
        const int64_t readFirst = 1 << 20;
        LineServer server("reset", readFirst);
        TestClient client(scope.get());
        client.setTimeout(300);
        ASSERT_EQ(client.connectTo(server.port()), 0) << client.lastErrorText();
        client.setReading(reading);
        const std::string block(size_t(64) << 20, 'r');
        EXPECT_EQ(client.sendBytes(block.data(), int32_t(block.size()), true, false), 10054);
        EXPECT_STREQ(client.lastErrorText(), "[10054] Connection reset by peer");
        // The send may have met the reset before the close notification came: it follows.
        EXPECT_TRUE(
            test::pumpUntil([&] { client.doEvents(); }, [&] { return !client.disconnectedStatus.empty(); }));
        EXPECT_EQ(client.disconnectedStatus,
                  (std::vector<Event>{{10054, "[10054] Connection reset by peer"}}));
        const int64_t peerGot = std::stoll(server.log());
        // What the client counts as sent left it: at least what the peer read, never the whole block.
        EXPECT_GE(client.lastSendTaken(), peerGot);
        EXPECT_LT(client.lastSendTaken(), int64_t(block.size()));
    }
}

TEST(CommandClient, ReplyThatCannotGrowIsReportedAndTheWaitGoesOn) {
    MailModuleScope scope;
    LineServer server("oom");
    TestClient client(scope.get());
    client.setTimeout(60);
    ASSERT_EQ(client.connectTo(server.port()), 0) << client.lastErrorText();
    std::optional<AllocationFailureScope> failing;
    failing.emplace(0);
    client.onErrorSeen = [&](int32_t) { failing.reset(); };  // only the first piece fails
    EXPECT_EQ(client.waitForReply(), 0);
    failing.reset();
    EXPECT_EQ(client.errors, (std::vector<Event>{{200, "Out of memory in DataIn [IPPMsg]."}}));
    // The first piece (a full receive buffer) is lost and reported; the wait ended at the line end.
    EXPECT_EQ(std::string(client.reply().data()), std::string(3000 - 2048, 'x'));
}

TEST(CommandClient, ConfigKeysAndDefaults) {
    MailModuleScope scope;
    TestClient client(scope.get());
    struct Case {
        const char* set;  // null: the query only
        const char* key;
        const char* answer;
    };
    const Case kCases[] = {
        {nullptr, "ConnectionTimeout", "0"},
        {nullptr, "UseExtendedDST", "True"},
        {nullptr, "SSLEnabledProtocols", "192"},
        {nullptr, "SSLEnableRenegotiation", "True"},
        {nullptr, "MaxTransferRate", "0"},
        {"ConnectionTimeout=15", "ConnectionTimeout", "15"},
        {"useextendeddst=false", "UseExtendedDST", "False"},
        {"MaxTransferRate=5000", "MaxTransferRate", "5000"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.set ? c.set : c.key);
        if (c.set) {
            EXPECT_EQ(client.config(c.set), 0);
        }
        EXPECT_EQ(client.query(c.key), c.answer);
    }
    EXPECT_EQ(client.connectTimeout(), 15);
    EXPECT_FALSE(client.useExtendedDst());
    EXPECT_EQ(client.config("NoSuchKey=1"), -1);
    EXPECT_STREQ(client.lastErrorText(), "Unknown config setting.");
    // initialize brings the defaults back.
    ASSERT_EQ(client.initialize(), 1);
    EXPECT_EQ(client.query("ConnectionTimeout"), "0");
    EXPECT_EQ(client.query("UseExtendedDST"), "True");
    EXPECT_EQ(client.plaintextBuffer().capacity(), 2048);
}

// A proxy of one connection, on a thread of its own: reads each request whole (a count of bytes, or with 0 an
// HTTP head up to its empty line) and writes the step's answer; after the last step it closes, or, when it
// behaves, keeps the connection until the client closes or the object goes.
class OneConnectionProxy {
  public:
    struct Step {
        size_t count;
        std::string reply;
    };

    OneConnectionProxy(std::vector<Step> steps, bool stays)
        : thread_([this, steps = std::move(steps), stays] { serve(steps, stays); }) {}
    ~OneConnectionProxy() {
        ::shutdown(listener_.fd(), SHUT_RDWR);  // wakes an accept that never got its client
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (peer_ >= 0) ::shutdown(peer_, SHUT_RDWR);
        }
        thread_.join();
    }
    int port() const { return listener_.port(); }

  private:
    void serve(const std::vector<Step>& steps, bool stays) {
        const int fd = listener_.accept();
        if (fd < 0) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            peer_ = fd;
        }
        bool open = true;
        for (const Step& step : steps) {
            std::string request;
            char c;
            while (open && (step.count == 0 ? request.find("\r\n\r\n") == std::string::npos
                                            : request.size() < step.count)) {
                if (::recv(fd, &c, 1, 0) == 1)
                    request += c;
                else
                    open = false;
            }
            if (!open) break;
            test::writeAll(fd, step.reply);
        }
        if (stays) {
            char drop[4096];
            while (::recv(fd, drop, sizeof drop, 0) > 0) {
            }
        }
        std::lock_guard<std::mutex> lock(mutex_);
        ::close(fd);
        peer_ = -1;
    }

    test::Listener listener_;
    std::mutex mutex_;
    int peer_ = -1;
    std::thread thread_;  // last: starts once the listener is there
};

std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out += char(v);
    return out;
}

// The blocking connect through each kind of tunnel: a proxy that closes before the tunnel stands (at once, or
// in the middle of a reply) fails it at once with the tunnel's code and text, also with TLS on the
// connection; a proxy that answers in full connects. The Timeout is 60 s; a connect still waiting after 10 s
// is interrupted, and its 301 fails the comparison of codes.
TEST(CommandClient, ProxyClosingDuringNegotiationFailsTheConnectAtOnce) {
    MailModuleScope scope;
    const std::string kText = "Firewall error: the proxy closed the connection during negotiation.";
    const std::string httpOk = "HTTP/1.0 200 Connection established\r\n\r\n";
    const std::string digestChallenge =
        "HTTP/1.1 407 Proxy Authentication Required\r\n"
        "Proxy-Authenticate: Digest realm=\"r\", nonce=\"bm9uY2U=\", qop=\"auth\", algorithm=MD5\r\n"
        "Content-Length: 0\r\n\r\n";
    const std::string socks4Ok = bytes({0, 90, 0, 0, 0, 0, 0, 0});
    const std::string socks5Method = bytes({5, 0});
    const std::string socks5Ok = bytes({5, 0, 0, 1, 10, 0, 0, 1, 0x12, 0x34});
    struct Case {
        const char* name;
        int32_t type;
        std::vector<OneConnectionProxy::Step> steps;
        bool behaves;
        bool secured = false;
    };
    const Case kCases[] = {
        {"HTTP", 1, {{0, httpOk}}, true},
        {"HTTP, closed at once", 1, {}, false},
        {"HTTP, half a status line", 1, {{0, "HTTP/1.0 200 Conn"}}, false},
        {"SOCKS4", 2, {{9, socks4Ok}}, true},
        {"SOCKS4, closed at once", 2, {}, false},
        {"SOCKS4, half a reply", 2, {{9, bytes({0, 90})}}, false},
        {"SOCKS5", 3, {{3, socks5Method}, {10, socks5Ok}}, true},
        {"SOCKS5, closed at once", 3, {}, false},
        {"SOCKS5, half a method reply", 3, {{3, bytes({5})}}, false},
        {"SOCKS5, half a connect reply", 3, {{3, socks5Method}, {10, bytes({5, 0, 0, 1})}}, false},
        {"SOCKS5 with TLS, half a connect reply", 3, {{3, socks5Method}, {10, bytes({5, 0})}}, false, true},
        {"Digest", 6, {{0, digestChallenge}, {0, httpOk}}, true},
        {"Digest, closed at once", 6, {}, false},
        {"Digest, no answer to the authorised request", 6, {{0, digestChallenge}, {0, ""}}, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        OneConnectionProxy proxy(c.steps, c.behaves);
        TestClient client(scope.get());
        client.setTimeout(60);
        client.setFirewallType(c.type);
        client.firewall()->setHost("127.0.0.1");
        client.firewall()->setPort(proxy.port());
        if (c.type == 6) {
            client.firewall()->setUser("u");
            client.firewall()->setPassword("p");
        }
        if (c.secured) {
            ASSERT_EQ(client.setSslMode(true), 0);
        }
        client.interruptFromAnyThread(10000);
        const int32_t rc = client.connectTo(25);
        client.interruptFromAnyThread(-1);
        if (c.behaves) {
            EXPECT_EQ(rc, 0) << client.lastErrorText();
            EXPECT_TRUE(client.isUsable());
            EXPECT_EQ(client.connectedStatus, (std::vector<Event>{{0, "OK"}}));
        } else {
            EXPECT_EQ(rc, 118) << client.lastErrorText();
            EXPECT_EQ(client.lastErrorText(), kText);
            EXPECT_EQ(client.connectedStatus, (std::vector<Event>{{118, kText}}));
            EXPECT_EQ(client.socket(), win32::INVALID_SOCKET);
        }
    }
}

}  // namespace
}  // namespace dorvane::components
