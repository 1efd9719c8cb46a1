#pragma once
// What the collector's fuzz targets share: a VELMORA_HOME in the run's own folder (run_fuzz.sh starts each
// target in a temporary folder), reports that go as far as registering the event source and stop there
// (writing thousands of events to disk would make the fuzzer I/O-bound), a debug log, a way to empty the
// home between inputs so that dump files and kept files do not pile up, and a dispatcher for a queue.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "collector/ingest/packet_dispatcher.h"
#include "common/logging_file.h"
#include "platform/win32/eventlog.h"

namespace fuzzing {

struct Home {
    Home() {
        path = (std::filesystem::current_path() / "home").string();
        std::filesystem::create_directories(path);
        setenv("VELMORA_HOME", path.c_str(), 1);
        win32::testing::setSyslogSink([](int, const std::string&, const std::string&) {});
        win32::testing::setRegisterEventSourceFailure(5);
    }
    // `name` in the home folder.
    std::string file(const std::string& name) const { return path + "/" + name; }
    // Writes `size` bytes at `data` as the file `name` in the home folder; returns its path.
    std::string write(const std::string& name, const uint8_t* data, size_t size) const {
        const std::string where = file(name);
        std::ofstream(where, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(data), std::streamsize(size));
        return where;
    }
    // Removes everything in the home folder.
    void clear() const {
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(path, ignored))
            std::filesystem::remove_all(entry.path(), ignored);
    }

    std::string path;
    dorvane::logging::LoggingFile log;
};

// The end of a queue's decoding: counts the envelopes it is handed.
class CountingDispatcher : public dorvane::velmora::collector::PacketDispatcher {
  public:
    void dispatchItems(std::vector<dorvane::velmora::PBData>&& items) override { count += items.size(); }
    size_t count = 0;
};

// One home per target, made at the first input.
inline Home& home() {
    static Home* instance = new Home;
    return *instance;
}

}  // namespace fuzzing
