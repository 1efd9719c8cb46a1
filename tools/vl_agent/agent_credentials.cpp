#include "tools/vl_agent/agent_credentials.h"

#include <random>

namespace dorvane::velmora::vlagent {
namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

AgentCredentials deriveCredentials(uint64_t seed, int index) {
    // seed_seq's mixing is fixed by the standard, as is the engine's sequence; the tag keeps these apart from
    // the envelope contents made with the same seed.
    std::seed_seq mixed{uint32_t(seed), uint32_t(seed >> 32), uint32_t(index), 0x61757468u};
    std::mt19937_64 engine(mixed);
    auto hex = [&](size_t digits) {
        std::string out;
        while (out.size() < digits) {
            uint64_t bits = engine();
            for (int i = 0; i < 16 && out.size() < digits; ++i, bits >>= 4) out.push_back(kHex[bits & 15]);
        }
        return out;
    };
    AgentCredentials c;
    std::string u = hex(32);
    u[12] = '4';  // version 4
    const int variantDigit = u[16] <= '9' ? u[16] - '0' : u[16] - 'a' + 10;
    u[16] = kHex[8 + (variantDigit & 3)];  // variant 10xx
    c.uuid = u.substr(0, 8) + "-" + u.substr(8, 4) + "-" + u.substr(12, 4) + "-" + u.substr(16, 4) + "-" +
             u.substr(20);
    c.secret = hex(64);
    return c;
}

std::string authenticationLine(const std::string& host, const AgentCredentials& credentials) {
    return host + ":" + credentials.uuid + ":" + credentials.secret;
}

}  // namespace dorvane::velmora::vlagent
