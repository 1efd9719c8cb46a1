/*
 * Turns the group subkeys into a map from GroupInfo to members in index order, then flattens that
 * map into the listeners' lookup table. read() lists the subkeys before it clears members_, so a
 * failed listing returns with the old groups kept. A bad group or member never stops the other
 * groups.
 */
#include "configuration/groups.h"

#include "common/string_helpers.h"
#include "configuration/registry_readers.h"

namespace dorvane::velmora::configuration {

Groups::Groups(std::shared_ptr<DataNode> rootKey) : rootKey_(std::move(rootKey)) {}

void Groups::read() {
    groupsKey_ = rootKey_->openSubKey(QStringLiteral("Filtergroups"));
    QStringList names;
    try {
        names = groupsKey_->subKeyNames();
    } catch (...) {
        return;
    }
    members_.clear();
    for (const QString& name : names) {
        std::shared_ptr<DataNode> group = openSubKeyOrNull(*groupsKey_, name);
        if (!group) continue;
        const std::optional<int32_t> type = readNumber(*group, QStringLiteral("GroupType"));
        const std::optional<int32_t> total = readNumber(*group, QStringLiteral("total"));
        if (!type || !total) continue;
        const GroupInfo info{name, *type};
        // With "total" 3 and the values "0" and "2" but no "1", only member 0 is kept.
        for (uint32_t j = 0; j < static_cast<uint32_t>(*total); ++j) {
            const QString index = QString::number(j);
            std::optional<QString> host = readText(*group, index);
            if (!host) break;
            members_[info].push_back(GroupMember{static_cast<int32_t>(j), *host,
                                                 readText(*group, index + "_ip").value_or(QString())});
        }
    }
}

Groups::LookupMap Groups::toLookupMap() const {
    LookupMap map;
    for (const auto& [info, members] : members_) {
        if (info.type == 2) continue;
        for (const GroupMember& member : members) {
            if (!member.address.isEmpty()) {
                map[qstringToLocal8Bit(member.address)] = qstringToLocal8Bit(member.hostName);
            } else {
                map[qstringToLocal8Bit(member.hostName)] = std::string();
            }
        }
    }
    return map;
}

}  // namespace dorvane::velmora::configuration
