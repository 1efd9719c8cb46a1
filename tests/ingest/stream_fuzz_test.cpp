// Seeded random streams: valid frames cut at random chunk boundaries all arrive in order; mutated streams
// (flipped, dropped and inserted bytes, forged lengths) never crash, and the fragments they leave stay within
// one frame per connection.
#include <gtest/gtest.h>

#include <random>

#include "collector/ingest/queue_buffer.h"
#include "platform/win32/clock.h"
#include "tests/ingest/ingest_test_support.h"

namespace {

using dorvane::velmora::collector::FragmentBuffer;
using dorvane::velmora::collector::QueueBuffer;
using namespace ingest_test;

class StreamFuzz : public IngestHome {
  protected:
    void SetUp() override {
        IngestHome::SetUp();
        for (int i = 0; i < 40; ++i) {
            PBData e = envelope(i);
            e.set_ipaddress(std::string(size_t(i * 7), 'x'));
            frames_.push_back(frame(e, i % 3 == 0));
        }
    }
    // Cuts `stream` into chunks of 1..maxChunk bytes and queues them under `key`.
    void feed(QueueBuffer& queue, const std::vector<uint8_t>& stream, const std::string& key,
              std::mt19937& rng, size_t maxChunk) {
        size_t at = 0;
        while (at < stream.size()) {
            const size_t n = std::min(stream.size() - at, size_t(rng() % maxChunk) + 1);
            queue.addRawPacket(stream.data() + at, int32_t(n), key);
            at += n;
            if (rng() % 3 == 0) queue.decodePacketsAndDispatch();
        }
        queue.decodePacketsAndDispatch();
    }

    std::vector<std::vector<uint8_t>> frames_;
    win32::ManualClock clock_{1700000000};
    win32::ScopedClock clockScope_{clock_};
};

TEST_F(StreamFuzz, RandomChunkBoundariesLoseNothing) {
    for (uint32_t seed = 1; seed <= 30; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        CountingDispatcher dispatcher;
        QueueBuffer queue(log_, &dispatcher);
        std::vector<uint8_t> stream;
        for (const auto& f : frames_) stream.insert(stream.end(), f.begin(), f.end());
        feed(queue, stream, "10.0.0.1:1", rng, 1 + seed * 13);
        auto got = dispatcher.sequenceNumbers();
        ASSERT_EQ(got.size(), frames_.size());
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], int64_t(i));
        EXPECT_EQ(queue.fragmentCount(), 0u);
    }
}

TEST_F(StreamFuzz, MutatedStreamsNeverCrashOrGrowWithoutBound) {
    for (uint32_t seed = 1; seed <= 150; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        CountingDispatcher dispatcher;
        QueueBuffer queue(log_, &dispatcher);
        queue.dumps().setDumpDirectory(dumpDir_);
        std::vector<uint8_t> stream;
        for (const auto& f : frames_) stream.insert(stream.end(), f.begin(), f.end());
        const int mutations = 1 + int(rng() % 6);
        for (int m = 0; m < mutations && !stream.empty(); ++m) {
            const size_t at = rng() % stream.size();
            switch (rng() % 4) {
                case 0:
                    stream[at] ^= uint8_t(1u << (rng() % 8));
                    break;
                case 1:
                    stream.erase(stream.begin() + long(at));
                    break;
                case 2:
                    stream.insert(stream.begin() + long(at), uint8_t(rng()));
                    break;
                default:  // a forged payload length at some frame-like position
                    if (at + 8 <= stream.size()) {
                        const uint32_t forged = rng();
                        for (int b = 0; b < 4; ++b) stream[at + 4 + b] = uint8_t(forged >> (24 - 8 * b));
                    }
            }
        }
        const std::string key = "10.0.0." + std::to_string(seed % 4) + ":1";
        feed(queue, stream, key, rng, 1 + rng() % 300);
        EXPECT_LE(queue.fragmentBytes(), stream.size());
        EXPECT_LE(queue.fragmentBytes(), FragmentBuffer::kMaxFragmentBytes);
        EXPECT_LE(dispatcher.received().size(), frames_.size() + 2);
        // Whatever was left, a clean frame on the same connection after the fragment is not lost for ever:
        // at worst the stream resynchronises once the fragment is dropped.
        queue.addCloseMarker(key);
        const auto clean = frame(envelope(999));
        queue.addRawPacket(clean.data(), int32_t(clean.size()), key);
        queue.decodePacketsAndDispatch();
        auto got = dispatcher.sequenceNumbers();
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back(), 999);
    }
}

}  // namespace
