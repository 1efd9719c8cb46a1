#pragma once
// The raw-packet file: chunks that were received and acknowledged but not decoded when the collector stopped,
// kept so that the next start decodes them first instead of losing them.
//   keepUndecodedChunks (the stop, after the decoding threads have ended): takes every held fragment and
//     every queued chunk and close marker from the queue, each connection's in order (takeUndecoded), and
//     writes them to kRawPacketFileName in `directory` (written beside, then renamed, so a crash leaves the
//     old file or the new one); the event log says how many chunks were kept (event 145). Returns the number
//     of chunks kept; nothing is written when there are none.
//   replayKeptChunks (the start, once the queue has its dispatcher and before any listener runs): queues what
//     the file holds, in order, then a close marker for each connection it names (those connections are
//     gone), all as kept (QueueBuffer::addKeptPacket: decoded ahead of anything queued after them), and
//     deletes the file. A damaged or cut record ends the reading: what came before it is queued,
//     the file is renamed aside (".damaged") and the rest is logged as lost. Returns the chunks queued.
// File layout: the 8 bytes "VLRAWPK1", then per record: one byte kind (0 data, 1 close marker), the key's
// length (4 bytes, big-endian), the key, the data's length (4 bytes, big-endian), the data.

#include <cstdint>
#include <string>
#include <vector>

#include "collector/ingest/queue_buffer.h"
#include "collector/ingest/raw_packet.h"
#include "common/logging_file.h"

namespace dorvane::velmora::collector {

inline constexpr const char* kRawPacketFileName = "vl_collector_raw_packets.dat";

size_t keepUndecodedChunks(QueueBuffer& queue, const std::string& directory, logging::LoggingFile& log);
size_t replayKeptChunks(QueueBuffer& queue, const std::string& directory, logging::LoggingFile& log);

// The file's form, for the two functions above and their tests.
bool writeRawPacketFile(const std::string& path, const std::vector<RawPacket>& packets);
// False when a record was damaged or cut; `packets` then holds the whole records before it.
bool readRawPacketFile(const std::string& path, std::vector<RawPacket>& packets);

}  // namespace dorvane::velmora::collector
