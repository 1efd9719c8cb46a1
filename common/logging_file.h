#pragma once
// The debug log: the process's one diagnostic trace, written to a pair of alternating files and/or printed.
//
// Lines. Every front end builds a message and calls log(level, function, message). A line whose level is
// above the threshold is dropped at once (it costs only the message's composition); otherwise it becomes
// "[2024.03.07 09:05:01][function] message" (local time of the call, from the clock seam; with an empty
// function "[2024.03.07 09:05:01] message") and a "\n". Levels: 1 error, 2 warning and life-cycle notes,
// 3 information, 4 detail, 5 trace.
//
// Life cycle.
//   Constructed: both outputs off, so every line is dropped; threshold 2; no file; writer not running.
//   openDebugLog: takes the two switches of `loggingMode` (both off turns console output on), sets the
//     threshold to 5 and the size limit to 150 MiB, opens "%VELMORA_HOME%/logs/vl_collector_svc_1.log" or
//     "_2.log" (creating the folders), starts the writer thread and writes the opening banner. Returns false
//     when file logging is on and no log file could be opened, or the writer could not be started.
//   close (also run by the destructor): writes the closing banner (no time stamp), stops the writer, writes
//     what is still queued and closes the file. Afterwards every log call is dropped safely, so the entry
//     point closes the global log after the last thread that may log has stopped or been given up, and
//     threads left running may still call it.
//
// Files. Lines are queued and written by the writer thread once a second, each batch written straight to
// the file (complete on disk up to the last pass). When the file in use has grown past the limit, the next
// line goes to the other file, truncated first; the header given to openDebugLog is queued again after
// every switch. Failures to open a file are silent: its lines are dropped; console output is unaffected.
// reopenFiles closes the file in use and opens it again by its path (a rotation that moved it away leaves
// a new file of the old name), its count becoming that file's size; the next line written says so.
//
// Threads: every front end may be called from any thread at any time; a caller only formats its line and
// holds the queue lock for one append (console output is one stdio call). openDebugLog, setThreshold and
// close belong to the owner (the entry point and the service's start-up).

#include <QString>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/log_levels.h"
#include "common/logging_worker_thread.h"

namespace dorvane::logging {

// The process-wide output switches, set by the program's entry point before the log is opened:
// service mode: file logging only; console mode: both.
struct LoggingMode {
    bool fileLogging = false;
    bool consoleOutput = true;
};
extern LoggingMode loggingMode;

class LoggingFile {
  public:
    LoggingFile();
    virtual ~LoggingFile();
    LoggingFile(const LoggingFile&) = delete;
    LoggingFile& operator=(const LoggingFile&) = delete;

    // See the life cycle above. `fileHeader` is written again at the top of each file after a switch.
    bool openDebugLog(const QString& fileHeader);
    void setThreshold(int level);
    int threshold() const { return threshold_.load(std::memory_order_relaxed); }
    void close();

    // The front ends. Numbers are written in signed decimal.
    void log(int level, std::string_view function, std::string_view message);
    // message + ": " + text
    void logText(int level, std::string_view function, std::string_view message, std::string_view text);
    // message + ": " + number
    void logNumber(int level, std::string_view function, std::string_view message, int32_t number);
    // message + ": " + text + ":" + number
    void logTextNumber(int level, std::string_view function, std::string_view message, std::string_view text,
                       int32_t number);
    // message + ": " + a + ":" + b
    void logTwoNumbers(int level, std::string_view function, std::string_view message, int32_t a, int32_t b);
    // message + ": " + number, at level 3
    void logInt64(std::string_view function, std::string_view message, int64_t number);
    // message + ": " + number + ":1024", at level 3
    void logSizeLimit(std::string_view function, std::string_view message, int64_t number);
    // message + ": " + number, at level 1 with an empty function
    void logErrorInt64(std::string_view message, int64_t number);
    // log() on the UTF-8 forms of function and message
    void logQString(int level, const QString& function, const QString& message);

    // Naming and opening the files (used by openDebugLog; public for tests). A base path ending in ".log"
    // (compared with case) loses that ending; the files are base + "_1.log" and base + "_2.log", with
    // %VARIABLES% expanded. Returns whether a file is open afterwards.
    bool openDebugLogFiles(const std::string& basePath);
    bool setFiles(const std::string& path1, const std::string& path2, int limitMiB);
    // The path of the file in use ("" before one is chosen).
    std::string currentPath() const;
    // See "Files" above; any thread. False when no file is open afterwards (or the log is closed).
    bool reopenFiles();
    // Writes what is queued now, as one pass of the writer (tests; the writer does this once a second).
    bool drainQueue();

    // The log opened last and not yet closed, for code that has no log of its own to report to (the
    // thread base). Meant for the process's one global log.
    static LoggingFile* current();

  private:
    // `line` without its line end; the call adds it.
    void writeLine(std::string& line);
    void writeLineUngated(std::string& line);
    void writeSessionBanner();
    void writeEndBanner();

    std::shared_ptr<LogFileState> fileState_;
    int limitMiB_ = 25;
    std::atomic<int> threshold_{2};
    std::atomic<bool> fileLogging_{false};
    std::atomic<bool> consoleOutput_{false};
    // close() sets closed_ and then waits until no call is inside writeLine.
    std::atomic<bool> closed_{false};
    std::atomic<int> inFlight_{0};
    // Heap-allocated so that a writer that would not stop can be kept alive after the log is gone.
    std::unique_ptr<LoggingWorkerThread> worker_;
};

}  // namespace dorvane::logging
