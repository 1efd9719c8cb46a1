#include "components/net/socket_base.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "net_test_support.h"
#include "tests/support/temp_dir.h"

namespace dorvane::components {
namespace {

class TestSocket : public SocketBase {
  public:
    TestSocket(const Module* m) {
        setModule(m);
        createWindow();
    }
    std::string config(const char* text, int32_t* rc = nullptr) {
        ConfigRequest r;
        r.parse(text, false);
        const char* answer = "";
        const int32_t result = configure(r, &answer);
        if (rc) *rc = result;
        return answer ? answer : "";
    }
};

TEST(SocketBase, WaitPassEnds) {
    test::ModuleScope scope;
    struct Case {
        const char* name;
        void (*arrange)(TestSocket&);
        const char* text;
        bool quitReposted;
    };
    const Case cases[] = {
        {"interrupt", [](TestSocket& s) { s.interrupt(); }, "Interrupted.", false},
        {"deadline passed",
         [](TestSocket& s) {
             s.config("TimeoutInMilliseconds=True");
             s.setTimeout(1);
             s.startDeadline();
             usleep(5000);
         },
         "Timeout.", false},
        {"WM_QUIT is put back", [](TestSocket&) { win32::PostQuitMessage(3); }, "", true},
        {"WM_CLOSE of its window",
         [](TestSocket& s) { win32::PostMessageA(s.hiddenWindow(), win32::WM_CLOSE, 0, 0); }, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestSocket s(scope.get());
        ASSERT_NE(s.hiddenWindow(), nullptr);
        c.arrange(s);
        EXPECT_EQ(s.waitEvents(5, s.hiddenWindow()), 0);
        EXPECT_STREQ(s.lastErrorText(), c.text);
        if (c.quitReposted) {
            win32::MSG msg{};
            ASSERT_TRUE(win32::PeekMessageA(&msg, nullptr, 0, 0, win32::PM_REMOVE));
            EXPECT_EQ(msg.message, win32::WM_QUIT);
            EXPECT_EQ(msg.wParam, 3u);
        }
    }
    // A window that is gone ends the wait; without a deadline an idle pass goes on.
    TestSocket s(scope.get());
    EXPECT_EQ(s.waitEvents(1, s.hiddenWindow()), 1);
    EXPECT_EQ(s.waitEvents(1, nullptr), 0);
    EXPECT_EQ(s.drainEvents(), 1);
    // An interrupt is consumed by one pass only.
    s.interrupt();
    EXPECT_EQ(s.doEvents(), 0);
    EXPECT_TRUE(s.interrupted());
    EXPECT_EQ(s.doEvents(), 1);
}

TEST(SocketBase, TimeoutUnitsAndConfigKeys) {
    test::ModuleScope scope;
    TestSocket s(scope.get());
    s.setTimeout(20);
    EXPECT_EQ(s.timeout(), 20);
    s.config("TimeoutInMilliseconds=True");
    EXPECT_EQ(s.timeout(), 20);  // now 20 ms
    EXPECT_EQ(s.config("TimeoutInMilliseconds"), "1");

    struct Case {
        const char* set;
        const char* query;
        const char* answer;
    };
    const Case cases[] = {
        {"QOSTrafficType=voice", "QOSTrafficType", "4"},
        {"QOSTrafficType=7", "QOSTrafficType", "7"},
        {"QOSDSCPValue=0x2e", "QOSDSCPValue", "46"},
        {"SelectWaitMillis=5", "SelectWaitMillis", "5"},
        {"AbsoluteTimeout=yes", "AbsoluteTimeout", "True"},
        {"IgnoreExternalEvents=1", "IgnoreExternalEvents", "True"},
        {"UseSystemSSPI=false", "UseSystemSSPI", "False"},
        {"KerberosSPN=HTTP/host", "KerberosSPN", "HTTP/host"},
        {"WinsockStatus=5", "WinsockStatus", "0"},
        {"WinsockVersion=1.1", "WinsockVersion", "2.2"},
        {"CodePage=932", "CodePage", "932"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.set);
        int32_t rc = -2;
        s.config(c.set, &rc);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(s.config(c.query), c.answer);
    }
    int32_t rc = 0;
    s.config("NoSuchKey=1", &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_STREQ(s.lastErrorText(), "Unknown config setting.");
}

TEST(SocketBase, LocalHostResolution) {
    test::ModuleScope scope;
    TestSocket s(scope.get());
    EXPECT_EQ(s.setLocalHost("127.0.0.2"), 0);
    EXPECT_STREQ(s.localHostName(), "127.0.0.2");
    EXPECT_EQ(s.setLocalHost(""), 0);
    EXPECT_EQ(s.localAddress(), 0u);
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    EXPECT_STREQ(s.localHostName(), host);  // no bind address: the machine's name

    s.setUseIPv6(true);
    EXPECT_EQ(s.setLocalHost("::1%12"), 0);
    EXPECT_EQ(s.localAddress6().sin6_scope_id, 12u);
    EXPECT_EQ(s.localAddress6().sin6_family, AF_INET6);
    EXPECT_STREQ(s.localHostName(), "::1%12");
}

TEST(SocketBase, TraceFileEscapesAndMasks) {
    test::ModuleScope scope;
    velmora_test::TempDir dir;
    const std::string path = dir.file("trace.txt");
    TestSocket s(scope.get());
    EXPECT_EQ(s.openTraceFile(), -1);  // no name set
    ASSERT_EQ(s.setRecordToFile(path.c_str()), 0);
    ASSERT_EQ(s.openTraceFile(), 0);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const char received[] = {'\x01', '$', '\0', 'a', '\r', '\n', '\xff'};
    EXPECT_EQ(s.traceConversation(1, received, sizeof received), 0);
    EXPECT_EQ(s.traceConversation(0, "USER bob\r\nPASS secret\r\n", 23), 0);
    EXPECT_EQ(s.traceConversation(0, "AUTH PLAIN AGJvYgBzZWNyZXQ=\r\n", 29), 0);
    EXPECT_EQ(s.traceConversation(1, "334 VXNlcm5hbWU6\r\n", 18), 0);
    EXPECT_EQ(s.traceConversation(0, "Ym9i\r\n", 6), 0);
    EXPECT_EQ(s.traceConversation(0, "[x]", 3, "{y}", 3), 0);
    s.closeTraceFile();

    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str(),
              "\r\nsend -nonewline \"\\001\\$\\000a\r\n\\377\"\r\n"
              "\r\nexpect -exact \"USER bob\r\nPASS ****\r\n\"\r\n"
              "\r\nexpect -exact \"AUTH PLAIN ****\r\n\"\r\n"
              "\r\nsend -nonewline \"334 VXNlcm5hbWU6\r\n\"\r\n"
              "\r\nexpect -exact \"****\r\n\"\r\n"
              "\r\nexpect -exact \"\\[x\\]\\{y\\}\"\r\n");
}

// The interrupt from another thread: a request ends the owner's wait passes from its time on, stays until it
// is withdrawn, a later request replaces an earlier one, and a wait under way ends at once.
TEST(SocketBase, InterruptFromAnotherThreadHoldsFromItsTimeUntilWithdrawn) {
    test::ModuleScope scope;
    TestSocket s(scope.get());
    std::thread([&] { s.interruptFromAnyThread(60000); }).join();
    EXPECT_EQ(s.doEvents(), 1);  // not due yet
    std::thread([&] { s.interruptFromAnyThread(0); }).join();
    EXPECT_EQ(s.doEvents(), 0);
    EXPECT_STREQ(s.lastErrorText(), "Interrupted.");
    EXPECT_TRUE(s.interrupted());
    EXPECT_EQ(s.doEvents(), 0);  // it stays, unlike the owner's Interrupt
    std::thread([&] { s.interruptFromAnyThread(-1); }).join();
    EXPECT_EQ(s.doEvents(), 1);

    s.config("SelectWaitMillis=60000");  // a pass sleeps until a message comes: the request is one
    s.clearError();
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        s.interruptFromAnyThread(0);
    });
    int passes = 0;
    while (s.doEvents() == 1 && ++passes < 100) {
    }
    stopper.join();
    EXPECT_LT(passes, 100);
    EXPECT_STREQ(s.lastErrorText(), "Interrupted.");
}

// A stand-in for the system's getaddrinfo that answers "::1" only once the test opens its gate.
struct LookUpGate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int entered = 0;
    int freed = 0;  // answers handed back: the helper thread's last use of the module
    void setOpen(bool value) {
        std::lock_guard<std::mutex> guard(mutex);
        open = value;
        changed.notify_all();
    }
    template <typename Ready>
    void waitFor(Ready ready) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, ready);
    }
};
LookUpGate gate;

