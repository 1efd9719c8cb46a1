#pragma once
// A file's bytes in one call, for tests that check what the code under test wrote or prepare what it reads.
// Both work on bytes (no line-end translation). And a folder name that gives a path of an exact length.

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace velmora_test {

// The whole content of the file at `path`; empty when it does not exist or cannot be read.
inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The same as bytes.
inline std::vector<uint8_t> readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Replaces the content of the file at `path` with `bytes` (creating the file).
inline void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// A relative folder name below `base` (absolute, its links resolved) whose full path, base + "/" + the name,
// is `length` bytes: "long-" and `fill`, then folders of `fill` of at most 200 bytes each.
inline std::string folderNameOfLength(const std::string& base, size_t length, char fill) {
    std::string name = std::string("long-") + fill;
    for (size_t total = base.size() + 1 + name.size(); total < length;
         total = base.size() + 1 + name.size()) {
        const size_t room = length - total;
        name += room == 1 ? std::string(1, fill) : "/" + std::string(std::min<size_t>(room - 1, 200), fill);
    }
    return name;
}

}  // namespace velmora_test
