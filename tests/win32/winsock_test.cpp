// Asynchronous sockets on loopback: notifications, Winsock's re-enabling rules, errors and stale
// notifications.

#include "platform/win32/winsock.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/win32/window.h"
#include "tests/support/free_port.h"

namespace win32 {
namespace {

// Separate message numbers for connection sockets and for listeners, so notifications can be told
// apart by message.
constexpr uint32_t WM_SOCKET = WM_USER + 101;
constexpr uint32_t WM_LISTENER = WM_USER + 104;
// The events every accepted connection socket is registered for.
constexpr int32_t kStreamEvents = FD_READ | FD_WRITE | FD_CLOSE;

// One notification: wParam is the socket, and lParam packs the event and the error, split with
// WSAGETSELECTEVENT and WSAGETSELECTERROR.
struct Notification {
    SOCKET socket;
    uint32_t message;
    uint32_t event;
    uint32_t error;
};

// thread_local, cleared in SetUp so each test counts only its own notifications.
thread_local std::vector<Notification> notifications;

// Records socket notifications and returns 0; every other message goes to DefWindowProcA.
LRESULT socketProcedure(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_SOCKET || message == WM_LISTENER) {
        notifications.push_back({wParam, message, WSAGETSELECTEVENT(lParam), WSAGETSELECTERROR(lParam)});
        return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

using velmora_test::loopback;

const sockaddr* asAddress(const sockaddr_in& address) { return reinterpret_cast<const sockaddr*>(&address); }

class WinsockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        notifications.clear();
        WSADATA data;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
        // One class name per test, built from the running test's name, since SetUp asserts that
        // registering the class succeeds and TearDown unregisters it again.
        className_ =
            std::string("velmora_sock_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        WNDCLASSA windowClass{};
        windowClass.style = CS_GLOBALCLASS;
        windowClass.lpfnWndProc = socketProcedure;
        windowClass.cbWndExtra = 12;
        windowClass.lpszClassName = className_.c_str();
        ASSERT_NE(RegisterClassA(&windowClass), 0);
        window_ =
            CreateWindowExA(0, className_.c_str(), "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(window_, nullptr);
    }

    void TearDown() override {
        // Sockets first, then the window, its class, and WSACleanup last.
        for (SOCKET s : sockets_) win32::closesocket(s);
        DestroyWindow(window_);
        UnregisterClassA(className_.c_str(), nullptr);
        WSACleanup();
    }

    SOCKET track(SOCKET s) {
        EXPECT_NE(s, INVALID_SOCKET) << WSAGetLastError();
        sockets_.push_back(s);
        return s;
    }
    // Drops a socket the test closed itself, so TearDown does not close its number again after it
    // may have been handed to another socket.
    void forget(SOCKET s) { std::erase(sockets_, s); }

    // A listening socket on a free loopback port, registered for FD_ACCEPT.
    SOCKET listener() {
        const SOCKET s = track(win32::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
        const int one = 1;
        EXPECT_EQ(win32::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, &one, sizeof one), 0);
        const sockaddr_in any = loopback(0);
        EXPECT_EQ(win32::bind(s, asAddress(any), sizeof any), 0);
        EXPECT_EQ(win32::listen(s, 0x7FFFFFFF), 0);
        // The listener is registered for FD_ACCEPT only, under WM_LISTENER.
        EXPECT_EQ(WSAAsyncSelect(s, window_, WM_LISTENER, FD_ACCEPT), 0);
        return s;
    }

    // Local port of s in host order.
    uint16_t portOf(SOCKET s) {
        sockaddr_in address{};
        int length = sizeof address;
        EXPECT_EQ(win32::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length), 0);
        return ntohs(address.sin_port);
    }

    // A plain blocking client connected to `port`, unregistered: the peer the test drives by hand.
    SOCKET blockingClient(uint16_t port) {
        // The connect is blocking, so the connection is made when the function returns.
        const SOCKET s = track(win32::socket(AF_INET, SOCK_STREAM, 0));
        const sockaddr_in target = loopback(port);
        EXPECT_EQ(win32::connect(s, asAddress(target), sizeof target), 0) << WSAGetLastError();
        return s;
    }

    // Accepts one pending connection (waiting for it in real time) and registers it as a connection socket.
    SOCKET acceptOne(SOCKET listening) {
        // Waits with poll on the socket itself, outside the message loop, so the accept below
        // finds the connection already pending.
        pollfd p{static_cast<int>(listening), POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 10000), 1);
        const SOCKET s = track(win32::accept(listening, nullptr, nullptr));
        // Registration follows the accept, so this socket's FD_WRITE and FD_READ counts start
        // here.
        EXPECT_EQ(WSAAsyncSelect(s, window_, WM_SOCKET, kStreamEvents), 0);
        return s;
    }

