#pragma once
// Helpers of the SSH and XML key tests: a whole file's bytes, and the bytes a string buffer holds.

#include <fstream>
#include <iterator>
#include <string>

#include "components/runtime/string_buffer.h"
#include "tests/components/crypto/crypto_test_support.h"

namespace keytest {

inline std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline velmora_test::Bytes bytesOfBuffer(const dorvane::components::StringBuffer& b) {
    return velmora_test::Bytes(b.bytes(), b.bytes() + b.length());
}

}  // namespace keytest
