#pragma once
// A throwaway Kerberos realm for one test program: tests/support/kdc.py makes the realm (database, stash,
// user and service principals, the service keytab and a client keytab) under its own temporary folder and
// runs Debian's MIT KDC (`krb5kdc -n`) in the foreground on a free loopback port. The constructor returns
// once the KDC answers (a test failure is added when it does not); the destructor stops it by its process
// id. sharedKdc() makes one realm per test program, on first use, and stops it when the program ends.
//
// Both sides of an exchange find the realm through the environment: clientEnvironment() is what a process
// needs to reach it (KRB5_CONFIG, KRB5_KDC_PROFILE, a credential cache of its own in the folder, and no
// replay cache), acceptorEnvironment() adds the service keytab for a peer that accepts. useInThisProcess()
// sets the client entries in the test's own environment, so the platform layer's GSSAPI calls use the realm.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace velmora_test {

struct KdcOptions {
    std::string realm = "VELMORA.TEST";
    // "name:password" user principals.
    std::vector<std::string> users = {"alice:alice-secret", "bob:bob-secret"};
    // Service principals with random keys, all in the service keytab.
    std::vector<std::string> services = {"SMTP/127.0.0.1", "SMTP/localhost", "smtp/mail.velmora.test",
                                         "HTTP/127.0.0.1", "HTTP/localhost", "host/127.0.0.1",
                                         "host/localhost"};
    // Users whose keys also go to the client keytab (the default credentials of a process without a cache).
    std::vector<std::string> clientKeytab = {"bob"};
};

class Kdc {
  public:
    explicit Kdc(KdcOptions options = {}) : options_(std::move(options)) {
        const std::string script = supportScript("kdc.py");
        std::vector<std::string> args = {"/usr/bin/python3",   script,    "--folder",
                                         dir_.path().string(), "--realm", options_.realm};
        for (const auto& u : options_.users) args.insert(args.end(), {"--user", u});
        for (const auto& s : options_.services) args.insert(args.end(), {"--service", s});
        for (const auto& c : options_.clientKeytab) args.insert(args.end(), {"--client-keytab", c});
        pid_ = spawn(args, {}, dir_.file("kdc.out"), dir_.file("kdc.err"));
        const bool up = waitWhileRunning(
            pid_,
            [&] {
                std::ifstream in(dir_.file("port"));
                return bool(in >> port_);
            },
            60);
        if (!up) {
            ADD_FAILURE() << "the KDC did not start (are krb5-kdc and krb5-admin-server installed?): "
                          << read("kdc.err") << read("kdc.log");
            stop();
        }
    }
    ~Kdc() { stop(); }
    Kdc(const Kdc&) = delete;
    Kdc& operator=(const Kdc&) = delete;

    bool running() const { return pid_ > 0; }
    int port() const { return port_; }
    const std::string& realm() const { return options_.realm; }
    const TempDir& folder() const { return dir_; }
    std::string configFile() const { return dir_.file("krb5.conf"); }
    std::string serviceKeytab() const { return dir_.file("service.keytab"); }
    std::string clientKeytab() const { return dir_.file("client.keytab"); }
    std::string log() const { return read("kdc.log"); }

    std::vector<std::string> clientEnvironment() const {
        return {"KRB5_CONFIG=" + configFile(), "KRB5_KDC_PROFILE=" + dir_.file("kdc.conf"),
                "KRB5CCNAME=FILE:" + dir_.file("ccache"), "KRB5RCACHETYPE=none"};
    }
    std::vector<std::string> acceptorEnvironment() const {
        std::vector<std::string> env = clientEnvironment();
        env.push_back("KRB5_KTNAME=FILE:" + serviceKeytab());
        return env;
    }
    // The client entries in this process's environment (the client keytab stays the configured default).
    void useInThisProcess() const {
        for (const std::string& entry : clientEnvironment()) {
            const size_t eq = entry.find('=');
            ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
        }
    }

    // Stops the KDC by its process id (the script stops krb5kdc and ends).
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        if (waitExit(pid_, 20) < 0) ADD_FAILURE() << "the KDC had to be killed";
        pid_ = -1;
    }

  private:
    std::string read(const std::string& name) const { return readFile(dir_.file(name)); }

    KdcOptions options_;
    TempDir dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// One realm with the default options per test program, made on first use and stopped at the program's end.
inline Kdc& sharedKdc() {
    static Kdc kdc;
    return kdc;
}

}  // namespace velmora_test
