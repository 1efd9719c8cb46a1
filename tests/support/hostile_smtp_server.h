#pragma once
// A mail server that misbehaves on purpose for one test: tests/components/mail/hostile_smtp_server.py in the
// foreground on a free loopback port, serving one connection in the scenario named (see the script). The
// constructor returns once it listens (a test failure is added when it does not); the destructor stops it by
// its process id. lines() gives every line it read, as Python's repr of the bytes (b'EHLO x\r\n').

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/source_dir.h"
#include "tests/support/temp_dir.h"

namespace velmora_test {

class HostileSmtpServer {
  public:
    explicit HostileSmtpServer(const std::string& scenario) {
        const std::string script = sourcePath("tests/components/mail/hostile_smtp_server.py");
        pid_ = spawn({"/usr/bin/python3", script, dir_.path().string(), scenario}, {}, dir_.file("out"),
                     dir_.file("err"));
        EXPECT_TRUE(pid_ > 0 && waitFor([&] { return bool(std::ifstream(dir_.file("port")) >> port_); }, 20))
            << "the hostile server did not start";
    }
    ~HostileSmtpServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            waitExit(pid_, 10);
        }
    }
    HostileSmtpServer(const HostileSmtpServer&) = delete;
    HostileSmtpServer& operator=(const HostileSmtpServer&) = delete;

    int port() const { return port_; }
    // The bytes it sent, once the connection is over.
    int64_t sent() const {
        int64_t n = -1;
        waitFor([&] { return bool(std::ifstream(dir_.file("sent.log")) >> n); }, 20);
        return n;
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::ifstream in(dir_.file("lines.log"));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    // A line read starts with `prefix` (its repr, e.g. "b'MAIL").
    bool read(const std::string& prefix) const {
        for (const auto& l : lines())
            if (l.rfind(prefix, 0) == 0) return true;
        return false;
    }

  private:
    TempDir dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace velmora_test
