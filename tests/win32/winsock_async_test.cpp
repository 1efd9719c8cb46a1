// Asynchronous look-ups through a hidden window, checked against glibc's own answers (getent) and, for the
// results that only a tailored resolver gives (too large, slow), through the layer's test look-up.

#include "platform/win32/winsock_async.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace win32 {
namespace {

// Message numbers for host and service replies; recordReply records only these two, so the tests
// can tell replies from the window's other traffic.
constexpr uint32_t WM_HOST = WM_USER + 107;
constexpr uint32_t WM_SERV = WM_USER + 108;

// One recorded reply: the target window, the message number, the request handle taken from wParam,
// and lParam, which packs the error code and buffer length read with WSAGETASYNCERROR and
// WSAGETASYNCBUFLEN.
struct Reply {
    HWND window;
    uint32_t message;
    WPARAM handle;
    LPARAM lParam;
};
// thread_local, so each client thread in the two-thread test sees only replies dispatched to its
// own windows; SetUp clears the main thread's copy before each test.
thread_local std::vector<Reply> replies;

// Window procedure of every test window: records the two reply messages and returns 0, and passes
// anything else to DefWindowProcA so creation and destruction of the window proceed normally.
LRESULT recordReply(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_HOST || message == WM_SERV) {
        replies.push_back({window, message, wParam, lParam});
        return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

// Pumps the calling thread's messages until `count` replies arrived or five seconds passed.
void pumpUntil(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    // A steady clock, so a change of the wall clock cannot stretch or cut the wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (replies.size() < count && std::chrono::steady_clock::now() < deadline) {
        // Sleeps up to 20 ms or until input arrives, then drains the whole queue; count and
        // deadline are only rechecked after a full drain, so more than `count` replies can end up
        // recorded when several arrive together.
        MsgWaitForMultipleObjects(0, nullptr, false, 20, QS_ALLINPUT);
        MSG message;
        while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&message);
    }
}

// Runs a shell command and returns everything it wrote to standard output, or an empty string when
// popen fails; callers catch that through their ASSERTs on the parsed words.
std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char chunk[512];
    // Reads in 512-byte chunks until fread returns 0, at end of output or on error.
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
    ::pclose(pipe);
    return out;
}

// Splits on whitespace; an empty or blank line gives an empty vector.
std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// Copies a null-terminated array of C strings such as s_aliases; a null array gives an empty
// vector.
std::vector<std::string> list(char** entries) {
    std::vector<std::string> out;
    for (; entries != nullptr && *entries != nullptr; ++entries) out.push_back(*entries);
    return out;
}

// Every pointer of a result must point into the caller's buffer.
bool inside(const void* p, const char* buffer, size_t size) {
    // True only for p in [buffer, buffer + size); one past the end counts as outside.
    const char* c = static_cast<const char*>(p);
    return c >= buffer && c < buffer + size;
}

// The test look-up: "big.test" has 200 addresses, "slow.test" waits for the gate, everything else is unknown.
std::mutex gateMutex;
std::condition_variable gateChanged;
bool gateOpen = false;
// Counts returns from the slow branch, so the cancel test knows the worker has finished its
// look-up before it checks for writes and replies.
std::atomic<int> slowReturned{0};

// Installed through WSAAsyncSetHostLookupForTests in place of the real resolver; the layer then
// packs or rejects the answer it returns.
AsyncHostAnswer testLookup(const std::string& name) {
    AsyncHostAnswer answer;
    if (name == "big.test") {
        answer.name = name;
        answer.family = AF_INET;
        for (int i = 0; i < 200; ++i)
            answer.addresses.push_back(std::string{10, 0, char(i / 256), char(i % 256)});
    } else if (name == "slow.test") {
        std::unique_lock lock(gateMutex);
        // Blocks the look-up thread until the test sets gateOpen and notifies; the predicate
        // covers spurious wake-ups and a notify sent before the wait began.
        gateChanged.wait(lock, [] { return gateOpen; });
        answer.name = name;
        answer.family = AF_INET;
        answer.addresses.push_back(std::string{10, 9, 9, 9});
        // Raised after the answer is built and just before the return, so a value of 1 means the
        // look-up itself has ended.
        ++slowReturned;
    } else {
        // Any other name fails with WSAHOST_NOT_FOUND and carries no name or address.
        answer.error = WSAHOST_NOT_FOUND;
    }
    return answer;
}

