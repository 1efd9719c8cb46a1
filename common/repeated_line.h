#pragma once
// A failure line that a retry meets on every pass while its cause lasts (a target that stays down, a backup
// file that cannot be opened): the same line is written at most once per kIntervalMs of the clock seam's
// ticks; the passes that meet it meanwhile are counted, and the next one written says how many were left out
// since. Another line is written at once (and starts the count afresh), so a change of cause is never hidden.
// One object per kind of line that repeats, kept beside what it limits. Not thread-safe: the owner calls it
// under its own lock.

#include <cstdint>
#include <string>
#include <string_view>

namespace dorvane::logging {

class LoggingFile;

class RepeatedLine {
  public:
    static constexpr uint64_t kIntervalMs = 60000;

    // log.logText(level, function, message, text), unless the same message and text were written less than
    // kIntervalMs ago: then it is only counted, and the next one written ends in
    // " (N more failed passes like it since the last line)".
    void logText(LoggingFile& log, int level, std::string_view function, std::string_view message,
                 const std::string& text);

  private:
    std::string last_;  // message and text of the last line written
    uint64_t lastTick_ = 0;
    int32_t leftOut_ = 0;
};

}  // namespace dorvane::logging
