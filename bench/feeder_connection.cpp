/*
 * Opens, authenticates and closes the feeders' loopback connections, and reads the kernel counters
 * a run samples around its sending. openConnection connects while the socket still blocks, then
 * switches it to non-blocking. The TLS handshake, the authentication exchange and closeConnection
 * therefore each loop over IoStep results, waiting in waitReady for the events a blocked step
 * names, under one deadline per exchange.
 */
#include "bench/feeder_connection.h"

#include <fcntl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>

namespace dorvane::velmora::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Clamps at 0 because poll treats a negative timeout as "wait forever"; with a passed deadline,
// waitReady returns false at once.
int millisecondsLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : int(left);
}

// The 30 s deadline covers all handshake rounds together, not each wait; any status other than
// done or blocked ends it with the TLS error.
bool handshake(FeederConnection& c, std::string& error) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    for (;;) {
        const vlagent::IoStep step = c.tls->handshake();
        if (step.status == vlagent::IoStep::kDone) return true;
        if (step.status != vlagent::IoStep::kBlocked) {
            error = "TLS handshake: " + c.tls->error();
            return false;
        }
        if (!waitReady(c.fd, step.wantEvents, millisecondsLeft(deadline))) {
            error = "TLS handshake not finished within 30 s";
            return false;
        }
    }
}

bool authenticate(FeederConnection& c, const std::string& line, std::string& error) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    size_t sent = 0;
    while (sent < line.size()) {
        const vlagent::IoStep step =
            c.tls->write(reinterpret_cast<const uint8_t*>(line.data()) + sent, line.size() - sent);
        if (step.status == vlagent::IoStep::kDone) {
            sent += step.bytes;
        } else if (step.status != vlagent::IoStep::kBlocked ||
                   !waitReady(c.fd, step.wantEvents, millisecondsLeft(deadline))) {
            error = "sending the authentication line: " + c.tls->error();
            return false;
        }
    }
    static const std::string kSuccess = "AUTH_SUCCESS\n";
    std::string answer;
    while (answer.size() < kSuccess.size()) {
        char buffer[16];
        // Asks only for the bytes still missing from kSuccess (at most 13, within the 16-byte
        // buffer), so nothing the server sends after the answer is consumed here.
        const vlagent::IoStep step = c.tls->read(buffer, kSuccess.size() - answer.size());
        if (step.status == vlagent::IoStep::kDone) {
            answer.append(buffer, step.bytes);
            // An answer that stops being a prefix of kSuccess ends the read at once instead of
            // waiting out the deadline; the error then quotes what came.
            if (kSuccess.compare(0, answer.size(), answer) != 0) break;
        } else if (step.status != vlagent::IoStep::kBlocked ||
                   !waitReady(c.fd, step.wantEvents, millisecondsLeft(deadline))) {
            break;
        }
    }
    if (answer == kSuccess) return true;
    error = "the authentication line was not accepted (answer \"" + answer + "\")";
    return false;
}

}  // namespace

// Releases the TLS object while its descriptor is still open; a connection whose connect failed
// still has fd set and is closed here.
FeederConnection::~FeederConnection() {
    tls.reset();
    if (fd >= 0) ::close(fd);
}

bool takeTlsOption(std::vector<std::string>& args, std::shared_ptr<const vlagent::TlsClientContext>& context,
                   std::string& error) {
    const auto option = std::find(args.begin(), args.end(), "--tls");
    if (option == args.end()) return true;
    if (option + 1 == args.end()) {
        error = "--tls needs the server's certificate file";
        return false;
    }
    std::vector<uint8_t> der;
    if (!vlagent::loadCertificateDer(*(option + 1), der, error)) return false;
    context = vlagent::TlsClientContext::create(der, error);
    // Runs only after the certificate loaded; a failed load returns earlier with `args` unchanged.
    args.erase(option, option + 2);
    return context != nullptr;
}

bool waitReady(int fd, short events, int timeoutMs) {
    pollfd p{fd, events, 0};
    int ready;
    do {
        ready = ::poll(&p, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    return ready != 0;  // an error is reported by the next step on the socket
}

bool openConnection(uint16_t port, const vlagent::TlsClientContext* context, const std::string& authLine,
                    FeederConnection& c, std::string& error) {
    // The peer is always the loopback address, whatever host the caller parsed. Connect runs while
    // the socket still blocks, and O_NONBLOCK is set only afterwards for the IoStep loops.
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (c.fd < 0 || ::connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        error = std::string("cannot connect: ") + std::strerror(errno);
        return false;
    }
    ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) | O_NONBLOCK);
    if (!context) {
        c.plain = std::make_unique<vlagent::PlainStream>(c.fd);
        return true;
    }
    c.tls = std::make_unique<vlagent::TlsConnection>(*context, c.fd);
    return handshake(c, error) && (authLine.empty() || authenticate(c, authLine, error));
}

// All waits below share one deadline of `timeoutMs`; if close_notify cannot be sent in time, the
// function returns without shutting the write side or draining.
void closeConnection(FeederConnection& c, int timeoutMs) {
    if (c.fd < 0) return;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    if (c.tls) {
        for (;;) {
            const vlagent::IoStep step = c.tls->shutdown();
            if (step.status == vlagent::IoStep::kDone) break;
            if (step.status != vlagent::IoStep::kBlocked ||
                !waitReady(c.fd, step.wantEvents, millisecondsLeft(deadline)))
                return;
        }
    }
    ::shutdown(c.fd, SHUT_WR);
    char buffer[16384];
    // Discards whatever the peer still sends until it closes, a read fails, or the deadline
    // passes; a read that returns data just loops.
    for (;;) {
        const vlagent::IoStep step = c.stream().read(buffer, sizeof buffer);
        if (step.status == vlagent::IoStep::kDone) continue;
        if (step.status != vlagent::IoStep::kBlocked ||
            !waitReady(c.fd, step.wantEvents, millisecondsLeft(deadline)))
            return;
    }
}

WireBytes wireBytes(int fd) {
    tcp_info info{};
    socklen_t length = sizeof info;
    // A kernel whose tcp_info ends before tcpi_bytes_received reports a shorter length, and then
    // zeros are returned rather than unfilled fields.
    if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        length < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
        return {};
    // Acknowledged rather than sent: a loopback receiver short of memory makes the kernel send some segments
    // twice, and that says nothing about the size of what was sent.
    return {info.tcpi_bytes_acked, info.tcpi_bytes_received};
}

// The microsecond parts are summed before dividing, so 0.7 s of user and 0.6 s of system time give
// 1.3 s without a carry.
double processCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace dorvane::velmora::bench
