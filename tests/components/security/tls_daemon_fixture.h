// Shared by the TLS daemon tests: IPDaemonS driven through its exported interface as the collector's listener
// drives it, with a server certificate in a PFX file made by `openssl pkcs12 -export` in the test's own
// folder, and real TLS peers (Python's ssl module, `openssl s_client`, `gnutls-cli`) started on loopback and
// stopped by process id. The daemon is pumped on the test's thread while a peer runs.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "components/api/ipdaemon.h"
#include "components/runtime/module.h"
#include "tests/support/source_dir.h"
#include "tests/support/wait.h"
#include "tests/win32/crypt_certs_fixture.h"

namespace tlsdaemontest {

using dorvane::components::api::IPDaemonConnectedEventParams;
using dorvane::components::api::IPDaemonDataInEventParams;
using dorvane::components::api::IPDaemonDisconnectedEventParams;
using dorvane::components::api::IPDaemonErrorEventParams;
using dorvane::components::api::IPDaemonReadyToSendEventParams;
using dorvane::components::api::IPDaemonSClientCertificateEventParams;
using dorvane::components::api::IPDaemonSSSLStatusEventParams;

inline constexpr int kStartMode = 29;

inline bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Records every event as one line ("status 1 Socket connection established.", "connected 1 0 OK", "error 1
// 276 ...", "disconnected 1 0", "cert 1 subject|issuer|status|accept", "ready 1") and the data of each
// connection. Without a handler of its own, DataIn is echoed with SendBytes.
struct TlsDaemon : dorvane::components::api::IPDaemonS {
    std::vector<std::string> log;
    std::map<int32_t, std::string> received;
    std::vector<std::string> pieces;  // "text" for a piece that ended at the EOL, "text~" for a partial one
    std::function<void(int32_t, const std::string&)> onData;
    std::function<void(int32_t, const std::string&)> onStatus;
    std::function<void(int32_t)> onConnected;
    std::function<void(int32_t)> onReady;
    int32_t certAccept = -1;  // written into Accept of ClientCertificate when not -1
    bool echo = true;

    int32_t FireConnected(IPDaemonConnectedEventParams* e) override {
        log.push_back("connected " + std::to_string(e->ConnectionId) + " " + std::to_string(e->StatusCode) +
                      " " + e->Description);
        if (onConnected) onConnected(e->ConnectionId);
        return 0;
    }
    int32_t FireDataIn(IPDaemonDataInEventParams* e) override {
        const std::string text(e->Text, size_t(e->lenText));
        received[e->ConnectionId] += text;
        pieces.push_back(text + (e->EOL ? "" : "~"));
        if (onData) {
            onData(e->ConnectionId, text);
        } else if (echo) {
            sendBytes(e->ConnectionId, e->Text, e->lenText);
            if (e->EOL) sendBytes(e->ConnectionId, "\r\n", 2);
        }
        return 0;
    }
    int32_t FireDisconnected(IPDaemonDisconnectedEventParams* e) override {
        log.push_back("disconnected " + std::to_string(e->ConnectionId) + " " +
                      std::to_string(e->StatusCode));
        return 0;
    }
    int32_t FireError(IPDaemonErrorEventParams* e) override {
        log.push_back("error " + std::to_string(e->ConnectionId) + " " + std::to_string(e->ErrorCode) + " " +
                      e->Description);
        return 0;
    }
    int32_t FireReadyToSend(IPDaemonReadyToSendEventParams* e) override {
        log.push_back("ready " + std::to_string(e->ConnectionId));
        if (onReady) onReady(e->ConnectionId);
        return 0;
    }
    int32_t FireSSLStatus(IPDaemonSSSLStatusEventParams* e) override {
        log.push_back("status " + std::to_string(e->ConnectionId) + " " + e->Message);
        if (onStatus) onStatus(e->ConnectionId, e->Message);
        return 0;
    }
    int32_t FireClientCertificate(IPDaemonSClientCertificateEventParams* e) override {
        log.push_back("cert " + std::to_string(e->ConnectionId) + " " + e->CertSubject + "|" + e->CertIssuer +
                      "|" + e->Status + "|" + std::to_string(e->Accept));
        if (certAccept != -1) e->Accept = certAccept;
        return 0;
    }

    // The lines of the log that start with `prefix`.
    std::vector<std::string> linesStarting(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& line : log)
            if (line.rfind(prefix, 0) == 0) out.push_back(line);
        return out;
    }
    bool logged(const std::string& prefix) const { return !linesStarting(prefix).empty(); }
};

// A peer process: started, then run to its end while the daemon is pumped.
struct Peer {
    pid_t pid = -1;
    std::string out, err;
    bool finished = false;
    int status = 0;
    bool running() {
        if (finished || pid <= 0) return false;
        if (::waitpid(pid, &status, WNOHANG) == pid) finished = true;
        return !finished;
    }
    void stop() {
        if (pid > 0 && running()) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            finished = true;
        }
    }
    ~Peer() { stop(); }
};

