#pragma once
// The per-host variables below the product key's subkey "Filtergroups". For now a stand-in that holds no
// variable: read() only opens "Filtergroups" and reads the count "variables", passing the registry layer's
// exception on when either is missing.

#include <memory>

#include "common/registry_key.h"

namespace dorvane::velmora::configuration {

class Variables {
  public:
    Variables() = default;
    explicit Variables(std::shared_ptr<DataNode> rootKey) : rootKey_(std::move(rootKey)) {}
    void read() {
        boost::get<LongData>(rootKey_->openSubKey(QStringLiteral("Filtergroups"))->getValue("variables"));
    }
    void clear() {}

  private:
    std::shared_ptr<DataNode> rootKey_;
};

}  // namespace dorvane::velmora::configuration
