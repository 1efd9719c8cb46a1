#pragma once
// Shared by the tests of the certificate manager's core: the time their manual clocks start at.

#include <cstdint>

namespace certmgrtest {

inline constexpr int64_t kNow = 1796113800;  // 2026-12-01 08:30:00 UTC

}  // namespace certmgrtest
