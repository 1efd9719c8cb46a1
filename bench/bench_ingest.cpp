// The ingest pipeline from addRawPacket to the dispatcher, in event records per second, beside the bare
// decode (frame check, inflate, envelope parse) of the same frames measured in the same run. Frames arrive in
// chunks of 1400 bytes (a typical segment), so fragments are joined as in production.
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
    void dispatchItems(const std::vector<PBData>& items) override { count += int64_t(items.size()); }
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

BENCHMARK(BM_DecodeOnly)->Arg(0)->Arg(1)->ArgName("deflated");
BENCHMARK(BM_Ingest)->Arg(0)->Arg(1)->ArgName("deflated");

}  // namespace
