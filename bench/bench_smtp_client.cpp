// Mails per second over one SMTP connection to aiosmtpd (tests/support/smtp_peer.py, recording only the
// count), with 1 KiB and 1 MiB bodies: SmtpClient sending on an open connection (RSET, MAIL, RCPT, DATA,
// headers, body, "."), beside Python's smtplib sending the same mails to the same server in the same run
// (sendmail on one connection, its own RSET-free transaction). Both are timed per mail; the server, a
// single-threaded Python process, bounds both.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "bench/smtp_bench_peer.h"
#include "components/mail/smtp_client.h"
#include "components/runtime/module.h"
#include "tests/support/temp_dir.h"

using namespace dorvane::components;

namespace {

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
        smtp.setMailPort(velmora_bench::smtpBenchPeer().port());
        smtp.setSslStartMode(3);
        MailMessage& message = smtp.message();
        message.from.assignString("Bench <bench@x.example>");
        message.recipients.setFromAddressList(RecipientList::kTo, "rcpt@y.example");
        message.subject.assignString("Benchmark");
        const std::string text = velmora_bench::benchBody(size_t(state.range(0)));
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
                                std::to_string(velmora_bench::smtpBenchPeer().port()) + " " +
                                std::to_string(state.range(0)) + " " + std::to_string(mails);
    velmora_bench::timeSmtplibRuns(state, command, mails);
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
