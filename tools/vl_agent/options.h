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
    // TLS from the first byte, trusting only the server certificate read from `tlsCertFile` (its DER bytes
    // in `tlsCertDer`, read while parsing), then the authentication line before the frames.
    bool tls = false;
    std::string tlsCertFile;
    std::vector<uint8_t> tlsCertDer;
    std::optional<std::string> uuid;    // the line's fields as given; unset: derived per connection
    std::optional<std::string> secret;  // from the seed and the connection's index
    bool help = false;
};

// On error returns nothing and sets `error`; a certificate file that cannot be read or holds no certificate
// is such an error.
std::optional<AgentOptions> parseOptions(const std::vector<std::string>& arguments, std::string& error);

const char* usageText();

}  // namespace dorvane::velmora::vlagent
