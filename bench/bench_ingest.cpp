// The ingest pipeline from addRawPacket to the dispatcher, in event records per second, beside bare zlib and
// protobuf on the same frames in the same loop: zlib's CRC-32 of each frame, an inflate on one reused stream
// into a kept buffer when deflated, and PBData::ParseFromArray (written here, not the project's decoder).
// "ratio" is ours / bare in throughput. Frames arrive in chunks of 1400 bytes (a typical segment), so
// fragments are joined as in production. BM_LargeFrame sends one 32 MiB frame in chunks of range(0) bytes
// (0: the whole frame in one chunk) beside the bare CRC-32 and parse of the same frame. BM_UndecodableFrame
// decodes a frame whose payload does not parse beside a good frame of the same size. BM_Lanes feeds sixteen
// connections' deflated streams from one listener thread to range(0) decoding lanes with their threads,
// beside the same streams through one lane in the same loop (the reference): "ratio" is the lanes' speed-up.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/paired_timer.h"
#include "collector/ingest/packet_parser.h"
#include "collector/ingest/queue_buffer.h"
#include "collector/ingest/queue_manager.h"
#include "common/logging_file.h"
#include "libs/protocol/packet_encoder_decoder_v1.h"
#include "pb_main.pb.h"
#include "tests/support/temp_dir.h"
#include "tools/vl_agent/envelope_builder.h"
#include "tools/vl_agent/frame_writer.h"

namespace {

using dorvane::velmora::PacketEncoderDecoderV1;
using dorvane::velmora::PBData;
using dorvane::velmora::bench::PairedTimer;
using namespace dorvane::velmora::collector;
namespace vlagent = dorvane::velmora::vlagent;

constexpr int kEnvelopes = 64;
constexpr int kEventsPerEnvelope = 10;
constexpr size_t kChunk = 1400;

std::vector<std::vector<uint8_t>> makeFrames(bool deflate) {
    vlagent::EnvelopeDescription d;
    d.eventsPerEnvelope = kEventsPerEnvelope;
    d.actions = {"0b5e3c4a-1d2f-4a6b-9c8d-7e6f5a4b3c2d"};
    vlagent::EnvelopeBuilder builder(d);
    std::vector<std::vector<uint8_t>> frames;
    for (int i = 0; i < kEnvelopes; ++i) {
        PBData e;
        builder.next(e);
        frames.emplace_back();
        vlagent::frameEnvelope(e, deflate, frames.back());
    }
    return frames;
}

class CountingDispatcher : public PacketDispatcher {
  public:
    void dispatchItems(std::vector<PBData>&& items) override { count += int64_t(items.size()); }
    int64_t count = 0;
};

// The bare decode of whole frames: CRC-32, inflate (one stream, reset per frame), parse.
class BareDecoder {
  public:
    BareDecoder() { inflateInit(&zs_); }
    ~BareDecoder() { inflateEnd(&zs_); }
    bool decode(const std::vector<uint8_t>& frame) {
        const size_t header = PacketEncoderDecoderV1::kHeaderLength;
        const size_t covered = frame.size() - 4;
        const uint32_t crc = uint32_t(frame[covered]) << 24 | uint32_t(frame[covered + 1]) << 16 |
                             uint32_t(frame[covered + 2]) << 8 | frame[covered + 3];
        if (::crc32(0L, frame.data(), uInt(covered)) != crc) return false;
        const uint8_t* payload = frame.data() + header;
        size_t size = covered - header;
        if (frame[8] & PacketEncoderDecoderV1::kFlagDeflated) {
            if (plain_.size() < size * 16) plain_.resize(size * 16);
            inflateReset(&zs_);
            zs_.next_in = const_cast<Bytef*>(payload);
            zs_.avail_in = uInt(size);
            zs_.next_out = plain_.data();
            zs_.avail_out = uInt(plain_.size());
            if (inflate(&zs_, Z_FINISH) != Z_STREAM_END) return false;
            payload = plain_.data();
            size = plain_.size() - zs_.avail_out;
        }
        PBData envelope;
        return envelope.ParseFromArray(payload, int(size));
    }

