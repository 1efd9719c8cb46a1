// The raw-packet queue and the packet parser over byte streams: frames split and joined across chunks and
// connections, the three kinds of undecodable data with their dump files and events, and the expiry time.
#include "collector/ingest/queue_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "collector/ingest/frame_decode_helpers.h"
#include "platform/win32/clock.h"
#include "tests/ingest/ingest_test_support.h"
#include "tests/support/files.h"

namespace {

using dorvane::velmora::QueuedEnvelope;
using dorvane::velmora::collector::DecodedInfo;
using dorvane::velmora::collector::FrameDecodeHelpers;
using dorvane::velmora::collector::QueueBuffer;
using dorvane::velmora::collector::Renderings;
using namespace ingest_test;
using velmora_test::readFile;

struct Chunk {
    std::string key;
    std::vector<uint8_t> bytes;
};

std::vector<Chunk> split(const std::string& key, const std::vector<uint8_t>& bytes,
                         std::vector<size_t> cuts) {
    std::vector<Chunk> out;
    size_t from = 0;
    cuts.push_back(bytes.size());
    for (size_t to : cuts) {
        out.push_back({key, std::vector<uint8_t>(bytes.begin() + from, bytes.begin() + to)});
        from = to;
    }
    return out;
}

// Records, beside every envelope, what came with it: its encoded size (-1: none, or not one per envelope)
// and the texts made of it as it was parsed (renderDecoded marks each with the envelope's sequence number and
// the size it was given).
class InfoDispatcher : public CountingDispatcher {
  public:
    Renderings renderDecoded(const PBData& envelope, size_t encodedSize) override {
        Renderings made;
        made.push_back(std::make_unique<QueuedEnvelope::Rendering>());
        made.back()->layout = uint64_t(envelope.sequencenr());
        made.back()->text = std::to_string(encodedSize);
        return made;
    }
    void dispatchDecoded(std::vector<PBData>&& items, std::vector<DecodedInfo>&& decoded,
                         bool callerBusy) override {
        busy.push_back(callerBusy);
        const bool known = decoded.size() == items.size();
        for (size_t i = 0; i < items.size(); ++i) {
            sizes.push_back(known ? int64_t(decoded[i].encodedSize) : -1);
            std::vector<std::string> texts;
            if (known)
                for (const auto& made : decoded[i].renderings)
                    texts.push_back(std::to_string(made->layout) + "/" + made->text);
            renderings.push_back(texts);
        }
        dispatchItems(std::move(items));
    }
    std::vector<int64_t> sizes;
    std::vector<std::vector<std::string>> renderings;
    std::vector<bool> busy;  // per dispatch: more of the lane's chunks waited behind it
};

class QueueBufferTest : public IngestHome {
  protected:
    QueueBufferTest() { clock_.setUtcOffset(0); }
    void feed(QueueBuffer& queue, const std::vector<Chunk>& chunks, bool onePass) {
        for (const auto& c : chunks) {
            queue.addRawPacket(c.bytes.data(), int32_t(c.bytes.size()), c.key);
            if (!onePass) queue.decodePacketsAndDispatch();
        }
        if (onePass) queue.decodePacketsAndDispatch();
    }

    win32::ManualClock clock_{1700000000};
    win32::ScopedClock clockScope_{clock_};
};

TEST_F(QueueBufferTest, StreamsAreCutIntoFramesPerConnection) {
    const auto a1 = frame(envelope(1)), a2 = frame(envelope(2), true), a3 = frame(envelope(3));
    const auto b1 = frame(envelope(101, "wks-2")), b2 = frame(envelope(102, "wks-2"), true);
    const auto streamA = concat({a1, a2, a3});
    struct Case {
        const char* name;
        std::vector<Chunk> chunks;
        std::vector<int64_t> expected;
    };
    std::vector<Chunk> interleaved;
    auto partsA = split("10.0.0.1:5000", streamA, {5, a1.size() + 3, a1.size() + a2.size() + 1});
    auto partsB = split("10.0.0.2:6000", concat({b1, b2}), {b1.size() - 1, b1.size() + 10});
    for (size_t i = 0; i < std::max(partsA.size(), partsB.size()); ++i) {
        if (i < partsA.size()) interleaved.push_back(partsA[i]);
        if (i < partsB.size()) interleaved.push_back(partsB[i]);
    }
    const Case kCases[] = {
        {"three frames in one chunk", {{"10.0.0.1:5000", streamA}}, {1, 2, 3}},
        {"one frame over three chunks", split("10.0.0.1:5000", a1, {4, 20}), {1}},
        {"header cut inside its nine bytes",
         split("10.0.0.1:5000", concat({a1, a2}), {a1.size() + 2}),
         {1, 2}},
        {"two connections interleaved", interleaved, {1, 101, 2, 102, 3}},
    };
    for (const auto& c : kCases) {
        for (bool onePass : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (onePass ? " (one pass)" : " (pass per chunk)"));
            CountingDispatcher dispatcher;
            QueueBuffer queue(log_, &dispatcher);
            feed(queue, c.chunks, onePass);
            auto got = dispatcher.sequenceNumbers();
            // Within one connection the order is the stream order.
            std::vector<int64_t> gotA, gotB, wantA, wantB;
            for (auto n : got) (n < 100 ? gotA : gotB).push_back(n);
            for (auto n : c.expected) (n < 100 ? wantA : wantB).push_back(n);
            EXPECT_EQ(gotA, wantA);
            EXPECT_EQ(gotB, wantB);
            EXPECT_EQ(queue.fragmentCount(), 0u);
            EXPECT_EQ(queue.rawPacketCount(), 0u);
        }
    }
    EXPECT_TRUE(dumpFiles().empty());
    EXPECT_TRUE(events().empty());
}

