/*
 * Hands the protocol-buffers library's log messages to the debug log and the event reporter; the
 * library's hook only forwards to reportProtobufMessage with the global logs, and the file name is
 * cut to its last path part only for the event.
 */
#include "collector/service/protobuf_log_handler.h"

#include "collector/service/global_objects.h"
#include "common/logging.h"
#include "common/logging_file.h"

namespace dorvane::daemon {

std::string baseFileName(const std::string& path) {
    // Either separator counts: "src/a\b.cc" gives "b.cc".
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void reportProtobufMessage(logging::LoggingFile& debugLog, logging::Logging& events,
                           const char* sourceFileName, int line, const std::string& message) {
    // A null file name becomes empty text instead of building a string from null.
    const std::string file = sourceFileName != nullptr ? sourceFileName : "";
    debugLog.logNumber(logging::kLogError, file, message, line);

    events.reportEvent(logging::EventId::ProtobufMessage, logging::kSeverityWarning,
                       {baseFileName(file), message, std::to_string(line)},
                       {kProtobufMessageSuppressSeconds, 0});
}

void protobufLogHandler(google::protobuf::LogLevel, const char* sourceFileName, int line,
                        const std::string& message) {
    reportProtobufMessage(globalDebugLog, globalLogging, sourceFileName, line, message);
}

void installProtobufLogHandler() { google::protobuf::SetLogHandler(&protobufLogHandler); }

}  // namespace dorvane::daemon
