// Bytes as lower-case hex digits, two per byte: how tests write known vectors, and what the Python agent's
// "send:" steps take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace velmora_test {

inline std::string hexOf(const void* data, size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < n; ++i) {
        out += kDigits[p[i] >> 4];
        out += kDigits[p[i] & 15];
    }
    return out;
}

inline std::string hexOf(const std::string& bytes) { return hexOf(bytes.data(), bytes.size()); }

}  // namespace velmora_test
