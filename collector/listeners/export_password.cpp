#include "collector/listeners/export_password.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/string_helpers.h"
#include "platform/win32/system_random.h"

namespace dorvane::crypto {
namespace {

// Characters that would need quoting in the places an administrator may paste the password.
constexpr const char* kExcluded = "',<>\\`";

uint32_t random32() {
    uint32_t value = 0;
    if (!win32::fillSystemRandom(&value, sizeof value))
        throw std::system_error(errno, std::generic_category(), "getrandom");
    return value;
}

}  // namespace

int32_t randomInRange(int32_t high, int32_t low) {
    if (high <= low) return low;
    const uint64_t range = uint64_t(int64_t(high) - int64_t(low));
    // The largest multiple of `range` that fits in 32 bits: draws at or above it would favour small values.
    const uint64_t limit = (uint64_t(1) << 32) - (uint64_t(1) << 32) % range;
    uint64_t u = random32();
    while (u >= limit) u = random32();
    return int32_t(int64_t(low) + int64_t(u % range));
}

std::string generateExportPassword() {
    std::string password;
    password.reserve(kExportPasswordLength);
    try {
        while (password.size() < kExportPasswordLength) {
            const char c = char(randomInRange(125, 33));
            if (std::strchr(kExcluded, c) == nullptr) password += c;
        }
    } catch (...) {
        wipeString(password);
        throw;
    }
    return password;
}

}  // namespace dorvane::crypto
