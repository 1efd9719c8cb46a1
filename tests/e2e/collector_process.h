// The collector as a process for the end-to-end tests: vl_collector_svc started with its own VELMORA_HOME
// (in a TempDir) and registry, its event log, debug log and text-file output read back, velmora-reg and
// vl_agent run against it; every process is stopped by its id, also when the test fails. Needs
// VL_COLLECTOR_SVC_PATH, VELMORA_REG_PATH and VL_AGENT_PATH.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/free_port.h"
#include "tests/support/hex_text.h"
#include "tests/support/loopback_crowd.h"
#include "tests/support/temp_dir.h"

namespace velmora_e2e {

using velmora_test::spawn;
using velmora_test::waitExit;
using velmora_test::waitFor;

constexpr const char* kTextAction = "1e0c0a10-0000-4000-8000-0000000000a1";
constexpr const char* kSyslogAction = "1e0c0a10-0000-4000-8000-0000000000a2";

using velmora_test::readFile;

inline bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

inline size_t countOf(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

using velmora_test::bindLoopback;

// A TCP port where nothing listens for as long as the object lives: it stays bound, without listening, so
// that no test running beside this one can take it and accept what is sent there.
class RefusingTcpPort {
  public:
    RefusingTcpPort() { fd_ = bindLoopback(SOCK_STREAM, port_); }
    ~RefusingTcpPort() { ::close(fd_); }
    int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
};

// A DWORD as a .reg file writes it: eight hexadecimal digits.
inline std::string regDword(int value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", unsigned(value));
    return text;
}

// The bytes as lower-case hex digits (the Python agent's "send:" steps).
inline std::string hex(const std::string& bytes) { return velmora_test::hexOf(bytes); }

using velmora_test::connectTo;

// The syslog receiver: a UDP socket on 127.0.0.1 collecting every datagram.
class UdpReceiver {
  public:
    UdpReceiver() { fd_ = bindLoopback(SOCK_DGRAM, port_); }
    ~UdpReceiver() { ::close(fd_); }
    int port() const { return port_; }
    const std::vector<std::string>& messages() {
        char buffer[65536];
        for (ssize_t n; (n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
            messages_.emplace_back(buffer, size_t(n));
        return messages_;
    }

  private:
    int fd_ = -1;
    int port_ = 0;
    std::vector<std::string> messages_;
};

// A process started for the test and stopped by its id when the object goes, also when the test fails.
class Peer {
  public:
    explicit Peer(pid_t pid) : pid_(pid) {}
    ~Peer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    // Its exit code, once it ended.
    int wait() {
        const int code = waitExit(pid_);
        pid_ = -1;
        return code;
    }

  private:
    pid_t pid_;
};

// The last `count` lines of `text`, each ending with a line break.
inline std::string lastLines(const std::string& text, size_t count) {
    size_t start = text.size();
    if (start > 0 && text[start - 1] == '\n') --start;  // the last line's own end
    for (size_t lines = 0; start > 0; --start)
        if (text[start - 1] == '\n' && ++lines == count) break;
    const std::string tail = text.substr(start);
    return tail.empty() || tail.back() == '\n' ? tail : tail + "\n";
}

class CollectorProcess : public ::testing::Test {
  protected:
    // A failed test's collector is stopped as an administrator stops it, so that its logs are whole (killed
    // when it does not stop in time), and what it logged follows the failure; another test's is killed.
    void TearDown() override {
        const bool failed = HasFailure();
        if (pid_ > 0) {
            ::kill(pid_, failed ? SIGINT : SIGKILL);
            waitExit(pid_, 30);
            pid_ = -1;
        }
        if (failed) std::fputs(collectorRecord().c_str(), stderr);
    }
    // What the collector logged: its event log and debug log (their last lines) and its output.
    std::string collectorRecord() const {
        constexpr size_t kLines = 200;
        std::string out =
            "\n==== what the collector logged (the last " + std::to_string(kLines) + " lines of each)\n";
        for (const auto& [title, path] :
             {std::pair<std::string, std::string>{"event log", home() + "/eventlog/Application.jsonl"},
              {"debug log", home() + "/logs/vl_collector_svc_1.log"},
              {"standard output", dir_.file("stdout")},
              {"standard error", dir_.file("stderr")}})
            out += "---- " + title + " " + path + "\n" + lastLines(readFile(path), kLines);
        return out + "==== end of the collector's record\n";
    }
    std::string home() const { return dir_.file(homeName_); }
    std::string eventLog() const { return readFile(home() + "/eventlog/Application.jsonl"); }
    // The event-log lines of event `id`, in order.
    std::vector<std::string> eventLines(int id) const {
        std::vector<std::string> lines;
        std::istringstream in(eventLog());
        const std::string needle = "\"id\":" + std::to_string(id) + ",";
        for (std::string line; std::getline(in, line);)
            if (contains(line, needle)) lines.push_back(line);
        return lines;
    }
    std::string debugLog() const { return readFile(home() + "/logs/vl_collector_svc_1.log"); }
    std::string textFile() const { return readFile(home() + "/out/events.txt"); }

    int reg(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {VELMORA_REG_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        const pid_t pid = spawn(argv, {"VELMORA_HOME=" + home()}, dir_.file("reg.out"), dir_.file("reg.err"));
        return pid > 0 ? waitExit(pid) : -1;
    }
    void importReg(const std::string& body) {
        const std::string file = dir_.file("fixture.reg");
        std::ofstream(file, std::ios::binary) << "Windows Registry Editor Version 5.00\n\n" << body;
        ASSERT_EQ(reg({"import", file}), 0) << readFile(dir_.file("reg.err"));
    }
    void startCollector() {
        startCollector([this] { return countOf(eventLog(), "\"id\":112") >= 1; });
    }
    // Starts the collector and waits up to `seconds` until `started` holds (the listener listens: event 112,
    // or what the test watches instead, which may end the wait on a condition of its own).
    void startCollector(const std::function<bool()>& started, int seconds = 30) {
        // The port was free when the test picked it; should anything bind it before the collector does, the
        // listener says so (111) and the test starts the collector afresh on another free port.
        for (int attempt = 0; attempt < 5; ++attempt) {
            pid_ = spawn({VL_COLLECTOR_SVC_PATH, "--nodaemon"},
                         {"VELMORA_HOME=" + homeVariable_.value_or(home())}, dir_.file("stdout"),
                         dir_.file("stderr"), workingDirectory_);
            ASSERT_GT(pid_, 0);
            ASSERT_TRUE(waitFor([&] { return countOf(eventLog(), "\"id\":111") >= 1 || started(); }, seconds))
                << readFile(dir_.file("stdout"));
            if (countOf(eventLog(), "\"id\":111") == 0) return;
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
            std::filesystem::remove_all(home() + "/eventlog");
            std::filesystem::remove_all(home() + "/logs");
            port_ = velmora_test::freeTcpPortOutsideEphemeralRange();
            ASSERT_EQ(reg({"add", kCollector, "/v", portValue_, "/t", "REG_DWORD", "/d",
                           std::to_string(port_), "/f"}),
                      0);
        }
        FAIL() << "no free port could be bound";
    }
    int stopCollector() {
        if (pid_ <= 0) return -1;  // none runs (a failed start): kill(-1) would reach every process
        ::kill(pid_, SIGINT);
        const int code = waitExit(pid_);
        pid_ = -1;
        return code;
    }
    int agent(const std::vector<std::string>& extra) {
        std::vector<std::string> argv = {VL_AGENT_PATH, "--connect", "127.0.0.1:" + std::to_string(port_)};
        argv.insert(argv.end(), extra.begin(), extra.end());
        const pid_t pid =
            spawn(argv, {"VELMORA_HOME=" + home()}, dir_.file("agent.out"), dir_.file("agent.err"));
        return pid > 0 ? waitExit(pid) : -1;
    }
    // The packaged defaults, the clear-text listener on a free port (port_; the TLS listener off), and
    // `sections` of a .reg file.
    void configurePlainListener(const std::string& sections) {
        ASSERT_EQ(reg({"import", std::string(VELMORA_SOURCE_DIR) + "/packaging/default.reg"}), 0)
            << readFile(dir_.file("reg.err"));
        port_ = velmora_test::freeTcpPortOutsideEphemeralRange();
        importReg(
            "[HKEY_LOCAL_MACHINE\\Software\\dorvanesoft\\velmora\\collector]\n"
            "\"plain_enable\"=dword:00000001\n\"plain_port\"=dword:" +
            regDword(port_) + "\n\"secure_enable\"=dword:00000000\n\n" + sections);
    }
    // The collector's certificate as an administrator takes it (README), from the TLS listener on port_.
    void takeCertificate() {
        pem_ = dir_.file("collector.pem");
        const pid_t pid = spawn({"/bin/sh", "-c",
                                 "openssl s_client -connect 127.0.0.1:" + std::to_string(port_) +
                                     " </dev/null 2>/dev/null | openssl x509 > " + pem_},
                                {}, dir_.file("openssl.out"), dir_.file("openssl.err"));
        ASSERT_EQ(pid > 0 ? waitExit(pid) : -1, 0) << readFile(dir_.file("openssl.err"));
        ASSERT_TRUE(contains(readFile(pem_), "BEGIN CERTIFICATE"));
    }
    // The packaged defaults and the TLS listener alone on a free port (tests/e2e/fixtures/tls_listener.reg:
    // security level 0, a text-file action writing to out/events.txt).
    void configureTlsListenerHome() {
        portValue_ = "secure_port";
        std::filesystem::create_directories(home() + "/out");
        ASSERT_EQ(reg({"import", std::string(VELMORA_SOURCE_DIR) + "/packaging/default.reg"}), 0);
        ASSERT_EQ(reg({"import", std::string(VELMORA_SOURCE_DIR) + "/tests/e2e/fixtures/tls_listener.reg"}),
                  0);
        port_ = velmora_test::freeTcpPortOutsideEphemeralRange();
        ASSERT_EQ(reg({"add", kCollector, "/v", "secure_port", "/t", "REG_DWORD", "/d", std::to_string(port_),
                       "/f"}),
                  0);
    }
    // The Python agent's output for `steps` against the TLS listener on port_ (tests/listeners/tls_agent.py);
    // with `mustFinish`, an agent that failed (the collector closed it where it did not expect it) fails the
    // test.
    std::string pythonAgent(const std::vector<std::string>& steps, bool mustFinish = true) {
        std::vector<std::string> argv{"/usr/bin/python3",
                                      std::string(VELMORA_SOURCE_DIR) + "/tests/listeners/tls_agent.py",
                                      std::to_string(port_), pem_};
        argv.insert(argv.end(), steps.begin(), steps.end());
        const pid_t pid = spawn(argv, {}, dir_.file("py.out"), dir_.file("py.err"));
        const int code = pid > 0 ? waitExit(pid) : -1;
        if (mustFinish) {
            EXPECT_EQ(code, 0) << readFile(dir_.file("py.err"));
        }
        return readFile(dir_.file("py.out"));
    }
    void raiseTrigger() {
        ASSERT_EQ(
            reg({"add", kNotify, "/v", "trigger", "/t", "REG_DWORD", "/d", std::to_string(++trigger_), "/f"}),
            0);
    }

    static constexpr const char* kNotify = "HKLM\\Software\\dorvanesoft\\velmora\\Notify";
    static constexpr const char* kCollector = "HKLM\\Software\\dorvanesoft\\velmora\\collector";
    velmora_test::TempDir dir_;
    std::string homeName_ = "home";  // the installation directory's path below dir_
    std::string workingDirectory_;   // the collector's; the test's own when empty
    // VELMORA_HOME as the collector is started with it; home() when not set.
    std::optional<std::string> homeVariable_;
    pid_t pid_ = -1;
    int port_ = 0;
    // The registry value of the listener's port that startCollector moves when the port was taken.
    const char* portValue_ = "plain_port";
    int trigger_ = 0;
    std::string pem_;  // the certificate takeCertificate took
};

}  // namespace velmora_e2e
