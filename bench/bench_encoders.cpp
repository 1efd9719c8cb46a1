// Throughput of the mail encoder's base64 and quoted-printable encoders on 16 MiB inputs, on the paths real
// callers take: the stream codecs between a memory source and the memory target (as the MIME builder and the
// Encoder run them) and the Encoder component's encode call. Each case reports a reference measured beside
// it in the same run (bench/encoder_references.h): OpenSSL's EVP_EncodeBlock for base64, memcpy of the same
// bytes for quoted-printable, whose goal is 500 MB/s.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/encoder_references.h"
#include "components/mail/encoder.h"
#include "components/mail/encoder_codecs.h"
#include "components/mail/encoder_memory_stream.h"
#include "components/runtime/text_codec.h"

namespace {

using namespace dorvane::components;
using namespace velmora_bench;

constexpr size_t kSize = 16u << 20;
constexpr double kQuotedPrintableGoal = 500;  // MB/s

const std::string& binaryData() {
    static const std::string data = binaryBytes(kSize);
    return data;
}
const std::string& textData() {
    static const std::string data = mailText(kSize);
    return data;
}

// A stream codec from a memory source (text mode when `text`) into a memory target reserved once.
template <typename Codec>
class StreamRun {
  public:
    StreamRun(const std::string& input, bool text, uint64_t reserve, Codec codec)
        : source_(input), text_(text), reserve_(reserve), codec_(codec) {}
    bool operator()() {
        BufferStream in(source_.data(), uint32_t(source_.size()), nullptr, nullptr, 0);
        in.setRaw(!text_);
        MemoryTargetStream target(out_, nullptr, nullptr, 0);
        target.reserve(reserve_);
        const bool ok = codec_(in, target) == 0;
        target.finish();
        benchmark::DoNotOptimize(out_.data());
        return ok;
    }
    std::string output() const { return std::string(out_.data(), size_t(out_.length())); }

  private:
    std::string source_;
    bool text_;
    uint64_t reserve_;
    Codec codec_;
    StringBuffer out_;
};

uint64_t base64Estimate() {
    uint32_t estimate = 0;
    base64EncodedSize(kSize, estimate);
    return estimate;
}

auto base64Codec() {
    return
        [](DataStream& in, DataStream& out) { return encodeBase64Stream(in, out, 0, true, true, nullptr); };
}
auto quotedPrintableCodec() {
    return [](DataStream& in, DataStream& out) { return encodeQuotedPrintableStream(in, out, 0, nullptr); };
}

void Base64Stream_vs_EVP_EncodeBlock(benchmark::State& state) {
    StreamRun ours(binaryData(), false, base64Estimate(), base64Codec());
    runBeside(state, kSize, ours, Base64Reference(binaryData()));
}

// The reference writes the same lines as the encoder: checked once before timing.
void Base64Stream_vs_EVP_EncodeBlock_lines(benchmark::State& state) {
    StreamRun ours(binaryData(), false, base64Estimate(), base64Codec());
    Base64LinesReference reference(binaryData());
    ours();
    reference();
    if (ours.output() != reference.text()) {
        state.SkipWithError("the encoder's lines differ from OpenSSL's");
        return;
    }
    runBeside(state, kSize, ours, reference);
}

// The Encoder component: settings in, encodeDecode(2), encoded data out.
class EncoderRun {
  public:
    EncoderRun(int32_t format, const std::string& input) {
        encoder_.settings().format = format;
        encoder_.settings().decodedData.assign(input.data(), int32_t(input.size()));
    }
    bool operator()() {
        const bool ok = encoder_.encodeDecode(2) == 0;
        benchmark::DoNotOptimize(encoder_.settings().encodedData.data());
        return ok;
    }

  private:
    Encoder encoder_;
};

void Encoder_Base64_vs_EVP_EncodeBlock(benchmark::State& state) {
    runBeside(state, kSize, EncoderRun(1, binaryData()), Base64Reference(binaryData()));
}

void QuotedPrintableStream_text_vs_memcpy(benchmark::State& state) {
    StreamRun ours(textData(), true, kSize * 3 + 3, quotedPrintableCodec());
    runBeside(state, kSize, ours, CopyReference(textData()), kQuotedPrintableGoal);
}

// Binary input: nearly every byte escaped, soft breaks every 75 characters.
void QuotedPrintableStream_binary_vs_memcpy(benchmark::State& state) {
    StreamRun ours(binaryData(), true, kSize * 3 + kSize / 8, quotedPrintableCodec());
    runBeside(state, kSize, ours, CopyReference(binaryData()), kQuotedPrintableGoal);
}

void Encoder_QuotedPrintable_text_vs_memcpy(benchmark::State& state) {
    runBeside(state, kSize, EncoderRun(2, textData()), CopyReference(textData()), kQuotedPrintableGoal);
}

}  // namespace

BENCHMARK(Base64Stream_vs_EVP_EncodeBlock)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(Base64Stream_vs_EVP_EncodeBlock_lines)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(Encoder_Base64_vs_EVP_EncodeBlock)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(QuotedPrintableStream_text_vs_memcpy)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(QuotedPrintableStream_binary_vs_memcpy)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(Encoder_QuotedPrintable_text_vs_memcpy)->Unit(benchmark::kMillisecond)->MinTime(1.0);
