// The text-file action: the legacy HTML head and footers (one footer per polling interval), file names with
// date variables, the envelope's processed flags (a record is done once it is in the file), files that cannot
// be written, the bytes on disk being exactly the formatter's with CR LF line ends (also when a decoding
// thread formatted them ahead), a worker's pass that takes what arrives while it writes, and the items a
// dispatch hands over (addItems), which the handing thread writes itself while the worker is idle.

#include "collector/actions/action_thread_text_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "collector/formatters/event_formatter_html.h"
#include "common/string_helpers.h"
#include "libs/protocol/processed_flags.h"
#include "platform/win32/clock.h"
#include "platform/win32/errors.h"
#include "platform/win32/file.h"
#include "tests/actions/action_test_support.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

using dorvane::velmora::collector::ActionThreadTextFile;
using namespace action_test;

using velmora_test::readFile;

size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

class TextFileActionTest : public ::testing::Test {
  protected:
    // One delivery pass as the worker runs it. Returns processItem's results, or nothing when connect failed.
    std::vector<bool> pass(ActionThreadTextFile& action, std::vector<PBData*> items) {
        std::vector<bool> results;
        action.applyPendingSettings();
        if (!action.connect()) return results;
        for (PBData* item : items) results.push_back(processEnvelope(action, *item));
        action.disconnect();
        return results;
    }
    // The worker's run over "first", queued before it starts: `arrive` runs once, when the worker begins
    // writing to `path`, and hands over an envelope "late". Returns the file once "late" is in it and the
    // worker has stopped.
    std::string firstThenLate(ActionThreadTextFile& action, const std::string& path,
                              const std::function<void(PBData late)>& arrive) {
        bool arrived = false;
        win32::testing::setWriteFaults([&](const std::string& written, uint32_t) {
            if (written == path && !arrived) {
                arrived = true;
                PBData late = envelope(2, {record(1, "Application", 2, "late")});
                late.set_timestampexpire(4000000000);
                arrive(std::move(late));
            }
            return win32::testing::WriteFault{};
        });
        PBData first = envelope(1, {record(1, "Application", 1, "first")});
        first.set_timestampexpire(4000000000);
        action.addItem(std::move(first));
        EXPECT_TRUE(action.startThreads());
        for (int i = 0; i < 10000 && occurrences(readFile(path), "late") == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(action.stopThreads());
        win32::testing::setWriteFaults({});
        return readFile(path);
    }

    velmora_test::TempDir dir_;
    dorvane::logging::LoggingFile log_;
    const std::string head_ = dorvane::velmora::htmlLegacyHeader("utf-8", "", "", "", true);
    const std::string footer_ = dorvane::velmora::htmlLegacyFooter("", "");
};

TEST_F(TextFileActionTest, HtmlFileHasTheHeadOnceAndAFooterPerPass) {
    const std::string path = dir_.file("events.html");
    ActionThreadTextFile action(log_, textFileConfig(path, 1), false);
    PBData first = envelope(1, {record(1, "Application", 1, "one"), record(2, "System", 2, "two")});
    PBData second = envelope(2, {record(4, "System", 3, "three")});
    EXPECT_EQ(pass(action, {&first}), std::vector<bool>{true});
    EXPECT_EQ(pass(action, {&second}), std::vector<bool>{true});

    const std::string text = readFile(path);
    EXPECT_EQ(text.rfind(head_, 0), 0u);
    EXPECT_EQ(occurrences(text, "<title>Velmora XHTML</title>"), 1u);
    EXPECT_EQ(occurrences(text, footer_), 2u);
    EXPECT_EQ(text.substr(text.size() - footer_.size()), footer_);
    // The second pass's row comes after the first footer.
    EXPECT_GT(text.find("three"), text.find(footer_));
}

// The worker's pass goes on with what arrives while it writes (one footer for both envelopes), unless new
// settings wait: then the pass ends and the next one writes the arrival under them.
TEST_F(TextFileActionTest, AWorkersPassTakesWhatArrivesWhileItWritesUnlessSettingsWait) {
    for (const bool newSettings : {false, true}) {
        SCOPED_TRACE(newSettings);
        const std::string path = dir_.file(newSettings ? "settings.html" : "stretch.html");
        // A stretch as long as the test: only what the test does ends it.
        struct LongStretch : ActionThreadTextFile {
            using ActionThreadTextFile::ActionThreadTextFile;
            void stretchLong() { passStretchMs_ = 600000; }
        } action(log_, textFileConfig(path, 1), false);
        action.stretchLong();
        const std::string text = firstThenLate(action, path, [&](PBData late) {
            if (newSettings) action.setConfig(textFileConfig(path, 1, ","));
            action.addItem(std::move(late));
        });
        EXPECT_EQ(occurrences(text, footer_), newSettings ? 2u : 1u);
        EXPECT_LT(text.find("first"), text.find("late"));
    }
}

// A legacy HTML file's pass is its polling interval: three envelopes that arrive within it, a second apart,
// become one pass, with one head, their six rows and one footer, whenever they arrive. The clock stands still
// but for the seconds advanced by hand.
TEST_F(TextFileActionTest, HtmlGetsOneFooterPerPollingIntervalHoweverManyEnvelopesArrive) {
    win32::ManualClock clock(1700000000, win32::ManualClock::Mode::Block);
    win32::ScopedClock scoped(clock);
    const std::string path = dir_.file("interval.html");
    auto config = textFileConfig(path, 1);
    config.polling_interval = 30;
    ActionThreadTextFile action(log_, config, false);
    ASSERT_TRUE(action.startThreads());
    ASSERT_TRUE(clock.waitForSleepers(1));
    for (int n = 1; n <= 6; n += 2) {
        PBData item = envelope(n, {record(1, "Application", n, "row " + std::to_string(n) + "."),
                                   record(4, "System", n + 1, "row " + std::to_string(n + 1) + ".")});
        item.set_timestampexpire(4000000000);
        action.addItem(std::move(item));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(clock.waitForSleepers(1));
        clock.advanceSeconds(1);
    }
    EXPECT_EQ(occurrences(readFile(path), "row "), 0u) << "nothing before the interval's end";
    clock.advanceSeconds(30);
    EXPECT_TRUE(velmora_test::waitUntil([&] { return occurrences(readFile(path), footer_) > 0; }));
    ASSERT_TRUE(clock.waitForSleepers(1));
    clock.setMode(win32::ManualClock::Mode::Advance);  // lets the stop's own poll pass
    EXPECT_TRUE(action.stopThreads());

    const std::string text = readFile(path);
    EXPECT_EQ(text.rfind(head_, 0), 0u);
    EXPECT_EQ(occurrences(text, "<title>Velmora XHTML</title>"), 1u);
    for (int n = 1; n <= 6; ++n) EXPECT_EQ(occurrences(text, "row " + std::to_string(n) + "."), 1u) << n;
    EXPECT_EQ(occurrences(text, footer_), 1u);
    EXPECT_EQ(text.substr(text.size() - footer_.size()), footer_);
}

TEST_F(TextFileActionTest, HtmlOnAnExistingPlainFileAppendsTheHeadEveryPass) {
    const std::string path = dir_.file("mixed.html");
    std::ofstream(path, std::ios::binary) << "older plain text\n";
    ActionThreadTextFile action(log_, textFileConfig(path, 1), false);
    PBData item = envelope(1, {record(1, "Application", 1, "one")});
    PBData again = envelope(2, {record(1, "Application", 2, "two")});
    pass(action, {&item});
    pass(action, {&again});
    const std::string text = readFile(path);
    EXPECT_EQ(text.rfind("older plain text\n", 0), 0u);
    EXPECT_EQ(occurrences(text, head_), 2u);
}

TEST_F(TextFileActionTest, DateVariablesStartANewFileAfterMidnight) {
    win32::ManualClock clock(1709855999);  // 2024-03-07 23:59:59 UTC
    clock.setUtcOffset(0);
    win32::ScopedClock scoped(clock);
    ActionThreadTextFile action(log_, textFileConfig(dir_.file("events_$YEAR-$MONTH-$DAY.csv"), 2), false);
    PBData before = envelope(1, {record(1, "Application", 1, "before")});
    PBData after = envelope(2, {record(1, "Application", 2, "after")});
    pass(action, {&before});
    clock.advanceSeconds(2);
    pass(action, {&after});
    EXPECT_NE(readFile(dir_.file("events_2024-03-07.csv")).find("before"), std::string::npos);
    const std::string next = readFile(dir_.file("events_2024-03-08.csv"));
    EXPECT_NE(next.find("after"), std::string::npos);
    EXPECT_EQ(next.find("before"), std::string::npos);
}

TEST_F(TextFileActionTest, LinesEndInCrLfOnDiskAndBinaryDataDoesNotCarryOver) {
    const std::string csv = dir_.file("events.csv");
    ActionThreadTextFile csvAction(log_, textFileConfig(csv, 2), false);
    PBData item = envelope(1, {record(1, "Application", 1, "a")});
    pass(csvAction, {&item});
    const std::string line = readFile(csv);
    ASSERT_GE(line.size(), 3u);
    EXPECT_EQ(line.substr(line.size() - 3), "a\r\n") << "one CR before the LF, no doubling";
    EXPECT_EQ(line.find("\r\r"), std::string::npos);

    const std::string text = dir_.file("events.txt");
    ActionThreadTextFile textAction(log_, textFileConfig(text, 0), false);
    PBEventLog withBinary = record(1, "Application", 1, "has bytes");
    withBinary.set_binary(std::string("\x01\x02\x03", 3));
    PBData two = envelope(1, {withBinary, record(1, "Application", 2, "no bytes")});
    pass(textAction, {&two});
    const std::string plain = readFile(text);
    EXPECT_EQ(occurrences(plain, "BINARY DATA"), 1u);
    EXPECT_LT(plain.find("BINARY DATA"), plain.find("no bytes"));

    // Plain text ends its lines in CR LF too; a line break of the message's own, LF or CR LF, is one CR LF.
    PBData lines = envelope(2, {record(1, "Application", 3, "first line\r\nsecond line\nthird line")});
    pass(textAction, {&lines});
    const std::string stored = readFile(text);
    EXPECT_EQ(occurrences(stored, "\n"), occurrences(stored, "\r\n")) << "every LF follows a CR";
    EXPECT_EQ(stored.find("\r\r"), std::string::npos);
    EXPECT_NE(stored.find("MESSAGE     : first line\r\nsecond line\r\nthird line\r\n" + std::string(64, '=') +
                          "\r\n"),
              std::string::npos)
        << stored;
    EXPECT_EQ(stored.substr(stored.size() - 2), "\r\n");
}

TEST_F(TextFileActionTest, EnvelopesWithoutRecordsAndUnknownTextTypes) {
    const std::string path = dir_.file("events.txt");
    ActionThreadTextFile action(log_, textFileConfig(path, 0), false);
    PBData empty = envelope(1, {});
    EXPECT_EQ(pass(action, {&empty}), std::vector<bool>{true});
    EXPECT_EQ(readFile(path), "");

    // No layout: nothing written and nothing delivered, so the records wait for a corrected setting.
    ActionThreadTextFile unknown(log_, textFileConfig(path, 3), false);
    PBData item = envelope(2, {record(1, "Application", 1, "kept")});
    EXPECT_EQ(pass(unknown, {&item, &empty}), (std::vector<bool>{false, true}));
    EXPECT_EQ(readFile(path), "");
    EXPECT_FALSE(dorvane::velmora::isProcessed(item, 0));

    unknown.setConfig(textFileConfig(path, 0));
    EXPECT_EQ(pass(unknown, {&item}), std::vector<bool>{true});
    EXPECT_NE(readFile(path).find("kept"), std::string::npos);
}

TEST_F(TextFileActionTest, RecordsCountOnlyOnceWrittenAndAreNeverWrittenTwice) {
    // A device that takes no data: nothing is marked done and the pass reports the failure.
    ActionThreadTextFile full(log_, textFileConfig("/dev/full", 0), false);
    PBData item = envelope(1, {record(1, "Application", 1, "first"), record(1, "Application", 2, "second"),
                               record(1, "Application", 3, "third")});
    EXPECT_EQ(pass(full, {&item}), std::vector<bool>{false});
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(dorvane::velmora::isProcessed(item, i));

    // The same envelope later, with the second record already delivered: only the other two are written.
    dorvane::velmora::markProcessed(item, 1);
    const std::string path = dir_.file("events.txt");
    ActionThreadTextFile action(log_, textFileConfig(path, 0), false);
    EXPECT_EQ(pass(action, {&item}), std::vector<bool>{true});
    EXPECT_EQ(pass(action, {&item}), std::vector<bool>{true});
    const std::string text = readFile(path);
    EXPECT_EQ(occurrences(text, "first"), 1u);
    EXPECT_EQ(occurrences(text, "second"), 0u);
    EXPECT_EQ(occurrences(text, "third"), 1u);
}

TEST_F(TextFileActionTest, AFileThatCannotBeOpenedFailsTheConnect) {
    ActionThreadTextFile action(log_, textFileConfig(dir_.file("missing/folder/events.txt"), 0), false);
    EXPECT_FALSE(action.connect());
    ActionThreadTextFile unnamed(log_, textFileConfig("", 0), false);
    EXPECT_FALSE(unnamed.connect());
}

TEST_F(TextFileActionTest, AFileLeftOpenIsClosedWithItsFooterAtDestruction) {
    const std::string path = dir_.file("events.html");
    {
        ActionThreadTextFile action(log_, textFileConfig(path, 1), false);
        PBData item = envelope(1, {record(1, "Application", 1, "one")});
        ASSERT_TRUE(action.connect());
        ASSERT_TRUE(processEnvelope(action, item));
    }
    const std::string text = readFile(path);
    ASSERT_GE(text.size(), footer_.size());
    EXPECT_EQ(text.substr(text.size() - footer_.size()), footer_);
}

// A file that another writer left without a line end at its end keeps every byte; the next record starts a
// line of its own behind it (a CR alone is completed to CR LF). Nothing is noted to have been begun by this
// collector, so nothing is cut.
TEST_F(TextFileActionTest, AFileEndingWithoutALineEndKeepsItsBytesAndTheNextRecordStartsALineOfItsOwn) {
    const std::string longHalf(10000, 'h');
    struct Case {
        const char* name;
        std::string before;     // the file as the other writer left it
        std::string separator;  // what comes between it and the first record
    } cases[] = {
        {"whole lines", "1;a\r\n2;b\r\n", ""},
        {"half a line", "1;a\r\n2161", "\r\n"},
        {"half a line ending in CR", "1;a\r\n2;b\r", "\n"},
        {"a long half line", "1;a\r\n" + longHalf, "\r\n"},
        {"only half a line", "216219;Applic", "\r\n"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir_.file(std::string("kept-") + std::to_string(&c - cases) + ".csv");
        std::ofstream(path, std::ios::binary) << c.before;
        auto config = textFileConfig(path, 2, ";");
        config.tempDirectory = QString::fromStdString(dir_.path().string());
        ActionThreadTextFile action(log_, config, false);
        PBData item = envelope(1, {record(1, "Application", 1, "after the restart")});
        pass(action, {&item});
        const std::string text = readFile(path);
        ASSERT_EQ(text.substr(0, c.before.size() + c.separator.size()), c.before + c.separator);
        const std::string added = text.substr(c.before.size() + c.separator.size());
        EXPECT_NE(added.find("after the restart"), std::string::npos) << text;
        EXPECT_EQ(added.find('\n'), added.size() - 1) << text;
        // Once per file: a second pass appends, it adds no line end of its own.
        PBData more = envelope(2, {record(1, "Application", 2, "second pass")});
        pass(action, {&more});
        const std::string after = readFile(path);
        EXPECT_EQ(after.substr(0, text.size()), text);
        EXPECT_EQ(occurrences(after, "\n"), occurrences(text, "\n") + 1);
    }
}

// A write that the process did not finish (a file-size limit ends the child with SIGXFSZ in its middle): the
// next start removes the record it broke off in, whole with all its lines, and keeps the records it wrote
// whole and every byte before it. A file replaced since, or an action without a temporary folder for its
// note, is left as it is (the next record then starts a line of its own); so is the file of a write that
// finished (its note stays behind it).
TEST_F(TextFileActionTest, AWriteTheProcessDidNotFinishIsRemovedWholeAtTheNextStart) {
    const std::string before = "another writer's line\r\n";
    const auto records = [] {
        return envelope(1, {record(1, "Application", 1, "first\r\nsecond line\r\n" + std::string(300, 'a')),
                            record(2, "System", 2, "second\r\nsecond line\r\n" + std::string(300, 'b')),
                            record(4, "System", 3, "third\r\nsecond line\r\n" + std::string(300, 'c'))});
    };
    const auto restart = [] { return envelope(2, {record(1, "Application", 9, "after the restart")}); };
    // The bytes of each record as the formatter makes them, and of the record written after the restart.
    std::vector<std::string> formatted;
    {
        const std::string reference = dir_.file("reference.txt");
        ActionThreadTextFile plain(log_, textFileConfig(reference, 0), false);
        size_t at = 0;
        for (int i = 0; i < 4; ++i) {
            PBData one = i < 3 ? envelope(1, {records().eventlog(i)}) : restart();
            pass(plain, {&one});
            const std::string text = readFile(reference);
            formatted.push_back(text.substr(at));
            at = text.size();
        }
    }
    struct Case {
        const char* name;
        size_t limit;          // where the process ends, from the end of `before`
        bool withNote;         // the action has a temporary folder for its note
        bool replaced;         // another file stands at the path before the next start
        std::string expected;  // what the next start leaves (before its own record)
    };
    const size_t first = formatted[0].size(), second = formatted[1].size();
    const size_t whole = first + second + formatted[2].size();
    const Case cases[] = {
        {"in the first record", first / 2, true, false, before},
        {"in the third record", first + second + 10, true, false, before + formatted[0] + formatted[1]},
        {"replaced since", first / 2, true, true, ""},
        {"without a note", first / 2, false, false, ""},
        {"after the write finished", whole + 4096, true, false,
         before + formatted[0] + formatted[1] + formatted[2]},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = dir_.file(std::string("torn-") + std::to_string(&c - cases));
        std::filesystem::create_directories(folder);
        const std::string path = folder + "/events.txt";
        std::ofstream(path, std::ios::binary) << before;
        auto config = textFileConfig(path, 0);
        if (c.withNote) config.tempDirectory = QString::fromStdString(folder);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            rlimit limit{};
            limit.rlim_cur = limit.rlim_max = before.size() + c.limit;
            ::setrlimit(RLIMIT_FSIZE, &limit);
            ::signal(SIGXFSZ, SIG_DFL);
            ActionThreadTextFile action(log_, config, false);
            PBData item = records();
            pass(action, {&item});
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        const bool finished = c.limit > whole;
        if (finished) {
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        } else {
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
        }
        std::string torn = readFile(path);
        ASSERT_EQ(torn.size(), before.size() + (finished ? whole : c.limit));
        // The finished write's note is still there; the start must tell it from an unfinished one.
        if (finished) {
            ASSERT_GT(std::filesystem::file_size(folder + "/action_textfile_" +
                                                 dorvane::uuidToString(config.uuid) + ".writing"),
                      0u);
        }
        if (c.replaced) {
            for (char& ch : torn) ch = ch == '\n' ? '\n' : 'r';  // same size, another writer's bytes
            std::filesystem::remove(path);
            std::ofstream(path, std::ios::binary) << torn;
        }
        const std::string kept = c.expected.empty() ? torn : c.expected;

        ActionThreadTextFile action(log_, config, false);
        PBData item = restart();
        pass(action, {&item});
        const std::string separator = kept.back() == '\n' ? "" : "\r\n";  // every layout: CR LF
        EXPECT_EQ(readFile(path), kept + separator + formatted[3]);
    }
}

// Three records of some 300 bytes each, for the tests of writes that fail part-way.
PBData threeRecords() {
    return envelope(1, {record(1, "Application", 1, "first " + std::string(300, 'a')),
                        record(2, "System", 2, "second " + std::string(300, 'b')),
                        record(4, "System", 3, "third " + std::string(300, 'c'))});
}

TEST_F(TextFileActionTest, AFullDiskLeavesNoPartOfARecordAndNothingTwice) {
    // What the file holds when nothing goes wrong.
    const std::string reference = dir_.file("reference.txt");
    ActionThreadTextFile plain(log_, textFileConfig(reference, 0), false);
    PBData all = threeRecords();
    ASSERT_EQ(pass(plain, {&all}), std::vector<bool>{true});
    const std::string firstOnly = dir_.file("first.txt");
    ActionThreadTextFile one(log_, textFileConfig(firstOnly, 0), false);
    PBData first = envelope(1, {threeRecords().eventlog(0)});
    ASSERT_EQ(pass(one, {&first}), std::vector<bool>{true});
    const rlim_t firstSize = std::filesystem::file_size(firstOnly);

    const std::string path = dir_.file("events.txt");
    ActionThreadTextFile action(log_, textFileConfig(path, 0), false);
    PBData item = threeRecords();
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto previous = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved;
    lowered.rlim_cur = firstSize + 100;  // the first record fits, the second breaks off in its middle
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
    const std::vector<bool> full = pass(action, {&item});
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, previous);
    EXPECT_EQ(full, std::vector<bool>{false});
    EXPECT_TRUE(dorvane::velmora::isProcessed(item, 0));
    EXPECT_FALSE(dorvane::velmora::isProcessed(item, 1));
    EXPECT_EQ(readFile(reference).substr(0, readFile(path).size()), readFile(path));  // whole records only

    // Space again: the rest follows, each record whole and once.
    EXPECT_EQ(pass(action, {&item}), std::vector<bool>{true});
    EXPECT_EQ(readFile(path), readFile(reference));
}

// Records are written in batches of many records; a write that breaks off in the middle of a batch keeps
// exactly the records before the break, whole, and marks exactly those: the retry writes each other record
// once. The envelope spans several batches and the break falls in its second batch, then again in a later
// one.
TEST_F(TextFileActionTest, AShortWriteInABatchKeepsTheWholeRecordsBeforeItAndMarksOnlyThose) {
    auto records = [] {
        PBData e = envelope(1, {});
        for (int i = 0; i < 2000; ++i)
            *e.add_eventlog() =
                record(1, "Application", i + 1, "record " + std::to_string(i) + std::string(300, 'x'));
        return e;
    };
    const std::string reference = dir_.file("reference.csv");
    ActionThreadTextFile plain(log_, textFileConfig(reference, 2), false);
    PBData all = records();
    ASSERT_EQ(pass(plain, {&all}), std::vector<bool>{true});
    const std::string expected = readFile(reference);
    ASSERT_GT(expected.size(), size_t(600) << 10) << "the envelope must take more than two batches";

    const std::string path = dir_.file("events.csv");
    ActionThreadTextFile action(log_, textFileConfig(path, 2), false);
    PBData item = records();
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto previous = ::signal(SIGXFSZ, SIG_IGN);
    for (rlim_t limit : {rlim_t(300) << 10, rlim_t(500) << 10}) {
        SCOPED_TRACE(limit);
        rlimit lowered = saved;
        lowered.rlim_cur = limit;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
        const std::vector<bool> full = pass(action, {&item});
        ::setrlimit(RLIMIT_FSIZE, &saved);
        EXPECT_EQ(full, std::vector<bool>{false});
        const std::string text = readFile(path);
        ASSERT_LE(text.size(), size_t(limit));
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '\n') << "the file ends with a whole record";
        EXPECT_EQ(expected.substr(0, text.size()), text);
        const size_t lines = size_t(std::count(text.begin(), text.end(), '\n'));
        EXPECT_GT(size_t(limit) - text.size(), 0u);
        EXPECT_LT(size_t(limit) - text.size(), size_t(400)) << "every record that fitted whole stays";
        for (int i = 0; i < item.eventlog_size(); ++i)
            ASSERT_EQ(dorvane::velmora::isProcessed(item, i), size_t(i) < lines) << i;
    }
    ::signal(SIGXFSZ, previous);

