#pragma once
// Fills any schema message through reflection, so the test agent can send every kind of data item without
// knowing each one: every field, required and optional, gets a value of its type (texts of a few words, valid
// enum values, repeated fields one or two entries, nested messages filled the same way). Timestamps are valid
// calendar times near the given Unix time. The result is always complete.

#include <google/protobuf/message.h>

#include <cstdint>

#include "tools/vl_agent/agent_random.h"

namespace dorvane::velmora::vlagent {

void fillMessage(google::protobuf::Message& message, AgentRandom& random, int64_t unixTime);

// Sets a PBDateTime (found by type name, so any message of that type) to `unixTime` in UTC.
void setTimestamp(google::protobuf::Message& dateTime, int64_t unixTime);

}  // namespace dorvane::velmora::vlagent
