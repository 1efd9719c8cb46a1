// From the raw-packet queue to the outputs, inside the test process: text files in each layout (golden
// bytes), syslog lines to receivers in the test and to Debian's rsyslogd, and receivers that are down for a
// while (nothing lost, nothing twice). Set VELMORA_UPDATE_GOLDEN=1 to rewrite the golden files from the
// output (then review the difference by eye).

#include <gtest/gtest.h>

#include <algorithm>

#include "collector/formatters/variable_expansion.h"
#include "common/computer_names.h"
#include "platform/win32/clock.h"
#include "tests/actions/action_test_support.h"
#include "tests/actions/syslog_test_peers.h"
#include "tests/e2e/in_process_collector.h"

namespace {

using namespace e2e_test;
using action_test::envelope;
using action_test::record;
using dorvane::velmora::PBData;
using syslog_test::Rsyslog;
using syslog_test::SyslogReceiver;
using syslog_test::waitUntil;

const char* const kTextActions[] = {"5e1a0001-0000-4000-8000-000000000001",
                                    "5e1a0001-0000-4000-8000-000000000002",
                                    "5e1a0001-0000-4000-8000-000000000003"};
const char* const kSyslogActions[] = {
    "5e1a0002-0000-4000-8000-000000000001", "5e1a0002-0000-4000-8000-000000000002",
    "5e1a0002-0000-4000-8000-000000000003", "5e1a0002-0000-4000-8000-000000000004"};

void expectGolden(const std::string& file, const std::string& actual) {
    const std::string path = std::string(VELMORA_E2E_DIR) + "/golden/" + file;
    if (const char* update = std::getenv("VELMORA_UPDATE_GOLDEN"); update != nullptr && *update == '1') {
        std::ofstream(path, std::ios::binary) << actual;
        return;
    }
    const std::string expected = readFile(path);
    ASSERT_FALSE(expected.empty()) << "missing golden file " << path;
    EXPECT_EQ(expected, actual) << "output differs from " << path;
}

// An envelope for `actions` with the records numbered `first` .. `first + count - 1`, of the types 1
// (Application), 16 (Security) and 4 (System) in turn; record n carries the message "message n".
PBData numbered(int64_t sequenceNr, const std::vector<const char*>& actions, int64_t first, int count) {
    PBData e = envelope(sequenceNr, {});
    for (const char* action : actions) e.add_action(action);
    const struct {
        int32_t type;
        const char* log;
    } kinds[] = {{1, "Application"}, {16, "Security"}, {4, "System"}};
    for (int i = 0; i < count; ++i) {
        const auto& kind = kinds[(first + i - 1) % 3];
        *e.add_eventlog() = record(kind.type, kind.log, first + i, "message " + std::to_string(first + i));
    }
    return e;
}

class InProcessDeliveryTest : public CollectorHome {
  protected:
    void SetUp() override {
        CollectorHome::SetUp();
        dorvane::computerFqdn = "collector.example.test";
    }
};

TEST_F(InProcessDeliveryTest, TextFilesInEachLayout) {
    importFixture("text_files.reg", {{"OUT", outDirectory_}});
    const std::string plain = outDirectory_ + "/events.txt";
    const std::string html = outDirectory_ + "/events.html";
    const std::string csv = dorvane::velmora::expandDateVariables(outDirectory_ + "/events_$YEAR.csv");
    const std::string footer = "</body></html>\r\n";
    InProcessCollector collector(tempDirectory_, false);

    PBEventLog first = record(1, "Application", 4711, "The service stopped.\r\nSecond line.\r\n");
    first.set_category("None");
    first.set_user("NT AUTHORITY\\SYSTEM");
    first.set_opcode("Info");
    first.set_binary(std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C\x0D\x0E\x0F\x10\x11", 17));
    PBData one = envelope(1, {first, record(16, "Security", 4712, "Logon \"failed\"; bad password")});
    for (const char* action : kTextActions) one.add_action(action);
    collector.send(one);
    ASSERT_TRUE(waitUntil([&] {
        return occurrences(readFile(html), footer) == 1 &&
               occurrences(readFile(plain), "bad password") == 1 &&
               occurrences(readFile(csv), "bad password") == 1;
    }));

    // A second pass: one more row each, and one more footer in the HTML file (the head stays single).
    PBData two = envelope(2, {record(4, "System", 4713, "Third record")});
    for (const char* action : kTextActions) two.add_action(action);
    collector.send(two);
    ASSERT_TRUE(waitUntil([&] {
        return occurrences(readFile(html), footer) == 2 &&
               occurrences(readFile(plain), "Third record") == 1 &&
               occurrences(readFile(csv), "Third record") == 1;
    }));

    expectGolden("events.txt", readFile(plain));
    expectGolden("events.html", readFile(html));
    expectGolden("events.csv", readFile(csv));
}

class SyslogDeliveryTest : public InProcessDeliveryTest {
  protected:
    // Imports the four syslog actions with their receivers' ports (plain UDP, tab UDP, plain TCP, tab TCP).
    void configure(uint16_t udpPlain, uint16_t udpTabs, uint16_t tcpPlain, uint16_t tcpTabs) {
        importFixture("syslog.reg", {{"UDP_PLAIN_PORT", dword(udpPlain)},
                                     {"UDP_TABS_PORT", dword(udpTabs)},
                                     {"TCP_PLAIN_PORT", dword(tcpPlain)},
                                     {"TCP_TABS_PORT", dword(tcpTabs)}});
    }
    static std::vector<const char*> allActions() {
        return std::vector<const char*>(std::begin(kSyslogActions), std::end(kSyslogActions));
    }
    // Each of the records `first` .. `last` appears in exactly one line of `lines`.
    static void expectEachOnce(const std::vector<std::string>& lines, int first, int last) {
        for (int n = first; n <= last; ++n) {
            const std::string marker = "message " + std::to_string(n) + " ";
            const auto count = std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
                return l.find(marker) != std::string::npos;
            });
            EXPECT_EQ(count, 1) << marker;
        }
        EXPECT_EQ(lines.size(), static_cast<size_t>(last - first + 1));
    }
};

