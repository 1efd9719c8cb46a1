/*
 * Runs TcpClient against real loopback peers: the support header's Listener, a socat echo child
 * process and raw IPv6 sockets. RecordingClient logs each event callback into public vectors. A
 * test connects, then drives doEvents through pumpUntil until those vectors reach the state under
 * test, because events only arrive during the client's passes. The cases cover EOL line splitting,
 * address texts, block reads, connect failures and timeouts, interrupts, paused reading, closing
 * inside a data event, queued partial sends and socket options.
 */
#include "components/net/tcp_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "net_test_support.h"

namespace dorvane::components {
namespace {

using test::connectTo;
using test::Listener;
using test::pumpUntil;
using test::readSome;
using test::writeAll;

// One onDataIn delivery: the bytes and the complete flag the client passed, true for a piece ended
// by the EOL and, with no EOL set, for every read.
struct ReceivedPiece {
    std::string bytes;
    bool complete;
};

// Every event override appends to a public member and returns 0, so a test can pump and then
// inspect what arrived and in what order.
class RecordingClient : public TcpClient {
  public:
    // The module must be set before initialise runs; initialise's result is not checked here.
    explicit RecordingClient(const Module* m) {
        setModule(m);
        initialise();
    }
    // One entry per onConnected call, holding its code: 0 for a completed connect, 10061 for the
    // refusal in ConnectFailures.
    std::vector<int32_t> connected;
    std::vector<int32_t> disconnected;
    std::vector<ReceivedPiece> pieces;
    std::vector<std::pair<int32_t, std::string>> errors;
    int readyToSend = 0;
    // Runs after the piece is stored and receives that stored copy, so tests can call interrupt or
    // close from inside the data event.
    std::function<void(const std::string&)> onData;

