#pragma once
// Same-run references of the encoder benchmarks. Each case times its own work and a reference on the same
// bytes in alternate halves of every iteration (so a loaded machine weighs on both alike) and reports:
//   MB/s      input bytes per CPU second of the case (bytes_per_second too, from the benchmark's own clock)
//   ref_MB/s  the reference's input bytes per CPU second
//   x_ref     MB/s / ref_MB/s: above 1 the case is faster than the reference
//   x_goal    MB/s / goal_MB/s, where a case has an absolute goal
// The references: OpenSSL's EVP_EncodeBlock for base64 (on the whole input without line breaks, or line by
// line with CR LF as the encoder writes them) and memcpy of the same bytes for quoted-printable.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <time.h>

#include <cstring>
#include <string>
#include <vector>

namespace velmora_bench {

// Every byte value, spread (base64's and attachments' input).
inline std::string binaryBytes(size_t n) {
    std::string d(n, '\0');
    for (size_t i = 0; i < n; ++i) d[i] = char(i * 2654435761u >> 24);
    return d;
}

// Mail text: words, blanks, some accented letters and "=", CR LF lines of about 70 characters.
inline std::string mailText(size_t n) {
    const std::string words[] = {"the ", "quick ", "br\xC3\xBBn ", "fox ", "a=b ", "jumps ", "over "};
    std::string d;
    size_t column = 0;
    for (size_t i = 0; d.size() < n; ++i) {
        d += words[(i * 7 + i / 3) % 7];
        column += 6;
        if (column > 66) {
            d += "\r\n";
            column = 0;
        }
    }
    d.resize(n);
    return d;
}

// EVP_EncodeBlock of `input` into `out` (resized to fit once).
class Base64Reference {
  public:
    explicit Base64Reference(const std::string& input) : input_(input), out_(input.size() / 3 * 4 + 8) {}
    void operator()() {
        const int n = EVP_EncodeBlock(out_.data(), reinterpret_cast<const unsigned char*>(input_.data()),
                                      int(input_.size()));
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }

  private:
    const std::string& input_;
    std::vector<unsigned char> out_;
};

// EVP_EncodeBlock line by line, 54 bytes (72 characters) a line with CR LF between lines: the encoder's own
// output, with the cost of its line breaks.
class Base64LinesReference {
  public:
    explicit Base64LinesReference(const std::string& input)
        : input_(input), out_(input.size() / 54 * 74 + 80) {}
    void operator()() {
        const auto* in = reinterpret_cast<const unsigned char*>(input_.data());
        unsigned char* o = out_.data();
        for (size_t i = 0; i < input_.size(); i += 54) {
            if (i > 0) {
                o[0] = '\r';
                o[1] = '\n';
                o += 2;
            }
            const int n = input_.size() - i < 54 ? int(input_.size() - i) : 54;
            o += EVP_EncodeBlock(o, in + i, n);
        }
        length_ = size_t(o - out_.data());
        benchmark::ClobberMemory();
    }
    std::string text() const { return std::string(reinterpret_cast<const char*>(out_.data()), length_); }

  private:
    const std::string& input_;
    std::vector<unsigned char> out_;
    size_t length_ = 0;
};

// memcpy of `input` into a buffer of its size.
class CopyReference {
  public:
    explicit CopyReference(const std::string& input) : input_(input), out_(input.size()) {}
    void operator()() {
        std::memcpy(out_.data(), input_.data(), input_.size());
        benchmark::DoNotOptimize(out_.data());
        benchmark::ClobberMemory();
    }

  private:
    const std::string& input_;
    std::vector<char> out_;
};

// CPU seconds of the calling thread (user and system): unlike the wall clock, not stretched by other
// processes on a loaded machine.
inline double threadSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// Runs `ours` (timed by the benchmark) and `reference` (outside its clock) once per iteration over `bytes`
// input bytes each, after one untimed run of both, and sets the counters above; `goalMBs` 0 means no goal.
// `ours` returns false on failure.
template <typename Ours, typename Reference>
void runBeside(benchmark::State& state, size_t bytes, Ours&& ours, Reference&& reference,
               double goalMBs = 0) {
    double oursSeconds = 0;
    double referenceSeconds = 0;
    // Once untimed: buffers that both keep from run to run are touched before the clock starts.
    if (!ours()) {
        state.SkipWithError("the case failed");
        return;
    }
    reference();
    for (auto _ : state) {
        const double start = threadSeconds();
        if (!ours()) {
            state.SkipWithError("the case failed");
            return;
        }
        const double middle = threadSeconds();
        state.PauseTiming();
        const double referenceStart = threadSeconds();
        reference();
        const double end = threadSeconds();
        state.ResumeTiming();
        oursSeconds += middle - start;
        referenceSeconds += end - referenceStart;
    }
    const double total = double(state.iterations()) * double(bytes);
    state.SetBytesProcessed(int64_t(total));
    const double ourRate = oursSeconds > 0 ? total / oursSeconds / 1e6 : 0;
    const double referenceRate = referenceSeconds > 0 ? total / referenceSeconds / 1e6 : 0;
    state.counters["MB/s"] = ourRate;
    state.counters["ref_MB/s"] = referenceRate;
    state.counters["x_ref"] = referenceRate > 0 ? ourRate / referenceRate : 0;
    if (goalMBs > 0) state.counters["x_goal"] = ourRate / goalMBs;
}

}  // namespace velmora_bench
