// The collector's listeners under a crowd and at start: vl_collector_svc with its own VELMORA_HOME and
// registry, both listeners on free ports. A thousand and more connections from 127.0.0.1 that stall their
// TLS handshake or stay silent on the clear-text port do not keep out an agent from 127.0.0.2 (Python's ssl
// module, and a plain socket), and are closed a minute after their accept; neither do 1100 such connections
// from as many addresses that are opened again as soon as they are closed; a thousand agents behind one
// address that deliver every few seconds keep their slots when newcomers come; a port held by another program
// at the start is listened on once it is free; a first start logs no error for files it has not made yet.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/agent_frames.h"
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

// Lets this process, and the collector it starts, hold `files` descriptors; false when the system does not.
bool raiseFileLimit(rlim_t files) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < files && limit.rlim_max > limit.rlim_cur) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, files);
        ::setrlimit(RLIMIT_NOFILE, &limit);  // the collector inherits it
    }
    return limit.rlim_cur >= files;
}

// Reads what `fd` receives within `seconds` until a line end came (true) or the connection closed (false);
// `got` holds what came.
bool lineOrClose(int fd, std::string& got, int seconds) {
    bool line = false;
    waitFor(
        [&] {
            char buffer[64];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) got.append(buffer, size_t(n));
            line = contains(got, "\n");
            return line || n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        },
        seconds);
    return line;
}

