// Blocking sockets on loopback: select with Winsock's sets, a connect that completes or fails while
// select waits, sends that no longer fit, inet_addr, and SIGPIPE.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/win32/winsock.h"
#include "tests/support/free_port.h"

namespace win32 {
namespace {

using velmora_test::loopback;

// Casts a sockaddr_in to the generic sockaddr pointer the socket calls take.
const sockaddr* asAddress(const sockaddr_in& address) { return reinterpret_cast<const sockaddr*>(&address); }

class BlockingSocketTest : public ::testing::Test {
  protected:
    // Each test starts the layer; TearDown closes every tracked socket before WSACleanup.
    void SetUp() override {
        WSADATA data;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    }
    void TearDown() override {
        for (SOCKET s : sockets_) win32::closesocket(s);
        WSACleanup();
    }
    // Records a socket for TearDown to close; INVALID_SOCKET is reported with the last error and
    // still stored.
    SOCKET track(SOCKET s) {
        EXPECT_NE(s, INVALID_SOCKET) << WSAGetLastError();
        sockets_.push_back(s);
        return s;
    }
    // A listening socket on a free loopback port.
    SOCKET listener(uint16_t& port) {
        // Binding to port 0 lets the system choose a free port, read back through getsockname and
        // converted to host order.
        SOCKET s = track(win32::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in address = loopback(0);
        EXPECT_EQ(win32::bind(s, asAddress(address), sizeof address), 0);
        EXPECT_EQ(win32::listen(s, 4), 0);
        int length = sizeof address;
        EXPECT_EQ(win32::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length), 0);
        port = ntohs(address.sin_port);
        return s;
    }
    // A loopback port that nobody listens on.
    uint16_t closedPort() {
        // Takes a listener's port and closes it at once; listener pushed that socket last, so
        // pop_back removes it and TearDown does not close the number a second time.
        uint16_t port = 0;
        SOCKET s = listener(port);
        win32::closesocket(s);
        sockets_.pop_back();
        return port;
    }

