// The collector's listeners under a crowd and at start: vl_collector_svc with its own VELMORA_HOME and
// registry, both listeners on free ports. A thousand and more connections from 127.0.0.1 that stall their
// TLS handshake or stay silent on the clear-text port do not keep out an agent from 127.0.0.2 (Python's ssl
// module, and a plain socket), and are closed a minute after their accept; a port held by another program
// at the start is listened on once it is free; a first start logs no error for files it has not made yet.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/collector_process.h"

namespace {

using namespace velmora_e2e;

// Whether the collector closed the connection (end of stream or reset), without waiting.
bool closedByCollector(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char buffer[512];
    return ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) <= 0;
}

class ListenerSlotsProcess : public CollectorProcess {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(home() + "/out");
        ASSERT_EQ(reg({"import", std::string(VELMORA_SOURCE_DIR) + "/packaging/default.reg"}), 0);
        ASSERT_EQ(reg({"import", std::string(VELMORA_SOURCE_DIR) + "/tests/e2e/fixtures/tls_listener.reg"}),
                  0);
        port_ = velmora_test::freeTcpPortOutsideEphemeralRange();
        do plainPort_ = velmora_test::freeTcpPortOutsideEphemeralRange();
        while (plainPort_ == port_);
        setPort("secure_port", port_);
        setPort("plain_port", plainPort_);
        ASSERT_EQ(reg({"add", kCollector, "/v", "plain_enable", "/t", "REG_DWORD", "/d", "1", "/f"}), 0);
    }
    void TearDown() override {
        for (const int fd : crowd_) ::close(fd);
        CollectorProcess::TearDown();
    }
    void setPort(const char* value, int port) {
        ASSERT_EQ(reg({"add", kCollector, "/v", value, "/t", "REG_DWORD", "/d", std::to_string(port), "/f"}),
                  0);
    }
    // Started as an administrator would, without the fixture's retry on another port.
    void spawnCollector() {
        pid_ = spawn({VL_COLLECTOR_SVC_PATH, "--nodaemon"}, {"VELMORA_HOME=" + home()}, dir_.file("stdout"),
                     dir_.file("stderr"));
        ASSERT_GT(pid_, 0);
    }
    size_t closedCount() {
        size_t closed = 0;
        for (size_t i = 0; i < crowd_.size(); ++i) {
            if (!gone_[i] && closedByCollector(crowd_[i])) gone_[i] = true;
            closed += gone_[i] ? 1 : 0;
        }
        return closed;
    }

    int plainPort_ = 0;
    std::vector<int> crowd_;
    std::vector<bool> gone_;
};

TEST_F(ListenerSlotsProcess, ACrowdFromOneAddressKeepsNoAgentOutAndGoesAMinuteAfterItsAccept) {
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < 8192 && files.rlim_max > files.rlim_cur) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, 8192);
        ::setrlimit(RLIMIT_NOFILE, &files);  // the collector inherits it
    }
    ASSERT_GE(files.rlim_cur, 4096u) << "too few file descriptors for the crowd";
    startCollector();
    ASSERT_TRUE(waitFor([&] { return countOf(eventLog(), "\"id\":112") >= 2; })) << eventLog();
    takeCertificate();

    // Half of the TLS crowd sends the start of a ClientHello (a record header announcing 512 bytes and a few
    // of them), the other half nothing; the clear-text crowd sends nothing.
    const std::string partialHello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 1005; ++i) {
        const int fd = connectTo(port_, "127.0.0.1");
        ASSERT_GE(fd, 0) << i;
        if (i % 2 == 0) {
            ASSERT_EQ(::send(fd, partialHello.data(), partialHello.size(), MSG_NOSIGNAL), 11);
        }
        crowd_.push_back(fd);
    }
    for (int i = 0; i < 1005; ++i) {
        const int fd = connectTo(plainPort_, "127.0.0.1");
        ASSERT_GE(fd, 0) << i;
        crowd_.push_back(fd);
    }
    gone_.assign(crowd_.size(), false);

    // A real agent from another address is served on each port all the same.
    const std::string line = "slot-host:5e1a0002-aaaa-4bbb-8ccc-000000000002:" + std::string(64, 's');
    EXPECT_EQ(pythonAgent({"--source=127.0.0.2", "send:" + hex(line), "recv:13", "send:" + hex("frame-data"),
                           "recv:5"}),
              "connected TLSv1.2\nrecv " + hex("AUTH_SUCCESS\n") + "\nrecv " + hex("1:10\n") + "\n");
    const int plain = connectTo(plainPort_, "127.0.0.2");
    ASSERT_GE(plain, 0);
    ASSERT_EQ(::send(plain, "hello", 5, MSG_NOSIGNAL), 5);
    std::string ack;
    EXPECT_TRUE(waitFor(
        [&] {
            char buffer[64];
            const ssize_t n = ::recv(plain, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) ack.append(buffer, size_t(n));
            return contains(ack, "\n");
        },
        30));
    EXPECT_EQ(ack, "1:5\n");
    ::close(plain);

    // Every stalled or silent connection is closed about a minute after its accept.
    EXPECT_TRUE(waitFor([&] { return closedCount() == crowd_.size(); }, 120)) << closedCount();
    const auto took =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    EXPECT_LE(took.count(), 80) << "the crowd stayed past its deadline";
    EXPECT_EQ(stopCollector(), 0);
}