TEST_F(QueueBufferTest, WrongVersionByteDumpsTheChunkWithEvent141) {
    CountingDispatcher dispatcher;
    QueueBuffer queue(log_, &dispatcher);
    queue.dumps().setDumpDirectory(dumpDir_);
    const auto good = frame(envelope(1));
    std::vector<uint8_t> bad = {0x02, 'G', 'E', 'T', ' ', '/', '\r', '\n'};
    queue.addRawPacket(good.data(), int32_t(good.size()), "192.168.1.20:50123");
    queue.addRawPacket(bad.data(), int32_t(bad.size()), "192.168.1.20:50123");
    queue.addRawPacket(bad.data(), 3, "192.168.1.20:50123");
    queue.decodePacketsAndDispatch();

    EXPECT_EQ(dispatcher.sequenceNumbers(), std::vector<int64_t>{1});
    EXPECT_EQ(queue.fragmentCount(), 0u);
    auto files = dumpFiles();
    ASSERT_EQ(files.size(), 1u);  // same connection, same minute: one file
    const std::string name = files[0].filename().string();
    EXPECT_TRUE(name.starts_with("vl_collector_2023_11_14_")) << name;
    EXPECT_TRUE(name.ends_with("_192-168-1-20-50123.dump")) << name;
    const std::string expected =
        std::string(bad.begin(), bad.end()) + "#\n" + std::string(bad.begin(), bad.begin() + 3) + "#\n";
    EXPECT_EQ(readFile(files[0]), expected);
    auto ev = events();
    ASSERT_EQ(ev.size(), 2u);  // the text differs (8 and 3 bytes), so neither is suppressed
    EXPECT_EQ(ev[0].id, 141u);
    EXPECT_EQ(ev[0].strings, (std::vector<std::string>{"8", files[0].string(), "15"}));
    EXPECT_EQ(ev[1].strings[0], "3");
}

TEST_F(QueueBufferTest, ImpossibleHeaderIsDumpedAndDecodingGoesOnAtTheNextFrame) {
    CountingDispatcher dispatcher;
    QueueBuffer queue(log_, &dispatcher);
    queue.dumps().setDumpDirectory(dumpDir_);
    auto wrongId = frame(envelope(1));
    wrongId[2] = 0x6D;
    const auto good = frame(envelope(2));
    const auto chunk = concat({wrongId, good});
    queue.addRawPacket(chunk.data(), int32_t(chunk.size()), "10.0.0.1:1");
    queue.addRawPacket(good.data(), int32_t(good.size()), "10.0.0.1:1");
    queue.decodePacketsAndDispatch();
    // Only the broken frame is lost: the scan finds the good frame behind it in the same chunk.
    EXPECT_EQ(dispatcher.sequenceNumbers(), (std::vector<int64_t>{2, 2}));
    EXPECT_EQ(queue.fragmentCount(), 0u);
    auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].id, 141u);
    EXPECT_EQ(ev[0].strings[0], std::to_string(wrongId.size()));
}

TEST_F(QueueBufferTest, BadChecksumSkipsOnlyThatFrameWithEvent140) {
    CountingDispatcher dispatcher;
    QueueBuffer queue(log_, &dispatcher);
    queue.dumps().setDumpDirectory(dumpDir_);
    auto corrupt = frame(envelope(1));
    corrupt[12] ^= 0xFF;
    const auto chunk = concat({corrupt, frame(envelope(2)), frame(envelope(3))});
    // Delivered in two chunks, the second frame split between them.
    queue.addRawPacket(chunk.data(), int32_t(corrupt.size() + 5), "10.0.0.1:1");
    queue.decodePacketsAndDispatch();
    queue.addRawPacket(chunk.data() + corrupt.size() + 5, int32_t(chunk.size() - corrupt.size() - 5),
                       "10.0.0.1:1");
    queue.decodePacketsAndDispatch();
    EXPECT_EQ(dispatcher.sequenceNumbers(), (std::vector<int64_t>{2, 3}));
    EXPECT_EQ(queue.fragmentCount(), 0u);
    auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].id, 140u);
    EXPECT_EQ(ev[0].strings[0], std::to_string(corrupt.size()));
    auto files = dumpFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(readFile(files[0]), std::string(corrupt.begin(), corrupt.end()) + "#\n");
}

