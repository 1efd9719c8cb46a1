#pragma once
// A real SMTP server for one test: tests/support/smtp_peer.py (Debian's aiosmtpd) in the foreground on a free
// loopback port, recording into the test's own temporary folder: each message's envelope and raw DATA bytes,
// every command line it read, every AUTH outcome, every connection. Options choose the credentials, STARTTLS
// or implicit TLS with a given certificate (optionally TLS 1.0 and 1.1 only), replies that refuse chosen
// commands or recipients (optionally only while a file exists), a refusal of mails with DATA lines over
// SMTP's limit, a server that never answers a message's DATA, one whose replies come late, a certificate the
// system's security level refuses (a key too small, a SHA-1 signature), one slow to take a message, another
// loopback address and a given port (several servers on one port), AUTH mechanisms it does not offer, and the
// environment of the GSSAPI and NTLM acceptors (a realm of tests/support/kdc.h, an NTLM user file). The
// constructor returns once the server listens (a test failure is added when it does not); the destructor
// stops it by its process id, so a failing test stops it too.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace velmora_test {

struct SmtpPeerOptions {
    std::string user = "user";
    std::string password = "secret";
    std::string token = "token";           // the bearer token XOAUTH2 accepts
    std::vector<std::string> authExclude;  // AUTH mechanisms neither offered nor taken ("LOGIN", ...)
    bool starttls = false;
    bool implicitTls = false;
    std::string certFile;  // PEM, for either TLS mode
    std::string keyFile;
    bool tls11Only = false;                     // the TLS modes speak TLS 1.0 and 1.1 only
    std::vector<std::string> refuse;            // "COMMAND=reply line", e.g. "EHLO=500 no"
    std::vector<std::string> refuseRecipients;  // "address=reply line"
    bool record = true;                         // false: count the messages only
    std::vector<std::string> environment;       // extra entries ("KRB5_KTNAME=...", "NTLM_USER_FILE=...")
    bool wrongBindings = false;                 // the acceptors expect bindings of another channel
    bool strictLines = false;                   // refuse a mail with a DATA line over 1001 octets with CRLF
    std::string refusalsWhile;                  // refuse and refuseRecipients only while this file exists
    bool stallAfterData = false;                // never answer a message's DATA ("STALL" in commands())
    bool allowWeakCertificate = false;          // serve a certificate the system's security level refuses
    // A slow but working server: every command's reply, and the reply to a message's data, this many seconds
    // late ("KEPT" in commands() once a message is kept, before its reply).
    double replyDelay = 0;
    // A server slow to take a message: only the reply to a message's data comes this many seconds late
    // ("KEPT" in commands() once the message is kept, before its reply).
    double dataDelay = 0;
    // Where it listens: a loopback address and a port (0: a free one).
    std::string address = "127.0.0.1";
    int port = 0;
};

struct RecordedMessage {
    std::string mailFrom;
    std::vector<std::string> recipients;
    std::vector<std::string> recipientOptions;  // one entry per recipient with options
    std::string data;                           // the DATA bytes, transparency dots removed
    std::string file;                           // where the bytes are, for Python's email package
};

