// The UDP port core against plain POSIX datagram sockets on loopback.
#include "components/net/udp_port.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "components/runtime/config_request.h"
#include "tests/components/net/net_test_support.h"

namespace dorvane::components {
namespace {

using test::loopback;
using test::ModuleScope;

// One onDataIn delivery: the payload, the sender's address as text and the sender's port.
struct Datagram {
    std::string data, source;
    int32_t port;
};

// The port is bound to the IPDaemon module, and initialise must return 1.
class TestPort : public UdpPort {
  public:
    TestPort() {
        setModule(&components::module(ComponentKind::IPDaemon));
        EXPECT_EQ(initialise(), 1);
    }
    std::vector<Datagram> received;
    std::vector<std::pair<int32_t, std::string>> errors;
    std::function<void(const char*, int32_t)> onData;
    int readyToSend = 0;

    // Parses text as one request and runs configure. For a bare key, the current value comes back
    // through a, and a null answer becomes "".
    int32_t config(const char* text, std::string* answer = nullptr) {
        ConfigRequest request;
        EXPECT_EQ(request.parse(text, false), 0);
        const char* a = "";
        const int32_t rc = configure(request, &a);
        if (answer) *answer = a ? a : "";
        return rc;
    }
    // A key without "=" reads the setting back as text.
    std::string query(const char* key) {
        std::string answer;
        config(key, &answer);
        return answer;
    }
    int boundPort() { return localPort(); }
    bool pumpUntil(const std::function<bool()>& done) {
        return test::pumpUntil([this] { doEvents(); }, done);
    }

