#pragma once
// The process's global objects, built during static initialisation in this order and destroyed in the
// reverse order at exit: the service object, the global event-log reporter (source "Velmora Collector",
// through which the start-up and the shutdown report) and the debug log. The computer's names are in
// common/computer_names.h. The entry point opens the debug log and closes it after the shutdown.

#include "collector/service/daemon_implementation.h"
#include "common/logging.h"
#include "common/logging_file.h"

namespace dorvane {

// The service name, the program file name and its base name.
inline constexpr const char* kServiceName = "VelmoraCollector";
inline constexpr const char* kProgramFileName = "vl_collector_svc.exe";
inline constexpr const char* kProgramBaseName = "vl_collector_svc";

extern daemon::DaemonImplementation globalDaemon;
extern logging::Logging globalLogging;
extern logging::LoggingFile globalDebugLog;

}  // namespace dorvane
