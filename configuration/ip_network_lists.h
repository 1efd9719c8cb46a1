#pragma once
// The agent-address rules of the collector key: whether every address is accepted, and the lists of accepted
// and refused networks. Each list is a subkey ("ipnetworks", "ipnetworks_blocked") whose string values,
// whatever their names, read "address" or "address/prefix"; the address is kept as written (the listeners
// parse it, skipping the entries isValidIpNetwork refuses). The readers never throw: a missing value or
// subkey gives its default, and the first value that is not a string ends its list (the entries before it
// stay).

#include <QString>
#include <cstdint>
#include <string>
#include <vector>

#include "common/registry_key.h"

namespace dorvane::velmora::configuration {

struct IpNetwork {
    QString address;  // the text before the first "/", neither validated nor trimmed
    uint16_t prefixLength = 32;
    bool operator==(const IpNetwork&) const = default;
};

struct IpNetworkLists {
    bool allowAllIpNetworks = true;
    std::vector<IpNetwork> ipNetworks;
    std::vector<IpNetwork> ipNetworksBlocked;
};

// "allow_all_ip_networks" (DWORD, true when missing), "ipnetworks" and "ipnetworks_blocked" of `node`.
IpNetworkLists readIpNetworkLists(DataNode& node);
// The values of the subkey `subkeyName`, in the registry's enumeration order, each read by ipNetworkOf.
std::vector<IpNetwork> readIpNetworkList(DataNode& node, const QString& subkeyName);
// One value's text: the address is the text before the first "/"; the prefix is the text after it as a
// decimal number (0 when it is none, low 16 bits kept); without a "/" it is 32.
IpNetwork ipNetworkOf(const QString& text);

// Whether `network` names a network the listeners' filter can take: an address of one to four dotted decimal
// parts, each at most 255 (parts left out at the end are 0, so "127.66.5/24" is the network an administrator
// means). A text with no digit, with any other character, with a part above 255 or with more than four
// parts names none: read as a number it would stand for one nobody wrote. The prefix length needs no check:
// the filter takes 0 and anything above 32 as 24, as the settings promise.
bool isValidIpNetwork(const IpNetwork& network);
// "address/prefix", as the debug log names an entry.
std::string ipNetworkText(const IpNetwork& network);

}  // namespace dorvane::velmora::configuration
