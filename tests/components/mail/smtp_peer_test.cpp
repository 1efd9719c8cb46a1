// The SMTP peer the mail tests stand on, driven by Python's smtplib: what it records (envelope, raw DATA,
// command lines, AUTH outcomes), the refusals it is asked for, its AUTH handlers (CRAM-MD5 and XOAUTH2
// beside aiosmtpd's LOGIN and PLAIN), and STARTTLS and implicit TLS with a certificate made by openssl.

#include "tests/support/smtp_peer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

using namespace velmora_test;

namespace {

// Runs a Python client script with the port as its argument; what it prints.
std::string runClient(const SmtpPeer& peer, const std::string& script) {
    // The script goes to client.py in the peer's folder after a fixed first part that imports the
    // modules and reads `port` from argv[1], so each script body can use `port` directly.
    const std::string file = peer.folder().file("client.py");
    std::ofstream(file) << "import smtplib, ssl, sys, base64\nport = int(sys.argv[1])\n" << script;
    // "2>&1" merges Python's stderr into the output, so a traceback shows up in the failure
    // messages that stream `out`.
    const std::string command = "/usr/bin/python3 " + file + " " + std::to_string(peer.port()) + " 2>&1";
    // The pclose deleter closes the pipe when the function returns and waits for the child; if
    // popen fails the pointer is null, the read loop never runs, and an empty string comes back.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::string out;
    char buffer[4096];
    size_t n;
    while (pipe && (n = fread(buffer, 1, sizeof buffer, pipe.get())) > 0) out.append(buffer, n);
    return out;
}

// Makes a self-signed key and certificate for CN localhost, valid one day and written without a
// passphrase (-nodes), with all openssl output discarded; true only when openssl exits with 0.
bool makeCertificate(const TempDir& dir) {
    const std::string command =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout " +
        dir.file("key.pem") + " -out " + dir.file("cert.pem") + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

}  // namespace

TEST(SmtpPeer, RecordsEnvelopeDataCommandsAndRefusals) {
    SmtpPeerOptions options;
    // Each refusal is "COMMAND=reply": the code and the text after it become the peer's answer, so
    // this EHLO is answered with (500, b'not today').
    options.refuse = {"EHLO=500 not today"};
    // The same "address=reply" form per recipient: bad@x gets 550 while b@y is accepted, so
    // sendmail still sends DATA and returns only the refused address.
    options.refuseRecipients = {"bad@x=550 no such user"};
    SmtpPeer peer(options);
    ASSERT_TRUE(peer.running());
    // helo() is called instead of ehlo(), so the refused EHLO never comes up in this first session
    // and the command list starts with HELO.
    const std::string out = runClient(
        peer,
        "s = smtplib.SMTP('127.0.0.1', port)\n"
        "s.helo('client')\n"
        "print(s.sendmail('a@x', ['b@y', 'bad@x'], b'Subject: hi\\r\\n\\r\\n.dot\\r\\nend\\r\\n'))\n"
        "s.quit()\n");
    // sendmail returns a dict of the refused recipients with (code, text), which shows the
    // configured reply passed through unchanged.
    EXPECT_NE(out.find("'bad@x': (550, b'no such user')"), std::string::npos) << out;
    ASSERT_TRUE(peer.waitForMessages(1));
    const auto messages = peer.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].mailFrom, "a@x");
    // Only the accepted recipient is recorded in the envelope.
    EXPECT_EQ(messages[0].recipients, std::vector<std::string>{"b@y"});
    // smtplib doubles the leading dot of ".dot" on the wire; the recorded DATA has it single again
    // and keeps the CR LF ends.
    EXPECT_EQ(messages[0].data, "Subject: hi\r\n\r\n.dot\r\nend\r\n");
    // Command lines are recorded without their CR LF; the refused RCPT still counts, and the DATA
    // content lines are not among them.
    const std::vector<std::string> expected = {
        "HELO client", "MAIL FROM:<a@x>", "RCPT TO:<b@y>", "RCPT TO:<bad@x>", "DATA", "QUIT"};
    EXPECT_EQ(peer.commands(), expected);

    // A refused EHLO answers with the reply asked for.
    const std::string ehlo = runClient(peer, "s = smtplib.SMTP('127.0.0.1', port)\nprint(s.ehlo('c'))\n");
    EXPECT_NE(ehlo.find("(500, b'not today')"), std::string::npos) << ehlo;
}

