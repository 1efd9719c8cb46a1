#pragma once
// The records both feeders of bench/listener_e2e.sh send, so that the collector and the reference get the
// same ones: connection i of K carries what vl_agent's connection i would (its own seed and host name when
// K > 1), and with a line size every record is shaped to it. A shaped record carries no binary data (the text
// file shows none, so the reference would never see it) and a one-line message: the message's first line,
// then the generator's words, as many as make the record's CSV line (";"-delimited, without its line end)
// exactly that many bytes; the other fields stay as generated. Without a line size the records are the
// generator's own (their lines 850 bytes on average, their frames 1.45 KB a record, binary data included).

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "pb_main.pb.h"
#include "tools/vl_agent/agent_random.h"
#include "tools/vl_agent/envelope_builder.h"

namespace dorvane::velmora::bench {

// The description of connection `index` (from 0) of `connections`, `events` records an envelope.
vlagent::EnvelopeDescription connectionDescription(int index, int connections, int events);

// Shapes every event-log record of `envelope` to a CSV line of `lineBytes` bytes (see above), drawing the
// words from `random`. A record whose other fields alone are longer keeps one byte of its message.
void shapeRecords(PBData& envelope, size_t lineBytes, vlagent::AgentRandom& random);

// Removes "NAME VALUE" from `args` and returns VALUE as a positive number; nullopt when absent. Sets `error`
// when the value is missing or not a positive number.
std::optional<size_t> takeSizeOption(std::vector<std::string>& args, const std::string& name,
                                     std::string& error);

// Removes NAME from `args`; whether it was there.
bool takeFlag(std::vector<std::string>& args, const std::string& name);

}  // namespace dorvane::velmora::bench
