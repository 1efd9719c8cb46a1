#pragma once
// Helpers of the SSH and XML key tests: a whole file's bytes, and the bytes a string buffer holds.

#include <fstream>
#include <iterator>
#include <string>

#include "components/runtime/string_buffer.h"
#include "tests/components/crypto/crypto_test_support.h"
#include "tests/support/files.h"

namespace keytest {

using velmora_test::readFile;

inline velmora_test::Bytes bytesOfBuffer(const dorvane::components::StringBuffer& b) {
    return velmora_test::Bytes(b.bytes(), b.bytes() + b.length());
}

}  // namespace keytest