TEST_F(SyslogDeliveryTest, UdpAndTcpInBothFormatsWithTheirPriorities) {
    SyslogReceiver udpPlain(SyslogReceiver::Protocol::Udp), udpTabs(SyslogReceiver::Protocol::Udp);
    SyslogReceiver tcpPlain(SyslogReceiver::Protocol::Tcp), tcpTabs(SyslogReceiver::Protocol::Tcp);
    configure(udpPlain.port(), udpTabs.port(), tcpPlain.port(), tcpTabs.port());
    InProcessCollector collector(tempDirectory_, false);
    collector.send(numbered(1, allActions(), 1, 3));
    for (SyslogReceiver* r : {&udpPlain, &udpTabs, &tcpPlain, &tcpTabs}) ASSERT_TRUE(r->waitForLines(3));

    for (SyslogReceiver* r : {&udpPlain, &tcpPlain}) {
        const auto lines = r->lines();
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[0],
                  "<11> collector.example.test: velmora Workstations[2024.03.07 09:05:01-1]ID=7036|"
                  "srv01.example.local|Application|Service Control Manager|Error|message 1 \r\n");
        EXPECT_EQ(
            lines[1].rfind("<36> collector.example.test: velmora Workstations[2024.03.07 09:05:01-2]", 0),
            0u);
        EXPECT_EQ(
            lines[2].rfind("<6> collector.example.test: velmora Workstations[2024.03.07 09:05:01-3]", 0), 0u);
    }
    for (SyslogReceiver* r : {&udpTabs, &tcpTabs}) {
        const auto lines = r->lines();
        ASSERT_EQ(lines.size(), 3u);
        const char* const expected[] = {
            "\tApplication\t1\t2024.03.07 09:05:01\t7036\tService Control Manager\t\t\tError\t"
            "srv01.example.local\t\tmessage 1  \r\n",
            "\tSecurity\t2\t2024.03.07 09:05:01\t7036\tService Control Manager\t\t\tAudit Failure\t"
            "srv01.example.local\t\tmessage 2  \r\n",
            "\tSystem\t3\t2024.03.07 09:05:01\t7036\tService Control Manager\t\t\tInformation\t"
            "srv01.example.local\t\tmessage 3  \r\n"};
        const char* const priorities[] = {"<11>", "<36>", "<6>"};
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(lines[i]);
            EXPECT_EQ(lines[i].rfind(priorities[i], 0), 0u);
            EXPECT_NE(lines[i].find(" collector.example.test MSWinEventLog\t2"), std::string::npos);
            EXPECT_EQ(lines[i].substr(lines[i].find("MSWinEventLog\t2") + 15), expected[i]);
        }
    }
}

