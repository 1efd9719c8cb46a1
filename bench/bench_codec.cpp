// Frame encode and decode throughput (header, CRC-32, deflate or inflate when deflated) for plain and
// deflated frames, each beside the bare work of the same result on the same bytes in the same loop, with the
// same CRC-32 function as ours (zlib's own is slower, and would flatter ours):
//   decode: ours as the receiver decodes (the header read in place, the checksum compared, the payload where
//     it lies in the frame, or inflated into a buffer kept between frames); beside it the CRC-32 of header
//     and payload, then for a plain frame the payload where it lies, for a deflated one zlib's inflate on
//     one stream that is reset between frames into a buffer kept between frames;
//   encode: the frame's bytes in a buffer kept between frames (a plain payload copied, a deflated one
//     deflated by zlib into it), then their CRC-32.
// "ratio" is ours / the bare work in throughput.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstring>
#include <vector>

#include "bench/paired_timer.h"
#include "common/crc32.h"
#include "libs/protocol/packet_encoder_decoder_v1.h"
#include "libs/protocol/zlib_buffer.h"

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

uint32_t readCrc(const std::vector<uint8_t>& frame) {
    const uint8_t* p = frame.data() + frame.size() - 4;
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

void BM_DecodeFrame(benchmark::State& state) {
    const size_t size = size_t(state.range(0));
    const uint8_t flags = uint8_t(state.range(1));
    PacketEncoderDecoderV1 encoder;
    encoder.encode(makePayload(size), flags);
    const std::vector<uint8_t> frame = encoder.packet_;
    const size_t covered = frame.size() - 4;
    dorvane::velmora::Inflater inflater;
    BareZlib bare;
    std::vector<uint8_t> plain(size);
    PairedTimer timer;
    size_t decoded = 0;
    for (auto _ : state) {
        // The receiver's way (the parser's decodeFrame without the parse): the header read in place, the
        // checksum compared, the payload taken where it lies or inflated into the parser's kept buffer.
        timer.ours(state, [&] {
            for (int i = 0; i < kFramesPerTiming; ++i) {
                const dorvane::velmora::FrameHeader header =
                    PacketEncoderDecoderV1::readHeader(frame.data(), frame.size());
                if (!PacketEncoderDecoderV1::checksumMatches(frame.data(), header))
                    state.SkipWithError("decode failed");
                const uint8_t* payload = PacketEncoderDecoderV1::carriedPayload(frame.data(), header);
                decoded = header.payloadLength;
                if (header.flags & PacketEncoderDecoderV1::kFlagDeflated) {
                    inflater.inflate(payload, header.payloadLength);
                    payload = inflater.view().data();
                    decoded = inflater.view().size();
                }
                benchmark::DoNotOptimize(payload);
            }
        });
        timer.reference([&] {
            for (int i = 0; i < kFramesPerTiming; ++i) {
                if (dorvane::crc32(frame.data(), uint32_t(covered)) != readCrc(frame))
                    state.SkipWithError("crc");
                const uint8_t* payload = frame.data() + PacketEncoderDecoderV1::kHeaderLength;
                const size_t carried = covered - PacketEncoderDecoderV1::kHeaderLength;
                if (flags & PacketEncoderDecoderV1::kFlagDeflated) {
                    if (bare.inflateInto(payload, carried, plain) != size) state.SkipWithError("inflate");
                    benchmark::DoNotOptimize(plain.data());
                } else {
                    benchmark::DoNotOptimize(payload);
                }
            }
        });
    }
    if (decoded != size) state.SkipWithError("payload lost");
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
                if (flags & PacketEncoderDecoderV1::kFlagDeflated) {
                    n = bare.deflateInto(payload.data(), size, carried);
                } else {
                    carried.resize(size);
                    std::memcpy(carried.data(), payload.data(), size);
                }
                benchmark::DoNotOptimize(dorvane::crc32(carried.data(), uint32_t(n)));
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