TEST(SmtpPeer, AuthMechanismsSucceedAndFail) {
    SmtpPeer peer;
    ASSERT_TRUE(peer.running());
    // LOGIN, PLAIN and CRAM-MD5 go through smtplib's auth(), with 'secret' expected to pass and
    // 'wrong' to fail. XOAUTH2 is built by hand as base64 of "user=...\x01auth=Bearer
    // token\x01\x01"; a 334 reply carries a base64 JSON error, and the empty line that follows it
    // gets the final code.
    const std::string out = runClient(
        peer,
        "def attempt(mechanism, user, password):\n"
        "    s = smtplib.SMTP('127.0.0.1', port)\n"
        "    s.ehlo('c')\n"
        "    s.user, s.password = user, password\n"
        "    auth = {'LOGIN': s.auth_login, 'PLAIN': s.auth_plain, 'CRAM-MD5': s.auth_cram_md5}[mechanism]\n"
        "    try:\n"
        "        print(mechanism, s.auth(mechanism, auth, initial_response_ok=True)[0])\n"
        "    except smtplib.SMTPAuthenticationError as e:\n"
        "        print(mechanism, e.smtp_code)\n"
        "    s.quit()\n"
        "for m in ['LOGIN', 'PLAIN', 'CRAM-MD5']:\n"
        "    attempt(m, 'user', 'secret')\n"
        "    attempt(m, 'user', 'wrong')\n"
        "def xoauth2(token):\n"
        "    s = smtplib.SMTP('127.0.0.1', port)\n"
        "    s.ehlo('c')\n"
        "    blob = base64.b64encode(b'user=user\\x01auth=Bearer ' + token + b'\\x01\\x01').decode()\n"
        "    code, text = s.docmd('AUTH', 'XOAUTH2 ' + blob)\n"
        "    print('XOAUTH2', code, base64.b64decode(text).decode() if code == 334 else '')\n"
        "    if code == 334: print('XOAUTH2', s.docmd('')[0])\n"
        "    s.quit()\n"
        "xoauth2(b'token')\n"
        "xoauth2(b'other')\n");
    // "XOAUTH2 235 " ends in a space because the conditional prints '' when the code is not 334.
    // Token 'token' passes, and 'other' gets 334 with the error JSON and then 535.
    EXPECT_EQ(out,
              "LOGIN 235\nLOGIN 535\nPLAIN 235\nPLAIN 535\nCRAM-MD5 235\nCRAM-MD5 535\n"
              "XOAUTH2 235 \nXOAUTH2 334 {\"status\":\"401\",\"schemes\":\"bearer\",\"scope\":\"mail\"}\n"
              "XOAUTH2 535\n");
    // authResults holds one "MECHANISM ok|fail" per attempt, in the order the attempts ran.
    const std::vector<std::string> verdicts = {"LOGIN ok",    "LOGIN fail",    "PLAIN ok",   "PLAIN fail",
                                               "CRAM-MD5 ok", "CRAM-MD5 fail", "XOAUTH2 ok", "XOAUTH2 fail"};
    EXPECT_EQ(peer.authResults(), verdicts);
}

TEST(SmtpPeer, StartTlsAndImplicitTls) {
    TempDir dir;
    ASSERT_TRUE(makeCertificate(dir)) << "openssl could not make a certificate";
    // Each mode gets a fresh peer; exactly one of starttls and implicitTls is set per round.
    for (const bool implicit : {false, true}) {
        SCOPED_TRACE(implicit ? "implicit TLS" : "STARTTLS");
        SmtpPeerOptions options;
        options.starttls = !implicit;
        options.implicitTls = implicit;
        options.certFile = dir.file("cert.pem");
        options.keyFile = dir.file("key.pem");
        SmtpPeer peer(options);
        ASSERT_TRUE(peer.running());
        const std::string out = runClient(
            peer, std::string("context = ssl.create_default_context(cafile='") + dir.file("cert.pem") +
                      "')\ncontext.check_hostname = False\n" +
                      (implicit ? "s = smtplib.SMTP_SSL('127.0.0.1', port, context=context)\ns.ehlo('c')\n"
                                : "s = smtplib.SMTP('127.0.0.1', port)\ns.ehlo('c')\n"
                                  "print(s.starttls(context=context)[0])\ns.ehlo('c')\n") +
                      "print(s.sock.version())\ns.sendmail('a@x', ['b@y'], b'x\\r\\n')\ns.quit()\n");
        // version() gives a string such as "TLSv1.3", so matching "TLSv1." accepts either TLS 1.2
        // or 1.3.
        EXPECT_NE(out.find("TLSv1."), std::string::npos) << out;
        if (!implicit) {
            // starttls() returns (220, text); printing its [0] puts "220" on a line of its own.
            EXPECT_NE(out.find("220\n"), std::string::npos) << out;
        }
        ASSERT_TRUE(peer.waitForMessages(1));
        EXPECT_EQ(peer.messages().at(0).data, "x\r\n");
    }
}