    // Runs the message loop until `done` holds; fails after ten seconds of real time.
    void pumpUntil(const std::function<bool()>& done) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            // An ASSERT in a void helper only leaves pumpUntil; the test continues with the
            // failure recorded.
            ASSERT_LT(std::chrono::steady_clock::now(), limit) << "condition not reached";
            pass(10);
        }
    }
    // Runs the loop for `ms` milliseconds of real time.
    void pumpFor(int ms) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < limit) pass(5);
    }
    // One wait pass as the socket base runs it: one message, or a short sleep.
    void pass(uint32_t sleepMs) {
        MSG message;
        // One message per pass, or a wait of up to sleepMs for input when the queue is empty.
        if (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
            DispatchMessageA(&message);
        } else {
            MsgWaitForMultipleObjects(0, nullptr, false, sleepMs, QS_ALLINPUT);
        }
    }

    size_t count(SOCKET s, uint32_t event) const {
        size_t n = 0;
        // The bool adds 0 or 1, so n counts matching notifications.
        for (const Notification& x : notifications) n += x.socket == s && x.event == event;
        return n;
    }
    // The latest matching notification, or null; callers check it or pump until it exists before
    // reading it.
    const Notification* last(SOCKET s, uint32_t event) const {
        for (auto it = notifications.rbegin(); it != notifications.rend(); ++it) {
            if (it->socket == s && it->event == event) return &*it;
        }
        return nullptr;
    }

    std::string className_;
    HWND window_ = nullptr;
    std::vector<SOCKET> sockets_;
};

