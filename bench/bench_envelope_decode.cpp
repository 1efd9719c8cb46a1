// End-to-end decode of the test agent's frames (frame check with CRC-32, inflate when deflated, envelope
// parse) in event records per second. Reference in the same run, on the same frames: the bare work any
// receiver must do, zlib's crc32 over header and payload, zlib's uncompress of a deflated payload (into a
// buffer whose size it is told) and the protobuf parse.
#include <benchmark/benchmark.h>
#include <zlib.h>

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

// Reference: zlib crc32 + uncompress + protobuf parse of the same frame, with no framing logic around them.
void BM_BareZlibAndParse(benchmark::State& state) {
    const int events = int(state.range(0));
    const bool deflated = state.range(1) != 0;
    const Sample s = makeSample(events, deflated);
    const size_t covered = s.frame.size() - 4;  // header and carried payload; the CRC-32 follows
    const uint32_t stored = uint32_t(s.frame[covered]) << 24 | uint32_t(s.frame[covered + 1]) << 16 |
                            uint32_t(s.frame[covered + 2]) << 8 | uint32_t(s.frame[covered + 3]);
    const uint8_t* carried = s.frame.data() + PacketEncoderDecoderV1::kHeaderLength;
    const size_t carriedLength = covered - PacketEncoderDecoderV1::kHeaderLength;
    std::vector<uint8_t> plain(s.payload.size());
    for (auto _ : state) {
        if (uint32_t(::crc32(0L, s.frame.data(), uInt(covered))) != stored) state.SkipWithError("bad CRC");
        const uint8_t* payload = carried;
        size_t length = carriedLength;
        if (deflated) {
            uLongf out = uLongf(plain.size());
            if (::uncompress(plain.data(), &out, carried, uLong(carriedLength)) != Z_OK)
                state.SkipWithError("no inflate");
            payload = plain.data();
            length = size_t(out);
        }
        PBData e;
        if (!e.ParseFromArray(payload, int(length))) state.SkipWithError("no parse");
        benchmark::DoNotOptimize(e);
    }
    report(state, events, s.frame.size());
}

BENCHMARK(BM_DecodeEnvelopeFrame)->ArgNames({"events", "deflated"})->ArgsProduct({{1, 50, 500}, {0, 1}});
BENCHMARK(BM_BareZlibAndParse)->ArgNames({"events", "deflated"})->ArgsProduct({{1, 50, 500}, {0, 1}});

}  // namespace
