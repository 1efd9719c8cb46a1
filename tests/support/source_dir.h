#pragma once
// Where a test finds the files of the source tree it was built from (its peers' scripts, fixtures): below
// VELMORA_SOURCE_DIR when the environment sets it (ctest does), else below the source folder of the build,
// so that a test program started by hand finds them too. Every test program links source_dir.cpp.
#include <string>

namespace velmora_test {

// The source folder the program was built from.
const char* buildSourceDir();

// `relative` (a path below the source tree's root, such as "tests/support/smtp_peer.py") as a full path.
std::string sourcePath(const std::string& relative);

}  // namespace velmora_test
