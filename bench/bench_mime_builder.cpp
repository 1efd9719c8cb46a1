// Throughput of the MIME builder on a message with a 16 MiB part, built into a file and into memory: a
// binary attachment (base64) read from a file, and a text body (quoted-printable) from memory. Each case
// reports a reference measured beside it in the same run (bench/encoder_references.h): OpenSSL's
// EVP_EncodeBlock on the attachment's bytes, memcpy of the body's bytes (quoted-printable's goal is 500
// MB/s). Building into memory writes into a new buffer every time: the reference for those cases encodes
// into newly mapped memory too, so both pay for first touching that much memory.
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/encoder_references.h"
#include "components/mail/mime_builder.h"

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
class BuildRun {
  public:
    BuildRun(int32_t operation, bool base64Attachment) : operation_(operation), base64_(base64Attachment) {
        char folder[] = "/tmp/velmora-bench-mime-XXXXXX";
        if (::mkdtemp(folder) == nullptr) return;
        folder_ = folder;
        file_ = folder_ + "/attachment.bin";
        target_ = folder_ + "/message.mime";
        FILE* f = std::fopen(file_.c_str(), "wb");
        if (f == nullptr) return;
        std::fwrite(attachment().data(), 1, kSize, f);
        std::fclose(f);
        ready_ = true;
    }
    ~BuildRun() {
        ::unlink(file_.c_str());
        ::unlink(target_.c_str());
        ::rmdir(folder_.c_str());
    }
    bool operator()() {
        if (!ready_) return false;
        MimeBuilder builder;
        builder.setPartCount(2);
        if (base64_) {
            builder.setPartData(0, "The body.\r\n", 11);
            builder.setPartFile(1, file_.c_str());
        } else {
            builder.setPartData(0, bodyText().data(), int32_t(kSize));
            builder.setPartEncoding(0, 1);
            builder.setPartData(1, "x", 1);
        }
        builder.setMessageTarget(target_.c_str());
        return builder.build(operation_) == 0;
    }

  private:
    int32_t operation_;
    bool base64_;
    bool ready_ = false;
    std::string folder_, file_, target_;
};

// A reference that writes its output into `outputSize` bytes of newly mapped memory, as a memory build does.
template <typename Reference>
class InNewMemory {
  public:
    InNewMemory(Reference reference, size_t outputSize) : reference_(reference), size_(outputSize) {}
    void operator()() {
        void* fresh = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (fresh == MAP_FAILED) return;
        reference_(static_cast<unsigned char*>(fresh));
        ::munmap(fresh, size_);
    }

  private:
    Reference reference_;
    size_t size_;
};

void BuildIntoFile_base64_vs_EVP_EncodeBlock(benchmark::State& state) {
    runBeside(state, kSize, BuildRun(MimeBuilder::kEncodeToFile, true), Base64Reference(attachment()));
}

void BuildIntoMemory_base64_vs_EVP_EncodeBlock(benchmark::State& state) {
    auto encode = [](unsigned char* out) {
        benchmark::DoNotOptimize(
            EVP_EncodeBlock(out, reinterpret_cast<const unsigned char*>(attachment().data()), int(kSize)));
    };
    runBeside(state, kSize, BuildRun(MimeBuilder::kEncodeToMemory, true),
              InNewMemory<decltype(encode)>(encode, kSize / 3 * 4 + 8));
}

void BuildIntoFile_quotedPrintable_vs_memcpy(benchmark::State& state) {
    runBeside(state, kSize, BuildRun(MimeBuilder::kEncodeToFile, false), CopyReference(bodyText()),
              kQuotedPrintableGoal);
}

void BuildIntoMemory_quotedPrintable_vs_memcpy(benchmark::State& state) {
    auto copy = [](unsigned char* out) {
        std::memcpy(out, bodyText().data(), kSize);
        benchmark::ClobberMemory();
    };
    runBeside(state, kSize, BuildRun(MimeBuilder::kEncodeToMemory, false),
              InNewMemory<decltype(copy)>(copy, kSize), kQuotedPrintableGoal);
}

BENCHMARK(BuildIntoFile_base64_vs_EVP_EncodeBlock)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BuildIntoMemory_base64_vs_EVP_EncodeBlock)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BuildIntoFile_quotedPrintable_vs_memcpy)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BuildIntoMemory_quotedPrintable_vs_memcpy)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
