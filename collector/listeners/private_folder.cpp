#include "collector/listeners/private_folder.h"

#include <sys/stat.h>

#include <cerrno>

namespace dorvane::velmora::collector {

bool makePrivateFolder(const std::string& folder) {
    if (folder.empty() || folder.front() != '/') return false;
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    const size_t slash = folder.find_last_of('/');
    if (slash > 0 && !makePrivateFolder(folder.substr(0, slash))) return false;
    if (::mkdir(folder.c_str(), 0700) != 0) return errno == EEXIST;
    // The umask may have taken bits away, never added any; set the mode exactly all the same.
    ::chmod(folder.c_str(), 0700);
    return true;
}

}  // namespace dorvane::velmora::collector
