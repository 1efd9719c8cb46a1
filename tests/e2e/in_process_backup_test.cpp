// A syslog receiver that is down while the collector stops: the items still queued go to each action's
// backup file, and the next collector replays them once the receiver is back: nothing lost, nothing twice.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "common/computer_names.h"
#include "tests/actions/action_test_support.h"
#include "tests/actions/syslog_test_peers.h"
#include "tests/e2e/in_process_collector.h"

namespace {

using namespace e2e_test;
using action_test::envelope;
using action_test::record;
using dorvane::velmora::PBData;
using syslog_test::SyslogReceiver;
using syslog_test::waitUntil;

const char* const kActions[] = {
    "5e1a0002-0000-4000-8000-000000000001", "5e1a0002-0000-4000-8000-000000000002",
    "5e1a0002-0000-4000-8000-000000000003", "5e1a0002-0000-4000-8000-000000000004"};

// Builds an envelope addressed to all four actions, with Application records numbered first ..
// first + count - 1, each carrying "message n"; for example numbered(2, 3, 2) holds records 3 and
// 4.
PBData numbered(int64_t sequenceNr, int64_t first, int count) {
    PBData e = envelope(sequenceNr, {});
    for (const char* action : kActions) e.add_action(action);
    for (int i = 0; i < count; ++i)
        *e.add_eventlog() = record(1, "Application", first + i, "message " + std::to_string(first + i));
    return e;
}

class BackupDeliveryTest : public CollectorHome {};

TEST_F(BackupDeliveryTest, ItemsQueuedAtTheStopAreDeliveredOnceByTheNextCollector) {
    dorvane::computerFqdn = "collector.example.test";
    SyslogReceiver udpPlain(SyslogReceiver::Protocol::Udp), udpTabs(SyslogReceiver::Protocol::Udp);
    SyslogReceiver tcpPlain(SyslogReceiver::Protocol::Tcp), tcpTabs(SyslogReceiver::Protocol::Tcp);
    SyslogReceiver* const receivers[] = {&udpPlain, &udpTabs, &tcpPlain, &tcpTabs};
    // Each receiver's port is written into the fixture as an eight-digit hexadecimal DWORD.
    importFixture("syslog.reg", {{"UDP_PLAIN_PORT", dword(udpPlain.port())},
                                 {"UDP_TABS_PORT", dword(udpTabs.port())},
                                 {"TCP_PLAIN_PORT", dword(tcpPlain.port())},
                                 {"TCP_TABS_PORT", dword(tcpTabs.port())}});
    {
        // The inner scope makes this collector's destructor run before the backup files are
        // checked; with backupSwitch true, each action hands its still-queued items to its backup
        // file there.
        InProcessCollector collector(tempDirectory_, true);
        collector.send(numbered(1, 1, 2));
        // Records 1 and 2 must reach every receiver before the receivers stop, so that only the
        // later envelopes are left to the backup.
        for (SyslogReceiver* r : receivers) ASSERT_TRUE(r->waitForLines(2));

        for (SyslogReceiver* r : receivers) r->stop();
        collector.send(numbered(2, 3, 2));
        collector.send(numbered(3, 5, 1));
        for (const char* action : kActions) {
            const auto thread = collector.manager().thread(action);
            // Both envelopes (records 3–4 and record 5) must sit in each action's queue before the
            // scope ends, or the stop would have nothing to back up.
            ASSERT_TRUE(waitUntil([&] { return thread->queueCount() == 2; })) << action;
        }
    }
    // The stopped collector left two records per action in its backup file.
    for (const char* action : kActions) {
        const std::string file = tempDirectory_ + "/action_backup_" + action + ".tmp";
        ASSERT_TRUE(std::filesystem::exists(file)) << file;
        EXPECT_GT(std::filesystem::file_size(file), 0u) << file;
    }

    // The receivers restart on the same ports, because the actions' configuration still points
    // there.
    for (SyslogReceiver* r : receivers) r->start(r->port());
    InProcessCollector next(tempDirectory_, true);
    // Five lines means the two earlier records plus the three replayed ones (3, 4 and 5).
    for (SyslogReceiver* r : receivers) ASSERT_TRUE(r->waitForLines(5));
    // Record 6 in a fresh envelope shows that new traffic still flows after the replay.
    next.send(numbered(4, 6, 1));
    for (SyslogReceiver* r : receivers) ASSERT_TRUE(r->waitForLines(6));
    // The pause gives any duplicate time to arrive before the lines are counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (SyslogReceiver* r : receivers) {
        SCOPED_TRACE(r->port());
        const auto lines = r->lines();
        EXPECT_EQ(lines.size(), 6u);
        for (int n = 1; n <= 6; ++n) {
            // The trailing space stops "message 1" from matching a longer number.
            const std::string marker = "message " + std::to_string(n) + " ";
            EXPECT_EQ(
                std::count_if(lines.begin(), lines.end(),
                              [&](const std::string& l) { return l.find(marker) != std::string::npos; }),
                1)
                << marker;
        }
    }
    // The replay emptied the backup files and removed their working copies.
    for (const char* action : kActions) {
        const std::string file = tempDirectory_ + "/action_backup_" + action + ".tmp";
        // The backup file may be emptied a little after its records are delivered, so this polls
        // instead of checking once.
        EXPECT_TRUE(waitUntil([&] { return std::filesystem::file_size(file) == 0; })) << file;
        EXPECT_FALSE(std::filesystem::exists(file + ".processing")) << file;
    }
}

}  // namespace
