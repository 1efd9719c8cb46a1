#pragma once
// The operating system's major version as the components see it (GetVersionExA's dwMajorVersion); the
// Windows layer reports a fixed modern identity, so this is 10 in production. Thread-safe.

#include <cstdint>

namespace dorvane::components {

uint32_t osMajorVersion() noexcept;

}  // namespace dorvane::components
