// The source folder comes in as VELMORA_BUILD_SOURCE_DIR, set for this one file (tests/CMakeLists.txt), so
// that no other test source's compile line, nor the shared precompiled header, depends on the checkout's
// path.
#include "tests/support/source_dir.h"

#include <cstdlib>

namespace velmora_test {

const char* buildSourceDir() { return VELMORA_BUILD_SOURCE_DIR; }

std::string sourcePath(const std::string& relative) {
    const char* source = std::getenv("VELMORA_SOURCE_DIR");
    return std::string(source != nullptr && *source != '\0' ? source : buildSourceDir()) + "/" + relative;
}

}  // namespace velmora_test
