// The ingest pipeline from addRawPacket to the dispatcher, in event records per second, beside the bare
// decode (frame check, inflate, envelope parse) of the same frames measured in the same run. Frames arrive in
// chunks of 1400 bytes (a typical segment), so fragments are joined as in production. BM_LargeFrame sends one
// 32 MiB frame in 64 KiB and 1400-byte chunks beside the same frame in one chunk (chunk:0), its reference.
#include <benchmark/benchmark.h>

#include <vector>

#include "collector/ingest/queue_buffer.h"
#include "common/logging_file.h"
#include "libs/protocol/packet_encoder_decoder_v1.h"
#include "pb_main.pb.h"
#include "tools/vl_agent/envelope_builder.h"
#include "tools/vl_agent/frame_writer.h"

namespace {

using dorvane::velmora::PacketEncoderDecoderV1;
using dorvane::velmora::PBData;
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

void report(benchmark::State& state) {
    state.counters["records/s"] = benchmark::Counter(
        double(state.iterations()) * kEnvelopes * kEventsPerEnvelope, benchmark::Counter::kIsRate);
}

void BM_Ingest(benchmark::State& state) {
    const auto frames = makeFrames(state.range(0) != 0);
    std::vector<uint8_t> stream;
    for (const auto& f : frames) stream.insert(stream.end(), f.begin(), f.end());
    dorvane::logging::LoggingFile log;  // outputs off: lines cost only their composition
    CountingDispatcher dispatcher;
    QueueBuffer queue(log, &dispatcher);
    for (auto _ : state) {
        for (size_t at = 0; at < stream.size(); at += kChunk)
            queue.addRawPacket(stream.data() + at, int32_t(std::min(kChunk, stream.size() - at)),
                               "10.0.0.1:50000");
        queue.decodePacketsAndDispatch();
    }
    if (dispatcher.count != int64_t(state.iterations()) * kEnvelopes) state.SkipWithError("envelopes lost");
    report(state);
}

void BM_DecodeOnly(benchmark::State& state) {
    const auto frames = makeFrames(state.range(0) != 0);
    PacketEncoderDecoderV1 codec;
    for (auto _ : state) {
        for (const auto& f : frames) {
            codec.resetFrameState();
            codec.decodeHeader(f.data(), int32_t(f.size()), true);
            codec.extractPayload(f.data(), codec.headerLength_ + int32_t(codec.payloadLength_));
            PBData e;
            e.ParseFromArray(codec.payload_.data(), int(codec.payload_.size()));
            benchmark::DoNotOptimize(e);
        }
    }
    report(state);
}

// One large uncompressed frame through the queue, cut in chunks of range(0) bytes (0: the whole frame in one
// chunk, the reference). Joining chunks must cost what the same bytes cost in one piece.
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
    for (auto _ : state) {
        for (size_t at = 0; at < frame.size(); at += chunk)
            queue.addRawPacket(frame.data() + at, int32_t(std::min(chunk, frame.size() - at)),
                               "10.0.0.9:4000");
        queue.decodePacketsAndDispatch();
    }
    if (dispatcher.count != int64_t(state.iterations())) state.SkipWithError("frame lost");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(frame.size()));
}

BENCHMARK(BM_DecodeOnly)->Arg(0)->Arg(1)->ArgName("deflated");
BENCHMARK(BM_Ingest)->Arg(0)->Arg(1)->ArgName("deflated");
BENCHMARK(BM_LargeFrame)->Arg(0)->Arg(64 * 1024)->Arg(1400)->ArgName("chunk")->Unit(benchmark::kMillisecond);

}  // namespace