class SmtpPeer {
  public:
    explicit SmtpPeer(SmtpPeerOptions options = {}) {
        const std::string script = supportScript("smtp_peer.py");
        std::vector<std::string> args = {"/usr/bin/python3", script,       "--folder",   dir_.path().string(),
                                         "--user",           options.user, "--password", options.password,
                                         "--token",          options.token};
        for (const auto& m : options.authExclude) args.insert(args.end(), {"--auth-exclude", m});
        if (options.starttls) args.push_back("--starttls");
        if (options.implicitTls) args.push_back("--implicit-tls");
        if (!options.certFile.empty()) args.insert(args.end(), {"--cert", options.certFile});
        if (!options.keyFile.empty()) args.insert(args.end(), {"--key", options.keyFile});
        if (options.tls11Only) args.insert(args.end(), {"--tls-max", "1.1"});
        for (const auto& r : options.refuse) args.insert(args.end(), {"--refuse", r});
        for (const auto& r : options.refuseRecipients) args.insert(args.end(), {"--refuse-rcpt", r});
        if (!options.record) args.push_back("--no-record");
        if (options.wrongBindings) args.push_back("--wrong-bindings");
        if (options.strictLines) args.push_back("--strict-lines");
        if (!options.refusalsWhile.empty())
            args.insert(args.end(), {"--refusals-while", options.refusalsWhile});
        if (options.stallAfterData) args.push_back("--stall-after-data");
        if (options.allowWeakCertificate) args.push_back("--allow-weak-certificate");
        if (options.replyDelay > 0)
            args.insert(args.end(), {"--reply-delay", std::to_string(options.replyDelay)});
        if (options.dataDelay > 0)
            args.insert(args.end(), {"--data-delay", std::to_string(options.dataDelay)});
        if (options.address != "127.0.0.1") args.insert(args.end(), {"--address", options.address});
        if (options.port != 0) args.insert(args.end(), {"--port", std::to_string(options.port)});
        pid_ = spawn(args, options.environment, dir_.file("peer.out"), dir_.file("peer.err"));
        const bool listening = waitWhileRunning(
            pid_,
            [&] {
                std::ifstream in(dir_.file("port"));
                return bool(in >> port_);
            },
            30);
        if (!listening) {
            ADD_FAILURE() << "the SMTP peer did not start (is python3-aiosmtpd installed?): "
                          << read("peer.err");
            stop();
        }
    }
    ~SmtpPeer() { stop(); }
    SmtpPeer(const SmtpPeer&) = delete;
    SmtpPeer& operator=(const SmtpPeer&) = delete;

    bool running() const { return pid_ > 0; }
    uint16_t port() const { return uint16_t(port_); }
    const TempDir& folder() const { return dir_; }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        if (waitExit(pid_, 10) < 0) ADD_FAILURE() << "the SMTP peer had to be killed";
        pid_ = -1;
    }

    // Messages accepted so far (also when not recorded).
    int messageCount() const {
        int n = 0;
        std::ifstream(dir_.file("count")) >> n;
        return n;
    }
    bool waitForMessages(int n, int seconds = 30) const {
        return waitFor([&] { return messageCount() >= n; }, seconds);
    }
    std::vector<RecordedMessage> messages() const {
        std::vector<RecordedMessage> out;
        for (int n = 1; n <= messageCount(); ++n) {
            RecordedMessage m;
            m.file = dir_.file(std::to_string(n) + ".eml");
            m.data = read(std::to_string(n) + ".eml");
            std::istringstream envelope(read(std::to_string(n) + ".envelope"));
            for (std::string line; std::getline(envelope, line);) {
                if (line.rfind("MAIL ", 0) == 0) m.mailFrom = line.substr(5);
                if (line.rfind("RCPT ", 0) == 0) m.recipients.push_back(line.substr(5));
                if (line.rfind("RCPT-OPTIONS ", 0) == 0) m.recipientOptions.push_back(line.substr(13));
            }
            out.push_back(std::move(m));
        }
        return out;
    }
    // Every command line the server read, as "VERB argument" (the verb in capitals), in order.
    std::vector<std::string> commands() const { return lines("commands.log"); }
    // Connections the server accepted so far.
    int connectionCount() const { return int(lines("connections.log").size()); }
    // "MECHANISM ok" or "MECHANISM fail" per AUTH exchange that reached a verdict.
    std::vector<std::string> authResults() const { return lines("auth.log"); }

  private:
    std::string read(const std::string& name) const { return readFile(dir_.file(name)); }
    std::vector<std::string> lines(const std::string& name) const {
        std::vector<std::string> out;
        std::istringstream in(read(name));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    TempDir dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace velmora_test
