/*
 * Picks one row of the listener table from three flags and applies it to a slot: toggleListener
 * counts the pass, asks decideToggle with the slot's running state and whether the thread ended on
 * this pass, then logs the row's message and either sets stopRequested or starts a thread. The
 * slot keeps the started thread's handle, so running() also sees a thread that has not yet set
 * active.
 */
#include "collector/service/listener_toggle.h"

namespace dorvane::daemon {

ToggleDecision decideToggle(bool enabled, bool running, bool answered) {
    if (!enabled) {
        if (running) {
            return {"Daemon has no work to do but is still active, request shut down",
                    ToggleAction::RequestStop};
        }
        return {"Daemon not active and nobody wants it active", ToggleAction::None};
    }
    if (running) return {"Daemon already active, nothing to do", ToggleAction::None};
    // Reached only when enabled and not running, so a thread that failed on this pass is not
    // started again before the next pass.
    if (answered)
        return {"Daemon could not start on this change, it starts at the next change", ToggleAction::None};
    return {"Daemon has work to do but is inactive, starting now", ToggleAction::Start};
}

bool ListenerSlot::threadRunning() const {
    // A zero-millisecond wait does not block: WAIT_TIMEOUT means the handle is not signalled yet,
    // so the thread is still running.
    return handle != nullptr && win32::WaitForSingleObject(handle, 0) == win32::WAIT_TIMEOUT;
}

void ListenerSlot::closeHandle() {
    if (handle == nullptr) return;
    win32::CloseHandle(handle);
    handle = nullptr;
}

ToggleAction toggleListener(ListenerSlot& slot, bool enabled, bool shutdownRequested,
                            logging::LoggingFile& debugLog) {
    // The counter rises before the comparison, so endedOnPass must equal the new value: with
    // togglePasses at 4 this pass is 5, and only a thread that stored 5 counts as answered.
    const uint64_t pass = ++slot.control.togglePasses;
    const ToggleDecision decision = decideToggle(enabled, slot.running(), slot.control.endedOnPass == pass);
    switch (decision.action) {
        case ToggleAction::None:
            debugLog.log(logging::kLogInfo, slot.function, decision.message);
            return ToggleAction::None;
        case ToggleAction::RequestStop:
            debugLog.log(logging::kLogInfo, slot.function, decision.message);
            slot.control.stopRequested = true;
            return ToggleAction::RequestStop;
        case ToggleAction::Start:
            break;
    }
    // A thread started now could clear a stop request the shutdown has already made.
    if (shutdownRequested) {
        debugLog.log(logging::kLogInfo, slot.function, "Shutdown in progress, daemon not started");
        return ToggleAction::None;
    }
    debugLog.log(logging::kLogInfo, slot.function, decision.message);
    slot.control.endedOnPass = 0;  // the new thread answers for itself
    slot.closeHandle();
    slot.handle = win32::_beginthreadex(nullptr, 0, slot.thread, slot.argument, 0, nullptr);
    // A failed start is not reported: `active` stays false and the next pass tries again.
    return slot.handle != nullptr ? ToggleAction::Start : ToggleAction::None;
}

}  // namespace dorvane::daemon
