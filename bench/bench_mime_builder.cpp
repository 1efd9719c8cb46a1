// Throughput of the MIME builder on a message with a 16 MiB part, built into a file and into memory: a
// binary attachment (base64) read from a file, and a text body (quoted-printable) from memory. Each case
// reports a reference measured beside it in the same run (bench/encoder_references.h): OpenSSL's
// EVP_EncodeBlock on the attachment's bytes, memcpy of the body's bytes (quoted-printable's goal is 500
// MB/s). A build into a file reads the attachment from its file (the body from memory) and writes the
// message into another file: the reference for those cases does the same (one read, the encoding or copy,
// one write). Building into memory
// writes into a new buffer every time: the reference for those cases writes into a new buffer of the same
// size too.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/encoder_references.h"
#include "components/mail/mime_builder.h"
#include "components/runtime/string_buffer.h"
#include "components/runtime/text_codec.h"

namespace {

using namespace dorvane::components;
using namespace velmora_bench;

constexpr size_t kSize = 16u << 20;
constexpr double kQuotedPrintableGoal = 500;  // MB/s

const std::string& attachment() {
    static const std::string data = binaryBytes(kSize);
    return data;
}
const std::string& bodyText() {
    static const std::string data = mailText(kSize);
    return data;
}

// A builder's run over a temporary folder: the attachment in a file there, the message target beside it.
// The parts are set once (a 16 MiB body handed over is the caller's copy, not the builder's work); every run
// builds the message again.
class BuildRun {
  public:
    BuildRun(int32_t operation, bool base64Attachment) : operation_(operation) {
        char folder[] = "/tmp/velmora-bench-mime-XXXXXX";
        if (::mkdtemp(folder) == nullptr) return;
        folder_ = folder;
        file_ = folder_ + "/attachment.bin";
        target_ = folder_ + "/message.mime";
        FILE* f = std::fopen(file_.c_str(), "wb");
        if (f == nullptr) return;
        std::fwrite(attachment().data(), 1, kSize, f);
        std::fclose(f);
        int32_t code = builder_.setPartCount(2);
        if (base64Attachment) {
            if (code == 0) code = builder_.setPartData(0, "The body.\r\n", 11);
            if (code == 0) code = builder_.setPartFile(1, file_.c_str());
        } else {
            if (code == 0) code = builder_.setPartData(0, bodyText().data(), int32_t(kSize));
            if (code == 0) code = builder_.setPartEncoding(0, 1);
            if (code == 0) code = builder_.setPartData(1, "x", 1);
        }
        if (code == 0) code = builder_.setMessageTarget(target_.c_str());
        ready_ = code == 0;
    }
    ~BuildRun() {
        ::unlink(file_.c_str());
        ::unlink(target_.c_str());
        ::rmdir(folder_.c_str());
    }
    bool operator()() { return ready_ && builder_.build(operation_) == 0; }

  private:
    int32_t operation_;
    bool ready_ = false;
    std::string folder_, file_, target_;
    MimeBuilder builder_;
};

// A reference that writes its output into a new buffer allocated as a build into memory allocates its
// output (a StringBuffer of `outputSize`, the builder's size estimate), so that both meet the allocator
// alike: on some systems first touching freshly mapped memory costs more than the encoding.
template <typename Reference>
class InNewBuffer {
  public:
    InNewBuffer(Reference reference, size_t outputSize) : reference_(reference), size_(outputSize) {}
    void operator()() {
        StringBuffer out;
        if (out.setLength(int32_t(size_)) != 0) return;
        reference_(reinterpret_cast<unsigned char*>(out.data()));
    }

  private:
    Reference reference_;
    size_t size_;
};

// The same job as a build into a file, done plainly: the input read from its file in one read (`fromFile`)
// or taken from memory, `work` on its bytes into a buffer, the buffer written to a new file in one write.
template <typename Work>
class FileJobReference {
  public:
    FileJobReference(const std::string& input, bool fromFile, size_t outputSize, Work work)
        : fromFile_(fromFile), in_(input.begin(), input.end()), out_(outputSize), work_(work) {
        char folder[] = "/tmp/velmora-bench-mime-ref-XXXXXX";
        if (::mkdtemp(folder) == nullptr) return;
        folder_ = folder;
        FILE* f = std::fopen((folder_ + "/in.bin").c_str(), "wb");
        if (f == nullptr) return;
        std::fwrite(input.data(), 1, input.size(), f);
        std::fclose(f);
    }
    ~FileJobReference() {
        ::unlink((folder_ + "/in.bin").c_str());
        ::unlink((folder_ + "/out.txt").c_str());
        ::rmdir(folder_.c_str());
    }
    void operator()() {
        size_t got = in_.size();
        if (fromFile_) {
            FILE* in = std::fopen((folder_ + "/in.bin").c_str(), "rb");
            if (in == nullptr) return;
            got = std::fread(in_.data(), 1, in_.size(), in);
            std::fclose(in);
        }
        const size_t n = work_(in_.data(), got, out_.data());
        FILE* out = std::fopen((folder_ + "/out.txt").c_str(), "wb");
        if (out == nullptr) return;
        std::fwrite(out_.data(), 1, n, out);
        std::fclose(out);
    }

  private:
    bool fromFile_;
    std::vector<unsigned char> in_, out_;
    Work work_;
    std::string folder_;
};

size_t encodeBlock(const unsigned char* in, size_t n, unsigned char* out) {
    return size_t(EVP_EncodeBlock(out, in, int(n)));
}
size_t copyBytes(const unsigned char* in, size_t n, unsigned char* out) {
    std::memcpy(out, in, n);
    return n;
}

void BuildIntoFile_base64_vs_EVP_EncodeBlock(benchmark::State& state) {
    runBeside(state, kSize, BuildRun(MimeBuilder::kEncodeToFile, true),
              FileJobReference(attachment(), true, kSize / 3 * 4 + 8, encodeBlock));
}

void BuildIntoMemory_base64_vs_EVP_EncodeBlock(benchmark::State& state) {
    auto encode = [](unsigned char* out) {
        benchmark::DoNotOptimize(
            EVP_EncodeBlock(out, reinterpret_cast<const unsigned char*>(attachment().data()), int(kSize)));
    };
    uint32_t estimate = 0;
    base64EncodedSize(kSize, estimate);
    runBeside(state, kSize, BuildRun(MimeBuilder::kEncodeToMemory, true),
              InNewBuffer<decltype(encode)>(encode, estimate));
}

void BuildIntoFile_quotedPrintable_vs_memcpy(benchmark::State& state) {
    runBeside(state, kSize, BuildRun(MimeBuilder::kEncodeToFile, false),
              FileJobReference(bodyText(), false, kSize, copyBytes), kQuotedPrintableGoal);
}

void BuildIntoMemory_quotedPrintable_vs_memcpy(benchmark::State& state) {
    auto copy = [](unsigned char* out) {
        std::memcpy(out, bodyText().data(), kSize);
        benchmark::ClobberMemory();
    };
    // The builder's estimate for quoted-printable: every byte "=XX" and its soft breaks.
    runBeside(state, kSize, BuildRun(MimeBuilder::kEncodeToMemory, false),
              InNewBuffer<decltype(copy)>(copy, 3 * kSize + 3 * (3 * kSize / 73 + 1)), kQuotedPrintableGoal);
}

BENCHMARK(BuildIntoFile_base64_vs_EVP_EncodeBlock)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BuildIntoMemory_base64_vs_EVP_EncodeBlock)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BuildIntoFile_quotedPrintable_vs_memcpy)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BuildIntoMemory_quotedPrintable_vs_memcpy)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
