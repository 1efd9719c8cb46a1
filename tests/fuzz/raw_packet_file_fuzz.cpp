// libFuzzer target for the raw-packet file read at start: the input is the file's content; replayKeptChunks
// reads it (a damaged or cut record ends the reading and moves the file aside), queues what it held and a
// close marker per connection, and the queue decodes it all. The queued chunks never hold more bytes than the
// file.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "collector/ingest/queue_buffer.h"
#include "collector/ingest/raw_packet_file.h"
#include "tests/fuzz/fuzz_home.h"

using namespace dorvane::velmora::collector;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1 << 16)) return 0;
    fuzzing::Home& home = fuzzing::home();
    home.write(kRawPacketFileName, data, size);
    fuzzing::CountingDispatcher sink;
    QueueBuffer queue(home.log, &sink);
    queue.dumps().setDumpDirectory(home.path);
    replayKeptChunks(queue, home.path, home.log);
    if (queue.rawPacketBytes() > size) std::abort();
    queue.decodePacketsAndDispatch();
    home.clear();
    return 0;
}
