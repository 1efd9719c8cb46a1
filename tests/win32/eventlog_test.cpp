// The event log: handles, the JSON line of a report (checked with a standard JSON parser), message rendering,
// syslog priorities, the registration-failure hook, and whole lines under concurrent writers.
#include "platform/win32/eventlog.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/clock.h"
#include "platform/win32/errors.h"
#include "tests/support/home_test.h"
#include "tests/win32/event_log_reader.h"

namespace fs = std::filesystem;
using eventlog_test::pythonReadsEventLog;
using eventlog_test::readEventLog;

namespace {

// Message texts by ID: %1 to %4 take the report's strings in order and %n makes a newline, as the
// rendering tests below trace.
constexpr win32::MessageTableEntry kEnglish[] = {
    {100, "Plain message."},
    {111, "The %1 listener could not bind to %2 port %3 due to the following error: %4."},
    {142, "Line one%nLine two: %1%n"},
};
// The tables the event log renders from; TearDown installs an empty list again so no other test
// sees these texts.
constexpr win32::MessageTable kTables[] = {{1033, kEnglish, std::size(kEnglish)}};

// Each test gets the program's message table and a syslog sink that records every call in
// syslogged_ instead of reaching the system log; TearDown puts the default sink back and switches
// the registration-failure hook off.
class EventLog : public velmora_test::HomeTest {
  protected:
    void SetUp() override {
        win32::setProgramMessageTables(kTables);
        // The sink pushes into syslogged_ without a lock, so only single-threaded tests read it;
        // the concurrency test swaps in a sink that does nothing.
        win32::testing::setSyslogSink(
            [this](int priority, const std::string& identity, const std::string& text) {
                syslogged_.push_back({priority, identity, text});
            });
    }
    void TearDown() override {
        win32::testing::setSyslogSink({});
        win32::testing::setRegisterEventSourceFailure(0);
        win32::setProgramMessageTables({});
    }

    // Registers, reports and deregisters, as the reporter does for every entry.
    static bool report(uint16_t type, uint32_t id, const std::vector<std::u16string>& texts,
                       const char16_t* source = u"Velmora Collector") {
        // A null handle ends the helper with false before anything is reported, which is how a bad
        // source or the failure hook shows up to callers.
        win32::HANDLE h = win32::RegisterEventSourceW(nullptr, source);
        if (h == nullptr) return false;
        // The pointers point into texts, which outlives the call; an empty list goes out as a null
        // array with a count of zero.
        std::vector<const char16_t*> strings;
        for (const auto& t : texts) strings.push_back(t.c_str());
        const bool ok = win32::ReportEventW(h, type, 0, id, nullptr, static_cast<uint16_t>(strings.size()), 0,
                                            strings.empty() ? nullptr : strings.data(), nullptr);
        // Deregistration is checked whenever registration worked, so a handle that cannot be
        // released fails the test even when the report itself failed.
        EXPECT_TRUE(win32::DeregisterEventSource(h));
        return ok;
    }

