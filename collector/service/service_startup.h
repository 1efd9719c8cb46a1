#pragma once
// The collector's start-up steps and its teardown, run by the service object (daemon_implementation.h).
//
// initializeAll, each step once and in order: register the event source (the program file as message and
// category file), initializeDebugLog, createTempDirectory, loadConfiguration, then the debug log's threshold
// from the configured level ("debuglevel_collector", default 3). False when the configuration cannot be
// loaded (the product key "Software\dorvanesoft\velmora" missing or unreadable); the later steps then do not
// run.
// initializeDebugLog: opens the global debug log once (the entry point opens it before the service starts,
// so that its own lines are kept); event 120 when it cannot be opened; start-up goes on either way.
// createTempDirectory: the collector's temporary directory below the installation directory; a failure is
// not reported.
// cleanupAll: deletes what the start-up created, each step logged at level 3 ("cleanupAll").
// All of these run on one thread at a time: the start-up on the service (or main) thread, cleanupAll on the
// thread that runs the shutdown, after the main loop has left.

namespace dorvane::daemon {

bool initializeAll();
bool initializeDebugLog();
void createTempDirectory();
bool loadConfiguration();
// The debug level read by loadConfiguration (3 until then, or when the value is missing).
int configuredDebugLevel();
void cleanupAll();

}  // namespace dorvane::daemon
