#pragma once
// The network mode of the test agent: shares `count` envelopes out over `connections` sessions (the first
// ones take the remainder), one thread each, each with its own seed and host name suffix so the connections
// send different data, at rate / connections envelopes per second each. Over TLS the sessions share one
// context and each presents its own credentials (the given uuid and secret, or those derived from the seed
// and its index). The report adds the sessions up; the rates are over the whole run, from the first connect
// to the last acknowledgement.

#include <string>
#include <vector>

#include "tools/vl_agent/agent_session.h"
#include "tools/vl_agent/options.h"

namespace dorvane::velmora::vlagent {

struct LoadReport {
    std::vector<SessionResult> sessions;
    int64_t envelopes = 0;
    int64_t records = 0;
    int64_t bytesSent = 0;
    int64_t acknowledgedBytes = 0;
    double seconds = 0;
    int handshakes = 0;           // TLS handshakes completed
    double handshakeSeconds = 0;  // their time, added up over the connections
    std::string error;            // a failure before any session ran
    bool ok() const;
    // One line: counts, time, envelopes/s and records/s, the TLS handshakes, then the first error.
    std::string summary() const;
};

LoadReport runLoad(const AgentOptions& options);

}  // namespace dorvane::velmora::vlagent