  protected:
    // The byte after the payload must be 0, so the delivered buffer always holds one terminator
    // byte past length.
    int32_t onDataIn(const char* data, int32_t length, const char* source, int32_t port) noexcept override {
        EXPECT_EQ(data[length], 0);  // readable as a C string
        received.push_back({std::string(data, size_t(length)), source, port});
        if (onData) onData(data, length);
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
};

// A POSIX datagram socket on 127.0.0.1 with a free port.
class Peer {
  public:
    // Binds port 0 on loopback and reads back the port the kernel chose. The 5 s receive timeout
    // makes receive() return an empty string instead of blocking forever.
    Peer() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(0);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t n = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
        port_ = ntohs(a.sin_port);
        timeval tv{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Peer() { ::close(fd_); }
    int port() const { return port_; }
    void sendTo(int port, const std::string& data, const char* address = "127.0.0.1") {
        sockaddr_in a = loopback(uint16_t(port), address);
        ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    std::string receive(int* fromPort = nullptr) {
        // 70000 bytes exceeds any UDP payload, so a datagram is never cut short.
        char buffer[70000];
        sockaddr_in from{};
        socklen_t n = sizeof from;
        const ssize_t got = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &n);
        // from starts zeroed, so a timed-out receive reports port 0 along with the empty string.
        if (fromPort) *fromPort = ntohs(from.sin_port);
        return got > 0 ? std::string(buffer, size_t(got)) : std::string();
    }

  private:
    int fd_ = -1;
    int port_ = 0;
};

class UdpPortTest : public ::testing::Test {
  protected:
    // The module scope is built before and destroyed after each test's locals, so every TestPort
    // and Peer is gone before the module ends.
    ModuleScope module_;
};

TEST_F(UdpPortTest, SendsAndReceivesDatagrams) {
    Peer peer;
    TestPort port;
    ASSERT_EQ(port.setRemoteHost("127.0.0.1"), 0);
    ASSERT_EQ(port.setRemotePort(peer.port()), 0);
    ASSERT_EQ(port.setLocalHost("127.0.0.1"), 0);
    ASSERT_EQ(port.setActive(true), 0);
    EXPECT_STREQ(port.localHostName(), "127.0.0.1");
    EXPECT_NE(port.boundPort(), 0);
    // Without UseConnection, each send goes to the configured RemoteHost and RemotePort.
    EXPECT_EQ(port.send("hello", 5), 0);
    int from = 0;
    EXPECT_EQ(peer.receive(&from), "hello");
    // The datagram's source port is the port the component bound.
    EXPECT_EQ(from, port.boundPort());
    peer.sendTo(port.boundPort(), "answer");
    ASSERT_TRUE(port.pumpUntil([&] { return !port.received.empty(); }));
    EXPECT_EQ(port.received[0].data, "answer");
    EXPECT_EQ(port.received[0].source, "127.0.0.1");
    EXPECT_EQ(port.received[0].port, peer.port());
    // onReadyToSend is raised on a later pass after activation.
    EXPECT_TRUE(port.pumpUntil([&] { return port.readyToSend >= 1; }));
    EXPECT_EQ(port.setActive(false), 0);
    EXPECT_FALSE(port.isActive());
    // The remote host text is kept after deactivation.
    EXPECT_STREQ(port.remoteHostText(), "127.0.0.1");
}

TEST_F(UdpPortTest, ResultsAndTextsOfTheRules) {
    Peer peer;
    TestPort port;
    struct Case {
        const char* name;
        std::function<int32_t()> call;
        int32_t result;
        const char* text;
    };
    const Case inactive[] = {
        {"send while inactive", [&] { return port.send("x", 1); }, 109,
         "The control must be Active for this operation."},
        {"activation with UseConnection and RemotePort 0",
         [&] {
             // UseConnection stays set after this case and is only cleared below, before the
             // active cases run.
             port.setUseConnection(true);
             return port.setActive(true);
         },
         116,
         "RemotePort can't be zero when UseConnection is set. Please specify a valid service port number."},
    };
    for (const auto& c : inactive) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), c.result);
        EXPECT_STREQ(port.lastErrorText(), c.text);
    }
    ASSERT_EQ(port.setUseConnection(false), 0);
    ASSERT_EQ(port.setActive(true), 0);
    // A successful call leaves lastErrorText empty, as the zero-result rows check right after
    // failing rows. RemotePort was never set, so sending "x" fails with 116, while a zero-length
    // send returns 0.
    const Case active[] = {
        {"0 bytes", [&] { return port.send("", 0); }, 0, ""},
        {"RemotePort 0", [&] { return port.send("x", 1); }, 116,
         "RemotePort can't be zero. Please specify a valid service port number."},
        {"second activation", [&] { return port.setActive(true); }, 104, "UDPPort is already Active."},
        {"LocalPort", [&] { return port.setLocalPort(5); }, 106,
         "You cannot change the LocalPort while the control is Active."},
        {"LocalHost", [&] { return port.setLocalHost("127.0.0.1"); }, 107,
         "Cannot change LocalHost while the control is Active."},
        {"MaxPacketSize", [&] { return port.config("MaxPacketSize=100"); }, 112,
         "Cannot change the MaxPacketSize while control is Active."},
        {"UseConnection", [&] { return port.config("UseConnection=True"); }, 117,
         "Cannot change UseConnection option while the control is Active."},
        {"RemoteHost without UseConnection", [&] { return port.setRemoteHost("127.0.0.1"); }, 0, ""},
        {"RemotePort without UseConnection", [&] { return port.setRemotePort(peer.port()); }, 0, ""},
    };
    for (const auto& c : active) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), c.result);
        EXPECT_STREQ(port.lastErrorText(), c.text);
    }
    ASSERT_EQ(port.setActive(false), 0);
    ASSERT_EQ(port.setUseConnection(true), 0);
    ASSERT_EQ(port.setActive(true), 0);
    // With UseConnection, the remote address is fixed while active: host changes give 114 and port
    // changes 115, yet send still reaches the connected peer.
    EXPECT_EQ(port.setRemoteHost("127.0.0.1"), 114);
    EXPECT_STREQ(port.lastErrorText(),
                 "Cannot change RemoteHost when UseConnection is set and the control is Active.");
    EXPECT_EQ(port.setRemotePort(1), 115);
    EXPECT_STREQ(port.lastErrorText(),
                 "Cannot change RemotePort when UseConnection is set and the control is Active.");
    EXPECT_EQ(port.send("via send", 8), 0);
    EXPECT_EQ(peer.receive(), "via send");
}