// A port held by another program at the start: event 111, a line on the console that says the port is tried
// again, and once the port is free the listener listens (event 112) and serves an agent.
TEST_F(ListenerSlotsProcess, APortTakenAtTheStartIsListenedOnOnceItIsFree) {
    ASSERT_EQ(reg({"add", kCollector, "/v", "secure_enable", "/t", "REG_DWORD", "/d", "0", "/f"}), 0);
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(plainPort_));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(holder, 4), 0);
    spawnCollector();
    ASSERT_TRUE(waitFor([&] { return contains(eventLog(), "\"id\":111"); })) << eventLog();
    EXPECT_TRUE(waitFor([&] { return contains(readFile(dir_.file("stdout")), "trying the port again"); }))
        << readFile(dir_.file("stdout"));
    EXPECT_EQ(countOf(eventLog(), "\"id\":112"), 0u);
    ::close(holder);

    ASSERT_TRUE(waitFor([&] { return contains(eventLog(), "\"id\":112"); }, 30)) << eventLog();
    EXPECT_EQ(countOf(readFile(dir_.file("stdout")), "trying the port again"), 1u);
    EXPECT_EQ(countOf(eventLog(), "\"id\":111"), 1u);
    const int agent = connectTo(plainPort_, "127.0.0.1");
    ASSERT_GE(agent, 0);
    ASSERT_EQ(::send(agent, "abc", 3, MSG_NOSIGNAL), 3);
    std::string ack;
    EXPECT_TRUE(waitFor([&] {
        char buffer[64];
        const ssize_t n = ::recv(agent, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) ack.append(buffer, size_t(n));
        return contains(ack, "\n");
    }));
    EXPECT_EQ(ack, "1:3\n");
    ::close(agent);
    EXPECT_EQ(stopCollector(), 0);
}

// A first start in an empty installation: no error about the secrets file or the certificate it has not made
// yet, and each listener reports that it listens without a "stopped" before it.
TEST_F(ListenerSlotsProcess, AFirstStartLogsNoErrorForFilesItHasNotMadeYet) {
    startCollector();
    ASSERT_TRUE(waitFor([&] { return countOf(eventLog(), "\"id\":112") >= 2; })) << eventLog();
    const std::string events = eventLog();
    EXPECT_EQ(countOf(events, "\"id\":114"), 0u) << events;
    EXPECT_EQ(countOf(events, "\"id\":111"), 0u) << events;
    EXPECT_TRUE(contains(events, "\"id\":103")) << events;  // the certificate it made
    EXPECT_EQ(stopCollector(), 0);
    const std::string log = debugLog();
    EXPECT_FALSE(contains(log, "Unable to open secrets temp file")) << log;
    EXPECT_FALSE(contains(log, "Certificate path: \n")) << log;
    EXPECT_FALSE(contains(log, "Certificate path\n")) << log;
    // The stop reports each listener's 114 after its 112.
    const std::string after = eventLog();
    EXPECT_EQ(countOf(after, "\"id\":114"), 2u);
    EXPECT_LT(after.find("\"id\":112"), after.find("\"id\":114"));
}

}  // namespace
