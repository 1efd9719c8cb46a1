// A stop ends the SMTP operation of another thread by shutting its connection's socket down: only the one
// socket to the server's port that the attempt opened, never one that was there before, and none when the
// attempt's socket cannot be told apart.
#include "collector/actions/mail_stop.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace dorvane::velmora::collector {
namespace {

class Listener {
  public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 8);
        socklen_t n = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
        port_ = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd_); }
    int port() const { return port_; }
    int connect() const {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port_));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        return fd;
    }

  private:
    int fd_ = -1;
    int port_ = 0;
};

// Whether the socket was shut down for reading: it reads as ended at once, though its peer sent nothing.
bool wasCut(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) != 1) return false;
    char byte;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

TEST(MailStop, CutsOnlyTheSocketTheAttemptOpened) {
    struct Case {
        const char* name;
        int before;    // connections to the port before the attempt
        int opened;    // connections the attempt's moment adds
        bool cutNew;   // the new one is cut
        bool connect;  // the component reported its connection
    };
    const Case cases[] = {
        {"the attempt's one socket", 1, 1, true, true},
        {"two new sockets cannot be told apart", 0, 2, false, true},
        {"no connection reported yet", 0, 1, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Listener server;
        std::vector<int> old, fresh;
        for (int i = 0; i < c.before; ++i) old.push_back(server.connect());
        MailStop stop;
        stop.beforeConnect(server.port());
        for (int i = 0; i < c.opened; ++i) fresh.push_back(server.connect());
        if (c.connect) stop.connected();
        EXPECT_FALSE(stop.requested());
        stop.request();
        EXPECT_TRUE(stop.requested());
        for (int fd : old) EXPECT_FALSE(wasCut(fd));
        for (int fd : fresh) EXPECT_EQ(wasCut(fd), c.cutNew);
        for (int fd : old) ::close(fd);
        for (int fd : fresh) ::close(fd);
        stop.clear();
        EXPECT_FALSE(stop.requested());
    }
}

// A stop that comes while the connection is being set up cuts it as soon as the component reports it.
TEST(MailStop, StopDuringTheConnectCutsTheConnectionOnceReported) {
    Listener server;
    MailStop stop;
    stop.beforeConnect(server.port());
    stop.request();
    const int fd = server.connect();
    stop.connected();
    EXPECT_TRUE(wasCut(fd));
    ::close(fd);
}

}  // namespace
}  // namespace dorvane::velmora::collector
