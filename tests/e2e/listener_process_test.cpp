// The collector as agents meet it: vl_collector_svc started with its own VELMORA_HOME and a clear-text
// listener on a free port, fed by vl_agent over real TCP, delivering to a text-file action and to a syslog
// receiver of the test's own (UDP on loopback); the listener switched off and on through the registry, and
// data refused with "ERROR_SHUTDOWN" while the collector stops.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/collector_process.h"

namespace {

using namespace velmora_e2e;

class ListenerProcess : public CollectorProcess {
  protected:
    // The packaged defaults, the clear-text listener on a free port (the TLS listener off), a CSV text-file
    // action and a syslog action.
    void configure(int syslogPort) {
        std::filesystem::create_directories(home());
        ASSERT_EQ(reg({"import", std::string(VELMORA_SOURCE_DIR) + "/packaging/default.reg"}), 0)
            << readFile(dir_.file("reg.err"));
        port_ = velmora_test::freeTcpPortOutsideEphemeralRange();
        char portText[16];
        std::snprintf(portText, sizeof portText, "%08x", port_);
        char syslogText[16];
        std::snprintf(syslogText, sizeof syslogText, "%08x", syslogPort);
        importReg(std::string("[HKEY_LOCAL_MACHINE\\Software\\dorvanesoft\\velmora\\collector]\n") +
                  "\"plain_enable\"=dword:00000001\n\"plain_port\"=dword:" + portText +
                  "\n\"secure_enable\"=dword:00000000\n\n" +
                  "[HKEY_LOCAL_MACHINE\\Software\\dorvanesoft\\velmora\\Targets\\E2E Text]\n"
                  "\"type\"=dword:00000001\n\"Position\"=dword:00000002\n\"enable\"=dword:00000001\n"
                  "\"use_collector\"=dword:00000001\n\"uuid\"=\"" +
                  kTextAction +
                  "\"\n"
                  "\"TextFilename\"=\"%VELMORA_HOME%/out/events.txt\"\n\"TextType\"=dword:00000002\n"
                  "\"FileDelimiter\"=\";\"\n\n"
                  "[HKEY_LOCAL_MACHINE\\Software\\dorvanesoft\\velmora\\Targets\\E2E Syslog]\n"
                  "\"type\"=dword:00000002\n\"Position\"=dword:00000003\n\"enable\"=dword:00000001\n"
                  "\"use_collector\"=dword:00000001\n\"uuid\"=\"" +
                  kSyslogAction +
                  "\"\n"
                  "\"SyslogHost\"=\"127.0.0.1\"\n\"SyslogPort\"=dword:" +
                  syslogText + "\n\"SyslogUseTCP\"=dword:00000000\n\"SyslogFormat\"=dword:00000000\n");
        std::filesystem::create_directories(home() + "/out");
    }
};

TEST_F(ListenerProcess, AgentRecordsReachTheTextFileAndTheSyslogReceiver) {
    UdpReceiver syslog;
    configure(syslog.port());
    startCollector();
    ASSERT_EQ(agent({"--count", "6", "--events", "4", "--connections", "2", "--action", kTextAction,
                     "--action", kSyslogAction}),
              0)
        << readFile(dir_.file("agent.out")) << readFile(dir_.file("agent.err"));
    const std::string summary = readFile(dir_.file("agent.out"));
    EXPECT_TRUE(contains(summary, "sent 6 envelopes (24 records")) << summary;

    EXPECT_TRUE(waitFor([&] { return countOf(textFile(), "\n") == 24; })) << textFile();
    EXPECT_TRUE(waitFor([&] { return syslog.messages().size() == 24; })) << syslog.messages().size();
    // Both connections' hosts are there.
    EXPECT_TRUE(contains(textFile(), "WKS-0001-1"));
    EXPECT_TRUE(contains(textFile(), "WKS-0001-2"));
    EXPECT_EQ(stopCollector(), 0);
}

TEST_F(ListenerProcess, AnAgentSendingWhileTheCollectorStopsIsNeverAcknowledgedAfterARefusal) {
    UdpReceiver syslog;
    configure(syslog.port());
    startCollector();
    const int fd = connectTo(port_);
    ASSERT_GE(fd, 0);
    // A sender faster than the collector reads, so data is waiting when it stops: what it still reads then is
    // refused, not acknowledged.
    std::atomic<bool> closed{false};
    std::thread sender([&] {
        const std::string chunk(4 << 20, 'x');
        while (!closed && ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
        }
    });
    std::string replies;
    timeval wait{0, 100000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    const auto stopAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    bool stopping = false;
    while (!closed && std::chrono::steady_clock::now() < until) {
        // The stop comes once the collector has acknowledged something, however slow the machine.
        if (!stopping && !replies.empty() && std::chrono::steady_clock::now() > stopAt) {
            ::kill(pid_, SIGINT);
            stopping = true;
        }
        char buffer[65536];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) replies.append(buffer, size_t(n));
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) closed = true;
    }
    ::shutdown(fd, SHUT_RDWR);  // ends a send still blocked
    sender.join();
    ::close(fd);
    EXPECT_TRUE(closed);
    EXPECT_EQ(replies.rfind("1:", 0), 0u) << replies.substr(0, 100);
    // The refusal is sent when the last read finds data; whether it is still read after the close depends on
    // the peer's timing (the listener's own tests see it every time). Once refused, nothing is acknowledged.
    if (const size_t refused = replies.find("ERROR_SHUTDOWN\n"); refused != std::string::npos) {
        EXPECT_EQ(replies.substr(refused).find(':'), std::string::npos);
    }
    EXPECT_EQ(waitExit(pid_), 0);
    pid_ = -1;
}

