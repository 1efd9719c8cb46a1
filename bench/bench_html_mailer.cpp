// Mails per second through the HTMLMailerS exports to aiosmtpd (tests/support/smtp_peer.py, counting only),
// on one open connection: a plain 1 KiB mail, a mail with a 1 KiB text and one 100 KiB attachment, and an
// HTML mail with one 100 KiB image and the attachment (the MIME message built for every Send). Beside it
// Python's smtplib sends messages of the same shape, built once beforehand with Python's email package, to
// the same server in the same run. The server, a single-threaded Python process, bounds both.
#include <benchmark/benchmark.h>

#include <fstream>
#include <random>
#include <string>

#include "bench/smtp_bench_peer.h"
#include "components/api/exports.h"
#include "components/mail/html_mailer_numbers.h"
#include "tests/support/temp_dir.h"

namespace {

using N = dorvane::components::HtmlMailerNumbers;

// The files both sides send: a 100 KiB attachment and a 100 KiB image of random bytes.
const velmora_test::TempDir& files() {
    static velmora_test::TempDir dir;
    static bool made = false;
    if (!made) {
        std::mt19937 random(7);
        std::string bytes(100 * 1024, '\0');
        for (auto& b : bytes) b = char(random());
        std::ofstream(dir.file("attachment.bin"), std::ios::binary) << bytes;
        std::ofstream(dir.file("image.gif"), std::ios::binary) << "GIF89a" + bytes.substr(6);
        made = true;
    }
    return dir;
}

int32_t noEvents(void*, int32_t, int32_t, intptr_t*, int32_t*) { return 0; }

int32_t setText(void* o, int32_t id, const std::string& t) {
    return _QuillnetSSL_HTMLMailerS_Set(o, id, 0, intptr_t(t.c_str()), int32_t(t.size()));
}

void BM_HtmlMailerSend(benchmark::State& state) {
    const bool withAttachment = state.range(0) != 0;
    const bool withHtml = state.range(0) == 2;
    _QuillnetSSL_HTMLMailerS_StaticInit(nullptr);
    void* o = _QuillnetSSL_HTMLMailerS_Create(&noEvents, nullptr, "");
    setText(o, N::kMailServer, "127.0.0.1");
    _QuillnetSSL_HTMLMailerS_Set(o, N::kMailPort, 0, velmora_bench::smtpBenchPeer().port(), 0);
    _QuillnetSSL_HTMLMailerS_Set(o, N::kSSLStartMode, 0, 3, 0);
    setText(o, N::kFrom, "Bench <bench@x.example>");
    setText(o, N::kSendTo, "rcpt@y.example");
    setText(o, N::kSubject, "Benchmark");
    setText(o, N::kMessageText, velmora_bench::benchBody(1024));
    const std::string tempSetting = "TempFilePath=" + files().path().string();
    intptr_t config[1] = {intptr_t(tempSetting.c_str())};
    _QuillnetSSL_HTMLMailerS_Do(o, N::kConfig, 1, config, nullptr);
    const std::string attachment = files().file("attachment.bin");
    if (withHtml) {
        const std::string html = "<html><body><p>" + velmora_bench::benchBody(1024) + "</p><img src=\"" +
                                 files().file("image.gif") + "\"></body></html>";
        if (setText(o, N::kMessageHTML, html) != 0)
            state.SkipWithError(_QuillnetSSL_HTMLMailerS_GetLastError(o));
    }
    if (withAttachment) {
        intptr_t params[1] = {intptr_t(attachment.c_str())};
        _QuillnetSSL_HTMLMailerS_Do(o, N::kAddAttachment, 1, params, nullptr);
    }
    if (_QuillnetSSL_HTMLMailerS_Do(o, N::kConnect, 0, nullptr, nullptr) != 0)
        state.SkipWithError(_QuillnetSSL_HTMLMailerS_GetLastError(o));
    for (auto _ : state)
        if (_QuillnetSSL_HTMLMailerS_Do(o, N::kSend, 0, nullptr, nullptr) != 0)
            state.SkipWithError(_QuillnetSSL_HTMLMailerS_GetLastError(o));
    _QuillnetSSL_HTMLMailerS_Do(o, N::kDisconnect, 0, nullptr, nullptr);
    _QuillnetSSL_HTMLMailerS_Destroy(o);
    _QuillnetSSL_HTMLMailerS_StaticDestroy();
    state.SetItemsProcessed(state.iterations());
}

// smtplib sends `mails` copies of one pre-built message on one connection and prints the seconds they took;
// one iteration is one mail.
void BM_PythonSmtplib(benchmark::State& state) {
    velmora_test::TempDir dir;
    const int mails = 1000;
    std::ofstream(dir.file("client.py")) << R"(
import smtplib, sys, time
import email.policy
from email.message import EmailMessage
from email.mime.application import MIMEApplication
from email.mime.image import MIMEImage
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText
port, kind, folder, mails = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
line = 'The quick brown fox jumps over the lazy dog. 0123456789\n'
text = (line * 20)[:1024]
attachment = open(folder + '/attachment.bin', 'rb').read()
if kind < 2:
    m = EmailMessage()
    m.set_content(text)
    if kind == 1:
        m.add_attachment(attachment, maintype='application', subtype='octet-stream', filename='attachment.bin')
else:
    alternative = MIMEMultipart('alternative')
    alternative.attach(MIMEText(text))
    alternative.attach(MIMEText('<html><body><p>' + text + '</p><img src="cid:image"></body></html>', 'html'))
    related = MIMEMultipart('related')
    related.attach(alternative)
    image = MIMEImage(open(folder + '/image.gif', 'rb').read(), 'gif')
    image.add_header('Content-Id', '<image>')
    related.attach(image)
    m = MIMEMultipart('mixed')
    m.attach(related)
    part = MIMEApplication(attachment)
    part.add_header('Content-Disposition', 'attachment', filename='attachment.bin')
    m.attach(part)
m['From'] = 'Bench <bench@x.example>'
m['To'] = 'rcpt@y.example'
m['Subject'] = 'Benchmark'
message = m.as_bytes(policy=email.policy.SMTP)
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
                                std::to_string(state.range(0)) + " " + files().path().string() + " " +
                                std::to_string(mails);
    velmora_bench::timeSmtplibRuns(state, command, mails);
}

}  // namespace

// Argument: 0 plain 1 KiB, 1 with the 100 KiB attachment, 2 HTML with the 100 KiB image and the attachment.
BENCHMARK(BM_HtmlMailerSend)->Arg(0)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PythonSmtplib)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