// Creates a hidden, zero-sized window whose procedure is recordReply; every caller passes the same
// class name.
HWND makeWindow(const std::string& className) {
    WNDCLASSA windowClass{};
    windowClass.style = CS_GLOBALCLASS;
    windowClass.lpfnWndProc = recordReply;
    windowClass.lpszClassName = className.c_str();
    RegisterClassA(
        &windowClass);  // several threads share the class; the second registration fails harmlessly
    // Returns null on failure; SetUp asserts on that, while the thread clients do not check.
    return CreateWindowExA(0, className.c_str(), "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
}

class WinsockAsyncTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Drops replies left on the main thread by an earlier test, so replyOf sees only this
        // test's.
        replies.clear();
        window_ = makeWindow("velmora_async_test");
        ASSERT_NE(window_, nullptr);
    }
    void TearDown() override {
        // Restores the real resolver, so a testLookup installed by one test does not carry into
        // the next.
        WSAAsyncSetHostLookupForTests(nullptr);
        DestroyWindow(window_);
    }
    // Starts nothing; waits for the one reply of `handle` and checks it is the only one.
    Reply replyOf(HANDLE handle) {
        // Returns as soon as one reply is there, so the size check only catches extra replies that
        // were dispatched in the same drain.
        pumpUntil(1);
        EXPECT_EQ(replies.size(), 1u);
        // A zeroed Reply when nothing came; the EXPECT above has already failed the test.
        if (replies.empty()) return Reply{};
        EXPECT_EQ(replies[0].window, window_);
        EXPECT_EQ(replies[0].handle, reinterpret_cast<WPARAM>(handle));
        return replies[0];
    }

    HWND window_ = nullptr;
    // Zero-initialized and MAXGETHOSTSTRUCT bytes long, the size the tests use for host and
    // service results.
    char buffer_[MAXGETHOSTSTRUCT] = {};
};

TEST_F(WinsockAsyncTest, HostByNameAndAddressAnswerWhatGetentAnswers) {
    // getent ahostsv4 prints "address STREAM canonical-name" first, then the other addresses.
    std::set<std::string> expectedAddresses;
    std::string expectedName;
    std::istringstream lines(run("getent ahostsv4 localhost"));
    // Every line's first word is an address, gathered into a set because getent lists an address
    // once per socket type; the first line with three words gives the canonical name.
    for (std::string line; std::getline(lines, line);) {
        const std::vector<std::string> w = words(line);
        if (w.empty()) continue;
        expectedAddresses.insert(w[0]);
        if (w.size() >= 3 && expectedName.empty()) expectedName = w[2];
    }
    ASSERT_FALSE(expectedAddresses.empty());

    HANDLE handle = WSAAsyncGetHostByName(window_, WM_HOST, "localhost", buffer_, sizeof buffer_);
    ASSERT_NE(handle, nullptr);
    Reply reply = replyOf(handle);
    EXPECT_EQ(reply.message, WM_HOST);
    // ASSERT, so a failed look-up does not go on to read the buffer as a hostent.
    ASSERT_EQ(WSAGETASYNCERROR(reply.lParam), 0u);
    const auto* host = reinterpret_cast<const hostent*>(buffer_);
    // The length covers the hostent header plus the name, lists and addresses packed after it,
    // hence more than sizeof(hostent) and no more than the buffer.
    EXPECT_GT(WSAGETASYNCBUFLEN(reply.lParam), sizeof(hostent));
    EXPECT_LE(WSAGETASYNCBUFLEN(reply.lParam), sizeof buffer_);
    EXPECT_EQ(host->h_name, expectedName);
    EXPECT_TRUE(inside(host->h_name, buffer_, sizeof buffer_));
    EXPECT_EQ(host->h_addrtype, AF_INET);
    EXPECT_EQ(host->h_length, 4);
    std::set<std::string> got;
    // h_addr_list ends with a null pointer; each entry must lie in buffer_ and hold four bytes,
    // turned back into dotted text to compare with getent's set.
    for (char** a = host->h_addr_list; *a != nullptr; ++a) {
        EXPECT_TRUE(inside(*a, buffer_, sizeof buffer_));
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, *a, text, sizeof text);
        got.insert(text);
    }
    EXPECT_EQ(got, expectedAddresses);

    // getent hosts 127.0.0.1 prints "address name aliases...".
    const std::vector<std::string> byAddress = words(run("getent hosts 127.0.0.1"));
    ASSERT_GE(byAddress.size(), 2u);
    // Clears the first reply so replyOf expects exactly one new one.
    replies.clear();
    // INADDR_LOOPBACK in network order, passed as the four raw address bytes.
    const in_addr loopback{htonl(INADDR_LOOPBACK)};
    handle = WSAAsyncGetHostByAddr(window_, WM_HOST, reinterpret_cast<const char*>(&loopback), 4, AF_INET,
                                   buffer_, sizeof buffer_);
    ASSERT_NE(handle, nullptr);
    reply = replyOf(handle);
    ASSERT_EQ(WSAGETASYNCERROR(reply.lParam), 0u);
    EXPECT_EQ(host->h_name, byAddress[1]);
    ASSERT_NE(host->h_addr_list[0], nullptr);
    EXPECT_EQ(std::memcmp(host->h_addr_list[0], &loopback, 4), 0);
    // The answer carries just the queried address, so the list ends after one entry.
    EXPECT_EQ(host->h_addr_list[1], nullptr);
}

