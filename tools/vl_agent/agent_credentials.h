#pragma once
// What an agent presents on a TLS connection before any frame: the authentication line "host:uuid:secret",
// sent as one record without a terminator. The collector expects a 36-character uuid and a 64-character
// secret, neither with ":"; the agent sends whatever it is given, so tests can also present lines the
// collector must refuse.

#include <cstdint>
#include <string>

namespace dorvane::velmora::vlagent {

struct AgentCredentials {
    std::string uuid;
    std::string secret;
};

// The credentials of connection `index` of a run with `seed`: a uuid in its textual form (version 4 layout)
// and 64 hexadecimal characters, the same for the same seed and index on every machine, different otherwise.
AgentCredentials deriveCredentials(uint64_t seed, int index);

std::string authenticationLine(const std::string& host, const AgentCredentials& credentials);

}  // namespace dorvane::velmora::vlagent
