// Frame encode and decode throughput (header, CRC-32, deflate or inflate when deflated) for plain and
// deflated frames, each beside bare zlib on the same bytes in the same loop: CRC-32 of header and payload,
// and a deflate or inflate on one stream that is reset between frames into a buffer kept between frames
// (plain frames: CRC-32 and one copy of the payload). "ratio" is ours / bare zlib in throughput.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstring>
#include <vector>

#include "bench/paired_timer.h"
#include "libs/protocol/packet_encoder_decoder_v1.h"

namespace {

using dorvane::velmora::PacketEncoderDecoderV1;
using dorvane::velmora::bench::PairedTimer;

constexpr int kFramesPerTiming = 16;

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

// Bare zlib on one reused stream pair.
struct BareZlib {
    BareZlib() {
        deflateInit(&deflater, Z_DEFAULT_COMPRESSION);
        inflateInit(&inflater);
    }
    ~BareZlib() {
        deflateEnd(&deflater);
        inflateEnd(&inflater);
    }
    size_t deflateInto(const uint8_t* data, size_t n, std::vector<uint8_t>& out) {
        deflateReset(&deflater);
        out.resize(deflateBound(&deflater, uLong(n)));
        deflater.next_in = const_cast<Bytef*>(data);
        deflater.avail_in = uInt(n);
        deflater.next_out = out.data();
        deflater.avail_out = uInt(out.size());
        if (deflate(&deflater, Z_FINISH) != Z_STREAM_END) return 0;
        return out.size() - deflater.avail_out;
    }
    size_t inflateInto(const uint8_t* data, size_t n, std::vector<uint8_t>& out) {
        inflateReset(&inflater);
        inflater.next_in = const_cast<Bytef*>(data);
        inflater.avail_in = uInt(n);
        inflater.next_out = out.data();
        inflater.avail_out = uInt(out.size());
        if (inflate(&inflater, Z_FINISH) != Z_STREAM_END) return 0;
        return out.size() - inflater.avail_out;
    }
    z_stream deflater{};
    z_stream inflater{};
};

void BM_DecodeFrame(benchmark::State& state) {
    const size_t size = size_t(state.range(0));
    const uint8_t flags = uint8_t(state.range(1));
    PacketEncoderDecoderV1 encoder;
    encoder.encode(makePayload(size), flags);
    const std::vector<uint8_t> frame = encoder.packet_;
    const size_t covered = frame.size() - 4;
    PacketEncoderDecoderV1 codec;
    BareZlib bare;
    std::vector<uint8_t> plain(size);
    PairedTimer timer;
    for (auto _ : state) {
        timer.ours(state, [&] {
            for (int i = 0; i < kFramesPerTiming; ++i) {
                codec.resetFrameState();
                if (!codec.decodeHeader(frame.data(), int32_t(frame.size()), true))
                    state.SkipWithError("decode failed");
                codec.extractPayload(frame.data(), codec.headerLength_ + int32_t(codec.payloadLength_));
                benchmark::DoNotOptimize(codec.payload_.data());
            }
        });
        timer.reference([&] {
            for (int i = 0; i < kFramesPerTiming; ++i) {
                benchmark::DoNotOptimize(::crc32(0L, frame.data(), uInt(covered)));
                const uint8_t* payload = frame.data() + PacketEncoderDecoderV1::kHeaderLength;
                const size_t carried = covered - PacketEncoderDecoderV1::kHeaderLength;
                if (flags & PacketEncoderDecoderV1::kFlagDeflated) {
                    if (bare.inflateInto(payload, carried, plain) != size) state.SkipWithError("inflate");
                } else {
                    std::memcpy(plain.data(), payload, carried);
                }
                benchmark::DoNotOptimize(plain.data());
            }
        });
    }
    if (codec.payload_.size() != size) state.SkipWithError("payload lost");
    timer.report(state, double(kFramesPerTiming), "frames");
    state.SetBytesProcessed(int64_t(state.iterations()) * kFramesPerTiming * int64_t(size));
}

void BM_EncodeFrame(benchmark::State& state) {
    const size_t size = size_t(state.range(0));
    const uint8_t flags = uint8_t(state.range(1));
    const std::vector<uint8_t> payload = makePayload(size);
    PacketEncoderDecoderV1 codec;
    BareZlib bare;
    std::vector<uint8_t> carried;
    PairedTimer timer;
    for (auto _ : state) {
        timer.ours(state, [&] {
            for (int i = 0; i < kFramesPerTiming; ++i) {
                if (!codec.encode(payload, flags)) state.SkipWithError("encode failed");
                benchmark::DoNotOptimize(codec.packet_.data());
            }
        });
        timer.reference([&] {
            for (int i = 0; i < kFramesPerTiming; ++i) {
                size_t n = size;
                const uint8_t* bytes = payload.data();
                if (flags & PacketEncoderDecoderV1::kFlagDeflated) {
                    n = bare.deflateInto(payload.data(), size, carried);
                    bytes = carried.data();
                }
                benchmark::DoNotOptimize(::crc32(0L, bytes, uInt(n)));
            }
        });
    }
    timer.report(state, double(kFramesPerTiming), "frames");
    state.SetBytesProcessed(int64_t(state.iterations()) * kFramesPerTiming * int64_t(size));
}

BENCHMARK(BM_DecodeFrame)
    ->ArgNames({"payload", "deflated"})
    ->Args({600, 0})
    ->Args({600, 1})
    ->Args({64 << 10, 0})
    ->Args({64 << 10, 1})
    ->UseManualTime();
BENCHMARK(BM_EncodeFrame)
    ->ArgNames({"payload", "deflated"})
    ->Args({600, 0})
    ->Args({600, 1})
    ->Args({64 << 10, 1})
    ->UseManualTime();

}  // namespace