    EXPECT_EQ(pass(action, {&item}), std::vector<bool>{true});
    EXPECT_EQ(readFile(path), expected);
}

// A write that fails through the file layer's seam (a full disk at the first byte, or a write cut short in
// the middle of a record): the envelope stays queued with only its missing records, the file keeps whole
// records only, the system's reason reaches the debug log at level 1, and once the disk takes writes again
// the file equals the one of an undisturbed run.
TEST_F(TextFileActionTest, AFailedWriteKeepsTheItemQueuedAndReportsTheReason) {
    const std::string reference = dir_.file("reference.txt");
    ActionThreadTextFile plain(log_, textFileConfig(reference, 0), false);
    PBData all = threeRecords();
    ASSERT_EQ(pass(plain, {&all}), std::vector<bool>{true});
    const std::string expected = readFile(reference);
    const size_t firstRecord = expected.find("EVENT #     : 2");  // where the second record begins
    ASSERT_NE(firstRecord, std::string::npos);

    struct Case {
        const char* name;
        uint32_t allow;      // bytes the failing write lets out
        size_t recordsKept;  // whole records in the file after it
    };
    const Case kCases[] = {
        {"disk full at the first byte", 0, 0},
        {"short write in the second record", uint32_t(firstRecord + 100), 1},
    };
    ::setenv("VELMORA_HOME", dir_.path().c_str(), 1);
    dorvane::logging::loggingMode.fileLogging = true;
    dorvane::logging::loggingMode.consoleOutput = false;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        dorvane::logging::LoggingFile log;
        ASSERT_TRUE(log.openDebugLog(c.name));
        log.setThreshold(1);
        const std::string path = dir_.file(std::string("events-") + std::to_string(c.allow) + ".txt");
        ActionThreadTextFile action(log, textFileConfig(path, 0), false);
        win32::testing::setWriteFaults([&](const std::string& written, uint32_t) {
            return written == path ? win32::testing::WriteFault{c.allow, win32::ERROR_DISK_FULL}
                                   : win32::testing::WriteFault{};
        });
        PBData envelope = threeRecords();
        envelope.set_timestampexpire(4000000000);
        std::list<dorvane::velmora::QueuedEnvelope> items;
        items.emplace_back(std::move(envelope));
        EXPECT_EQ(action.processItems(items), 0);
        win32::testing::setWriteFaults({});
        EXPECT_EQ(action.queueCount(), 1u) << "the envelope stays queued";
        const std::string text = readFile(path);
        EXPECT_EQ(text, c.recordsKept == 0 ? std::string() : expected.substr(0, firstRecord));
        log.drainQueue();
        const std::string debug = readFile(log.currentPath());
        EXPECT_NE(debug.find("Delivery to action failed: \"Text file\" at " + path +
                             ": Unable to append data to file: There is not enough space on the disk."),
                  std::string::npos)
            << debug;

        // The disk takes writes again: the worker's next pass writes the missing records, each once.
        ASSERT_TRUE(action.startThreads());
        for (int i = 0; i < 10000 && readFile(path) != expected; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(action.stopThreads());
        EXPECT_EQ(readFile(path), expected);
        log.close();
    }
}

