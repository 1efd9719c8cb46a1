#pragma once
// Where the authentication code takes its unguessable bytes (NTLM client challenge, Digest cnonce). The
// operations take the source as a parameter so tests can inject fixed bytes; production uses systemRandom.

#include <cstdint>

namespace dorvane::components {

// Fills `n` bytes; false when no random bytes could be had.
using RandomSource = bool (*)(uint8_t* out, int32_t n);

// The kernel's generator (platform/win32/system_random.h). Thread-safe.
bool systemRandom(uint8_t* out, int32_t n) noexcept;

}  // namespace dorvane::components