// The actions weigh each envelope by the size that comes with it: the size of the payload it was parsed
// from, paired with it whatever its way through the parser (plain or deflated, in a run of deflated frames
// that helpers decode or alone, joined from two chunks, behind a frame that was skipped). When a helper
// parsed it, the texts made of it right after that parse come too; what the lane parses itself comes without
// texts, since the dispatch prepares it on the same thread.
TEST_F(QueueBufferTest, EveryEnvelopeComesWithTheSizeItWasParsedFromAndTheTextsMadeOfIt) {
    std::vector<PBData> sent;
    for (int64_t n = 1; n <= 6; ++n) {
        PBData e = envelope(n, "wks-" + std::string(size_t(n) * 40, 'x'));
        e.set_timestampexpire(1700003600);  // kept as sent, so the envelope measures what was sent
        for (int64_t r = 0; r < n; ++r) {
            PBEventLog& record = *e.add_eventlog() = eventLogRecord("pc-" + std::to_string(r));
            record.set_message("record " + std::to_string(r));
        }
        sent.push_back(e);
    }
    auto corrupt = frame(envelope(9));
    corrupt[12] ^= 0xFF;
    const std::vector<std::vector<uint8_t>> frames = {
        frame(sent[0]),       corrupt,        frame(sent[1], true), frame(sent[2], true),
        frame(sent[3], true), frame(sent[4]), frame(sent[5], true)};
    std::vector<uint8_t> stream;
    size_t cut = 0;  // inside the plain frame behind the run of deflated ones
    for (const auto& f : frames) {
        if (&f == &frames[5]) cut = stream.size() + f.size() / 2;
        stream.insert(stream.end(), f.begin(), f.end());
    }
    for (const size_t helperThreads : {size_t(0), size_t(2)}) {
        SCOPED_TRACE("helper threads: " + std::to_string(helperThreads));
        std::unique_ptr<FrameDecodeHelpers> helpers;
        InfoDispatcher dispatcher;
        QueueBuffer queue(log_, &dispatcher);
        queue.dumps().setDumpDirectory(dumpDir_);
        if (helperThreads > 0) {
            helpers = std::make_unique<FrameDecodeHelpers>(helperThreads);
            queue.setDecodeHelpers(helpers.get());
        }
        feed(queue, split("10.0.0.1:1", stream, {cut}), false);
        ASSERT_EQ(dispatcher.sequenceNumbers(), (std::vector<int64_t>{1, 2, 3, 4, 5, 6}));
        std::vector<int64_t> measured;
        std::vector<std::vector<std::string>> texts;
        for (const PBData& e : dispatcher.received()) {
            measured.push_back(int64_t(e.ByteSizeLong()));
            const bool byHelpers = helperThreads > 0 && e.sequencenr() >= 2 && e.sequencenr() <= 4;
            texts.push_back({});
            if (byHelpers)
                texts.back() = {std::to_string(e.sequencenr()) + "/" + std::to_string(e.ByteSizeLong())};
        }
        EXPECT_EQ(dispatcher.sizes, measured);
        EXPECT_EQ(dispatcher.renderings, texts);
    }
}

// Each dispatch says whether its lane is busy (the actions then only queue what it hands over): more of its
// chunks wait behind it, or another lane has connections too. Chunks decoded as they come leave nothing
// behind; chunks that piled up do, up to the last of them; a connection on a second lane makes every lane
// busy.
TEST_F(QueueBufferTest, ALaneTellsTheDispatcherWhetherItIsBusy) {
    std::vector<uint8_t> stream;
    for (int64_t n = 1; n <= 3; ++n) {
        const auto f = frame(envelope(n));
        stream.insert(stream.end(), f.begin(), f.end());
    }
    const size_t third = stream.size() / 3;
    const auto other = frame(envelope(9));
    struct Case {
        bool onePass;
        bool secondLane;  // a connection on another lane, its frame unfinished, before the three chunks
        std::vector<bool> busy;
    };
    for (const Case& c : {Case{false, false, {false, false, false}}, Case{true, false, {true, true, false}},
                          Case{false, true, {false, true, true, true}}}) {
        SCOPED_TRACE(std::to_string(c.onePass) + std::to_string(c.secondLane));
        InfoDispatcher dispatcher;
        QueueBuffer queue(log_, &dispatcher, 2);
        if (c.secondLane) {
            queue.addRawPacket(other.data(), 5, "10.0.0.2:1");
            queue.decodePacketsAndDispatch();
        }
        feed(queue, split("10.0.0.1:1", stream, {third, 2 * third}), c.onePass);
        EXPECT_EQ(dispatcher.sequenceNumbers(), (std::vector<int64_t>{1, 2, 3}));
        EXPECT_EQ(dispatcher.busy, c.busy);
    }
}

TEST_F(QueueBufferTest, PayloadThatParsesOnlyInPartGivesEvent143) {
    CountingDispatcher dispatcher;
    QueueBuffer queue(log_, &dispatcher);
    queue.dumps().setDumpDirectory(dumpDir_);
    const std::string whole = envelope(7).SerializeAsString();
    std::vector<uint8_t> payload(whole.begin(), whole.end());
    payload.push_back(0x08);  // a field tag without its value: the whole fails, all but the last byte parse
    const auto bad = frameBytes(payload);
    queue.addRawPacket(bad.data(), int32_t(bad.size()), "10.0.0.1:1");
    queue.decodePacketsAndDispatch();

    auto got = dispatcher.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].sequencenr(), 7);
    EXPECT_EQ(got[0].timestampexpire(), 1700000000 + 1800);
    auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].id, 143u);
    ASSERT_EQ(ev[0].strings.size(), 4u);
    EXPECT_EQ(ev[0].strings[0], std::to_string(payload.size() - 1));
    EXPECT_EQ(ev[0].strings[1], std::to_string(bad.size()));
    EXPECT_EQ(ev[0].strings[3], "30");
}