// The envelopes of a pass share their writes: many small envelopes go out in one write. A write that breaks
// off in the middle of one envelope's records delivers the envelopes before it, keeps that envelope queued
// with only its missing records and the envelopes after it queued in their order; once the disk takes
// writes again the file equals an undisturbed run's, every record in it once.
TEST_F(TextFileActionTest, EnvelopesOfAPassShareTheirWritesAndABreakKeepsEachRecordOnce) {
    constexpr int kEnvelopes = 40;
    auto items = [] {
        std::list<dorvane::velmora::QueuedEnvelope> list;
        for (int e = 0; e < kEnvelopes; ++e) {
            PBData item = envelope(e + 1, {});
            for (int r = 0; r < 3; ++r) {
                const int number = e * 3 + r + 1;
                *item.add_eventlog() = record(1, "Application", number, "record " + std::to_string(number));
            }
            item.set_timestampexpire(4000000000);
            list.emplace_back(std::move(item));
        }
        return list;
    };
    size_t writes = 0;
    std::string failingPath;
    uint32_t allow = UINT32_MAX;
    win32::testing::setWriteFaults([&](const std::string& written, uint32_t) {
        ++writes;
        return written == failingPath ? win32::testing::WriteFault{allow, win32::ERROR_DISK_FULL}
                                      : win32::testing::WriteFault{};
    });
    const std::string reference = dir_.file("reference.txt");
    ActionThreadTextFile plain(log_, textFileConfig(reference, 0), false);
    auto all = items();
    EXPECT_EQ(plain.processItems(all), kEnvelopes);
    EXPECT_EQ(writes, 1u) << "one write for the pass";
    const std::string expected = readFile(reference);
    const size_t broken = expected.find("EVENT #     : 62");  // the 21st envelope's second record
    ASSERT_NE(broken, std::string::npos);

    const std::string path = dir_.file("events.txt");
    ActionThreadTextFile action(log_, textFileConfig(path, 0), false);
    failingPath = path;
    allow = uint32_t(broken + 50);
    auto queued = items();
    EXPECT_EQ(action.processItems(queued), 20) << "the envelopes before the break";
    EXPECT_EQ(action.queueCount(), size_t(kEnvelopes - 20));
    const std::string kept = readFile(path);
    EXPECT_EQ(occurrences(kept, "EVENT #     : "), 61u) << "whole records up to the break";
    EXPECT_EQ(expected.substr(0, kept.size()), kept);

    allow = UINT32_MAX;
    failingPath.clear();
    ASSERT_TRUE(action.startThreads());
    for (int i = 0; i < 10000 && readFile(path) != expected; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(action.stopThreads());
    win32::testing::setWriteFaults({});
    EXPECT_EQ(readFile(path), expected);
}

// Two envelopes whose text a thread other than the worker may make (quotes, a line break, a record delivered
// before), and one that keeps the worker behind while it waits in its queue.
std::vector<PBData> aheadEnvelopes() {
    PBData first = envelope(
        1, {record(1, "Application", 1, "one; with \"quotes\""), record(2, "System", 2, "two\r\nlines")});
    PBData second = envelope(2, {record(1, "Application", 3, "three"), record(4, "Security", 4, "four")});
    dorvane::velmora::markProcessed(second, 0);  // delivered before
    std::vector<PBData> list;
    for (PBData* item : {&first, &second}) {
        item->set_timestampexpire(4000000000);
        list.push_back(std::move(*item));
    }
    return list;
}
PBData aheadWaiting() { return envelope(9, {record(1, "Application", 9, "waiting")}); }

// While the worker is behind, the threads that queue its items format their records (plain text and
// delimited lines; legacy HTML alternates its rows and stays with the worker's pass): the file holds the
// same bytes either way, a record delivered before is still left out, and text made under settings that
// changed since is not used.
TEST_F(TextFileActionTest, RecordsFormattedAheadAreTheBytesTheWorkerWouldWrite) {
    using dorvane::velmora::QueuedEnvelope;
    using dorvane::velmora::collector::ActionThread;
    auto items = [] {
        std::list<QueuedEnvelope> list;
        for (PBData& e : aheadEnvelopes()) list.emplace_back(std::move(e));
        return list;
    };
    auto waiting = aheadWaiting;
    struct Case {
        int32_t textType;
        bool formattedAhead;
    };
    for (const Case& c : {Case{0, true}, Case{1, false}, Case{2, true}}) {
        SCOPED_TRACE(c.textType);
        const std::string reference = dir_.file("reference-" + std::to_string(c.textType));
        ActionThreadTextFile worker(log_, textFileConfig(reference, c.textType), false);
        auto direct = items();
        ASSERT_EQ(worker.processItems(direct), 2);
        ASSERT_EQ(occurrences(readFile(reference), "three"), 0u);

        const std::string path = dir_.file("ahead-" + std::to_string(c.textType));
        ActionThreadTextFile action(log_, textFileConfig(path, c.textType), false);
        auto ahead = items();
        action.prepareItem(ahead.front());
        EXPECT_EQ(ahead.front().rendering(), nullptr) << "an idle worker formats for itself";
        action.addItem(waiting());  // not taken: the worker is behind
        for (QueuedEnvelope& item : ahead) {
            action.prepareItem(item);
            EXPECT_EQ(item.rendering() != nullptr, c.formattedAhead);
        }
        if (c.formattedAhead) {
            const QueuedEnvelope copy(ahead.front());
            EXPECT_EQ(copy.rendering(), nullptr) << "the text is the action's own";
            EXPECT_GT(ActionThread::queuedCost(ahead.front()), ActionThread::queuedCost(copy));
        }
        EXPECT_EQ(action.processItems(ahead), 2);
        EXPECT_EQ(readFile(path), readFile(reference));
    }

    const std::string reference = dir_.file("reference-comma.csv");
    ActionThreadTextFile worker(log_, textFileConfig(reference, 2, ","), false);
    auto direct = items();
    ASSERT_EQ(worker.processItems(direct), 2);
    const std::string path = dir_.file("changed.csv");
    ActionThreadTextFile action(log_, textFileConfig(path, 2, ";"), false);
    action.addItem(waiting());
    auto ahead = items();
    for (QueuedEnvelope& item : ahead) action.prepareItem(item);
    ASSERT_NE(ahead.back().rendering(), nullptr);
    action.setConfig(textFileConfig(path, 2, ","));
    action.applyPendingSettings();
    EXPECT_EQ(action.processItems(ahead), 2);
    EXPECT_EQ(readFile(path), readFile(reference));
}

// Items whose text was made ahead go into a pass's batches whole while a batch has room: the writes are the
// ones formatting record by record makes, and a write cut short keeps the whole records before it, its items
// counting as delivered only when all their records are in the file.
TEST_F(TextFileActionTest, TextMadeAheadSharesTheBatchesAndAShortWriteKeepsWholeRecords) {
    using dorvane::velmora::QueuedEnvelope;
    constexpr int kEnvelopes = 120, kRecords = 10;
    auto items = [] {
        std::list<QueuedEnvelope> list;
        for (int e = 0; e < kEnvelopes; ++e) {
            PBData item = envelope(e + 1, {});
            for (int r = 0; r < kRecords; ++r) {
                const int number = e * kRecords + r + 1;
                *item.add_eventlog() =
                    record(1, "Application", number,
                           "record " + std::to_string(number) + " " + std::string(300, 'x'));
            }
            item.set_timestampexpire(4000000000);
            list.emplace_back(std::move(item));
        }
        return list;
    };
    std::string watched;
    std::vector<uint32_t> writes;
    win32::testing::setWriteFaults([&](const std::string& path, uint32_t size) {
        if (path == watched) writes.push_back(size);
        return win32::testing::WriteFault{};
    });
    // Formatted by the worker, record by record.
    const std::string reference = dir_.file("reference.csv");
    watched = reference;
    ActionThreadTextFile worker(log_, textFileConfig(reference, 2), false);
    auto direct = items();
    ASSERT_EQ(worker.processItems(direct), kEnvelopes);
    const std::string expected = readFile(reference);
    const std::vector<uint32_t> referenceWrites = writes;
    ASSERT_GT(referenceWrites.size(), 1u) << "the pass must take more than one batch";

    // A worker behind (an item waits in its queue) has the items' text made ahead.
    auto ahead = [&](ActionThreadTextFile& action) {
        action.addItem(aheadWaiting());
        auto list = items();
        for (QueuedEnvelope& item : list) {
            action.prepareItem(item);
            EXPECT_NE(item.rendering(), nullptr);
        }
        return list;
    };
    const std::string path = dir_.file("ahead.csv");
    watched = path;
    writes.clear();
    ActionThreadTextFile action(log_, textFileConfig(path, 2), false);
    auto made = ahead(action);
    EXPECT_EQ(action.processItems(made), kEnvelopes);
    EXPECT_EQ(readFile(path), expected);
    EXPECT_EQ(writes, referenceWrites);
    win32::testing::setWriteFaults({});

    const std::string cut = dir_.file("cut.csv");
    ActionThreadTextFile shortOfRoom(log_, textFileConfig(cut, 2), false);
    auto queued = ahead(shortOfRoom);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto previous = ::signal(SIGXFSZ, SIG_IGN);
    const rlim_t limit = rlim_t(300) << 10;
    rlimit lowered = saved;
    lowered.rlim_cur = limit;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
    const int32_t delivered = shortOfRoom.processItems(queued);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, previous);
    const std::string text = readFile(cut);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n') << "the file ends with a whole record";
    EXPECT_EQ(expected.substr(0, text.size()), text);
    EXPECT_LT(size_t(limit) - text.size(), size_t(400)) << "every record that fitted whole stays";
    const size_t lines = size_t(std::count(text.begin(), text.end(), '\n'));
    EXPECT_EQ(size_t(delivered), lines / kRecords) << "an item counts once all its records are in";
    EXPECT_EQ(shortOfRoom.queueCount(), size_t(kEnvelopes - delivered + 1));
}

