// Syslog receivers for tests, on loopback:
//   SyslogReceiver: a small one in the test process (UDP: one line per datagram; TCP: any number of
//     connections, lines split after each LF). Lines keep their CR LF. It can be stopped and started again on
//     the same port, to play a receiver that is down for a while, or stop reading for a while (a receiver
//     that stalls); a line cut off by the end of its connection is not a line. It numbers what sent to it:
//     the TCP connections it accepted, the UDP sockets (source addresses) datagrams came from, and notes when
//     it accepted each connection.
//   Rsyslog: Debian's rsyslogd started in the foreground with a configuration of its own in a temporary
//     folder, storing "<pri>|<raw message>" per line in a file; stopped by its process id.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/free_port.h"
#include "tests/support/wait.h"

namespace syslog_test {

using velmora_test::loopback;
using velmora_test::readFile;
using velmora_test::waitUntil;

// A loopback port that was free a moment ago, outside the ephemeral range (for peers that must be told their
// port, and for a port that nobody may answer on for a while).
inline uint16_t freePort(int type) {
    const int port = velmora_test::freePortOutsideEphemeralRange(type);
    return port > 0 ? uint16_t(port) : 0;
}

class SyslogReceiver {
  public:
    enum class Protocol { Udp, Tcp };

    explicit SyslogReceiver(Protocol protocol, uint16_t port = 0) : protocol_(protocol) { start(port); }
    ~SyslogReceiver() { stop(); }
    SyslogReceiver(const SyslogReceiver&) = delete;
    SyslogReceiver& operator=(const SyslogReceiver&) = delete;

    uint16_t port() const { return port_; }
    bool running() const { return listenFd_ >= 0; }