TEST_F(UdpPortTest, ConfigKeys) {
    TestPort port;
    // The default MaxPacketSize is 8192, and 100000 is clamped to 65536.
    EXPECT_EQ(port.query("MaxPacketSize"), "8192");
    EXPECT_EQ(port.config("MaxPacketSize=100000"), 0);
    EXPECT_EQ(port.query("MaxPacketSize"), "65536");
    EXPECT_EQ(port.query("UseConnection"), "False");
    EXPECT_EQ(port.config("ShareLocalPort=True"), 0);
    EXPECT_EQ(port.query("ShareLocalPort"), "True");
    EXPECT_EQ(port.config("CaptureIPPacketInfo=yes"), 0);
    // CaptureIPPacketInfo reads back as "1", while the other booleans read back as True/False.
    EXPECT_EQ(port.query("CaptureIPPacketInfo"), "1");
    EXPECT_EQ(port.config("TTL=7"), 0);
    // The value set as TTL reads back under the key TimeToLive.
    EXPECT_EQ(port.query("TimeToLive"), "7");
    EXPECT_EQ(port.config("QOSFlags=16"), 0);
    EXPECT_EQ(port.config("InBufferSize=65536"), 0);
    EXPECT_EQ(port.config("SourceIPAddress=10.0.0.1"), 0);
    EXPECT_EQ(port.query("SourceIPAddress"), "10.0.0.1");
    // An empty SourceIPAddress is accepted.
    EXPECT_EQ(port.config("SourceIPAddress="), 0);
    EXPECT_EQ(port.config("LocalPort=0"), 0);
    EXPECT_EQ(port.config("LocalHost=127.0.0.1"), 0);
    ASSERT_EQ(port.setActive(true), 0);
    // After activation, QOSFlags is answered from the socket itself.
    EXPECT_EQ(port.query("QOSFlags"), "16");  // read back from the socket
    EXPECT_EQ(port.query("LocalPort"), std::to_string(port.boundPort()));
    EXPECT_EQ(port.query("LocalHost"), "127.0.0.1");
    EXPECT_NE(port.query("SocketHandle"), "-1");
    int ttl = 0, broadcast = 0;
    // n serves both getsockopt calls because both options are int-sized.
    socklen_t n = sizeof ttl;
    ::getsockopt(int(port.socket()), IPPROTO_IP, IP_TTL, &ttl, &n);
    EXPECT_EQ(ttl, 7);
    ::getsockopt(int(port.socket()), SOL_SOCKET, SO_BROADCAST, &broadcast, &n);
    // SO_BROADCAST is on after activation although no key requested it.
    EXPECT_EQ(broadcast, 1);
    EXPECT_EQ(port.config("Nope=1"), -1);
    EXPECT_STREQ(port.lastErrorText(), "Unknown config setting.");
}

TEST_F(UdpPortTest, BroadcastAddressIsTakenWithoutALookUp) {
    TestPort port;
    // The limited broadcast address is taken as is, without a name look-up.
    EXPECT_EQ(port.setRemoteHost("255.255.255.255"), 0);
    EXPECT_STREQ(port.remoteHostText(), "255.255.255.255");
    EXPECT_EQ(port.setRemoteHost(""), 0);
    EXPECT_STREQ(port.remoteHostText(), "");
    // inet_addr's short form is accepted and shown in full dotted form.
    EXPECT_EQ(port.setRemoteHost("127.1"), 0);  // inet_addr's short form
    EXPECT_STREQ(port.remoteHostText(), "127.0.0.1");
    // An unresolvable name fails; the test checks only that the result is nonzero.
    EXPECT_NE(port.setRemoteHost("no-such-host.invalid"), 0);
}

TEST_F(UdpPortTest, OversizeDatagramRaisesTheReceiveError) {
    Peer peer;
    TestPort port;
    // A 16-byte limit: the 100-byte datagram raises error 10040 and no data event. A datagram of
    // exactly 16 bytes is then delivered, so the limit itself is allowed.
    ASSERT_EQ(port.config("MaxPacketSize=16"), 0);
    ASSERT_EQ(port.setActive(true), 0);
    peer.sendTo(port.boundPort(), std::string(100, 'x'));
    ASSERT_TRUE(port.pumpUntil([&] { return !port.errors.empty(); }));
    EXPECT_EQ(port.errors[0].first, 10040);
    EXPECT_EQ(port.errors[0].second, "Winsock error in recv()");
    EXPECT_TRUE(port.received.empty());
    peer.sendTo(port.boundPort(), std::string(16, 'y'));  // the port goes on receiving
    ASSERT_TRUE(port.pumpUntil([&] { return !port.received.empty(); }));
    EXPECT_EQ(port.received[0].data, std::string(16, 'y'));
}

TEST_F(UdpPortTest, PortUnreachableOnAConnectedSocket) {
    int closedPort = 0;
    {
        // The peer is destroyed at block end, so nothing listens on closedPort.
        Peer gone;
        closedPort = gone.port();
    }
    TestPort port;
    ASSERT_EQ(port.setRemoteHost("127.0.0.1"), 0);
    ASSERT_EQ(port.setRemotePort(closedPort), 0);
    ASSERT_EQ(port.setUseConnection(true), 0);
    ASSERT_EQ(port.setActive(true), 0);
    // The send itself succeeds. The refusal from the closed port comes back on a later pass as
    // error 10054 with the unreachable text.
    ASSERT_EQ(port.send("ping", 4), 0);
    ASSERT_TRUE(port.pumpUntil([&] { return !port.errors.empty(); }));
    EXPECT_EQ(port.errors[0].first, 10054);
    EXPECT_EQ(port.errors[0].second, "Destination unreachable (service unavailable?).");
}

