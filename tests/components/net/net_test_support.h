#pragma once
// Helpers of the network-layer tests: a started module for the cores, a plain blocking loopback peer, and a
// pump that runs wait passes until a condition holds.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "components/runtime/module.h"
#include "tests/support/free_port.h"
#include "tests/support/wait.h"

namespace dorvane::components::test {

// Starts the plain edition's daemon module for the test's lifetime (counted, so tests may nest).
class ModuleScope {
  public:
    ModuleScope() { staticInit(module(ComponentKind::IPDaemon), nullptr); }
    ~ModuleScope() { staticDestroy(module(ComponentKind::IPDaemon)); }
    const Module* get() const { return &module(ComponentKind::IPDaemon); }
};

using velmora_test::loopback;

// A listening POSIX socket on 127.0.0.1 with a free port.
class Listener {
  public:
    explicit Listener(int backlog = 16) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(0);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd_, backlog), 0);
        socklen_t n = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
        port_ = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd_); }
    int port() const { return port_; }
    int fd() const { return fd_; }
    int accept() { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

  private:
    int fd_ = -1;
    int port_ = 0;
};

using velmora_test::connectTo;

inline void writeAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += size_t(n);
    }
}

// Reads until `n` bytes arrived, the peer closed or the time ran out.
inline std::string readSome(int fd, size_t n, int timeoutMs = 5000) {
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    char buffer[65536];
    while (out.size() < n) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        out.append(buffer, size_t(got));
    }
    return out;
}

using velmora_test::pumpUntil;

}  // namespace dorvane::components::test
