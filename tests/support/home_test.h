#pragma once
// The GoogleTest fixture for a test that needs a private VELMORA_HOME (and with it a private registry store,
// event log and machine key): each test gets a fresh folder, `home_`, that VELMORA_HOME points to from before
// SetUp until after TearDown; then the previous value comes back and the folder goes. Event-log lines that
// would also reach the system journal go nowhere meanwhile (see ScopedHome).

#include <gtest/gtest.h>

#include <string>

#include "tests/support/scoped_home.h"

namespace velmora_test {

class HomeTest : public ::testing::Test {
  protected:
    ScopedHome scopedHome_;
    const std::string home_ = scopedHome_.path();
};

}  // namespace velmora_test
