#pragma once
// The collector's start-up steps, what the main loop applies on a configuration pass, and the teardown; run
// by the service object (daemon_implementation.h).
//
// initializeAll, each step once and in order: the start check (startup_check.h: a problem is reported and
// nothing else runs), register the event source (the program file as message and
// category file), initializeDebugLog, createTempDirectory, loadConfiguration, the debug log's threshold from
// the configured level ("debuglevel_collector", default 3; set here only, not on later changes),
// createQueueAndActions, startServiceThreads, the protocol-buffers log handler. False when the start check
// finds a problem or the configuration cannot be loaded (the product key "Software\dorvanesoft\velmora"
// missing or unreadable); the later steps then do not run.
// initializeDebugLog: opens the global debug log once (the entry point opens it before the service starts,
// so that its own lines are kept); event 120 when it cannot be opened; start-up goes on either way.
// createTempDirectory: the collector's temporary directory below the installation directory; a failure is
// not reported.
// Every step works on the CollectorRuntime it is given (collector_runtime.h), which owns what it builds.
// loadConfiguration: builds the configuration on the product key (its watcher starts with it), reads every
// setting once and makes it the configuration layer's current one (for its process-wide readers).
// createQueueAndActions: starts the mail component module, builds the raw-packet queue and its decoding
// thread, then the action manager (action threads keep backup files), which becomes the queue's dispatcher.
// No action thread exists yet: the first configuration pass makes them (applyConfiguration).
// startServiceThreads: starts the maintenance thread (probes the action threads) and then the health-check
// thread (watches the queue and the published listeners).
//
// applyConfiguration (main loop, before the listener toggles): the temporary directory becomes the packet
// dump files' directory, and the configured actions go to the action manager. The first one then queues the
// chunks the last stop kept undecoded (raw_packet_file.h), once the action threads exist: every record in
// them finds the action it names. They are queued before any listener runs, and the queue decodes them ahead
// of anything queued after them (QueueBuffer::addKeptPacket), so the listeners need not wait for them.
// Returns the number of kept chunks this pass queued (0 on every later pass).
//
// cleanupAll deletes what the start-up created, each step logged at level 3 ("cleanupAll") before it runs
// (a step whose object does not exist only logs): the service threads, then the queue (drained first into
// the actions, see below) and its decoding threads, the action manager, the configuration. It runs on the
// shutdown's thread once the main loop has left. What a thread still running may use is kept, not freed, and
// the process exits without it: with `listenersStopped` false the queue and the configuration are kept; a
// decoding thread that does not end keeps the queue and the action manager; a watcher still running at
// `deadline` keeps the configuration; a health check that does not stop keeps the queue, a maintenance thread
// that does not stop keeps the action manager. When the listeners have stopped, the decoding threads first
// empty the queue into the actions (until `deadline`), so what agents were told is received is not dropped.

#include <cstddef>
#include <cstdint>

namespace dorvane::daemon {

struct CollectorRuntime;

bool initializeAll(CollectorRuntime& runtime);
bool initializeDebugLog();
void createTempDirectory();
bool loadConfiguration(CollectorRuntime& runtime);
void createQueueAndActions(CollectorRuntime& runtime);
void startServiceThreads(CollectorRuntime& runtime);

size_t applyConfiguration(CollectorRuntime& runtime);
void updateActionsFromConfiguration(CollectorRuntime& runtime);

// `deadline`: the shutdown deadline (seconds since 1970, clock seam).
void cleanupAll(CollectorRuntime& runtime, int64_t deadline, bool listenersStopped);

}  // namespace dorvane::daemon