using velmora_test::closedNow;
using velmora_test::Crowd;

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
    // The collector with its clear-text listener alone (the TLS listener off), started by the fixture.
    void startClearTextListenerAlone() {
        ASSERT_EQ(reg({"add", kCollector, "/v", "secure_enable", "/t", "REG_DWORD", "/d", "0", "/f"}), 0);
        port_ = plainPort_;
        startCollector();
        plainPort_ = port_;
    }
    // Started as an administrator would, without the fixture's retry on another port.
    void spawnCollector() {
        pid_ = spawn({VL_COLLECTOR_SVC_PATH, "--nodaemon"}, {"VELMORA_HOME=" + home()}, dir_.file("stdout"),
                     dir_.file("stderr"));
        ASSERT_GT(pid_, 0);
    }
    // The console of a collector that ran less than a minute: `lines` summaries of its connection slots, and
    // not a line per refused or closed connection.
    void expectSlotsSummarised(size_t lines) {
        const std::string console = readFile(dir_.file("stdout"));
        EXPECT_EQ(countOf(console, "connection slots since the last report"), lines);
        for (const char* oneByOne :
             {"Out of connection slots", "closing the connection", "closing connection"})
            EXPECT_EQ(countOf(console, oneByOne), 0u) << oneByOne;
    }
    // The counts of what held the slots in each summary line of the console, for the holders named `holder`
    // (e.g. "delivering").
    std::vector<int> summarisedHolders(const std::string& holder) {
        std::vector<int> counts;
        const std::string console = readFile(dir_.file("stdout"));
        const std::regex pattern("connection slots since the last report.*[ ,:]([0-9]+) " + holder);
        for (std::sregex_iterator it(console.begin(), console.end(), pattern), end; it != end; ++it)
            counts.push_back(std::stoi((*it)[1]));
        return counts;
    }
    // A clear-text agent from 127.0.0.2 sends `frame` on a new connection and waits up to 3 s for its
    // acknowledgement: whether `ack` came (what came is in `got`).
    bool plainAgentServed(const std::vector<uint8_t>& frame, const std::string& ack, std::string& got) {
        got.clear();
        const int agent = connectTo(plainPort_, "127.0.0.2");
        if (agent < 0) return false;
        ::send(agent, frame.data(), frame.size(), MSG_NOSIGNAL);
        lineOrClose(agent, got, 3);
        ::close(agent);
        return got == ack;
    }
    // Tries once a second until `attempt` succeeds (20 tries at most); the number of tries.
    static int tries(const std::function<bool()>& attempt) {
        int n = 1;
        for (; !attempt() && n < 20; ++n) std::this_thread::sleep_for(std::chrono::seconds(1));
        return n;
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
    ASSERT_TRUE(raiseFileLimit(8192) || raiseFileLimit(4096)) << "too few file descriptors for the crowd";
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

// A crowd of 1100 addresses, one stalled connection each on each port (the TLS ones send half a ClientHello,
// the clear-text ones nothing), opened again as soon as the collector closes them, while an agent that
// delivers a frame a second stays connected. A new agent that tries once a second is let in within a few
// tries on each port: the crowd's connections, which have not earned their slots, give way, the oldest
// first; the delivering agent is never closed; and the debug log counts what was closed in a line a minute,
// not in a line per connection.
TEST_F(ListenerSlotsProcess, AStalledCrowdOfManyAddressesThatReopensKeepsNoAgentOutForLong) {
    ASSERT_TRUE(raiseFileLimit(8192)) << "too few file descriptors for the crowd";
    startCollector();
    ASSERT_TRUE(waitFor([&] { return countOf(eventLog(), "\"id\":112") >= 2; })) << eventLog();
    takeCertificate();
    const std::vector<uint8_t> frame = frameOf(envelopes("WKS-NEWCOMER", kTextAction, 1, 1)[0]);
    const std::string frameText(frame.begin(), frame.end());
    const std::string ack = "1:" + std::to_string(frame.size()) + "\n";
    const auto sendFrame = [&](int fd) {
        return ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == ssize_t(frame.size());
    };

    const int resident = connectTo(plainPort_, "127.0.0.3");
    ASSERT_GE(resident, 0);
    crowd_.push_back(resident);
    Crowd tls(port_, 10, 1100, std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11));
    Crowd plain(plainPort_, 20, 1100, "");
    ASSERT_TRUE(tls.complete() && plain.complete());
    std::atomic<bool> stop{false};
    std::atomic<size_t> reopened{0};
    std::atomic<bool> residentClosed{false};
    std::thread reopener([&] {
        auto nextFrame = std::chrono::steady_clock::now();
        while (!stop) {
            reopened += tls.reopen() + plain.reopen();
            if (std::chrono::steady_clock::now() >= nextFrame) {
                if (closedNow(resident) || !sendFrame(resident)) residentClosed = true;
                nextFrame += std::chrono::seconds(1);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });

    const std::string line = "newcomer:5e1a0003-aaaa-4bbb-8ccc-000000000003:" + std::string(64, 'n');
    const std::string served =
        "connected TLSv1.2\nrecv " + hex("AUTH_SUCCESS\n") + "\nrecv " + hex(ack) + "\n";
    std::string lastTls;
    const int tlsTries = tries([&] {
        lastTls = pythonAgent({"--source=127.0.0.2", "send:" + hex(line), "recv:13", "send:" + hex(frameText),
                               "recv:" + std::to_string(ack.size())},
                              false);
        return lastTls == served;
    });
    std::string lastPlain;
    const int plainTries = tries([&] { return plainAgentServed(frame, ack, lastPlain); });
    stop = true;
    reopener.join();
    EXPECT_EQ(lastTls, served);
    EXPECT_LE(tlsTries, 5);
    EXPECT_EQ(lastPlain, ack);
    EXPECT_LE(plainTries, 5);
    EXPECT_GT(reopened.load(), 0u);
    EXPECT_FALSE(residentClosed.load());

    EXPECT_EQ(stopCollector(), 0);
    expectSlotsSummarised(2);  // one line each listener
}

// Security level 0, where anyone may authenticate (trust on first use): a crowd of 1100 addresses whose TLS
// connections complete the handshake and the authentication line with a uuid never used before and then send
// nothing, opened again the same way as soon as they are closed (Python's ssl module). Authenticating starts
// the connection's first-frame clock but earns it no slot: a real agent that tries once a second gets in
// within a few tries, in the place of the crowd's connection that waited longest; and the summary line says
// the slots were held by connections authenticated without a frame.
TEST_F(ListenerSlotsProcess, AnAuthenticatedSilentCrowdKeepsNoAgentOutForLong) {
    ASSERT_TRUE(raiseFileLimit(8192)) << "too few file descriptors for the crowd";
    startCollector();
    ASSERT_TRUE(waitFor([&] { return countOf(eventLog(), "\"id\":112") >= 2; })) << eventLog();
    takeCertificate();
    const std::vector<uint8_t> frame = frameOf(envelopes("WKS-NEWCOMER", kTextAction, 1, 1)[0]);
    const std::string ack = "1:" + std::to_string(frame.size()) + "\n";
    Peer crowd(spawn({"/usr/bin/python3", std::string(VELMORA_SOURCE_DIR) + "/tests/listeners/tls_crowd.py",
                      std::to_string(port_), pem_, "1100", "30"},
                     {}, dir_.file("crowd.out"), dir_.file("crowd.err")));
    // Every slot is the crowd's once a thousand of them have authenticated.
    ASSERT_TRUE(
        waitFor([&] { return contains(readFile(dir_.file("crowd.out")), "authenticated 1000\n"); }, 120))
        << readFile(dir_.file("crowd.out")) << readFile(dir_.file("crowd.err"));

    const std::string line = "newcomer:5e1a0004-aaaa-4bbb-8ccc-000000000004:" + std::string(64, 'n');
    const std::string served =
        "connected TLSv1.2\nrecv " + hex("AUTH_SUCCESS\n") + "\nrecv " + hex(ack) + "\n";
    std::string last;
    const int n = tries([&] {
        last = pythonAgent(
            {"--source=127.0.0.2", "send:" + hex(line), "recv:13",
             "send:" + hex(std::string(frame.begin(), frame.end())), "recv:" + std::to_string(ack.size())},
            false);
        return last == served;
    });
    const std::string counts = readFile(dir_.file("crowd.out"));
    EXPECT_EQ(last, served) << counts;
    EXPECT_LE(n, 5) << counts;
    EXPECT_TRUE(waitFor([&] { return countOf(textFile(), "\n") >= 1; }));  // the agent's record delivered
    EXPECT_EQ(stopCollector(), 0);
    // The first summary comes with the first room made, while the crowd's connections authenticate: they
    // hold the slots as connections awaiting authentication or authenticated without a frame, none of them
    // as delivering.
    const std::vector<int> awaiting = summarisedHolders("awaiting authentication");
    const std::vector<int> authenticated = summarisedHolders("authenticated without a frame");
    const std::vector<int> delivering = summarisedHolders("delivering");
    ASSERT_FALSE(awaiting.empty() || authenticated.empty() || delivering.empty())
        << readFile(dir_.file("stdout"));
    EXPECT_GT(awaiting[0] + authenticated[0], 900) << readFile(dir_.file("stdout"));
    EXPECT_EQ(delivering[0], 0) << readFile(dir_.file("stdout"));
}

// Clear text: a crowd of 1100 addresses that each send one frame whose checksum is wrong and then nothing,
// opened again as soon as they are closed. The ingest refuses each of those frames, so none earns its
// connection's slot: a real agent that tries once a second gets in within a few tries, and the summary counts
// none of the crowd as delivering.
TEST_F(ListenerSlotsProcess, ACrowdWhoseFramesTheIngestRefusesKeepsNoAgentOutForLong) {
    ASSERT_TRUE(raiseFileLimit(8192)) << "too few file descriptors for the crowd";
    startClearTextListenerAlone();
    const std::vector<uint8_t> frame = frameOf(envelopes("WKS-NEWCOMER", kTextAction, 1, 1)[0]);
    const std::string ack = "1:" + std::to_string(frame.size()) + "\n";
    std::string badFrame(frame.begin(), frame.end());
    badFrame.back() = char(badFrame.back() ^ 0x5a);  // the last byte of the checksum
    Crowd plain(plainPort_, 21, 1100, badFrame);
    ASSERT_TRUE(plain.complete());
    std::atomic<bool> stop{false};
    std::thread reopener([&] {
        while (!stop) {
            plain.reopen();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    // The crowd's frames reach the ingest (and its dumps) before the agent tries.
    EXPECT_TRUE(waitFor([&] { return contains(eventLog(), "\"id\":140"); }, 30)) << eventLog();
    std::string last;
    const int n = tries([&] { return plainAgentServed(frame, ack, last); });
    stop = true;
    reopener.join();
    EXPECT_EQ(last, ack);
    EXPECT_LE(n, 5);
    EXPECT_EQ(stopCollector(), 0);
    const std::vector<int> delivering = summarisedHolders("delivering");
    ASSERT_FALSE(delivering.empty()) << readFile(dir_.file("stdout"));
    EXPECT_EQ(delivering[0], 0) << readFile(dir_.file("stdout"));
}

// A fresh home with both listeners: the TLS listener makes its certificate and stores it in the settings. The
// operator then raises "trigger" and changes nothing else: neither listener restarts (the certificate the
// collector stored itself is no change for the clear-text listener), and a clear-text agent connected across
// the change keeps its connection and has its next frame acknowledged. Then "secure_port" changes: every
// listener restarts on a network setting that differs from its copy, the clear-text one too (its agent's
// connection is closed, and a new one is served), and the TLS listener listens on its new port.
TEST_F(ListenerSlotsProcess, ATriggerThatChangesNothingRestartsNoListenerAndAPortChangeRestartsBoth) {
    startCollector();
    ASSERT_TRUE(waitFor([&] { return countOf(eventLog(), "\"id\":112") >= 2; })) << eventLog();
    ASSERT_TRUE(contains(eventLog(), "\"id\":103")) << eventLog();  // the certificate it made
    const std::vector<uint8_t> frame = frameOf(envelopes("WKS-STAYS", kTextAction, 1, 1)[0]);
    const int agent = connectTo(plainPort_, "127.0.0.2");
    ASSERT_GE(agent, 0);
    crowd_.push_back(agent);
    std::string got;
    ASSERT_EQ(::send(agent, frame.data(), frame.size(), MSG_NOSIGNAL), ssize_t(frame.size()));
    ASSERT_TRUE(lineOrClose(agent, got, 10));
    EXPECT_EQ(got, "1:" + std::to_string(frame.size()) + "\n");

    size_t applied = countOf(eventLog(), "\"id\":100");
    raiseTrigger();
    ASSERT_TRUE(waitFor([&] { return countOf(eventLog(), "\"id\":100") > applied; }, 30)) << eventLog();
    got.clear();
    ASSERT_EQ(::send(agent, frame.data(), frame.size(), MSG_NOSIGNAL), ssize_t(frame.size()));
    EXPECT_TRUE(lineOrClose(agent, got, 10)) << "the connection was closed";
    EXPECT_EQ(got, "2:" + std::to_string(frame.size()) + "\n");
    std::string console = readFile(dir_.file("stdout"));
    EXPECT_EQ(countOf(console, "restarting Cleartext listener"), 1u) << console;
    EXPECT_EQ(countOf(console, "restarting SSL listener"), 1u) << console;
    EXPECT_EQ(countOf(eventLog(), "\"id\":114"), 2u) << eventLog();  // the first starts' only

    int securePort = 0;
    do securePort = velmora_test::freeTcpPortOutsideEphemeralRange();
    while (securePort == port_ || securePort == plainPort_);
    setPort("secure_port", securePort);
    applied = countOf(eventLog(), "\"id\":100");
    raiseTrigger();
    ASSERT_TRUE(waitFor([&] { return countOf(eventLog(), "\"id\":100") > applied; }, 30)) << eventLog();
    ASSERT_TRUE(waitFor([&] { return countOf(eventLog(), "\"id\":112") >= 4; })) << eventLog();
    console = readFile(dir_.file("stdout"));
    EXPECT_EQ(countOf(console, "restarting Cleartext listener"), 2u) << console;
    EXPECT_EQ(countOf(console, "restarting SSL listener"), 2u) << console;
    EXPECT_EQ(countOf(eventLog(), "\"id\":114"), 4u) << eventLog();
    EXPECT_TRUE(waitFor([&] { return closedByCollector(agent); })) << "the clear-text agent was not closed";
    const int again = connectTo(plainPort_, "127.0.0.2");
    ASSERT_GE(again, 0);
    crowd_.push_back(again);
    got.clear();
    ASSERT_EQ(::send(again, frame.data(), frame.size(), MSG_NOSIGNAL), ssize_t(frame.size()));
    ASSERT_TRUE(lineOrClose(again, got, 10));
    EXPECT_EQ(got, "1:" + std::to_string(frame.size()) + "\n");
    const int tls = connectTo(securePort, "127.0.0.2");
    EXPECT_GE(tls, 0) << "nothing listens on the new TLS port";
    if (tls >= 0) crowd_.push_back(tls);
    EXPECT_EQ(stopCollector(), 0);
}

// A thousand agents behind one address (a NAT) hold every clear-text slot, each sending a frame every 3 s.
// Five newcomers from another address are refused (event 146, once); none of the thousand is closed for
// them; and the debug log says so in a line with a count, not in a line per refusal.
TEST_F(ListenerSlotsProcess, AThousandDeliveringAgentsBehindOneAddressAreNeverClosedForNewcomers) {
    ASSERT_TRUE(raiseFileLimit(4096)) << "too few file descriptors for the agents";
    startClearTextListenerAlone();
    const std::vector<uint8_t> frame = frameOf(envelopes("WKS-NAT", kTextAction, 1, 1)[0]);
    const auto sendFrame = [&](int fd) {
        return ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == ssize_t(frame.size());
    };
    for (int i = 0; i < 1000; ++i) {
        const int fd = connectTo(plainPort_, "127.0.0.1");
        ASSERT_GE(fd, 0) << i;
        crowd_.push_back(fd);
        ASSERT_TRUE(sendFrame(fd)) << i;
    }
    // Every slot is earned once the first frame of each of the thousand is in the file: before any of them
    // sends again, so that a line stands for one agent's frame (a slow build takes its time over them).
    ASSERT_TRUE(waitFor([&] { return countOf(textFile(), "\n") >= 1000; }, 60)) << countOf(textFile(), "\n");
    gone_.assign(crowd_.size(), false);
    std::atomic<bool> stop{false};
    std::atomic<size_t> closed{0};
    std::thread agents([&] {
        // Every agent sends every 3 s, the thousand spread over the 3 s; their acknowledgements are read.
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::chrono::steady_clock::time_point> next(crowd_.size());
        for (size_t i = 0; i < next.size(); ++i) next[i] = start + std::chrono::milliseconds(3 * i);
        while (!stop) {
            const auto now = std::chrono::steady_clock::now();
            size_t gone = 0;
            for (size_t i = 0; i < crowd_.size(); ++i) {
                if (!gone_[i] && closedNow(crowd_[i])) gone_[i] = true;
                if (!gone_[i] && now >= next[i]) {
                    if (!sendFrame(crowd_[i])) gone_[i] = true;
                    next[i] += std::chrono::seconds(3);
                }
                gone += gone_[i] ? 1 : 0;
            }
            closed = gone;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    for (int i = 0; i < 5; ++i) {
        const int newcomer = connectTo(plainPort_, "127.0.0.5");
        ASSERT_GE(newcomer, 0);
        sendFrame(newcomer);
        std::string got;
        EXPECT_FALSE(lineOrClose(newcomer, got, 10)) << i;
        EXPECT_EQ(got, "") << i;
        ::close(newcomer);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    std::this_thread::sleep_for(std::chrono::seconds(4));  // more than a round of every agent's frames
    stop = true;
    agents.join();
    EXPECT_EQ(closed.load(), 0u);
    EXPECT_EQ(countOf(eventLog(), "\"id\":146"), 1u) << eventLog();
    EXPECT_EQ(stopCollector(), 0);
    expectSlotsSummarised(1);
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

// A first start in an empty installation: no error about the secrets file it has not made yet, and the
// certificate's steps show that no path is configured. Each listener's first start is a restart like any
// other: it reports that it stopped (114), then that it listens (112); the stop reports a second 114 after
// that 112.
TEST_F(ListenerSlotsProcess, AFirstStartReportsAStopThenListensAndNoErrorForFilesItHasNotMadeYet) {
    startCollector();
    ASSERT_TRUE(waitFor([&] { return countOf(eventLog(), "\"id\":112") >= 2; })) << eventLog();
    const std::string events = eventLog();
    EXPECT_EQ(countOf(events, "\"id\":111"), 0u) << events;
    EXPECT_TRUE(contains(events, "\"id\":103")) << events;  // the certificate it made
    EXPECT_EQ(stopCollector(), 0);
    const std::string log = debugLog();
    EXPECT_FALSE(contains(log, "Unable to open secrets temp file")) << log;
    // No certificate is configured yet: the line that shows the configured path shows an empty one.
    EXPECT_EQ(
        countOf(log, "[dorvane::velmora::collector::ListenerSsl::certificateInit] Certificate path: \n"), 1u)
        << log;
    // Per listener, its 114 and 112 events in order: the first start, then the stop.
    for (const auto& [name, port] : {std::pair{"Cleartext", plainPort_}, std::pair{"TLS", port_}}) {
        SCOPED_TRACE(name);
        const std::string strings =
            std::string("\"strings\":[\"") + name + "\",\"TCP\",\"" + std::to_string(port) + "\"]";
        std::vector<int> ids;
        std::istringstream in(eventLog());
        for (std::string line; std::getline(in, line);) {
            if (!contains(line, strings)) continue;
            if (contains(line, "\"id\":112,")) ids.push_back(112);
            if (contains(line, "\"id\":114,")) ids.push_back(114);
        }
        EXPECT_EQ(ids, (std::vector<int>{114, 112, 114})) << eventLog();
    }
}

}  // namespace