    // doEvents' result is dropped; callers that need it, such as the deadline loop, call doEvents
    // directly.
    void pump() { doEvents(); }
    bool connectTo(int port) {
        setRemoteHost("127.0.0.1");
        setRemotePort(port);
        if (connect() != 0) return false;
        return pumpUntil([this] { pump(); }, [this] { return !connected.empty(); }) && connected.back() == 0;
    }
    // Joins every piece in arrival order, so tests can compare the whole stream whatever the read
    // sizes were.
    std::string received() const {
        std::string all;
        for (const auto& p : pieces) all += p.bytes;
        return all;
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
    // The length bytes are copied rather than read as a C string, so embedded zeros survive.
    int32_t onDataIn(const char* data, int32_t length, bool complete) noexcept override {
        pieces.push_back({std::string(data, size_t(length)), complete});
        if (onData) onData(pieces.back().bytes);
        return 0;
    }
    int32_t onError(int32_t code, const char* text) noexcept override {
        errors.emplace_back(code, text);
        return 0;
    }
    int32_t onReadyToSend() noexcept override {
        ++readyToSend;
        return 0;
    }
    // Status events are accepted and ignored.
    int32_t onStatus(const char*, int32_t) noexcept override { return 0; }
};

// With EOL "\r\n", the input "a\r\nb" yields "a" at once as a complete piece. The tail "b" is held
// until the peer closes, then arrives as an incomplete piece before the disconnect.
TEST(TcpClient, LinesAndPartialTailBeforeDisconnect) {
    test::ModuleScope scope;
    Listener listener;
    RecordingClient client(scope.get());
    ASSERT_EQ(client.setEol("\r\n", 2), 0);
    ASSERT_TRUE(client.connectTo(listener.port()));
    EXPECT_GT(client.localPort(), 0);
    EXPECT_STREQ(client.localHostName(), "127.0.0.1");
    const int peer = listener.accept();
    writeAll(peer, "a\r\nb");
    ASSERT_TRUE(pumpUntil([&] { client.pump(); }, [&] { return client.pieces.size() == 1; }));
    EXPECT_EQ(client.pieces[0].bytes, "a");
    EXPECT_TRUE(client.pieces[0].complete);
    ::close(peer);
    ASSERT_TRUE(pumpUntil([&] { client.pump(); }, [&] { return !client.disconnected.empty(); }));
    // Exactly two pieces at disconnect time: the held tail was flushed before or with
    // onDisconnected, not dropped.
    ASSERT_EQ(client.pieces.size(), 2u);
    EXPECT_EQ(client.pieces[1].bytes, "b");
    EXPECT_FALSE(client.pieces[1].complete);
    EXPECT_EQ(client.disconnected[0], 0);
    // After the disconnect the socket handle is reset to INVALID_SOCKET.
    EXPECT_EQ(client.socket(), win32::INVALID_SOCKET);
}

// The texts of an IPv6 connection's addresses are made when first asked for, not carried by every object:
// they answer the peer's and the bound address, stay where they were between calls, and a reset object
// answers for its next connection.
TEST(TcpClient, AddressTextsOfAnIPv6Connection) {
    // A raw IPv6 listener on ::1 with a kernel-chosen port. The test is skipped rather than failed
    // when ::1 cannot be bound.
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0) ::close(fd);
        GTEST_SKIP() << "no IPv6 loopback";
    }
    ASSERT_EQ(::listen(fd, 4), 0);
    // getsockname fills a with the port the kernel chose, which the client then connects to.
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    test::ModuleScope scope;
    // Created now for the IPv4 reconnect at the end of the test.
    Listener v4;
    RecordingClient client(scope.get());
    client.setUseIPv6(true);
    ASSERT_EQ(client.setRemoteHost("::1"), 0);
    ASSERT_EQ(client.setRemotePort(ntohs(a.sin6_port)), 0);
    ASSERT_EQ(client.connect(), 0);
    ASSERT_TRUE(pumpUntil([&] { client.pump(); }, [&] { return !client.connected.empty(); }));
    ASSERT_EQ(client.connected.back(), 0);
    // The pointer is kept and compared by address on the next call: the text is made once and
    // stays at the same place between calls.
    const char* remote = client.remoteHost();
    EXPECT_STREQ(remote, "::1");
    EXPECT_EQ(client.remoteHost(), remote);
    const char* local = client.localHostName();
    EXPECT_STREQ(local, "::1");
    EXPECT_EQ(client.localHostName(), local);
    // Accepting and closing at once gives the client a disconnect to pump for.
    const int peer = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(peer);
    ASSERT_TRUE(pumpUntil([&] { client.pump(); }, [&] { return !client.disconnected.empty(); }));
    ::close(fd);