TEST_F(ListenerProcess, TheRegistrySwitchesTheListenerOffAndOn) {
    UdpReceiver syslog;
    configure(syslog.port());
    startCollector();
    const size_t stopped = countOf(eventLog(), "\"id\":114");  // the first start's
    ASSERT_EQ(reg({"add", kCollector, "/v", "plain_enable", "/t", "REG_DWORD", "/d", "0", "/f"}), 0);
    raiseTrigger();
    ASSERT_TRUE(waitFor([&] { return countOf(eventLog(), "\"id\":114") == stopped + 1; })) << eventLog();
    EXPECT_TRUE(waitFor([&] { return connectTo(port_) < 0; }));

    ASSERT_EQ(reg({"add", kCollector, "/v", "plain_enable", "/t", "REG_DWORD", "/d", "1", "/f"}), 0);
    raiseTrigger();
    ASSERT_TRUE(waitFor([&] { return countOf(eventLog(), "\"id\":112") >= 2; })) << eventLog();
    EXPECT_EQ(agent({"--count", "3", "--events", "2", "--action", kTextAction}), 0)
        << readFile(dir_.file("agent.out"));
    EXPECT_EQ(stopCollector(), 0);
}

// Closing the collector's terminal (SIGHUP) stops it in order: the listener says it stopped, and what the
// syslog action could not deliver yet is kept in its backup file for the next start.
TEST_F(ListenerProcess, ClosingTheTerminalStopsInOrderAndKeepsWhatIsQueued) {
    const RefusingTcpPort receiver;
    configure(receiver.port());
    // The receiver is a TCP port where nothing listens: every record stays queued.
    importReg(std::string("[HKEY_LOCAL_MACHINE\\Software\\dorvanesoft\\velmora\\Targets\\E2E Syslog]\n") +
              "\"SyslogUseTCP\"=dword:00000001\n");
    startCollector();
    ASSERT_EQ(agent({"--count", "3", "--events", "2", "--action", kSyslogAction}), 0)
        << readFile(dir_.file("agent.out")) << readFile(dir_.file("agent.err"));
    ::kill(pid_, SIGHUP);
    EXPECT_EQ(waitExit(pid_), 0) << readFile(dir_.file("stderr"));
    pid_ = -1;
    const std::string events = eventLog();
    EXPECT_GE(countOf(events, "\"id\":114,"), 1u) << events;
    EXPECT_EQ(countOf(events, "\"id\":115,"), 1u) << events;
    // Three envelopes of two records: three items wait in the syslog action and go to its backup file.
    const std::string backup = home() + "/temp/collector/action_backup_" + kSyslogAction + ".tmp";
    ASSERT_TRUE(std::filesystem::exists(backup));
    EXPECT_GT(std::filesystem::file_size(backup), 0u);
    EXPECT_TRUE(contains(debugLog(), "Dumping records from queue into backup file: 3")) << debugLog();
    EXPECT_TRUE(contains(debugLog(), "[main] Shutdown complete"));
}

TEST_F(ListenerProcess, AnAgentSendingTheMomentThePortOpensFindsItsActions) {
    UdpReceiver syslog;
    configure(syslog.port());
    pid_ = spawn({VL_COLLECTOR_SVC_PATH, "--nodaemon"}, {"VELMORA_HOME=" + home()}, dir_.file("stdout"),
                 dir_.file("stderr"));
    ASSERT_GT(pid_, 0);
    // The first moment the listener takes a connection, the agent sends.
    ASSERT_TRUE(waitFor([&] {
        const int fd = connectTo(port_);
        if (fd >= 0) ::close(fd);
        return fd >= 0;
    }));
    ASSERT_EQ(agent({"--count", "5", "--events", "4", "--action", kTextAction}), 0)
        << readFile(dir_.file("agent.out")) << readFile(dir_.file("agent.err"));
    EXPECT_TRUE(waitFor([&] { return countOf(textFile(), "\n") == 20; })) << textFile();
    EXPECT_EQ(countOf(eventLog(), "\"id\":144"), 0u) << eventLog();
    EXPECT_EQ(stopCollector(), 0);
}

}  // namespace
