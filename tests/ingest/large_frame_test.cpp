// Deflated frames that inflate beyond what is decoded at once: the envelope arrives as pieces of bounded size
// whose records, flags and fields add up to it, other connections are served between the pieces, the
// connection's own later frames come after the last piece, pieces wait while the actions have no room, and a
// large frame that does not parse or inflates past the limit is dumped (event 140) without holding up the
// frames behind it.
#include <gtest/gtest.h>

#include "collector/ingest/large_frame_decoder.h"
#include "collector/ingest/queue_buffer.h"
#include "libs/protocol/zlib_buffer.h"
#include "platform/win32/clock.h"
#include "tests/ingest/ingest_test_support.h"

namespace {

using dorvane::velmora::collector::LargeFrameDecoder;
using dorvane::velmora::collector::PacketParser;
using dorvane::velmora::collector::QueueBuffer;
using namespace ingest_test;

// An envelope of `records` event-log records of about `recordBytes` each, with a flag per record (every third
// one set), a field that follows the records on the wire and one item of another kind.
PBData largeEnvelope(int64_t sequenceNr, int records, size_t recordBytes) {
    PBData e = envelope(sequenceNr, "wks-large");
    PBEventLog r = eventLogRecord("wks-large");
    for (int i = 0; i < records; ++i) {
        r.set_eventnumber(i);
        r.set_message(std::to_string(i) + std::string(recordBytes, 'm'));
        *e.add_eventlog() = r;
        e.add_processed(i % 3 == 0);
    }
    e.set_ipaddress("192.0.2.9");       // field 42, behind the records
    e.set_agentversion("9.4.1");        // field 43
    auto* uptime = e.mutable_uptime();  // another kind of data, once
    *uptime->mutable_timestamp() = r.datetimeutc();
    uptime->set_uptimecurrent(1);
    return e;
}

class RoomDispatcher : public CountingDispatcher {
  public:
    bool hasRoomFor(const PBData&) override { return room.load(); }
    std::atomic<bool> room{true};
};

class LargeFrameTest : public IngestHome {
  protected:
    win32::ManualClock clock_{1700000000};
    win32::ScopedClock clockScope_{clock_};
};

TEST_F(LargeFrameTest, ALargeFrameArrivesInPiecesWhileOtherConnectionsAreServedInOrder) {
    const int records = 400;
    const PBData large = largeEnvelope(7, records, 100000);  // some 40 MB inflated
    const auto bytes = concat({frame(envelope(6)), frame(large, true), frame(envelope(8))});
    RoomDispatcher dispatcher;
    QueueBuffer queue(log_, &dispatcher);
    queue.dumps().setDumpDirectory(dumpDir_);
    queue.addRawPacket(bytes.data(), int32_t(bytes.size()), "10.0.0.1:1");
    queue.decodePacketsAndDispatch();
    EXPECT_TRUE(queue.hasLargeFrames());
    // Another agent's frame is decoded at the next pass, long before the large frame is done.
    const auto other = frame(envelope(100, "wks-other"));
    queue.addRawPacket(other.data(), int32_t(other.size()), "10.0.0.2:1");
    queue.decodePacketsAndDispatch();
    auto got = dispatcher.sequenceNumbers();
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[0], 6);
    EXPECT_EQ(got[1], 100);
    // No room: no piece goes out, and the pass says it did nothing once the payload was read once.
    dispatcher.room = false;
    for (int i = 0; i < 40; ++i) queue.decodePacketsAndDispatch();
    const size_t held = dispatcher.received().size();
    EXPECT_FALSE(queue.decodePacketsAndDispatch());
    EXPECT_EQ(dispatcher.received().size(), held);
    dispatcher.room = true;
    for (int i = 0; i < 1000 && queue.hasLargeFrames(); ++i) queue.decodePacketsAndDispatch();
    ASSERT_FALSE(queue.hasLargeFrames());

    // 6, 100, the pieces of 7, then 8 (behind the large frame on its connection).
    const std::vector<PBData> all = dispatcher.received();
    ASSERT_GE(all.size(), 5u);
    EXPECT_EQ(all.back().sequencenr(), 8);
    int next = 0;
    for (size_t p = 2; p + 1 < all.size(); ++p) {
        const PBData& piece = all[p];
        EXPECT_EQ(piece.sequencenr(), 7);
        EXPECT_EQ(piece.hostname(), "wks-large");
        EXPECT_EQ(piece.ipaddress(), "192.0.2.9");
        EXPECT_EQ(piece.agentversion(), "9.4.1");
        EXPECT_EQ(piece.action_size(), 1);
        EXPECT_EQ(piece.timestampexpire(), 1700000000 + PacketParser::kDefaultExpirySeconds);
        EXPECT_EQ(piece.has_uptime(), p == 2);  // the other kinds once, with the first piece
        EXPECT_LE(piece.ByteSizeLong(), LargeFrameDecoder::kPieceBytes + 200000);
        ASSERT_EQ(piece.processed_size(), piece.eventlog_size());
        for (int i = 0; i < piece.eventlog_size(); ++i, ++next) {
            EXPECT_EQ(piece.eventlog(i).eventnumber(), next);
            EXPECT_EQ(piece.eventlog(i).message(), large.eventlog(next).message());
            EXPECT_EQ(piece.processed(i), next % 3 == 0);
        }
    }
    EXPECT_EQ(next, records);
}

