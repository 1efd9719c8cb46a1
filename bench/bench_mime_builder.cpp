// Throughput of the MIME builder on a message with a 16 MiB binary attachment (base64), built into a file
// and into memory, beside the base64 stream encoder alone on the same bytes in the same run: the difference
// is the builder's own overhead (framing, the part source, the output stream). bytes_per_second gives the
// MB/s of attachment bytes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "components/mail/encoder_codecs.h"
#include "components/mail/encoder_memory_stream.h"
#include "components/mail/mime_builder.h"

namespace {

using namespace dorvane::components;

constexpr size_t kSize = 16u << 20;

const std::string& attachment() {
    static const std::string data = [] {
        std::string d(kSize, '\0');
        for (size_t i = 0; i < kSize; ++i) d[i] = char(i * 2654435761u >> 24);
        return d;
    }();
    return data;
}

void Base64EncoderAlone(benchmark::State& state) {
    std::string source = attachment();
    StringBuffer out;
    for (auto _ : state) {
        BufferStream in(source.data(), uint32_t(source.size()), nullptr, nullptr, 0);
        MemoryTargetStream target(out, nullptr, nullptr, 0);
        target.reserve(kSize * 4 / 3 + kSize / 20);
        if (encodeBase64Stream(in, target, 0, true, true, nullptr) != 0)
            state.SkipWithError("encoder failed");
        target.finish();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}

void BuildMessage(benchmark::State& state, int32_t operation) {
    char folder[] = "/tmp/velmora-bench-mime-XXXXXX";
    if (::mkdtemp(folder) == nullptr) {
        state.SkipWithError("no folder");
        return;
    }
    const std::string file = std::string(folder) + "/attachment.bin";
    const std::string target = std::string(folder) + "/message.mime";
    FILE* f = std::fopen(file.c_str(), "wb");
    std::fwrite(attachment().data(), 1, kSize, f);
    std::fclose(f);
    for (auto _ : state) {
        MimeBuilder builder;
        builder.setPartCount(2);
        builder.setPartData(0, "The body.\r\n", 11);
        builder.setPartFile(1, file.c_str());
        builder.setMessageTarget(target.c_str());
        if (builder.build(operation) != 0) state.SkipWithError(builder.lastErrorText());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
    ::unlink(file.c_str());
    ::unlink(target.c_str());
    ::rmdir(folder);
}

void BuildIntoFile(benchmark::State& state) { BuildMessage(state, MimeBuilder::kEncodeToFile); }
void BuildIntoMemory(benchmark::State& state) { BuildMessage(state, MimeBuilder::kEncodeToMemory); }

BENCHMARK(Base64EncoderAlone)->Unit(benchmark::kMillisecond);
BENCHMARK(BuildIntoFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BuildIntoMemory)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
