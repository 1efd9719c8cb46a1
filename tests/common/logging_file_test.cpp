/*
 * Tests LoggingFile, the debug log. The cases cover the opening and closing banners, each front
 * end's line format, the level threshold, the file and console switches in the global loggingMode,
 * file names taken from a base path, and a pair of files that alternate at a size limit. Lines are
 * queued and written by a writer thread, so tests either force a pass with drainQueue() or poll
 * the files. close() or the destructor writes the closing banner. Each test's home is a temporary
 * folder, and the fixture restores loggingMode afterwards.
 */
#include "common/logging_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/clock.h"
#include "platform/win32/computer.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace {

using dorvane::logging::LoggingFile;
using dorvane::logging::loggingMode;
using velmora_test::TempDir;

using velmora_test::readFile;
using velmora_test::writeFile;

// Splits on '\n' and drops the line ends; a final line end adds no empty element.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

// The 58 '=' rule framing the banners, with a timestamp at the start and without one at the end.
const std::string kRule(58, '=');

class DebugLog : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("VELMORA_HOME", home_.path().c_str(), 1);
        // loggingMode is process-wide, so each test's setting is undone in TearDown.
        saved_ = loggingMode;
    }
    void TearDown() override { loggingMode = saved_; }

    std::string file1() const { return home_.file("logs/vl_collector_svc_1.log"); }

    TempDir home_;
    // The banner shows the computer's full name in lower case, so "WS01.Example.ORG" appears as
    // "ws01.example.org".
    win32::ScopedComputerNames names_{{"WS01", "WS01.Example.ORG"}};

  private:
    dorvane::logging::LoggingMode saved_;
};

int64_t utcSeconds(int year, int month, int day, int hour, int minute, int second) {
    std::tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    return timegm(&fields);
}

// Each line is the timestamp, then "[function]" or one space when the function is empty, then the
// message. Values follow ": ", joined by ':', as in "Pair: 1:-2". logSizeLimit appends ":1024"
// after its value.
TEST_F(DebugLog, LinesBannersAndEveryFrontEnd) {
    win32::ManualClock clock(utcSeconds(2024, 3, 7, 9, 5, 1));
    clock.setUtcOffset(0);
    win32::ScopedClock useClock(clock);
    // The pair is {file logging, console output}.
    loggingMode = {true, false};
    const std::string ts = "[2024.03.07 09:05:01]";
    {
        LoggingFile log;
        ASSERT_TRUE(log.openDebugLog(QString()));
        log.log(3, "dorvane::velmora::collector::ActionThread::doWork", "Starting thread for action");
        log.log(2, "", "Initialized");
        log.logText(3, "f", "Config updated", "abc");
        log.logNumber(3, "f", "Count", -42);
        log.logTextNumber(4, "f", "Dispatch sequence nr", "host1", 7);
        log.logTwoNumbers(5, "f", "Pair", 1, -2);
        log.logInt64("f", "Big", 9000000000LL);
        log.logSizeLimit("f", "Limit", 42);
        log.logErrorInt64("Failure", -1);
        log.logQString(3, QString::fromUtf8("f::Größe"), QString::fromUtf8("Grüße 日本"));
    }  // the destructor closes the log
    const std::vector<std::string> expected = {
        ts + " " + kRule,
        ts + " Session Log Start",
        ts + " ws01.example.org",
        ts + " " + kRule,
        ts + "[dorvane::velmora::collector::ActionThread::doWork] Starting thread for action",
        ts + " Initialized",
        ts + "[f] Config updated: abc",
        ts + "[f] Count: -42",
        ts + "[f] Dispatch sequence nr: host1:7",
        ts + "[f] Pair: 1:-2",
        ts + "[f] Big: 9000000000",
        ts + "[f] Limit: 42:1024",
        ts + " Failure: -1",
        ts + "[f::Größe] Grüße 日本",
        kRule,
        "Session Log End",
        kRule,
    };
    EXPECT_EQ(lines(readFile(file1())), expected);
}

