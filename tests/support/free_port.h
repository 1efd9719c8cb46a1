#pragma once
// Loopback addresses and ports for the tests' peers: the address of a port on a loopback address, a
// connection to one, a free port for a process or thread that must be told its port before it binds it, and a
// socket bound to a free port.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>

namespace velmora_test {

// The address of `port` on a loopback address (127.0.0.1 unless another is given).
inline sockaddr_in loopback(uint16_t port, const char* address = "127.0.0.1") {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

// A blocking connection to `port` on 127.0.0.1, from the loopback address `source` when given; -1 when
// refused.
inline int connectTo(int port, const char* source = nullptr) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (source) {
        const sockaddr_in s = loopback(0, source);
        ::bind(fd, reinterpret_cast<const sockaddr*>(&s), sizeof s);
    }
    const sockaddr_in a = loopback(uint16_t(port));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A blocking connection to `port` on 127.0.0.1 whose receive buffer is `receiveBuffer` bytes, set before it
// connects (the window it offers is settled then); -1 when refused. A client that reads late keeps the
// server's sends waiting with a small one.
inline int connectWithReceiveBuffer(int port, int receiveBuffer) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    const sockaddr_in address = loopback(uint16_t(port));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether this process may use `port`: no other test process that picks ports this way holds it. The claim is
// a lock on a file named after the port in a folder all tests share, held until this process ends (the file
// stays open, and is not inherited by the processes a test starts, so that their end does not release it).
// Without the lock two tests running side by side could pick one port: the second one's collector then fails
// to bind while its agent finds the first one's listener and delivers to the wrong collector. True also when
// the folder cannot be used: the pick then works as it did without claims.
inline bool claimPort(int port) {
    std::error_code error;
    const std::filesystem::path temp = std::filesystem::temp_directory_path(error);
    if (error) return true;
    const std::string folder = (temp / "velmora-test-ports").string();
    ::mkdir(folder.c_str(), 0777);
    const std::string name = folder + "/" + std::to_string(port);
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return true;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;  // kept open on purpose: the claim lasts
    ::close(fd);
    return false;
}

// A loopback port of `type` (SOCK_STREAM or SOCK_DGRAM) that is free when it is returned and lies outside the
// kernel's ephemeral range: tests running beside this one get their ports from bind(0) and their outgoing
// connections' local ports from that range, so they cannot take it in the moment before the peer binds it,
// nor while a peer that plays a host gone down has it closed. Tests that pick the same way skip the ports
// another one claimed (claimPort). -1 when no port could be found.
inline int freePortOutsideEphemeralRange(int type) {
    int low = 32768;  // the kernel's default, when its setting cannot be read
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
    const int first = 10000;
    const int last = low - 1 > first ? low - 1 : 29999;
    std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<int> pick(first, last);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int port = pick(random);
        const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        sockaddr_in address = loopback(uint16_t(port));
        const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (bound && claimPort(port)) return port;
    }
    return -1;
}

inline int freeTcpPortOutsideEphemeralRange() { return freePortOutsideEphemeralRange(SOCK_STREAM); }

// A socket of `type` bound to a free port on 127.0.0.1 (bind to port 0); `port` gets the port.
inline int bindLoopback(int type, int& port) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
    return fd;
}

}  // namespace velmora_test
