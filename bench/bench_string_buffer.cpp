// StringBuffer beside std::string on the same work: byte-at-a-time appends (the encoders' pattern), short
// texts of host-name size (inline in ours, a heap block in std::string past its 15-byte buffer), and base64
// encoding beside OpenSSL's EVP_EncodeBlock.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "components/runtime/string_buffer.h"

namespace {

using dorvane::components::StringBuffer;

// Each iteration starts from an empty StringBuffer, so every pass times the whole growth from zero
// to n bytes; the bytes figure counts n per iteration.
void BM_AppendByteOurs(benchmark::State& state) {
    const auto n = int32_t(state.range(0));
    for (auto _ : state) {
        StringBuffer b;
        for (int32_t i = 0; i < n; ++i) b.append("x", 1);
        benchmark::DoNotOptimize(b.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * n);
}

// The same work as the StringBuffer case, with a fresh std::string each pass, so the two rows
// differ only in the container.
void BM_AppendByteStdString(benchmark::State& state) {
    const auto n = int32_t(state.range(0));
    for (auto _ : state) {
        std::string b;
        for (int32_t i = 0; i < n; ++i) b.append("x", 1);
        benchmark::DoNotOptimize(b.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * n);
}

const char kHostName[] = "collector-07.branch-office.example.org";  // 38 bytes

// Each pass builds the 43-byte text "host:6514" from scratch (38 bytes plus 5), so construction
// and destruction are inside the timing.
void BM_ShortTextOurs(benchmark::State& state) {
    for (auto _ : state) {
        StringBuffer b;
        b.assignString(kHostName);
        b.appendString(":6514");
        benchmark::DoNotOptimize(b.data());
    }
}

void BM_ShortTextStdString(benchmark::State& state) {
    for (auto _ : state) {
        std::string b(kHostName);
        b += ":6514";
        benchmark::DoNotOptimize(b.data());
    }
}

std::vector<unsigned char> makeBytes(size_t n) {
    std::vector<unsigned char> v(n);
    // Each byte takes bits 24 to 31 of i times a fixed constant, which gives varied but repeatable
    // bytes on every run.
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(i * 2654435761u >> 24);
    return v;
}

void BM_Base64Ours(benchmark::State& state) {
    const auto in = makeBytes(size_t(state.range(0)));
    StringBuffer out;
    for (auto _ : state) {
        // One output buffer serves every iteration; clearing it first means each pass encodes into
        // an empty buffer.
        out.clear();
        out.appendBase64(in.data(), int32_t(in.size()), false, 0);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_Base64OpenSsl(benchmark::State& state) {
    const auto in = makeBytes(size_t(state.range(0)));
    // For 64 KiB, 65536 / 3 * 4 + 5 = 87385 bytes: 87384 for the encoded text plus one for the
    // terminating NUL EVP_EncodeBlock writes.
    std::vector<unsigned char> out(in.size() / 3 * 4 + 5);
    for (auto _ : state) {
        benchmark::DoNotOptimize(EVP_EncodeBlock(out.data(), in.data(), int(in.size())));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_Base64DecodeOurs(benchmark::State& state) {
    const auto in = makeBytes(size_t(state.range(0)));
    StringBuffer encoded, work;
    // The input is encoded once, outside the timing, with the arguments true and 76 rather than
    // the encoder case's false and 0. Each pass then copies it afresh, because decodeBase64 works
    // on `work` itself; that copy is timed too.
    encoded.appendBase64(in.data(), int32_t(in.size()), true, 76);
    for (auto _ : state) {
        work.copyFrom(encoded);
        work.decodeBase64();
        benchmark::DoNotOptimize(work.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

BENCHMARK(BM_AppendByteOurs)->Arg(1 << 10)->Arg(1 << 20);
BENCHMARK(BM_AppendByteStdString)->Arg(1 << 10)->Arg(1 << 20);
BENCHMARK(BM_ShortTextOurs);
BENCHMARK(BM_ShortTextStdString);
BENCHMARK(BM_Base64Ours)->Arg(64 << 10);
BENCHMARK(BM_Base64OpenSsl)->Arg(64 << 10);
BENCHMARK(BM_Base64DecodeOurs)->Arg(64 << 10);

}  // namespace