TEST_F(UdpPortTest, DeactivationInsideTheDatagramEventWaitsForItsEnd) {
    Peer peer;
    TestPort port;
    ASSERT_EQ(port.setActive(true), 0);
    bool openDuringEvent = false;
    // setActive(false) inside the data event returns 0 while isActive stays true until the event
    // ends; the port closes after it and can be activated again.
    port.onData = [&](const char*, int32_t) {
        EXPECT_EQ(port.setActive(false), 0);
        openDuringEvent = port.isActive();
    };
    peer.sendTo(port.boundPort(), "one");
    ASSERT_TRUE(port.pumpUntil([&] { return !port.received.empty(); }));
    EXPECT_TRUE(openDuringEvent);
    EXPECT_FALSE(port.isActive());
    EXPECT_EQ(port.setActive(true), 0);  // and it opens again
}

TEST_F(UdpPortTest, NullWindowAndPumpDataInDoEventsReadFirst) {
    Peer peer;
    TestPort port;
    ASSERT_EQ(port.setActive(true), 0);
    peer.sendTo(port.boundPort(), "direct");
    ASSERT_TRUE(
        test::pumpUntil([&] { port.waitEvents(0, nullptr); }, [&] { return !port.received.empty(); }));
    EXPECT_EQ(port.received[0].data, "direct");
}

TEST_F(UdpPortTest, CaptureIPPacketInfoFillsTheDestinationAddress) {
    Peer peer;
    TestPort port;
    ASSERT_EQ(port.config("CaptureIPPacketInfo=True"), 0);
    ASSERT_EQ(port.setActive(true), 0);  // bound to every address
    peer.sendTo(port.boundPort(), "to two", "127.0.0.2");
    ASSERT_TRUE(port.pumpUntil([&] { return !port.received.empty(); }));
    EXPECT_EQ(port.received[0].data, "to two");
    EXPECT_EQ(port.received[0].port, peer.port());
    EXPECT_EQ(port.query("DestinationAddress"), "127.0.0.2");
}

TEST_F(UdpPortTest, FailedActivationLeavesThePortAbleToActivate) {
    Peer holder;
    TestPort port;
    ASSERT_EQ(port.setLocalHost("127.0.0.1"), 0);
    ASSERT_EQ(port.setLocalPort(holder.port()), 0);
    // holder already owns the port, so activation fails with 10048 and leaves the port inactive.
    // After setLocalPort(0) the same object activates normally.
    EXPECT_EQ(port.setActive(true), 10048);
    EXPECT_FALSE(port.isActive());
    ASSERT_EQ(port.setLocalPort(0), 0);
    EXPECT_EQ(port.setActive(true), 0);
    ASSERT_EQ(port.setActive(false), 0);

    // A QoS marking that fails (a DSCP beyond 63): the activation fails, closes its socket and can run again.
    ASSERT_EQ(port.setRemoteHost("127.0.0.1"), 0);
    ASSERT_EQ(port.setRemotePort(holder.port()), 0);
    ASSERT_EQ(port.setUseConnection(true), 0);
    // DSCP 64 is accepted by config but fails at activation with 308 and the text shown. After
    // DSCP 0 the activation succeeds, so the failed attempt left nothing open.
    ASSERT_EQ(port.config("QOSDSCPValue=64"), 0);
    EXPECT_EQ(port.setActive(true), 308);
    EXPECT_STREQ(port.lastErrorText(), "Could not set QOS DSCP Value on socket (error 0x57).");
    EXPECT_FALSE(port.isActive());
    ASSERT_EQ(port.config("QOSDSCPValue=0"), 0);
    EXPECT_EQ(port.setActive(true), 0);
}

