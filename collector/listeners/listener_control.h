#pragma once
// The stop request and the active flag of one listener, shared between the main loop (which starts the
// listener thread and may ask it to stop), the shutdown and the listener thread itself (which clears the
// request as it starts, sets `active` once its listener exists and clears it as its last step).
// One writer per transition and no lock: both flags are atomics.

#include <atomic>

namespace dorvane::velmora::collector {

struct ListenerControl {
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> active{false};
};

}  // namespace dorvane::velmora::collector
