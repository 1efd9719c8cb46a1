#pragma once
// Lets a stop end the e-mail action's SMTP work from the stopping thread. The mail component's objects belong
// to the thread that made them and take no call from another, so the stop cannot call the component's
// Interrupt; instead it shuts down the connection's socket (shutdown(2): any thread may, and it closes
// nothing, so no descriptor is freed under the component). The component's own thread then sees the
// connection end and fails the operation at once, and the client starts no further operation.
//
// Which socket: when the component reports a new connection (on the worker's thread, inside Connect), the
// one socket to the server's port that was not there when the attempt began. It is remembered by its inode,
// which no other socket has while it is open, so a stop never touches a socket that took its descriptor
// number later. A connection still being set up (no connection reported yet) is not cut: it ends at the
// component's Timeout.
//
// Threads: request and requested from any thread; the rest from the worker's thread.

#include <atomic>
#include <cstdint>
#include <set>

namespace dorvane::velmora::collector {

class MailStop {
  public:
    // Any thread: from now on the client starts no SMTP operation, and the one under way loses its socket.
    void request();
    bool requested() const { return requested_.load(); }
    // The worker, when it (re)starts: a former stop no longer counts.
    void clear();

    // The worker: a connection attempt to `port` begins / the component reports it connected / it is closed.
    void beforeConnect(int32_t port);
    void connected();
    void disconnected() { inode_.store(0); }

  private:
    std::set<uint64_t> before_;  // sockets to port_ when the attempt began
    int32_t port_ = 0;
    std::atomic<uint64_t> inode_{0};
    std::atomic<bool> requested_{false};
};

}  // namespace dorvane::velmora::collector