// The DS byte of each datagram as the receiving kernel saw it (IP_RECVTOS).
TEST_F(UdpPortTest, QosMarksEveryDatagramOfTheConnectedPort) {
    // A receiver with IP_RECVTOS gets each datagram's TOS byte as ancillary data.
    const int receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    ASSERT_EQ(::bind(receiver, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t n = sizeof a;
    ::getsockname(receiver, reinterpret_cast<sockaddr*>(&a), &n);
    const int on = 1;
    ::setsockopt(receiver, IPPROTO_IP, IP_RECVTOS, &on, sizeof on);
    timeval tv{5, 0};
    ::setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Returns the IP_TOS byte from the control messages, or -1 when none is present. On a timeout
    // the payload is empty.
    auto receiveTos = [&](std::string& payload) {
        char data[256], control[64];
        iovec io{data, sizeof data};
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t got = ::recvmsg(receiver, &message, 0);
        payload.assign(data, got > 0 ? size_t(got) : 0);
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c))
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS) return int(*CMSG_DATA(c));
        return -1;
    };
    struct Row {
        const char* setting;
        int tos;
    };
    // The TOS byte is the DSCP shifted left by two. QOSDSCPValue=46 gives 46 << 2 = 184 = 0xB8.
    // The traffic types give DSCP 0, 8 (0x20), 40 (0xA0) and 56 (0xE0).
    const Row rows[] = {{"QOSTrafficType=BestEffort", 0x00}, {"QOSTrafficType=Background", 0x20},
                        {"QOSTrafficType=ExcellentEffort", 0xA0}, {"QOSTrafficType=AudioVideo", 0xA0},
                        {"QOSTrafficType=Voice", 0xE0}, {"QOSTrafficType=Control", 0xE0},
                        {"QOSDSCPValue=46", 0xB8}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.setting);
        // Each row uses a fresh port. Two sends per row check that the marking holds for every
        // datagram, not just the first.
        TestPort port;
        ASSERT_EQ(port.setRemoteHost("127.0.0.1"), 0);
        ASSERT_EQ(port.setRemotePort(ntohs(a.sin_port)), 0);
        ASSERT_EQ(port.setUseConnection(true), 0);
        ASSERT_EQ(port.config(row.setting), 0);
        ASSERT_EQ(port.setActive(true), 0) << port.lastErrorText();
        for (const char* text : {"one", "two"}) {
            ASSERT_EQ(port.send(text, 3), 0);
            std::string payload;
            EXPECT_EQ(receiveTos(payload), row.tos);
            EXPECT_EQ(payload, text);
        }
        EXPECT_EQ(port.setActive(false), 0);
    }
    ::close(receiver);
}

TEST_F(UdpPortTest, OverIPv6) {
    const int peer = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    // The test is skipped, not failed, when ::1 cannot be bound.
    if (::bind(peer, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(peer);
        GTEST_SKIP() << "no IPv6 loopback on this machine";
    }
    socklen_t n = sizeof a;
    ::getsockname(peer, reinterpret_cast<sockaddr*>(&a), &n);
    timeval tv{5, 0};
    ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    TestPort port;
    ASSERT_EQ(port.config("UseIPv6=True"), 0);
    ASSERT_EQ(port.config("CaptureIPPacketInfo=True"), 0);
    // Over IPv6 the TTL setting becomes IPV6_UNICAST_HOPS.
    ASSERT_EQ(port.config("TTL=9"), 0);
    ASSERT_EQ(port.setRemoteHost("::1"), 0);
    EXPECT_STREQ(port.remoteHostText(), "::1");
    ASSERT_EQ(port.setRemotePort(ntohs(a.sin6_port)), 0);
    ASSERT_EQ(port.setActive(true), 0);
    int hops = 0;
    n = sizeof hops;
    ::getsockopt(int(port.socket()), IPPROTO_IPV6, IPV6_UNICAST_HOPS, &hops, &n);
    EXPECT_EQ(hops, 9);
    ASSERT_EQ(port.send("six", 3), 0);
    char buffer[16] = {};
    sockaddr_in6 from{};
    n = sizeof from;
    EXPECT_EQ(::recvfrom(peer, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &n), 3);
    EXPECT_EQ(ntohs(from.sin6_port), port.boundPort());
    ::sendto(peer, "back", 4, 0, reinterpret_cast<sockaddr*>(&from), n);
    ASSERT_TRUE(port.pumpUntil([&] { return !port.received.empty(); }));
    EXPECT_EQ(port.received[0].data, "back");
    EXPECT_EQ(port.received[0].source, "::1");
    EXPECT_EQ(port.received[0].port, ntohs(a.sin6_port));
    // With CaptureIPPacketInfo, DestinationAddress reports ::1 for the IPv6 datagram.
    EXPECT_EQ(port.query("DestinationAddress"), "::1");
    ::close(peer);
}

}  // namespace
}  // namespace dorvane::components
