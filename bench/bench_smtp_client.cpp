// Mails per second over one SMTP connection to aiosmtpd (tests/support/smtp_peer.py, recording only the
// count), with 1 KiB and 1 MiB bodies: SmtpClient sending on an open connection (RSET, MAIL, RCPT, DATA,
// headers, body, "."), beside Python's smtplib sending the same mails to the same server in the same run
// (sendmail on one connection, its own RSET-free transaction). Both are timed per mail; the server, a
// single-threaded Python process, bounds both.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "components/mail/smtp_client.h"
#include "components/runtime/module.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

using namespace dorvane::components;

namespace {

class Peer {
  public:
    Peer() {
        const std::string script = std::string(VELMORA_SOURCE_DIR) + "/tests/support/smtp_peer.py";
        pid_ =
            velmora_test::spawn({"/usr/bin/python3", script, "--folder", dir_.path().string(), "--no-record"},
                                {}, dir_.file("out"), dir_.file("err"));
        velmora_test::waitFor([&] {
            std::ifstream in(dir_.file("port"));
            return bool(in >> port_);
        });
    }
    ~Peer() {
        ::kill(pid_, SIGTERM);
        velmora_test::waitExit(pid_, 10);
    }
    int port() const { return port_; }
    int count() const {
        int n = 0;
        std::ifstream(dir_.file("count")) >> n;
        return n;
    }

  private:
    velmora_test::TempDir dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

Peer& peer() {
    static Peer p;
    return p;
}

std::string body(int64_t size) {
    std::string text;
    while (int64_t(text.size()) < size) text += "The quick brown fox jumps over the lazy dog. 0123456789\r\n";
    text.resize(size_t(size));
    return text;
}

class BenchSmtp : public SmtpClient, public EventListener {
  public:
    int32_t fireEvent(int32_t, int32_t, EventArg*, int32_t) noexcept override { return 0; }
};

void BM_SmtpClient(benchmark::State& state) {
    Module& m = module(ComponentKind::HTMLMailerS);
    staticInit(m, nullptr);
    {
        BenchSmtp smtp;
        smtp.setModule(&m);
        smtp.initialize();
        smtp.setEventListener(&smtp);
        smtp.setTimeout(60);
        smtp.setMailServer("127.0.0.1");
        smtp.setMailPort(peer().port());
        smtp.setSslStartMode(3);
        MailMessage& message = smtp.message();
        message.from.assignString("Bench <bench@x.example>");
        message.recipients.setFromAddressList(RecipientList::kTo, "rcpt@y.example");
        message.subject.assignString("Benchmark");
        const std::string text = body(state.range(0));
        message.setBodyText(text.data(), int32_t(text.size()));
        if (smtp.runOperation(SmtpClient::kConnect) != 0) state.SkipWithError(smtp.lastErrorText());
        for (auto _ : state)
            if (smtp.runOperation(SmtpClient::kSend) != 0) state.SkipWithError(smtp.lastErrorText());
        smtp.runOperation(SmtpClient::kDisconnect);
    }
    staticDestroy(m);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// smtplib sends `mails` mails on one connection and prints the seconds they took; one iteration is one mail.
void BM_PythonSmtplib(benchmark::State& state) {
    velmora_test::TempDir dir;
    const int mails = state.range(0) > 100000 ? 200 : 2000;
    std::ofstream(dir.file("client.py")) << R"(
import smtplib, sys, time
port, size, mails = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
line = b'The quick brown fox jumps over the lazy dog. 0123456789\r\n'
body = (line * (size // len(line) + 1))[:size]
message = b'To: rcpt@y.example\r\nFrom: Bench <bench@x.example>\r\nSubject: Benchmark\r\n\r\n' + body
s = smtplib.SMTP('127.0.0.1', port)
s.ehlo('bench')
start = time.perf_counter()
for _ in range(mails):
    s.sendmail('bench@x.example', ['rcpt@y.example'], message)
print(time.perf_counter() - start)
s.quit()
)";
    const std::string command = "/usr/bin/python3 " + dir.file("client.py") + " " +
                                std::to_string(peer().port()) + " " + std::to_string(state.range(0)) + " " +
                                std::to_string(mails);
    for (auto _ : state) {
        std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
        double seconds = 0;
        if (!pipe || std::fscanf(pipe.get(), "%lf", &seconds) != 1) state.SkipWithError("smtplib failed");
        state.SetIterationTime(seconds / mails);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(BM_SmtpClient)->Arg(1024)->Arg(1 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PythonSmtplib)
    ->Arg(1024)
    ->Arg(1 << 20)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