// The text made of an envelope right after its parse (renderAhead, on the thread that parsed it) is the text
// prepareItem would have made: the item takes it when it was made under the layout in use, leaves another
// action's text where it is, and after a change of settings makes its own again. An idle worker and legacy
// HTML get none, as with prepareItem.
TEST_F(TextFileActionTest, TextMadeAsAnEnvelopeWasParsedIsTakenOnlyUnderItsOwnLayout) {
    using dorvane::velmora::QueuedEnvelope;
    auto envelopes = aheadEnvelopes;
    auto waiting = aheadWaiting;
    struct Case {
        int32_t textType;
        const char* delimiter;  // for the action's settings; the reference always uses ","
        bool madeAhead;
    };
    for (const Case& c : {Case{0, ",", true}, Case{1, ",", false}, Case{2, ",", true}, Case{2, ";", true}}) {
        const std::string name = std::to_string(c.textType) + c.delimiter;
        SCOPED_TRACE(name);
        const std::string reference = dir_.file("reference-" + name);
        ActionThreadTextFile worker(log_, textFileConfig(reference, c.textType, ","), false);
        std::list<QueuedEnvelope> direct;
        for (PBData& e : envelopes()) direct.emplace_back(std::move(e));
        ASSERT_EQ(worker.processItems(direct), 2);

        const std::string path = dir_.file("parsed-" + name);
        ActionThreadTextFile action(log_, textFileConfig(path, c.textType, c.delimiter), false);
        ActionThreadTextFile other(log_, textFileConfig(dir_.file("other-" + name), c.textType), false);
        EXPECT_EQ(action.renderAhead(envelopes()[0], 100), nullptr) << "an idle worker formats for itself";
        action.addItem(waiting());  // not taken: the workers are behind
        other.addItem(waiting());
        std::vector<QueuedEnvelope::Renderings> made;
        std::list<QueuedEnvelope> items;
        for (PBData& e : envelopes()) {
            QueuedEnvelope::Renderings texts;
            for (ActionThreadTextFile* a : {&other, &action})
                if (auto text = a->renderAhead(e, e.ByteSizeLong())) texts.push_back(std::move(text));
            ASSERT_EQ(texts.size(), c.madeAhead ? 2u : 0u);
            made.push_back(std::move(texts));
            items.emplace_back(std::move(e));
        }
        // Settings that change the layout make the texts made under the old one stale.
        if (std::string(c.delimiter) != ",") {
            action.setConfig(textFileConfig(path, c.textType, ","));
            action.applyPendingSettings();
        }
        const bool stale = std::string(c.delimiter) != ",";
        size_t at = 0;
        for (QueuedEnvelope& item : items) {
            QueuedEnvelope::Renderings& texts = made[at++];
            const QueuedEnvelope::Rendering* own = c.madeAhead ? texts[1].get() : nullptr;
            action.prepareDecodedItem(item, texts);
            EXPECT_EQ(item.rendering() != nullptr, c.madeAhead) << "the worker is behind";
            if (!c.madeAhead) continue;
            EXPECT_NE(texts[0], nullptr) << "the other action's text stays";
            EXPECT_EQ(item.rendering() == own, !stale);
            EXPECT_EQ(texts[1] == nullptr, !stale);
        }
        EXPECT_EQ(action.processItems(items), 2);
        EXPECT_EQ(readFile(path), readFile(reference));
    }
}