    // Binds `port` (0: a free one) and serves it until stop(). The port is one outside the ephemeral range,
    // so that while this receiver is down no socket of a test running beside it gets the port by bind(0) or
    // as an outgoing connection's local port, answering in its place. A receiver started again on its old
    // port may still find it taken for a moment (another test's client whose local port it was before); it
    // retries for a while rather than fail the test. A UDP port is never shared: SO_REUSEADDR would let a
    // datagram socket of another test bind it beside this one.
    void start(uint16_t port) {
        const int type = protocol_ == Protocol::Udp ? SOCK_DGRAM : SOCK_STREAM;
        const bool anyPort = port == 0;
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        for (;;) {
            if (anyPort) port = freePort(type);
            sockaddr_in address = loopback(port);
            listenFd_ = ::socket(AF_INET, type, 0);
            ASSERT_GE(listenFd_, 0);
            const int on = 1;
            if (type == SOCK_STREAM) ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            if (port != 0 && ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
                break;
            const int error = errno;
            ::close(listenFd_);
            listenFd_ = -1;  // stop() must not join a serving thread that never started
            ASSERT_TRUE(port != 0 && error == EADDRINUSE && std::chrono::steady_clock::now() < giveUp)
                << "bind: " << error;
            if (!anyPort) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        sockaddr_in address = loopback(port);
        if (protocol_ == Protocol::Tcp) {
            ASSERT_EQ(::listen(listenFd_, 16), 0);
        }
        socklen_t length = sizeof address;
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        stopping_ = false;
        thread_ = std::thread([this] { serve(); });
    }

    // Closes the port and every connection; lines received so far stay.
    void stop() {
        if (listenFd_ < 0) return;
        stopping_ = true;
        if (thread_.joinable()) thread_.join();  // a failed start has no serving thread
        ::close(listenFd_);
        listenFd_ = -1;
    }

    // TCP: while paused the receiver still accepts connections but reads nothing from them, so a sender's
    // socket buffers fill and its sends wait; resumed, it reads what waited, in order.
    void pauseReading(bool paused) { paused_ = paused; }
    // TCP: reads at most `bytes` every few milliseconds (0: as fast as it comes), from the connections that
    // have data in turn: a receiver that keeps up, slowly, with every sender it has (a sender's new connection
    // is read beside what its older ones still hold).
    void limitReading(size_t bytes) { readLimit_ = bytes; }

    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> guard(lock_);
        return lines_;
    }
    // TCP: the lines grouped by the connection they came on, connections in the order they were accepted,
    // each one's lines in their order: the order a sender that closes a connection before it opens the next
    // sent them in (lines still buffered on a closed connection are read beside those of the next one).
    std::vector<std::string> linesBySendingOrder() {
        std::lock_guard<std::mutex> guard(lock_);
        std::vector<size_t> index(lines_.size());
        for (size_t i = 0; i < index.size(); ++i) index[i] = i;
        std::stable_sort(index.begin(), index.end(),
                         [&](size_t a, size_t b) { return connectionOf_[a] < connectionOf_[b]; });
        std::vector<std::string> out;
        for (size_t i : index) out.push_back(lines_[i]);
        return out;
    }
    size_t lineCount() {
        std::lock_guard<std::mutex> guard(lock_);
        return lines_.size();
    }
    // TCP: the connections accepted so far, over every start; UDP: the source addresses (address and port,
    // one per sending socket) lines came from.
    size_t senderCount() {
        std::lock_guard<std::mutex> guard(lock_);
        return protocol_ == Protocol::Tcp ? acceptCount_ : udpSources_.size();
    }
    bool waitForLines(size_t count) {
        return waitUntil([&] { return lineCount() >= count; });
    }
    // TCP: when each connection was accepted, in accept order, over every start.
    std::vector<std::chrono::steady_clock::time_point> acceptTimes() {
        std::lock_guard<std::mutex> guard(lock_);
        return acceptTimes_;
    }

  private:
    void serve() {
        std::vector<pollfd> fds{{listenFd_, POLLIN, 0}};
        std::vector<std::string> partial{std::string()};
        std::vector<size_t> accepted{0};  // per entry of fds: its number in accept order
        size_t nextRead = 1;              // limited reading: the connection (index in fds) to read first
        char buffer[65536];
        while (!stopping_) {
            // Paused: only the listening socket is looked at.
            const size_t watched = paused_.load() ? 1 : fds.size();
            if (::poll(fds.data(), watched, 20) <= 0) continue;
            const size_t limit = readLimit_.load();
            bool readOnce = false;
            // Limited, one read a round, each round beginning after the connection read last.
            const size_t first = limit != 0 && nextRead < watched ? nextRead : 1;
            for (size_t k = 0; k < watched; ++k) {
                const size_t i = k == 0 ? 0 : 1 + (first + k - 2 + watched - 1) % (watched - 1);
                if (fds[i].revents == 0) continue;
                if (protocol_ == Protocol::Udp) {
                    sockaddr_in source{};
                    socklen_t sourceLength = sizeof source;
                    const ssize_t got = ::recvfrom(fds[i].fd, buffer, sizeof buffer, 0,
                                                   reinterpret_cast<sockaddr*>(&source), &sourceLength);
                    if (got > 0) {
                        {
                            std::lock_guard<std::mutex> guard(lock_);
                            udpSources_.insert((uint64_t(source.sin_addr.s_addr) << 16) | source.sin_port);
                        }
                        add(std::string(buffer, static_cast<size_t>(got)), 0);
                    }
                } else if (i == 0) {
                    const int connection = ::accept(listenFd_, nullptr, nullptr);
                    if (connection >= 0) {
                        fds.push_back({connection, POLLIN, 0});
                        partial.emplace_back();
                        std::lock_guard<std::mutex> guard(lock_);
                        accepted.push_back(++acceptCount_);
                        acceptTimes_.push_back(std::chrono::steady_clock::now());
                    }
                } else {
                    if (limit != 0 && readOnce) continue;
                    readOnce = true;
                    nextRead = i + 1;
                    const ssize_t got = ::recv(
                        fds[i].fd, buffer, limit != 0 ? std::min(limit, sizeof buffer) : sizeof buffer, 0);
                    if (got <= 0) {
                        ::close(fds[i].fd);
                        fds[i].fd = -1;  // poll skips it
                        continue;
                    }
                    partial[i].append(buffer, static_cast<size_t>(got));
                    for (size_t end; (end = partial[i].find('\n')) != std::string::npos;) {
                        add(partial[i].substr(0, end + 1), accepted[i]);
                        partial[i].erase(0, end + 1);
                    }
                }
            }
            if (limit != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        for (size_t i = 1; i < fds.size(); ++i)
            if (fds[i].fd >= 0) ::close(fds[i].fd);
    }
    void add(std::string line, size_t connection) {
        std::lock_guard<std::mutex> guard(lock_);
        lines_.push_back(std::move(line));
        connectionOf_.push_back(connection);
    }

    Protocol protocol_;
    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> paused_{false};
    std::atomic<size_t> readLimit_{0};
    std::thread thread_;
    std::mutex lock_;
    std::vector<std::string> lines_;
    std::vector<size_t> connectionOf_;  // per line: the number of its connection (0 for UDP)
    size_t acceptCount_ = 0;            // connections accepted so far, over every start (under lock_)
    std::vector<std::chrono::steady_clock::time_point> acceptTimes_;  // per accepted connection (under lock_)
    std::set<uint64_t> udpSources_;     // address and port of every UDP sender (under lock_)
};

// Debian's rsyslogd on a loopback port with its own configuration and work folder.
class Rsyslog {
  public:
    static constexpr const char* kProgram = "/usr/sbin/rsyslogd";

    static bool available() { return ::access(kProgram, X_OK) == 0; }

    // `folder` holds the configuration, the work directory, the pid file and the output file "received.log".
    Rsyslog(const std::string& folder, bool tcp) : folder_(folder), tcp_(tcp) {}
    ~Rsyslog() { stop(); }

    // Starts rsyslogd on `port` (0: a free one) and waits until it listens. False when it did not come up.
    bool start(uint16_t port = 0) {
        port_ = port != 0 ? port : freePort(tcp_ ? SOCK_STREAM : SOCK_DGRAM);
        std::filesystem::create_directories(folder_ + "/work");
        const std::string config = folder_ + "/rsyslog.conf";
        std::ofstream(config) << "global(workDirectory=\"" << folder_
                              << "/work\" parser.escapeControlCharactersOnReceive=\"off\")\n"
                              << "module(load=\"" << (tcp_ ? "imtcp" : "imudp") << "\")\n"
                              << "input(type=\"" << (tcp_ ? "imtcp" : "imudp")
                              << "\" address=\"127.0.0.1\" port=\"" << port_ << "\")\n"
                              << "template(name=\"stored\" type=\"string\" string=\"%pri%|%rawmsg%\\n\")\n"
                              << "*.* action(type=\"omfile\" file=\"" << outputPath()
                              << "\" template=\"stored\")\n";
        const std::string pidFile = folder_ + "/rsyslogd.pid";
        const std::string log = folder_ + "/rsyslogd.out";
        pid_ = ::fork();
        if (pid_ == 0) {
            const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::execl(kProgram, kProgram, "-n", "-f", config.c_str(), "-i", pidFile.c_str(), nullptr);
            ::_exit(127);
        }
        if (pid_ < 0) return false;
        if (waitUntil([&] { return listening(); }, std::chrono::milliseconds(15000))) return true;
        stop();  // it runs on without its listener when the port is taken: a later start begins clean
        return false;
    }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    uint16_t port() const { return port_; }
    std::string outputPath() const { return folder_ + "/received.log"; }
    std::string diagnostics() const { return readFile(folder_ + "/rsyslogd.out"); }

    // The stored lines, each "<pri>|<raw message>".
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(readFile(outputPath()));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

  private:
    // The port shows in the kernel's socket table once rsyslogd has bound it.
    bool listening() const {
        char local[32];
        std::snprintf(local, sizeof local, "0100007F:%04X", port_);
        std::ifstream table(tcp_ ? "/proc/net/tcp" : "/proc/net/udp");
        for (std::string line; std::getline(table, line);) {
            std::istringstream fields(line);
            std::string slot, address, remote, state;
            fields >> slot >> address >> remote >> state;
            if (address == local && (!tcp_ || state == "0A")) return true;
        }
        return false;
    }

    std::string folder_;
    bool tcp_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace syslog_test
