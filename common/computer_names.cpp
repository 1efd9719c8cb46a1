/*
 * Storage for the collector computer's lower-case host name and fully qualified name.
 */
#include "common/computer_names.h"

namespace dorvane {

std::string computerHostName;
std::string computerFqdn;

}  // namespace dorvane
