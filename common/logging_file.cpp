/*
 * Formats debug lines and routes each one to stdout, to the writer thread's queue, or to both,
 * according to two switches that openDebugLog copies from loggingMode. Every front end composes
 * its message and calls log(), which stamps the time and the function and then hands the line to
 * writeLine. writeLine and reopenFiles raise inFlight_ around their work, so close can set
 * closed_, wait for the count to reach zero, and only then stop the writer and close the file. The
 * file pair and the writer are shared through fileState_. currentLog publishes the open log to
 * code that has none of its own.
 */
#include "common/logging_file.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <thread>

#include "common/global_constants.h"
#include "common/network_helpers.h"
#include "common/parent_path.h"
#include "common/string_helpers.h"
#include "platform/win32/clock.h"

namespace dorvane::logging {

// openDebugLog reads this only while it runs. Changing it later does not affect a log that is
// already open.
LoggingMode loggingMode;

namespace {

// openDebugLog sets this, and close clears it only while it still points at the closing log, so
// closing an older log never clears a newer one.
std::atomic<LoggingFile*> currentLog{nullptr};

// A constant, not a std::string: a global log that is closed by its destructor at exit may outlive a string
// of this file.
constexpr const char kBannerRule[] = "==========================================================";

// "[2024.03.07 09:05:01]": the local date and time of the call.
void appendTimestamp(std::string& line) {
    std::tm fields{};
    win32::localTime(win32::time64(), fields);
    char text[48];
    const int n =
        std::snprintf(text, sizeof text, "[%d.%.2d.%.2d %.2d:%.2d:%.2d]", fields.tm_year + 1900,
                      fields.tm_mon + 1, fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec);
    // snprintf returns the length it wanted, or a negative value on error. The clamp keeps the
    // append inside the buffer: a negative value appends nothing, and an overlong result appends
    // at most 47 characters. A normal stamp is 21.
    line.append(text, static_cast<size_t>(std::clamp(n, 0, static_cast<int>(sizeof text) - 1)));
}

// For example, withNumber("Port", ": ", "80") gives "Port: 80".
std::string withNumber(std::string_view message, std::string_view separator, const std::string& number) {
    std::string text(message);
    text += separator;
    text += number;
    return text;
}

}  // namespace

// fileState_ is declared before worker_, so it already exists when the writer receives its share.
LoggingFile::LoggingFile()
    : fileState_(std::make_shared<LogFileState>()), worker_(new LoggingWorkerThread(fileState_)) {}

// close is idempotent, so destroying a log that was already closed does nothing more.
LoggingFile::~LoggingFile() { close(); }

// The acquire load pairs with the release store in openDebugLog, so a caller sees a log whose
// switches are already set.
LoggingFile* LoggingFile::current() { return currentLog.load(std::memory_order_acquire); }

bool LoggingFile::openDebugLog(const QString& fileHeader) {
    // A log cannot be opened again once it has been closed.
    if (closed_) return false;
    bool fileLogging = loggingMode.fileLogging;
    // With both switches off, console output is forced on, so lines are never silently lost.
    const bool consoleOutput = loggingMode.consoleOutput || !fileLogging;
    threshold_ = 5;
    bool filesOpen = true;
    if (fileLogging) {
        limitMiB_ = 150;
        filesOpen = openDebugLogFiles(qstringToUtf8(debugLogBasePath));
    }
    worker_->setFileHeader(qstringToUtf8(fileHeader));
    // The writer is started only if it is not already running, so a second open does not start it
    // again.
    const bool writerRunning = worker_->isRunning() || worker_->start();
    // Without a writer nothing would ever take lines off the queue: keep them off it.
    if (!writerRunning) fileLogging = false;
    fileLogging_ = fileLogging;
    consoleOutput_ = consoleOutput;
    currentLog.store(this, std::memory_order_release);
    writeSessionBanner();
    // The result follows the requested mode, not the local copy: file logging that was never asked
    // for counts as success.
    return !loggingMode.fileLogging || (filesOpen && writerRunning);
}

void LoggingFile::setThreshold(int level) { threshold_.store(level, std::memory_order_relaxed); }

void LoggingFile::close() {
    // exchange lets only the first caller through. Later calls return at once.
    if (closed_.exchange(true)) return;
    LoggingFile* self = this;
    currentLog.compare_exchange_strong(self, nullptr);
    while (inFlight_.load() != 0) std::this_thread::yield();

    // closed_ is already set, so this banner bypasses the writeLine gate, and it gets no time
    // stamp.
    writeEndBanner();
    // The file is closed only after destroying the worker has written the remaining queue.
    if (worker_->stopWriter()) {
        worker_.reset();  // writes what is still queued
        fileState_->closeFile();
    } else {
        // The writer would not stop: it keeps the queue and, through its share, the file; it is never freed.
        worker_.reset();
    }
    // With both switches off, any later log() returns before composing anything.
    fileLogging_ = false;
    consoleOutput_ = false;
}

void LoggingFile::log(int level, std::string_view function, std::string_view message) {
    if (level > threshold_.load(std::memory_order_relaxed)) return;
    if (!fileLogging_.load(std::memory_order_relaxed) && !consoleOutput_.load(std::memory_order_relaxed))
        return;
    // Composed in a buffer of the calling thread's own, so that a call allocates nothing once it has grown.
    thread_local std::string line;
    // Clearing keeps the buffer's capacity for the next call on this thread.
    line.clear();
    appendTimestamp(line);
    // An empty function leaves out the brackets, as in "[2024.03.07 09:05:01] message".
    if (!function.empty()) {
        line += '[';
        line += function;
        line += ']';
    }
    line += ' ';
    line += message;
    writeLine(line);
}

void LoggingFile::logText(int level, std::string_view function, std::string_view message,
                          std::string_view text) {
    // The threshold is checked first so a dropped line builds no string. log() checks it again.
    if (level > threshold()) return;
    std::string full(message);
    full += ": ";
    full += text;
    log(level, function, full);
}

void LoggingFile::logNumber(int level, std::string_view function, std::string_view message, int32_t number) {
    if (level > threshold()) return;
    log(level, function, withNumber(message, ": ", intToString(number)));
}

void LoggingFile::logTextNumber(int level, std::string_view function, std::string_view message,
                                std::string_view text, int32_t number) {
    if (level > threshold()) return;
    std::string full(message);
    full += ": ";
    full += text;
    // For example, message "Read", text "disk" and number 3 give "Read: disk:3".
    log(level, function, withNumber(full, ":", intToString(number)));
}

void LoggingFile::logTwoNumbers(int level, std::string_view function, std::string_view message, int32_t a,
                                int32_t b) {
    if (level > threshold()) return;
    // For example, "Range" with 1 and 2 gives "Range: 1:2".
    log(level, function, withNumber(withNumber(message, ": ", intToString(a)), ":", intToString(b)));
}

void LoggingFile::logInt64(std::string_view function, std::string_view message, int64_t number) {
    if (3 > threshold()) return;
    log(kLogInfo, function, withNumber(message, ": ", int64ToString(number)));
}

void LoggingFile::logSizeLimit(std::string_view function, std::string_view message, int64_t number) {
    if (3 > threshold()) return;
    log(kLogInfo, function,
        withNumber(withNumber(message, ": ", int64ToString(number)), ":", intToString(1024)));
}

void LoggingFile::logErrorInt64(std::string_view message, int64_t number) {
    if (1 > threshold()) return;
    log(kLogError, "", withNumber(message, ": ", int64ToString(number)));
}

void LoggingFile::logQString(int level, const QString& function, const QString& message) {
    if (level > threshold()) return;
    log(level, qstringToUtf8(function), qstringToUtf8(message));
}

bool LoggingFile::openDebugLogFiles(const std::string& basePath) {
    std::string base = basePath;
    // For example, "C:/x/app.log" becomes "C:/x/app_1.log" and "C:/x/app_2.log", while "app.LOG"
    // keeps its ending and becomes "app.LOG_1.log".
    if (base.size() >= 4 && base.compare(base.size() - 4, 4, ".log") == 0) base.resize(base.size() - 4);
    const std::string path1 = expandEnvironmentA(base + "_1" + ".log");
    const std::string path2 = expandEnvironmentA(base + "_2" + ".log");
    // Both paths share the same base, so creating path1's folder serves both.
    createParentDirectory(path1);
    return setFiles(path1, path2, limitMiB_);
}

bool LoggingFile::setFiles(const std::string& path1, const std::string& path2, int limitMiB) {
    return fileState_->setFiles(path1, path2, limitMiB);
}

std::string LoggingFile::currentPath() const {
    // The writer changes currentPath_ under the same lock when it switches files.
    win32::CriticalSectionLock lock(&fileState_->fileLock_);
    return fileState_->currentPath_;
}

bool LoggingFile::reopenFiles() {
    // The count is raised before closed_ is checked, so close waits for this call as well.
    inFlight_.fetch_add(1);
    bool open = false;
    if (!closed_.load() && fileLogging_.load()) {
        open = fileState_->reopen() != nullptr;
        log(kLogWarning, "dorvane::logging::LoggingFile::reopenFiles", "Log file reopened: " + currentPath());
    }
    inFlight_.fetch_sub(1);
    return open;
}

// worker_ is null after close, which makes this return false.
bool LoggingFile::drainQueue() { return worker_ != nullptr && worker_->drainQueue(); }

void LoggingFile::writeLine(std::string& line) {
    // Raising the count before checking closed_ means close either waits for this call or this
    // call sees the log as closed.
    inFlight_.fetch_add(1);
    if (!closed_.load()) writeLineUngated(line);
    inFlight_.fetch_sub(1);
}

void LoggingFile::writeLineUngated(std::string& line) {
    line += '\n';
    const bool console = consoleOutput_.load(std::memory_order_relaxed);
    if (console) std::fputs(line.c_str(), stdout);
    // Only lines that reach this point are queued. The disk write happens later, on the writer
    // thread.
    if (fileLogging_.load(std::memory_order_relaxed)) worker_->enqueue(line);
}

void LoggingFile::writeSessionBanner() {
    // These lines use the error level, so the banner appears at any threshold that lets errors
    // through.
    log(kLogError, "", kBannerRule);
    log(kLogError, "", "Session Log Start");
    log(kLogError, "", getComputerName(true));
    log(kLogError, "", kBannerRule);
}

void LoggingFile::writeEndBanner() {
    // The closing banner goes through writeLineUngated because closed_ is already set by the time
    // close writes it.
    for (const char* text : {kBannerRule, "Session Log End", kBannerRule}) {
        std::string line(text);
        writeLineUngated(line);
    }
}

}  // namespace dorvane::logging
