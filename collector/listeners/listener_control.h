#pragma once
// The stop request and the active flag of one listener, shared between the main loop (which starts the
// listener thread and may ask it to stop), the shutdown and the listener thread itself (which clears the
// request as it starts, sets `active` once its listener exists and clears it as its last step).
//
// A configuration change is answered by one start of the listener: the thread restarts its listener on the
// change, and when that start fails the thread ends; the main loop's toggle for that same change must not
// start another thread (it would fail again, and say so again). So the toggle counts its passes over the
// listener (`togglePasses`: one per change it applies, the first pass included; a thread takes the count
// when it starts, as the pass that started it), and a thread that ends because its listener could not start
// leaves in `endedOnPass` the toggle pass of the change it ended on: its start pass plus the changes it
// applied since. The toggle of that pass starts no thread; the next change's does. 0: none.
// One writer per transition and no lock: every field is an atomic.

#include <atomic>
#include <cstdint>

namespace dorvane::velmora::collector {

struct ListenerControl {
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> active{false};
    std::atomic<uint64_t> togglePasses{0};
    std::atomic<uint64_t> endedOnPass{0};
};

}  // namespace dorvane::velmora::collector
