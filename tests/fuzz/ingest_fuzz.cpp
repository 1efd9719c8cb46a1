// libFuzzer target for the ingest pipeline: the input is a stream of chunks, each a one-byte length (0 means
// "run a decoding pass", or "the connection closes" when the connection byte has its top bit), a one-byte
// connection number and that many bytes. Checks that nothing crashes and
// that the fragments never hold more than the bytes fed or more than one frame per connection.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "collector/ingest/queue_buffer.h"
#include "common/logging_file.h"
#include "platform/win32/eventlog.h"

namespace {

using namespace dorvane::velmora::collector;

class Sink : public PacketDispatcher {
  public:
    void dispatchItems(std::vector<dorvane::velmora::PBData>&& items) override { count += items.size(); }
    size_t count = 0;
};

struct Fixture {
    Fixture() {
        // The run script starts the target in a temporary folder of its own.
        home = (std::filesystem::current_path() / "home").string();
        std::filesystem::create_directories(home);
        setenv("VELMORA_HOME", home.c_str(), 1);
        win32::testing::setSyslogSink([](int, const std::string&, const std::string&) {});
        // Reports go as far as registering the event source and stop there: writing thousands of events to
        // disk would make the fuzzer I/O-bound.
        win32::testing::setRegisterEventSourceFailure(5);
    }
    std::string home;
    dorvane::logging::LoggingFile log;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture fixture;
    Sink sink;
    QueueBuffer queue(fixture.log, &sink);
    queue.parser().setDumpDirectory(fixture.home);
    size_t at = 0, fed = 0;
    while (at + 2 <= size) {
        const size_t n = data[at];
        const std::string key = "127.0.0." + std::to_string(data[at + 1] % 4) + ":1";
        at += 2;
        if (n == 0) {
            // With the connection byte's top bit: the connection closes; otherwise a decoding pass.
            if (data[at - 1] & 0x80)
                queue.addCloseMarker(key);
            else
                queue.decodePacketsAndDispatch();
            continue;
        }
        const size_t take = std::min(n, size - at);
        queue.addRawPacket(data + at, int32_t(take), key);
        fed += take;
        at += take;
    }
    queue.decodePacketsAndDispatch();
    if (queue.fragmentBytes() > fed || queue.fragmentCount() > 4) std::abort();
    // Dump files and event-log lines would pile up over many runs.
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(fixture.home, ignored))
        std::filesystem::remove_all(entry.path(), ignored);
    return 0;
}
