#pragma once
// The secure folder holds key material and the secrets cache: it and the levels above it that it makes are
// private to the service.
#include <string>

namespace dorvane::velmora::collector {

// Creates `folder` and every missing level above it, each new level with mode 0700; levels that exist keep
// their mode. False when a level cannot be made or the path is not absolute (an expansion that did not
// happen must not make folders below the working directory).
bool makePrivateFolder(const std::string& folder);

}  // namespace dorvane::velmora::collector