int gatedGetAddrInfo(const char*, const char*, const addrinfo* hints, addrinfo** result) {
    std::unique_lock<std::mutex> lock(gate.mutex);
    ++gate.entered;
    gate.changed.notify_all();
    gate.changed.wait(lock, [] { return gate.open; });
    return ::getaddrinfo("::1", nullptr, hints, result);
}

void gatedFreeAddrInfo(addrinfo* list) {
    ::freeaddrinfo(list);
    std::lock_guard<std::mutex> guard(gate.mutex);
    ++gate.freed;
    gate.changed.notify_all();
}

// A host name is looked up on a helper thread: its answer comes as before (IPv4 through gethostbyname, IPv6
// through the module's getaddrinfo), and an interrupt from another thread ends the wait for a look-up that
// hangs; its answer, when it comes, is dropped.
TEST(SocketBase, NameLookUpAnswersOrEndsByAnInterruptFromAnotherThread) {
    test::ModuleScope scope;
    TestSocket plain(scope.get());
    uint32_t v4 = 0;
    EXPECT_EQ(plain.resolveIPv4("localhost", &v4), 0);
    EXPECT_EQ(v4, htonl(INADDR_LOOPBACK));

    Module slowDns = *scope.get();
    slowDns.getAddrInfo = &gatedGetAddrInfo;
    slowDns.freeAddrInfo = &gatedFreeAddrInfo;
    TestSocket s(&slowDns);
    gate.setOpen(true);
    sockaddr_in6 out{};
    EXPECT_EQ(s.resolveIPv6("mail.example.test%3", &out, 0, SOCK_STREAM), 0);
    EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&out.sin6_addr));
    EXPECT_EQ(out.sin6_scope_id, 3u);

    gate.setOpen(false);
    std::thread stopper([&] {
        gate.waitFor([] { return gate.entered == 2; });
        s.interruptFromAnyThread(0);
    });
    EXPECT_EQ(s.resolveIPv6("mail.example.test", &out, 0, SOCK_STREAM), 301);
    EXPECT_STREQ(s.lastErrorText(), "Interrupted.");
    EXPECT_FALSE(IN6_IS_ADDR_LOOPBACK(&out.sin6_addr));
    stopper.join();
    // Still interrupted: no further look-up starts.
    EXPECT_EQ(s.resolveIPv6("other.example.test", &out, 0, SOCK_STREAM), 301);
    EXPECT_EQ(gate.entered, 2);
    gate.setOpen(true);
    // The helper thread is done with the module (a local of this test) before the test ends.
    gate.waitFor([] { return gate.freed == 2; });
}

}  // namespace
}  // namespace dorvane::components
