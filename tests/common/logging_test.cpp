// The event-log reporter on a set clock: insertion strings, severities, both suppressions, the lock held from
// the first string to the report, the scope that releases an unfinished report, and bounded suppression maps.
#include "common/logging.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/win32/clock.h"
#include "platform/win32/errors.h"
#include "platform/win32/eventlog.h"
#include "platform/win32/registry.h"
#include "tests/support/home_test.h"
#include "tests/win32/event_log_reader.h"

namespace fs = std::filesystem;
using dorvane::logging::Logging;
using dorvane::logging::ReportScope;
using eventlog_test::Entry;
using eventlog_test::readEventLog;

namespace {

// Exposes the sizes of the suppression maps.
class ProbedLogging : public Logging {
  public:
    using Logging::Logging;
    // Sums the texts remembered under every identifier, so one text recorded under two identifiers
    // counts twice.
    size_t textEntries() const {
        size_t n = 0;
        for (const auto& [id, texts] : textDeadlines_) n += texts.size();
        return n;
    }
    // Counts identifiers with a pending same-identifier deadline; reports that only use the text
    // interval add nothing here.
    size_t idEntries() const { return idDeadlines_.size(); }
};

class Reporter : public velmora_test::HomeTest {
  protected:
    // Clears the registration failure a test may have injected, so a test that stops early cannot
    // make registration fail in the tests after it.
    void TearDown() override { win32::testing::setRegisterEventSourceFailure(0); }
    // Gives an empty list when nothing has been written yet, so a test expecting no entries needs
    // no log file.
    std::vector<Entry> entries() const {
        if (!fs::exists(win32::eventLogFilePath())) return {};
        return readEventLog(win32::eventLogFilePath());
    }

