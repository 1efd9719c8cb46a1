#pragma once
// The debug log as an administrator reads it, for a test: opened in its file below VELMORA_HOME (which the
// test points at a folder of its own first) at `threshold`, without console output; text() holds every line
// logged so far. The output switches are put back when it goes.

#include <string>

#include "common/logging_file.h"
#include "tests/support/files.h"

namespace velmora_test {

class DebugLog {
  public:
    explicit DebugLog(int threshold, const char* header = "test") : saved_(dorvane::logging::loggingMode) {
        dorvane::logging::loggingMode.fileLogging = true;
        dorvane::logging::loggingMode.consoleOutput = false;
        opened_ = log_.openDebugLog(header);
        log_.setThreshold(threshold);
    }
    ~DebugLog() {
        log_.close();
        dorvane::logging::loggingMode = saved_;
    }
    DebugLog(const DebugLog&) = delete;
    DebugLog& operator=(const DebugLog&) = delete;

    bool opened() const { return opened_; }
    dorvane::logging::LoggingFile& log() { return log_; }
    // The file's lines once the writer has written what was queued.
    std::string text() {
        log_.drainQueue();
        return readFile(log_.currentPath());
    }

  private:
    dorvane::logging::LoggingMode saved_;
    dorvane::logging::LoggingFile log_;
    bool opened_ = false;
};

}  // namespace velmora_test
