// The syslog action: priorities, both line formats, and delivery to receivers on loopback with the
// envelope's processed flags (sent records are never sent again, failed ones are retried; a record that no
// datagram can hold is left out once, without failing the pass).

#include "collector/actions/action_thread_syslog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <list>
#include <memory>

#include "collector/actions/action_thread_text_file.h"
#include "collector/formatters/event_formatter.h"
#include "common/computer_names.h"
#include "libs/protocol/processed_flags.h"
#include "platform/win32/clock.h"
#include "tests/actions/action_test_support.h"
#include "tests/actions/syslog_test_peers.h"
#include "tests/support/debug_log.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace {

using dorvane::velmora::collector::ActionThreadSyslog;
using namespace action_test;
using syslog_test::SyslogReceiver;

// Whether each record of `item` is marked sent.
std::vector<bool> sentFlags(const PBData& item) {
    std::vector<bool> flags;
    for (int i = 0; i < item.eventlog_size(); ++i) flags.push_back(dorvane::velmora::isProcessed(item, i));
    return flags;
}

// The debug log in a folder of its own, at level 1 (errors): what an administrator reads of failures.
class LevelOneLog {
  public:
    LevelOneLog() : prepared_(prepare(home_)) {
        opened_ = log_.openDebugLog("test");
        log_.setThreshold(1);
    }
    ~LevelOneLog() { log_.close(); }
    bool opened() const { return prepared_ && opened_; }
    dorvane::logging::LoggingFile& log() { return log_; }
    const velmora_test::TempDir& home() const { return home_; }
    std::string text() {
        log_.drainQueue();
        return velmora_test::readFile(log_.currentPath());
    }

  private:
    static bool prepare(const velmora_test::TempDir& home) {
        ::setenv("VELMORA_HOME", home.path().c_str(), 1);
        dorvane::logging::loggingMode.fileLogging = true;
        dorvane::logging::loggingMode.consoleOutput = false;
        return true;
    }
    velmora_test::TempDir home_;
    bool prepared_;
    bool opened_ = false;
    dorvane::logging::LoggingFile log_;
};

class SyslogActionTest : public ::testing::Test {
  protected:
    void SetUp() override { dorvane::computerFqdn = "collector.example.local"; }

    // One delivery pass as the worker runs it: connect, the items, disconnect. False when connect failed.
    bool pass(ActionThreadSyslog& action, std::vector<PBData*> items, std::vector<bool>* results = nullptr) {
        action.applyPendingSettings();
        if (!action.connect()) return false;
        for (PBData* item : items) {
            const bool ok = processEnvelope(action, *item);
            if (results != nullptr) results->push_back(ok);
        }
        action.disconnect();
        return true;
    }

    dorvane::logging::LoggingFile log_;
};

TEST_F(SyslogActionTest, PriorityIsFacilityOfTheLogTimesEightPlusSeverityOfTheType) {
    ActionThreadSyslog action(log_, syslogConfig({}), false);
    struct Case {
        const char* log;
        int32_t type;
        int32_t eventClass;
        uint16_t priority;
    };
    const Case cases[] = {
        {"Application", 1, 0, 11},
        {"Security", 16, 1, 36},
        {"System", 4, 2, 6},
        {"Windows PowerShell", 0, 0, 8},
        {"Setup", 4, 1, 38},
        {"dns server", 2, 5, 28},
        {"DNS Server", 128, 5, 27},
        {"Directory Service", 8, 3, 30},
        {"File Replication Service", 2, 4, 28},
        {"A", 1, 0, 11},
        {"Sx", 1, 0, 11},
        {"Dx", 64, 0, 8},
        {"", 2, 0, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.log);
        EXPECT_EQ(ActionThreadSyslog::eventLogClass(c.log), c.eventClass);
        EXPECT_EQ(action.syslogPriority(c.log, c.type), c.priority);
    }
}

