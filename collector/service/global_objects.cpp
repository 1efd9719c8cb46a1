#include "collector/service/global_objects.h"

#include "common/global_constants.h"

namespace dorvane {

// One translation unit, so that the order of construction (and of destruction at exit) is the one above.
daemon::DaemonImplementation globalDaemon(kServiceName, kProgramFileName, kProgramBaseName);
logging::Logging globalLogging(serviceDisplayName);
logging::LoggingFile globalDebugLog;

}  // namespace dorvane
