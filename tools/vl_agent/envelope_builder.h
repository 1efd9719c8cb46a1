#pragma once
// Builds the envelopes the test agent sends, from a small description. Envelope k (counting from 0) carries
// sequence number firstSequenceNr + k, `eventsPerEnvelope` event-log records with one false `processed` flag
// each, and, with `allKinds`, one item of every other kind the envelope holds (filled through reflection).
// With `imageBytes` the first record of each envelope is an image event (source "Velmora", identifier 12100
// to 12199 in turn, the bytes as binary data); `overrideSubject` and `overrideBody`, when set, go to the last
// record of each envelope.
// Times start at `unixTime` and advance one second per event, so the same description and seed give the same
// bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pb_main.pb.h"
#include "tools/vl_agent/agent_random.h"
#include "tools/vl_agent/event_generator.h"

namespace dorvane::velmora::vlagent {

struct EnvelopeDescription {
    std::string hostname = "WKS-0001";
    std::string hostnameFqdn;  // left out of the envelope when empty
    std::string group = "Workstations";
    std::vector<std::string> actions;
    int eventsPerEnvelope = 10;
    bool allKinds = false;
    uint64_t seed = 1;
    int64_t firstSequenceNr = 1;
    int64_t unixTime = 1704067200;  // 2024-01-01 00:00:00 UTC; fixed so that output is reproducible
    std::string imageBytes;         // a picture's bytes (a PNG file's), empty for none
    std::optional<std::string> overrideSubject;
    std::optional<std::string> overrideBody;
};

class EnvelopeBuilder {
  public:
    explicit EnvelopeBuilder(EnvelopeDescription description);

    // Replaces `envelope` with the next envelope of the sequence.
    void next(PBData& envelope);

    const EnvelopeDescription& description() const { return description_; }

  private:
    EnvelopeDescription description_;
    AgentRandom random_;
    EventGenerator events_;
    int64_t sequenceNr_;
    int64_t unixTime_;
    int imageCount_ = 0;
};

// Adds one item of every kind except event-log records: one entry to each repeated item field, the single
// record of each optional one.
void addEveryOtherKind(PBData& envelope, AgentRandom& random, int64_t unixTime);

}  // namespace dorvane::velmora::vlagent
