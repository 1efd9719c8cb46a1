#include "collector/service/collector_runtime.h"

#include <mutex>
#include <vector>

namespace dorvane::daemon {

void CollectorRuntime::keep(void* object) {
    // Never freed, so what is kept here stays alive and reachable until the process exits.
    static auto* lock = new std::mutex;
    static auto* kept = new std::vector<void*>;
    std::lock_guard guard(*lock);
    kept->push_back(object);
}

}  // namespace dorvane::daemon
