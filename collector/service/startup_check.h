#pragma once
// Why a start cannot work, said where an operator looks: the event log (event 170, as an error, with the
// cause and the file), the debug log, and in console mode standard error.
//
// startupProblem looks, without writing anything, at what the collector needs before it builds anything: an
// installation directory (VELMORA_HOME) it may write to, and a settings store there that is a readable file
// holding the product key. It returns the first problem found as one sentence naming the file, or "" when
// there is none.
// reportStartupProblem reports such a text; reportSecondCollector reports a start refused because another
// collector holds the installation directory's lock (event 171).

#include <string>

#include "collector/service/instance_lock.h"

namespace dorvane::daemon {

std::string startupProblem();
void reportStartupProblem(const std::string& problem);
void reportSecondCollector(const InstanceLock& lock);

}  // namespace dorvane::daemon