// Ends the test program when what it guards has not finished within `seconds` of real time: a call of
// the daemon that never returns (a send that spins) would otherwise hold the test, and the peers it
// started, until ctest's own limit. The watched peers are killed first, and the message says what hung.
class HangGuard {
  public:
    HangGuard(std::string what, int seconds)
        : thread_([this, what = std::move(what), seconds] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (changed_.wait_for(lock, std::chrono::seconds(seconds), [&] { return done_; })) return;
              for (pid_t pid : peers_) ::kill(pid, SIGKILL);
              std::fprintf(stderr, "FAILED: %s did not finish within %d s (the test program ends here)\n",
                           what.c_str(), seconds);
              std::fflush(stderr);
              std::_Exit(1);
          }) {}
    ~HangGuard() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    HangGuard(const HangGuard&) = delete;
    HangGuard& operator=(const HangGuard&) = delete;
    void watch(const Peer& peer) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (peer.pid > 0) peers_.push_back(peer.pid);
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    std::vector<pid_t> peers_;
    std::thread thread_;  // last: it starts once the members above exist
};

class TlsDaemonTest : public certtest::CertTest {
  protected:
    void SetUp() override {
        dorvane::components::staticInit(module(), nullptr);
        server_ = makeCertificate("server", "/O=Velmora/CN=collector.test", "rsa:2048");
        pfxPath_ = file("server.pfx");
        certtest::writeBytes(pfxPath_, makePfx(server_, {}, "pfx secret"));
    }
    void TearDown() override { dorvane::components::staticDestroy(module()); }
    static dorvane::components::Module& module() {
        return dorvane::components::module(dorvane::components::ComponentKind::IPDaemonS);
    }

    // The certificate as the collector's listener sets it (PFX file, its password, the first certificate).
    void setCertificate(TlsDaemon& d, const std::string& path, const std::string& password) {
        ASSERT_EQ(d.setInt(27, 0, 2), 0);
        ASSERT_EQ(d.setBytes(25, 0, path.data(), int32_t(path.size())), 0) << d.lastError();
        ASSERT_EQ(d.setBytes(26, 0, password.c_str(), 0), 0);
        ASSERT_EQ(d.setBytes(28, 0, "*", 0), 0) << d.lastError();
    }
    // The listener's settings with start mode `mode`, DefaultEOL "\r\n", listening on a free port.
    void listen(TlsDaemon& d, int32_t mode = 1) {
        ASSERT_NE(d.object(), nullptr);
        setCertificate(d, pfxPath_, "pfx secret");
        ASSERT_EQ(d.setInt(kStartMode, 0, mode), 0);
        ASSERT_EQ(d.config("SSLEnabledProtocols=4032"), 0);
        ASSERT_EQ(d.setBytes(14, 0, "\r\n", 2), 0);
        ASSERT_EQ(d.setLocalPort(0), 0);
        ASSERT_EQ(d.setListening(true), 0) << d.lastError();
        port_ = d.localPort();
    }

    Peer start(std::vector<std::string> args) {
        Peer p;
        const std::string name = "peer" + std::to_string(++peers_);
        p.out = file(name + ".out");
        p.err = file(name + ".err");
        p.pid = velmora_test::spawn(args, {}, p.out, p.err);
        EXPECT_GT(p.pid, 0);
        return p;
    }
    Peer python(std::vector<std::string> args) {
        std::string script = velmora_test::sourcePath("tests/components/security/tls_peer.py");
        args.insert(args.begin(), {"/usr/bin/python3", script});
        return start(args);
    }
    // Pumps the daemon until the peer ends (killed after `seconds`); the peer's output.
    std::string finish(TlsDaemon& d, Peer& p, int seconds = 40) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (p.running()) {
            d.doEvents();
            if (std::chrono::steady_clock::now() > end) {
                ADD_FAILURE() << "peer did not end: " << certtest::readFile(p.err);
                p.stop();
            }
        }
        for (int i = 0; i < 20; ++i) d.doEvents();
        return certtest::readFile(p.out) + certtest::readFile(p.err);
    }
    // Pumps until `condition` holds (false after `seconds`).
    bool pumpUntil(TlsDaemon& d, const std::function<bool()>& condition, int seconds = 30) {
        return velmora_test::pumpUntil([&] { d.doEvents(); }, condition, seconds * 1000);
    }
    std::string portText() const { return std::to_string(port_); }

    certtest::Made server_;
    std::string pfxPath_;
    int32_t port_ = 0;
    int peers_ = 0;
};

}  // namespace tlsdaemontest
