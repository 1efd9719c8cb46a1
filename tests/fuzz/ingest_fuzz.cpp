// libFuzzer target for the ingest pipeline: the input is a stream of chunks, each a one-byte length (0 means
// "run a decoding pass", or "the connection closes" when the connection byte has its top bit), a one-byte
// connection number and that many bytes. Checks that nothing crashes and
// that the fragments never hold more than the bytes fed or more than one frame per connection.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "collector/ingest/queue_buffer.h"
#include "tests/fuzz/fuzz_home.h"

using namespace dorvane::velmora::collector;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzing::Home& home = fuzzing::home();
    fuzzing::CountingDispatcher sink;
    QueueBuffer queue(home.log, &sink);
    queue.dumps().setDumpDirectory(home.path);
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
    home.clear();
    return 0;
}
