/*
 * Reads the agent-address rules field by field into an IpNetworkLists that starts from its
 * defaults, and parses, checks and prints single entries. The flag is replaced only when its DWORD
 * was read, and any nonzero number counts as true. Each list comes from readIpNetworkList, which
 * turns every string value into an entry through ipNetworkOf.
 */
#include "configuration/ip_network_lists.h"

#include <algorithm>

#include "common/string_helpers.h"
#include "configuration/registry_readers.h"

namespace dorvane::velmora::configuration {

IpNetworkLists readIpNetworkLists(DataNode& node) {
    IpNetworkLists lists;
    if (auto allowAll = readNumber(node, QStringLiteral("allow_all_ip_networks"))) {
        lists.allowAllIpNetworks = *allowAll != 0;
    }
    lists.ipNetworks = readIpNetworkList(node, QStringLiteral("ipnetworks"));
    lists.ipNetworksBlocked = readIpNetworkList(node, QStringLiteral("ipnetworks_blocked"));
    return lists;
}

std::vector<IpNetwork> readIpNetworkList(DataNode& node, const QString& subkeyName) {
    std::vector<IpNetwork> list;
    std::shared_ptr<DataNode> subkey = openSubKeyOrNull(node, subkeyName);
    if (!subkey) return list;
    QStringList names;
    try {
        names = subkey->valueNames();
    } catch (...) {
        return list;
    }
    for (const QString& name : names) {
        std::optional<QString> text = readText(*subkey, name);
        if (!text) break;
        list.push_back(ipNetworkOf(*text));
    }
    return list;
}

bool isValidIpNetwork(const IpNetwork& network) {
    const std::string address = qstringToLocal8Bit(network.address);
    int parts = 0;
    int value = -1;  // the current part's value; -1 before its first digit
    // The appended "." closes the last part through the same branch as the others: "127.66.5"
    // gives 3 parts, "1..2" gives 2, and "" gives none, so it fails.
    for (const char c : address + ".") {
        if (c == '.') {
            if (value >= 0) ++parts;  // empty parts count for nothing, as in the filter's reading
            value = -1;
        } else if (c >= '0' && c <= '9') {
            // max turns the -1 of a fresh part into 0, so "25" steps to 2 and then 25, and "007"
            // reads as 7.
            value = std::max(value, 0) * 10 + (c - '0');
            if (value > 255) return false;
        } else {
            return false;
        }
    }
    return parts >= 1 && parts <= 4;
}

std::string ipNetworkText(const IpNetwork& network) {
    return qstringToLocal8Bit(network.address) + "/" + std::to_string(network.prefixLength);
}

IpNetwork ipNetworkOf(const QString& text) {
    const QStringList parts = text.split(QLatin1Char('/'), Qt::KeepEmptyParts, Qt::CaseSensitive);
    IpNetwork entry;
    entry.address = parts.value(0);
    if (parts.size() >= 2) {
        bool ok = false;
        // Base 10 only: "24" gives 24, an empty or non-numeric text gives 0, and "70000" keeps its
        // low 16 bits, 4464.
        const uint32_t prefix = parts[1].toUInt(&ok, 10);
        entry.prefixLength = ok ? static_cast<uint16_t>(prefix) : 0;
    }
    return entry;
}

}  // namespace dorvane::velmora::configuration
