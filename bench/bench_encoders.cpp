// Throughput of the mail encoder's base64 and quoted-printable stream encoders on 16 MiB buffers (memory
// stream in, memory target out, as the MIME builder and the dispatcher run them), beside OpenSSL's
// EVP_EncodeBlock on the same bytes (the base64 reference) and a plain stream copy through the same two
// streams (the floor any stream codec pays). bytes_per_second gives the MB/s of input.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "components/mail/encoder_codecs.h"
#include "components/mail/encoder_memory_stream.h"
#include "components/runtime/text_codec.h"

namespace {

using namespace dorvane::components;

constexpr size_t kSize = 16u << 20;

// Bytes of every value (base64's input).
const std::string& binaryData() {
    static const std::string data = [] {
        std::string d(kSize, '\0');
        for (size_t i = 0; i < kSize; ++i) d[i] = char(i * 2654435761u >> 24);
        return d;
    }();
    return data;
}

// Mail text: words, blanks, some accented letters and "=", lines of about 70 characters.
const std::string& textData() {
    static const std::string data = [] {
        const std::string words[] = {"the ", "quick ", "br\xC3\xBBn ", "fox ", "a=b ", "jumps ", "over "};
        std::string d;
        size_t column = 0;
        for (size_t i = 0; d.size() < kSize; ++i) {
            d += words[(i * 7 + i / 3) % 7];
            column += 6;
            if (column > 66) {
                d += "\r\n";
                column = 0;
            }
        }
        d.resize(kSize);
        return d;
    }();
    return data;
}

template <typename Run>
void runStreams(benchmark::State& state, const std::string& input, bool text, uint64_t reserve, Run run) {
    std::string source = input;
    StringBuffer out;
    for (auto _ : state) {
        BufferStream in(source.data(), uint32_t(source.size()), nullptr, nullptr, 0);
        in.setRaw(!text);
        MemoryTargetStream target(out, nullptr, nullptr, 0);
        target.reserve(reserve);
        if (run(in, target) != 0) state.SkipWithError("codec failed");
        target.finish();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(input.size()));
}

void Ours_Base64Stream(benchmark::State& state) {
    uint32_t estimate = 0;
    base64EncodedSize(kSize, estimate);
    runStreams(state, binaryData(), false, estimate, [](DataStream& in, DataStream& out) {
        return encodeBase64Stream(in, out, 0, true, true, nullptr);
    });
}

void OpenSSL_EVP_EncodeBlock(benchmark::State& state) {
    const std::string& input = binaryData();
    std::vector<unsigned char> out(kSize / 3 * 4 + 8);
    for (auto _ : state) {
        const int n =
            EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(input.data()), int(kSize));
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}

void Ours_QuotedPrintableStream(benchmark::State& state) {
    runStreams(state, textData(), true, kSize * 3 + 3, [](DataStream& in, DataStream& out) {
        return encodeQuotedPrintableStream(in, out, 0, nullptr);
    });
}

void Reference_StreamCopy(benchmark::State& state) {
    runStreams(state, binaryData(), false, kSize,
               [](DataStream& in, DataStream& out) { return copyStream(in, out); });
}

}  // namespace

BENCHMARK(Ours_Base64Stream)->Unit(benchmark::kMillisecond);
BENCHMARK(OpenSSL_EVP_EncodeBlock)->Unit(benchmark::kMillisecond);
BENCHMARK(Ours_QuotedPrintableStream)->Unit(benchmark::kMillisecond);
BENCHMARK(Reference_StreamCopy)->Unit(benchmark::kMillisecond);