// A line is written when its level is at or below the threshold. With threshold 3, level 3 is kept
// and level 4 dropped.
TEST_F(DebugLog, ThresholdKeepsLevelsUpToItAndDropsTheRest) {
    struct Case {
        int threshold;
        int level;
        bool written;
    };
    const Case cases[] = {{5, 1, true}, {5, 5, true},  {3, 3, true}, {3, 4, false},
                          {2, 2, true}, {2, 3, false}, {1, 1, true}, {1, 2, false}};
    loggingMode = {true, false};
    LoggingFile log;
    ASSERT_TRUE(log.openDebugLog(QString()));
    for (const auto& c : cases) {
        log.setThreshold(c.threshold);
        // Writing threshold*10+level makes each case's line unique, for example 34 for threshold 3
        // and level 4.
        log.logNumber(c.level, "t", "case", c.threshold * 10 + c.level);
    }
    log.setThreshold(2);
    log.logInt64("t", "level three", 1);  // logInt64 always writes at level 3
    log.close();
    const std::string text = readFile(file1());
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "threshold " << c.threshold << ", level " << c.level);
        const std::string line = "[t] case: " + std::to_string(c.threshold * 10 + c.level) + "\n";
        EXPECT_EQ(text.find(line) != std::string::npos, c.written);
    }
    EXPECT_EQ(text.find("level three"), std::string::npos);
}

// Calls made before openDebugLog neither print nor wait in a queue for the file. The default
// threshold is 2.
TEST_F(DebugLog, NothingIsWrittenOrPrintedBeforeTheLogIsOpened) {
    loggingMode = {true, true};
    LoggingFile log;
    testing::internal::CaptureStdout();
    log.log(1, "early", "too early");
    log.logErrorInt64("too early as well", 1);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, "");
    EXPECT_EQ(log.threshold(), 2);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(log.openDebugLog(QString()));
    log.close();
    // Throws away the banner printed on opening.
    testing::internal::GetCapturedStdout();
    const std::string text = readFile(file1());
    EXPECT_EQ(text.find("too early"), std::string::npos);
    EXPECT_NE(text.find("Session Log Start"), std::string::npos);
}

