// Agent data for the end-to-end tests that send frames of their own: envelopes built with the agent's
// envelope builder and framed with the packet codec, as an agent sends them. Needs velmora_vl_agent.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "libs/protocol/packet_encoder_decoder_v1.h"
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

}  // namespace velmora_e2e
