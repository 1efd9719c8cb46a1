// End-to-end decode of the test agent's frames (frame check with CRC-32, inflate when deflated, envelope
// parse) in event records per second, beside the bare protobuf parse of the same payload bytes measured in
// the same run.
#include <benchmark/benchmark.h>

#include <vector>

#include "libs/protocol/packet_encoder_decoder_v1.h"
#include "pb_main.pb.h"
#include "tools/vl_agent/envelope_builder.h"
#include "tools/vl_agent/frame_writer.h"

namespace {

using dorvane::velmora::PacketEncoderDecoderV1;
using dorvane::velmora::PBData;
namespace vlagent = dorvane::velmora::vlagent;

struct Sample {
    std::vector<uint8_t> frame;
    std::vector<uint8_t> payload;
};

Sample makeSample(int events, bool deflate) {
    vlagent::EnvelopeDescription d;
    d.eventsPerEnvelope = events;
    d.actions = {"0b5e3c4a-1d2f-4a6b-9c8d-7e6f5a4b3c2d"};
    vlagent::EnvelopeBuilder builder(d);
    PBData e;
    builder.next(e);
    Sample s;
    vlagent::frameEnvelope(e, deflate, s.frame);
    const std::string bytes = e.SerializeAsString();
    s.payload.assign(bytes.begin(), bytes.end());
    return s;
}

void report(benchmark::State& state, int events, size_t bytes) {
    state.SetItemsProcessed(int64_t(state.iterations()) * events);
    state.SetBytesProcessed(int64_t(state.iterations() * bytes));
    state.counters["records/s"] =
        benchmark::Counter(double(state.iterations()) * events, benchmark::Counter::kIsRate);
}

void BM_DecodeEnvelopeFrame(benchmark::State& state) {
    const int events = int(state.range(0));
    const Sample s = makeSample(events, state.range(1) != 0);
    PacketEncoderDecoderV1 codec;
    for (auto _ : state) {
        codec.resetFrameState();
        if (!codec.decodeHeader(s.frame.data(), int32_t(s.frame.size()), true))
            state.SkipWithError("frame refused");
        codec.extractPayload(s.frame.data(), codec.headerLength_ + int32_t(codec.payloadLength_));
        PBData e;
        if (!e.ParseFromArray(codec.payload_.data(), int(codec.payload_.size())))
            state.SkipWithError("no parse");
        benchmark::DoNotOptimize(e);
    }
    report(state, events, s.frame.size());
}

// Reference: the protobuf parse alone on the plain payload of the same envelope.
void BM_ParseEnvelopeOnly(benchmark::State& state) {
    const int events = int(state.range(0));
    const Sample s = makeSample(events, false);
    for (auto _ : state) {
        PBData e;
        if (!e.ParseFromArray(s.payload.data(), int(s.payload.size()))) state.SkipWithError("no parse");
        benchmark::DoNotOptimize(e);
    }
    report(state, events, s.payload.size());
}

BENCHMARK(BM_DecodeEnvelopeFrame)->ArgNames({"events", "deflated"})->ArgsProduct({{1, 50, 500}, {0, 1}});
BENCHMARK(BM_ParseEnvelopeOnly)->ArgNames({"events"})->Arg(1)->Arg(50)->Arg(500);

}  // namespace
