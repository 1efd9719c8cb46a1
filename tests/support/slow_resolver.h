#pragma once
// A resolver that answers reverse look-ups late, for the processes a test starts: the test process takes a
// mount namespace of its own (the processes it starts afterwards share it, and nothing stays mounted when it
// ends), where /etc/resolv.conf names a DNS server on port 53 of a loopback address of its own
// (tests/support/slow_dns.py, stopped by its id when the object goes) with the resolver's time-out the test
// gives, and /etc/nsswitch.conf asks the hosts file, then the DNS, for host names. It needs root (to mount
// and to bind port 53): without, ready() is false and whyNot() says what failed, for the test to skip. Build
// it before the test starts a thread: a process with threads cannot take a mount namespace of its own.

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace velmora_test {

class SlowResolver {
  public:
    // `records` and `delayMs` as slow_dns.py takes them; `timeoutSeconds` goes to resolv.conf's options, with
    // one attempt.
    SlowResolver(const std::vector<std::string>& records, int delayMs, int timeoutSeconds) {
        if (::unshare(CLONE_NEWNS) != 0) {
            why_ = std::string("no mount namespace of its own: unshare: ") + std::strerror(errno);
            return;
        }
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            why_ = std::string("mounts cannot be made private: ") + std::strerror(errno);
            return;
        }
        // An address of its own on the loopback network, another one when a test beside this one holds it.
        for (int attempt = 0; attempt < 20 && pid_ <= 0 && addressTaken_; ++attempt) {
            address_ = "127.77." + std::to_string((::getpid() + attempt) % 250 + 1) + ".53";
            start(records, delayMs);
        }
        if (pid_ <= 0) return;
        std::ofstream(dir_.file("resolv.conf"))
            << "nameserver " << address_ << "\noptions timeout:" << timeoutSeconds << " attempts:1\n";
        std::ofstream(dir_.file("nsswitch.conf")) << hostsFromFilesThenDns();
        for (const char* file : {"resolv.conf", "nsswitch.conf"}) {
            const std::string target = std::string("/etc/") + file;
            if (::mount(dir_.file(file).c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
                why_ = "cannot bind-mount " + target + ": " + std::strerror(errno);
                return;
            }
            mounted_.push_back(target);
        }
        ready_ = true;
    }
    ~SlowResolver() {
        for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    SlowResolver(const SlowResolver&) = delete;
    SlowResolver& operator=(const SlowResolver&) = delete;

    bool ready() const { return ready_; }
    std::string whyNot() const { return why_; }
    // What the server was asked ("<seconds> <type> <name>" a line) and which late answers it sent.
    std::string queries() const { return readFile(dir_.file("queries.log")); }

  private:
    // The machine's name-service switch with the hosts file, then the DNS, for host names.
    static std::string hostsFromFilesThenDns() {
        std::istringstream in(readFile("/etc/nsswitch.conf"));
        std::string text;
        for (std::string line; std::getline(in, line);)
            if (line.rfind("hosts:", 0) != 0) text += line + "\n";
        return text + "hosts: files dns\n";
    }
    void start(const std::vector<std::string>& records, int delayMs) {
        const std::string readyFile = dir_.file("ready");
        std::remove(readyFile.c_str());
        std::vector<std::string> argv{
            "/usr/bin/python3", supportScript("slow_dns.py"), address_,
            readyFile,          dir_.file("queries.log"),     std::to_string(delayMs)};
        argv.insert(argv.end(), records.begin(), records.end());
        pid_ = spawn(argv, {}, dir_.file("dns.out"), dir_.file("dns.err"));
        const bool answered = waitWhileRunning(
            pid_, [&] { return !readFile(readyFile).empty(); }, 30);
        const std::string state = readFile(readyFile);
        if (answered && state.rfind("ok", 0) == 0) return;
        addressTaken_ = state.rfind("error " + std::to_string(EADDRINUSE) + " ", 0) == 0;
        why_ = "the test's DNS server did not start on " + address_ +
               ":53: " + (state.empty() ? readFile(dir_.file("dns.err")) : state);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }

    TempDir dir_;
    std::string address_;
    pid_t pid_ = -1;
    bool ready_ = false;
    bool addressTaken_ = true;  // the last try found its address in use: another one may do
    std::string why_;
    std::vector<std::string> mounted_;
};

}  // namespace velmora_test
