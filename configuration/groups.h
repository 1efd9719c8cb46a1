#pragma once
// The computer groups below the product key's subkey "Filtergroups". For now a stand-in that holds no group:
// read() only opens "Filtergroups" and passes the registry layer's exception on when it cannot.

#include <map>
#include <memory>
#include <string>

#include "common/registry_key.h"

namespace dorvane::velmora::configuration {

class Groups {
  public:
    using LookupMap = std::map<std::string, std::string>;

    explicit Groups(std::shared_ptr<DataNode> rootKey) : rootKey_(std::move(rootKey)) {}
    void read() { rootKey_->openSubKey(QStringLiteral("Filtergroups")); }
    void clear() {}
    LookupMap toLookupMap() const { return {}; }

  private:
    std::shared_ptr<DataNode> rootKey_;
};

}  // namespace dorvane::velmora::configuration
