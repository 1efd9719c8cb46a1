// Shared by the TLS client channel tests: a TlsClient that records what it raises, the fixture PKI with its
// root in the current user's ROOT store of a private VELMORA_HOME (the system bundle switched off), and real
// TLS servers on loopback, each stopped by process id: `openssl s_server` (its standard input a pipe, so a
// test can type its commands) and tls_script_server.py (Python's ssl module, scripted per case).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "components/runtime/module.h"
#include "components/security/tls_client.h"
#include "platform/win32/crypt.h"
#include "platform/win32/crypt_chain.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/free_port.h"
#include "tests/support/scoped_home.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_pki.h"
#include "tests/support/trusted_root.h"

namespace tlsclienttest {

namespace dc = dorvane::components;

// Records every hook as one line: "status <code> <text>", "ssl <text>", "error <code> <text>", "connected
// <code>", "disconnected <code>", "auth <subject>|<issuer>|<status>|<accept in>", "ready"; the data as it
// arrives. authAnswer, when not -1, is written into the accept flag of the server-certificate event.
class ChannelClient : public dc::TlsClient {
  public:
    ChannelClient() {
        // setModule comes before initialise(), and the module it binds is the one
        // TlsClientTest::SetUp starts with staticInit, so a ChannelClient is built inside a test
        // body rather than as a fixture member.
        setModule(&dc::module(dc::ComponentKind::HTMLMailerS));
        initialise();
        setTimeout(20);
    }
    // One entry per hook in the order the hooks fire; logged, count and dump read it line by line.
    std::vector<std::string> log;
    // Each complete piece is followed by a newline and partial pieces are joined without one, so
    // complete pieces "a" and "b" give "a\nb\n".
    std::string data;
    std::vector<std::string> certificateTexts;  // of every server-certificate event
    // With -1 the accept flag keeps the value the component proposed; any other value overwrites
    // it.
    int32_t authAnswer = -1;
    // Called only for complete pieces, with the piece as received and without the newline added to
    // `data`.
    std::function<void(const std::string&)> onLine;
    // open waits until this becomes positive; connectedCode keeps the code of the latest connected
    // event.
    int connectedEvents = 0;
    int32_t connectedCode = 0;

    // Connects to 127.0.0.1 or a named host in TLS mode and waits for the connected event.
    bool open(int port, const char* host = "127.0.0.1") {
        setRemoteHost(host);
        setRemotePort(port);
        // TLS mode is set before connect; if it is refused, open returns false without logging
        // anything.
        if (setSslMode(true) != 0) return false;
        const int32_t rc = connect(true);
        if (rc != 0) {
            // Uses a "connect" prefix that no hook produces, so a refused connect call can be told
            // apart from an error event.
            log.push_back("connect " + std::to_string(rc) + " " + lastErrorText());
            return false;
        }
        // True only means a connected event arrived within 15 seconds; its code may still report a
        // failure, so tests read connectedCode.
        return pump([&] { return connectedEvents > 0; });
    }
    bool pump(const std::function<bool()>& done, int ms = 15000) {
        // done is checked before each doEvents call, so a condition that already holds returns
        // true without processing events; false means the deadline passed with done still false.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            doEvents();
        }
        return true;
    }
    int32_t sendText(const std::string& text) { return send(text.data(), int32_t(text.size())); }
    bool logged(const std::string& prefix) const {
        for (const auto& line : log)
            if (line.rfind(prefix, 0) == 0) return true;
        return false;
    }
    size_t count(const std::string& prefix) const {
        size_t n = 0;
        // Adds the bool result, so each line starting with the prefix counts once.
        for (const auto& line : log) n += line.rfind(prefix, 0) == 0;
        return n;
    }
    std::string dump() const {
        std::string out;
        for (const auto& line : log) out += line + "\n";
        return out;
    }
    int32_t set(const char* text) {
        // The answer text from configure is discarded; only its return code reaches the caller.
        dc::ConfigRequest r;
        r.parse(text, false);
        const char* answer = nullptr;
        return configure(r, &answer);
    }

