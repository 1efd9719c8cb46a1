// CRC-32 throughput: ours beside zlib's on the same buffers.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <vector>

#include "common/crc32.h"

namespace {

// Fills each byte with the top byte of its index times a constant, giving the same varied contents
// to both rows at every size.
std::vector<uint8_t> makeBuffer(size_t n) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 2654435761u >> 24);
    return b;
}

void BM_Crc32Ours(benchmark::State& state) {
    const auto buf = makeBuffer(size_t(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(dorvane::crc32(buf.data(), uint32_t(buf.size())));
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_Crc32Zlib(benchmark::State& state) {
    const auto buf = makeBuffer(size_t(state.range(0)));
    // The global qualifier calls zlib's crc32, with a starting value of 0, not dorvane::crc32.
    for (auto _ : state) benchmark::DoNotOptimize(::crc32(0L, buf.data(), uInt(buf.size())));
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// Both run at 64 B, 600 B, 64 KiB and 1 MiB, so each size has a pair of rows.
BENCHMARK(BM_Crc32Ours)->Arg(64)->Arg(600)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_Crc32Zlib)->Arg(64)->Arg(600)->Arg(64 << 10)->Arg(1 << 20);

}  // namespace
