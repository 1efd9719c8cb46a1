// The syslog senders against receivers on loopback: what arrives, the failure results and texts, a receiver
// that takes data slowly or not at all, and sockets closed on every failed attempt.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "collector/actions/c_tcp.h"
#include "collector/actions/c_udp.h"
#include "tests/support/free_port.h"

namespace {

using velmora_test::loopback;

// A socket of `type` bound to a free loopback port (listening for a stream socket).
struct Peer {
    // Each Peer starts Winsock itself, and the destructor's WSACleanup balances it. Binding to
    // port 0 lets the system pick a free port, which getsockname then reads back into port.
    explicit Peer(int type) {
        win32::WSADATA data;
        win32::WSAStartup(win32::MAKEWORD(2, 2), &data);
        socket = win32::socket(AF_INET, type, 0);
        sockaddr_in address = loopback(0);
        EXPECT_EQ(win32::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // Only a stream socket listens; a datagram socket receives without it.
        if (type == SOCK_STREAM) {
            EXPECT_EQ(win32::listen(socket, 4), 0);
        }
        int length = sizeof address;
        win32::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~Peer() {
        if (socket != win32::INVALID_SOCKET) win32::closesocket(socket);
        win32::WSACleanup();
    }
    // Marks the socket as gone so the destructor does not close it a second time; port stays
    // recorded so a test can aim at a port where nothing listens any more.
    void close() {
        win32::closesocket(socket);
        socket = win32::INVALID_SOCKET;
    }
    win32::SOCKET socket = win32::INVALID_SOCKET;
    uint16_t port = 0;
};

// One recv takes exactly one datagram, which lets the tests check that each send arrives on its
// own; an error or an empty datagram gives an empty string.
std::string receiveDatagram(win32::SOCKET socket) {
    char buffer[2048];
    const int got = win32::recv(socket, buffer, sizeof buffer, 0);
    return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : std::string();
}

// Reads until the peer closes.
std::string receiveAll(win32::SOCKET socket) {
    std::string out;
    char buffer[65536];
    for (;;) {
        const int got = win32::recv(socket, buffer, sizeof buffer, 0);
        // Zero means the sender closed and a negative value an error; either one ends the read
        // with what came so far.
        if (got <= 0) return out;
        out.append(buffer, static_cast<size_t>(got));
    }
}

TEST(CUdp, SendsOneDatagramPerLine) {
    Peer receiver(SOCK_DGRAM);
    CUdp sender;
    ASSERT_EQ(sender.open("127.0.0.1", receiver.port), 0) << sender.errorText();
    EXPECT_TRUE(sender.send("<11> first\r\n", 12));
    EXPECT_TRUE(sender.send("<14> second\r\n", 13));
    EXPECT_EQ(receiveDatagram(receiver.socket), "<11> first\r\n");
    EXPECT_EQ(receiveDatagram(receiver.socket), "<14> second\r\n");
    // A second close of a sender that is already closed is still expected to report success.
    EXPECT_TRUE(sender.close());
    EXPECT_TRUE(sender.close());
    // Names resolve as well as dotted addresses; opening again replaces the socket.
    ASSERT_EQ(sender.open("localhost", receiver.port), 0) << sender.errorText();
    ASSERT_EQ(sender.open("localhost", receiver.port), 0) << sender.errorText();
    EXPECT_TRUE(sender.send("x", 1));
    EXPECT_EQ(receiveDatagram(receiver.socket), "x");
}

TEST(CUdp, AReceiverThatIsDownRefusesTheDatagram) {
    Peer receiver(SOCK_DGRAM);
    const uint16_t port = receiver.port;
    receiver.close();
    CUdp sender;
    ASSERT_EQ(sender.open("127.0.0.1", port), 0);
    // The receiver's port was closed before the sender opened, so the datagram finds no one; the
    // test expects the refusal as a send failure with code 10061, and a second send to fail the
    // same way.
    EXPECT_FALSE(sender.send("lost?", 5));
    EXPECT_EQ(sender.errorText(), "Winsock Error 10061");
    EXPECT_EQ(sender.errorCode(), 10061u);
    EXPECT_FALSE(sender.send("lost?", 5));
}

TEST(CUdp, RejectedAddressText) {
    CUdp sender;
    // The all-ones address is rejected at open with result 151 and no socket, so the later send
    // fails with 10038 because nothing was opened.
    EXPECT_EQ(sender.open("255.255.255.255", 514), 151);
    EXPECT_EQ(sender.errorText(), "inet_addr() didn't like IP address (10022)");
    EXPECT_EQ(sender.errorCode(), 10022u);
    EXPECT_FALSE(sender.isOpen());
    EXPECT_FALSE(sender.send("x", 1));
    EXPECT_EQ(sender.errorText(), "Winsock Error 10038");
}

TEST(CSyslogTCP, ConnectsSendsAndCloses) {
    Peer server(SOCK_STREAM);
    CSyslogTCP sender;
    EXPECT_EQ(sender.selectTimeout_, 3);
    ASSERT_EQ(sender.connect("127.0.0.1", server.port), 0) << sender.errorText();
    const win32::SOCKET accepted = win32::accept(server.socket, nullptr, nullptr);
    ASSERT_NE(accepted, win32::INVALID_SOCKET);
    EXPECT_EQ(sender.send("<11> one\r\n", 10), 0);
    EXPECT_EQ(sender.send("<14> two\r\n", 0), 0);  // length 0: the zero-terminated text
    EXPECT_TRUE(sender.close());
    // receiveAll returns only once the sender's close ends the stream, so both lines are checked
    // together and in order.
    EXPECT_EQ(receiveAll(accepted), "<11> one\r\n<14> two\r\n");
    win32::closesocket(accepted);
}

TEST(CSyslogTCP, FailedConnectsCloseTheirSocket) {
    Peer server(SOCK_STREAM);
    const uint16_t port = server.port;
    server.close();
    struct Case {
        const char* host;
        int result;
        const char* text;
        uint32_t code;
    };
    const Case cases[] = {
        {"127.0.0.1", 6, "Unable to establish a TCP connection (10061)", 10061},
        {"255.255.255.255", 2, "inet_addr() didn't like IP address (10022)", 10022},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        CSyslogTCP sender;
        EXPECT_EQ(sender.connect(c.host, port), c.result);
        EXPECT_EQ(sender.errorText(), c.text);
        EXPECT_EQ(sender.errorCode(), c.code);
        EXPECT_FALSE(sender.isOpen());
        // After either failed connect the sender holds no open socket, so send is expected to fail
        // with 9 and code 0 rather than with a socket error.
        EXPECT_EQ(sender.send("x", 1), 9);
        EXPECT_EQ(sender.errorText(), "Not all data could be sent (0)");
        EXPECT_EQ(sender.errorCode(), 0u);
    }
}

TEST(CSyslogTCP, ASlowReceiverGetsEveryByte) {
    Peer server(SOCK_STREAM);
    CSyslogTCP sender;
    ASSERT_EQ(sender.connect("127.0.0.1", server.port), 0);
    const win32::SOCKET accepted = win32::accept(server.socket, nullptr, nullptr);
    ASSERT_NE(accepted, win32::INVALID_SOCKET);
    // Far more than the socket buffers hold: the send goes on in parts while the reader catches up.
    std::string payload(8 * 1024 * 1024, '\0');
    // The a-to-z pattern makes a lost, doubled or reordered part change the comparison, which a
    // constant fill would not.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
    std::string received;
    std::thread reader([&] {
        // The 100 ms before reading lets the socket buffers fill, so the send has to wait and go
        // on in parts.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        received = receiveAll(accepted);
    });
    EXPECT_EQ(sender.send(payload.data(), static_cast<int>(payload.size())), 0) << sender.errorText();
    sender.close();
    reader.join();
    // Comparing with == inside EXPECT_TRUE keeps a failure from printing two 8 MiB strings; only
    // the received size is shown.
    EXPECT_TRUE(received == payload) << received.size();
    win32::closesocket(accepted);
}

TEST(CSyslogTCP, AReceiverThatStopsTakingDataEndsTheSend) {
    Peer server(SOCK_STREAM);
    CSyslogTCP sender;
    // Lowered from the default of 3 checked earlier so that the stalled send gives up sooner.
    sender.selectTimeout_ = 1;
    ASSERT_EQ(sender.connect("127.0.0.1", server.port), 0);
    const win32::SOCKET accepted = win32::accept(server.socket, nullptr, nullptr);
    ASSERT_NE(accepted, win32::INVALID_SOCKET);
    const std::string payload(32 * 1024 * 1024, 'x');
    // Nothing ever reads accepted and 32 MiB is far more than the buffers hold, so the send cannot
    // finish and is expected to end with 9.
    EXPECT_EQ(sender.send(payload.data(), static_cast<int>(payload.size())), 9);
    EXPECT_EQ(sender.errorText(), "Not all data could be sent (0)");
    win32::closesocket(accepted);
}

TEST(CSyslogTCP, AResetConnectionIsASocketError) {
    Peer server(SOCK_STREAM);
    CSyslogTCP sender;
    ASSERT_EQ(sender.connect("127.0.0.1", server.port), 0);
    const win32::SOCKET accepted = win32::accept(server.socket, nullptr, nullptr);
    ASSERT_NE(accepted, win32::INVALID_SOCKET);
    // SO_LINGER on with a zero timeout makes the close reset the connection instead of ending it
    // in order.
    linger hard{1, 0};
    win32::setsockopt(accepted, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    win32::closesocket(accepted);
    int result = 0;
    // The reset reaches the sender only after some delay, so early sends may still return 0; the
    // loop sends up to 100 times and stops at the first nonzero result, which must be 10.
    for (int i = 0; i < 100 && result == 0; ++i) result = sender.send("line\r\n", 6);
    EXPECT_EQ(result, 10);
    EXPECT_EQ(sender.errorText(), "A socket error occurred while sending data (10054)");
}

}  // namespace
