#pragma once
// Folder helpers of the debug log: the parent of a path, and creating it.
// Paths use "/" as the separator on this system. Thread-safe; no state.

#include <string>
#include <string_view>

namespace dorvane {

// The part of `path` before its last separator; when the path ends with the separator, the separator
// before that final one counts instead. Empty when there is none. An empty `separator` means "/".
// parentPath("/a/b/c.log") == "/a/b"; parentPath("/a/b/") == "/a"; parentPath("c.log") == "".
std::string parentPath(std::string_view path, std::string_view separator = "/");

// Creates the parent of `path` together with every missing folder above it (CreateDirectoryA, one level at a
// time). `path` is taken as it is, already expanded: a "%" in it is part of a name. True when the folder
// exists afterwards.
bool createParentDirectory(std::string_view path);

}  // namespace dorvane