    // The same object goes back to IPv4. connected is cleared because connectTo reads back(), and
    // both texts must now describe the new connection.
    client.setUseIPv6(false);
    client.connected.clear();
    ASSERT_TRUE(client.connectTo(v4.port()));
    EXPECT_STREQ(client.remoteHost(), "127.0.0.1");
    EXPECT_STREQ(client.localHostName(), "127.0.0.1");
}

TEST(TcpClient, BlockReadsThroughSocatEcho) {
    test::ModuleScope scope;
    // A free port for socat: bind port 0, read it back, release it.
    int port;
    {
        // A probe Listener bound to port 0 learns a free port and releases it when the block ends,
        // so socat can listen there.
        Listener probe;
        port = probe.port();
    }
    // exec replaces the shell, so pid is socat itself and the later SIGTERM reaches it; EXEC:cat
    // echoes every byte back.
    const std::string command =
        "exec socat TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr EXEC:cat";
    const pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", command.c_str(), nullptr);
        // Reached only if execl fails, ending the child without running the test's code.
        _exit(127);
    }
    RecordingClient client(scope.get());
    bool up = false;
    // socat starts asynchronously, so the connect is retried up to 100 times, 20 ms apart (about 2
    // s in all). connected is cleared on each try because connectTo reads its last entry.
    for (int attempt = 0; attempt < 100 && !up; ++attempt) {
        client.connected.clear();
        up = client.connectTo(port);
        if (!up) usleep(20000);
    }
    ASSERT_TRUE(up);
    std::string block(100000, 'x');
    // The bytes cycle through a..z, so a lost or reordered chunk makes the comparison fail.
    for (size_t i = 0; i < block.size(); ++i) block[i] = char('a' + i % 26);
    const int32_t rc = client.send(block.data(), int32_t(block.size()));
    // send may finish at once (0) or return 10035 with the rest queued. Either way lastSent counts
    // the whole 100000 bytes.
    EXPECT_TRUE(rc == 0 || rc == 10035);
    EXPECT_EQ(client.lastSent(), int32_t(block.size()));
    ASSERT_TRUE(pumpUntil([&] { client.pump(); }, [&] { return client.received().size() >= block.size(); }));
    EXPECT_EQ(client.received(), block);
    for (const auto& p : client.pieces) EXPECT_TRUE(p.complete);  // no EOL: every read is one whole piece
    client.close(0);
    // The echo child is stopped and reaped so no process outlives the test.
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

TEST(TcpClient, ConnectFailures) {
    test::ModuleScope scope;
    struct Case {
        const char* name;
        const char* host;
        int32_t port;
        const char* config;
        int32_t result;
        const char* text;
    };
    // Each case is rejected by connect itself, before any socket exists; the handle check after
    // connect confirms this.
    const Case cases[] = {
        {"no address", "", 80, nullptr, 102, "The RemoteHost address is invalid (0.0.0.0)."},
        {"port zero", "127.0.0.1", 0, nullptr, 116,
         "RemotePort can't be zero. Please specify a valid service port number."},
        {"firewall port zero", "127.0.0.1", 0, "FirewallType=2", 116, "The FirewallPort is invalid (0)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingClient client(scope.get());
        client.setRemoteHost(c.host);
        client.setRemotePort(c.port);
        // The firewall case sends FirewallType=2, FirewallHost and FirewallPort=0 as three
        // parse/configure rounds on one request. The port check then names FirewallPort, with the
        // same result 116 as a zero RemotePort.
        if (c.config) {
            ConfigRequest r;
            r.parse(c.config, false);
            const char* answer;
            client.configure(r, &answer);
            r.parse("FirewallHost=127.0.0.1", false);
            client.configure(r, &answer);
            r.parse("FirewallPort=0", false);
            client.configure(r, &answer);
        }
        EXPECT_EQ(client.connect(), c.result);
        EXPECT_STREQ(client.lastErrorText(), c.text);
        EXPECT_EQ(client.socket(), win32::INVALID_SOCKET);
    }

    // Refused: the connect notification carries 10061 and the socket is gone.
    int port;
    {
        // Nothing listens on the released port, so the connect is refused.
        Listener probe;
        port = probe.port();
    }
    RecordingClient refused(scope.get());
    EXPECT_FALSE(refused.connectTo(port));
    ASSERT_EQ(refused.connected.size(), 1u);
    EXPECT_EQ(refused.connected[0], 10061);
    EXPECT_EQ(refused.socket(), win32::INVALID_SOCKET);
    // setErrorFromCode returns the code it is given and fills the text as "[code] message".
    EXPECT_EQ(refused.setErrorFromCode(10061), 10061);
    EXPECT_STREQ(refused.lastErrorText(), "[10061] Connection refused");

    // Timed out: a listener whose backlog is full never answers; the deadline ends the wait.
    Listener full(0);
    // Eight non-blocking connects fill the backlog of full, so a further connect gets no answer.
    // The 50 ms sleep lets them reach the listener first.
    std::vector<int> fillers;
    for (int i = 0; i < 8; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a = test::loopback(uint16_t(full.port()));
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(fd);
    }
    usleep(50000);
    RecordingClient slow(scope.get());
    ConfigRequest r;
    r.parse("TimeoutInMilliseconds=True", false);
    const char* answer;
    // TimeoutInMilliseconds=True makes setTimeout(300) mean 300 ms rather than seconds.
    // startDeadline is called after connect has begun.
    slow.configure(r, &answer);
    slow.setTimeout(300);
    slow.setRemoteHost("127.0.0.1");
    slow.setRemotePort(full.port());
    ASSERT_EQ(slow.connect(), 0);
    slow.startDeadline();
    // Passes run until a connect notification arrives or a pass returns 0. Here the deadline's
    // pass returns 0 with "Timeout." and no onConnected.
    while (slow.connected.empty() && slow.doEvents() != 0) {
    }
    EXPECT_TRUE(slow.connected.empty());
    EXPECT_STREQ(slow.lastErrorText(), "Timeout.");
    // kInterrupted maps to result 301.
    EXPECT_EQ(slow.setErrorFromCode(kInterrupted), 301);
    for (int fd : fillers) ::close(fd);
}

TEST(TcpClient, InterruptEndsABlockingWait) {
    test::ModuleScope scope;
    Listener listener;
    RecordingClient client(scope.get());
    ASSERT_TRUE(client.connectTo(listener.port()));
    const int peer = listener.accept();
    // The interrupt is raised from inside the data event, so the pass that delivers "wake" is the
    // one that ends.
    client.onData = [&](const std::string&) { client.interrupt(); };
    writeAll(peer, "wake");
    int passes = 0;
    while (client.doEvents() != 0 && passes < 1000) ++passes;
    EXPECT_STREQ(client.lastErrorText(), "Interrupted.");
    EXPECT_TRUE(client.interrupted());
    EXPECT_EQ(client.received(), "wake");
    ::close(peer);
}

TEST(TcpClient, AcceptDataPausesAndResumes) {
    test::ModuleScope scope;
    Listener listener;
    RecordingClient client(scope.get());
    ASSERT_TRUE(client.connectTo(listener.port()));
    const int peer = listener.accept();
    // With reading paused, 20 passes deliver nothing; the bytes wait and all arrive once reading
    // is resumed.
    client.setAcceptData(false);
    writeAll(peer, "held back");
    for (int i = 0; i < 20; ++i) client.doEvents();
    EXPECT_TRUE(client.pieces.empty());
    client.setAcceptData(true);
    ASSERT_TRUE(pumpUntil([&] { client.pump(); }, [&] { return client.received() == "held back"; }));
    ::close(peer);
}

// close called inside the first onDataIn does not report the disconnect inside the callback;
// onDisconnected comes after the pass.
TEST(TcpClient, CloseInsideDataInCompletesAfterThePass) {
    test::ModuleScope scope;
    Listener listener;
    RecordingClient client(scope.get());
    ASSERT_TRUE(client.setEol("\n", 1) == 0);
    ASSERT_TRUE(client.connectTo(listener.port()));
    const int peer = listener.accept();
    bool disconnectedInside = false;
    client.onData = [&](const std::string&) {
        if (client.pieces.size() == 1) {
            // close's argument carries the code shifted left by 16 bits: 10053 << 16 comes back as
            // code 10053 in onDisconnected.
            client.close(10053 << 16);
            disconnectedInside = !client.disconnected.empty();
        }
    };
    writeAll(peer, "one\ntwo\n");
    ASSERT_TRUE(pumpUntil([&] { client.pump(); }, [&] { return !client.disconnected.empty(); }));
    EXPECT_FALSE(disconnectedInside);
    EXPECT_EQ(client.disconnected[0], 10053);
    EXPECT_EQ(client.pieces.front().bytes, "one");
    EXPECT_EQ(client.socket(), win32::INVALID_SOCKET);
    // A read on the peer returns no bytes, meaning the close reached it as end of stream.
    EXPECT_EQ(readSome(peer, 1, 2000), "");  // the peer sees the close
    ::close(peer);
}

TEST(TcpClient, PartialSendFinishesLaterWithNothingLost) {
    test::ModuleScope scope;
    Listener listener;
    RecordingClient client(scope.get());
    // A small 4096-byte send buffer makes the socket fill quickly, forcing the queue path.
    client.setOutBufferSize(4096);
    ASSERT_TRUE(client.connectTo(listener.port()));
    const int peer = listener.accept();
    std::string data(4 << 20, '\0');
    // A 4 MiB pattern from i*7 + i/251 that does not repeat with a short period, so a misplaced
    // chunk is caught.
    for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7 + i / 251);
    // Two sends while the peer reads nothing: the first fills the socket, the rest waits in the queue.
    const int32_t first = client.send(data.data(), 1 << 20);
    // The 1 MiB send returns 10035, yet lastSent counts all 1 MiB: what the socket refused is
    // queued, not lost.
    EXPECT_EQ(first, 10035);
    EXPECT_EQ(client.lastSent(), 1 << 20);
    EXPECT_GT(client.queuedBytes(), 0);
    // The remaining 3 MiB also returns 10035 and queues behind the first remainder.
    EXPECT_EQ(client.send(data.data() + (1 << 20), int32_t(data.size()) - (1 << 20)), 10035);
    std::string got;
    // The peer must read while the main thread pumps; otherwise the socket stays full and the
    // queue never drains.
    std::thread reader([&] { got = readSome(peer, data.size(), 20000); });
    EXPECT_TRUE(pumpUntil([&] { client.pump(); }, [&] { return client.queuedBytes() == 0; }, 20000));
    // onReadyToSend fires once the queue is empty.
    EXPECT_TRUE(pumpUntil([&] { client.pump(); }, [&] { return client.readyToSend > 0; }));
    reader.join();
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
    ::close(peer);
}

TEST(TcpClient, SocketOptions) {
    test::ModuleScope scope;
    Listener listener;
    RecordingClient client(scope.get());
    ConfigRequest r;
    const char* answer;
    // A KeepAliveTime of 5000 ms alone turns keep-alive on. The kernel sees it in seconds:
    // TCP_KEEPIDLE 5, and TCP_KEEPINTVL 1 from the 1000 ms default.
    r.parse("KeepAliveTime=5000", false);
    ASSERT_EQ(client.configure(r, &answer), 0);
    EXPECT_TRUE(client.keepAlive());  // a time alone switches keep-alive on
    ASSERT_TRUE(client.connectTo(listener.port()));
    int value = 0;
    socklen_t length = sizeof value;
    ::getsockopt(int(client.socket()), SOL_SOCKET, SO_KEEPALIVE, &value, &length);
    EXPECT_EQ(value, 1);
    ::getsockopt(int(client.socket()), IPPROTO_TCP, TCP_KEEPINTVL, &value, &length);
    EXPECT_EQ(value, 1);  // the default interval of 1000 ms
    ::getsockopt(int(client.socket()), IPPROTO_TCP, TCP_KEEPIDLE, &value, &length);
    EXPECT_EQ(value, 5);

    // Changes refused while connected.
    EXPECT_EQ(client.setRemotePort(1), 100);
    EXPECT_EQ(client.setLocalPort(1), 106);
    EXPECT_EQ(client.setMaxLineLength(10), 112);
    EXPECT_EQ(client.setRemoteHost("127.0.0.2"), 101);
    EXPECT_EQ(client.connect(), 104);

    // Linger off: the close resets the connection.
    const int peer = listener.accept();
    ASSERT_EQ(client.setLinger(false), 0);
    client.close(0);
    char byte;
    // recv fails with ECONNRESET instead of reading end of stream (0), which shows the close sent
    // a reset.
    EXPECT_EQ(::recv(peer, &byte, 1, 0), -1);
    EXPECT_EQ(errno, ECONNRESET);
    ::close(peer);
}

}  // namespace
}  // namespace dorvane::components