TEST_F(SyslogDeliveryTest, ReceiversDownAndBackLoseNothingAndSendNothingTwice) {
    SyslogReceiver udpPlain(SyslogReceiver::Protocol::Udp), udpTabs(SyslogReceiver::Protocol::Udp);
    SyslogReceiver tcpPlain(SyslogReceiver::Protocol::Tcp), tcpTabs(SyslogReceiver::Protocol::Tcp);
    configure(udpPlain.port(), udpTabs.port(), tcpPlain.port(), tcpTabs.port());
    InProcessCollector collector(tempDirectory_, false);
    collector.send(numbered(1, allActions(), 1, 3));
    for (SyslogReceiver* r : {&udpPlain, &udpTabs, &tcpPlain, &tcpTabs}) ASSERT_TRUE(r->waitForLines(3));

    for (SyslogReceiver* r : {&udpPlain, &udpTabs, &tcpPlain, &tcpTabs}) r->stop();
    collector.send(numbered(2, allActions(), 4, 3));
    collector.send(numbered(3, allActions(), 7, 2));
    // Every action fails its passes while the receivers are away and keeps both envelopes queued.
    for (const char* action : kSyslogActions) {
        const auto thread = collector.manager().thread(action);
        ASSERT_NE(thread, nullptr);
        ASSERT_TRUE(waitUntil([&] { return thread->queueCount() == 2; })) << action;
    }
    for (SyslogReceiver* r : {&udpPlain, &udpTabs, &tcpPlain, &tcpTabs}) r->start(r->port());

    for (SyslogReceiver* r : {&udpPlain, &udpTabs, &tcpPlain, &tcpTabs}) ASSERT_TRUE(r->waitForLines(8));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (SyslogReceiver* r : {&udpPlain, &udpTabs, &tcpPlain, &tcpTabs}) {
        SCOPED_TRACE(r->port());
        expectEachOnce(r->lines(), 1, 8);
    }
}

