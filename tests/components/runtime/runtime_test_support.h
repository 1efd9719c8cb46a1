#pragma once
// Helpers of the runtime tests: the bytes a string buffer holds, as a string to compare with.

#include <string>

#include "components/runtime/string_buffer.h"

namespace velmora_test {

inline std::string str(const dorvane::components::StringBuffer& b) {
    return std::string(b.data(), size_t(b.length()));
}

}  // namespace velmora_test