TEST_F(WinsockAsyncTest, ServicesByNameAndPortAnswerWhatGetentAnswers) {
    struct Case {
        const char* getent;
        bool byName;
        const char* name;
        int port;
        const char* protocol;
    };
    // One by-name case and two by-port cases; the port cases leave the name null because only the
    // byName branch reads it.
    const Case cases[] = {
        {"getent services http/tcp", true, "http", 0, "tcp"},
        {"getent services 80/tcp", false, nullptr, 80, "tcp"},
        {"getent services 53/udp", false, nullptr, 53, "udp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.getent);
        // "name port/protocol aliases..."
        const std::vector<std::string> expected = words(run(c.getent));
        ASSERT_GE(expected.size(), 2u);
        replies.clear();
        const HANDLE handle =
            c.byName
                ? WSAAsyncGetServByName(window_, WM_SERV, c.name, c.protocol, buffer_, sizeof buffer_)
                : WSAAsyncGetServByPort(window_, WM_SERV, htons(c.port), c.protocol, buffer_, sizeof buffer_);
        ASSERT_NE(handle, nullptr);
        const Reply reply = replyOf(handle);
        EXPECT_EQ(reply.message, WM_SERV);
        ASSERT_EQ(WSAGETASYNCERROR(reply.lParam), 0u);
        const auto* service = reinterpret_cast<const servent*>(buffer_);
        EXPECT_EQ(service->s_name, expected[0]);
        // s_port is an int holding the port in network order; the cast to uint16_t keeps the port
        // bits for ntohs, so 80 becomes "80/tcp".
        EXPECT_EQ(std::to_string(ntohs(static_cast<uint16_t>(service->s_port))) + "/" + service->s_proto,
                  expected[1]);
        EXPECT_EQ(list(service->s_aliases), std::vector<std::string>(expected.begin() + 2, expected.end()));
        EXPECT_TRUE(inside(service->s_proto, buffer_, sizeof buffer_));
    }
}

TEST_F(WinsockAsyncTest, FailuresArriveAsReplyCodes) {
    struct Case {
        const char* name;
        bool service;
        uint32_t error;
    };
    // A missing host is expected as WSAHOST_NOT_FOUND, a missing service as WSANO_DATA.
    const Case cases[] = {
        {"no-such-host.invalid", false, WSAHOST_NOT_FOUND},
        {"no-such-service-velmora", true, WSANO_DATA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        replies.clear();
        // Fills the buffer with a marker byte, so the check of buffer_[0] below shows the failed
        // look-up wrote nothing.
        std::memset(buffer_, 0x5A, sizeof buffer_);
        const HANDLE handle =
            c.service ? WSAAsyncGetServByName(window_, WM_SERV, c.name, "tcp", buffer_, sizeof buffer_)
                      : WSAAsyncGetHostByName(window_, WM_HOST, c.name, buffer_, sizeof buffer_);
        ASSERT_NE(handle, nullptr);
        const Reply reply = replyOf(handle);
        EXPECT_EQ(WSAGETASYNCERROR(reply.lParam), c.error);
        // A failure reports a buffer length of zero.
        EXPECT_EQ(WSAGETASYNCBUFLEN(reply.lParam), 0u);
        EXPECT_EQ(buffer_[0], 0x5A);
    }
}

TEST_F(WinsockAsyncTest, ResultTooLargeRepliesNoBuffersWithTheNeededLength) {
    // Only this test uses testLookup; TearDown removes it again.
    WSAAsyncSetHostLookupForTests(testLookup);
    std::memset(buffer_, 0x5A, sizeof buffer_);
    const HANDLE handle = WSAAsyncGetHostByName(window_, WM_HOST, "big.test", buffer_, sizeof buffer_);
    ASSERT_NE(handle, nullptr);
    const Reply reply = replyOf(handle);
    EXPECT_EQ(WSAGETASYNCERROR(reply.lParam), WSAENOBUFS);
    // hostent, 200 address pointers and a null, an empty alias list, 200 addresses and the name.
    EXPECT_EQ(WSAGETASYNCBUFLEN(reply.lParam), sizeof(hostent) + 202 * sizeof(char*) + 200 * 4 + 9);
    // No byte of the oversized answer may reach the buffer.
    for (char c : buffer_) ASSERT_EQ(c, 0x5A);
}

TEST_F(WinsockAsyncTest, CancelledRequestNeverWritesAndItsReplyIsDropped) {
    WSAAsyncSetHostLookupForTests(testLookup);
    {
        std::lock_guard lock(gateMutex);
        // Closes the gate so slow.test blocks until the test opens it, even if an earlier run left
        // it open.
        gateOpen = false;
    }
    slowReturned = 0;
    // The caller's buffer with a canary on both sides.
    std::vector<char> block(3 * MAXGETHOSTSTRUCT, 0x33);
    char* buffer = block.data() + MAXGETHOSTSTRUCT;
    const HANDLE slow = WSAAsyncGetHostByName(window_, WM_HOST, "slow.test", buffer, MAXGETHOSTSTRUCT);
    ASSERT_NE(slow, nullptr);
    // Cancels while the look-up is still held at the gate; a second cancel of the same handle is
    // expected to fail with WSAEALREADY.
    EXPECT_EQ(WSACancelAsyncRequest(slow), 0);
    EXPECT_EQ(WSACancelAsyncRequest(slow), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEALREADY);
    {
        std::lock_guard lock(gateMutex);
        gateOpen = true;
    }
    // Notifies after the lock is released; the waiter rechecks gateOpen under the mutex.
    gateChanged.notify_all();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Polls up to five seconds for the look-up to return, without pumping messages, so that a
    // reply, if one were sent, would already be in the queue.
    while (slowReturned == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(slowReturned, 1);
    // A short pump gives any reply the chance to be dispatched; the cancelled request must produce
    // none, and no byte of block may change.
    pumpUntil(1, std::chrono::milliseconds(300));
    EXPECT_TRUE(replies.empty());
    for (char c : block) ASSERT_EQ(c, 0x33);

    // The same buffer serves the next request at once; only that one's reply comes.
    WSAAsyncSetHostLookupForTests(nullptr);
    const HANDLE next = WSAAsyncGetHostByName(window_, WM_HOST, "localhost", buffer, MAXGETHOSTSTRUCT);
    ASSERT_NE(next, nullptr);
    const Reply reply = replyOf(next);
    EXPECT_EQ(WSAGETASYNCERROR(reply.lParam), 0u);
    EXPECT_STREQ(reinterpret_cast<const hostent*>(buffer)->h_name, "localhost");
    // Only the outer blocks are checked, since the middle one now holds this result.
    for (int i = 0; i < MAXGETHOSTSTRUCT; ++i) {
        ASSERT_EQ(block[i], 0x33);
        ASSERT_EQ(block[2 * MAXGETHOSTSTRUCT + i], 0x33);
    }
    // A request whose reply has been delivered counts as finished, so cancelling it also fails
    // with WSAEALREADY.
    EXPECT_EQ(WSACancelAsyncRequest(next), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEALREADY);
}

TEST_F(WinsockAsyncTest, BadInputIsRefusedAtTheStart) {
    const in_addr loopback{htonl(INADDR_LOOPBACK)};
    const char* address = reinterpret_cast<const char*>(&loopback);
    struct Case {
        const char* name;
        // Each case starts one request with the fixture's window and buffer; capture-less lambdas
        // convert to this function pointer.
        HANDLE (*start)(HWND, char*);
        uint32_t error;
    };
    const Case cases[] = {
        {"null buffer",
         [](HWND w, char*) {
             return WSAAsyncGetHostByName(w, WM_HOST, "localhost", nullptr, MAXGETHOSTSTRUCT);
         },
         WSAEFAULT},
        {"short buffer",
         [](HWND w, char* b) {
             return WSAAsyncGetHostByName(w, WM_HOST, "localhost", b, MAXGETHOSTSTRUCT - 1);
         },
         WSAEFAULT},
        {"null name", [](HWND w, char* b) { return WSAAsyncGetHostByName(w, WM_HOST, nullptr, b, 1024); },
         WSAEFAULT},
        {"short service buffer",
         [](HWND w, char* b) { return WSAAsyncGetServByPort(w, WM_SERV, htons(80), "tcp", b, 100); },
         WSAEFAULT},
        {"no window",
         [](HWND, char* b) { return WSAAsyncGetHostByName(nullptr, WM_HOST, "localhost", b, 1024); },
         WSAEINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset before each call, so an error left by an earlier case cannot make the check pass.
        WSASetLastError(0);
        EXPECT_EQ(c.start(window_, buffer_), nullptr);
        EXPECT_EQ(WSAGetLastError(), c.error);
    }
    // An address length of 3 is refused with WSAEFAULT, the family AF_UNIX with WSAEAFNOSUPPORT.
    EXPECT_EQ(WSAAsyncGetHostByAddr(window_, WM_HOST, address, 3, AF_INET, buffer_, sizeof buffer_), nullptr);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
    EXPECT_EQ(WSAAsyncGetHostByAddr(window_, WM_HOST, address, 4, AF_UNIX, buffer_, sizeof buffer_), nullptr);
    EXPECT_EQ(WSAGetLastError(), WSAEAFNOSUPPORT);
    // A handle value that was never issued and a null handle both fail with WSAEINVAL.
    EXPECT_EQ(WSACancelAsyncRequest(reinterpret_cast<HANDLE>(~uintptr_t{0} >> 1)), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    EXPECT_EQ(WSACancelAsyncRequest(nullptr), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    // None of the refused starts may queue a reply.
    pumpUntil(1, std::chrono::milliseconds(100));
    EXPECT_TRUE(replies.empty());
}

TEST_F(WinsockAsyncTest, ManyRequestsOnTwoThreadsEachReachTheirOwnWindow) {
    constexpr int kRequests = 48;
    // Each thread runs its own window and its own thread_local replies, so every reply it records
    // must belong to one of its own 48 requests.
    auto client = [](std::vector<std::string>& failures) {
        replies.clear();
        const HWND window = makeWindow("velmora_async_test");
        // One buffer per request, since each stays in use until its reply arrives.
        std::vector<std::vector<char>> buffers(kRequests, std::vector<char>(MAXGETHOSTSTRUCT));
        std::set<WPARAM> handles;
        for (int i = 0; i < kRequests; ++i) {
            // Even indexes start host look-ups, odd ones service look-ups, 24 of each.
            const HANDLE h = i % 2 == 0 ? WSAAsyncGetHostByName(window, WM_HOST, "localhost",
                                                                buffers[i].data(), MAXGETHOSTSTRUCT)
                                        : WSAAsyncGetServByName(window, WM_SERV, "http", "tcp",
                                                                buffers[i].data(), MAXGETHOSTSTRUCT);
            if (h == nullptr) failures.push_back("start failed");
            // A failed start also inserts handle 0, which no reply matches, so the set comparison
            // reports it as well.
            handles.insert(reinterpret_cast<WPARAM>(h));
        }
        pumpUntil(kRequests);
        // More than kRequests replies can be recorded in one drain, so any count other than 48 is
        // reported.
        if (replies.size() != kRequests) failures.push_back("replies: " + std::to_string(replies.size()));
        std::set<WPARAM> answered;
        for (const Reply& r : replies) {
            if (r.window != window) failures.push_back("foreign window");
            if (handles.count(r.handle) == 0) failures.push_back("foreign handle");
            if (WSAGETASYNCERROR(r.lParam) != 0) failures.push_back("error " + std::to_string(r.lParam));
            answered.insert(r.handle);
        }
        // With 48 replies and every handle in the answered set, no handle was answered twice,
        // provided the 48 handles are distinct.
        if (answered != handles) failures.push_back("not every request answered once");
        DestroyWindow(window);
    };
    std::vector<std::string> first, second;
    // Failures are collected as strings and checked after join, not raised as gtest assertions on
    // the worker threads.
    std::thread a(client, std::ref(first));
    std::thread b(client, std::ref(second));
    a.join();
    b.join();
    EXPECT_EQ(first, std::vector<std::string>{});
    EXPECT_EQ(second, std::vector<std::string>{});
}

TEST_F(WinsockAsyncTest, RequestsOfAThreadThatEndsAreForgotten) {
    // The reply reaches the thread's queue, then the thread ends without looking: its request must not stay
    // pending (a later cancel finds it finished).
    HANDLE handle = nullptr;
    // handle is written by the thread and read only after join, which orders the two accesses.
    std::thread owner([&handle] {
        const HWND window = makeWindow("velmora_async_test");
        std::vector<char> buffer(MAXGETHOSTSTRUCT);
        handle = WSAAsyncGetHostByName(window, WM_HOST, "localhost", buffer.data(), MAXGETHOSTSTRUCT);
        // Sleeps without pumping, so the reply is still in the queue when the thread ends.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    });
    owner.join();
    ASSERT_NE(handle, nullptr);
    // The request must count as finished once its thread is gone, so the cancel fails with
    // WSAEALREADY.
    EXPECT_EQ(WSACancelAsyncRequest(handle), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEALREADY);
}

}  // namespace
}  // namespace win32
