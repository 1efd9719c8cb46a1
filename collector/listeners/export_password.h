#pragma once
// The password a newly made certificate's PFX file is exported under: 32 characters drawn from the system's
// random source (getrandom), each equally likely among the 86 printable characters from '!' (33) to '|'
// (124) other than apostrophe, comma, '<', '>', backslash and grave accent. Reentrant; throws
// std::system_error only when the system's random source cannot be read.

#include <cstdint>
#include <string>

namespace dorvane::crypto {

constexpr size_t kExportPasswordLength = 32;

std::string generateExportPassword();

// A uniformly distributed number from `low` to `high` - 1 (rejection sampling over 32 random bits, so no
// value is favoured); `low` when the range is empty.
int32_t randomInRange(int32_t high, int32_t low);

}  // namespace dorvane::crypto
