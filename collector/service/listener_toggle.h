#pragma once
// Switches one listener on or off after a configuration pass: the same rule for the clear-text and the TLS
// listener, given whether the configuration enables it and its control block.
//
//   enabled, not running: "Daemon has work to do but is inactive, starting now"; the thread is started
//   enabled, not running (*): "Daemon could not start on this change, it starts at the next change"; none
//   enabled, running: "Daemon already active, nothing to do"; none
//   disabled, running: "Daemon has no work to do but is still active, request shut down"; stopRequested set
//   disabled, not running: "Daemon not active and nobody wants it active"; none
// (each message at level 3)
//
// (*) The thread already answered this very change: it tried to start its listener on it, failed (and said
// why) and ended before this pass (listener_control.h). A second thread would only fail and say it again.
//
// "Running" is the block's `active`, or a thread this slot started that has not ended yet (a thread sets
// `active` only once its listener exists, so a slow start is never taken for an idle listener and started a
// second time). Once the shutdown has begun no thread is started. A thread that cannot be started leaves
// `active` false and is tried again at the next pass. The slot keeps the handle of the thread it started, so
// the shutdown can tell when that thread has ended (see ListenerSlot::threadRunning).
// Called by the main loop only, once per configuration change it applies (the first pass included); the
// thread entry point gets the slot's argument (by default the address of the control block).

#include <string_view>

#include "collector/listeners/listener_control.h"
#include "common/logging_file.h"
#include "platform/win32/sync.h"

namespace dorvane::daemon {

enum class ToggleAction { None, RequestStop, Start };

struct ToggleDecision {
    const char* message;
    ToggleAction action;
};

// The row of the table above; `answered`: the thread ended on this change already (*).
ToggleDecision decideToggle(bool enabled, bool running, bool answered = false);

struct ListenerSlot {
    std::string_view function;  // the function text of the slot's log lines
    win32::ThreadStartRoutine thread;
    velmora::collector::ListenerControl& control;
    // What the thread is given: the control block's address, or a context of the listener's own that holds
    // it (set before the first toggle).
    void* argument;
    win32::HANDLE handle = nullptr;  // the last thread started, until the next start or closeHandle()

    ListenerSlot(std::string_view functionText, win32::ThreadStartRoutine entry,
                 velmora::collector::ListenerControl& block)
        : function(functionText), thread(entry), control(block), argument(&block) {}
    ~ListenerSlot() { closeHandle(); }
    ListenerSlot(const ListenerSlot&) = delete;
    ListenerSlot& operator=(const ListenerSlot&) = delete;

    // True while the thread started last has not ended.
    bool threadRunning() const;
    bool running() const { return control.active.load() || threadRunning(); }
    void closeHandle();
};

// Applies the table to `slot`; `shutdownRequested` keeps a start from happening. Returns the action taken.
ToggleAction toggleListener(ListenerSlot& slot, bool enabled, bool shutdownRequested,
                            logging::LoggingFile& debugLog);

}  // namespace dorvane::daemon
