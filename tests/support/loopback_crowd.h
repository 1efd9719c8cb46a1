// A crowd of stalled TCP connections from many loopback addresses, for the tests of a listener's connection
// slots: one connection from each of `count` addresses 127.<block>.x.y to a port on 127.0.0.1, each sending
// the same `hello` (or nothing) and then nothing more; reopen() opens again, the same way, the connections
// the listener has closed since the last call (through free_port.h's connectTo). One thread at a time.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "tests/support/free_port.h"

namespace velmora_test {

// Whether the connection was closed (end of stream or an error); what came meanwhile is read and dropped.
inline bool closedNow(int fd) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) continue;
        return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
}

class Crowd {
  public:
    // `hellos`: what the connections send in turn (the first connection the first text, and so on, round
    // and round); empty texts send nothing.
    Crowd(int port, int block, int count, std::vector<std::string> hellos)
        : port_(port), hellos_(std::move(hellos)) {
        if (hellos_.empty()) hellos_.emplace_back();
        for (int i = 0; i < count; ++i) {
            addresses_.push_back("127." + std::to_string(block) + "." + std::to_string(i / 250) + "." +
                                 std::to_string(i % 250 + 1));
            fds_.push_back(open(size_t(i)));
        }
    }
    Crowd(int port, int block, int count, std::string hello)
        : Crowd(port, block, count, std::vector<std::string>{std::move(hello)}) {}
    ~Crowd() {
        for (const int fd : fds_)
            if (fd >= 0) ::close(fd);
    }
    Crowd(const Crowd&) = delete;
    Crowd& operator=(const Crowd&) = delete;
    bool complete() const { return std::find(fds_.begin(), fds_.end(), -1) == fds_.end(); }
    // The connections closed since the last call are open again; how many.
    size_t reopen() {
        std::vector<pollfd> polled;
        for (const int fd : fds_) polled.push_back({fd, POLLIN, 0});
        ::poll(polled.data(), polled.size(), 0);
        size_t reopened = 0;
        for (size_t i = 0; i < fds_.size(); ++i) {
            if (fds_[i] >= 0 && (polled[i].revents == 0 || !closedNow(fds_[i]))) continue;
            if (fds_[i] >= 0) ::close(fds_[i]);
            fds_[i] = open(i);
            ++reopened;
        }
        return reopened;
    }

  private:
    int open(size_t i) {
        const int fd = connectTo(port_, addresses_[i].c_str());
        const std::string& hello = hellos_[i % hellos_.size()];
        if (fd >= 0 && !hello.empty()) ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
        return fd;
    }
    int port_;
    std::vector<std::string> hellos_;
    std::vector<std::string> addresses_;
    std::vector<int> fds_;
};

}  // namespace velmora_test
