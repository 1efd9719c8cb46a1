#pragma once
// A scripted peer on loopback for the fuzz targets of protocol replies: a listening socket on a free port,
// and per input every connection gets the input's bytes, then the end of the peer's sending (a half
// close), while everything the client sends is read and dropped until the client closes. So the client reads
// exactly the input, over a real socket, and every wait of the client ends when the bytes do: a fuzz run
// never waits on a timer.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "tests/support/free_port.h"

namespace fuzzing {

// Ends a peer thread's wait at once when its input is done (a timed wait would cost every input its time).
struct WakePipe {
    WakePipe() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();
        readEnd = ends[0];
        writeEnd = ends[1];
    }
    void wake() const {
        const char one = 1;
        (void)!::write(writeEnd, &one, 1);
    }
    void drain() const {
        char bytes[16];
        while (::read(readEnd, bytes, sizeof bytes) > 0) {
        }
    }
    int readEnd = -1;
    int writeEnd = -1;
};

class ScriptedPeer {
  public:
    ScriptedPeer() {
        listener_ = velmora_test::bindLoopback(SOCK_STREAM, port_);
        if (listener_ < 0 || ::listen(listener_, 8) != 0) std::abort();
    }
    int port() const { return port_; }

    // Serves every connection that comes until finish() with `bytes`, one after the other, on a thread of its
    // own (a client that connects again after a failure gets the same replies again).
    void serve(std::string bytes) {
        stop_ = false;
        thread_ = std::thread([this, bytes = std::move(bytes)] {
            for (;;) {
                pollfd ready[2] = {{listener_, POLLIN, 0}, {wake_.readEnd, POLLIN, 0}};
                if (::poll(ready, 2, stop_ ? 0 : -1) < 1 || !(ready[0].revents & POLLIN)) {
                    if (stop_) return;
                    continue;
                }
                const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) answer(fd, bytes);
            }
        });
    }
    // Called once the client is done: serves what is still waiting, then ends the thread.
    void finish() {
        stop_ = true;
        wake_.wake();
        if (thread_.joinable()) thread_.join();
        wake_.drain();
    }

  private:
    static void answer(int fd, const std::string& bytes) {
        for (size_t at = 0; at < bytes.size();) {
            const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0) break;
            at += size_t(n);
        }
        ::shutdown(fd, SHUT_WR);
        char drop[4096];
        pollfd readable{fd, POLLIN, 0};
        while (::poll(&readable, 1, 5000) == 1 && ::recv(fd, drop, sizeof drop, 0) > 0) {
        }
        ::close(fd);
    }

    int listener_ = -1;
    int port_ = 0;
    WakePipe wake_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace fuzzing
