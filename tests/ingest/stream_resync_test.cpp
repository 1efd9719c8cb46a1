// A send that holds a bad stretch before good frames: every good frame behind it is delivered, however the
// send is cut into chunks. A header whose length is known skips exactly its frame; after bytes that start no
// frame (a stray byte, a wrong identifier, a size past the limit, a forged header whose checksum fails) the
// parser goes on at the next header whose length and checksum check out.
#include <gtest/gtest.h>

#include "collector/ingest/queue_buffer.h"
#include "common/crc32.h"
#include "libs/protocol/packet_encoder_decoder_v1.h"
#include "platform/win32/clock.h"
#include "tests/ingest/ingest_test_support.h"

namespace {

using dorvane::velmora::PacketEncoderDecoderV1;
using dorvane::velmora::collector::QueueBuffer;
using namespace ingest_test;

// A frame around `payload` with a right checksum, whatever the payload's length (the codec refuses to build
// one that is not longer than the header).
std::vector<uint8_t> rawFrame(const std::vector<uint8_t>& payload, uint32_t announced) {
    std::vector<uint8_t> f = {0x01, 0x01, 0x6C, 0x09};
    for (int shift = 24; shift >= 0; shift -= 8) f.push_back(uint8_t(announced >> shift));
    f.push_back(0x00);
    f.insert(f.end(), payload.begin(), payload.end());
    const uint32_t crc = dorvane::crc32(f.data(), uint32_t(f.size()));
    for (int shift = 24; shift >= 0; shift -= 8) f.push_back(uint8_t(crc >> shift));
    return f;
}

struct BadStretch {
    const char* name;
    std::vector<uint8_t> bytes;
    uint32_t event;  // the event its dump gives
};

std::vector<BadStretch> badStretches() {
    auto wrongId = frame(envelope(90));
    wrongId[2] = 0x6D;
    std::vector<uint8_t> forged = {0x00, 0x01, 0x01, 0x6C, 0x09, 0x00, 0x00, 0x00, 0x20, 0x00};
    forged.resize(forged.size() + 0x20 + 4, 0x5A);  // a whole "frame" whose checksum fails
    return {
        {"empty payload", rawFrame({}, 0), 140},
        {"one-byte payload", rawFrame({0x08}, 1), 140},
        {"stray zero byte", {0x00}, 141},
        {"stray version byte", {0x01}, 141},
        {"two stray bytes like a frame start", {0x01, 0x01}, 141},
        {"wrong identifier", wrongId, 141},
        {"size past the limit", {0x01, 0x01, 0x6C, 0x09, 0x7F, 0xFF, 0xFF, 0xFF, 0x00, 0x11}, 141},
        {"forged header, bad checksum", forged, 141},
    };
}

class StreamResync : public IngestHome {
  protected:
    win32::ManualClock clock_{1700000000};
    win32::ScopedClock clockScope_{clock_};
};

TEST_F(StreamResync, EveryGoodFrameBehindABadStretchIsDeliveredInOneSendOrCutAnywhere) {
    const auto a = frame(envelope(1));
    const auto b = frame(envelope(2), true);
    const auto c = frame(envelope(3));
    for (const BadStretch& bad : badStretches()) {
        const auto send = concat({a, bad.bytes, b, c});
        // The whole send as one chunk, then cut in two at every byte.
        for (size_t cut = 0; cut < send.size(); ++cut) {
            CountingDispatcher dispatcher;
            QueueBuffer queue(log_, &dispatcher);
            queue.dumps().setDumpDirectory(dumpDir_);
            if (cut == 0) {
                queue.addRawPacket(send.data(), int32_t(send.size()), "10.0.0.1:1");
            } else {
                queue.addRawPacket(send.data(), int32_t(cut), "10.0.0.1:1");
                queue.decodePacketsAndDispatch();
                queue.addRawPacket(send.data() + cut, int32_t(send.size() - cut), "10.0.0.1:1");
            }
            queue.decodePacketsAndDispatch();
            ASSERT_EQ(dispatcher.sequenceNumbers(), (std::vector<int64_t>{1, 2, 3}))
                << bad.name << ", cut at " << cut;
            ASSERT_EQ(queue.fragmentCount(), 0u) << bad.name << ", cut at " << cut;
        }
        const auto ev = events();
        ASSERT_FALSE(ev.empty()) << bad.name;
        EXPECT_EQ(ev[0].id, bad.event) << bad.name;
        EXPECT_EQ(ev[0].strings[0], std::to_string(bad.bytes.size())) << bad.name;
        std::filesystem::remove_all(win32::eventLogFilePath());
    }
}

}  // namespace
