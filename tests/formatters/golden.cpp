/*
 * Compares formatter output byte for byte with files under VELMORA_GOLDEN_DIR, or rewrites those
 * files when asked to. It also fills any formatter with the one sample event the golden files were
 * made from.
 */
#include "golden.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace dorvane::velmora::testing {

void expectGolden(const std::string& file, const std::string& actual) {
    const std::string path = std::string(VELMORA_GOLDEN_DIR) + "/" + file;
    // Only a value starting with '1' switches to rewriting. That path compares nothing, so the
    // check passes whatever the output.
    if (const char* update = std::getenv("VELMORA_UPDATE_GOLDEN"); update && *update == '1') {
        std::ofstream(path, std::ios::binary) << actual;
        return;
    }
    std::ifstream in(path, std::ios::binary);
    // ASSERT_TRUE returns from this helper only, while the calling test keeps running.
    ASSERT_TRUE(in) << "missing golden file " << path;
    std::stringstream expected;
    expected << in.rdbuf();
    EXPECT_EQ(expected.str(), actual) << "output differs from " << path;
}

// The 18 binary bytes give one full hex-dump line and a second line of two bytes.
void setSampleEvent(EventFormatter& f) {
    f.setEvent(4711, 2, 7036, "", "Info", "Service Control Manager", "None", "System", "NT AUTHORITY\\SYSTEM",
               "srv01.example.local", "2024.03.07 09:05:01",
               "The Print Spooler service entered the stopped state.\r\nSecond line of the message.\r\n");
    f.setNotes("Filter: services stopping");
    f.setBinaryData(
        std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C\x0D\x0E\x0F\x10\x11\x12", 18));
}

}  // namespace dorvane::velmora::testing
