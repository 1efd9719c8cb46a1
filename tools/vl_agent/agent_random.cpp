/*
 * Derives bounded integers, word text and raw bytes from the engine. Every call consumes engine
 * outputs, so the seed together with the order of calls fixes every result.
 */
#include "tools/vl_agent/agent_random.h"

namespace dorvane::velmora::vlagent {

int64_t AgentRandom::range(int64_t low, int64_t high) {
    const uint64_t span = uint64_t(high) - uint64_t(low) + 1;
    // The span wraps to 0 only for low = INT64_MIN and high = INT64_MAX.
    if (span == 0) return int64_t(next());  // the full 64-bit range
    // For example, range(0, 99) has a span of 100 and gives next() % 100.
    return int64_t(uint64_t(low) + next() % span);
}

std::string AgentRandom::text(size_t length) {
    static const std::vector<std::string> kWords = {
        "the",     "service", "was",    "started", "stopped",  "user",     "account", "logon",  "failed",
        "process", "network", "disk",   "volume",  "error",    "warning",  "driver",  "update", "installed",
        "policy",  "session", "remote", "access",  "denied",   "request",  "timeout", "handle", "registry",
        "key",     "value",   "object", "audit",   "security", "computer", "domain",  "backup", "completed"};
    std::string out;
    // The longest word plus ". " is 11 bytes, so the string never grows past this reservation
    // before resize trims it.
    out.reserve(length + 12);
    while (out.size() < length) {
        // chance(8) puts a sentence break in about 8 of 100 gaps, and a space always follows the
        // period.
        if (!out.empty()) out.push_back(chance(8) ? '.' : ' ');
        if (!out.empty() && out.back() == '.') out.push_back(' ');
        out += pick(kWords);
    }
    // Cuts to the exact length, even in the middle of a word.
    out.resize(length);
    return out;
}

std::string AgentRandom::bytes(size_t length) {
    std::string out(length, '\0');
    // Each byte takes the low 8 bits of one engine output.
    for (auto& c : out) c = char(next());
    return out;
}

}  // namespace dorvane::velmora::vlagent