// The last case shows that both switches off is treated as console only.
TEST_F(DebugLog, ModeSwitchesChooseFileAndConsole) {
    struct Case {
        const char* name;
        bool fileLogging;
        bool consoleOutput;
        bool toFile;
        bool toConsole;
    };
    const Case cases[] = {
        {"service mode", true, false, true, false},
        {"console mode", true, true, true, true},
        {"console only", false, true, false, true},
        {"both off turns the console on", false, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the logs folder makes each case's file check see only that case's output.
        std::filesystem::remove_all(home_.path() / "logs");
        loggingMode = {c.fileLogging, c.consoleOutput};
        testing::internal::CaptureStdout();
        {
            LoggingFile log;
            EXPECT_TRUE(log.openDebugLog(QString()));
            log.log(3, "m", "the line");
        }
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(printed.find("[m] the line\n") != std::string::npos, c.toConsole) << printed;
        EXPECT_EQ(readFile(file1()).find("[m] the line\n") != std::string::npos, c.toFile);
        if (c.toConsole) {
            EXPECT_NE(printed.find("\nSession Log End\n"), std::string::npos);
        }
    }
}

TEST_F(DebugLog, FileNamesComeFromTheBasePath) {
    struct Case {
        const char* base;
        const char* first;
        const char* second;
    };
    // A lowercase ".log" ending is replaced by "_N.log". Any other name, ".LOG" included, gets
    // "_N.log" appended, and missing folders are created.
    const Case cases[] = {
        {"x/trace.log", "x/trace_1.log", "x/trace_2.log"},
        {"x/trace.LOG", "x/trace.LOG_1.log", "x/trace.LOG_2.log"},
        {"x/trace", "x/trace_1.log", "x/trace_2.log"},
        {"deep/er/still/trace", "deep/er/still/trace_1.log", "deep/er/still/trace_2.log"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        LoggingFile log;
        EXPECT_TRUE(log.openDebugLogFiles(std::string("%VELMORA_HOME%/") + c.base));
        EXPECT_EQ(log.currentPath(), home_.file(c.first));
        EXPECT_TRUE(std::filesystem::exists(home_.file(c.first)));  // the folders were created
    }
}

// A home whose name holds a %NAME% that is set: the log's path is expanded once, so the files and their
// folders are made in the home, and nothing in the folder the name would expand to.
TEST_F(DebugLog, AnEnvironmentNameInTheHomesNameStaysAName) {
    ::setenv("VT_LOG_HOME_NAME", "expanded", 1);
    ::setenv("VELMORA_HOME", home_.file("named-%VT_LOG_HOME_NAME%").c_str(), 1);
    {
        LoggingFile log;
        EXPECT_TRUE(log.openDebugLogFiles("%VELMORA_HOME%/logs/trace"));
        EXPECT_EQ(log.currentPath(), home_.file("named-%VT_LOG_HOME_NAME%/logs/trace_1.log"));
    }
    EXPECT_TRUE(std::filesystem::exists(home_.file("named-%VT_LOG_HOME_NAME%/logs/trace_1.log")));
    EXPECT_FALSE(std::filesystem::exists(home_.file("named-expanded")));
    ::unsetenv("VT_LOG_HOME_NAME");
}

// A plain file where the installation folder should be makes the log folder impossible to create.
// With file logging on, opening fails and later calls are dropped; with the file off, opening
// succeeds.
TEST_F(DebugLog, OpeningFailsWhenFileLoggingHasNoFile) {
    writeFile(home_.file("plain"), "a file where the installation folder should be");
    ::setenv("VELMORA_HOME", home_.file("plain/home").c_str(), 1);
    {
        loggingMode = {true, false};
        LoggingFile log;
        EXPECT_FALSE(log.openDebugLog(QString()));
        log.log(1, "f", "dropped, not kept");
    }
    {
        loggingMode = {false, true};
        testing::internal::CaptureStdout();
        LoggingFile log;
        EXPECT_TRUE(log.openDebugLog(QString()));  // no file is wanted
        log.close();
        testing::internal::GetCapturedStdout();
    }
}

// A line of exactly `length` bytes with its line end, at level 1 and without a function.
std::string padded(const std::string& tag, size_t length) {
    // The 22-byte timestamp prefix plus the tag and the line end leave the rest to dots. For
    // length 100 and tag "one", that is 100-22-1-3 = 74 dots.
    const size_t prefix = std::string("[2024.03.07 09:05:01] ").size();
    return tag + std::string(length - prefix - 1 - tag.size(), '.');
}

class DebugLogFiles : public DebugLog {
  protected:
    void SetUp() override {
        DebugLog::SetUp();
        // Every test in this group writes to files only.
        loggingMode = {true, false};
        path1_ = home_.file("a_1.log");
        path2_ = home_.file("a_2.log");
    }
    // Opens the log (its banner goes to the default file) and then moves it to the test's pair of files.
    void open(LoggingFile& log, const QString& header) {
        ASSERT_TRUE(log.openDebugLog(header));
        // Draining writes the banner to the default file before setFiles moves the log. The tests
        // treat the limit that setFiles leaves as kLimit.
        log.drainQueue();
        ASSERT_TRUE(log.setFiles(path1_, path2_, 1));
    }
    std::string path1_;
    std::string path2_;
    static constexpr int64_t kLimit = 1 << 20;  // 1 MiB
};

TEST_F(DebugLogFiles, SwitchesToTheOtherFileTruncatedOnTheFirstLineOverTheLimit) {
    // The file starts 11 bytes short of the limit, so A, which is far longer, takes the count past
    // it. B then opens the other file, truncated.
    const std::string prefill = std::string(kLimit - 11, 'p') + "\n";
    writeFile(path1_, prefill);
    writeFile(path2_, "old content\n");
    LoggingFile log;
    open(log, QString("HEADER\n"));
    EXPECT_EQ(log.currentPath(), path1_);
    log.log(1, "", "A pushes the count over the limit");
    log.log(1, "", "B is the first line of the other file");
    log.log(1, "", "C follows");
    log.drainQueue();
    EXPECT_EQ(log.currentPath(), path2_);
    log.close();

    const std::string first = readFile(path1_);
    ASSERT_GT(first.size(), prefill.size());
    EXPECT_EQ(first.substr(0, prefill.size()), prefill);
    EXPECT_EQ(lines(first.substr(prefill.size())).size(), 1u);
    EXPECT_NE(first.find("] A pushes the count over the limit\n", prefill.size()), std::string::npos);
    // Truncated first; the header follows the lines that were waiting at the switch.
    const std::vector<std::string> second = lines(readFile(path2_));
    // The second file holds B, C, HEADER, a rule, "Session Log End" and a rule.
    ASSERT_EQ(second.size(), 6u);
    EXPECT_NE(second[0].find("] B is the first line of the other file"), std::string::npos);
    EXPECT_NE(second[1].find("] C follows"), std::string::npos);
    EXPECT_EQ(second[2], "HEADER");
    EXPECT_EQ(second[4], "Session Log End");
}

TEST_F(DebugLogFiles, EachLineCountsItsLengthPlusOne) {
    win32::ManualClock clock(utcSeconds(2024, 3, 7, 9, 5, 1));
    clock.setUtcOffset(0);
    win32::ScopedClock useClock(clock);
    for (const bool overByOne : {true, false}) {
        SCOPED_TRACE(overByOne ? "two 100-byte lines count 202" : "one byte less");
        // Two lines of 100 bytes count 202: with 201 bytes of room the count ends one over the limit and the
        // third line switches; with 202 bytes of room it ends at the limit and the third line stays.
        writeFile(path1_, std::string(kLimit - (overByOne ? 201 : 202), 'p'));
        std::filesystem::remove(path2_);
        LoggingFile log;
        open(log, QString());
        // Each 100-byte line counts 101, so the two count 202, as the comment above works out.
        log.log(1, "", padded("one", 100));
        log.log(1, "", padded("two", 100));
        log.log(1, "", "three");
        log.drainQueue();
        EXPECT_EQ(readFile(path1_).find("] three") != std::string::npos, !overByOne);
        EXPECT_EQ(readFile(path2_).find("] three") != std::string::npos, overByOne);
    }
}

// At start the first file is already over the limit, so the log opens the second and appends to
// it.
TEST_F(DebugLogFiles, StartChoosesTheSecondFileWhenTheFirstIsOverTheLimit) {
    writeFile(path1_, std::string(kLimit + 1, 'p'));
    writeFile(path2_, "kept\n");
    LoggingFile log;
    open(log, QString());
    EXPECT_EQ(log.currentPath(), path2_);
    log.log(1, "", "appended");
    log.drainQueue();
    const std::vector<std::string> second = lines(readFile(path2_));
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[0], "kept");  // appended to, not truncated
    EXPECT_NE(second[1].find("] appended"), std::string::npos);
}

TEST_F(DebugLogFiles, WhenBothAreOverTheLimitTheFirstLineSwitchesBackAndTruncates) {
    writeFile(path1_, std::string(kLimit + 1, 'p'));
    writeFile(path2_, std::string(kLimit + 1, 'q'));
    LoggingFile log;
    open(log, QString());  // an empty header: its entry writes nothing
    EXPECT_EQ(log.currentPath(), path2_);
    log.log(1, "", "first line");
    log.drainQueue();
    // The first line takes the second file further over the limit. The log switches back and
    // truncates the first, while the second keeps its kLimit+1 bytes.
    EXPECT_EQ(log.currentPath(), path1_);
    const std::vector<std::string> first = lines(readFile(path1_));
    ASSERT_EQ(first.size(), 1u);
    EXPECT_NE(first[0].find("] first line"), std::string::npos);
    EXPECT_EQ(readFile(path2_).size(), static_cast<size_t>(kLimit + 1));
}

// The writer thread on its own (no pass forced by the test) switches to the other file at the limit: a log
// that grows past its limit ends up in both files, each line once and in order.
TEST_F(DebugLogFiles, TheWriterSwitchesFilesAtTheLimitOnItsOwn) {
    LoggingFile log;
    open(log, QString("HEADER\n"));
    const std::string filler(1000, 'f');
    // About 1.5 MB of lines, enough to pass the 1 MiB limit once without reaching it again in the
    // second file.
    constexpr int kLines = 1500;  // about 1.5 MiB of lines of about 1 KiB
    for (int i = 0; i < kLines; ++i) log.logNumber(1, "", filler, i);
    const auto written = [&] {
        const std::string both = readFile(path1_) + readFile(path2_);
        return both.find(filler + ": " + std::to_string(kLines - 1) + "\n") != std::string::npos;
    };
    // Polls for up to 20 seconds until the last numbered line shows up in either file, with no
    // drainQueue call.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!written() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(written());
    EXPECT_EQ(log.currentPath(), path2_);
    log.close();

    const std::string first = readFile(path1_);
    // The count that decides the switch grows by each line's length plus one.
    EXPECT_GT(first.size() + lines(first).size(), static_cast<size_t>(kLimit));
    EXPECT_LT(first.size(), static_cast<size_t>(kLimit) + filler.size() + 64);
    // Reading the first file and then the second must give the numbers 0 to 1499, each once and in
    // order.
    int next = 0;
    for (const std::string& path : {path1_, path2_}) {
        for (const std::string& line : lines(readFile(path))) {
            const size_t at = line.find(filler + ": ");
            if (at == std::string::npos) continue;
            ASSERT_EQ(line.substr(at + filler.size() + 2), std::to_string(next)) << path;
            ++next;
        }
    }
    EXPECT_EQ(next, kLines);
    // The header is written into the second file when the log switches to it.
    EXPECT_NE(readFile(path2_).find("\nHEADER\n"), std::string::npos);
}

// A rotation moves the file in use away; the reopen that follows (SIGHUP) starts a new file of the same name,
// counted from its own size: a moved file that was near the limit makes no switch.
TEST_F(DebugLogFiles, ReopeningAfterTheFileWasMovedGoesOnInANewFileOfTheSameName) {
    const std::string prefill = std::string(kLimit - 11, 'p') + "\n";
    writeFile(path1_, prefill);
    LoggingFile log;
    open(log, QString("HEADER\n"));
    log.log(1, "", "before the rotation");
    log.drainQueue();
    std::filesystem::rename(path1_, path1_ + ".1");
    // reopenFiles opens a new file at path1_ and starts counting from its own size of zero. It
    // writes one line naming the path, and no switch to path2_ follows.
    EXPECT_TRUE(log.reopenFiles());
    log.log(1, "", "after the rotation");
    log.drainQueue();
    EXPECT_EQ(log.currentPath(), path1_);
    EXPECT_FALSE(std::filesystem::exists(path2_));
    const std::string moved = readFile(path1_ + ".1");
    EXPECT_EQ(moved.substr(0, prefill.size()), prefill);
    EXPECT_EQ(lines(moved.substr(prefill.size())).size(), 1u);
    const std::vector<std::string> fresh = lines(readFile(path1_));
    ASSERT_EQ(fresh.size(), 2u);
    EXPECT_NE(fresh[0].find("][dorvane::logging::LoggingFile::reopenFiles] Log file reopened: " + path1_),
              std::string::npos);
    EXPECT_NE(fresh[1].find("] after the rotation"), std::string::npos);
    log.close();
    // After close there is nothing to reopen, so the call fails.
    EXPECT_FALSE(log.reopenFiles());
}

// Eight threads log 5000 numbered lines each. Every line must match the full format, since a torn
// line would not, and each thread's numbers must run 0 to 4999 in order.
TEST_F(DebugLog, ManyThreadsLoggingAtOnceLoseAndTearNoLine) {
    loggingMode = {true, false};
    constexpr int kThreads = 8;
    constexpr int kLines = 5000;
    {
        LoggingFile log;
        ASSERT_TRUE(log.openDebugLog(QString()));
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&log, t] {
                for (int i = 0; i < kLines; ++i) log.logTwoNumbers(3, "worker", "line", t, i);
            });
        }
        for (auto& thread : threads) thread.join();
    }
    const std::regex format(R"(\[\d{4}\.\d{2}\.\d{2} \d{2}:\d{2}:\d{2}\]\[worker\] line: (\d+):(\d+))");
    std::map<int, int> next;  // per thread, the number of its next line: order kept, none lost or doubled
    int count = 0;
    for (const std::string& line : lines(readFile(file1()))) {
        if (line.find("[worker]") == std::string::npos) continue;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, format)) << line;
        const int t = std::stoi(m[1]);
        const int i = std::stoi(m[2]);
        ASSERT_EQ(i, next[t]) << "thread " << t;
        next[t] = i + 1;
        ++count;
    }
    EXPECT_EQ(count, kThreads * kLines);
}