TEST_F(QueueBufferTest, PayloadThatDoesNotParseGivesEvent140) {
    CountingDispatcher dispatcher;
    QueueBuffer queue(log_, &dispatcher);
    queue.dumps().setDumpDirectory(dumpDir_);
    const std::vector<uint8_t> payload(40, 0xFF);  // no prefix is a valid message
    const auto bad = concat({frameBytes(payload), frame(envelope(8))});
    queue.addRawPacket(bad.data(), int32_t(bad.size()), "10.0.0.1:1");
    queue.decodePacketsAndDispatch();
    EXPECT_EQ(dispatcher.sequenceNumbers(), std::vector<int64_t>{8});
    auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].id, 140u);
    EXPECT_EQ(ev[0].strings[0], std::to_string(payload.size() + 13));
}

TEST_F(QueueBufferTest, ExpiryIsKeptOrSetToDecodingTimePlus1800) {
    CountingDispatcher dispatcher;
    QueueBuffer queue(log_, &dispatcher);
    PBData withExpiry = envelope(1);
    withExpiry.set_timestampexpire(1234);
    const auto chunk = concat({frame(withExpiry), frame(envelope(2))});
    clock_.advanceSeconds(60);
    queue.addRawPacket(chunk.data(), int32_t(chunk.size()), "k:1");
    queue.decodePacketsAndDispatch();
    auto got = dispatcher.received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].timestampexpire(), 1234);
    EXPECT_EQ(got[1].timestampexpire(), 1700000060 + 1800);
}

TEST_F(QueueBufferTest, FragmentsOfQuietOrClosedConnectionsAreDropped) {
    CountingDispatcher dispatcher;
    QueueBuffer queue(log_, &dispatcher);
    const auto f = frame(envelope(1));
    queue.addRawPacket(f.data(), 10, "quiet:1");
    queue.addRawPacket(f.data(), 10, "closed:2");
    queue.addRawPacket(f.data(), 10, "busy:3");
    queue.decodePacketsAndDispatch();
    EXPECT_EQ(queue.fragmentCount(), 3u);
    EXPECT_EQ(queue.fragmentBytes(), 30u);
    queue.addCloseMarker("closed:2");
    clock_.advanceSeconds(1000);
    queue.addRawPacket(f.data() + 10, 5, "busy:3");
    queue.decodePacketsAndDispatch();
    clock_.advanceSeconds(900);  // quiet:1 idle 1900 s, busy:3 only 900 s
    queue.dropIdleFragments();
    EXPECT_EQ(queue.fragmentCount(), 1u);
    EXPECT_EQ(queue.fragmentBytes(), 15u);
    queue.addRawPacket(f.data() + 15, int32_t(f.size() - 15), "busy:3");
    queue.decodePacketsAndDispatch();
    EXPECT_EQ(dispatcher.sequenceNumbers(), std::vector<int64_t>{1});
    EXPECT_EQ(queue.fragmentBytes(), 0u);
}

TEST_F(QueueBufferTest, EveryPassDispatchesEvenWhenNothingDecoded) {
    CountingDispatcher dispatcher;
    QueueBuffer queue(log_, &dispatcher);
    EXPECT_FALSE(queue.decodePacketsAndDispatch());
    const uint8_t partial[] = {0x01, 0x01};
    queue.addRawPacket(partial, 2, "k:1");
    queue.addRawPacket(partial, 2, "k:2");
    EXPECT_EQ(queue.rawPacketCount(), 2u);
    EXPECT_TRUE(queue.decodePacketsAndDispatch());
    EXPECT_EQ(dispatcher.calls(), 2);
    EXPECT_TRUE(dispatcher.received().empty());
}

}  // namespace

