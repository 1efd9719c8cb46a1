/*
 * Writes a repeating failure line at most once per interval, counting the passes it holds back and
 * reporting that count on the next identical line written.
 */
#include "common/repeated_line.h"

#include "common/logging_file.h"
#include "platform/win32/clock.h"

namespace dorvane::logging {

void RepeatedLine::logText(LoggingFile& log, int level, std::string_view function, std::string_view message,
                           const std::string& text) {
    // Message and text are compared together, joined by a newline, so the same message with a
    // different text is written at once.
    std::string line(message);
    line += '\n';
    line += text;
    const uint64_t now = win32::GetTickCount64();
    const bool same = line == last_;
    if (same && now - lastTick_ < kIntervalMs) {
        ++leftOut_;
        return;
    }
    if (same && leftOut_ > 0)
        log.logText(
            level, function, message,
            text + " (" + std::to_string(leftOut_) + " more failed passes like it since the last line)");
    else
        log.logText(level, function, message, text);
    last_ = std::move(line);
    lastTick_ = now;
    leftOut_ = 0;
}

}  // namespace dorvane::logging
