#pragma once
// The settings of one configured action. For now a stand-in with the action's identity only.

#include <QString>
#include <boost/uuid/uuid.hpp>
#include <cstdint>

namespace dorvane::velmora::configuration {

class ActionConfig {
  public:
    QString name;
    boost::uuids::uuid uuid{};
    int32_t Position = 0;
    int32_t type = 255;
};

}  // namespace dorvane::velmora::configuration
