#pragma once
// A private VELMORA_HOME for one in-process test: a fresh temporary folder that VELMORA_HOME points to while
// the object lives; the previous value (or its absence) comes back when it goes, and the folder is removed.
// The event log's lines that would also go to the system journal go nowhere while it lives.

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/win32/eventlog.h"
#include "tests/support/temp_dir.h"

namespace velmora_test {

class ScopedHome {
  public:
    ScopedHome() {
        if (const char* previous = std::getenv("VELMORA_HOME")) previous_ = previous;
        ::setenv("VELMORA_HOME", dir_.path().c_str(), 1);
        win32::testing::setSyslogSink([](int, const std::string&, const std::string&) {});
    }
    ~ScopedHome() {
        win32::testing::setSyslogSink({});
        if (previous_) {
            ::setenv("VELMORA_HOME", previous_->c_str(), 1);
        } else {
            ::unsetenv("VELMORA_HOME");
        }
    }
    ScopedHome(const ScopedHome&) = delete;
    ScopedHome& operator=(const ScopedHome&) = delete;

    std::string path() const { return dir_.path().string(); }
    std::string file(const std::string& name) const { return dir_.file(name); }

  private:
    std::optional<std::string> previous_;
    TempDir dir_;
};

}  // namespace velmora_test