  private:
    z_stream zs_{};
    std::vector<uint8_t> plain_;
};

// Queues `bytes` as one connection's reads of `chunk` bytes each, then decodes them all.
void feedAndDecode(QueueBuffer& queue, const std::vector<uint8_t>& bytes, size_t chunk, const char* peer) {
    for (size_t at = 0; at < bytes.size(); at += chunk)
        queue.addRawPacket(bytes.data() + at, int32_t(std::min(chunk, bytes.size() - at)), peer);
    queue.decodePacketsAndDispatch();
}

void BM_Ingest(benchmark::State& state) {
    const auto frames = makeFrames(state.range(0) != 0);
    std::vector<uint8_t> stream;
    for (const auto& f : frames) stream.insert(stream.end(), f.begin(), f.end());
    dorvane::logging::LoggingFile log;  // outputs off: lines cost only their composition
    CountingDispatcher dispatcher;
    QueueBuffer queue(log, &dispatcher);
    BareDecoder bare;
    PairedTimer timer;
    for (auto _ : state) {
        timer.ours(state, [&] { feedAndDecode(queue, stream, kChunk, "10.0.0.1:50000"); });
        timer.reference([&] {
            for (const auto& f : frames)
                if (!bare.decode(f)) state.SkipWithError("bare decode failed");
        });
    }
    if (dispatcher.count != int64_t(state.iterations()) * kEnvelopes) state.SkipWithError("envelopes lost");
    timer.report(state, double(kEnvelopes) * kEventsPerEnvelope, "records");
}

// One large uncompressed frame through the queue, cut in chunks of range(0) bytes (0: the whole frame in one
// chunk). Joining chunks must cost what the same bytes cost in one piece.
constexpr size_t kLargeFrameBytes = 32u * 1024 * 1024;

const std::vector<uint8_t>& largeFrame() {
    static const std::vector<uint8_t> frame = [] {
        PBData e;
        e.set_hostname("big-agent");
        e.set_sequencenr(1);
        e.add_action("0b5e3c4a-1d2f-4a6b-9c8d-7e6f5a4b3c2d");
        e.set_group(std::string(kLargeFrameBytes, 'x'));
        std::vector<uint8_t> out;
        vlagent::frameEnvelope(e, false, out);
        return out;
    }();
    return frame;
}

void BM_LargeFrame(benchmark::State& state) {
    const auto& frame = largeFrame();
    const size_t chunk = state.range(0) == 0 ? frame.size() : size_t(state.range(0));
    dorvane::logging::LoggingFile log;
    CountingDispatcher dispatcher;
    QueueBuffer queue(log, &dispatcher);
    BareDecoder bare;
    PairedTimer timer;
    for (auto _ : state) {
        timer.ours(state, [&] { feedAndDecode(queue, frame, chunk, "10.0.0.9:4000"); });
        timer.reference([&] {
            if (!bare.decode(frame)) state.SkipWithError("bare decode failed");
        });
    }
    if (dispatcher.count != int64_t(state.iterations())) state.SkipWithError("frame lost");
    timer.report(state, double(frame.size()) / 1e6, "MB");
}

// A payload under 2048 bytes that does not parse is searched for its longest prefix that does. range(0) 0: a
// required field (the sequence number) is missing, so no prefix parses either; 1: the last event record is
// cut short, so the fields before it parse and that envelope is kept. Beside it, in the same parser and loop,
// a good frame of the same size. The bad frame is dumped to a file each time, as in service (into a
// temporary folder of this run, which is also its VELMORA_HOME for the event log). "ratio" is good / bad in
// frames per second: 0.05 or more means a bad frame costs at most twenty good ones.
struct UndecodableCase {
    std::vector<uint8_t> bad, good;
    size_t badEnvelopes = 0;  // what the bad frame yields
};

std::vector<uint8_t> rawFrame(const std::string& payload) {
    PacketEncoderDecoderV1 codec;
    if (!codec.encode(std::vector<uint8_t>(payload.begin(), payload.end()), 0)) std::abort();
    return codec.packet_;
}

UndecodableCase makeUndecodable(int64_t kind) {
    vlagent::EnvelopeDescription d;
    d.eventsPerEnvelope = 12;
    d.actions = {"0b5e3c4a-1d2f-4a6b-9c8d-7e6f5a4b3c2d"};
    vlagent::EnvelopeBuilder builder(d);
    PBData e;
    builder.next(e);
    e.clear_ipaddress();  // their fields come after the records: the records are the envelope's last fields
    e.clear_agentversion();
    // Short records, as many as keep the payload under 2048 bytes.
    for (::PBEventLog& record : *e.mutable_eventlog()) {
        record.set_message(record.message().substr(0, 40));
        record.clear_insertionstrings();
    }
    while (e.ByteSizeLong() > 1900) {
        e.mutable_eventlog()->RemoveLast();
        e.mutable_processed()->RemoveLast();
    }
    std::string bad;
    UndecodableCase c;
    if (kind == 0) {
        PBData missing = e;
        missing.clear_sequencenr();
        bad = missing.SerializePartialAsString();
    } else {
        bad = e.SerializeAsString();
        bad.pop_back();
        c.badEnvelopes = 1;
    }
    // The good frame: the same envelope, its product type text as long as makes the sizes equal.
    for (size_t length = 0; length < 64 && e.ByteSizeLong() != bad.size(); ++length)
        e.set_producttype(std::string(length, 'p'));
    if (bad.size() >= PacketParser::kPartialParseLimit || e.ByteSizeLong() != bad.size()) std::abort();
    c.bad = rawFrame(bad);
    c.good = rawFrame(e.SerializeAsString());
    return c;
}

void BM_UndecodableFrame(benchmark::State& state) {
    const UndecodableCase c = makeUndecodable(state.range(0));
    const velmora_test::TempDir folder;
    ::setenv("VELMORA_HOME", folder.path().c_str(), 1);
    dorvane::logging::LoggingFile log;
    PacketParser parser(log);
    parser.setDumpDirectory(folder.path().string());
    PairedTimer timer;
    for (auto _ : state) {
        size_t bad = 0, good = 0;
        timer.ours(state, [&] {
            bad = parser.extractCompleteDataObjects(c.bad.data(), c.bad.size(), "10.0.0.1:50000")
                      .envelopes.size();
            parser.finishChunk();
        });
        timer.reference([&] {
            good = parser.extractCompleteDataObjects(c.good.data(), c.good.size(), "10.0.0.1:50000")
                       .envelopes.size();
        });
        if (bad != c.badEnvelopes || good != 1) state.SkipWithError("unexpected envelopes");
    }
    timer.report(state, 1, "frames");
}

// Counts from every decoding thread.
class SharedCountingDispatcher : public PacketDispatcher {
  public:
    void dispatchItems(std::vector<PBData>&& items) override {
        count.fetch_add(int64_t(items.size()), std::memory_order_relaxed);
    }
    std::atomic<int64_t> count{0};
};

// Sixteen connections' streams, one chunk of each in turn as a listener reads them, then a wait until every
// envelope was dispatched.
constexpr int kLaneConnections = 16;

void feedConnectionsAndWait(QueueBuffer& queue, SharedCountingDispatcher& dispatcher,
                            const std::vector<uint8_t>& stream, int64_t target) {
    for (size_t at = 0; at < stream.size(); at += kChunk)
        for (int c = 0; c < kLaneConnections; ++c)
            queue.addRawPacket(stream.data() + at, int32_t(std::min(kChunk, stream.size() - at)),
                               "10.0.1." + std::to_string(c) + ":50000");
    while (dispatcher.count.load(std::memory_order_relaxed) < target) std::this_thread::yield();
}

void BM_Lanes(benchmark::State& state) {
    const auto frames = makeFrames(true);
    std::vector<uint8_t> stream;
    for (int copy = 0; copy < 4; ++copy)
        for (const auto& f : frames) stream.insert(stream.end(), f.begin(), f.end());
    const int64_t perRound = int64_t(kLaneConnections) * 4 * kEnvelopes;
    dorvane::logging::LoggingFile log;
    SharedCountingDispatcher lanesDispatcher, oneDispatcher;
    QueueBuffer lanes(log, &lanesDispatcher, size_t(state.range(0)));
    QueueBuffer one(log, &oneDispatcher, 1);
    QueueManager lanesThreads(log, lanes), oneThread(log, one);
    lanesThreads.startConsumers();
    oneThread.startConsumers();
    PairedTimer timer;
    int64_t round = 0;
    for (auto _ : state) {
        ++round;
        timer.ours(state, [&] { feedConnectionsAndWait(lanes, lanesDispatcher, stream, round * perRound); });
        timer.reference([&] { feedConnectionsAndWait(one, oneDispatcher, stream, round * perRound); });
    }
    lanesThreads.stop();
    oneThread.stop();
    timer.report(state, double(perRound) * kEventsPerEnvelope, "records");
}

BENCHMARK(BM_Ingest)->Arg(0)->Arg(1)->ArgName("deflated")->UseManualTime();
BENCHMARK(BM_LargeFrame)
    ->Arg(0)
    ->Arg(64 * 1024)
    ->Arg(1400)
    ->ArgName("chunk")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK(BM_UndecodableFrame)->Arg(0)->Arg(1)->ArgName("prefix_parses")->UseManualTime();
BENCHMARK(BM_Lanes)
    ->Arg(2)
    ->Arg(4)
    ->ArgName("lanes")
    ->MinTime(2.0)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace
