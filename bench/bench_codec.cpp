// Frame decode throughput (header check, CRC-32, inflate when deflated) for plain and deflated frames.
#include <benchmark/benchmark.h>

#include <vector>

#include "libs/protocol/packet_encoder_decoder_v1.h"

namespace {

using dorvane::velmora::PacketEncoderDecoderV1;

// Text-like payload, compressible as agents' event records are.
std::vector<uint8_t> makePayload(size_t n) {
    static const char kWords[] = "Service Control Manager The service entered the running state. ";
    std::vector<uint8_t> p(n);
    uint32_t x = 7;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1664525 + 1013904223;
        p[i] = (x >> 29) == 0 ? uint8_t(x >> 16) : uint8_t(kWords[i % (sizeof kWords - 1)]);
    }
    return p;
}

void BM_DecodeFrame(benchmark::State& state) {
    const size_t size = size_t(state.range(0));
    const uint8_t flags = uint8_t(state.range(1));
    PacketEncoderDecoderV1 encoder;
    encoder.encode(makePayload(size), flags);
    const std::vector<uint8_t> frame = encoder.packet_;
    PacketEncoderDecoderV1 codec;
    for (auto _ : state) {
        codec.resetFrameState();
        if (!codec.decodeHeader(frame.data(), int32_t(frame.size()), true))
            state.SkipWithError("decode failed");
        codec.extractPayload(frame.data(), codec.headerLength_ + int32_t(codec.payloadLength_));
        benchmark::DoNotOptimize(codec.payload_.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations() * size));
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.counters["frames/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_DecodeFrame)
    ->ArgNames({"payload", "deflated"})
    ->Args({600, 0})
    ->Args({600, 1})
    ->Args({64 << 10, 0})
    ->Args({64 << 10, 1});

}  // namespace