  protected:
    int32_t onConnected(int32_t code) noexcept override {
        ++connectedEvents;
        connectedCode = code;
        log.push_back("connected " + std::to_string(code));
        return 0;
    }
    int32_t onDisconnected(int32_t code) noexcept override {
        log.push_back("disconnected " + std::to_string(code));
        return 0;
    }
    int32_t onDataIn(const char* bytes, int32_t length, bool complete) noexcept override {
        // Built from the length, so embedded zero bytes are kept and no terminator is needed.
        const std::string piece(bytes, size_t(length));
        data += piece + (complete ? "\n" : "");
        if (complete && onLine) onLine(piece);
        return 0;
    }
    int32_t onError(int32_t code, const char* text) noexcept override {
        log.push_back("error " + std::to_string(code) + " " + text);
        return 0;
    }
    int32_t onReadyToSend() noexcept override {
        log.push_back("ready");
        return 0;
    }
    int32_t onStatus(const char* text, int32_t code) noexcept override {
        log.push_back("status " + std::to_string(code) + " " + text);
        return 0;
    }
    int32_t fireSslStatus(const char* text) noexcept override {
        log.push_back(std::string("ssl ") + text);
        return 0;
    }
    int32_t fireSslServerAuthentication(const char* certificate, int32_t length, const char* subject,
                                        const char* issuer, const char* status,
                                        int32_t* accept) noexcept override {
        // Stored with its length so binary certificate bytes are not cut at a zero byte.
        certificateTexts.emplace_back(certificate, size_t(length));
        log.push_back(std::string("auth ") + subject + "|" + issuer + "|" + status + "|" +
                      std::to_string(*accept));
        if (authAnswer != -1) *accept = authAnswer;
        return 0;
    }
};

// A server process whose standard input is a pipe; its output goes to files in `dir`.
class ServerProcess {
  public:
    ServerProcess(const std::vector<std::string>& args, const std::string& dir) : dir_(dir) {
        int fds[2];
        // If the pipe fails, pid_ and input_ stay -1, so alive() and type() return false.
        if (::pipe(fds) != 0) return;
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's standard input becomes the pipe's read end, and its copy of the write end is
        // closed so only the parent can write.
        posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
        posix_spawn_file_actions_addopen(&actions, 1, (dir + "/server.out").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, (dir + "/server.err").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // posix_spawn does not search PATH, so the first argument must be a full path, as the
        // callers give.
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[0]);
        input_ = fds[1];
    }
    ~ServerProcess() { stop(); }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;
    void stop() {
        // Input is closed before SIGTERM, and both fields are reset, so a second call (from the
        // destructor after an explicit stop) does nothing.
        if (input_ >= 0) ::close(input_);
        input_ = -1;
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            velmora_test::waitExit(pid_, 10);
            pid_ = -1;
        }
    }
    bool type(const std::string& text) {
        // A short write counts as failure: the whole text must go out in one write call.
        return input_ >= 0 && ::write(input_, text.data(), text.size()) == ssize_t(text.size());
    }
    // waitpid with WNOHANG returns 0 while the child still runs; once it has exited, this call
    // reaps it.
    bool alive() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
    // Standard output first, then standard error, each read from its file in dir_.
    std::string output() const { return read("server.out") + read("server.err"); }
    std::string read(const std::string& name) const { return velmora_test::readFile(dir_ + "/" + name); }
    pid_t pid() const { return pid_; }

  private:
    std::string dir_;
    pid_t pid_ = -1;
    int input_ = -1;
};

// `openssl s_server` on a free loopback port with a certificate of the fixture PKI and extra options.
class OpensslServer {
  public:
    OpensslServer(const velmora_test::TestPki& pki, const std::string& leaf, const std::string& chain,
                  const std::vector<std::string>& options) {
        // Up to five tries, each on a fresh port; a try counts only if the server printed "ACCEPT"
        // and is still running, so a server that exits because its port was taken leads to another
        // try.
        for (int attempt = 0; attempt < 5 && port_ < 0; ++attempt) {
            const int port = velmora_test::freeTcpPortOutsideEphemeralRange();
            std::vector<std::string> args = {"/usr/bin/openssl",
                                             "s_server",
                                             "-accept",
                                             "127.0.0.1:" + std::to_string(port),
                                             "-cert",
                                             pki.pem(leaf),
                                             "-key",
                                             pki.key(leaf),
                                             "-naccept",
                                             "1"};
            // -cert_chain adds the named certificate after the leaf in what the server sends.
            if (!chain.empty()) args.insert(args.end(), {"-cert_chain", pki.pem(chain)});
            // Caller options come last, after the certificate and key arguments.
            args.insert(args.end(), options.begin(), options.end());
            // Replacing process_ destroys the previous try's ServerProcess, which stops it; every
            // try writes to the same truncated files.
            process_ = std::make_unique<ServerProcess>(args, dir_.path().string());
            if (velmora_test::waitFor(
                    [&] {
                        return process_->output().find("ACCEPT") != std::string::npos || !process_->alive();
                    },
                    20) &&
                process_->alive())
                port_ = port;
        }
        // After five failed tries port() stays -1 and the last try's output is reported.
        if (port_ < 0) ADD_FAILURE() << "openssl s_server did not start: " << process_->output();
    }
    int port() const { return port_; }
    ServerProcess& process() { return *process_; }
    std::string output() const { return process_->output(); }
    bool saw(const std::string& text, int seconds = 10) const {
        // Polls the combined output until the text appears or the given time runs out.
        return velmora_test::waitFor([&] { return output().find(text) != std::string::npos; }, seconds);
    }