// The file stays open from pass to pass while its name leads to it; a log rotation by another program
// (renamed away, removed, cut to nothing in place) and new settings are followed at the next pass: records go
// to the file at the name, a legacy HTML file made anew gets its head, and each record lands once. The debug
// log at level 3 shows each opening.
TEST_F(TextFileActionTest, TheFileStaysOpenAcrossPassesAndFollowsARotationByAnotherProgram) {
    ::setenv("VELMORA_HOME", dir_.path().c_str(), 1);
    dorvane::logging::loggingMode.fileLogging = true;
    dorvane::logging::loggingMode.consoleOutput = false;
    struct Case {
        const char* name;
        int32_t textType;
        std::function<void(const std::string& path)> rotate;  // what the other program does
        std::string rotatedTo;                                // where the earlier records are then
        size_t openings;  // for the pass after it: the same file cut in place stays open
    };
    const Case kCases[] = {
        {"renamed away", 2, [](const std::string& path) { std::filesystem::rename(path, path + ".1"); }, ".1",
         1},
        {"removed", 0, [](const std::string& path) { std::filesystem::remove(path); }, "", 1},
        {"cut in place", 0, [](const std::string& path) { std::filesystem::resize_file(path, 0); }, "", 0},
        {"html renamed away", 1, [](const std::string& path) { std::filesystem::rename(path, path + ".1"); },
         ".1", 1},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        dorvane::logging::LoggingFile log;
        ASSERT_TRUE(log.openDebugLog(c.name));
        log.setThreshold(3);
        const std::string folder = dir_.file(std::string("rotation-") + std::to_string(&c - kCases));
        std::filesystem::create_directories(folder);
        const std::string path = folder + "/events.log";
        auto config = textFileConfig(path, c.textType);
        config.tempDirectory = QString::fromStdString(folder);
        ActionThreadTextFile action(log, config, false);
        // Openings since the case began (the cases may share one debug log).
        log.drainQueue();
        const size_t openedBefore = occurrences(readFile(log.currentPath()), "Opening file");
        const auto opened = [&] {
            log.drainQueue();
            return occurrences(readFile(log.currentPath()), "Opening file") - openedBefore;
        };
        PBData one = envelope(1, {record(1, "Application", 1, "one")});
        PBData two = envelope(2, {record(1, "Application", 2, "two")});
        PBData three = envelope(3, {record(1, "Application", 3, "three")});
        PBData four = envelope(4, {record(1, "Application", 4, "four")});
        EXPECT_EQ(pass(action, {&one}), std::vector<bool>{true});
        EXPECT_EQ(pass(action, {&two}), std::vector<bool>{true});
        EXPECT_EQ(opened(), 1u) << "one opening for both passes";
        const std::string before = readFile(path);

        // The write note too is removed, by a cleaner of the temporary folder: the next write makes it again.
        const std::string note =
            folder + "/action_textfile_" + dorvane::uuidToString(config.uuid) + ".writing";
        ASSERT_TRUE(std::filesystem::exists(note));
        std::filesystem::remove(note);
        c.rotate(path);
        EXPECT_EQ(pass(action, {&three}), std::vector<bool>{true});
        EXPECT_TRUE(std::filesystem::exists(note));
        EXPECT_EQ(opened(), 1u + c.openings);
        const std::string after = readFile(path);
        EXPECT_EQ(occurrences(after, "three"), 1u);
        EXPECT_EQ(occurrences(after, "two"), 0u) << after;
        if (!c.rotatedTo.empty()) {
            EXPECT_EQ(readFile(path + c.rotatedTo), before);
        }
        if (c.textType == 1) {
            EXPECT_EQ(after.rfind(head_, 0), 0u) << "a new HTML file starts with its head";
        }

        // New settings (the same file, the note in another folder) open the file and the note again.
        std::filesystem::create_directories(folder + "/notes");
        config.tempDirectory = QString::fromStdString(folder + "/notes");
        action.setConfig(config);
        EXPECT_EQ(pass(action, {&four}), std::vector<bool>{true});
        EXPECT_EQ(opened(), 2u + c.openings);
        EXPECT_TRUE(
            std::filesystem::exists(folder + "/notes/" + std::filesystem::path(note).filename().string()));
        EXPECT_EQ(occurrences(readFile(path), "four"), 1u);
        log.close();
    }
}

