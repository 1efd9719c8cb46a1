#pragma once
// Helpers of the encoder tests: running an Encoder between memory buffers, random bytes, hex text and small
// Python scripts (Debian's interpreter, which has the yEnc module) fed through a file in the test's folder.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "components/mail/encoder.h"
#include "tests/support/files.h"
#include "tests/support/hex_text.h"
#include "tests/support/temp_dir.h"

namespace velmora_test {

struct EncoderRun {
    int32_t result = 0;
    std::string output;
    std::string errorText;
};

inline void setBytes(dorvane::components::StringBuffer& buffer, const std::string& bytes) {
    buffer.assign(bytes.data(), int32_t(bytes.size()));
}

inline std::string bytesOf(const dorvane::components::StringBuffer& buffer) {
    return std::string(buffer.data(), size_t(buffer.length()));
}

// Encodes (operation 2) or decodes (1) `input` in memory with `format`; `configure` adjusts the encoder
// first.
template <typename Configure>
EncoderRun runEncoder(int32_t operation, int32_t format, const std::string& input, Configure configure) {
    dorvane::components::Encoder encoder;
    encoder.settings().format = format;
    configure(encoder);
    setBytes(operation == 2 ? encoder.settings().decodedData : encoder.settings().encodedData, input);
    EncoderRun run;
    run.result = encoder.encodeDecode(operation);
    run.output = bytesOf(operation == 2 ? encoder.settings().encodedData : encoder.settings().decodedData);
    run.errorText = encoder.lastErrorText();
    return run;
}
inline EncoderRun encodeBytes(int32_t format, const std::string& input) {
    return runEncoder(2, format, input, [](dorvane::components::Encoder&) {});
}
inline EncoderRun decodeBytes(int32_t format, const std::string& input) {
    return runEncoder(1, format, input, [](dorvane::components::Encoder&) {});
}

inline std::string randomBytes(std::mt19937& random, size_t n) {
    std::string bytes(n, '\0');
    for (auto& c : bytes) c = char(random() & 0xFF);
    return bytes;
}

inline std::string toHex(const std::string& bytes) { return hexOf(bytes); }

inline std::string fromHex(const std::string& hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

// Two kanji (日本) in Shift-JIS, the sample text of the Japanese header tests.
inline const std::string kNihonSjis = "\x93\xFA\x96\x7B";

// Runs `command` through the shell; its standard output.
inline std::string runCommand(const std::string& command) {
    FILE* pipe = popen(command.c_str(), "r");
    std::string out;
    if (pipe == nullptr) return out;
    char block[4096];
    size_t got = 0;
    while ((got = fread(block, 1, sizeof block, pipe)) > 0) out.append(block, got);
    pclose(pipe);
    return out;
}

// Runs a Python script (written to `folder`) with Debian's python3; its standard output.
inline std::string runPython(const TempDir& folder, const std::string& script) {
    const std::string path = folder.file("script.py");
    writeFile(path, script);
    return runCommand("/usr/bin/python3 " + path);
}

}  // namespace velmora_test
