#pragma once
// Why a start cannot work, said where an operator looks: the event log (event 170, as an error, with the
// cause and the file), the debug log, and in console mode standard error.
//
// startupProblem looks, without writing anything, at what the collector needs before it builds anything: an
// installation directory (VELMORA_HOME) it may write to, short enough for SQLite to open the stores in it
// (registryStorePathProblem, on each store's full path), and a settings store there that is a readable file
// holding the product key. It returns the first problem found as one sentence naming the file, or "" when
// there is none. reportStartupProblem reports such a text; in service mode it also makes it the service
// manager's status line and kStartFailedExitCode the service's exit code (the service then stops:
// DaemonImplementation), and says it on standard error when that is a terminal. reportSecondCollector reports
// a start refused because another collector holds the installation directory's lock (event 171).
// The hint for a missing store or product key names the default settings file the installation holds
// (share/velmora/default.reg beside the program's folder) when the program runs from one, else the
// checkout's packaging/default.reg; defaultSettingsFile gives that name.

#include <cstdint>
#include <string>

#include "collector/service/instance_lock.h"

namespace dorvane::daemon {

// The exit code of a service whose start could not work (LSB "program is not configured").
inline constexpr uint32_t kStartFailedExitCode = 6;

std::string startupProblem();
std::string defaultSettingsFile();
void reportStartupProblem(const std::string& problem);
void reportSecondCollector(const InstanceLock& lock);

}  // namespace dorvane::daemon