    // Members are built in declaration order, so the clock exists before the scope installs it and
    // before log_ is constructed; they are destroyed in reverse.
    win32::ManualClock clock_{1700000000};
    win32::ScopedClock clockScope_{clock_};
    ProbedLogging log_{"Velmora Collector"};
};

using Strings = std::vector<std::string>;

// Each case removes the log file and reports identifier 100 with both intervals 0, so the one
// entry read back belongs to that case alone. This relies on every report leaving no strings
// behind.
TEST_F(Reporter, InsertionStringIndexes) {
    struct Case {
        const char* name;
        std::function<void(Logging&)> prepare;
        Strings expected;
    };
    const Case kCases[] = {
        {"1 and 3 give three, the second empty",
         [](Logging& l) {
             // Setting 1 and 3 leaves a gap, and the gap is sent as an empty string.
             l.setString(1, u"one");
             l.setString(3, u"three");
         },
         {"one", "", "three"}},
        {"5 then -1 stores at 6",
         [](Logging& l) {
             l.setString(5, u"five");
             // An index of -1 stores after the last position used: 5, then 6.
             l.setString(-1, u"six");
         },
         {"", "", "", "", "five", "six"}},
        {"none passes one empty string", [](Logging&) {}, {""}},
        {"a later index replaces and moves on",
         [](Logging& l) {
             // addString appends after the last position. setString(1) moves that position back to
             // 1, so "B" lands at 2 and replaces "b".
             l.addString("a");
             l.addString("b");
             l.setString(1, u"A");
             l.addString("B");
         },
         {"A", "B"}},
        {"outside 1 to 32 is dropped",
         [](Logging& l) {
             // None of the three out-of-range indexes moves the position, so "kept" still lands at
             // 1.
             l.setString(0, u"zero");
             l.setString(33, u"too far");
             l.setString(-2, u"negative");
             l.addString("kept");
         },
         {"kept"}},
        {"numbers and 8-bit texts",
         [](Logging& l) {
             // The three adds take positions 1, 2 and 3. The explicit index 2 then replaces the
             // 65535 but keeps the text at 3, and the 8-bit text comes through byte for byte.
             l.addNumber(4294967295u);
             l.addInsertionNumber(65535);
             l.addString(
                 "Gr\xc3\xbc\xc3\x9f"
                 "e");
             l.addString("at two", 2);
         },
         {"4294967295", "at two",
          "Gr\xc3\xbc\xc3\x9f"
          "e"}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        fs::remove(win32::eventLogFilePath());
        c.prepare(log_);
        // The arguments after the identifier are severity, same-text interval and same-identifier
        // interval; 0 for both intervals switches both suppressions off.
        ASSERT_TRUE(log_.report(100, 0, 0, 0));
        const auto e = entries();
        ASSERT_EQ(e.size(), 1u);
        EXPECT_EQ(e[0].strings, c.expected);
    }
}

TEST_F(Reporter, The33rdStringIsDropped) {
    // Adds s1 to s33 in order; only 32 positions exist, so the last add finds no room.
    for (int i = 1; i <= 33; ++i) log_.addString(std::string("s").append(std::to_string(i)));
    ASSERT_TRUE(log_.report(100, 0, 0, 0));
    const auto e = entries();
    ASSERT_EQ(e.size(), 1u);
    ASSERT_EQ(e[0].strings.size(), 32u);
    EXPECT_EQ(e[0].strings.back(), "s32");
}

TEST_F(Reporter, SeverityGivesTheEventType) {
    // Severity 7 is outside 0 to 4 and gives the same type as severity 1.
    const std::pair<uint16_t, int> kCases[] = {{0, 4}, {1, 2}, {2, 1}, {3, 16}, {4, 8}, {7, 2}};
    for (const auto& [severity, type] : kCases) {
        EXPECT_EQ(log_.eventLogTypeOf(severity), type);
        // One report per case in table order, so entry i matches case i below.
        ASSERT_TRUE(log_.report(100, severity, 0, 0));
    }
    const auto e = entries();
    ASSERT_EQ(e.size(), std::size(kCases));
    for (size_t i = 0; i < e.size(); ++i) EXPECT_EQ(e[i].type, kCases[i].second);
}

TEST_F(Reporter, EntryCarriesSourceCategoryAndMessage) {
    Logging latin("Caf\xe9");  // each byte widened
    latin.addString("x");
    // The category is the first argument here, ahead of identifier 112 and its severity and two
    // intervals.
    ASSERT_TRUE(latin.reportWithCategory(5, 112, 0, 0, 0));
    log_.addString("clear-text");
    log_.addString("TCP");
    log_.addNumber(5000);
    // Message 112 places the three insertion strings in its text, and the number 5000 is sent as
    // its decimal text.
    ASSERT_TRUE(log_.report(112, 0, 0, 0));
    const auto e = entries();
    ASSERT_EQ(e.size(), 2u);
    // The widened byte 0xE9 reads back as the two UTF-8 bytes of the same character.
    EXPECT_EQ(e[0].source, "Caf\xc3\xa9");
    EXPECT_EQ(e[0].category, 5);
    EXPECT_EQ(e[1].source, "Velmora Collector");
    EXPECT_EQ(e[1].category, 0);
    EXPECT_EQ(e[1].message,
              "The clear-text listener has successfully initialized and is listening on TCP port 5000.");
}

TEST_F(Reporter, SameTextSuppression) {
    const auto reportText = [&](const char* text) {
        log_.addString(text);
        return log_.report(140, 2, 600, 0);
    };
    // The first "A" at time t is written and sets its deadline to t + 600 under identifier 140.
    EXPECT_TRUE(reportText("A"));
    clock_.advanceSeconds(300);
    EXPECT_FALSE(reportText("A"));  // dropped: does not extend the interval
    EXPECT_TRUE(reportText("B"));   // another text is written
    clock_.advanceSeconds(299);     // t + 599
    EXPECT_FALSE(reportText("A"));
    clock_.advanceSeconds(1);  // t + 600
    // A deadline equal to the current time no longer suppresses, and this write restarts the
    // interval.
    EXPECT_TRUE(reportText("A"));
    EXPECT_FALSE(reportText("A"));
    // The same text under another identifier is not suppressed.
    log_.addString("A");
    EXPECT_TRUE(log_.report(141, 2, 600, 0));
    // Interval 0 switches the test off.
    log_.addString("A");
    EXPECT_TRUE(log_.report(140, 2, 0, 0));
    // The five written are A, B, A at t + 600, A under 141, and A with interval 0.
    EXPECT_EQ(entries().size(), 5u);
}

TEST_F(Reporter, SameIdSuppression) {
    log_.addString("A");
    EXPECT_TRUE(log_.report(133, 1, 0, 600));
    clock_.advanceSeconds(599);
    log_.addString("B");
    // Different strings do not matter here: the identifier alone is inside its 600-second
    // interval.
    EXPECT_FALSE(log_.report(133, 1, 0, 600));
    EXPECT_FALSE(log_.report(133, 1, 0, 600));
    // Each identifier keeps its own deadline, so 134 is written even within 133's interval.
    EXPECT_TRUE(log_.report(134, 1, 0, 600));  // another identifier
    clock_.advanceSeconds(1);                  // t + 600
    EXPECT_TRUE(log_.report(133, 1, 0, 600));
    EXPECT_TRUE(log_.report(133, 1, 0, 0));  // an interval of 0 switches the test off
    const auto e = entries();
    ASSERT_EQ(e.size(), 4u);
    EXPECT_EQ(e[1].strings, Strings{""});  // the dropped report's "B" did not stay behind
}

TEST_F(Reporter, EveryReportEndsWithNoStrings) {
    // Suppressed.
    log_.addString("x");
    // Writes identifier 100 and starts its 600-second identifier interval, so the next report of
    // 100 is dropped.
    ASSERT_TRUE(log_.report(100, 0, 0, 600));
    log_.setString(4, u"left over");
    EXPECT_FALSE(log_.report(100, 0, 0, 600));
    log_.addString("first");
    ASSERT_TRUE(log_.report(101, 0, 0, 0));
    // Registration fails.
    log_.setString(7, u"left over");
    win32::testing::setRegisterEventSourceFailure(win32::ERROR_ACCESS_DENIED);
    EXPECT_FALSE(log_.report(102, 0, 0, 0));
    win32::testing::setRegisterEventSourceFailure(0);
    log_.addString("again");
    ASSERT_TRUE(log_.report(103, 0, 0, 0));
    // Writing fails.
    log_.setString(9, u"left over");
    // Pointing the home at a directory that does not exist makes writing the log file fail.
    setenv("VELMORA_HOME", (fs::path(home_) / "missing" / "deeper").c_str(), 1);
    // Both intervals are non-zero, so both deadlines are recorded even though the write fails, as
    // the last line checks.
    EXPECT_FALSE(log_.report(104, 0, 600, 600));
    setenv("VELMORA_HOME", home_.c_str(), 1);
    log_.addString("last");
    ASSERT_TRUE(log_.report(105, 0, 0, 0));

    const auto e = entries();
    // The four written are x, first, again and last; no "left over" string reaches any of them.
    ASSERT_EQ(e.size(), 4u);
    EXPECT_EQ(e[1].strings, Strings{"first"});
    EXPECT_EQ(e[2].strings, Strings{"again"});
    EXPECT_EQ(e[3].strings, Strings{"last"});
    // A report that could not be written still starts its intervals.
    EXPECT_FALSE(log_.report(104, 0, 0, 600));
}

TEST_F(Reporter, StringsAndReportAreOneStepPerThread) {
    std::atomic<bool> started{false};
    log_.addString("first a");
    std::thread second([&] {
        started = true;
        log_.addString("second");  // waits for the first thread's report
        log_.report(101, 0, 0, 0);
    });
    while (!started) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    log_.addString("first b");
    ASSERT_TRUE(log_.report(100, 0, 0, 0));
    second.join();
    const auto e = entries();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].strings, (Strings{"first a", "first b"}));
    EXPECT_EQ(e[1].strings, Strings{"second"});
}

