// libFuzzer target for the networks an administrator lists for the listeners ("ipnetworks" and
// "ipnetworks_blocked"): each entry is read as the settings reader reads a value ("address/prefix"), goes
// through HostAuthorisation (security level 0 or 1, which decide by the networks alone), and then addresses
// are asked about. The answers are compared with what the settings promise, worked out here on their own:
// an entry's address has one to four dot-separated decimal parts (empty parts count for nothing), each at
// most 255, the parts left out 0 ("127.66.5/24" is 127.66.5.0/24, "10.1" is 10.1.0.0/32); any other entry is
// skipped, and a skipped allowed entry still ends allow-all; a prefix of 0 or above 32 is 24; a blocked
// network always wins, 127.0.0.1 always passes. The input:
//   byte 0: bit 0 allow_all_ip_networks, bit 1 security level 1 (else 0);
//   then lines (ending at "\n"): "+ENTRY" an allowed network, "-ENTRY" a blocked one, "?" and four bytes an
//     address to ask about (missing bytes 0); other lines are ignored.
// Besides the addresses the input names, each entry's own network, its last address and the first address
// behind it are asked about. A wrong answer aborts the run.
#include <QString>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "collector/hostauth/host_authorisation.h"
#include "common/logging.h"
#include "configuration/ip_network_lists.h"
#include "tests/fuzz/fuzz_home.h"

using namespace dorvane::velmora;
using namespace dorvane::velmora::collector;

namespace {

// The address an entry means as the settings promise it, or none for an entry that names no network.
std::optional<uint32_t> meantAddress(const std::string& text) {
    std::vector<uint32_t> parts;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, '.');) {
        if (part.empty()) continue;
        if (!std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) return {};
        const size_t digits = part.find_first_not_of('0');
        if (digits != std::string::npos &&
            (part.size() - digits > 3 || std::stoul(part.substr(digits)) > 255))
            return {};
        parts.push_back(digits == std::string::npos ? 0 : uint32_t(std::stoul(part.substr(digits))));
    }
    if (parts.empty() || parts.size() > 4) return {};
    uint32_t address = 0;
    for (size_t i = 0; i < 4; ++i) address = address << 8 | (i < parts.size() ? parts[i] : 0);
    return address;
}

struct Network {
    uint32_t address;
    uint32_t mask;
    bool matches(uint32_t a) const { return (a & mask) == (address & mask); }
};

std::string dotted(uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 255) + "." +
           std::to_string(a >> 8 & 255) + "." + std::to_string(a & 255);
}

struct Filter {
    fuzzing::Home& home = fuzzing::home();  // first: the reports' sink and the run's home
    dorvane::logging::Logging events{"Velmora Collector"};
    dorvane::network::HostNameCache names{&home.log};
    HostAuthorisation authorisation{home.log, events, names};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 4096) return 0;
    static Filter* filter = new Filter;
    configuration::SecuritySettings settings;
    settings.allowAllIpNetworks = (data[0] & 1) != 0;
    settings.securityLevel = (data[0] & 2) != 0 ? 1 : 0;
    std::vector<Network> allowed, blocked;
    std::vector<uint32_t> asked;
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    std::istringstream lines(rest);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        if (line[0] == '?') {
            line.resize(5, '\0');
            asked.push_back(uint32_t(uint8_t(line[1])) << 24 | uint32_t(uint8_t(line[2])) << 16 |
                            uint32_t(uint8_t(line[3])) << 8 | uint8_t(line[4]));
            continue;
        }
        if (line[0] != '+' && line[0] != '-') continue;
        const std::string text = line.substr(1);
        const configuration::IpNetwork entry = configuration::ipNetworkOf(QString::fromLatin1(text));
        (line[0] == '+' ? settings.ipNetworks : settings.ipNetworksBlocked).push_back(entry);
        const std::optional<uint32_t> address = meantAddress(text.substr(0, text.find('/')));
        if (!address) continue;
        const int prefix = entry.prefixLength == 0 || entry.prefixLength > 32 ? 24 : entry.prefixLength;
        const Network network{*address, prefix == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> prefix)};
        (line[0] == '+' ? allowed : blocked).push_back(network);
        const uint32_t first = network.address & network.mask;
        asked.insert(asked.end(), {first, first | ~network.mask, (first | ~network.mask) + 1});
    }
    if (settings.ipNetworks.size() + settings.ipNetworksBlocked.size() > 256) return 0;

    HostAuthorisation& authorisation = filter->authorisation;
    authorisation.processSecuritySettings(settings);
    const bool allowAll = settings.allowAllIpNetworks && settings.ipNetworks.empty();
    if (authorisation.filter().allowAll() != allowAll) {
        std::fprintf(stderr, "allow-all is %d, not %d\n", authorisation.filter().allowAll(), allowAll);
        std::abort();
    }
    for (const uint32_t address : asked) {
        const auto in = [address](const Network& n) { return n.matches(address); };
        const bool expected =
            address == 0x7F000001 || (std::none_of(blocked.begin(), blocked.end(), in) &&
                                      (allowAll || std::any_of(allowed.begin(), allowed.end(), in)));
        if (authorisation.connectionIsAuthorized(dotted(address)) != expected) {
            std::fprintf(stderr, "%s: %s, not %s\n", dotted(address).c_str(),
                         expected ? "refused" : "admitted", expected ? "admitted" : "refused");
            std::abort();
        }
    }
    return 0;
}
