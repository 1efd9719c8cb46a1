// Mails per second over one SMTP connection to aiosmtpd (tests/support/smtp_peer.py, recording only the
// count), with 1 KiB and 1 MiB bodies: SmtpClient sending on an open connection (RSET, MAIL, RCPT, DATA,
// headers, body, "."), beside Python's smtplib sending the same mails to the same server (sendmail on one
// connection, its own RSET-free transaction). Each of the three iterations runs both once, in turns, the same
// number of mails each (the connection opened before the clock), and the counters give the medians of each
// and the ratio (bench/side_by_side.h). The server, a single-threaded Python process, bounds both.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "bench/side_by_side.h"
#include "bench/smtp_bench_peer.h"
#include "components/mail/smtp_client.h"
#include "components/runtime/module.h"
#include "tests/support/temp_dir.h"

using namespace dorvane::components;

namespace {

using dorvane::velmora::bench::Figures;
using dorvane::velmora::bench::SideBySide;

class BenchSmtp : public SmtpClient, public EventListener {
  public:
    int32_t fireEvent(int32_t, int32_t, EventArg*, int32_t) noexcept override { return 0; }
};

// `mails` mails of `size` bytes from SmtpClient on one connection (opened before the clock).
Figures ourMails(benchmark::State& state, size_t size, int mails) {
    Module& m = module(ComponentKind::HTMLMailerS);
    BenchSmtp smtp;
    smtp.setModule(&m);
    smtp.initialize();
    smtp.setEventListener(&smtp);
    smtp.setTimeout(60);
    smtp.setMailServer("127.0.0.1");
    smtp.setMailPort(velmora_bench::smtpBenchPeer().port());
    smtp.setSslStartMode(3);
    MailMessage& message = smtp.message();
    message.from.assignString("Bench <bench@x.example>");
    message.recipients.setFromAddressList(RecipientList::kTo, "rcpt@y.example");
    message.subject.assignString("Benchmark");
    const std::string text = velmora_bench::benchBody(size);
    message.setBodyText(text.data(), int32_t(text.size()));
    if (smtp.runOperation(SmtpClient::kConnect) != 0) {
        state.SkipWithError(smtp.lastErrorText());
        return {};
    }
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < mails; ++i) {
        if (smtp.runOperation(SmtpClient::kSend) != 0) {
            state.SkipWithError(smtp.lastErrorText());
            return {};
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    smtp.runOperation(SmtpClient::kDisconnect);
    return {{"mails_per_s", mails / seconds}, {"MB_per_s", double(mails) * double(size) / seconds / 1e6}};
}

// The same mails from smtplib (its connection and EHLO before its clock).
Figures smtplibMails(benchmark::State& state, const std::string& script, size_t size, int mails) {
    const std::string command = "/usr/bin/python3 " + script + " " +
                                std::to_string(velmora_bench::smtpBenchPeer().port()) + " " +
                                std::to_string(size) + " " + std::to_string(mails);
    const double seconds = velmora_bench::smtplibSeconds(command);
    if (seconds <= 0) {
        state.SkipWithError("smtplib failed");
        return {};
    }
    return {{"mails_per_s", mails / seconds}, {"MB_per_s", double(mails) * double(size) / seconds / 1e6}};
}

void BM_SmtpClient(benchmark::State& state) {
    const size_t size = size_t(state.range(0));
    const int mails = size > 100000 ? 200 : 2000;
    velmora_test::TempDir dir;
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
    Module& m = module(ComponentKind::HTMLMailerS);
    staticInit(m, nullptr);
    SideBySide::run(
        state, "SmtpClient/" + std::to_string(size) + " (reference: smtplib)",
        [&] { return ourMails(state, size, mails); },
        [&] { return smtplibMails(state, dir.file("client.py"), size, mails); });
    staticDestroy(m);
}

}  // namespace

BENCHMARK(BM_SmtpClient)
    ->Arg(1024)
    ->Arg(1 << 20)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return SideBySide::main(argc, argv); }
