#pragma once
// Result codes of the crypto primitives, beside the runtime's (components/runtime/result_codes.h: 0 success,
// 200 out of memory, ...). The hash layer gives 2001 no text of its own; callers that report it choose
// theirs.

#include <cstdint>

#include "components/runtime/result_codes.h"

namespace dorvane::components {

inline constexpr int32_t kUnknownHashId = 2001;    // HashContext::update/finish with an id outside 0..13
inline constexpr int32_t kUnknownHashName = 3001;  // deriveKeyByName does not know the hash name

}  // namespace dorvane::components
