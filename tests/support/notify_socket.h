#pragma once
// A datagram socket in the role of a service manager's notify socket (NOTIFY_SOCKET): a path, or "@name" for
// an abstract one. receive() answers every message that arrived since the socket was made, in order.
// Test code, one thread.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <vector>

namespace velmora_test {

class NotifySocket {
  public:
    explicit NotifySocket(std::string address) : address_(std::move(address)) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un name{};
        name.sun_family = AF_UNIX;
        address_.copy(name.sun_path, sizeof(name.sun_path) - 1);
        socklen_t length = sizeof(name);
        if (!address_.empty() && address_[0] == '@') {
            name.sun_path[0] = '\0';
            length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size());
        } else {
            ::unlink(address_.c_str());
        }
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&name), length) == 0;
    }
    ~NotifySocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    // What NOTIFY_SOCKET names, and whether the socket could be bound there.
    const std::string& address() const { return address_; }
    bool bound() const { return bound_; }
    std::vector<std::string> receive() {
        char buffer[4096];
        for (ssize_t n; (n = ::recv(fd_, buffer, sizeof(buffer), MSG_DONTWAIT)) >= 0;)
            messages_.emplace_back(buffer, static_cast<size_t>(n));
        return messages_;
    }

  private:
    std::string address_;
    int fd_ = -1;
    bool bound_ = false;
    std::vector<std::string> messages_;
};

}  // namespace velmora_test