namespace {

// A frame of about `bytes` whose envelope carries one large field, uncompressed.
std::vector<uint8_t> bigFrame(int64_t sequenceNr, size_t bytes) {
    PBData e = envelope(sequenceNr, "big-agent");
    e.set_group(std::string(bytes, 'x'));
    return frame(e);
}

TEST_F(QueueBufferTest, ALargeFrameInSmallChunksArrivesWhileOtherAgentsAreServed) {
    CountingDispatcher dispatcher;
    QueueBuffer queue(log_, &dispatcher);
    const auto big = bigFrame(500, 60u * 1024 * 1024);
    constexpr size_t kChunk = 64 * 1024;
    int64_t small = 1;
    size_t chunks = 0;
    uint64_t mostHeld = 0;
    for (size_t at = 0; at < big.size(); at += kChunk, ++chunks) {
        queue.addRawPacket(big.data() + at, int32_t(std::min(kChunk, big.size() - at)), "10.0.0.9:4000");
        if (chunks % 100 == 0) {
            const auto f = frame(envelope(small++));
            queue.addRawPacket(f.data(), int32_t(f.size()), "10.0.0.1:5000");
        }
        if (chunks % 64 == 0) queue.decodePacketsAndDispatch();
        mostHeld = std::max(mostHeld, queue.fragmentBytes());
    }
    queue.decodePacketsAndDispatch();
    // The small agent's frames went out as they arrived, before the large frame was whole; the large frame
    // arrived complete, and no more than itself was ever held.
    std::vector<int64_t> expected;
    for (int64_t n = 1; n < small; ++n) expected.push_back(n);
    expected.push_back(500);
    EXPECT_EQ(dispatcher.sequenceNumbers(), expected);
    EXPECT_EQ(dispatcher.received().back().group().size(), 60u * 1024 * 1024);
    EXPECT_LT(mostHeld, big.size());
    EXPECT_EQ(queue.fragmentCount(), 0u);
    EXPECT_TRUE(dumpFiles().empty());
}

// A chunk's receipt comes back, with the time, only when the ingest takes a whole frame the chunk completes
// (its checksum held): the chunk that ends a frame begun before it, or the chunk of a deflated frame so large
// it is decoded in pieces; never for part of a frame, a frame whose checksum is wrong or bytes that are no
// frame. The listener learns so which of its connections delivered.
TEST_F(QueueBufferTest, AChunksReceiptComesBackOnlyForAFrameTheIngestTook) {
    using dorvane::velmora::collector::FrameReceipt;
    using dorvane::velmora::collector::FrameReceipts;
    const auto good = frame(envelope(1));
    auto bad = good;
    bad.back() ^= 0x5a;  // the checksum's last byte
    PBData large = envelope(2, "big-agent");
    large.set_group(std::string(size_t(17) << 20, 'x'));
    struct Case {
        const char* name;
        std::vector<std::vector<uint8_t>> chunks;  // the i-th with ticket i + 1
        std::vector<uint64_t> tickets;
    };
    const Case cases[] = {
        {"a whole frame", {good}, {1}},
        {"a frame over two chunks", {{good.begin(), good.begin() + 5}, {good.begin() + 5, good.end()}}, {2}},
        {"a frame whose checksum is wrong", {bad}, {}},
        {"bytes that are no frame", {std::vector<uint8_t>(40, 0xff)}, {}},
        {"a refused frame, then a taken one", {concat({bad, good})}, {1}},
        {"a deflated frame decoded in pieces", {frame(large, true)}, {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CountingDispatcher dispatcher;
        QueueBuffer queue(log_, &dispatcher);
        const auto receipts = std::make_shared<FrameReceipts>();
        for (size_t i = 0; i < c.chunks.size(); ++i)
            queue.addRawPacket(c.chunks[i].data(), int32_t(c.chunks[i].size()), "10.0.0.1:5000",
                               FrameReceipt{receipts, i + 1});
        queue.decodePacketsAndDispatch();
        std::vector<uint64_t> tickets;
        std::vector<FrameReceipts::Taken> handedBack;
        receipts->take(handedBack);
        for (const FrameReceipts::Taken& taken : handedBack) {
            tickets.push_back(taken.ticket);
            EXPECT_EQ(taken.at, win32::time64());
        }
        EXPECT_EQ(tickets, c.tickets);
        queue.finishLargeFrames();
    }
}

TEST_F(QueueBufferTest, ACloseDropsTheHalfFrameSoTheNextConnectionOnTheKeyStartsClean) {
    CountingDispatcher dispatcher;
    QueueBuffer queue(log_, &dispatcher);
    queue.dumps().setDumpDirectory(dumpDir_);
    const auto stale = frame(envelope(1)), fresh = frame(envelope(2));
    const std::string key = "192.0.2.7:50123";
    for (bool passBetween : {false, true}) {
        SCOPED_TRACE(passBetween ? "decoded before the close" : "one pass");
        queue.addRawPacket(stale.data(), int32_t(stale.size() / 2), key);
        if (passBetween) queue.decodePacketsAndDispatch();
        queue.addCloseMarker(key);
        EXPECT_EQ(queue.rawPacketCount(), passBetween ? 0u : 1u);  // the marker holds no data
        queue.addRawPacket(fresh.data(), int32_t(fresh.size()), key);
        queue.decodePacketsAndDispatch();
        EXPECT_EQ(dispatcher.sequenceNumbers().back(), 2);
        EXPECT_EQ(queue.fragmentCount(), 0u);
    }
    EXPECT_EQ(dispatcher.sequenceNumbers(), (std::vector<int64_t>{2, 2}));
    EXPECT_TRUE(dumpFiles().empty());
    EXPECT_TRUE(events().empty());
}

TEST_F(QueueBufferTest, BadFramesInsideAChunkAreDumpedOnceWithOneReport) {
    CountingDispatcher dispatcher;
    QueueBuffer queue(log_, &dispatcher);
    queue.dumps().setDumpDirectory(dumpDir_);
    auto corrupt = frame(envelope(90));
    corrupt[12] ^= 0xFF;
    const auto unparsable = frameBytes(std::vector<uint8_t>(3000, 0xFF));
    std::vector<std::vector<uint8_t>> parts;
    std::vector<int64_t> good;
    for (int64_t n = 1; n <= 40; ++n) {
        parts.push_back(frame(envelope(n)));
        good.push_back(n);
        if (n % 10 == 5) parts.push_back(n == 15 ? unparsable : corrupt);
    }
    std::vector<uint8_t> chunk;
    for (const auto& p : parts) chunk.insert(chunk.end(), p.begin(), p.end());
    // Once in one chunk, once cut in two through a bad frame.
    queue.addRawPacket(chunk.data(), int32_t(chunk.size()), "10.0.0.1:1");
    const size_t cut = chunk.size() / 2;
    queue.addRawPacket(chunk.data(), int32_t(cut), "10.0.0.1:2");
    queue.addRawPacket(chunk.data() + cut, int32_t(chunk.size() - cut), "10.0.0.1:2");
    queue.decodePacketsAndDispatch();

    std::vector<int64_t> twice;
    for (auto n : good) twice.push_back(n);
    auto got = dispatcher.sequenceNumbers();
    EXPECT_EQ(std::vector<int64_t>(got.begin(), got.begin() + 40), good);
    EXPECT_EQ(std::vector<int64_t>(got.begin() + 40, got.end()), good);
    const uint64_t badBytes = 3 * corrupt.size() + unparsable.size();
    uint64_t dumped = 0;
    for (const auto& f : dumpFiles()) dumped += std::filesystem::file_size(f);
    EXPECT_EQ(dumped, 2 * (badBytes + 4 * 2));  // each bad frame once, with its "#\n"
    // One report for the whole chunk; the cut stream reports per chunk, and the same text is suppressed.
    auto ev = events();
    ASSERT_GE(ev.size(), 1u);
    ASSERT_LE(ev.size(), 3u);
    EXPECT_EQ(ev[0].id, 140u);
    EXPECT_EQ(ev[0].strings[0], std::to_string(badBytes));
}

// The bound counts the dumps in the folder as the setting spells it, also through a %NAME%.
TEST_F(QueueBufferTest, DumpFilesStayBelowTheirBoundOldestFirstAndBackupsAreLeftAlone) {
    for (const std::string& folder : {dumpDir_, std::string("%VELMORA_HOME%/temp/collector")}) {
        SCOPED_TRACE(folder);
        std::filesystem::remove_all(dumpDir_);
        std::filesystem::create_directories(dumpDir_);
        clock_.setCalendarSeconds(1700000000);
        CountingDispatcher dispatcher;
        QueueBuffer queue(log_, &dispatcher);
        queue.dumps().setDumpDirectory(folder);
        queue.dumps().setMaxDumpBytes(10000);
        std::ofstream(dumpDir_ + "/backup_action.dat") << std::string(20000, 'b');
        std::vector<uint8_t> junk(3000, 0x7F);  // no frame: every chunk is dumped whole
        for (int i = 0; i < 8; ++i) {
            clock_.advanceSeconds(60);  // a file per minute
            queue.addRawPacket(junk.data(), int32_t(junk.size()), "10.0.0.1:1");
            queue.decodePacketsAndDispatch();
        }
        uint64_t total = 0;
        std::vector<std::string> names;
        for (const auto& f : dumpFiles()) {
            if (f.extension() != ".dump") continue;
            total += std::filesystem::file_size(f);
            names.push_back(f.filename().string());
        }
        EXPECT_LE(total, 10000u);
        EXPECT_EQ(names.size(), 3u);
        std::sort(names.begin(), names.end());
        ASSERT_FALSE(names.empty());
        // The newest.
        EXPECT_TRUE(names.back().find("_2023_11_14_22_21_") != std::string::npos) << names.back();
        EXPECT_EQ(std::filesystem::file_size(dumpDir_ + "/backup_action.dat"), 20000u);
    }
}

// However the folder is spelt, a %NAME% in it or longer than 260 characters alone, the dump is made in it
// with its whole dated name, and the event names that file; nothing is made beside the folder.
TEST_F(QueueBufferTest, DumpsAreMadeInTheirFolderHoweverItIsSpelt) {
    const std::string longFolder = home_ + "/" + std::string(std::max<size_t>(270 - home_.size(), 20), 't');
    ASSERT_GT(longFolder.size(), 260u);
    struct Case {
        const char* what;
        std::string setting;
        std::string folder;
    };
    const Case kCases[] = {
        {"a path", dumpDir_, dumpDir_},
        {"through the installation directory's name", "%VELMORA_HOME%/temp/collector", dumpDir_},
        {"a path longer than 260 characters", longFolder, longFolder},
    };
    const std::vector<uint8_t> bad = {0x02, 'G', 'E', 'T'};
    int peer = 0;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        std::filesystem::create_directories(c.folder);
        CountingDispatcher dispatcher;
        QueueBuffer queue(log_, &dispatcher);
        queue.dumps().setDumpDirectory(c.setting);
        // A peer of its own per case, so that no event is suppressed as a repeat.
        const std::string key = "10.0.0." + std::to_string(++peer) + ":50123";
        queue.addRawPacket(bad.data(), int32_t(bad.size()), key);
        queue.decodePacketsAndDispatch();
        const std::string dump =
            c.folder + "/vl_collector_2023_11_14_22_13_10-0-0-" + std::to_string(peer) + "-50123.dump";
        EXPECT_EQ(readFile(dump), "\x02GET#\n");
        const auto ev = events();
        ASSERT_FALSE(ev.empty());
        EXPECT_EQ(ev.back().id, 141u);
        EXPECT_EQ(ev.back().strings, (std::vector<std::string>{"4", dump, "15"}));
        // Every file below the installation directory is this dump, an earlier case's or the event log.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(home_)) {
            const std::string path = entry.path().string();
            if (entry.is_directory() || path.starts_with(home_ + "/eventlog/")) continue;
            EXPECT_TRUE(entry.path().filename().string().starts_with("vl_collector_2023_11_14_22_13_10-0-0-"))
                << path;
            EXPECT_TRUE(entry.path().parent_path() == dumpDir_ || entry.path().parent_path() == longFolder)
                << path;
        }
    }
}

}  // namespace

