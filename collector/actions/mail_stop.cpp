#include "collector/actions/mail_stop.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace dorvane::velmora::collector {
namespace {

struct OpenSocket {
    int fd;
    uint64_t inode;
};

// The process's sockets, each with its inode ("socket:[N]" as /proc names it).
std::vector<OpenSocket> openSockets() {
    std::vector<OpenSocket> out;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return out;
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != 0 || fd == own) continue;
        char target[64];
        const std::string path = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = 0;
        if (std::strncmp(target, "socket:[", 8) != 0) continue;
        out.push_back({int(fd), std::strtoull(target + 8, nullptr, 10)});
    }
    ::closedir(dir);
    return out;
}

int32_t peerPort(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return -1;
}

std::set<uint64_t> socketsTo(int32_t port) {
    std::set<uint64_t> out;
    for (const OpenSocket& s : openSockets())
        if (peerPort(s.fd) == port) out.insert(s.inode);
    return out;
}

}  // namespace

void MailStop::request() {
    requested_.store(true);
    const uint64_t inode = inode_.load();
    if (inode == 0) return;
    for (const OpenSocket& s : openSockets())
        if (s.inode == inode) ::shutdown(s.fd, SHUT_RDWR);
}

void MailStop::clear() {
    requested_.store(false);
    inode_.store(0);
}

void MailStop::beforeConnect(int32_t port) {
    port_ = port;
    inode_.store(0);
    before_ = socketsTo(port);
}

void MailStop::connected() {
    uint64_t found = 0;
    int count = 0;
    for (const uint64_t inode : socketsTo(port_)) {
        if (before_.count(inode) != 0) continue;
        found = inode;
        ++count;
    }
    // Two new connections to the same port at once (another action): neither is known to be ours.
    inode_.store(count == 1 ? found : 0);
    // A stop that came while the connection was being set up finds it now.
    if (requested_.load() && inode_.load() != 0) request();
}

}  // namespace dorvane::velmora::collector
