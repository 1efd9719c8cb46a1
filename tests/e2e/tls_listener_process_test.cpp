// The collector's TLS listener as agents meet it: vl_collector_svc with its own VELMORA_HOME and registry,
// the TLS listener on a free port and no certificate configured, fed by agents that share no code with the
// collector's TLS (Python's ssl module, and vl_agent --tls on OpenSSL), both trusting only the certificate
// the collector made, taken as the README says.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/collector_process.h"

namespace {

using namespace velmora_e2e;

std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

const std::string kUuid = "5e1a0001-aaaa-4bbb-8ccc-000000000001";
const std::string kSecret(64, 's');

class TlsListenerProcess : public CollectorProcess {
  protected:
    void SetUp() override {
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
    // The collector's certificate as an administrator takes it (README).
    void takeCertificate() {
        pem_ = dir_.file("collector.pem");
        const pid_t pid = spawn({"/bin/sh", "-c",
                                 "openssl s_client -connect 127.0.0.1:" + std::to_string(port_) +
                                     " </dev/null 2>/dev/null | openssl x509 > " + pem_},
                                {}, dir_.file("openssl.out"), dir_.file("openssl.err"));
        ASSERT_EQ(pid > 0 ? waitExit(pid) : -1, 0) << readFile(dir_.file("openssl.err"));
        ASSERT_TRUE(contains(readFile(pem_), "BEGIN CERTIFICATE"));
    }
    // The Python agent's output for `steps` (tests/listeners/tls_agent.py).
    std::string pythonAgent(const std::vector<std::string>& steps) {
        std::vector<std::string> argv{"/usr/bin/python3",
                                      std::string(VELMORA_SOURCE_DIR) + "/tests/listeners/tls_agent.py",
                                      std::to_string(port_), pem_};
        argv.insert(argv.end(), steps.begin(), steps.end());
        const pid_t pid = spawn(argv, {}, dir_.file("py.out"), dir_.file("py.err"));
        EXPECT_EQ(pid > 0 ? waitExit(pid) : -1, 0) << readFile(dir_.file("py.err"));
        return readFile(dir_.file("py.out"));
    }
    std::string authenticate(const std::string& secret) {
        return pythonAgent({"send:" + hex("e2e-host:" + kUuid + ":" + secret), "recv:13"});
    }
    std::string pem_;
};

TEST_F(TlsListenerProcess, AgentsAuthenticateAndTheirRecordsReachTheFile) {
    startCollector();
    const std::string events = eventLog();
    EXPECT_TRUE(contains(events, "\"id\":103")) << events;
    EXPECT_TRUE(contains(events, "\"id\":105")) << events;
    EXPECT_TRUE(contains(events, "\"TLS\",\"TCP\",\"" + std::to_string(port_) + "\"")) << events;
    takeCertificate();

    EXPECT_EQ(authenticate(kSecret), "connected TLSv1.2\nrecv " + hex("AUTH_SUCCESS\n") + "\n");
    ASSERT_EQ(agent({"--tls", "--tls-cert", pem_, "--count", "20", "--connections", "4", "--events", "3",
                     "--action", kTextAction}),
              0)
        << readFile(dir_.file("agent.out")) << readFile(dir_.file("agent.err"));
    EXPECT_TRUE(waitFor([&] { return countOf(textFile(), "\n") == 60; })) << textFile();

    // The first-use trust reaches the cache file within a few seconds; a collector killed then knows the
    // secret after its restart.
    const std::string cache = home() + "/secure/tls_secrets.tmp";
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(cache); }, 10));
    EXPECT_EQ(std::filesystem::status(cache).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    std::filesystem::remove_all(home() + "/eventlog");
    startCollector();
    EXPECT_EQ(
        pythonAgent({"send:" + hex("e2e-host:" + kUuid + ":" + std::string(64, 'x')), "recv:11", "eof"}),
        "connected TLSv1.2\nrecv " + hex("AUTH_ERROR\n") + "\neof\n");
    EXPECT_TRUE(waitFor([&] { return contains(eventLog(), "\"id\":119"); })) << eventLog();
    EXPECT_EQ(authenticate(kSecret), "connected TLSv1.2\nrecv " + hex("AUTH_SUCCESS\n") + "\n");
    EXPECT_EQ(stopCollector(), 0);
    EXPECT_TRUE(contains(eventLog(), "\"id\":114"));
}

TEST_F(TlsListenerProcess, TheRegistrySwitchesTheTlsListenerOffAndOn) {
    startCollector();
    ASSERT_EQ(reg({"add", kCollector, "/v", "secure_enable", "/t", "REG_DWORD", "/d", "0", "/f"}), 0);
    raiseTrigger();
    EXPECT_TRUE(waitFor([&] { return contains(eventLog(), "\"id\":114"); })) << eventLog();
    EXPECT_TRUE(waitFor([&] { return connectTo(port_) < 0; }));
    ASSERT_EQ(reg({"add", kCollector, "/v", "secure_enable", "/t", "REG_DWORD", "/d", "1", "/f"}), 0);
    raiseTrigger();
    EXPECT_TRUE(waitFor([&] { return countOf(eventLog(), "\"id\":112") == 2; })) << eventLog();
    EXPECT_EQ(countOf(eventLog(), "\"id\":105"), 2u);
    EXPECT_EQ(stopCollector(), 0);
}

}  // namespace