namespace {

TEST_F(QueueBufferTest, FragmentsTogetherStayWithinTheirBoundTheLeastRecentGoingFirst) {
    CountingDispatcher dispatcher;
    QueueBuffer queue(log_, &dispatcher);
    queue.setMaxFragmentBytes(100000);
    const auto a = bigFrame(1, 60000), b = bigFrame(2, 60000);
    queue.addRawPacket(a.data(), 50000, "10.0.0.1:1");
    queue.decodePacketsAndDispatch();
    clock_.advanceSeconds(10);
    queue.addRawPacket(b.data(), 50000, "10.0.0.2:1");
    queue.decodePacketsAndDispatch();
    EXPECT_EQ(queue.fragmentBytes(), 100000u);
    // The older fragment makes room for the newer one's growth; the newer frame completes.
    queue.addRawPacket(b.data() + 50000, int32_t(b.size() - 50000), "10.0.0.2:1");
    queue.decodePacketsAndDispatch();
    EXPECT_EQ(dispatcher.sequenceNumbers(), std::vector<int64_t>{2});
    EXPECT_EQ(queue.fragmentCount(), 0u);
    EXPECT_EQ(queue.fragmentBytes(), 0u);
}

// Records the queue's waiting bytes at each hand-over: the chunks a pass has taken and not yet decoded must
// still count, or the listeners fill the queue again while the pass holds its bytes.
class BoundWatchingDispatcher : public dorvane::velmora::collector::PacketDispatcher {
  public:
    QueueBuffer* queue = nullptr;
    std::vector<uint64_t> waiting;
    std::vector<bool> full;
    void dispatchItems(std::vector<PBData>&&) override {
        waiting.push_back(queue->rawPacketBytes());
        full.push_back(queue->isFull());
    }
};

TEST_F(QueueBufferTest, ChunksTakenByADecodingPassCountAgainstTheBoundUntilDecoded) {
    BoundWatchingDispatcher dispatcher;
    QueueBuffer queue(log_, &dispatcher);
    dispatcher.queue = &queue;
    const auto a = frame(envelope(1)), b = frame(envelope(2)), c = frame(envelope(3));
    queue.setMaxQueuedBytes(b.size() + c.size());
    for (const auto* f : {&a, &b, &c}) queue.addRawPacket(f->data(), int32_t(f->size()), "10.0.0.1:1");
    EXPECT_TRUE(queue.isFull());
    EXPECT_TRUE(queue.decodePacketsAndDispatch());
    EXPECT_EQ(dispatcher.waiting, (std::vector<uint64_t>{b.size() + c.size(), c.size(), 0}));
    EXPECT_EQ(dispatcher.full, (std::vector<bool>{true, false, false}));
    EXPECT_EQ(queue.rawPacketBytes(), 0u);
}

// A listener queues a chunk and acknowledges it before its decoding thread starts: the chunk is in the queue
// at once, and its lane's thread is woken exactly when the caller says so, or when the wake goes unused.
TEST_F(QueueBufferTest, AQueuedChunkWakesItsLaneOnlyWhenTheCallerLetsIt) {
    const auto f = frame(envelope(1));
    for (const bool explicitWake : {true, false}) {
        SCOPED_TRACE(explicitWake ? "wake()" : "end of the wake");
        CountingDispatcher dispatcher;
        QueueBuffer queue(log_, &dispatcher);
        {
            QueueBuffer::LaneWake wake = queue.queueRawPacket(f.data(), int32_t(f.size()), "10.0.0.1:1");
            EXPECT_EQ(queue.rawPacketCount(), 1u);
            EXPECT_FALSE(queue.waitForArrival(0, 0));
            if (explicitWake) {
                wake.wake();
                EXPECT_TRUE(queue.waitForArrival(0, 0));
            }
        }
        // Woken once: by wake() or by its end, never by both.
        EXPECT_EQ(queue.waitForArrival(0, 0), !explicitWake);
        EXPECT_FALSE(queue.waitForArrival(0, 0));
        EXPECT_TRUE(queue.decodePacketsAndDispatch());
        EXPECT_EQ(dispatcher.received().size(), 1u);
    }
}

// A burst from the agents of one lane must not take the whole bound while another lane runs dry: each lane
// that has connections may hold an equal share, one that has them all the whole bound, and the queue's bound
// still holds for all lanes together.
TEST_F(QueueBufferTest, TheBoundIsSharedByTheLanesThatHaveConnections) {
    QueueBuffer queue(log_, nullptr, 2);
    queue.setMaxQueuedBytes(200);
    const std::string bytes(200, 'x');
    auto add = [&](size_t length, const std::string& key) {
        queue.addRawPacket(reinterpret_cast<const uint8_t*>(bytes.data()), int32_t(length), key);
    };
    struct Expect {
        const char* step;
        bool fullA, roomA, fullB, roomB;
    };
    auto check = [&](const Expect& e) {
        EXPECT_EQ(queue.isFullFor("a:1"), e.fullA) << e.step;
        EXPECT_EQ(queue.hasRoomFor("a:1"), e.roomA) << e.step;
        EXPECT_EQ(queue.isFullFor("b:1"), e.fullB) << e.step;
        EXPECT_EQ(queue.hasRoomFor("b:1"), e.roomB) << e.step;
    };
    add(150, "a:1");  // lane 0, the only lane with a connection: the whole bound is its own
    EXPECT_FALSE(queue.isFullFor("a:1"));
    add(10, "b:1");  // lane 1: 100 bytes each from now on
    check({"a over its share", true, false, false, true});
    add(40, "b:1");  // 200 together: the queue's bound holds for every lane
    check({"queue full", true, false, true, false});
    EXPECT_TRUE(queue.decodePacketsAndDispatch(0));
    check({"lane 0 decoded", false, true, false, false});
    EXPECT_TRUE(queue.decodePacketsAndDispatch(1));
    check({"both decoded", false, true, false, true});
    // A key the queue has no route for is measured by the whole queue.
    add(200, "b:1");
    EXPECT_TRUE(queue.isFullFor("c:1"));
    EXPECT_FALSE(queue.hasRoomFor("c:1"));
}

TEST_F(QueueBufferTest, ChunksInReusedBuffersKeepTheirBytesAndOrder) {
    // Chunks of sizes on both sides of the spare buffers' bounds, from two connections, so that decoded
    // chunks' buffers come back for later chunks, larger buffers for smaller chunks too: every envelope must
    // arrive whole and in its connection's order, and the spare buffers stay within their count.
    std::vector<uint8_t> streams[2];
    std::vector<std::string> groups;
    for (int i = 0; i < 40; ++i) {
        PBData e = envelope(i < 20 ? i : 100 + i, i < 20 ? "wks-1" : "wks-2");
        e.set_group(std::string(size_t(700 + 397 * i), char('a' + i % 26)));
        groups.push_back(e.group());
        const auto f = frame(e, i % 3 == 0);
        streams[i < 20 ? 0 : 1].insert(streams[i < 20 ? 0 : 1].end(), f.begin(), f.end());
    }
    const size_t kSizes[] = {QueueBuffer::kMinSpareBytes - 1,
                             QueueBuffer::kMinSpareBytes,
                             9000,
                             4500,
                             QueueBuffer::kMaxSpareBytes + 1,
                             6000,
                             5000,
                             12000,
                             300};
    std::vector<Chunk> chunks;
    size_t at[2] = {0, 0};
    for (size_t n = 0; at[0] < streams[0].size() || at[1] < streams[1].size(); ++n) {
        const int s = int(n % 2);
        if (at[s] >= streams[s].size()) continue;
        const size_t take = std::min(kSizes[n % std::size(kSizes)], streams[s].size() - at[s]);
        chunks.push_back({s == 0 ? "10.0.0.1:5000" : "10.0.0.2:6000",
                          std::vector<uint8_t>(streams[s].begin() + long(at[s]),
                                               streams[s].begin() + long(at[s] + take))});
        at[s] += take;
    }
    for (bool onePass : {false, true}) {
        SCOPED_TRACE(onePass ? "one pass" : "pass per chunk");
        CountingDispatcher dispatcher;
        QueueBuffer queue(log_, &dispatcher);
        for (int round = 0; round < 2; ++round) feed(queue, chunks, onePass);
        std::vector<int64_t> gotA, gotB;
        for (const PBData& e : dispatcher.received()) {
            const int64_t n = e.sequencenr();
            (n < 100 ? gotA : gotB).push_back(n);
            EXPECT_EQ(e.group(), groups[size_t(n < 100 ? n : n - 100)]) << n;
        }
        std::vector<int64_t> wantA, wantB;
        for (int round = 0; round < 2; ++round)
            for (int i = 0; i < 40; ++i) (i < 20 ? wantA : wantB).push_back(i < 20 ? i : 100 + i);
        EXPECT_EQ(gotA, wantA);
        EXPECT_EQ(gotB, wantB);
        EXPECT_EQ(queue.rawPacketBytes(), 0u);
        EXPECT_EQ(queue.fragmentCount(), 0u);
        EXPECT_GT(queue.spareBufferCount(), 0u);
        EXPECT_LE(queue.spareBufferCount(), QueueBuffer::kSpareBuffers);
    }
    EXPECT_TRUE(dumpFiles().empty());
}

}  // namespace