TEST_F(SyslogActionTest, PlainFormat) {
    ActionThreadSyslog action(log_, syslogConfig({}), false);
    PBEventLog r = record(2, "System", 4711, "First line\r\nSecond line\r\n");
    EXPECT_EQ(
        action.formatSyslogLine(r, "velmora", 0),
        "<4> collector.example.local: velmora[2024.03.07 09:05:01-4711]ID=7036|srv01.example.local|System|"
        "Service Control Manager|Warning|First line Second line ");

    // Category and user each with the delimiter text after them; binary data after the delimiter text.
    ActionThreadSyslog multi(log_, syslogConfig({.delimiter = "|;"}), false);
    r.set_category("None");
    r.set_user("NT AUTHORITY\\SYSTEM");
    const std::string bytes("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C\x0D\x0E\x0F\x10\x11", 17);
    r.set_binary(bytes);
    EXPECT_EQ(multi.formatSyslogLine(r, "p", 0),
              "<4> collector.example.local: p[2024.03.07 09:05:01-4711]ID=7036|srv01.example.local|System|"
              "Service Control Manager|None|;Warning|;NT AUTHORITY\\SYSTEM|;First line Second line |;" +
                  dorvane::velmora::hexDump(bytes, 0));

    // An empty delimiter puts blanks where the delimiters go, never a zero character.
    ActionThreadSyslog blank(log_, syslogConfig({.delimiter = ""}), false);
    const std::string line = blank.formatSyslogLine(record(4, "Application", 1, "m"), "p", 0);
    EXPECT_EQ(line,
              "<14> collector.example.local: p[2024.03.07 09:05:01-1]ID=7036 srv01.example.local Application "
              "Service Control Manager Information m ");
    EXPECT_EQ(line.find('\0'), std::string::npos);

    EXPECT_EQ(action.formatSyslogLine(r, "p", 2), "");
}

TEST_F(SyslogActionTest, TabSeparatedFormat) {
    win32::ManualClock clock(1709802301);  // 2024-03-07 09:05:01 UTC
    clock.setUtcOffset(0);
    win32::ScopedClock scoped(clock);
    ActionThreadSyslog action(log_, syslogConfig({.format = 1, .criticality = 3}), false);

    PBEventLog r = record(2, "System", 4711, "a\tb\r\nc");
    r.set_user("WKS-1$");
    EXPECT_EQ(
        action.formatSyslogLine(r, "", 1),
        "<4>Mar 7 9:5:1 collector.example.local MSWinEventLog\t3\tSystem\t1\t2024.03.07 09:05:01\t7036\t"
        "Service Control Manager\tWKS-1$\tcomputer\tWarning\tsrv01.example.local\t\ta b c  ");

    // No user: empty user and account columns; the line number goes on; binary data is not sent.
    PBEventLog plain = record(1, "Application", 5, "x");
    plain.set_category("Logon");
    plain.set_binary("\x01");
    EXPECT_EQ(
        action.formatSyslogLine(plain, "", 1),
        "<11>Mar 7 9:5:1 collector.example.local MSWinEventLog\t3\tApplication\t2\t2024.03.07 09:05:01\t"
        "7036\tService Control Manager\t\t\tError\tsrv01.example.local\tLogon\tx  ");
    plain.set_user("alice");
    EXPECT_NE(action.formatSyslogLine(plain, "", 1)
                  .find("\t3\t2024.03.07 09:05:01\t7036\tService Control "
                        "Manager\talice\tuser\t"),
              std::string::npos);
}

TEST_F(SyslogActionTest, EachRecordIsOneLineAndSentOnlyOnce) {
    SyslogReceiver receiver(SyslogReceiver::Protocol::Udp);
    ActionThreadSyslog action(log_, syslogConfig({.port = receiver.port(), .utf8 = true}), false);
    // Line breaks of every kind inside the fields and the multi-line hex dump, and zero characters, all
    // become blanks (also through the UTF-8 conversion).
    PBEventLog first = record(1, "Application", 1, "one\r\ntwo\nthree\rfour");
    first.set_user(std::string("forged\r\n<0>\0injected", 20));
    first.set_binary(std::string(40, 'b'));
    PBData item =
        envelope(1, {first, record(4, "System", 2, "already sent"), record(16, "Security", 3, "x")});
    dorvane::velmora::markProcessed(item, 1);

    ASSERT_TRUE(pass(action, {&item}));
    ASSERT_TRUE(receiver.waitForLines(2));
    const auto lines = receiver.lines();
    ASSERT_EQ(lines.size(), 2u);
    for (const std::string& line : lines) {
        ASSERT_GE(line.size(), 2u);
        EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
        EXPECT_EQ(std::count(line.begin(), line.end(), '\r'), 1) << line;
    }
    EXPECT_EQ(lines[0].rfind("<11> ", 0), 0u);
    EXPECT_NE(lines[0].find("|forged  <0> injected|one two three four |0000: "), std::string::npos)
        << lines[0];
    EXPECT_EQ(lines[1].rfind("<36> ", 0), 0u);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(dorvane::velmora::isProcessed(item, i));

    // Everything was sent: another pass sends nothing.
    ASSERT_TRUE(pass(action, {&item}));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(receiver.lines().size(), 2u);
}