    std::vector<SOCKET> sockets_;
};

// A Winsock set holding only s.
fd_set setOf(SOCKET s) {
    fd_set set;
    WSAFD_ZERO(&set);
    WSAFD_SET(s, &set);
    return set;
}

TEST_F(BlockingSocketTest, SetsHoldEachSocketOnceAndStopWhenFull) {
    fd_set set;
    WSAFD_ZERO(&set);
    // Adding the same socket twice leaves one entry.
    WSAFD_SET(7, &set);
    WSAFD_SET(7, &set);
    EXPECT_EQ(set.fd_count, 1u);
    // Adds 2 * WSA_FD_SETSIZE new sockets to a set that already holds 7; adding stops at
    // WSA_FD_SETSIZE entries, so 7 stays while 100 + WSA_FD_SETSIZE, past the last one that fit,
    // is left out.
    for (SOCKET s = 100; s < 100 + 2 * WSA_FD_SETSIZE; ++s) WSAFD_SET(s, &set);
    EXPECT_EQ(set.fd_count, WSA_FD_SETSIZE);
    EXPECT_TRUE(WSAFD_ISSET(7, &set));
    EXPECT_FALSE(WSAFD_ISSET(100 + WSA_FD_SETSIZE, &set));
}

TEST_F(BlockingSocketTest, SelectErrors) {
    fd_set empty;
    WSAFD_ZERO(&empty);
    timeval zero{0, 0};
    // A set that holds no socket, or no sets at all, makes select fail; the first case also
    // reports WSAEINVAL.
    EXPECT_EQ(win32::select(0, &empty, nullptr, &empty, &zero), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    EXPECT_EQ(win32::select(0, nullptr, nullptr, nullptr, &zero), SOCKET_ERROR);

    SOCKET s = win32::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(s, INVALID_SOCKET);
    win32::closesocket(s);
    // The number of a socket already closed gives WSAENOTSOCK.
    fd_set stale = setOf(s);
    EXPECT_EQ(win32::select(0, &stale, nullptr, nullptr, &zero), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}

TEST_F(BlockingSocketTest, SelectReportsReadableWritableAndTimesOut) {
    uint16_t port = 0;
    SOCKET server = listener(port);
    SOCKET client = track(win32::socket(AF_INET, SOCK_STREAM, 0));
    const sockaddr_in address = loopback(port);
    ASSERT_EQ(win32::connect(client, asAddress(address), sizeof address), 0);
    SOCKET accepted = track(win32::accept(server, nullptr, nullptr));

    // Nothing to read yet: a short time-out, and the set comes back empty.
    fd_set read = setOf(accepted);
    // 20000 microseconds, a 20 ms wait.
    timeval shortWait{0, 20000};
    EXPECT_EQ(win32::select(0, &read, nullptr, nullptr, &shortWait), 0);
    EXPECT_EQ(read.fd_count, 0u);

    // A connected socket is writable; after a send the peer is readable. A socket in two ready sets counts
    // twice.
    fd_set write = setOf(client);
    // A null time-out waits until a socket is ready, which a connected socket is at once.
    EXPECT_EQ(win32::select(0, nullptr, &write, nullptr, nullptr), 1);
    EXPECT_TRUE(WSAFD_ISSET(client, &write));
    ASSERT_EQ(win32::send(client, "hello", 5, 0), 5);
    read = setOf(accepted);
    write = setOf(accepted);
    timeval wait{2, 0};
    // accepted is readable (the five bytes) and writable, so it counts once per set, 2 in all.
    EXPECT_EQ(win32::select(0, &read, &write, nullptr, &wait), 2);

    // The peer's close makes the socket readable: recv then gives the rest and the end.
    win32::closesocket(client);
    // Index 1 is client, since sockets_ holds server, client and accepted in that order; erasing
    // it keeps TearDown from closing client again.
    sockets_.erase(sockets_.begin() + 1);
    char buffer[16];
    ASSERT_EQ(win32::recv(accepted, buffer, sizeof buffer, 0), 5);
    read = setOf(accepted);
    // With the five bytes read, the peer's close alone keeps the socket readable, and recv then
    // returns 0.
    EXPECT_EQ(win32::select(0, &read, nullptr, nullptr, &wait), 1);
    EXPECT_EQ(win32::recv(accepted, buffer, sizeof buffer, 0), 0);
}

TEST_F(BlockingSocketTest, NonBlockingConnectEndsWritableOrWithAnException) {
    struct Case {
        const char* name;
        bool listening;
    };
    // One connect that a listener accepts, one to a port nobody listens on.
    for (const Case& c : {Case{"accepted", true}, Case{"refused", false}}) {
        SCOPED_TRACE(c.name);
        uint16_t port = 0;
        if (c.listening) {
            // The listener stays open in sockets_ and completes the connection.
            listener(port);
        } else {
            port = closedPort();
        }
        SOCKET s = track(win32::socket(AF_INET, SOCK_STREAM, 0));
        uint32_t on = 1;
        // A non-zero FIONBIO argument makes connect return at once.
        ASSERT_EQ(win32::ioctlsocket(s, FIONBIO, &on), 0);
        const sockaddr_in address = loopback(port);
        const int result = win32::connect(s, asAddress(address), sizeof address);
        // A loopback connect may finish at once; only a failing return must carry WSAEWOULDBLOCK.
        if (result == SOCKET_ERROR) {
            EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
        }
        fd_set write = setOf(s);
        fd_set except = setOf(s);
        timeval wait{5, 0};
        // Exactly one set must report: write on success, except on refusal, after which SO_ERROR
        // holds 0 or WSAECONNREFUSED.
        ASSERT_EQ(win32::select(0, nullptr, &write, &except, &wait), 1);
        EXPECT_EQ(WSAFD_ISSET(s, &write), c.listening);
        EXPECT_EQ(WSAFD_ISSET(s, &except), !c.listening);
        int error = -1;
        int length = sizeof error;
        ASSERT_EQ(win32::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length), 0);
        EXPECT_EQ(error, c.listening ? 0 : static_cast<int>(WSAECONNREFUSED));
    }
}

TEST_F(BlockingSocketTest, AFullSendBufferWouldBlockAndStaysUnwritable) {
    uint16_t port = 0;
    SOCKET server = listener(port);
    SOCKET client = track(win32::socket(AF_INET, SOCK_STREAM, 0));
    const sockaddr_in address = loopback(port);
    ASSERT_EQ(win32::connect(client, asAddress(address), sizeof address), 0);
    track(win32::accept(server, nullptr, nullptr));
    uint32_t on = 1;
    ASSERT_EQ(win32::ioctlsocket(client, FIONBIO, &on), 0);

    // The peer never reads: sooner or later a send takes nothing and says so with WSAEWOULDBLOCK.
    const std::string chunk(64 * 1024, 'x');
    int sent = 0;
    for (int i = 0; i < 10000; ++i) {
        sent = win32::send(client, chunk.data(), static_cast<int>(chunk.size()), 0);
        if (sent == SOCKET_ERROR) break;
    }
    // The loop must have ended on an error and not on the try limit.
    ASSERT_EQ(sent, SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    fd_set write = setOf(client);
    timeval shortWait{0, 50000};
    // A full send buffer stays out of the write set for the whole 50 ms wait.
    EXPECT_EQ(win32::select(0, nullptr, &write, nullptr, &shortWait), 0);
}

TEST_F(BlockingSocketTest, SendToAClosedPeerFailsWithoutSigpipe) {
    // WSAStartup ignores SIGPIPE when the process had not chosen otherwise; the send itself never raises it.
    struct sigaction current {};
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &current), 0);
    EXPECT_EQ(current.sa_handler, SIG_IGN);

    uint16_t port = 0;
    SOCKET server = listener(port);
    SOCKET client = track(win32::socket(AF_INET, SOCK_STREAM, 0));
    const sockaddr_in address = loopback(port);
    ASSERT_EQ(win32::connect(client, asAddress(address), sizeof address), 0);
    SOCKET accepted = win32::accept(server, nullptr, nullptr);
    ASSERT_NE(accepted, INVALID_SOCKET);
    // Linger on with a zero time-out: closing accepted resets the connection instead of ending it
    // in order.
    linger hard{1, 0};
    ASSERT_EQ(win32::setsockopt(accepted, SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
    win32::closesocket(accepted);

    int result = 0;
    // The first sends can still succeed before the reset is seen, so up to 100 tries until one
    // fails, with WSAECONNRESET expected.
    for (int i = 0; i < 100 && result != SOCKET_ERROR; ++i) result = win32::send(client, "data", 4, 0);
    ASSERT_EQ(result, SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
}

TEST(InetAddr, DottedTextsAndRejections) {
    struct Case {
        const char* text;
        uint32_t hostOrder;
        bool valid;
    };
    const Case cases[] = {
        {"127.0.0.1", 0x7F000001, true},
        {"10.1.2.3", 0x0A010203, true},
        {"0x7f.1", 0x7F000001, true},
        {"255.255.255.255", 0, false},
        {"256.1.1.1", 0, false},
        {"host.example", 0, false},
        {"", 0, false},
        {nullptr, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
        WSASetLastError(0);
        const uint32_t address = win32::inet_addr(c.text);
        if (c.valid) {
            // inet_addr returns network order; ntohl turns it into the host-order value of the
            // case.
            EXPECT_EQ(ntohl(address), c.hostOrder);
            EXPECT_EQ(WSAGetLastError(), 0u);
        } else {
            EXPECT_EQ(address, INADDR_NONE);
            EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
        }
    }
}

}  // namespace
}  // namespace win32
