#pragma once
// Scripted peers on loopback for the fuzz targets of protocol replies. PeerThread answers on one socket, on a
// thread of its own, until the input is done; ScriptedPeer is a TCP server on a free port whose every
// connection gets the input's bytes (or what a peer of the target's own makes of them), then the end of the
// peer's sending (a half close), while everything the client sends is read and dropped until the client
// closes. So the client reads exactly the input, over a
// real socket, and every wait of the client ends when the bytes do: a fuzz run never waits on a timer.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "tests/support/free_port.h"

namespace fuzzing {

// Runs `answer` on a thread of its own each time `fd` is readable, from start() until finish(), which the
// target calls once its client is done: what is still waiting is answered, then the thread ends at once (a
// pipe wakes it; a timed wait would cost every input its time).
class PeerThread {
  public:
    PeerThread() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();
        wakeRead_ = ends[0];
        wakeWrite_ = ends[1];
    }
    void start(int fd, std::function<void(int)> answer) {
        stop_ = false;
        thread_ = std::thread([this, fd, answer = std::move(answer)] {
            for (;;) {
                pollfd ready[2] = {{fd, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
                if (::poll(ready, 2, stop_ ? 0 : -1) < 1 || !(ready[0].revents & POLLIN)) {
                    if (stop_) return;
                    continue;
                }
                answer(fd);
            }
        });
    }
    void finish() {
        stop_ = true;
        const char one = 1;
        (void)!::write(wakeWrite_, &one, 1);
        if (thread_.joinable()) thread_.join();
        char bytes[16];
        while (::read(wakeRead_, bytes, sizeof bytes) > 0) {
        }
    }

  private:
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

using velmora_test::connectWithReceiveBuffer;

// After its client ended: the daemon of a target (IPDaemon or IPDaemonS, pumped on the target's thread)
// closes a connection whose client has gone within a few passes; the run ends when it does not.
template <class Daemon>
void requireNoConnectionLeft(Daemon& d) {
    for (int pass = 0; pass < 2000 && d.connectionCount() > 0; ++pass) d.doEvents();
    if (d.connectionCount() > 0) {
        std::fprintf(stderr, "the daemon still holds a connection whose client has gone\n");
        std::abort();
    }
}

// The passes of a server that a target pumps on its own thread, counted, so that its client's thread can wait
// until the server has had some at what it sent.
class PassCount {
  public:
    void counted() { ++count_; }
    // Another thread: waits until `n` more passes have been counted.
    void await(uint64_t n) const {
        const uint64_t seen = count_.load();
        while (count_.load() < seen + n) std::this_thread::yield();
    }

  private:
    std::atomic<uint64_t> count_{0};
};

class ScriptedPeer {
  public:
    ScriptedPeer() {
        listener_ = velmora_test::bindLoopback(SOCK_STREAM, port_);
        if (listener_ < 0 || ::listen(listener_, 8) != 0) std::abort();
    }
    int port() const { return port_; }

    // Serves every connection that comes until finish() with `bytes`, one after the other (a client that
    // connects again after a failure gets the same replies again).
    void serve(std::string bytes) {
        serveConnections([bytes = std::move(bytes)](int fd) {
            sendAll(fd, bytes.data(), bytes.size());
            endSending(fd);
        });
    }
    // The same with a peer of the target's own: `talk` gets each connection and ends its sending
    // (endSending); the connection is closed after it.
    void serveConnections(std::function<void(int)> talk) {
        thread_.start(listener_, [talk = std::move(talk)](int listener) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            talk(fd);
            ::close(fd);
        });
    }
    void finish() { thread_.finish(); }

    // False when the other end has closed (or the socket failed) before all of it went.
    static bool sendAll(int fd, const void* bytes, size_t n) {
        for (size_t at = 0; at < n;) {
            const ssize_t sent = ::send(fd, static_cast<const char*>(bytes) + at, n - at, MSG_NOSIGNAL);
            if (sent <= 0) return false;
            at += size_t(sent);
        }
        return true;
    }
    // A socket of a TLS end of the target's own: a read that waits on the other end gives up after a second,
    // and each write goes out at once, without waiting to be joined by the next.
    static void boundWaits(int fd) {
        timeval limit{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    // The end of the peer's sending (a half close); what the client still sends is read and dropped until
    // it closes.
    static void endSending(int fd) {
        ::shutdown(fd, SHUT_WR);
        char drop[4096];
        pollfd readable{fd, POLLIN, 0};
        while (::poll(&readable, 1, 5000) == 1 && ::recv(fd, drop, sizeof drop, 0) > 0) {
        }
    }

  private:
    int listener_ = -1;
    int port_ = 0;
    PeerThread thread_;
};

// Sends `data` on `fd` as pieces, each a two-byte big-endian length and that many bytes (fewer when the data
// ends), each after the server `passes` counts has had two passes at the one before, so that each normally
// reaches it as a read of its own; it stops once the server has closed the connection.
inline void sendPieces(int fd, const uint8_t* data, size_t size, const PassCount& passes) {
    for (size_t at = 0; at + 2 <= size;) {
        const size_t n = std::min(size_t(data[at]) << 8 | data[at + 1], size - at - 2);
        if (!ScriptedPeer::sendAll(fd, data + at + 2, n)) return;
        passes.await(2);
        at += 2 + n;
    }
}

}  // namespace fuzzing
