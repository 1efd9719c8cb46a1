/*
 * Supplies the kernel's random bytes as a RandomSource; a zero or negative count succeeds without
 * reading anything.
 */
#include "components/security/random_source.h"

#include "platform/win32/system_random.h"

namespace dorvane::components {

bool systemRandom(uint8_t* out, int32_t n) noexcept {
    return n <= 0 || win32::fillSystemRandom(out, size_t(n));
}

}  // namespace dorvane::components
