#pragma once
// Helpers of the crypto tests: hex texts, a whole-message digest through HashContext, and running Debian's
// python3 (hashlib, pycryptodome) or openssl as the independent oracle on input written to a temporary file.

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "components/crypto/hash_context.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/hex_text.h"

namespace velmora_test {

using Bytes = std::vector<uint8_t>;

inline std::string toHex(const void* data, size_t n) { return hexOf(data, n); }
inline std::string toHex(const Bytes& b) { return toHex(b.data(), b.size()); }
template <int N>
std::string toHex(const dorvane::components::BasicStringBuffer<N>& b) {
    return toHex(b.data(), size_t(b.length()));
}

inline Bytes fromHex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}
inline Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The digest of the whole message in one update, as hex; "" when a step fails.
inline std::string digestHex(int32_t id, const Bytes& message) {
    dorvane::components::HashContext context;
    context.setAlgorithm(id);
    if (context.update(message.data(), int32_t(message.size())) != 0 || context.finish() != 0) return "";
    return toHex(context.digestBuffer());
}

// Runs a shell command and returns what it prints on standard output.
inline std::string runCommand(const std::string& command) { return commandOutput(command); }

// Debian's interpreter, where the packaged pycryptodome lives (a python3 earlier on PATH may lack it).
inline const char* kPython = "/usr/bin/python3";

}  // namespace velmora_test
