#pragma once
// Makes event-log records that look like a Windows host's: a mix of logs, sources, identifiers and severities
// taken from a small table of common events, messages of realistic length (mostly a few hundred bytes, now
// and then a few kilobytes), insertion strings, users, the agent's filter and package, and sometimes binary
// data.

#include <cstdint>
#include <string>
#include <utility>

#include "pb_dataitem_eventlog.pb.h"
#include "tools/vl_agent/agent_random.h"

namespace dorvane::velmora::vlagent {

class EventGenerator {
  public:
    EventGenerator(std::string computer, int64_t firstRecordNumber)
        : computer_(std::move(computer)), nextRecordNumber_(firstRecordNumber) {}

    // One record at Unix time `unixTime`; record numbers rise by one per call.
    void make(PBEventLog& event, AgentRandom& random, int64_t unixTime);

  private:
    std::string computer_;
    int64_t nextRecordNumber_;
};

}  // namespace dorvane::velmora::vlagent
