// The levels of a debug-log line (logging_file.h), by name at the call sites. A line is kept when its level
// is at or below the log's threshold.
#pragma once

namespace dorvane::logging {

constexpr int kLogError = 1;
constexpr int kLogWarning = 2;  // warnings and life-cycle notes
constexpr int kLogInfo = 3;
constexpr int kLogDetail = 4;
constexpr int kLogTrace = 5;

}  // namespace dorvane::logging
