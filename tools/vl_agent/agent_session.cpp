#include "tools/vl_agent/agent_session.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <vector>

#include "tools/vl_agent/ack_checker.h"
#include "tools/vl_agent/frame_writer.h"

namespace dorvane::velmora::vlagent {
namespace {

using Clock = std::chrono::steady_clock;

class Socket {
  public:
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }

    bool connect(const std::string& host, uint16_t port, std::string& error) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        const std::string service = std::to_string(port);
        if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0) {
            error = "cannot resolve " + host + ": " + ::gai_strerror(rc);
            return false;
        }
        error = "cannot connect to " + host + ":" + service;
        for (addrinfo* a = list; a; a = a->ai_next) {
            fd_ = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
            if (fd_ < 0) continue;
            if (::connect(fd_, a->ai_addr, a->ai_addrlen) == 0) break;
            error += std::string(": ") + std::strerror(errno);
            ::close(fd_);
            fd_ = -1;
        }
        ::freeaddrinfo(list);
        if (fd_ < 0) return false;
        error.clear();
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
        return true;
    }

  private:
    int fd_ = -1;
};

}  // namespace

bool parseEndpoint(const std::string& text, std::string& host, uint16_t& port) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    std::string h = text.substr(0, colon);
    if (h.front() == '[') {
        if (h.size() < 3 || h.back() != ']') return false;
        h = h.substr(1, h.size() - 2);
    } else if (h.find(':') != std::string::npos) {
        return false;  // an IPv6 address needs its brackets
    }
    const std::string p = text.substr(colon + 1);
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
    if (ec != std::errc() || end != p.data() + p.size() || value == 0 || value > 65535) return false;
    host = h;
    port = uint16_t(value);
    return true;
}

SessionResult runSession(const SessionPlan& plan) {
    SessionResult result;
    Socket socket;
    if (!socket.connect(plan.host, plan.port, result.error)) return result;

    EnvelopeBuilder builder(plan.envelope);
    AckChecker checker;
    PBData envelope;
    std::vector<uint8_t> pending;  // the frame being sent
    size_t sentOfPending = 0;
    const auto start = Clock::now();
    auto lastProgress = start;
    const auto interval =
        plan.rate > 0 ? std::chrono::duration<double>(1.0 / plan.rate) : std::chrono::duration<double>(0);

    for (;;) {
        // The next frame, when the previous one is out and its time has come.
        auto now = Clock::now();
        if (sentOfPending == pending.size() && result.envelopes < plan.count) {
            const auto due = start + std::chrono::duration_cast<Clock::duration>(interval * result.envelopes);
            if (now >= due) {
                builder.next(envelope);
                if (!frameEnvelope(envelope, plan.deflate, pending)) {
                    result.error = "envelope " + std::to_string(result.envelopes) + " cannot be framed";
                    return result;
                }
                sentOfPending = 0;
                ++result.envelopes;
                result.records += envelope.eventlog_size();
            }
        }
        const bool allSent = result.envelopes == plan.count && sentOfPending == pending.size();
        if (allSent && checker.acknowledgedBytes() >= result.bytesSent) break;

        int waitMs = 100;
        if (!allSent && sentOfPending == pending.size()) {
            const auto due = start + std::chrono::duration_cast<Clock::duration>(interval * result.envelopes);
            waitMs = int(std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count());
            waitMs = waitMs < 0 ? 0 : (waitMs > 100 ? 100 : waitMs);
        }
        pollfd p{socket.fd(), short(POLLIN | (sentOfPending < pending.size() ? POLLOUT : 0)), 0};
        const int ready = ::poll(&p, 1, waitMs);
        if (ready < 0 && errno != EINTR) {
            result.error = std::string("poll: ") + std::strerror(errno);
            return result;
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            char buffer[16384];
            const ssize_t n = ::recv(socket.fd(), buffer, sizeof buffer, 0);
            if (n == 0) {
                result.error = "the collector closed the connection";
                break;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                result.error = std::string("receive: ") + std::strerror(errno);
                break;
            }
            if (n > 0) {
                lastProgress = Clock::now();
                if (!checker.feed(buffer, size_t(n))) break;
                if (checker.shutdownSeen()) {
                    result.error = "the collector is shutting down (ERROR_SHUTDOWN)";
                    break;
                }
            }
        }
        if ((p.revents & POLLOUT) && sentOfPending < pending.size()) {
            const ssize_t n = ::send(socket.fd(), pending.data() + sentOfPending,
                                     pending.size() - sentOfPending, MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                result.error = std::string("send: ") + std::strerror(errno);
                break;
            }
            if (n > 0) {
                sentOfPending += size_t(n);
                result.bytesSent += n;
                lastProgress = Clock::now();
            }
        }
        if (allSent && Clock::now() - lastProgress > std::chrono::milliseconds(plan.timeoutMs)) {
            result.error = "no acknowledgement for " + std::to_string(plan.timeoutMs) + " ms";
            break;
        }
    }
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    result.acknowledgements = checker.acknowledgements();
    result.acknowledgedBytes = checker.acknowledgedBytes();
    if (result.error.empty() && !checker.checkAgainstSent(result.bytesSent)) result.error = checker.error();
    if (result.error.empty() && checker.failed()) result.error = checker.error();
    if (!result.error.empty() && checker.failed() && result.error != checker.error())
        result.error += " (" + checker.error() + ")";
    return result;
}

}  // namespace dorvane::velmora::vlagent
