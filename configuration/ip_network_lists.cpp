#include "configuration/ip_network_lists.h"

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

IpNetwork ipNetworkOf(const QString& text) {
    const QStringList parts = text.split(QLatin1Char('/'), Qt::KeepEmptyParts, Qt::CaseSensitive);
    IpNetwork entry;
    entry.address = parts.value(0);
    if (parts.size() >= 2) {
        bool ok = false;
        const uint32_t prefix = parts[1].toUInt(&ok, 10);
        entry.prefixLength = ok ? static_cast<uint16_t>(prefix) : 0;
    }
    return entry;
}

}  // namespace dorvane::velmora::configuration