// Another thread reports within a time limit; a reporter left locked would hang it.
bool otherThreadCanReport(Logging& log, const char* text) {
    // Returns false when the report has not finished within ten seconds or reports failure.
    auto done = std::async(std::launch::async, [&log, text] {
        log.addString(text);
        return log.report(101, 0, 0, 0);
    });
    return done.wait_for(std::chrono::seconds(10)) == std::future_status::ready && done.get();
}

TEST_F(Reporter, ScopeReleasesAnUnfinishedReport) {
    try {
        // The exception leaves before any report. The scope's destructor must release the lock and
        // discard "abandoned", so the next entry carries only "other".
        ReportScope scope(log_);
        log_.addString("abandoned");
        throw std::runtime_error("failure between the strings and the report");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(otherThreadCanReport(log_, "other"));
    {
        ReportScope scope(log_);  // an early return without strings: nothing to do
    }
    {
        ReportScope scope(log_);  // a report that was sent is left alone
        log_.addString("sent");
        ASSERT_TRUE(log_.report(102, 0, 0, 0));
    }
    ASSERT_TRUE(otherThreadCanReport(log_, "after"));
    const auto e = entries();
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0].strings, Strings{"other"});
    EXPECT_EQ(e[1].strings, Strings{"sent"});
    EXPECT_EQ(e[2].strings, Strings{"after"});
}