TEST_F(SyslogActionTest, ARefusedRecordIsRetriedAndTheOthersAreNotSentAgain) {
    SyslogReceiver receiver(SyslogReceiver::Protocol::Udp);
    const uint16_t port = receiver.port();
    ActionThreadSyslog action(log_, syslogConfig({.port = port}), false);
    // The agent sent one flag for three records: the missing ones read as not sent.
    PBData item = envelope(1, {record(1, "Application", 1, "a"), record(1, "Application", 2, "b"),
                               record(1, "Application", 3, "c")});
    item.add_processed(true);

    receiver.stop();
    std::vector<bool> results;
    ASSERT_TRUE(pass(action, {&item}, &results));
    EXPECT_EQ(results, std::vector<bool>{false});
    EXPECT_EQ(sentFlags(item), (std::vector<bool>{true, false, false}));

    receiver.start(port);
    results.clear();
    ASSERT_TRUE(pass(action, {&item}, &results));
    EXPECT_EQ(results, std::vector<bool>{true});
    ASSERT_TRUE(receiver.waitForLines(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto lines = receiver.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("-2]"), std::string::npos);
    EXPECT_NE(lines[1].find("-3]"), std::string::npos);
}

TEST_F(SyslogActionTest, SwitchingToTcpMakesTheTcpSender) {
    SyslogReceiver udp(SyslogReceiver::Protocol::Udp);
    SyslogReceiver tcp(SyslogReceiver::Protocol::Tcp);
    ActionThreadSyslog action(log_, syslogConfig({.port = udp.port()}), false);
    PBData first = envelope(1, {record(4, "Application", 1, "over udp")});
    ASSERT_TRUE(pass(action, {&first}));
    ASSERT_TRUE(udp.waitForLines(1));

    action.setConfig(syslogConfig({.port = tcp.port(), .useTcp = 1, .utf8 = true}));
    PBData second =
        envelope(2, {record(4, "Application", 2, "Grüße über TCP"), record(4, "Application", 3, "z")});
    std::vector<bool> results;
    ASSERT_TRUE(pass(action, {&second}, &results));
    EXPECT_EQ(results, std::vector<bool>{true});
    ASSERT_TRUE(tcp.waitForLines(2));
    const auto lines = tcp.lines();
    EXPECT_NE(lines[0].find("|Grüße über TCP \r\n"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("-3]"), std::string::npos);
    EXPECT_EQ(udp.lines().size(), 1u);

    // A TCP receiver that is down: connect fails, so the base keeps the whole pass.
    const uint16_t port = tcp.port();
    tcp.stop();
    EXPECT_FALSE(action.connect());
    tcp.start(port);
    EXPECT_TRUE(action.connect());
    action.disconnect();
}

TEST_F(SyslogActionTest, AFailedDeliveryLogsTheSendersReasonAtLevelOne) {
    LevelOneLog levelOne;
    ASSERT_TRUE(levelOne.opened());
    dorvane::logging::LoggingFile& log = levelOne.log();
    const velmora_test::TempDir& home = levelOne.home();
    struct Case {
        std::unique_ptr<dorvane::velmora::collector::ActionThread> action;
        std::string reason;
    };
    const uint16_t port = syslog_test::freePort(SOCK_STREAM);
    Case cases[] = {
        {std::make_unique<ActionThreadSyslog>(log, syslogConfig({.port = port, .useTcp = 1}), false),
         "Unable to connect to action: \"Syslog\" at 127.0.0.1:" + std::to_string(port) +
             " (TCP): Unable to establish a TCP connection (10061): No connection could be made because the "
             "target machine actively refused it."},
        {std::make_unique<dorvane::velmora::collector::ActionThreadTextFile>(
             log, textFileConfig(home.file("missing/events.txt"), 0), false),
         "Unable to connect to action: \"Text file\" at " + home.file("missing/events.txt") +
             ": Unable to create/open file (3): The system cannot find the path specified."},
    };
    for (Case& c : cases) {
        PBData kept = envelope(1, {record(1, "Application", 1, "kept")});
        kept.set_timestampexpire(4000000000);
        std::list<dorvane::velmora::QueuedEnvelope> items;
        items.emplace_back(std::move(kept));
        EXPECT_EQ(c.action->processItems(items), 0);
    }
    const std::string text = levelOne.text();
    for (const Case& c : cases) {
        EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    }
}

// A record whose line no datagram can hold (a message of 70,000 bytes) is left out: its processed flag stays
// false, the records after it are sent, and the envelope counts as delivered, so the pass does not fail (no
// pause) and nothing is kept for a retry. One level-1 line names the action, its target and the record, once:
// an envelope that comes back for another record's sake tries it again without a second line.
TEST_F(SyslogActionTest, ARecordLargerThanAnyDatagramIsLeftOutOnceWithoutFailingThePass) {
    LevelOneLog levelOne;
    ASSERT_TRUE(levelOne.opened());
    SyslogReceiver receiver(SyslogReceiver::Protocol::Udp);
    ActionThreadSyslog action(levelOne.log(), syslogConfig({.port = receiver.port()}), false);
    PBData item = envelope(
        5, {record(1, "Application", 41, "before"), record(1, "Application", 42, std::string(70000, 'x')),
            record(1, "Application", 43, "after")});
    item.set_timestampexpire(4000000000);
    std::list<dorvane::velmora::QueuedEnvelope> items;
    items.emplace_back(PBData(item));
    EXPECT_EQ(action.processItems(items), 1);
    EXPECT_EQ(action.queueCount(), 0u);
    ASSERT_TRUE(receiver.waitForLines(2));
    std::vector<bool> results;
    ASSERT_TRUE(pass(action, {&item}, &results));
    EXPECT_EQ(results, std::vector<bool>{true});
    EXPECT_EQ(sentFlags(item), (std::vector<bool>{true, false, true}));
    results.clear();
    ASSERT_TRUE(pass(action, {&item}, &results));
    EXPECT_EQ(results, std::vector<bool>{true});
    EXPECT_EQ(sentFlags(item), (std::vector<bool>{true, false, true}));

    ASSERT_TRUE(receiver.waitForLines(4));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto lines = receiver.lines();
    ASSERT_EQ(lines.size(), 4u);
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_NE(lines[i].find(i % 2 == 0 ? "-41]" : "-43]"), std::string::npos) << lines[i];
    const std::string text = levelOne.text();
    const std::string line =
        "Record cannot be sent and is left out: \"Syslog\" at 127.0.0.1:" + std::to_string(receiver.port()) +
        " (UDP): record 42 of host wks-1 (sequence 5, record 2 of 3): Winsock Error 10040: ";
    EXPECT_NE(text.find(line), std::string::npos) << text;
    EXPECT_EQ(text.find(line), text.rfind(line)) << "reported once";
    EXPECT_EQ(text.find("Delivery to action failed"), std::string::npos) << text;
}

// Both actions close a settings change with "Config updated" at level 2, named after the call that handed the
// settings over, once the worker has taken them.
TEST(ActionSettingsLine, ConfigUpdatedCarriesTheFunctionTextOfSetConfig) {
    velmora_test::TempDir home;
    ::setenv("VELMORA_HOME", home.path().c_str(), 1);
    velmora_test::DebugLog log(2, "settings");
    ASSERT_TRUE(log.opened());
    const std::string file = (home.path() / "events.txt").string();
    {
        ActionThreadSyslog syslog(log.log(), syslogConfig({.port = 514}), false);
        syslog.setConfig(syslogConfig({.port = 515}));
        syslog.applyPendingSettings();
        dorvane::velmora::collector::ActionThreadTextFile text(log.log(), textFileConfig(file, 1), false);
        text.setConfig(textFileConfig(file, 0));
        text.applyPendingSettings();
    }
    const std::string text = log.text();
    for (const char* cls : {"ActionThreadSyslog", "ActionThreadTextFile"}) {
        SCOPED_TRACE(cls);
        const std::string line =
            std::string("[dorvane::velmora::collector::") + cls + "::setConfig] Config updated\n";
        EXPECT_NE(text.find(line), std::string::npos) << text;
    }
    EXPECT_EQ(text.find("settingsApplied"), std::string::npos) << text;
}

}  // namespace
