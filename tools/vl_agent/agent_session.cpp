/*
 * Runs one agent connection. Socket resolves the host and connects non-blocking under a deadline.
 * runSession then either performs the TLS handshake, authenticates, runs exchange and sends
 * close_notify, or runs exchange over a PlainStream. exchange is a single poll loop: it writes
 * frames from EnvelopeBuilder at the planned rate and feeds replies into an AckChecker. It ends
 * once every sent byte is acknowledged or at the first error. Each wait polls for at most one
 * second (100 ms in exchange), so deadlines are rechecked. runSession merges the transport error
 * and the checker's error into result.error.
 */
#include "tools/vl_agent/agent_session.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "tools/vl_agent/ack_checker.h"
#include "tools/vl_agent/frame_writer.h"

namespace dorvane::velmora::vlagent {
namespace {

using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::milliseconds;

// Owns the descriptor and closes it on destruction; -1 means no socket is open.
class Socket {
  public:
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }

    // Connects within `timeoutMs` (a peer whose backlog is full drops the SYN and would otherwise keep the
    // caller for minutes); the socket stays non-blocking.
    bool connect(const std::string& host, uint16_t port, int timeoutMs, std::string& error) {
        addrinfo hints{};
        // With AF_UNSPEC, IPv4 and IPv6 addresses are both tried, in the order getaddrinfo returns
        // them.
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        const std::string service = std::to_string(port);
        if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0) {
            error = "cannot resolve " + host + ": " + ::gai_strerror(rc);
            return false;
        }
        // The message is preset, and each failed address appends its reason, e.g. "cannot connect
        // to h:5000: Connection refused"; it is cleared on success.
        error = "cannot connect to " + host + ":" + service;
        // All addresses share one deadline, so later addresses get only the time that is left.
        const auto deadline = Clock::now() + Milliseconds(timeoutMs);
        for (addrinfo* a = list; a; a = a->ai_next) {
            fd_ = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
            if (fd_ < 0) continue;
            const int rc = connectBy(a, deadline);
            // Breaking out leaves fd_ holding the connected socket.
            if (rc == 0) break;
            error += std::string(": ") + std::strerror(rc);
            ::close(fd_);
            fd_ = -1;
        }
        ::freeaddrinfo(list);
        if (fd_ < 0) return false;
        error.clear();
        return true;
    }

  private:
    // 0 once connected, else the errno value (ETIMEDOUT past the deadline).
    int connectBy(const addrinfo* a, Clock::time_point deadline) {
        // A non-blocking connect normally answers EINPROGRESS, though it may also succeed at once.
        if (::connect(fd_, a->ai_addr, a->ai_addrlen) == 0) return 0;
        if (errno != EINPROGRESS) return errno;
        for (;;) {
            const auto left = std::chrono::duration_cast<Milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return ETIMEDOUT;
            pollfd p{fd_, POLLOUT, 0};
            // Polls for at most one second at a time, so an EINTR or a slow wake-up leads back to
            // the deadline check.
            const int ready = ::poll(&p, 1, int(left > 1000 ? 1000 : left));
            if (ready < 0 && errno != EINTR) return errno;
            if (ready > 0) {
                int failure = 0;
                socklen_t length = sizeof failure;
                // Once the socket is writable, SO_ERROR holds the connect result: 0 for connected,
                // otherwise the errno value.
                if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &failure, &length) != 0) return errno;
                return failure;
            }
        }
    }

    int fd_ = -1;
};

// Waits until `fd` is ready for `events` or has failed; false once `deadline` has passed.
bool waitReady(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<Milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        const int ready = ::poll(&p, 1, int(left > 1000 ? 1000 : left));
        if (ready > 0) return true;
        // The caller's next I/O call surfaces the failure instead of this loop.
        if (ready < 0 && errno != EINTR) return true;  // the next step reports the socket's error
    }
}