TEST_F(TextFileActionTest, TheReplayProbeOpensTheFileWithoutWriting) {
    const std::string path = dir_.file("events.html");
    ActionThreadTextFile action(log_, textFileConfig(path, 1), false);
    action.beginBackupProcessing();
    ASSERT_TRUE(action.connect());
    action.disconnect();
    action.endBackupProcessing();
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(readFile(path), "");
}

namespace handed_over {

using dorvane::velmora::QueuedEnvelope;

std::list<QueuedEnvelope> queued(std::vector<PBData> envelopes) {
    std::list<QueuedEnvelope> list;
    for (PBData& e : envelopes) list.emplace_back(std::move(e));
    return list;
}

// The action with a polling interval of a minute: once started, its worker sleeps until an item or the stop
// wakes it, so a test knows that it is idle.
dorvane::velmora::configuration::ActionConfig idleWorkerConfig(const std::string& path, int32_t textType) {
    auto config = textFileConfig(path, textType);
    config.polling_interval = 60;
    return config;
}

// The threads that wrote to `path`, while it lives.
class Writers {
  public:
    explicit Writers(const std::string& path) {
        win32::testing::setWriteFaults([this, path](const std::string& written, uint32_t) {
            if (written == path) {
                std::lock_guard<std::mutex> guard(lock_);
                ids_.insert(std::this_thread::get_id());
            }
            return win32::testing::WriteFault{};
        });
    }
    ~Writers() { win32::testing::setWriteFaults({}); }
    bool includes(std::thread::id id) {
        std::lock_guard<std::mutex> guard(lock_);
        return ids_.count(id) != 0;
    }

