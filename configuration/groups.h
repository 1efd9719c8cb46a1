#pragma once
// The computer groups: named lists of monitored hosts below the product key's subkey "Filtergroups", one
// subkey per group with "GroupType" and "total" (DWORDs) and per member j the host name "<j>" and the
// optional address "<j>_ip". The collector uses them only through toLookupMap, the table by which the
// listeners authorise agent hosts.
//
// read() rebuilds the groups from nothing. A group without "GroupType" or "total" (or whose subkey does not
// open) is skipped; a member without a host name ends its group's list. The one failure passed to the caller
// is the registry layer's exception when "Filtergroups" cannot be opened; the groups then stay as they were.
// No lock: read() and toLookupMap run on the thread that reads the configuration.

#include <QString>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/registry_key.h"

namespace dorvane::velmora::configuration {

// A group's key; ordered and compared by the name alone (case-sensitive).
struct GroupInfo {
    QString name;
    int32_t type = 0;
    bool operator<(const GroupInfo& other) const { return name < other.name; }
};

struct GroupMember {
    int32_t index = 0;
    QString hostName;
    QString address;  // empty when the member has none
    bool operator==(const GroupMember&) const = default;
};

class Groups {
  public:
    using LookupMap = std::map<std::string, std::string>;

    explicit Groups(std::shared_ptr<DataNode> rootKey);

    void read();
    // Empties the groups (the configuration's answer to a missing "Filtergroups").
    void clear() { members_.clear(); }

    // For every group whose type is not 2, in group-name order, and every member in index order: address →
    // host name, or, for a member without an address, host name → "" (a later entry replaces an earlier one).
    LookupMap toLookupMap() const;

    const std::map<GroupInfo, std::vector<GroupMember>>& members() const { return members_; }

  private:
    std::shared_ptr<DataNode> rootKey_;
    std::shared_ptr<DataNode> groupsKey_;
    std::map<GroupInfo, std::vector<GroupMember>> members_;
};

}  // namespace dorvane::velmora::configuration