// Makes reply bytes readable inside quoted error text. Quotes, backslashes and control bytes
// become \xNN, so a reply of OK followed by a carriage return shows as OK\x0d.
std::string printable(const std::string& bytes) {
    std::string out;
    for (const unsigned char c : bytes) {
        if (c == '\n') {
            out += "\\n";
        } else if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            out += char(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

// Drives the handshake until it completes, each time waiting for whichever socket event the TLS
// layer asks for, all under one deadline.
bool handshake(TlsConnection& tls, int fd, const SessionPlan& plan, SessionResult& result) {
    const auto start = Clock::now();
    const auto deadline = start + Milliseconds(plan.timeoutMs);
    for (;;) {
        const IoStep step = tls.handshake();
        if (step.status == IoStep::kDone) break;
        if (step.status != IoStep::kBlocked) {
            result.error = tls.error();
            return false;
        }
        if (!waitReady(fd, step.wantEvents, deadline)) {
            result.error = "TLS handshake not finished within " + std::to_string(plan.timeoutMs) + " ms";
            return false;
        }
    }
    result.handshakes = 1;
    // The handshake time includes the waits between steps.
    result.handshakeSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    result.tlsVersion = tls.protocolVersion();
    return true;
}

// Sends the authentication line and reads the answer, never more bytes than the longest answer it may still
// be, so nothing after it is taken from the acknowledgements.
bool authenticate(TlsConnection& tls, int fd, const SessionPlan& plan, SessionResult& result) {
    const std::string line = authenticationLine(plan.envelope.hostname, plan.credentials);
    const auto deadline = Clock::now() + Milliseconds(plan.timeoutMs);
    const std::string timeout = std::to_string(plan.timeoutMs) + " ms";
    size_t sent = 0;
    // A write may take only part of the line, so it loops until every byte is out.
    while (sent < line.size()) {
        const IoStep step =
            tls.write(reinterpret_cast<const uint8_t*>(line.data()) + sent, line.size() - sent);
        if (step.status == IoStep::kDone) {
            sent += step.bytes;
        } else if (step.status != IoStep::kBlocked) {
            result.error = "sending the authentication line: " + tls.error();
            return false;
        } else if (!waitReady(fd, step.wantEvents, deadline)) {
            result.error = "the authentication line could not be sent within " + timeout;
            return false;
        }
    }
    static const std::string kSuccess = "AUTH_SUCCESS\n", kRefused = "AUTH_ERROR\n",
                             kShutdown = "ERROR_SHUTDOWN\n";
    std::string answer;
    for (;;) {
        if (answer == kSuccess) return true;
        if (answer == kRefused) {
            result.error = "authentication refused (AUTH_ERROR)";
            return false;
        }
        if (answer == kShutdown) {
            result.error = "the collector is shutting down (ERROR_SHUTDOWN)";
            return false;
        }
        // longest is the length of the longest expected answer that still begins with the bytes
        // read so far. After "A", longest is 13 ("AUTH_SUCCESS\n"); after "AUTH_E", only
        // "AUTH_ERROR\n" (11) fits, so at most 5 more bytes are read. A 0 means no answer fits.
        size_t longest = 0;
        for (const std::string* a : {&kSuccess, &kRefused, &kShutdown})
            if (a->compare(0, answer.size(), answer) == 0 && a->size() > longest) longest = a->size();
        if (longest == 0) {
            result.error = "unexpected answer to the authentication line: \"" + printable(answer) + "\"";
            return false;
        }
        // 16 bytes hold the longest answer, "ERROR_SHUTDOWN\n" at 15.
        char buffer[16];
        const IoStep step = tls.read(buffer, longest - answer.size());
        if (step.status == IoStep::kDone) {
            answer.append(buffer, step.bytes);
        } else if (step.status == IoStep::kClosed) {
            result.error = "the collector closed the connection before answering the authentication line";
            if (!answer.empty()) result.error += " (after \"" + printable(answer) + "\")";
            return false;
        } else if (step.status == IoStep::kFailed) {
            result.error = tls.error();
            return false;
        } else if (!waitReady(fd, step.wantEvents, deadline)) {
            result.error = "no answer to the authentication line within " + timeout;
            if (!answer.empty()) result.error += " (only \"" + printable(answer) + "\")";
            return false;
        }
    }
}

// Sends close_notify, then reads until the peer closes too (a short while at most): closing a socket with
// unread bytes makes the kernel reset the connection, which could overtake the close_notify.
void closeTls(TlsConnection& tls, int fd, int timeoutMs) {
    // However long the session's time-out, closing waits at most 2 s.
    const auto deadline = Clock::now() + Milliseconds(timeoutMs < 2000 ? timeoutMs : 2000);
    for (;;) {
        const IoStep step = tls.shutdown();
        if (step.status == IoStep::kDone) break;
        // A failure or time-out here is dropped silently, since the session's outcome is already
        // decided.
        if (step.status != IoStep::kBlocked || !waitReady(fd, step.wantEvents, deadline)) return;
    }
    ::shutdown(fd, SHUT_WR);
    char buffer[4096];
    for (;;) {
        const IoStep step = tls.read(buffer, sizeof buffer);
        // Everything still arriving is discarded until the peer closes, fails or the deadline
        // passes.
        if (step.status == IoStep::kDone) continue;
        if (step.status != IoStep::kBlocked || !waitReady(fd, step.wantEvents, deadline)) return;
    }
}

// The frames and their acknowledgements, the same over clear text and TLS.
void exchange(ByteStream& stream, int fd, const SessionPlan& plan, SessionResult& result,
              AckChecker& checker) {
    EnvelopeBuilder builder(plan.envelope);
    PBData envelope;
    std::vector<uint8_t> pending;  // the frame being sent
    size_t sentOfPending = 0;
    const auto start = Clock::now();
    auto lastProgress = start;
    // Frame n is due at start + n × interval; rate 4 gives 250 ms steps, and rate 0 makes every
    // frame due at once.
    const auto interval =
        plan.rate > 0 ? std::chrono::duration<double>(1.0 / plan.rate) : std::chrono::duration<double>(0);
    short readWants = POLLIN, writeWants = POLLOUT;
    bool readAgain = false;  // the last pass stopped reading before the stream ran dry

    for (;;) {
        // The next frame, when the previous one is out and its time has come.
        auto now = Clock::now();
        // A new frame is built only once the previous one is fully written, so pending holds at
        // most one frame.
        if (sentOfPending == pending.size() && result.envelopes < plan.count) {
            const auto due = start + std::chrono::duration_cast<Clock::duration>(interval * result.envelopes);
            if (now >= due) {
                builder.next(envelope);
                if (!frameEnvelope(envelope, plan.deflate, pending)) {
                    result.error = "envelope " + std::to_string(result.envelopes) + " cannot be framed";
                    return;
                }
                sentOfPending = 0;
                ++result.envelopes;
                result.records += envelope.eventlog_size();
            }
        }
        const bool allSent = result.envelopes == plan.count && sentOfPending == pending.size();
        // The session is finished when every frame is framed and written and the acknowledged
        // bytes have reached bytesSent.
        if (allSent && checker.acknowledgedBytes() >= result.bytesSent) return;

        // The wait is 0 when a read pass stopped early, the time until the next frame when idle
        // (clamped to 0–100 ms), and otherwise 100 ms so the inactivity check still runs.
        int waitMs = 100;
        if (readAgain) {
            waitMs = 0;
        } else if (!allSent && sentOfPending == pending.size()) {
            const auto due = start + std::chrono::duration_cast<Clock::duration>(interval * result.envelopes);
            waitMs = int(std::chrono::duration_cast<Milliseconds>(due - now).count());
            waitMs = waitMs < 0 ? 0 : (waitMs > 100 ? 100 : waitMs);
        }
        const bool sending = sentOfPending < pending.size();
        // Write readiness is asked for only while a frame is pending, so poll does not return at
        // once on an idle writable socket.
        pollfd p{fd, short(readWants | (sending ? writeWants : 0)), 0};
        const int ready = ::poll(&p, 1, waitMs);
        if (ready < 0 && errno != EINTR) {
            result.error = std::string("poll: ") + std::strerror(errno);
            return;
        }
        // readAgain forces another read even when poll reports nothing.
        if (readAgain || (p.revents & (readWants | POLLHUP | POLLERR))) {
            // Drain what is there (a TLS session may hold decrypted bytes the socket no longer shows), but
            // in bounded passes so the frames keep going out.
            readAgain = true;
            // A read pass makes at most 16 reads of 16 KiB, up to 256 KiB, before the loop turns
            // back to writing.
            for (int pass = 0; pass < 16 && readAgain; ++pass) {
                char buffer[16384];
                const IoStep step = stream.read(buffer, sizeof buffer);
                if (step.status == IoStep::kBlocked) {
                    // The stream says which event it needs before reading can go on, and the next
                    // poll waits for that event.
                    readWants = step.wantEvents;
                    readAgain = false;
                } else if (step.status == IoStep::kClosed) {
                    result.error = "the collector closed the connection";
                    return;
                } else if (step.status == IoStep::kFailed) {
                    result.error = stream.error();
                    return;
                } else {
                    readWants = POLLIN;
                    lastProgress = Clock::now();
                    // The checker gets bytesSent so that an acknowledgement beyond what was sent
                    // fails at once; on failure result.error stays empty and runSession copies the
                    // checker's error.
                    if (!checker.feed(buffer, step.bytes, result.bytesSent)) return;
                    if (checker.shutdownSeen()) {
                        result.error = "the collector is shutting down (ERROR_SHUTDOWN)";
                        return;
                    }
                }
            }
        }
        if (sending && (p.revents & (writeWants | POLLHUP | POLLERR))) {
            const IoStep step = stream.write(pending.data() + sentOfPending, pending.size() - sentOfPending);
            if (step.status == IoStep::kBlocked) {
                writeWants = step.wantEvents;
            } else if (step.status != IoStep::kDone) {
                result.error = stream.error();
                return;
            } else {
                // After a completed write, writing goes back to waiting for plain writability.
                writeWants = POLLOUT;
                if (step.bytes > 0) {
                    sentOfPending += step.bytes;
                    result.bytesSent += int64_t(step.bytes);
                    lastProgress = Clock::now();
                }
            }
        }
        // The inactivity time-out applies only once everything is sent; both reads and writes
        // reset lastProgress.
        if (allSent && Clock::now() - lastProgress > Milliseconds(plan.timeoutMs)) {
            result.error = "no acknowledgement for " + std::to_string(plan.timeoutMs) + " ms";
            return;
        }
    }
}

}  // namespace

// Splits at the last colon, so "[::1]:5000" gives host "::1" and port 5000. "::1:5000" is refused
// because its host part contains a colon, and "[]:1" is refused as too short. An empty port, port
// 0 or a port above 65535 also fails.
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
    // host and port are written only on success.
    host = h;
    port = uint16_t(value);
    return true;
}

SessionResult runSession(const SessionPlan& plan) {
    SessionResult result;
    Socket socket;
    if (!socket.connect(plan.host, plan.port, plan.timeoutMs, result.error)) return result;
    // Timing starts after the connect, so seconds covers the handshake but not the connect.
    const auto start = Clock::now();
    AckChecker checker;
    if (plan.tls) {
        TlsConnection tls(*plan.tls, socket.fd());
        if (!handshake(tls, socket.fd(), plan, result)) return result;
        // Frames are sent only after authentication succeeds. closeTls runs whatever the outcome,
        // once the handshake has completed.
        if (authenticate(tls, socket.fd(), plan, result)) exchange(tls, socket.fd(), plan, result, checker);
        closeTls(tls, socket.fd(), plan.timeoutMs);
    } else {
        PlainStream plain(socket.fd());
        exchange(plain, socket.fd(), plan, result, checker);
    }
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    result.acknowledgements = checker.acknowledgements();
    result.acknowledgedBytes = checker.acknowledgedBytes();
    // The final byte check runs only when nothing failed earlier; a checker failure already
    // recorded also lands here.
    if (result.error.empty() && !checker.checkAgainstSent(result.bytesSent)) result.error = checker.error();
    if (result.error.empty() && checker.failed()) result.error = checker.error();
    // When a transport error and a different checker error both exist, the checker's error is
    // appended in parentheses.
    if (!result.error.empty() && checker.failed() && result.error != checker.error())
        result.error += " (" + checker.error() + ")";
    return result;
}

}  // namespace dorvane::velmora::vlagent
