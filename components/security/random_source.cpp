#include "components/security/random_source.h"

#include <sys/random.h>

#include <cerrno>

namespace dorvane::components {

bool systemRandom(uint8_t* out, int32_t n) noexcept {
    int32_t done = 0;
    while (done < n) {
        const ssize_t got = ::getrandom(out + done, size_t(n - done), 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += int32_t(got);
    }
    return true;
}

}  // namespace dorvane::components
