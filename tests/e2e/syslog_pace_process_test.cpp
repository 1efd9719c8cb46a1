// The syslog action's pace as a receiver meets it: vl_collector_svc with syslog actions over TCP and UDP at
// the default polling interval of five seconds and a text-file action, fed by vl_agent at a steady rate. The
// syslog worker sleeps its whole interval between passes and each pass sends what the interval gathered on
// one connection (one socket over UDP), however often records arrive; the text file gets its records as they
// come. The receivers number their connections (TCP) and sending sockets (UDP) and note when they accepted
// each connection; an administrator raises the interval of the running action.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/actions/syslog_test_peers.h"
#include "tests/e2e/collector_process.h"

namespace {

using namespace velmora_e2e;
using syslog_test::SyslogReceiver;

constexpr const char* kTcpAction = "5e1a0004-0000-4000-8000-000000000001";
constexpr const char* kUdpAction = "5e1a0004-0000-4000-8000-000000000002";
constexpr const char* kFileAction = "5e1a0004-0000-4000-8000-000000000003";

class SyslogPace : public CollectorProcess {
  protected:
    static std::string actionKey(const char* name, const char* uuid, int position, int interval,
                                 const std::string& values) {
        return std::string("[HKEY_LOCAL_MACHINE\\Software\\dorvanesoft\\velmora\\Targets\\") + name +
               "]\n\"Position\"=dword:" + regDword(position) +
               "\n\"enable\"=dword:00000001\n\"use_collector\"=dword:00000001\n\"polling_interval\"=dword:" +
               regDword(interval) + "\n\"uuid\"=\"" + uuid + "\"\n" + values + "\n";
    }
    static std::string syslogValues(int port, bool tcp) {
        return "\"type\"=dword:00000002\n\"SyslogHost\"=\"127.0.0.1\"\n\"SyslogPort\"=dword:" +
               regDword(port) +
               "\n\"SyslogPrefix\"=\"velmora\"\n\"SyslogDelimiter\"=\"|\"\n\"SyslogUseTCP\"=dword:" +
               regDword(tcp ? 1 : 0) + "\n";
    }
    // The packaged defaults, the clear-text listener on a free port, and `actions` (their keys).
    void configureWith(const std::string& actions) {
        std::filesystem::create_directories(home() + "/out");
        configurePlainListener(actions);
    }
    // The three actions; the text file's polling interval is an hour, so only records written as they arrive
    // reach it within the test.
    void configure(int tcpPort, int udpPort) {
        configureWith(actionKey("Syslog TCP", kTcpAction, 20, 5, syslogValues(tcpPort, true)) +
                      actionKey("Syslog UDP", kUdpAction, 21, 5, syslogValues(udpPort, false)) +
                      actionKey("Paced file", kFileAction, 22, 3600,
                                "\"type\"=dword:00000001\n\"TextFilename\"=\"" + fileOutput() +
                                    "\"\n\"TextType\"=dword:00000000\n"));
    }
    std::string fileOutput() const { return home() + "/out/paced.txt"; }
    // The records in the text file (plain text: each begins with its "EVENT #" line).
    size_t fileRecords() const { return countOf(readFile(fileOutput()), "EVENT #"); }
};

// Ten seconds of arrivals (50 records, 5 a second) at an interval of five seconds meet at most
// ceil(10 / 5) + 1 = 3 passes, one more when an arrival and a pass's start fall together: every record
// arrives on at most 4 connections (UDP: sockets), not one connection per record.
TEST_F(SyslogPace, RecordsArrivingFiveASecondGoOnOneConnectionPerPollingInterval) {
    SyslogReceiver tcp(SyslogReceiver::Protocol::Tcp);
    SyslogReceiver udp(SyslogReceiver::Protocol::Udp);
    configure(tcp.port(), udp.port());
    startCollector();
    ASSERT_EQ(agent({"--count", "50", "--events", "1", "--rate", "5", "--action", kTcpAction, "--action",
                     kUdpAction, "--action", kFileAction}),
              0)
        << readFile(dir_.file("agent.err"));
    // The text file streams: its records are there long before its hour has passed.
    EXPECT_TRUE(waitFor([&] { return fileRecords() >= 50; }, 30)) << debugLog();
    // The last arrivals are sent within one interval and a pass.
    EXPECT_TRUE(waitFor([&] { return tcp.lineCount() >= 50 && udp.lineCount() >= 50; }, 30)) << debugLog();
    EXPECT_EQ(stopCollector(), 0);
    EXPECT_EQ(tcp.lineCount(), 50u);
    EXPECT_EQ(udp.lineCount(), 50u);
    EXPECT_EQ(fileRecords(), 50u);
    EXPECT_GE(tcp.senderCount(), 1u);
    EXPECT_LE(tcp.senderCount(), 4u) << "TCP connections for 50 records";
    EXPECT_GE(udp.senderCount(), 1u);
    EXPECT_LE(udp.senderCount(), 4u) << "UDP sockets for 50 records";
}

// An administrator raises "polling_interval" of the running TCP syslog action from 1 to 5 seconds (and the
// trigger) while records arrive four a second: from the pass that takes the change on, the receiver gets one
// connection every five seconds, not a sleep that starts from the old second and doubles past the new
// interval (1, 2, 4, 8 s). The gaps are measured where the receiver accepts the connections; a loaded machine
// may stretch one a little, never by seconds.
TEST_F(SyslogPace, ARaisedPollingIntervalIsSleptFromTheChangeOn) {
    using Clock = std::chrono::steady_clock;
    SyslogReceiver tcp(SyslogReceiver::Protocol::Tcp);
    configureWith(actionKey("Syslog TCP", kTcpAction, 20, 1, syslogValues(tcp.port(), true)));
    startCollector();
    // Forty seconds of arrivals, more than the test looks at; stopped by its id when the test is done.
    std::optional<Peer> agent;
    agent.emplace(spawn({VL_AGENT_PATH, "--connect", "127.0.0.1:" + std::to_string(port_), "--count", "160",
                         "--events", "1", "--rate", "4", "--action", kTcpAction},
                        {"VELMORA_HOME=" + home()}, dir_.file("agent.out"), dir_.file("agent.err")));
    ASSERT_TRUE(waitFor([&] { return tcp.senderCount() >= 3; }, 30)) << debugLog();

    ASSERT_EQ(reg({"add", "HKLM\\Software\\dorvanesoft\\velmora\\Targets\\Syslog TCP", "/v",
                   "polling_interval", "/t", "REG_DWORD", "/d", "5", "/f"}),
              0);
    raiseTrigger();
    // The worker takes the settings at its next wake: the passes from then on follow them.
    const std::string handedOver = "Configuration for action changed: Syslog TCP";
    Clock::time_point changed{};
    for (const auto giveUp = Clock::now() + std::chrono::seconds(30); Clock::now() < giveUp;) {
        if (contains(debugLog(), handedOver)) {
            changed = Clock::now();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_NE(changed, Clock::time_point{}) << debugLog();

    // Four gaps after the change: 20 s at 5 s each (the doubling would have shown 1, 2, 4 and 8 s).
    const auto after = [&] {
        std::vector<Clock::time_point> times;
        for (const Clock::time_point at : tcp.acceptTimes())
            if (at > changed) times.push_back(at);
        return times;
    };
    EXPECT_TRUE(waitFor([&] { return after().size() >= 5; }, 60)) << debugLog();
    const std::vector<Clock::time_point> times = after();
    std::ostringstream gaps;
    std::vector<double> seconds;
    for (size_t i = 1; i < times.size(); ++i) {
        seconds.push_back(std::chrono::duration<double>(times[i] - times[i - 1]).count());
        gaps << seconds.back() << " s ";
    }
    ASSERT_GE(seconds.size(), 4u) << gaps.str();
    for (const double gap : seconds) {
        EXPECT_GE(gap, 4.0) << "gaps between connections after the change: " << gaps.str();
        EXPECT_LT(gap, 7.0) << "gaps between connections after the change: " << gaps.str();
    }
    agent.reset();
    EXPECT_EQ(stopCollector(), 0);
}

}  // namespace