  private:
    std::mutex lock_;
    std::set<std::thread::id> ids_;
};

}  // namespace handed_over

// A dispatch's items for an idle worker are written by the thread that hands them over, before addItems
// returns, and the file holds the bytes the worker would have written; legacy HTML, whose footer ends every
// pass, leaves its passes to the worker, which takes them at its interval's end (a second here).
TEST_F(TextFileActionTest, AnIdleWorkersItemsAreWrittenByTheThreadThatHandsThemOver) {
    using namespace handed_over;
    struct Case {
        int32_t textType;
        bool byCaller;
    };
    for (const Case& c : {Case{0, true}, Case{2, true}, Case{1, false}}) {
        SCOPED_TRACE(c.textType);
        const std::string reference = dir_.file("handed-reference-" + std::to_string(c.textType));
        ActionThreadTextFile worker(log_, textFileConfig(reference, c.textType), false);
        auto direct = queued(aheadEnvelopes());
        ASSERT_EQ(worker.processItems(direct), 2);
        const std::string expected = readFile(reference);

        const std::string path = dir_.file("handed-" + std::to_string(c.textType));
        auto config = idleWorkerConfig(path, c.textType);
        if (!c.byCaller) config.polling_interval = 1;
        ActionThreadTextFile action(log_, config, false);
        Writers writers(path);
        ASSERT_TRUE(action.startThreads());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the worker's first look is over
        // The thread that parses an envelope makes its text for the handing thread, which writes it.
        const PBData parsed = aheadEnvelopes()[0];
        EXPECT_EQ(action.renderAhead(parsed, parsed.ByteSizeLong()) != nullptr, c.byCaller);
        auto items = queued(aheadEnvelopes());
        action.addItems(items);
        EXPECT_TRUE(items.empty());
        if (c.byCaller) {
            EXPECT_EQ(readFile(path), expected) << "written before addItems returned";
            EXPECT_TRUE(action.holdsNoItems());
        }
        for (int i = 0; i < 10000 && occurrences(readFile(path), "four") == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(action.stopThreads());
        EXPECT_EQ(writers.includes(std::this_thread::get_id()), c.byCaller);
        if (c.byCaller) {
            EXPECT_EQ(readFile(path), expected);
        }
        EXPECT_EQ(occurrences(readFile(path), "four"), 1u);
    }
}

// While the worker holds items of its own (here: in the middle of its pass's write), a dispatch's items are
// queued behind them, never written past them; they follow in the file.
TEST_F(TextFileActionTest, ItemsForABusyWorkerAreQueuedBehindItsOwn) {
    using namespace handed_over;
    const std::string path = dir_.file("busy.txt");
    ActionThreadTextFile action(log_, idleWorkerConfig(path, 2), false);
    size_t queuedAtReturn = 0;
    std::string fileAtReturn;
    const std::string text = firstThenLate(action, path, [&](PBData late) {
        std::thread decoder([&] {
            std::list<QueuedEnvelope> items;
            items.emplace_back(std::move(late));
            action.addItems(items);
        });
        decoder.join();
        queuedAtReturn = action.queueCount();
        fileAtReturn = readFile(path);
    });
    EXPECT_EQ(queuedAtReturn, 1u);
    EXPECT_EQ(occurrences(fileAtReturn, "late"), 0u);
    EXPECT_EQ(occurrences(text, "first"), 1u);
    EXPECT_EQ(occurrences(text, "late"), 1u);
    EXPECT_LT(text.find("first"), text.find("late"));
}

// Two threads hand over envelopes one by one while the worker runs: some are written on their thread, some
// queued for the worker, and each thread's records are in the file once, in the order it handed them over.
TEST_F(TextFileActionTest, EachThreadsItemsKeepTheirOrderWhetherWrittenByItOrQueued) {
    using namespace handed_over;
    constexpr int kPerThread = 300;
    const std::string path = dir_.file("order.csv");
    ActionThreadTextFile action(log_, textFileConfig(path, 2), false);
    ASSERT_TRUE(action.startThreads());
    auto handOver = [&](char name) {
        for (int n = 0; n < kPerThread; ++n) {
            PBData e = envelope(
                n, {record(1, "Application", n, std::string(1, name) + "-" + std::to_string(n) + "-")});
            e.set_timestampexpire(4000000000);
            std::list<QueuedEnvelope> items;
            items.emplace_back(std::move(e));
            action.addItems(items);
        }
    };
    std::thread a(handOver, 'a');
    std::thread b(handOver, 'b');
    a.join();
    b.join();
    for (int i = 0; i < 10000 && occurrences(readFile(path), "\n") < 2 * kPerThread; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(action.stopThreads());
    const std::string text = readFile(path);
    for (const char name : {'a', 'b'}) {
        SCOPED_TRACE(name);
        size_t at = 0;
        for (int n = 0; n < kPerThread; ++n) {
            const std::string mark = std::string(1, name) + "-" + std::to_string(n) + "-";
            ASSERT_EQ(occurrences(text, mark), 1u) << mark;
            const size_t found = text.find(mark);
            ASSERT_GE(found, at) << mark << " comes before the record handed over before it";
            at = found;
        }
    }
}

// A pass on the handing thread that cannot write leaves the items queued for the worker, which tries them
// after its sleep, as after a failed pass of its own: the failure is logged once however many passes meet it
// (the same line at most once a minute), no pause of the action's own, and once the disk takes writes again
// the file holds every record once.
TEST_F(TextFileActionTest, AFailedPassOfTheHandingThreadLeavesTheItemsToTheWorkerAfterItsSleep) {
    using namespace handed_over;
    const std::string reference = dir_.file("failed-reference.txt");
    ActionThreadTextFile plain(log_, textFileConfig(reference, 0), false);
    PBData all = threeRecords();
    ASSERT_EQ(pass(plain, {&all}), std::vector<bool>{true});
    const std::string expected = readFile(reference);

    ::setenv("VELMORA_HOME", dir_.path().c_str(), 1);
    dorvane::logging::loggingMode.fileLogging = true;
    dorvane::logging::loggingMode.consoleOutput = false;
    dorvane::logging::LoggingFile log;
    ASSERT_TRUE(log.openDebugLog("handed-failure"));
    log.setThreshold(2);
    const std::string path = dir_.file("failed.txt");
    // A polling interval of 0: the worker tries again after 20 ms, doubling to 640 ms.
    ActionThreadTextFile action(log, textFileConfig(path, 0), false);
    std::atomic<bool> full{true};
    win32::testing::setWriteFaults([&](const std::string& written, uint32_t) {
        return written == path && full.load() ? win32::testing::WriteFault{0, win32::ERROR_DISK_FULL}
                                              : win32::testing::WriteFault{};
    });
    ASSERT_TRUE(action.startThreads());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    PBData envelope = threeRecords();
    envelope.set_timestampexpire(4000000000);
    std::list<QueuedEnvelope> items;
    items.emplace_back(std::move(envelope));
    action.addItems(items);
    EXPECT_EQ(action.queueCount(), 1u) << "the envelope waits for the worker";
    EXPECT_EQ(readFile(path), std::string());
    // Several of the worker's passes fail too.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    full = false;
    for (int i = 0; i < 10000 && readFile(path) != expected; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(action.stopThreads());
    win32::testing::setWriteFaults({});
    EXPECT_EQ(readFile(path), expected);
    log.drainQueue();
    const std::string debug = readFile(log.currentPath());
    EXPECT_EQ(
        occurrences(debug, "Delivery to action failed: \"Text file\" at " + path +
                               ": Unable to append data to file: There is not enough space on the disk."),
        1u)
        << debug;
    EXPECT_EQ(occurrences(debug, "next attempt in milliseconds"), 0u) << debug;
    log.close();
}

}  // namespace
