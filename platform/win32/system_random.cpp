/*
 * Fills a buffer from getrandom, or from an injected source with the same contract, looping until
 * every byte is written.
 */
#include "platform/win32/system_random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

namespace win32 {
namespace detail {

bool fillRandomFrom(GetRandomCall source, void* data, size_t size, unsigned int flags) noexcept {
    auto* out = static_cast<uint8_t*>(data);
    while (size > 0) {
        const ssize_t got = source(out, size, flags);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A read of zero bytes would make this loop spin forever, so it is turned into a failure
        // with errno EIO.
        if (got == 0) {
            errno = EIO;
            return false;
        }
        out += got;
        size -= size_t(got);
    }
    return true;
}

}  // namespace detail

bool fillSystemRandom(void* data, size_t size, RandomWait wait) noexcept {
    return detail::fillRandomFrom(&::getrandom, data, size, wait == RandomWait::never ? GRND_NONBLOCK : 0u);
}

}  // namespace win32