TEST_F(WinsockTest, ConnectAcceptAndFirstWrite) {
    const SOCKET listening = listener();
    const SOCKET client = track(win32::socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(WSAAsyncSelect(client, window_, WM_SOCKET, FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE), 0);
    const sockaddr_in target = loopback(portOf(listening));
    // A connect on a registered socket may finish at once or report WSAEWOULDBLOCK.
    const int result = win32::connect(client, asAddress(target), sizeof target);
    if (result != 0) {
        EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    }

    // Waits for the client's first FD_WRITE and the listener's FD_ACCEPT; FD_CONNECT must have
    // arrived too, with error 0.
    pumpUntil([&] { return count(client, FD_WRITE) == 1 && count(listening, FD_ACCEPT) == 1; });
    ASSERT_NE(last(client, FD_CONNECT), nullptr);
    EXPECT_EQ(last(client, FD_CONNECT)->error, 0u);
    EXPECT_EQ(last(listening, FD_ACCEPT)->message, WM_LISTENER);

    const SOCKET server = track(win32::accept(listening, nullptr, nullptr));
    EXPECT_EQ(WSAAsyncSelect(server, window_, WM_SOCKET, kStreamEvents), 0);
    // The accepted socket gets its own FD_WRITE once registered.
    pumpUntil([&] { return count(server, FD_WRITE) == 1; });
    // 30 ms more pumping gives repeated notifications time to show up in the counts below.
    pumpFor(30);
    EXPECT_EQ(count(client, FD_CONNECT), 1u) << "once";
    EXPECT_EQ(count(client, FD_WRITE), 1u) << "not again without a blocked send";
    EXPECT_EQ(count(listening, FD_ACCEPT), 1u);
    // Nothing was sent, so the server has no FD_READ.
    EXPECT_EQ(count(server, FD_READ), 0u);
}

TEST_F(WinsockTest, AcceptIsReenabledByAccept) {
    const SOCKET listening = listener();
    const uint16_t port = portOf(listening);
    // Two pending connections, but FD_ACCEPT comes only once until accept is called.
    blockingClient(port);
    blockingClient(port);
    pumpUntil([&] { return count(listening, FD_ACCEPT) == 1; });
    pumpFor(30);
    EXPECT_EQ(count(listening, FD_ACCEPT), 1u) << "a second pending connection waits for the accept";
    track(win32::accept(listening, nullptr, nullptr));
    // The first accept re-enables FD_ACCEPT, and the second connection, still pending, brings the
    // second notification.
    pumpUntil([&] { return count(listening, FD_ACCEPT) == 2; });
    track(win32::accept(listening, nullptr, nullptr));
    // With both connections taken, the listener, non-blocking once registered, fails with
    // WSAEWOULDBLOCK.
    EXPECT_EQ(win32::accept(listening, nullptr, nullptr), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
}

TEST_F(WinsockTest, ReadIsReenabledByRecvAndAPausedSocketCostsNoWakeups) {
    const SOCKET listening = listener();
    const SOCKET peer = blockingClient(portOf(listening));
    const SOCKET server = acceptOne(listening);
    pumpUntil([&] { return count(server, FD_WRITE) == 1; });

    ASSERT_EQ(win32::send(peer, "ab", 2, 0), 2);
    pumpUntil([&] { return count(server, FD_READ) == 1; });

    // Paused: no recv. More data arrives, the loop keeps running, and epoll never wakes for this socket.
    const uint64_t wakeups = messageLoopStats().socketWakeups;
    // Ten sends of 2 bytes with 5 ms of pumping each add 20 bytes to the 2 already waiting, 22 in
    // all.
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(win32::send(peer, "cd", 2, 0), 2);
        pumpFor(5);
    }
    EXPECT_EQ(count(server, FD_READ), 1u);
    EXPECT_EQ(messageLoopStats().socketWakeups, wakeups) << "a paused socket must not make the loop spin";

    // A recv that leaves data re-enables FD_READ at once; one that takes everything waits for new data.
    char buffer[64];
    // Taking 1 of the 22 bytes leaves data behind, so FD_READ comes again.
    ASSERT_EQ(win32::recv(server, buffer, 1, 0), 1);
    pumpUntil([&] { return count(server, FD_READ) == 2; });
    // 21 is what remains after the first byte; taking it all leaves nothing, so no FD_READ follows
    // until "e" arrives.
    ASSERT_EQ(win32::recv(server, buffer, sizeof buffer, 0), 21);
    pumpFor(30);
    EXPECT_EQ(count(server, FD_READ), 2u);
    ASSERT_EQ(win32::send(peer, "e", 1, 0), 1);
    pumpUntil([&] { return count(server, FD_READ) == 3; });
    EXPECT_EQ(count(server, FD_CLOSE), 0u);
}

TEST_F(WinsockTest, OrderlyCloseGivesCloseWithZeroAfterTheDataIsRead) {
    const SOCKET listening = listener();
    const SOCKET peer = blockingClient(portOf(listening));
    const SOCKET server = acceptOne(listening);
    ASSERT_EQ(win32::send(peer, "tail", 4, 0), 4);
    // The peer sends and then closes in order, so both the data and the end are waiting before any
    // pumping.
    ASSERT_EQ(win32::closesocket(peer), 0);
    forget(peer);

    pumpUntil([&] { return count(server, FD_READ) == 1; });
    pumpFor(30);
    // FD_CLOSE is held back while the four bytes are unread.
    EXPECT_EQ(count(server, FD_CLOSE), 0u) << "unread data holds FD_CLOSE back";

    char buffer[16];
    ASSERT_EQ(win32::recv(server, buffer, sizeof buffer, 0), 4);
    EXPECT_EQ(std::string(buffer, 4), "tail");
    pumpUntil([&] { return count(server, FD_CLOSE) == 1; });
    // Error 0 on FD_CLOSE marks an orderly close.
    EXPECT_EQ(last(server, FD_CLOSE)->error, 0u);
    // recv returns 0 at the end; after that neither FD_CLOSE nor FD_READ may come again.
    EXPECT_EQ(win32::recv(server, buffer, sizeof buffer, 0), 0);
    pumpFor(30);
    EXPECT_EQ(count(server, FD_CLOSE), 1u) << "once";
    EXPECT_EQ(count(server, FD_READ), 1u) << "no FD_READ after the end";
}

TEST_F(WinsockTest, ResetGivesCloseWithConnectionReset) {
    const SOCKET listening = listener();
    const SOCKET peer = blockingClient(portOf(listening));
    const SOCKET server = acceptOne(listening);
    pumpUntil([&] { return count(server, FD_WRITE) == 1; });

    // l_onoff 1 with l_linger 0, so closesocket resets the connection.
    const linger abortive{1, 0};
    ASSERT_EQ(win32::setsockopt(peer, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive), 0);
    ASSERT_EQ(win32::closesocket(peer), 0);
    forget(peer);

    pumpUntil([&] { return count(server, FD_CLOSE) == 1; });
    EXPECT_EQ(last(server, FD_CLOSE)->error, WSAECONNRESET);
    char buffer[8];
    // After FD_CLOSE, recv still reports the reset.
    EXPECT_EQ(win32::recv(server, buffer, sizeof buffer, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);

    // No SIGPIPE, also with the default action in place: the send fails with a Winsock code instead.
    struct sigaction previous {};
    struct sigaction deflt {};
    deflt.sa_handler = SIG_DFL;
    // The default action would end the process if SIGPIPE were raised; the old action is kept and
    // restored at the end.
    ASSERT_EQ(::sigaction(SIGPIPE, &deflt, &previous), 0);
    EXPECT_EQ(win32::send(server, "x", 1, 0), SOCKET_ERROR);
    // Both sends must fail; the last error checked is the second one's.
    EXPECT_EQ(win32::send(server, "x", 1, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
    ::sigaction(SIGPIPE, &previous, nullptr);
}

// The system reports a reset once: when the program's own recv or send reads it first, the FD_CLOSE that
// follows still carries it.
TEST_F(WinsockTest, ResetReadByRecvOrSendStillGivesCloseWithConnectionReset) {
    // Runs twice, letting a send or a recv read the reset before the loop does.
    for (const bool bySend : {false, true}) {
        SCOPED_TRACE(bySend ? "send" : "recv");
        const SOCKET listening = listener();
        const SOCKET peer = blockingClient(portOf(listening));
        const SOCKET server = acceptOne(listening);
        pumpUntil([&] { return count(server, FD_WRITE) == 1; });
        const linger abortive{1, 0};
        ASSERT_EQ(win32::setsockopt(peer, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive), 0);
        ASSERT_EQ(win32::closesocket(peer), 0);
        forget(peer);
        pollfd p{int(server), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 5000), 1);  // the reset has arrived; nothing has read it yet

        char buffer[8];
        // The program's own call reads the reset first and fails with WSAECONNRESET.
        const int result = bySend ? win32::send(server, "x", 1, 0) : win32::recv(server, buffer, 8, 0);
        EXPECT_EQ(result, SOCKET_ERROR);
        EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
        pumpUntil([&] { return count(server, FD_CLOSE) == 1; });
        // The FD_CLOSE that follows must still carry WSAECONNRESET.
        EXPECT_EQ(last(server, FD_CLOSE)->error, WSAECONNRESET);
    }
}

TEST_F(WinsockTest, RefusedConnectGivesConnectWithConnectionRefused) {
    // A bound port that does not listen refuses connections, and nobody else can take it meanwhile.
    const SOCKET closedPort = track(win32::socket(AF_INET, SOCK_STREAM, 0));
    const sockaddr_in any = loopback(0);
    // Bound and never listening; tracked so the port stays taken until TearDown.
    ASSERT_EQ(win32::bind(closedPort, asAddress(any), sizeof any), 0);

    const SOCKET client = track(win32::socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(WSAAsyncSelect(client, window_, WM_SOCKET, FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE), 0);
    const sockaddr_in target = loopback(portOf(closedPort));
    const int result = win32::connect(client, asAddress(target), sizeof target);
    // A refused loopback connect on a registered socket still returns WSAEWOULDBLOCK at first; the
    // refusal arrives as the error of FD_CONNECT.
    ASSERT_EQ(result, SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);

    pumpUntil([&] { return count(client, FD_CONNECT) == 1; });
    EXPECT_EQ(last(client, FD_CONNECT)->error, WSAECONNREFUSED);
    pumpFor(30);
    // No FD_WRITE, FD_READ or FD_CLOSE may follow the failed connect.
    EXPECT_EQ(notifications.size(), 1u) << "nothing but the failed FD_CONNECT";
}

TEST_F(WinsockTest, CloseOfAReusedNumberNeverReachesTheNewSocket) {
    const SOCKET listening = listener();
    const uint16_t port = portOf(listening);
    const SOCKET first = blockingClient(port);
    const SOCKET old = acceptOne(listening);
    pumpUntil([&] { return count(old, FD_WRITE) == 1; });

    // The peer closes; the loop turns that into FD_CLOSE for `old` (queued, not yet taken).
    ASSERT_EQ(win32::closesocket(first), 0);
    forget(first);
    // Returns once input is in the queue, that is once the FD_CLOSE is posted, without dispatching
    // it.
    ASSERT_EQ(MsgWaitForMultipleObjects(0, nullptr, false, 10000, QS_ALLINPUT), WAIT_OBJECT_0);

    // The second client exists before `old` goes, so the next accepted socket gets old's number.
    const SOCKET second = blockingClient(port);
    (void)second;
    // Closing old frees its number while its FD_CLOSE is still queued.
    ASSERT_EQ(win32::closesocket(old), 0);
    forget(old);
    pollfd p{static_cast<int>(listening), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    const SOCKET reused = track(win32::accept(listening, nullptr, nullptr));
    ASSERT_EQ(reused, old) << "the system hands out the lowest free number";
    ASSERT_EQ(WSAAsyncSelect(reused, window_, WM_SOCKET, kStreamEvents), 0);

    // Counts go by socket number, so the FD_WRITE old received earlier is included.
    pumpUntil([&] { return count(reused, FD_WRITE) == 2; });  // old's first FD_WRITE and the new one's
    pumpFor(50);
    // The queued FD_CLOSE of the old socket must not be delivered under the reused number.
    EXPECT_EQ(count(reused, FD_CLOSE), 0u) << "the old socket's FD_CLOSE was dropped";
}

TEST_F(WinsockTest, EndingTheRegistrationDropsQueuedNotifications) {
    const SOCKET listening = listener();
    const SOCKET peer = blockingClient(portOf(listening));
    const SOCKET server = acceptOne(listening);
    pumpUntil([&] { return count(server, FD_WRITE) == 1; });

    ASSERT_EQ(win32::send(peer, "q", 1, 0), 1);
    // Returns once FD_READ is posted, without dispatching it.
    ASSERT_EQ(MsgWaitForMultipleObjects(0, nullptr, false, 10000, QS_ALLINPUT),
              WAIT_OBJECT_0);  // FD_READ queued
    // Message 0 and event mask 0 end the registration, and the FD_READ already queued must be
    // dropped with it.
    ASSERT_EQ(WSAAsyncSelect(server, window_, 0, 0), 0);
    pumpFor(30);
    EXPECT_EQ(count(server, FD_READ), 0u);

    // The socket stays non-blocking and keeps working without notifications.
    char buffer[4];
    // The byte "q" is still there; the second recv finds nothing and, the socket still
    // non-blocking, fails with WSAEWOULDBLOCK.
    EXPECT_EQ(win32::recv(server, buffer, sizeof buffer, 0), 1);
    EXPECT_EQ(win32::recv(server, buffer, sizeof buffer, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
}

TEST_F(WinsockTest, WriteIsReenabledBySendThatWouldBlock) {
    const SOCKET listening = listener();
    const SOCKET peer = blockingClient(portOf(listening));
    const SOCKET server = acceptOne(listening);
    pumpUntil([&] { return count(server, FD_WRITE) == 1; });

    const std::string chunk(65536, 'x');
    size_t queued = 0;
    // Fills the server's send buffer; a send may take less than the chunk, so queued adds what
    // each call returned.
    for (;;) {
        const int sent = win32::send(server, chunk.data(), static_cast<int>(chunk.size()), 0);
        if (sent == SOCKET_ERROR) {
            ASSERT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
            break;
        }
        queued += static_cast<size_t>(sent);
        // A 512 MiB bound stops the loop if the buffer never fills.
        ASSERT_LT(queued, 512u * 1024 * 1024) << "the send buffer never filled";
    }
    pumpFor(20);
    // FD_WRITE does not come again while the buffer stays full.
    EXPECT_EQ(count(server, FD_WRITE), 1u) << "still full";

    std::vector<char> sink(1 << 20);
    size_t drained = 0;
    // The peer drains everything queued with blocking recv; the freed space, after the send that
    // would have blocked, re-enables FD_WRITE.
    while (drained < queued) {
        const int got = win32::recv(peer, sink.data(), static_cast<int>(sink.size()), 0);
        ASSERT_GT(got, 0);
        drained += static_cast<size_t>(got);
    }
    pumpUntil([&] { return count(server, FD_WRITE) == 2; });
}

TEST_F(WinsockTest, DatagramRules) {
    const SOCKET receiver = track(win32::socket(AF_INET, SOCK_DGRAM, 0));
    const sockaddr_in any = loopback(0);
    ASSERT_EQ(win32::bind(receiver, asAddress(any), sizeof any), 0);
    ASSERT_EQ(WSAAsyncSelect(receiver, window_, WM_SOCKET, FD_READ | FD_WRITE), 0);
    const SOCKET sender = track(win32::socket(AF_INET, SOCK_DGRAM, 0));
    const sockaddr_in target = loopback(portOf(receiver));
    ASSERT_EQ(win32::sendto(sender, "0123456789", 10, 0, asAddress(target), sizeof target), 10);

    // Discards anything recorded so far; the loop below waits for the receiver's FD_READ.
    notifications.clear();
    pumpUntil([&] {
        for (const Notification& n : notifications) {
            if (n.socket == receiver && n.event == FD_READ) return true;
        }
        return false;
    });
    // A datagram longer than the buffer fills it and fails with WSAEMSGSIZE.
    char small[4];
    sockaddr_in from{};
    int fromLength = sizeof from;
    // The 10-byte datagram meets a 4-byte buffer: the first 4 bytes are kept, the call fails with
    // WSAEMSGSIZE, and the sender's address is still filled in.
    EXPECT_EQ(
        win32::recvfrom(receiver, small, sizeof small, 0, reinterpret_cast<sockaddr*>(&from), &fromLength),
        SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEMSGSIZE);
    EXPECT_EQ(std::string(small, 4), "0123");
    EXPECT_EQ(ntohs(from.sin_port), portOf(sender));

    // A connected datagram socket that meets a closed port reads a reset, as on Windows.
    const SOCKET closedPort = track(win32::socket(AF_INET, SOCK_DGRAM, 0));
    ASSERT_EQ(win32::bind(closedPort, asAddress(any), sizeof any), 0);
    const sockaddr_in nobody = loopback(portOf(closedPort));
    ASSERT_EQ(win32::closesocket(closedPort), 0);
    forget(closedPort);
    // connect on a datagram socket only fixes the destination; it succeeds although nobody is
    // there.
    ASSERT_EQ(win32::connect(sender, asAddress(nobody), sizeof nobody), 0);
    ASSERT_EQ(win32::send(sender, "ping", 4, 0), 4);
    pollfd p{static_cast<int>(sender), POLLIN, 0};
    // poll waits until the error from the closed port has arrived.
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    char buffer[8];
    EXPECT_EQ(win32::recv(sender, buffer, sizeof buffer, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
}

TEST_F(WinsockTest, ExclusiveAddressIsNotShared) {
    const SOCKET first = listener();
    const SOCKET second = track(win32::socket(AF_INET, SOCK_STREAM, 0));
    const int one = 1;
    // Both sockets ask for exclusive use, so the second bind on the listener's port fails with
    // WSAEADDRINUSE.
    ASSERT_EQ(win32::setsockopt(second, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, &one, sizeof one), 0);
    const sockaddr_in same = loopback(portOf(first));
    EXPECT_EQ(win32::bind(second, asAddress(same), sizeof same), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEADDRINUSE);
}

TEST_F(WinsockTest, OptionsAndControls) {
    const SOCKET listening = listener();
    const SOCKET peer = blockingClient(portOf(listening));
    const SOCKET server = acceptOne(listening);

    // Argument 0 would make the socket blocking again; for a registered socket this fails with
    // WSAEINVAL.
    uint32_t argument = 0;
    EXPECT_EQ(win32::ioctlsocket(server, FIONBIO, &argument), SOCKET_ERROR)
        << "registered sockets stay non-blocking";
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);

    ASSERT_EQ(win32::send(peer, "abc", 3, 0), 3);
    pollfd p{static_cast<int>(server), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    // FIONREAD reports the bytes waiting, here the 3 just sent.
    ASSERT_EQ(win32::ioctlsocket(server, FIONREAD, &argument), 0);
    EXPECT_EQ(argument, 3u);

    // Keep-alive values in milliseconds become whole seconds.
    const tcp_keepalive values{1, 5000, 1500};
    // Starts at 7, so the check shows WSAIoctl set the returned byte count to 0.
    uint32_t returned = 7;
    ASSERT_EQ(WSAIoctl(server, SIO_KEEPALIVE_VALS, const_cast<tcp_keepalive*>(&values), sizeof values,
                       nullptr, 0, &returned, nullptr, nullptr),
              0);
    EXPECT_EQ(returned, 0u);
    int value = 0;
    int length = sizeof value;
    ASSERT_EQ(win32::getsockopt(server, IPPROTO_TCP, TCP_KEEPIDLE, &value, &length), 0);
    EXPECT_EQ(value, 5);
    ASSERT_EQ(win32::getsockopt(server, IPPROTO_TCP, TCP_KEEPINTVL, &value, &length), 0);
    EXPECT_EQ(value, 2);
    ASSERT_EQ(win32::getsockopt(server, SOL_SOCKET, SO_KEEPALIVE, &value, &length), 0);
    EXPECT_EQ(value, 1);
    // An unknown control code fails with WSAEOPNOTSUPP.
    EXPECT_EQ(WSAIoctl(server, 0x12345678, nullptr, 0, nullptr, 0, &returned, nullptr, nullptr),
              SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEOPNOTSUPP);

    // Boolean options may come as one byte, as Winsock allows.
    const char on = 1;
    // length still holds sizeof(int) from the reads above, enough for the value read back.
    ASSERT_EQ(win32::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, 1), 0);
    ASSERT_EQ(win32::getsockopt(server, IPPROTO_TCP, TCP_NODELAY, &value, &length), 0);
    EXPECT_NE(value, 0);

    // Calls on something that is no socket.
    EXPECT_EQ(win32::closesocket(static_cast<SOCKET>(100000)), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
    EXPECT_EQ(WSAAsyncSelect(static_cast<SOCKET>(100000), window_, WM_SOCKET, FD_READ), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
    // A handle value that is no window is refused with WSAEINVAL.
    EXPECT_EQ(WSAAsyncSelect(server, reinterpret_cast<HWND>(0x7FFFFFF0), WM_SOCKET, FD_READ), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
}

TEST_F(WinsockTest, StartupAndResolution) {
    WSADATA data;
    // A second WSAStartup on top of the fixture's; the WSACleanup here balances it, and TearDown
    // balances the fixture's.
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    EXPECT_EQ(data.wVersion, 0x0202);
    EXPECT_EQ(WSACleanup(), 0);
    // Version 0 is refused with WSAVERNOTSUPPORTED.
    EXPECT_EQ(WSAStartup(0, &data), static_cast<int>(WSAVERNOTSUPPORTED));

    const hostent* host = win32::gethostbyname("127.0.0.1");
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(host->h_addrtype, AF_INET);
    in_addr first;
    // h_addr_list[0] holds the four address bytes in network order, copied out rather than read in
    // place.
    std::memcpy(&first, host->h_addr_list[0], sizeof first);
    EXPECT_EQ(first.s_addr, htonl(INADDR_LOOPBACK));

    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* list = nullptr;
    // With AI_NUMERICHOST a name is refused; the call returns the Winsock code and also sets it as
    // the last error.
    EXPECT_EQ(win32::getaddrinfo("not-a-number", nullptr, &hints, &list),
              static_cast<int>(WSAHOST_NOT_FOUND));
    EXPECT_EQ(WSAGetLastError(), WSAHOST_NOT_FOUND);
    ASSERT_EQ(win32::getaddrinfo("::1", nullptr, &hints, &list), 0);
    char text[60] = {};
    // The "::1" entry converts back to the same text with NI_NUMERICHOST.
    EXPECT_EQ(win32::getnameinfo(list->ai_addr, static_cast<int>(list->ai_addrlen), text, sizeof text,
                                 nullptr, 0, NI_NUMERICHOST),
              0);
    EXPECT_STREQ(text, "::1");
    win32::freeaddrinfo(list);

    char name[256];
    EXPECT_EQ(win32::gethostname(name, sizeof name), 0);
    EXPECT_GT(std::strlen(name), 0u);
    // A one-byte buffer cannot hold a non-empty name and its zero, so the call fails with
    // WSAEFAULT.
    EXPECT_EQ(win32::gethostname(name, 1), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
}

}  // namespace
}  // namespace win32
