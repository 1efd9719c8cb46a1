// Agent data for the end-to-end tests that send frames of their own: envelopes built with the agent's
// envelope builder and framed with the packet codec, as an agent sends them. Needs velmora_vl_agent.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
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

}  // namespace velmora_e2e
