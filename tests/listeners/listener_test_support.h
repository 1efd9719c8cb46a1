#pragma once
// Helpers of the listener tests: a whole file's bytes ("" when it cannot be read).

#include <fstream>
#include <iterator>
#include <string>

namespace listenertest {

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace listenertest