    // One recorded syslog call, kept in the order the sink saw them.
    struct Syslogged {
        int priority;
        std::string identity;
        std::string text;
    };
    std::vector<Syslogged> syslogged_;
};

TEST_F(EventLog, HandlesAreChecked) {
    // Cleared first so the next check proves that RegisterEventSourceW set the error itself.
    win32::SetLastError(0);
    EXPECT_EQ(win32::RegisterEventSourceW(nullptr, u""), nullptr);
    EXPECT_EQ(win32::GetLastError(), win32::ERROR_INVALID_PARAMETER);
    // A null source fails too; its last error is not checked here.
    EXPECT_EQ(win32::RegisterEventSourceW(nullptr, nullptr), nullptr);
    // A remote server name is refused as not supported, while the empty server name below counts
    // as the local machine, like nullptr.
    EXPECT_EQ(win32::RegisterEventSourceW(u"\\\\otherhost", u"Source"), nullptr);
    EXPECT_EQ(win32::GetLastError(), win32::ERROR_NOT_SUPPORTED);

    win32::HANDLE h = win32::RegisterEventSourceW(u"", u"Source");
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(win32::DeregisterEventSource(h));
    // A second deregistration of the same value fails: the handle is dead once deregistered.
    EXPECT_FALSE(win32::DeregisterEventSource(h));
    EXPECT_EQ(win32::GetLastError(), win32::ERROR_INVALID_HANDLE);
    const char16_t* text = u"x";
    EXPECT_FALSE(win32::ReportEventW(h, win32::EVENTLOG_ERROR_TYPE, 0, 100, nullptr, 1, 0, &text, nullptr));
    EXPECT_EQ(win32::GetLastError(), win32::ERROR_INVALID_HANDLE);
    // Neither failed report wrote anything, so the log file was never made.
    EXPECT_FALSE(fs::exists(win32::eventLogFilePath()));

    win32::HANDLE other = win32::RegisterEventSourceW(nullptr, u"Source");
    EXPECT_NE(other, h);  // values are not reused
    // Two strings are announced but the array is null, which is refused as a bad parameter rather
    // than read.
    EXPECT_FALSE(
        win32::ReportEventW(other, win32::EVENTLOG_ERROR_TYPE, 0, 100, nullptr, 2, 0, nullptr, nullptr));
    EXPECT_EQ(win32::GetLastError(), win32::ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(win32::DeregisterEventSource(other));
}

TEST_F(EventLog, LineHoldsTheReportAndParsesAsJson) {
    win32::ManualClock clock(1700000000);  // 2023-11-14 22:13:20 UTC
    clock.setUtcOffset(3600);
    // The 250 ms advance shows as the .250 fraction, and the 3600 s offset moves the wall time one
    // hour ahead and prints as +01:00.
    clock.advance(250);
    win32::ScopedClock scope(clock);

    // Characters JSON must escape, control characters, text beyond ASCII with a surrogate pair, an
    // unpaired surrogate and an empty string, so the encoder meets every kind of case.
    const std::vector<std::u16string> texts = {
        u"quote \" backslash \\ slash /",
        u"line\nfeed\rreturn\ttab\x01\x1f\x7f",
        u"Gr\u00fc\u00dfe \u65e5\u672c \U0001F600",
        std::u16string(u"lone ") + char16_t(0xD800) + u" surrogate",
        u"",
    };
    ASSERT_TRUE(report(win32::EVENTLOG_WARNING_TYPE, 111, texts));
    // -(5 * 3600 + 30 * 60) = -19800 s, a half-hour offset that must print as -05:30 with the wall
    // time moved back 5 h 30 min.
    clock.setUtcOffset(-(5 * 3600 + 30 * 60));
    ASSERT_TRUE(report(win32::EVENTLOG_ERROR_TYPE, 100, {}, u"Other source"));

    // The Python JSON parser is the reference; the C++ reader must agree with it entry for entry.
    const auto entries = pythonReadsEventLog(win32::eventLogFilePath());
    EXPECT_EQ(readEventLog(win32::eventLogFilePath()), entries);
    ASSERT_EQ(entries.size(), 2u);
    const auto& first = entries[0];
    EXPECT_EQ(first.time, "2023-11-14T23:13:20.250+01:00");
    EXPECT_EQ(first.source, "Velmora Collector");
    EXPECT_EQ(first.id, 111u);
    EXPECT_EQ(first.type, win32::EVENTLOG_WARNING_TYPE);
    EXPECT_EQ(first.category, 0);
    ASSERT_EQ(first.strings.size(), 5u);
    EXPECT_EQ(first.strings[0], "quote \" backslash \\ slash /");
    EXPECT_EQ(first.strings[1], "line\nfeed\rreturn\ttab\x01\x1f\x7f");
    EXPECT_EQ(first.strings[2],
              "Gr\xc3\xbc\xc3\x9f"
              "e \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80");
    // The unpaired surrogate is not copied through as is; it is written as the three bytes
    // expected here.
    EXPECT_EQ(first.strings[3], "lone \xef\xbf\xbd surrogate");
    EXPECT_EQ(first.strings[4], "");
    // Message 111 fills %1 to %4 from the first four strings; the fifth, empty string stays in
    // strings but is used by nothing.
    EXPECT_EQ(first.message,
              "The quote \" backslash \\ slash / listener could not bind to line\nfeed\rreturn\ttab"
              "\x01\x1f\x7f port Gr\xc3\xbc\xc3\x9f"
              "e \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80"
              " due to the following error: lone \xef\xbf\xbd surrogate.");
    EXPECT_EQ(entries[1].time, "2023-11-14T16:43:20.250-05:30");
    EXPECT_EQ(entries[1].source, "Other source");
    // A report with no strings still renders its table text.
    EXPECT_EQ(entries[1].strings.size(), 0u);
    EXPECT_EQ(entries[1].message, "Plain message.");
}

TEST_F(EventLog, MessagesRenderFromTheProgramTable) {
    // Text 142 has two %n, so the message gains a newline after "Line one" and another after the
    // inserted x.
    ASSERT_TRUE(report(win32::EVENTLOG_INFORMATION_TYPE, 142, {u"x"}));
    ASSERT_TRUE(report(win32::EVENTLOG_INFORMATION_TYPE, 111, {u"TLS", u"TCP"}));
    ASSERT_TRUE(report(win32::EVENTLOG_INFORMATION_TYPE, 999, {u"first", u"second"}));
    const auto entries = readEventLog(win32::eventLogFilePath());
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].message, "Line one\nLine two: x\n");
    // Only two strings for a text that names four: %3 and %4 stay as written.
    EXPECT_EQ(entries[1].message,
              "The TLS listener could not bind to TCP port %3 due to the following error: %4.");
    // An ID absent from the table falls back to a fixed description naming the ID and the source,
    // then each string on its own line.
    EXPECT_EQ(entries[2].message,
              "The description for Event ID 999 from source Velmora Collector cannot be found. The following "
              "information was included with the event:\nfirst\nsecond");
}

