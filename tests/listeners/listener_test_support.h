#pragma once
// Helpers of the listener tests: a whole file's bytes ("" when it cannot be read).

#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/files.h"

namespace listenertest {

using velmora_test::readFile;

}  // namespace listenertest
