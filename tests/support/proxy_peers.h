#pragma once
// Real proxies for one test, each in the foreground on a free loopback port with its own configuration in the
// test's temporary folder, stopped by process id (also when the test fails): Debian's tinyproxy (HTTP
// CONNECT, optionally with Basic), squid (HTTP CONNECT with Digest through its digest_file_auth helper),
// dante (SOCKS4 and SOCKS5 without login) and microsocks (SOCKS5 with user and password), and proxy_peer.py
// beside this header, a scripted proxy for what none of them does on demand. The constructor returns once the
// proxy accepts connections (a test failure is added when it does not).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/free_port.h"
#include "tests/support/temp_dir.h"

namespace velmora_test {

struct ProxyPeerOptions {
    std::string user = {};  // Basic (tinyproxy), Digest (squid), SOCKS5 login (microsocks), scripted schemes
    std::string password = {};
    std::vector<std::string> scriptArgs = {};   // proxy_peer.py's options
    std::vector<std::string> environment = {};  // extra entries ("KRB5_KTNAME=...", "NTLM_USER_FILE=...")
};

class ProxyPeer {
  public:
    enum class Kind { Tinyproxy, Squid, Dante, Microsocks, Scripted };

    using Options = ProxyPeerOptions;

    ProxyPeer(Kind kind, Options options = {}) : kind_(kind) {
        ::chmod(dir_.path().c_str(), 0755);  // squid reads its files as its own user
        for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) start(options);
        if (pid_ <= 0) ADD_FAILURE() << "the proxy did not start: " << read("proxy.err") << read("proxy.out");
    }
    ~ProxyPeer() { stop(); }
    ProxyPeer(const ProxyPeer&) = delete;
    ProxyPeer& operator=(const ProxyPeer&) = delete;

    bool running() const { return pid_ > 0; }
    int port() const { return port_; }
    // What the proxy wrote about itself (its log on stderr; the scripted proxy's record of requests).
    std::string log() const { return read("proxy.err") + read("proxy.out"); }
    std::string file(const std::string& name) const { return read(name); }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        if (waitExit(pid_, 10) < 0) ADD_FAILURE() << "the proxy had to be killed";
        pid_ = -1;
    }

  private:
    void start(const Options& o) {
        port_ = kind_ == Kind::Scripted ? 0 : freeTcpPortOutsideEphemeralRange();
        const std::string port = std::to_string(port_);
        std::vector<std::string> args;
        switch (kind_) {
            case Kind::Tinyproxy: {
                std::ofstream conf(dir_.file("tinyproxy.conf"));
                conf << "Port " << port << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 20\nAllow 127.0.0.1\n"
                     << "LogLevel Info\n";
                if (!o.user.empty()) conf << "BasicAuth " << o.user << " " << o.password << "\n";
                args = {"/usr/bin/tinyproxy", "-d", "-c", dir_.file("tinyproxy.conf")};
                break;
            }
            case Kind::Squid: {
                // digest_file_auth with -c reads "user:realm:HA1" lines.
                const std::string realm = "velmora-test";
                std::ofstream(dir_.file("digest.pw"))
                    << o.user << ":" << realm << ":" << md5Hex(o.user + ":" + realm + ":" + o.password)
                    << "\n";
                std::ofstream conf(dir_.file("squid.conf"));
                conf << "http_port 127.0.0.1:" << port << "\npid_filename none\ncache deny all\n"
                     << "cache_mem 8 MB\naccess_log none\ncache_log /dev/stderr\n"
                     << "coredump_dir " << dir_.path().string() << "\n"
                     << "auth_param digest program /usr/lib/squid/digest_file_auth -c "
                     << dir_.file("digest.pw") << "\nauth_param digest realm " << realm << "\n"
                     << "auth_param digest children 1 startup=1 idle=1\n"
                     << "acl authed proxy_auth REQUIRED\nhttp_access allow authed\nhttp_access deny all\n"
                     << "shutdown_lifetime 0 seconds\n";
                args = {"/usr/sbin/squid", "-N", "-f", dir_.file("squid.conf")};
                break;
            }
            case Kind::Dante: {
                std::ofstream conf(dir_.file("danted.conf"));
                conf << "logoutput: stderr\ninternal: 127.0.0.1 port = " << port
                     << "\nexternal: 127.0.0.1\nsocksmethod: none\nclientmethod: none\n"
                     << "user.privileged: root\nuser.unprivileged: nobody\n"
                     << "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n"
                     << "socks pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  command: connect\n}\n";
                args = {"/usr/sbin/danted", "-f", dir_.file("danted.conf"), "-N", "1"};
                break;
            }
            case Kind::Microsocks:
                args = {"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", port};
                if (!o.user.empty()) args.insert(args.end(), {"-u", o.user, "-P", o.password});
                break;
            case Kind::Scripted: {
                args = {"/usr/bin/python3", supportScript("proxy_peer.py"), "--folder", dir_.path().string()};
                if (!o.user.empty()) args.insert(args.end(), {"--user", o.user, "--password", o.password});
                args.insert(args.end(), o.scriptArgs.begin(), o.scriptArgs.end());
                break;
            }
        }
        pid_ = spawn(args, o.environment, dir_.file("proxy.out"), dir_.file("proxy.err"));
        const bool up = waitWhileRunning(
            pid_,
            [&] {
                if (kind_ == Kind::Scripted) {
                    std::ifstream in(dir_.file("port"));
                    return bool(in >> port_);
                }
                return accepts(port_);
            },
            30);
        if (!up && pid_ > 0) stop();
    }

    static bool accepts(int port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        return ok;
    }
    // Python's hashlib as the MD5 of the Digest password file.
    std::string md5Hex(const std::string& text) const {
        std::ofstream(dir_.file("ha1.in"), std::ios::binary) << text;
        const pid_t pid =
            spawn({"/usr/bin/python3", "-c",
                   "import hashlib,sys; print(hashlib.md5(open(sys.argv[1],'rb').read()).hexdigest())",
                   dir_.file("ha1.in")},
                  {}, dir_.file("ha1.out"), dir_.file("ha1.err"));
        waitExit(pid, 30);
        std::string hex;
        std::ifstream(dir_.file("ha1.out")) >> hex;
        return hex;
    }
    std::string read(const std::string& name) const { return readFile(dir_.file(name)); }

    Kind kind_;
    TempDir dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace velmora_test
