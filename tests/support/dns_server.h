// A real DNS server for one test: dnsmasq in the foreground on 127.0.0.1 and a free port, with the test's
// own records and nothing else (no upstream, no hosts file of the machine; unknown names below .test and
// in-addr.arpa answer NXDOMAIN), MX records among them. Every query is logged, so a test can count what was
// asked. The process is stopped by its id when the object goes. Starting points win32::DnsQuery_A at the
// server, with a patient time-out; stopping points it back at /etc/resolv.conf.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/dns.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace velmora_test {

struct DnsRecords {
    // "address name": an A record and its PTR record.
    std::vector<std::pair<std::string, std::string>> hosts;
    // PTR records alone (address → name, the name kept as written).
    std::vector<std::pair<std::string, std::string>> ptrOnly;
    // A records alone (name → address).
    std::vector<std::pair<std::string, std::string>> aOnly;
    // MX records: domain, mail-exchanger host, preference.
    struct Mx {
        std::string domain;
        std::string host;
        int preference;
    };
    std::vector<Mx> mx;
};

class DnsServer {
  public:
    explicit DnsServer(const DnsRecords& records) {
        std::ofstream(dir_.file("hosts")) << hostsFile(records);
        for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) start(records, freePort());
        if (pid_ <= 0) {
            ADD_FAILURE() << "dnsmasq did not start (is dnsmasq-base installed? scripts/setup installs it)";
            return;
        }
        // The server always answers: a longer wait only matters on a machine busy with other tests, where a
        // look-up that timed out would read as a missing name.
        win32::DnsSetServerOverride("127.0.0.1", port_, kTimeoutSeconds);
    }
    ~DnsServer() {
        win32::DnsSetServerOverride("", 0);
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    DnsServer(const DnsServer&) = delete;
    DnsServer& operator=(const DnsServer&) = delete;

    bool running() const { return pid_ > 0; }
    uint16_t port() const { return port_; }

    // Queries of `type` ("PTR", "A") for `name` that reached the server so far (the name without case).
    int queries(const std::string& type, const std::string& name) const {
        std::ifstream log(dir_.file("queries.log"));
        const std::string needle = "query[" + type + "] " + lower(name) + " ";
        int count = 0;
        for (std::string line; std::getline(log, line);)
            count += lower(line).find(lower(needle)) != std::string::npos;
        return count;
    }
    // Every query that reached the server so far (the start-up probes aside).
    int allQueries() const {
        std::ifstream log(dir_.file("queries.log"));
        int count = 0;
        for (std::string line; std::getline(log, line);)
            count +=
                line.find(": query[") != std::string::npos && line.find("ready.probe") == std::string::npos;
        return count;
    }

  private:
    static constexpr int kTimeoutSeconds = 5;
    static std::string lower(std::string s) {
        for (char& c : s)
            if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        return s;
    }
    static std::string reversed(const std::string& address) {
        std::vector<std::string> parts;
        std::stringstream in(address);
        for (std::string part; std::getline(in, part, '.');) parts.push_back(part);
        std::string out;
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) out += *it + ".";
        return out + "in-addr.arpa";
    }
    static std::string hostsFile(const DnsRecords& records) {
        std::string text;
        for (const auto& [address, name] : records.hosts) text += address + " " + name + "\n";
        return text;
    }
    // A port free for both UDP and TCP on 127.0.0.1 at this moment.
    static uint16_t freePort() {
        for (int i = 0; i < 20; ++i) {
            const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t n = sizeof a;
            ::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a);
            ::getsockname(udp, reinterpret_cast<sockaddr*>(&a), &n);
            const int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const bool tcpFree = ::bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            ::close(tcp);
            ::close(udp);
            if (tcpFree) return ntohs(a.sin_port);
        }
        return 0;
    }

    void start(const DnsRecords& records, uint16_t port) {
        if (port == 0) return;
        std::ofstream conf(dir_.file("dnsmasq.conf"));
        conf << "port=" << port << "\nlisten-address=127.0.0.1\nbind-interfaces\nno-resolv\nno-hosts\n"
             << "no-poll\nno-negcache\ncache-size=0\nlocal=/test/\nlocal=/in-addr.arpa/\n"
             << "addn-hosts=" << dir_.file("hosts")
             << "\nlog-queries\nlog-facility=" << dir_.file("queries.log") << "\npid-file=\n";
        if (::geteuid() == 0) conf << "user=root\ngroup=root\n";
        for (const auto& [address, name] : records.ptrOnly)
            conf << "ptr-record=" << reversed(address) << "," << name << "\n";
        for (const auto& [name, address] : records.aOnly)
            conf << "address=/" << name << "/" << address << "\n";
        for (const auto& m : records.mx)
            conf << "mx-host=" << m.domain << "," << m.host << "," << m.preference << "\n";
        conf.close();

        const std::string confArg = "--conf-file=" + dir_.file("dnsmasq.conf");
        std::vector<std::string> args = {"/usr/sbin/dnsmasq", "--keep-in-foreground", confArg};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return;
        // Ready once a query is answered; a server that could not bind exits at once.
        for (int i = 0; i < 500; ++i) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) return;
            if (answers(port)) {
                pid_ = pid;
                port_ = port;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }

    // A raw query for "ready.probe" (outside the test's names, so it never counts as one of them).
    static bool answers(uint16_t port) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        timeval tv{0, 50000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const unsigned char query[] = {0x12, 0x34, 0x01, 0x00, 0,   1,   0,   0,   0,   0, 0, 0, 5, 'r', 'e',
                                       'a',  'd',  'y',  5,    'p', 'r', 'o', 'b', 'e', 0, 0, 1, 0, 1};
        ::sendto(fd, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
        unsigned char reply[512];
        const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
        ::close(fd);
        return n >= 12 && reply[0] == 0x12 && reply[1] == 0x34;
    }

    TempDir dir_;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

}  // namespace velmora_test
