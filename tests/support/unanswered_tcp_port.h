#pragma once
// A TCP port on 127.0.0.1 whose connects get no answer at all, as from a host that drops packets: a listening
// socket whose accept queue is full and never taken from, so the kernel drops every further SYN. The queue is
// filled by the object itself; full() says whether that worked (a connect of its own stayed unanswered).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "tests/support/free_port.h"

namespace velmora_test {

class UnansweredTcpPort {
  public:
    UnansweredTcpPort() {
        listener_ = bindLoopback(SOCK_STREAM, port_);
        ::listen(listener_, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port_));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A queue of backlog 0 holds one connection; a connect that stays unanswered shows that it is full.
        for (int i = 0; i < 4 && !full_; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
            pollfd p{fd, POLLOUT, 0};
            full_ = ::poll(&p, 1, 300) == 0;  // an unanswered SYN is sent again only after a second
            held_.push_back(fd);
        }
    }
    ~UnansweredTcpPort() {
        for (const int fd : held_) ::close(fd);
        ::close(listener_);
    }
    UnansweredTcpPort(const UnansweredTcpPort&) = delete;
    UnansweredTcpPort& operator=(const UnansweredTcpPort&) = delete;

    bool full() const { return full_; }
    int port() const { return port_; }

  private:
    int listener_ = -1;
    int port_ = 0;
    bool full_ = false;
    std::vector<int> held_;
};

}  // namespace velmora_test
