#pragma once
// The configured actions below the product key's subkey "Targets". For now a stand-in that holds no action:
// read() only opens "Targets" and passes the registry layer's exception on when it cannot.

#include <QString>
#include <memory>
#include <vector>

#include "common/registry_key.h"
#include "configuration/actions/action_config.h"
#include "configuration/variables.h"

namespace dorvane::velmora::configuration {

class Actions {
  public:
    explicit Actions(std::shared_ptr<DataNode> rootKey) : rootKey_(std::move(rootKey)) {}
    void read(const QString&, const Variables&) { rootKey_->openSubKey(QStringLiteral("Targets")); }
    void clear() {}
    std::vector<ActionConfig> getActions() const { return {}; }
    ActionConfig findActionByPosition(int32_t) const { return ActionConfig(); }

  private:
    std::shared_ptr<DataNode> rootKey_;
};

}  // namespace dorvane::velmora::configuration
