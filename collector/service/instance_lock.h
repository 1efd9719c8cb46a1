#pragma once
// One collector per installation directory. takeInstanceLock creates VELMORA_HOME when it is missing and
// takes an exclusive flock(2) on "vl_collector_svc.lock" in it, kept for the rest of the process (the
// descriptor is never closed; the system releases the lock when the process ends, however it ends). The file
// holds the holder's process id, so a second collector can say who holds it. Call it once, from the entry
// point, before anything is written to the installation directory.

#include <sys/types.h>

#include <string>

namespace dorvane::daemon {

struct InstanceLock {
    enum class Status {
        Taken,        // this process holds the lock
        HeldByOther,  // another process holds it: `holder` (0 when it has not written its id yet)
        Failed,       // the folder or the file could not be made or opened: `error`
    };
    Status status = Status::Failed;
    std::string home;  // VELMORA_HOME as used
    std::string path;  // the lock file
    pid_t holder = 0;
    std::string error;
};

InstanceLock takeInstanceLock();

}  // namespace dorvane::daemon