// The typed call: texts and numbers in order, both suppressions, and nothing left in preparation.
TEST_F(Reporter, ReportEventSendsItsStringsInOneStep) {
    using dorvane::logging::EventId;
    // Strings go in list order. The int32_t -1 is sent as 4294967295, and {0, 60} gives text
    // interval 0 and identifier interval 60.
    EXPECT_TRUE(log_.reportEvent(EventId::ListenerConnectionLimit, dorvane::logging::kSeverityWarning,
                                 {"Cleartext", std::string("TCP"), uint32_t(5000), int32_t(-1), "60"},
                                 {0, 60}));
    EXPECT_FALSE(log_.reportEvent(EventId::ListenerConnectionLimit, dorvane::logging::kSeverityWarning,
                                  {"other"}, {0, 60}));  // the same id within its interval
    // {600, 0} uses only the same-text test, so the repeat below is dropped for its text.
    EXPECT_TRUE(
        log_.reportEvent(EventId::HostNotInGroup, dorvane::logging::kSeverityWarning, {"a"}, {600, 0}));
    EXPECT_FALSE(
        log_.reportEvent(EventId::HostNotInGroup, dorvane::logging::kSeverityWarning, {"a"}, {600, 0}));
    // No strings and no intervals are given, so the report is not suppressed and is sent with one
    // empty string.
    EXPECT_TRUE(log_.reportEvent(EventId::ConfigurationApplied, dorvane::logging::kSeverityInformation));
    ASSERT_TRUE(otherThreadCanReport(log_, "after"));
    const auto e = entries();
    ASSERT_EQ(e.size(), 4u);
    // The typed identifiers give the numbers 146, 117 and 100 in the log.
    EXPECT_EQ(e[0].id, 146u);
    EXPECT_EQ(e[0].strings, (Strings{"Cleartext", "TCP", "5000", "4294967295", "60"}));
    EXPECT_EQ(e[1].id, 117u);
    EXPECT_EQ(e[2].id, 100u);
    EXPECT_EQ(e[2].strings, Strings{""});  // a report always carries at least one string
    EXPECT_EQ(e[3].strings, Strings{"after"});
}

TEST_F(Reporter, FailedReportsReleaseTheLock) {
    log_.addString("x");
    win32::testing::setRegisterEventSourceFailure(win32::ERROR_ACCESS_DENIED);
    EXPECT_FALSE(log_.report(100, 0, 0, 0));
    win32::testing::setRegisterEventSourceFailure(0);
    log_.addString("y");
    // Its result is not checked; it only starts the 600-second interval for identifier 100, which
    // the next report then runs into.
    log_.report(100, 0, 0, 600);
    log_.addString("z");
    EXPECT_FALSE(log_.report(100, 0, 0, 600));
    // A failed registration and a suppressed report must each have released the lock, or this
    // report would time out.
    EXPECT_TRUE(otherThreadCanReport(log_, "other"));
}

TEST_F(Reporter, ExpiredDeadlinesAreDropped) {
    for (int i = 0; i < 1000; ++i) {
        log_.addString("host-" + std::to_string(i));
        // Each round writes one text under 117 with a text deadline and one new identifier 1000 +
        // i with an identifier deadline: 1000 of each.
        ASSERT_TRUE(log_.report(117, 1, 600, 0));
        log_.addNumber(i);
        ASSERT_TRUE(log_.report(1000 + i, 1, 0, 600));
    }
    EXPECT_EQ(log_.textEntries(), 1000u);
    EXPECT_EQ(log_.idEntries(), 1000u);
    clock_.advanceSeconds(599);
    log_.addString("host-1");
    EXPECT_FALSE(log_.report(117, 1, 600, 0));  // still within its interval
    // Nothing has expired at t + 599, so no entries are pruned.
    EXPECT_EQ(log_.textEntries(), 1000u);
    clock_.advanceSeconds(1);
    log_.addString("host-1");
    // At t + 600 every deadline has expired. Writing this report prunes them all and records a
    // fresh deadline for host-1, which leaves one text entry and no identifier entries.
    EXPECT_TRUE(log_.report(117, 1, 600, 0));
    EXPECT_EQ(log_.textEntries(), 1u);
    EXPECT_EQ(log_.idEntries(), 0u);
    log_.addString("host-1");
    EXPECT_FALSE(log_.report(117, 1, 600, 0));
}

