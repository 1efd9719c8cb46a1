#pragma once
// Routes the protocol-buffers library's log messages into the collector's debug log and event log.
//   reportProtobufMessage: one level-1 debug-log line whose function text is the whole source file name and
//     whose message is the library's text followed by ": " and the line; then event 142 (warning) with %1
//     the file name after the last "/" or "\" (Debian's library reports its names with "/"), %2 the text
//     and %3 the line. The same insertion texts are reported at most once per 1800 s; the debug log gets
//     every message.
//   protobufLogHandler: the library's log hook, whatever the level, into the global debug log and reporter.
//   installProtobufLogHandler: sets the hook (start-up, before a decoding thread parses anything).
// Any thread that uses the library may call the hook: both logs serialise their writers.

#include <google/protobuf/stubs/logging.h>

#include <string>

namespace dorvane::logging {
class Logging;
class LoggingFile;
}  // namespace dorvane::logging

namespace dorvane::daemon {

inline constexpr int kProtobufMessageSuppressSeconds = 1800;

// The text after the last "/" or "\"; the whole text when it has neither.
std::string baseFileName(const std::string& path);

void reportProtobufMessage(logging::LoggingFile& debugLog, logging::Logging& events,
                           const char* sourceFileName, int line, const std::string& message);

void protobufLogHandler(google::protobuf::LogLevel level, const char* sourceFileName, int line,
                        const std::string& message);
void installProtobufLogHandler();

}  // namespace dorvane::daemon