TEST_F(LargeFrameTest, ALargeFrameThatDoesNotDecodeIsDumpedAndTheFramesBehindItArrive) {
    // A payload that is no envelope, and one that inflates past the limit.
    const auto notAnEnvelope = frameBytes(std::vector<uint8_t>(20u << 20, 0xFF), true);
    std::vector<uint8_t> beyond;
    {
        PBData e = largeEnvelope(9, 1, 1);
        e.mutable_eventlog(0)->set_message(std::string(dorvane::velmora::kMaxInflatedSize, 'z'));
        beyond = frame(e, true);
    }
    for (const std::vector<uint8_t>* bad :
         {&notAnEnvelope, static_cast<const std::vector<uint8_t>*>(&beyond)}) {
        CountingDispatcher dispatcher;
        QueueBuffer queue(log_, &dispatcher);
        queue.dumps().setDumpDirectory(dumpDir_);
        const auto bytes = concat({*bad, frame(envelope(2))});
        queue.addRawPacket(bytes.data(), int32_t(bytes.size()), "10.0.0.1:1");
        for (int i = 0; i < 1000 && (i == 0 || queue.hasLargeFrames()); ++i) queue.decodePacketsAndDispatch();
        EXPECT_EQ(dispatcher.sequenceNumbers(), std::vector<int64_t>{2});
        const auto ev = events();
        ASSERT_FALSE(ev.empty());
        EXPECT_EQ(ev.back().id, 140u);
        EXPECT_EQ(ev.back().strings[0], std::to_string(bad->size()));
        std::filesystem::remove_all(win32::eventLogFilePath());
        for (const auto& f : dumpFiles()) std::filesystem::remove(f);
    }
}

TEST_F(LargeFrameTest, AStopFinishesTheLargeFrameAndKeepsWhatWaitsBehindItUndecoded) {
    const PBData large = largeEnvelope(7, 300, 100000);
    const auto bytes = concat({frame(large, true), frame(envelope(8))});
    RoomDispatcher dispatcher;
    dispatcher.room = false;
    QueueBuffer queue(log_, &dispatcher);
    queue.addRawPacket(bytes.data(), int32_t(bytes.size()), "10.0.0.1:1");
    for (int i = 0; i < 20; ++i) queue.decodePacketsAndDispatch();
    queue.finishLargeFrames();
    EXPECT_FALSE(queue.hasLargeFrames());
    int records = 0;
    for (const auto& e : dispatcher.received()) records += e.eventlog_size();
    EXPECT_EQ(records, 300);
    const auto kept = queue.takeUndecoded();
    ASSERT_EQ(kept.size(), 1u);
    const auto eight = frame(envelope(8));
    EXPECT_EQ(kept[0].data, eight);
}

// The queue is settled (everything queued is decoded and dispatched) only once the last envelope of a large
// frame and what waited behind it on its connection (a frame, the close marker) have gone to the dispatcher;
// a stop that takes what is left undecoded leaves it settled too.
TEST_F(LargeFrameTest, TheQueueSettlesOnlyOnceALargeFrameAndWhatWaitsBehindItAreDispatched) {
    const auto bytes = concat({frame(largeEnvelope(7, 200, 100000), true), frame(envelope(8))});
    RoomDispatcher dispatcher;
    QueueBuffer queue(log_, &dispatcher);
    queue.dumps().setDumpDirectory(dumpDir_);
    EXPECT_TRUE(queue.isSettled());
    queue.addRawPacket(bytes.data(), int32_t(bytes.size()), "10.0.0.1:1");
    queue.addCloseMarker("10.0.0.1:1");
    EXPECT_FALSE(queue.isSettled());
    dispatcher.room = false;
    queue.decodePacketsAndDispatch();
    ASSERT_TRUE(queue.hasLargeFrames());
    EXPECT_FALSE(queue.isSettled());
    dispatcher.room = true;
    for (int i = 0; i < 1000 && queue.hasLargeFrames(); ++i) {
        EXPECT_FALSE(queue.isSettled());
        queue.decodePacketsAndDispatch();
    }
    ASSERT_FALSE(queue.hasLargeFrames());
    EXPECT_TRUE(queue.isSettled());
    EXPECT_EQ(dispatcher.sequenceNumbers().back(), 8);

    queue.addRawPacket(bytes.data(), int32_t(bytes.size()), "10.0.0.1:2");
    dispatcher.room = false;
    queue.decodePacketsAndDispatch();
    EXPECT_FALSE(queue.isSettled());
    EXPECT_EQ(queue.takeUndecoded().size(), 2u);  // the large frame and the frame behind it
    EXPECT_TRUE(queue.isSettled());
}

}  // namespace
