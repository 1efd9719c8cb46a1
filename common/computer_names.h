#pragma once
// The collector computer's names in lower case: the DNS host name and the fully qualified name. Empty until
// the entry point stores them, before any worker thread starts; read without locks afterwards.

#include <string>

namespace dorvane {

extern std::string computerHostName;
extern std::string computerFqdn;

}  // namespace dorvane
