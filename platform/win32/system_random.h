#pragma once
// The kernel's random generator (getrandom), the one source of unguessable bytes for every layer: keys,
// nonces, challenges, paddings, DNS query ids and generated passwords. Thread-safe.
//
// fillSystemRandom fills all `size` bytes or fails: it retries after a signal and continues after a short
// read. It fails (false, errno set) on any other error, and when the kernel gives no byte at all (errno EIO),
// so a caller never waits on a source that has stopped. With RandomWait::never it does not block while the
// kernel's pool is not yet initialised early in boot, but fails with EAGAIN.

#include <sys/types.h>

#include <cstddef>

namespace win32 {

enum class RandomWait { untilReady, never };

bool fillSystemRandom(void* data, size_t size, RandomWait wait = RandomWait::untilReady) noexcept;

namespace detail {
// fillSystemRandom over another source with getrandom's contract (tests script its answers).
using GetRandomCall = ssize_t (*)(void* data, size_t size, unsigned int flags);
bool fillRandomFrom(GetRandomCall source, void* data, size_t size, unsigned int flags) noexcept;
}  // namespace detail

}  // namespace win32
