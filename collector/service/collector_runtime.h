#pragma once
// The collector's long-lived objects, owned in one place: the configuration, the raw-packet queue with its
// decoding threads (queue manager), the action manager and the two service threads. The start-up
// (service_startup.h) builds them in that order; the stop (cleanupAll) tears them down in the reverse order;
// nothing else creates or frees them. The threads that use them are handed the runtime (or the object they
// need) when they start: the listener threads through their thread argument (listener_threads.h), the
// service threads and the decoding threads through their constructors.
//
// Threads: the start-up fills the runtime on the service's start-up thread before any listener thread
// starts; cleanupAll empties it on the shutdown's thread only after the main loop has left and, for what the
// listeners use, after the listener threads have ended (their start and that wait order the accesses).
//
// Kept objects: an object a thread still uses when the stop's deadline has passed is not freed; cleanupAll
// leaves it in the runtime. Destroying the runtime frees nothing: what it still holds then (kept by the
// stop, or no stop ran) is given up through keepUntilExit, the one path for that, so an exit never frees
// what a thread left running may still read (the process exits without it).

#include <memory>

#include "collector/actions/actions_manager.h"
#include "collector/ingest/queue_buffer.h"
#include "collector/ingest/queue_manager.h"
#include "collector/service_threads/thread_health_check.h"
#include "collector/service_threads/thread_maintenance.h"
#include "configuration/configuration_velmora_collector.h"

namespace dorvane::daemon {

struct CollectorRuntime {
    CollectorRuntime() = default;
    ~CollectorRuntime() { keepAllUntilExit(); }
    CollectorRuntime(const CollectorRuntime&) = delete;
    CollectorRuntime& operator=(const CollectorRuntime&) = delete;

    // Gives up `object` without freeing it: a thread that did not stop in time may still use it. It stays
    // reachable from a list that is never freed.
    template <class T>
    static void keepUntilExit(std::unique_ptr<T>& object) {
        if (object) keep(object.release());
    }
    void keepAllUntilExit() {
        keepUntilExit(healthCheck);
        keepUntilExit(maintenance);
        keepUntilExit(queueManager);
        keepUntilExit(actions);
        keepUntilExit(queue);
        keepUntilExit(configuration);
    }

    std::unique_ptr<velmora::configuration::ConfigurationVelmoraCollector> configuration;
    std::unique_ptr<velmora::collector::QueueBuffer> queue;
    std::unique_ptr<velmora::collector::QueueManager> queueManager;
    std::unique_ptr<velmora::collector::ActionsManager> actions;
    std::unique_ptr<velmora::collector::ThreadMaintenance> maintenance;
    std::unique_ptr<velmora::collector::ThreadHealthCheck> healthCheck;
    // The first configuration pass has queued the chunks the last stop kept (applyConfiguration).
    bool keptChunksQueued = false;

  private:
    static void keep(void* object);
};

}  // namespace dorvane::daemon