TEST_F(Reporter, ErrorTextAndNumbers) {
    // Error code 2 is turned into the system's message text for that code.
    EXPECT_EQ(log_.errorText(2), u"The system cannot find the file specified.");
    EXPECT_EQ(dorvane::logging::toWString(0), u"0");
    EXPECT_EQ(dorvane::logging::toWString(-5), u"-5");
    // INT_MIN has no positive counterpart in int, yet its digits come out whole.
    EXPECT_EQ(dorvane::logging::toWString(INT_MIN), u"-2147483648");
    EXPECT_EQ(dorvane::logging::toWString(INT_MAX), u"2147483647");
}

TEST_F(Reporter, DestroyingWithAReportInPreparationIsSafe) {
    // The destructor runs while a report is in preparation and its lock is held; nothing may be
    // written.
    auto log = std::make_unique<Logging>("Velmora Collector");
    log->addString("never reported");
    log.reset();
    EXPECT_TRUE(entries().empty());
}

}  // namespace

// ---- registration of the event source ----

namespace {

constexpr const char16_t* kSourceKey =
    u"SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application\\Velmora Collector";

// Gives "?" when the query fails. The size goes in as bytes, which for 512 UTF-16 units is 1024.
std::u16string queryText(win32::HKEY key, const char16_t* name, uint32_t& type) {
    char16_t buffer[512] = {};
    uint32_t size = sizeof buffer;
    if (win32::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<uint8_t*>(buffer), &size) != 0)
        return u"?";
    return std::u16string(buffer);
}

TEST_F(Reporter, RegisterEventSourceWritesTheSourceKey) {
    const std::u16string program = u"/usr/lib/velmora/vl_collector_svc";
    // The first call creates the key with a distinct category file. The second call rewrites both
    // values on the existing key, which is why CategoryMessageFile reads back as program.
    ASSERT_TRUE(dorvane::logging::registerEventSource(program, program + u"-categories"));
    ASSERT_TRUE(dorvane::logging::registerEventSource(program, program));  // again: the key exists

    win32::HKEY key = nullptr;
    ASSERT_EQ(win32::RegOpenKeyExW(win32::HKEY_LOCAL_MACHINE, kSourceKey, 0, win32::KEY_READ, &key), 0);
    uint32_t type = 0;
    EXPECT_EQ(queryText(key, u"EventMessageFile", type), program);
    EXPECT_EQ(type, win32::REG_SZ);
    EXPECT_EQ(queryText(key, u"CategoryMessageFile", type), program);
    EXPECT_EQ(type, win32::REG_SZ);
    // Starting count at 7 means reading 0 proves the value was written as a four-byte DWORD of
    // zero.
    uint32_t count = 7;
    uint32_t size = sizeof count;
    ASSERT_EQ(win32::RegQueryValueExW(key, u"CategoryCount", nullptr, &type,
                                      reinterpret_cast<uint8_t*>(&count), &size),
              0);
    EXPECT_EQ(type, win32::REG_DWORD);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(count, 0u);
    win32::RegCloseKey(key);
}

// A store that another writer holds locked lets the key open but refuses the values: that is a failure.
TEST_F(Reporter, RegisterEventSourceFailsWhenAValueCannotBeWritten) {
    // The first registration creates registry.db under the home directory.
    ASSERT_TRUE(dorvane::logging::registerEventSource(u"/a", u"/a"));
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((fs::path(home_) / "registry.db").c_str(), &other), SQLITE_OK);
    // BEGIN IMMEDIATE takes SQLite's write lock and holds it, so registerEventSource can open the
    // key but cannot write its values.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_FALSE(dorvane::logging::registerEventSource(u"/b", u"/b"));
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    // Once the other connection rolls back and closes, the same registration succeeds.
    EXPECT_TRUE(dorvane::logging::registerEventSource(u"/b", u"/b"));
}

}  // namespace