  private:
    velmora_test::TempDir dir_;
    std::unique_ptr<ServerProcess> process_;
    int port_ = -1;
};

// tls_script_server.py with one scenario, the certificate (and chain) given as one PEM file.
class ScriptServer {
  public:
    ScriptServer(const std::string& scenario, const std::string& certFile, const std::string& keyFile,
                 int step = 1) {
        const std::string script = velmora_test::sourcePath("tests/components/security/tls_script_server.py");
        process_ = std::make_unique<ServerProcess>(
            std::vector<std::string>{"/usr/bin/python3", script, "--folder", dir_.path().string(),
                                     "--scenario", scenario, "--cert", certFile, "--key", keyFile, "--step",
                                     std::to_string(step)},
            dir_.path().string());
        // Extraction succeeds only once an integer can be read from the "port" file, so a missing
        // or empty file is retried; on timeout port() stays 0.
        if (!velmora_test::waitFor([&] { return bool(std::ifstream(dir_.file("port")) >> port_); }, 30))
            ADD_FAILURE() << "the scripted server did not start: " << process_->output();
    }
    int port() const { return port_; }
    std::string file(const std::string& name) const { return velmora_test::readFile(dir_.file(name)); }
    bool has(const std::string& name, int seconds = 10) const {
        // Polls until the named file in the script's folder can be opened.
        return velmora_test::waitFor([&] { return std::ifstream(dir_.file(name)).good(); }, seconds);
    }
    // Adds the script's "errors" file to the process output for failure messages.
    std::string output() const { return process_->output() + file("errors"); }

  private:
    velmora_test::TempDir dir_;
    std::unique_ptr<ServerProcess> process_;
    int port_ = 0;
};

using velmora_test::readFile;

// The leaf and the intermediate in one PEM file in `dir` (what a server sends), with the leaf's key beside in
// the PKI's folder.
inline std::string chainFile(const velmora_test::TempDir& dir, const velmora_test::TestPki& pki,
                             const std::string& leaf) {
    const std::string out = dir.file(leaf + "-chain.pem");
    // Leaf first, then "inter", the order a server sends; the matching key is still pki.key(leaf).
    std::ofstream(out) << readFile(pki.pem(leaf)) << readFile(pki.pem("inter"));
    return out;
}

class TlsClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // staticInit runs before any ChannelClient is built in the test body, and
        // trustOnlyFixtureRoot leaves the fixture root as the only trusted root.
        ASSERT_TRUE(pki_.ok()) << pki_.log();
        dc::staticInit(dc::module(dc::ComponentKind::HTMLMailerS), nullptr);
        ASSERT_TRUE(velmora_test::trustOnlyFixtureRoot(pki_));
    }
    void TearDown() override {
        // Re-enables the system trust bundle that SetUp switched off, then shuts the module down.
        win32::testing::setSystemTrustBundleEnabled(true);
        dc::staticDestroy(dc::module(dc::ComponentKind::HTMLMailerS));
    }
    std::string chainFile(const std::string& leaf) { return tlsclienttest::chainFile(dir_, pki_, leaf); }

    // Declared first so the private home exists before dir_ and pki_, and is removed after them;
    // pki_ follows dir_ because it is built from dir_.path().
    velmora_test::ScopedHome home_;
    velmora_test::TempDir dir_;
    velmora_test::TestPki pki_{dir_.path().string()};
};

}  // namespace tlsclienttest
