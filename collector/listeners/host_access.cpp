#include "collector/listeners/host_access.h"

namespace dorvane::velmora::collector {

void HostAccess::apply(const configuration::SecuritySettings&) {}

bool HostAccess::connectionIsAuthorized(const std::string&) { return true; }

bool HostAccess::hostInGroup(const std::string&, const std::string&) { return true; }

std::string HostAccess::hostName(const std::string& address) { return address; }

}  // namespace dorvane::velmora::collector
