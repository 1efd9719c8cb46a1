// The helpers that decode a lane's whole frames side by side: every index is worked once whoever takes it, a
// caller finishes its batch while the helpers serve another lane, and a parser with helpers returns, dumps
// and reports exactly what the parser alone does on every kind of stream (bad frames, lost boundaries, a
// payload that parses only in part, an incomplete tail, a large frame in the middle of a run).
#include "collector/ingest/frame_decode_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "collector/ingest/packet_parser.h"
#include "platform/win32/clock.h"
#include "tests/ingest/ingest_test_support.h"

namespace {

using dorvane::velmora::collector::FrameDecodeHelpers;
using dorvane::velmora::collector::PacketParser;
using namespace ingest_test;

TEST(FrameDecodeHelpersTest, EveryIndexIsWorkedOnceWhileSeveralLanesShareTheHelpers) {
    for (size_t helperCount : {0, 1, 3}) {
        SCOPED_TRACE(helperCount);
        FrameDecodeHelpers helpers(helperCount);
        std::vector<std::thread> lanes;
        std::atomic<int> wrong{0};
        for (int lane = 0; lane < 4; ++lane) {
            lanes.emplace_back([&helpers, &wrong, lane] {
                for (size_t round = 0; round < 200; ++round) {
                    const size_t count = (round * 7 + size_t(lane)) % 40;
                    std::vector<std::atomic<int>> worked(count);
                    helpers.run(count, [&worked](size_t i) { worked[i].fetch_add(1); });
                    // Every call has returned when run does.
                    for (auto& w : worked)
                        if (w.load() != 1) wrong.fetch_add(1);
                }
            });
        }
        for (std::thread& lane : lanes) lane.join();
        EXPECT_EQ(wrong.load(), 0);
    }
}

TEST(FrameDecodeHelpersTest, AHelperWorksBesideTheCaller) {
    // The index that is taken first waits until another thread has worked one: without a second thread in
    // the batch it would wait for ever.
    FrameDecodeHelpers helpers(2);
    std::mutex lock;
    std::condition_variable changed;
    std::map<size_t, std::thread::id> by;
    bool waited = false;
    helpers.run(8, [&](size_t i) {
        std::unique_lock<std::mutex> guard(lock);
        by[i] = std::this_thread::get_id();
        if (by.size() == 1) {
            const std::thread::id me = std::this_thread::get_id();
            waited = changed.wait_for(guard, std::chrono::seconds(30), [&] {
                return std::any_of(by.begin(), by.end(), [me](const auto& entry) { return entry.second != me; });
            });
        }
        changed.notify_all();
    });
    EXPECT_TRUE(waited);
    EXPECT_EQ(by.size(), 8u);
}

// A stream and what is known of it: the parser alone and the parser with helpers must agree on all of it.
struct Stream {
    const char* name;
    std::vector<uint8_t> bytes;
};

PBData bigEnvelope(int64_t sequenceNr, size_t bytes) {
    PBData e = envelope(sequenceNr);
    e.set_ipaddress(std::string(bytes, 'x'));
    return e;
}

std::vector<Stream> streams() {
    // Deflated frames are the ones decoded side by side; a plain one ends a run like any other frame.
    const auto d = [](int64_t n) { return frame(envelope(n), true); };
    std::vector<uint8_t> run;
    for (int i = 0; i < 40; ++i) {
        const auto f = frame(bigEnvelope(i, size_t(i) * 97), i != 20);
        run.insert(run.end(), f.begin(), f.end());
    }
    auto badChecksum = d(50);
    badChecksum.back() ^= 0xFF;
    const std::vector<uint8_t> noPayload = {0x01, 0x01, 0x6C, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00,
                                            0x00, 0x00, 0x00, 0x00};
    auto wrongId = d(51);
    wrongId[2] = 0x6D;
    std::string partial = envelope(52).SerializeAsString();
    partial.push_back(0x08);  // a field tag whose value never comes: only the prefix parses
    const auto partialFrame = frameBytes(std::vector<uint8_t>(partial.begin(), partial.end()), true);
    auto notDeflate = frameBytes(std::vector<uint8_t>(64, 0x5A), true);  // flagged, but no deflate stream
    const auto tail = d(53);
    const std::vector<uint8_t> half(tail.begin(), tail.begin() + long(tail.size() / 2));
    // A deflated frame that inflates past what is decoded at once.
    PBData large = envelope(54, "wks-large");
    PBEventLog record = eventLogRecord("wks-large");
    record.set_message(std::string(100000, 'm'));
    for (int i = 0; i < 200; ++i) *large.add_eventlog() = record;
    return {
        {"forty frames, one of them plain", run},
        {"a bad checksum and an empty payload inside a run",
         concat({d(1), d(2), badChecksum, d(3), noPayload, d(4), d(5)})},
        {"a payload that does not inflate", concat({d(1), d(2), notDeflate, d(3)})},
        {"lost boundaries between runs", concat({d(1), d(2), {0x00, 0x01}, wrongId, d(3), d(4)})},
        {"a payload that parses only in part", concat({d(1), partialFrame, d(2), d(3)})},
        {"an incomplete tail", concat({d(1), d(2), d(3), half})},
        {"a large frame ends the run", concat({d(1), d(2), frame(large, true), d(3), d(4)})},
    };
}

class ParserWithHelpers : public IngestHome {
  protected:
    struct Outcome {
        std::vector<std::string> envelopes;
        size_t consumed = 0;
        uint64_t tailFrameSize = 0;
        bool tailUnverified = false;
        bool largeFrame = false;
        bool largeFrameHeld = false;
        size_t dumps = 0;
        std::vector<uint32_t> events;
    };

