// Agent data for the end-to-end tests that send frames of their own: envelopes built with the agent's
// envelope builder and framed with the packet codec, as an agent sends them. Needs velmora_vl_agent.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "libs/protocol/packet_encoder_decoder_v1.h"
#include "tests/e2e/collector_process.h"
#include "tools/vl_agent/ack_checker.h"
#include "tools/vl_agent/envelope_builder.h"

namespace velmora_e2e {

// `count` envelopes of `events` records each from host `host` for `action`, sequence numbers from `first`.
inline std::vector<dorvane::velmora::PBData> envelopes(const std::string& host, const std::string& action,
                                                       int count, int events, int64_t first = 1) {
    dorvane::velmora::vlagent::EnvelopeDescription d;
    d.hostname = host;
    d.actions = {action};
    d.eventsPerEnvelope = events;
    d.firstSequenceNr = first;
    d.seed = std::hash<std::string>{}(host);  // record numbers of their own per host
    dorvane::velmora::vlagent::EnvelopeBuilder builder(d);
    std::vector<dorvane::velmora::PBData> out(static_cast<size_t>(count));
    for (dorvane::velmora::PBData& e : out) builder.next(e);
    return out;
}

// The frame of one envelope (nine-byte header, payload deflated when asked, CRC-32).
inline std::vector<uint8_t> frameOf(const dorvane::velmora::PBData& envelope, bool deflate = false) {
    const std::string plain = envelope.SerializeAsString();
    dorvane::velmora::PacketEncoderDecoderV1 codec;
    EXPECT_TRUE(codec.encode(std::vector<uint8_t>(plain.begin(), plain.end()),
                             deflate ? dorvane::velmora::PacketEncoderDecoderV1::kFlagDeflated : 0));
    return codec.packet_;
}

// Sends `bytes` in one send on a new connection to the clear-text listener on `port` and waits (up to 60 s)
// until the collector acknowledged all of them or closed the connection; returns the bytes acknowledged (-1
// when the connection was refused).
inline int64_t sendAndCountAcknowledged(int port, const std::vector<uint8_t>& bytes) {
    const int fd = connectTo(port);
    if (fd < 0) return -1;
    const bool sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
    dorvane::velmora::vlagent::AckChecker acks;
    timeval wait{0, 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (sent && acks.acknowledgedBytes() < int64_t(bytes.size()) && !acks.failed() &&
           std::chrono::steady_clock::now() < until) {
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) acks.feed(buffer, size_t(n));
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
    }
    ::close(fd);
    return acks.acknowledgedBytes();
}

// An agent streaming to the clear-text listener on `port` as a real one does: batches of frames back to back,
// as fast as the collector takes them, its acknowledgements read meanwhile; when the collector closes the
// connection (a listener restarting on new settings) it connects again and sends again from the first frame
// not wholly acknowledged. `batch(k)` gives the k-th batch's frames. stop() ends the sending at a batch's end
// and waits (up to 60 s) until everything is acknowledged; it returns the number of batches sent, every one
// acknowledged, or -1 (failure() says why).
class StreamingAgent {
  public:
    StreamingAgent(int port, std::function<std::vector<uint8_t>(int)> batch)
        : port_(port), batch_(std::move(batch)), thread_([this] { run(); }) {}
    ~StreamingAgent() { stop(); }
    StreamingAgent(const StreamingAgent&) = delete;
    StreamingAgent& operator=(const StreamingAgent&) = delete;

    int stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
        return failure_.empty() ? batches_ : -1;
    }
    // Why it failed; read after stop().
    const std::string& failure() const { return failure_; }
    int reconnections() const { return reconnections_; }

  private:
    void run() {
        using Clock = std::chrono::steady_clock;
        auto until = Clock::time_point::max();
        int fd = -1;
        size_t sentTo = 0;       // of stream_: sent on this connection up to here
        size_t connectedAt = 0;  // of stream_: where this connection's bytes begin
        dorvane::velmora::vlagent::AckChecker acks;
        for (;;) {
            const size_t acknowledged = connectedAt + size_t(acks.acknowledgedBytes());
            if (stopping_ && until == Clock::time_point::max())
                until = Clock::now() + std::chrono::seconds(60);
            if (stopping_ && fd >= 0 && acknowledged >= stream_.size()) break;
            if (Clock::now() > until) {
                failure_ = std::to_string(acknowledged) + " of " + std::to_string(stream_.size()) +
                           " bytes acknowledged after 60 s";
                break;
            }
            if (acks.failed()) {
                failure_ = acks.error();
                break;
            }
            if (fd < 0) {
                // Again from the first frame not wholly acknowledged: a cut one's fragment went with the
                // connection.
                size_t resume = 0;
                for (size_t end : frameEnds_)
                    if (end <= acknowledged) resume = end;
                fd = connectTo(port_);
                if (fd < 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    continue;
                }
                sentTo = connectedAt = resume;
                acks = {};
            }
            if (!stopping_ && sentTo == stream_.size()) append(batch_(batches_++));
            pollfd p{fd, short(POLLIN | (sentTo < stream_.size() ? POLLOUT : 0)), 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            bool closed = (p.revents & (POLLERR | POLLHUP)) != 0;
            if (p.revents & POLLIN) {
                char buffer[4096];
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n > 0) acks.feed(buffer, size_t(n));
                closed = closed || n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
            }
            if (!closed && (p.revents & POLLOUT)) {
                const ssize_t n =
                    ::send(fd, stream_.data() + sentTo, stream_.size() - sentTo, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) sentTo += size_t(n);
                closed = n < 0 && errno != EAGAIN && errno != EINTR;
            }
            if (closed) {
                ::close(fd);
                fd = -1;
                ++reconnections_;
            }
        }
        if (fd >= 0) ::close(fd);
    }
    void append(const std::vector<uint8_t>& bytes) {
        for (size_t at = 0; at < bytes.size();) {
            const auto header =
                dorvane::velmora::PacketEncoderDecoderV1::readHeader(bytes.data() + at, bytes.size() - at);
            if (header.frameSize() == 0) break;
            at += header.frameSize();
            frameEnds_.push_back(stream_.size() + at);
        }
        stream_.insert(stream_.end(), bytes.begin(), bytes.end());
    }

    const int port_;
    std::function<std::vector<uint8_t>(int)> batch_;
    std::atomic<bool> stopping_{false};
    std::vector<uint8_t> stream_;    // every byte sent, in order
    std::vector<size_t> frameEnds_;  // of stream_: where each frame ends
    int batches_ = 0;
    int reconnections_ = 0;
    std::string failure_;
    std::thread thread_;  // last: it starts on everything above
};

}  // namespace velmora_e2e
