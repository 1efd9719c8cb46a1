#pragma once
// Environment variables the Windows way: names compared without case, %NAME% expansion.
// VELMORA_HOME is the installation directory: when it is not set, or set but empty, it reads as
// "/var/lib/velmora", both here and in expansions. Reading is thread-safe as long as nobody changes the
// process environment at the same time (tests set their variables before starting threads).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace win32 {

inline constexpr const char* kVelmoraHomeVariable = "VELMORA_HOME";
inline constexpr const char* kDefaultVelmoraHome = "/var/lib/velmora";

// The value of a variable, its name compared without case (an exact match wins over one that differs in
// case); VELMORA_HOME falls back to its default (an empty one counts as unset). nullopt when the variable is
// not set.
std::optional<std::string> environmentValue(std::string_view name);
// The installation directory: $VELMORA_HOME, or "/var/lib/velmora" when that is unset or empty.
std::string velmoraHome();

// Expands every %NAME% whose variable is set; an unknown %NAME% stays as written (scanning goes on after its
// closing "%"), and so does a "%" without a partner. Unlimited length.
std::string expandEnvironmentString(std::string_view text);

// ExpandEnvironmentStrings as on Windows. Returns the size the expanded text needs including its NUL (in
// bytes, or UTF-16 units for the W form). When that is more than `size` nothing is written, the caller sees
// the larger number and must treat it as a failure; the result is never cut. 0 with ERROR_INVALID_PARAMETER
// for a null source, or a null destination with a non-zero size.
uint32_t ExpandEnvironmentStringsA(const char* source, char* destination, uint32_t size);
uint32_t ExpandEnvironmentStringsW(const char16_t* source, char16_t* destination, uint32_t size);

}  // namespace win32