    Outcome parse(const Stream& stream, FrameDecodeHelpers* helpers, const std::string& folder) {
        const std::string dumps = dumpDir_ + "/" + folder;
        std::filesystem::create_directories(dumps);
        const size_t eventsBefore = events().size();
        PacketParser parser(log_);
        parser.setDumpDirectory(dumps);
        parser.setHelpers(helpers);
        PacketParser::Result result = parser.extractCompleteDataObjects(stream.bytes.data(),
                                                                        stream.bytes.size(), "10.0.0.1:1");
        parser.finishChunk();
        Outcome out;
        for (const PBData& e : result.envelopes) out.envelopes.push_back(e.SerializeAsString());
        out.consumed = result.consumed;
        out.tailFrameSize = result.tailFrameSize;
        out.tailUnverified = result.tailUnverified;
        out.largeFrame = result.largeFrame;
        out.largeFrameHeld = parser.takeLargeFrame() != nullptr;
        out.dumps = size_t(std::distance(std::filesystem::directory_iterator(dumps),
                                         std::filesystem::directory_iterator()));
        const auto all = events();
        for (size_t i = eventsBefore; i < all.size(); ++i) out.events.push_back(all[i].id);
        return out;
    }

    win32::ManualClock clock_{1700000000};
    win32::ScopedClock clockScope_{clock_};
};

TEST_F(ParserWithHelpers, ReturnDumpAndReportWhatTheParserAloneDoes) {
    FrameDecodeHelpers helpers(3);
    int n = 0;
    for (const Stream& stream : streams()) {
        SCOPED_TRACE(stream.name);
        const Outcome alone = parse(stream, nullptr, "alone" + std::to_string(n));
        const Outcome helped = parse(stream, &helpers, "helped" + std::to_string(n));
        ++n;
        EXPECT_FALSE(alone.envelopes.empty());
        EXPECT_EQ(helped.envelopes, alone.envelopes);
        EXPECT_EQ(helped.consumed, alone.consumed);
        EXPECT_EQ(helped.tailFrameSize, alone.tailFrameSize);
        EXPECT_EQ(helped.tailUnverified, alone.tailUnverified);
        EXPECT_EQ(helped.largeFrame, alone.largeFrame);
        EXPECT_EQ(helped.largeFrameHeld, alone.largeFrameHeld);
        EXPECT_EQ(helped.dumps, alone.dumps);
        EXPECT_EQ(helped.events, alone.events);
    }
}

}  // namespace