TEST_F(EventLog, RenderingRules) {
    // Twelve strings so %12 has something to take; the third is itself "%2" to show that inserted
    // text is not expanded again.
    const std::vector<std::string> strings = {"A", "B", "%2", "D", "E", "F", "G", "H", "I", "J", "K", "L"};
    struct Case {
        const char* text;
        size_t count;
        const char* expected;
    };
    // Worked cases: %123 reads at most two digits, takes %12 as L and leaves the 3; an index past
    // count (%12 of 2, %9 of 3) stays literal; %x, %0 and a trailing % stay as written.
    const Case kCases[] = {
        {"%1 and %2", 2, "A and B"},
        {"%3 is not expanded again", 3, "%2 is not expanded again"},
        {"%12 takes two digits, %123 no more", 12, "L takes two digits, L3 no more"},
        {"%12 missing stays", 2, "%12 missing stays"},
        {"%9 missing", 3, "%9 missing"},
        {"a%nb%n", 0, "a\nb\n"},
        {"100% and %x and %0 and %", 1, "100% and %x and %0 and %"},
        {"%1%2%1", 2, "ABA"},
        {"", 2, ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        // The span's size, not the vector's, decides which indexes exist, so one vector serves
        // every case.
        EXPECT_EQ(win32::renderMessageText(c.text, std::span(strings.data(), c.count)), c.expected);
    }
}

TEST_F(EventLog, SyslogGetsThePriorityOfTheType) {
    struct Case {
        uint16_t type;
        int priority;
    };
    // AUDIT_FAILURE maps to LOG_WARNING and AUDIT_SUCCESS to LOG_NOTICE; SUCCESS shares LOG_INFO
    // with INFORMATION.
    const Case kCases[] = {
        {win32::EVENTLOG_ERROR_TYPE, LOG_ERR},        {win32::EVENTLOG_WARNING_TYPE, LOG_WARNING},
        {win32::EVENTLOG_INFORMATION_TYPE, LOG_INFO}, {win32::EVENTLOG_AUDIT_FAILURE, LOG_WARNING},
        {win32::EVENTLOG_AUDIT_SUCCESS, LOG_NOTICE},  {win32::EVENTLOG_SUCCESS, LOG_INFO},
    };
    for (const Case& c : kCases) ASSERT_TRUE(report(c.type, 100, {}));
    ASSERT_EQ(syslogged_.size(), std::size(kCases));
    for (size_t i = 0; i < std::size(kCases); ++i) {
        EXPECT_EQ(syslogged_[i].priority, kCases[i].priority);
        EXPECT_EQ(syslogged_[i].identity, "Velmora Collector");
        // The syslog text is the event ID in brackets, then the rendered message.
        EXPECT_EQ(syslogged_[i].text, "[100] Plain message.");
    }
}

TEST_F(EventLog, RegistrationCanBeMadeToFail) {
    // A nonzero error makes every registration fail with that error until 0 switches the hook off.
    win32::testing::setRegisterEventSourceFailure(win32::ERROR_ACCESS_DENIED);
    EXPECT_EQ(win32::RegisterEventSourceW(nullptr, u"Source"), nullptr);
    EXPECT_EQ(win32::GetLastError(), win32::ERROR_ACCESS_DENIED);
    win32::testing::setRegisterEventSourceFailure(0);
    win32::HANDLE h = win32::RegisterEventSourceW(nullptr, u"Source");
    EXPECT_NE(h, nullptr);
    win32::DeregisterEventSource(h);
}

TEST_F(EventLog, UnwritableLogFailsTheReport) {
    // Pointing VELMORA_HOME two levels below a folder that does not exist leaves the log with
    // nowhere to be written, and the report fails with FILE_NOT_FOUND.
    setenv("VELMORA_HOME", (fs::path(home_) / "missing" / "deeper").c_str(), 1);
    win32::SetLastError(0);
    EXPECT_FALSE(report(win32::EVENTLOG_ERROR_TYPE, 100, {}));
    EXPECT_EQ(win32::GetLastError(), win32::ERROR_FILE_NOT_FOUND);
}

// Long lines from several processes, each with several threads: every line arrives whole.
TEST_F(EventLog, ConcurrentWritersNeverInterleave) {
    // Threads here would race on syslogged_, so syslog output is dropped for this test.
    win32::testing::setSyslogSink([](int, const std::string&, const std::string&) {});
    constexpr int kProcesses = 4;
    constexpr int kThreads = 4;
    constexpr int kReports = 25;
    auto writer = [](int process) {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([process, t] {
                for (int r = 0; r < kReports; ++r) {
                    // One letter per process and a length of 20000 + 997 * t + r per thread and
                    // report; process 2, thread 3, report 4 writes 22995 copies of 'c'.
                    const std::u16string big(20000 + 997 * t + r, static_cast<char16_t>(u'a' + process));
                    report(win32::EVENTLOG_INFORMATION_TYPE, 142, {big});
                }
            });
        }
        for (auto& t : threads) t.join();
    };
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        // Each child is its own process, so the writers meet only in the shared log file.
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            writer(p);
            // _exit skips the child's exit handlers and the test framework's teardown, which
            // belong to the parent.
            _exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const auto entries = pythonReadsEventLog(win32::eventLogFilePath());
    // 4 × 4 × 25 = 400 lines must parse, so no line was lost or split.
    ASSERT_EQ(entries.size(), static_cast<size_t>(kProcesses * kThreads * kReports));
    for (const auto& e : entries) {
        ASSERT_EQ(e.strings.size(), 1u);
        ASSERT_GE(e.strings[0].size(), 20000u);
        // A line torn by another writer would mix letters inside the one string, or fail to parse
        // at all.
        EXPECT_EQ(e.strings[0].find_first_not_of(e.strings[0][0]), std::string::npos);
        EXPECT_EQ(e.message, "Line one\nLine two: " + e.strings[0] + "\n");
    }
}

}  // namespace
