#pragma once
// The thread entry points of the two listeners, started by the main loop's toggles with the address of the
// listener's ListenerControl (listener_toggle.h).
//
// The argument of either entry point is a ListenerThreadArgument: the listener's control block and the
// collector's runtime, whose configuration and raw-packet queue the thread uses (the shutdown waits for the
// listener threads before it tears the runtime down).
//
// Contract of a listener thread: it raises the service frame's busy count as it starts and lowers it as its
// very last step; once its listener exists it clears `stopRequested`, sets `active` and subscribes to the
// configuration; it runs until `stopRequested` is set, until a configuration change disables it
// (acknowledging that change first, so the change is not held open) or until it cannot listen; on its way
// out it acknowledges a change still open for it (a toggle may have asked it to stop before it saw the
// change; a cycle that expects a subscriber that is gone never completes), unsubscribes and clears `active`.
//
// threadListenerPlain runs the clear-text listener (collector/listeners/listener_thread_plain.h) and
// threadListenerSsl the TLS listener (listener_thread_ssl.h), each with the service's raw-packet queue,
// configuration, debug log and its published-listener slot.

namespace dorvane::daemon {
struct CollectorRuntime;
}

namespace dorvane::velmora::collector {

struct ListenerControl;

struct ListenerThreadArgument {
    ListenerControl* control = nullptr;
    daemon::CollectorRuntime* runtime = nullptr;
};

unsigned threadListenerPlain(void* argument);
unsigned threadListenerSsl(void* argument);

}  // namespace dorvane::velmora::collector
