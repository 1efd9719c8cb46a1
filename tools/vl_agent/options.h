#pragma once
// The test agent's command line. Every option has a default, so "vl_agent" alone writes one frame to standard
// output; with --connect it sends its frames to a collector instead. Errors name the option and the value;
// parsing never exits the process.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/vl_agent/envelope_builder.h"

namespace dorvane::velmora::vlagent {

struct AgentOptions {
    EnvelopeDescription envelope;
    int64_t count = 1;         // envelopes, one frame each
    bool deflate = false;      // frame flag bit 0
    std::string output = "-";  // a file, or "-" for standard output
    // Network mode: send to a collector instead of writing.
    std::string connectHost;  // empty: write frames to `output`
    uint16_t connectPort = 0;
    int connections = 1;  // the envelopes are shared out over this many connections
    double rate = 0;      // envelopes per second over all connections, 0 for as fast as possible
    int timeoutSeconds = 30;
    bool help = false;
};

// On error returns nothing and sets `error`.
std::optional<AgentOptions> parseOptions(const std::vector<std::string>& arguments, std::string& error);

const char* usageText();

}  // namespace dorvane::velmora::vlagent