// Receivers that stay down for longer than the records' expiry (8 s after they were sent), and longer than
// half an hour: a failed connect (TCP) or a receiver that refuses (UDP) is the target failing, not the
// records, so every record waits, and all of them arrive once, in their order, when the receiver is back. The
// clock runs as fast as the collector's threads wait on it.
TEST_F(SyslogDeliveryTest, ReceiversDownPastTheRecordsExpiryGetEveryRecordWhenBack) {
    win32::ManualClock clock(win32::time64());
    win32::ScopedClock scope(clock);
    SyslogReceiver udpPlain(SyslogReceiver::Protocol::Udp), tcpPlain(SyslogReceiver::Protocol::Tcp);
    configure(udpPlain.port(), udpPlain.port(), tcpPlain.port(), tcpPlain.port());
    udpPlain.stop();
    tcpPlain.stop();
    InProcessCollector collector(tempDirectory_, false);
    const std::vector<const char*> actions = {kSyslogActions[0], kSyslogActions[2]};
    const int64_t expiry = win32::time64() + 8;
    for (int n = 0; n < 5; ++n) {
        PBData e = numbered(n + 1, actions, 2 * n + 1, 2);
        e.set_timestampexpire(expiry);
        collector.send(e);
    }
    ASSERT_TRUE(waitUntil([&] { return win32::time64() > expiry + 3600; }));
    for (const char* action : actions) {
        const auto thread = collector.manager().thread(action);
        ASSERT_NE(thread, nullptr);
        EXPECT_TRUE(waitUntil([&] { return thread->queueCount() == 5; })) << action;
    }
    for (SyslogReceiver* r : {&udpPlain, &tcpPlain}) r->start(r->port());

    for (SyslogReceiver* r : {&udpPlain, &tcpPlain}) {
        SCOPED_TRACE(r->port());
        ASSERT_TRUE(r->waitForLines(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const auto lines = r->lines();
        expectEachOnce(lines, 1, 10);
        for (size_t i = 0; i < lines.size(); ++i)
            EXPECT_NE(lines[i].find("message " + std::to_string(i + 1) + " "), std::string::npos) << lines[i];
    }
}

TEST_F(SyslogDeliveryTest, RsyslogReceivesAndStoresTheLinesAndComesBack) {
    if (!Rsyslog::available()) GTEST_SKIP() << "rsyslogd is not installed (scripts/setup installs it)";
    Rsyslog udp(home_ + "/rsyslog-udp", false), tcp(home_ + "/rsyslog-tcp", true);
    ASSERT_TRUE(udp.start()) << udp.diagnostics();
    ASSERT_TRUE(tcp.start()) << tcp.diagnostics();
    // Both formats to each: the plain lines and the tab lines of one protocol share one rsyslogd.
    configure(udp.port(), udp.port(), tcp.port(), tcp.port());
    InProcessCollector collector(tempDirectory_, false);
    collector.send(numbered(1, allActions(), 1, 3));
    for (Rsyslog* r : {&udp, &tcp})
        ASSERT_TRUE(waitUntil([&] { return r->lines().size() >= 6; })) << r->diagnostics();

    for (Rsyslog* r : {&udp, &tcp}) {
        const auto lines = r->lines();
        ASSERT_EQ(lines.size(), 6u);
        // rsyslogd parsed each priority: "<pri>|<the line as sent, CR included>".
        for (const char* start :
             {"11|<11> collector.example.test: velmora Workstations[2024.03.07 09:05:01-1]ID=7036|",
              "36|<36> collector.example.test: velmora Workstations[2024.03.07 09:05:01-2]",
              "6|<6> collector.example.test: velmora Workstations[2024.03.07 09:05:01-3]"}) {
            EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                    [&](const std::string& l) { return l.rfind(start, 0) == 0; }),
                      1)
                << start;
        }
        for (const char* start : {"11|<11>", "36|<36>", "6|<6>"}) {
            EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                    [&](const std::string& l) {
                                        return l.rfind(start, 0) == 0 &&
                                               l.find("MSWinEventLog\t2\t") != std::string::npos;
                                    }),
                      1)
                << start;
        }
        for (const std::string& l : lines) EXPECT_EQ(l.back(), '\r');
    }

    // Down and back on the same port.
    for (Rsyslog* r : {&udp, &tcp}) r->stop();
    collector.send(numbered(2, allActions(), 4, 3));
    for (const char* action : kSyslogActions) {
        const auto thread = collector.manager().thread(action);
        ASSERT_TRUE(waitUntil([&] { return thread->queueCount() == 1; })) << action;
    }
    // While a receiver was down its port was free, and another program's connection may hold it for a while
    // as its local port: a few tries.
    for (Rsyslog* r : {&udp, &tcp}) {
        bool started = false;
        for (int attempt = 0; attempt < 4 && !started; ++attempt) started = r->start(r->port());
        ASSERT_TRUE(started) << r->diagnostics();
    }
    for (Rsyslog* r : {&udp, &tcp}) {
        ASSERT_TRUE(waitUntil([&] { return r->lines().size() >= 12; })) << r->diagnostics();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const auto lines = r->lines();
        EXPECT_EQ(lines.size(), 12u);
        for (int n = 1; n <= 6; ++n) {
            const std::string marker = "message " + std::to_string(n) + " ";
            // One plain line and one tab line per record.
            EXPECT_EQ(
                std::count_if(lines.begin(), lines.end(),
                              [&](const std::string& l) { return l.find(marker) != std::string::npos; }),
                2)
                << marker;
        }
    }
}

}  // namespace