// Threads keep logging while close() runs. After it, current() is null, the file stops growing,
// and the closing banner stays last in both the file and the console.
TEST_F(DebugLog, AfterCloseLogCallsAreDroppedSafelyEvenFromRunningThreads) {
    loggingMode = {true, true};
    auto log = std::make_unique<LoggingFile>();
    testing::internal::CaptureStdout();
    ASSERT_TRUE(log->openDebugLog(QString()));
    std::atomic<bool> go{true};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            while (go) log->log(3, "busy", "still logging");
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    log->close();
    EXPECT_EQ(LoggingFile::current(), nullptr);
    const size_t sizeAtClose = readFile(file1()).size();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the threads keep calling into a closed log
    go = false;
    for (auto& thread : threads) thread.join();
    // A call on the closed but still existing object is dropped.
    log->log(1, "late", "after close");
    const std::string printed = testing::internal::GetCapturedStdout();
    // The object is destroyed only after every thread has joined; destroying a closed log adds
    // nothing to the file.
    log.reset();

    const std::string text = readFile(file1());
    EXPECT_EQ(text.size(), sizeAtClose);
    EXPECT_EQ(text.find("after close"), std::string::npos);
    EXPECT_EQ(printed.find("after close"), std::string::npos);
    // The closing banner is the end of the file and of the console output: nothing got in after it.
    const std::string end = kRule + "\nSession Log End\n" + kRule + "\n";
    EXPECT_EQ(text.substr(text.size() - end.size()), end);
    EXPECT_EQ(printed.substr(printed.size() - end.size()), end);
}

}  // namespace
