#pragma once
// What the SMTP benchmarks share: one aiosmtpd peer for the whole run (tests/support/smtp_peer.py, counting
// only), the text their bodies are made of, and the loop that times a Python smtplib client beside them.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace velmora_bench {

class SmtpBenchPeer {
  public:
    SmtpBenchPeer() {
        const std::string script = std::string(VELMORA_SOURCE_DIR) + "/tests/support/smtp_peer.py";
        pid_ =
            velmora_test::spawn({"/usr/bin/python3", script, "--folder", dir_.path().string(), "--no-record"},
                                {}, dir_.file("out"), dir_.file("err"));
        velmora_test::waitFor([&] {
            std::ifstream in(dir_.file("port"));
            return bool(in >> port_);
        });
    }
    ~SmtpBenchPeer() {
        ::kill(pid_, SIGTERM);
        velmora_test::waitExit(pid_, 10);
    }
    SmtpBenchPeer(const SmtpBenchPeer&) = delete;
    SmtpBenchPeer& operator=(const SmtpBenchPeer&) = delete;
    int port() const { return port_; }

  private:
    velmora_test::TempDir dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// Started at the first use, stopped at the end of the run.
inline SmtpBenchPeer& smtpBenchPeer() {
    static SmtpBenchPeer peer;
    return peer;
}

// `size` bytes of CRLF-ended lines of text.
inline std::string benchBody(size_t size) {
    std::string text;
    while (text.size() < size) text += "The quick brown fox jumps over the lazy dog. 0123456789\r\n";
    text.resize(size);
    return text;
}

// Runs `command` (a Python smtplib client sending mails and printing the seconds they took) once; returns
// the seconds, or 0 when it failed.
inline double smtplibSeconds(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    double seconds = 0;
    if (!pipe || std::fscanf(pipe.get(), "%lf", &seconds) != 1) return 0;
    return seconds;
}

// Runs `command` (a Python smtplib client sending `mails` mails and printing the seconds they took) once per
// iteration; one iteration counts as one mail.
inline void timeSmtplibRuns(benchmark::State& state, const std::string& command, int mails) {
    for (auto _ : state) {
        const double seconds = smtplibSeconds(command);
        if (seconds <= 0) state.SkipWithError("smtplib failed");
        state.SetIterationTime(seconds / mails);
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace velmora_bench
