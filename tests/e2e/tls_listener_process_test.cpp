// The collector's TLS listener as agents meet it: vl_collector_svc with its own VELMORA_HOME and registry,
// the TLS listener on a free port and no certificate configured, fed by agents that share no code with the
// collector's TLS (Python's ssl module, and vl_agent --tls on OpenSSL), both trusting only the certificate
// the collector made, taken as the README says.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/data_protection.h"
#include "tests/e2e/agent_frames.h"
#include "tests/e2e/collector_process.h"
#include "tests/support/slow_resolver.h"

namespace {

using namespace velmora_e2e;

const std::string kUuid = "5e1a0001-aaaa-4bbb-8ccc-000000000001";
const std::string kSecret(64, 's');

class TlsListenerProcess : public CollectorProcess {
  protected:
    void SetUp() override { configureTlsListenerHome(); }
    std::string authenticate(const std::string& secret) {
        return pythonAgent({"send:" + hex("e2e-host:" + kUuid + ":" + secret), "recv:13"});
    }
    // The Python agent started in the background (output in `name`.out); the test waits on its output.
    pid_t pythonAgentInBackground(const std::string& name, const std::vector<std::string>& steps) {
        std::vector<std::string> argv{"/usr/bin/python3",
                                      std::string(VELMORA_SOURCE_DIR) + "/tests/listeners/tls_agent.py",
                                      std::to_string(port_), pem_};
        argv.insert(argv.end(), steps.begin(), steps.end());
        return spawn(argv, {}, dir_.file(name + ".out"), dir_.file(name + ".err"));
    }
    // vl_agent --tls with `connections` connections of one envelope each (their credentials derived from the
    // seed and the connection's index) and `extra`; its exit code.
    int tlsAgents(int connections, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args{"--tls",
                                      "--tls-cert",
                                      pem_,
                                      "--count",
                                      std::to_string(connections),
                                      "--connections",
                                      std::to_string(connections),
                                      "--events",
                                      "1",
                                      "--action",
                                      kTextAction,
                                      "--timeout",
                                      "10"};
        args.insert(args.end(), extra.begin(), extra.end());
        return agent(args);
    }
    void killCollector() {
        if (pid_ > 0) {  // never kill(-1): that would reach every process
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
        std::filesystem::remove_all(home() + "/eventlog");
    }
    // Security level 2 with one computer group of `members` (name, address; an empty address: known by name
    // only).
    void configureHighLevel(const std::vector<std::pair<std::string, std::string>>& members) {
        const std::string group = "HKLM\\Software\\dorvanesoft\\velmora\\Filtergroups\\E2E members";
        ASSERT_EQ(reg({"add", group, "/v", "GroupType", "/t", "REG_DWORD", "/d", "1", "/f"}), 0);
        ASSERT_EQ(
            reg({"add", group, "/v", "total", "/t", "REG_DWORD", "/d", std::to_string(members.size()), "/f"}),
            0);
        for (size_t i = 0; i < members.size(); ++i) {
            ASSERT_EQ(reg({"add", group, "/v", std::to_string(i), "/d", members[i].first, "/f"}), 0);
            if (members[i].second.empty()) continue;
            ASSERT_EQ(reg({"add", group, "/v", std::to_string(i) + "_ip", "/d", members[i].second, "/f"}), 0);
        }
        ASSERT_EQ(reg({"add", kCollector, "/v", "security_level", "/t", "REG_DWORD", "/d", "2", "/f"}), 0);
    }
    // The clear-text listener beside the TLS one, on a free port of its own (plainPort_); the collector
    // started with both listening, and its certificate taken from 127.0.0.1, which may always connect.
    void startBothListeners() {
        do plainPort_ = velmora_test::freeTcpPortOutsideEphemeralRange();
        while (plainPort_ == port_);
        ASSERT_EQ(reg({"add", kCollector, "/v", "plain_port", "/t", "REG_DWORD", "/d",
                       std::to_string(plainPort_), "/f"}),
                  0);
        ASSERT_EQ(reg({"add", kCollector, "/v", "plain_enable", "/t", "REG_DWORD", "/d", "1", "/f"}), 0);
        startCollector();
        ASSERT_TRUE(waitFor([&] { return countOf(eventLog(), "\"id\":112") >= 2; })) << eventLog();
        takeCertificate();
    }
    std::filesystem::file_time_type cacheTime() const {
        std::error_code error;
        return std::filesystem::last_write_time(cachePath(), error);
    }
    std::string cachePath() const { return home() + "/secure/tls_secrets.tmp"; }
    // The collector started as an administrator would, on the PFX file `file` opened with `password`: without
    // the fixture's retry on another port, as a certificate that fails tries no port.
    void spawnWithCertificate(const std::string& file, const std::string& password) {
        configureCertificate(file, password);
        pid_ = spawn({VL_COLLECTOR_SVC_PATH, "--nodaemon"}, {"VELMORA_HOME=" + home()}, dir_.file("stdout"),
                     dir_.file("stderr"));
        ASSERT_GT(pid_, 0);
    }
    // The whole certificate that makeCertificates left in `folder` configured and a trigger raised: the
    // listener starts (another event 112) and an agent trusting that certificate gets in.
    void serveWholeCertificate(const std::string& folder) {
        const size_t listening = countOf(eventLog(), "\"id\":112");
        ASSERT_EQ(
            reg({"add", kCollector, "/v", "secure_certificate_file", "/d", folder + "/whole.pfx", "/f"}), 0);
        raiseTrigger();
        ASSERT_TRUE(waitFor([&] { return countOf(eventLog(), "\"id\":112") > listening; })) << eventLog();
        pem_ = folder + "/cert.pem";
        EXPECT_EQ(authenticate(kSecret), "connected TLSv1.2\nrecv " + hex("AUTH_SUCCESS\n") + "\n");
    }
    // The ids of the listener's own events (103 certificate made, 105 loaded, 111 not started, 112 listening,
    // 114 stopped) in the event log from byte `from` on, in order.
    std::vector<int> listenerEventIds(size_t from) const {
        std::vector<int> ids;
        std::istringstream in(eventLog().substr(std::min(from, eventLog().size())));
        for (std::string line; std::getline(in, line);) {
            for (const int id : {103, 105, 111, 112, 114})
                if (contains(line, "\"id\":" + std::to_string(id) + ",")) ids.push_back(id);
        }
        return ids;
    }
    // The certificate settings as the settings table gives them: the file, and its password for the
    // collector's user.
    void configureCertificate(const std::string& file, const std::string& password) {
        ASSERT_EQ(reg({"add", kCollector, "/v", "secure_certificate_file", "/d", file, "/f"}), 0);
        ASSERT_EQ(reg({"add", "HKCU\\Software\\dorvanesoft\\velmora\\collector", "/v",
                       "ssl_certificate_password", "/d", password, "/f"}),
                  0);
    }
    // Raises a trigger and waits until every part of the collector took the change in (event 100: the
    // listener thread and the main loop's toggle of the listeners, which comes up to a second later).
    void applyChange() {
        const size_t applied = countOf(eventLog(), "\"id\":100");
        raiseTrigger();
        ASSERT_TRUE(waitFor([&] { return countOf(eventLog(), "\"id\":100") > applied; })) << eventLog();
    }
    // Waits until the cache file exists and no save came for 1.5 s (a change is saved within a second), so
    // the next change of the file is the next change of the secrets; its time then.
    std::filesystem::file_time_type quietCacheTime() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            const auto before = cacheTime();
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            if ((std::filesystem::exists(cachePath()) && cacheTime() == before) ||
                std::chrono::steady_clock::now() > deadline)
                return cacheTime();
        }
    }

    int plainPort_ = 0;  // startBothListeners
};

// The output of `command` run through the shell in the test's folder (stderr in openssl.err); its exit code.
// For the openssl tools.
int runShell(const std::string& command, const std::string& out, const std::string& err) {
    const pid_t pid = spawn({"/bin/sh", "-c", command}, {}, out, err);
    return pid > 0 ? waitExit(pid) : -1;
}

// A certificate of the collector's own made with openssl in `folder`: cert.pem, key.pem and whole.pfx (the
// password "pfx-password"), then the other forms of it that `more` makes there (openssl commands joined by
// "&&"); whether every command worked.
bool makeCertificates(const std::string& folder, const std::string& more, const std::string& log) {
    std::filesystem::create_directories(folder);
    return runShell("cd " + folder +
                        " && openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=collector -days 30 "
                        "-keyout key.pem -out cert.pem && openssl pkcs12 -export -in cert.pem -inkey key.pem "
                        "-out whole.pfx -passout pass:pfx-password && " +
                        more,
                    log + ".out", log + ".err") == 0;
}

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
    const std::string cache = cachePath();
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

// A refused agent is named in events 118 (security level 1, in no computer group) and 119 (a known uuid with
// another secret) by the host name its line gave, or by its address when the line gave none (blanks only).
TEST_F(TlsListenerProcess, ARefusedAgentIsNamedByItsHostNameOrElseItsAddress) {
    ASSERT_EQ(reg({"add", kCollector, "/v", "security_level", "/t", "REG_DWORD", "/d", "1", "/f"}), 0);
    startCollector();
    takeCertificate();
    struct Case {
        std::string host;   // as the line gives it
        std::string named;  // as the events name the agent
        std::string uuid;
    };
    const Case cases[] = {
        {"e2e-host", "e2e-host", "5e1a0001-aaaa-4bbb-8ccc-000000000118"},
        {"  ", "127.0.0.1", "5e1a0001-aaaa-4bbb-8ccc-000000000119"},
    };
    const auto line = [](const Case& c, const std::string& secret) {
        return "send:" + hex(c.host + ":" + c.uuid + ":" + secret);
    };
    const std::string refused = "connected TLSv1.2\nrecv " + hex("AUTH_ERROR\n") + "\neof\n";
    const std::string accepted = "connected TLSv1.2\nrecv " + hex("AUTH_SUCCESS\n") + "\n";
    for (const Case& c : cases) EXPECT_EQ(pythonAgent({line(c, kSecret), "recv:11", "eof"}), refused);
    ASSERT_TRUE(waitFor([&] { return eventLines(118).size() == 2; })) << eventLog();

    // At level 0 each uuid's secret is learnt at its first use, and another secret is refused.
    ASSERT_EQ(reg({"add", kCollector, "/v", "security_level", "/t", "REG_DWORD", "/d", "0", "/f"}), 0);
    raiseTrigger();
    for (const Case& c : cases) {
        ASSERT_TRUE(waitFor([&] {
            return pythonAgent({line(c, kSecret), "recv:13"}, false) == accepted;
        })) << eventLog();
        EXPECT_EQ(pythonAgent({line(c, std::string(64, 'x')), "recv:11", "eof"}), refused);
    }
    ASSERT_TRUE(waitFor([&] { return eventLines(119).size() == 2; })) << eventLog();
    EXPECT_EQ(stopCollector(), 0);

    for (const int id : {118, 119}) {
        for (size_t i = 0; i < 2; ++i) {
            const Case& c = cases[i];
            const std::string event = eventLines(id)[i];
            EXPECT_TRUE(contains(event, "\"strings\":[\"" + c.named + "\",\"" + c.uuid + "\"]")) << event;
            EXPECT_TRUE(contains(event, "\\\"" + c.named + "\\\" (UUID=" + c.uuid + ")")) << event;
        }
    }
    EXPECT_EQ(eventLines(118).size(), 2u);
    EXPECT_EQ(eventLines(119).size(), 2u);
}

// An agent that does not wait for AUTH_SUCCESS: its authentication line and twenty frames leave as records of
// one write, so one read of the collector brings them all. The line is the first record and the frames
// behind it are data: AUTH_SUCCESS, acknowledgements of every byte of the frames, and the twenty records in
// the file.
TEST_F(TlsListenerProcess, AnAgentThatSendsItsFramesBehindItsLineWithoutWaitingIsServed) {
    startCollector();
    takeCertificate();
    std::vector<std::string> steps{"cork", "send:" + hex("e2e-host:" + kUuid + ":" + kSecret)};
    size_t bytes = 0;
    for (const auto& envelope : envelopes("WKS-PIPELINED", kTextAction, 20, 1)) {
        const std::vector<uint8_t> frame = frameOf(envelope);
        steps.push_back("send:" + hex(std::string(frame.begin(), frame.end())));
        bytes += frame.size();
    }
    steps.insert(steps.end(), {"uncork", "recv:13", "acks:" + std::to_string(bytes)});
    EXPECT_EQ(pythonAgent(steps),
              "connected TLSv1.2\nrecv " + hex("AUTH_SUCCESS\n") + "\nacked " + std::to_string(bytes) + "\n");
    EXPECT_TRUE(waitFor([&] { return countOf(textFile(), "\n") == 20; })) << textFile();
    EXPECT_EQ(stopCollector(), 0);
}

TEST_F(TlsListenerProcess, TheRegistrySwitchesTheTlsListenerOffAndOn) {
    startCollector();
    const size_t stopped = countOf(eventLog(), "\"id\":114");  // the first start's
    ASSERT_EQ(reg({"add", kCollector, "/v", "secure_enable", "/t", "REG_DWORD", "/d", "0", "/f"}), 0);
    raiseTrigger();
    EXPECT_TRUE(waitFor([&] { return countOf(eventLog(), "\"id\":114") == stopped + 1; })) << eventLog();
    EXPECT_TRUE(waitFor([&] { return connectTo(port_) < 0; }));
    ASSERT_EQ(reg({"add", kCollector, "/v", "secure_enable", "/t", "REG_DWORD", "/d", "1", "/f"}), 0);
    raiseTrigger();
    EXPECT_TRUE(waitFor([&] { return countOf(eventLog(), "\"id\":112") == 2; })) << eventLog();
    EXPECT_EQ(countOf(eventLog(), "\"id\":105"), 2u);
    EXPECT_EQ(stopCollector(), 0);
}

// Far more than five secrets come back after a restart, each still bound to its uuid; at debug level 5 the
// log names the uuids and never a secret.
TEST_F(TlsListenerProcess, ManySecretsSurviveARestartAndNoSecretReachesTheDebugLog) {
    importReg(
        "[HKEY_LOCAL_MACHINE\\Software\\dorvanesoft\\velmora]\n\"debuglevel_collector\"=dword:00000005\n");
    startCollector();
    takeCertificate();
    const std::string secret(64, 'Q');
    ASSERT_EQ(tlsAgents(12), 0) << readFile(dir_.file("agent.out")) << readFile(dir_.file("agent.err"));
    EXPECT_EQ(authenticate(secret), "connected TLSv1.2\nrecv " + hex("AUTH_SUCCESS\n") + "\n");
    EXPECT_EQ(stopCollector(), 0);

    std::filesystem::remove_all(home() + "/eventlog");
    startCollector();
    EXPECT_NE(tlsAgents(12, {"--secret", std::string(64, 'f')}), 0);
    EXPECT_TRUE(waitFor([&] { return countOf(eventLog(), "\"id\":119") == 12; })) << eventLog();
    EXPECT_EQ(tlsAgents(12), 0) << readFile(dir_.file("agent.err"));
    EXPECT_EQ(authenticate(std::string(64, 'R')), "connected TLSv1.2\nrecv " + hex("AUTH_ERROR\n") + "\n");
    EXPECT_EQ(authenticate(secret), "connected TLSv1.2\nrecv " + hex("AUTH_SUCCESS\n") + "\n");
    EXPECT_EQ(stopCollector(), 0);

    const std::string log = debugLog() + readFile(home() + "/logs/vl_collector_svc_2.log");
    EXPECT_TRUE(contains(log, kUuid)) << "the level-5 lines are missing";
    EXPECT_FALSE(contains(log, std::string(16, 'Q')));
    EXPECT_FALSE(contains(log, std::string(16, 'R')));
    EXPECT_FALSE(contains(log, std::string(16, 'f')));
}

// The authentication's debug lines at their levels: at the default level 3 the TLS status lines, "Remote host
// is not yet authenticated" and "Sent auth success message" per admission and "Remote host has an existing
// password associated with it" per known uuid, without the first-use lines and the listener's maps; at level
// 5 also "Remote host authenticating for the first time" and, before each check, the hosts with their uuids,
// the connections' states and the agents' uuids. No secret at either level.
TEST_F(TlsListenerProcess, AuthenticationLinesComeAtTheirLevelsWithoutASecret) {
    const std::string other = "5e1a0001-aaaa-4bbb-8ccc-000000000005";
    const std::string accepted = "connected TLSv1.2\nrecv " + hex("AUTH_SUCCESS\n") + "\n";
    for (const int level : {3, 5}) {
        SCOPED_TRACE(level);
        importReg(
            "[HKEY_LOCAL_MACHINE\\Software\\dorvanesoft\\velmora]\n\"debuglevel_collector\"=dword:0000000" +
            std::to_string(level) + "\n");
        std::filesystem::remove_all(home() + "/logs");
        std::filesystem::remove_all(home() + "/eventlog");
        startCollector();
        takeCertificate();
        // Level 3: one agent's first use, then the same agent known. Level 5 (the secret kept across the
        // restart): the agent known, then another agent's first use.
        EXPECT_EQ(authenticate(kSecret), accepted);
        if (level == 3) {
            EXPECT_EQ(authenticate(kSecret), accepted);
        } else {
            EXPECT_EQ(
                pythonAgent({"send:" + hex("e2e-other:" + other + ":" + std::string(64, 'S')), "recv:13"}),
                accepted);
        }
        EXPECT_EQ(stopCollector(), 0);

        const std::string log = debugLog() + readFile(home() + "/logs/vl_collector_svc_2.log");
        EXPECT_EQ(countOf(log, "Sent auth success message"), 2u) << log;
        EXPECT_EQ(countOf(log, "Remote host is not yet authenticated"), 2u) << log;
        EXPECT_GT(countOf(log, "[dorvane::velmora::collector::ListenerSsl::FireSSLStatus]"), 0u) << log;
        EXPECT_EQ(countOf(log, "Remote host has an existing password associated with it: " + kUuid), 1u)
            << log;
        EXPECT_EQ(countOf(log, "Remote host authenticating for the first time"), level == 5 ? 1u : 0u) << log;
        EXPECT_EQ(contains(log, "statusSharedSecrets_: " + kUuid), level == 5) << log;
        EXPECT_EQ(contains(log, "statusAuth_: 127.0.0.1:"), level == 5) << log;
        EXPECT_FALSE(contains(log, std::string(16, 's'))) << log;
        EXPECT_FALSE(contains(log, std::string(16, 'S'))) << log;
    }
}

// Certificate files the TLS listener cannot use: damaged (3000 random bytes), then a certificate in DER (no
// PFX). Each gives event 111 once, "TLS", "TCP" and the port, whose error text names the file and carries the
// certificate store's own error (0x80092002: the file does not decode as a PFX), no guess of a password;
// the listener does not start. A trigger after the setting names a whole PFX brings the listener back.
TEST_F(TlsListenerProcess, AnUnusableCertificateFileIsEvent111NamingTheFileAndTheStoresError) {
    const std::string damaged = dir_.file("damaged.pfx");
    std::string bytes(3000, '\0');
    uint32_t state = 12345;
    for (char& c : bytes) c = char((state = state * 1103515245u + 12345u) >> 24);
    std::ofstream(damaged, std::ios::binary) << bytes;
    const std::string folder = dir_.file("pki");
    ASSERT_TRUE(
        makeCertificates(folder, "openssl x509 -in cert.pem -outform DER -out cert.der", dir_.file("pki")))
        << readFile(dir_.file("pki.err"));
    const std::string der = folder + "/cert.der";

    spawnWithCertificate(damaged, "pfx-password");
    ASSERT_TRUE(waitFor([&] { return contains(debugLog(), "Unable to start listener"); })) << debugLog();
    ASSERT_TRUE(reg({"add", kCollector, "/v", "secure_certificate_file", "/d", der, "/f"}) == 0);
    raiseTrigger();
    ASSERT_TRUE(waitFor([&] { return eventLines(111).size() == 2; })) << eventLog();
    ASSERT_TRUE(waitFor([&] { return countOf(debugLog(), "Unable to start listener") == 2; })) << debugLog();
    EXPECT_LT(connectTo(port_), 0);
    for (const auto& [file, event] :
         {std::pair{damaged, eventLines(111)[0]}, std::pair{der, eventLines(111)[1]}}) {
        SCOPED_TRACE(file);
        EXPECT_TRUE(contains(event, "\"strings\":[\"TLS\",\"TCP\",\"" + std::to_string(port_) + "\","))
            << event;
        EXPECT_TRUE(contains(event, "Unable to set cert subject from certificate file " + file)) << event;
        EXPECT_TRUE(contains(event, "The certificate store could not be opened (0x80092002)")) << event;
        EXPECT_FALSE(contains(event, "password")) << event;
    }
    EXPECT_FALSE(contains(eventLog(), "\"id\":106")) << eventLog();
    EXPECT_EQ(countOf(eventLog(), "\"id\":112"), 0u) << eventLog();

    serveWholeCertificate(folder);
    EXPECT_EQ(eventLines(111).size(), 2u);
    EXPECT_EQ(stopCollector(), 0);
}

// The registry's one-shot resets, each followed by a SIGKILL and a restart: the hosts' reset drops the
// secret of a connected agent's uuid and no other, the full reset every secret with event 121; the cache file
// forgets them within seconds, so after the restart those uuids are trusted afresh.
TEST_F(TlsListenerProcess, TheRegistryResetsReachTheCacheFile) {
    startCollector();
    takeCertificate();
    ASSERT_EQ(tlsAgents(6), 0) << readFile(dir_.file("agent.err"));
    {
        Peer holder(pythonAgentInBackground(
            "holder", {"send:" + hex("E2E-Host:" + kUuid + ":" + kSecret), "recv:13", "sleep:20000"}));
        ASSERT_TRUE(waitFor([&] { return contains(readFile(dir_.file("holder.out")), "recv"); }));
        const auto saved = quietCacheTime();
        ASSERT_TRUE(std::filesystem::exists(cachePath()));
        ASSERT_EQ(reg({"add", kCollector, "/v", "reset_shared_secrets_hosts", "/d", "nobody:e2e-host", "/f"}),
                  0);
        raiseTrigger();
        ASSERT_TRUE(waitFor([&] { return cacheTime() != saved; }, 10)) << "the host reset was not saved";
        killCollector();
    }
    startCollector();
    EXPECT_EQ(pythonAgent({"send:" + hex("other-host:" + kUuid + ":" + std::string(64, 'x')), "recv:13"}),
              "connected TLSv1.2\nrecv " + hex("AUTH_SUCCESS\n") + "\n");
    EXPECT_NE(tlsAgents(6, {"--secret", std::string(64, 'f')}), 0);
    EXPECT_TRUE(waitFor([&] { return countOf(eventLog(), "\"id\":119") == 6; })) << eventLog();

    const auto saved = quietCacheTime();
    ASSERT_EQ(reg({"add", kCollector, "/v", "reset_shared_secrets", "/t", "REG_DWORD", "/d", "1", "/f"}), 0);
    raiseTrigger();
    EXPECT_TRUE(waitFor([&] { return contains(eventLog(), "\"id\":121"); })) << eventLog();
    ASSERT_TRUE(waitFor([&] { return cacheTime() != saved; }, 10)) << "the full reset was not saved";
    killCollector();
    startCollector();
    EXPECT_EQ(tlsAgents(6, {"--secret", std::string(64, 'f')}), 0) << readFile(dir_.file("agent.err"));
    EXPECT_EQ(countOf(eventLog(), "\"id\":119"), 0u);
    EXPECT_EQ(stopCollector(), 0);
}

// A reset, then a SIGKILL and a flipped byte in the last record of the cache file: the restarted collector
// reports the damage (event 149, saying that resets and removals stay in force) and the reset holds. The
// reset agent's new secret is taken and its old one refused; an agent the hosts' reset did not name keeps its
// secret. Once for the hosts' reset, once for the full reset.
TEST_F(TlsListenerProcess, AResetHoldsWhenTheCacheFilesLastRecordIsDamaged) {
    const std::string other = "5e1a0001-aaaa-4bbb-8ccc-000000000002";
    const auto line = [](const std::string& host, const std::string& uuid, const std::string& secret) {
        return "send:" + hex(host + ":" + uuid + ":" + secret);
    };
    const std::string success = "connected TLSv1.2\nrecv " + hex("AUTH_SUCCESS\n") + "\n";
    const std::string refused = "connected TLSv1.2\nrecv " + hex("AUTH_ERROR\n") + "\n";
    const auto damageLastRecordAndRestart = [&] {
        killCollector();
        std::string bytes = readFile(cachePath());
        ASSERT_GE(bytes.size(), 6u);  // after the full reset: the first line alone
        ASSERT_EQ(bytes.back(), '\n');
        const size_t start = bytes.rfind('\n', bytes.size() - 2) + 1;
        bytes[start + (bytes.size() - 1 - start) / 2] ^= 0x01;
        std::ofstream(cachePath(), std::ios::binary | std::ios::trunc) << bytes;
        std::filesystem::remove(cachePath() + ".damaged");
        startCollector();
        EXPECT_TRUE(contains(eventLog(), "\"id\":149")) << eventLog();
        EXPECT_TRUE(contains(eventLog(), "stay removed")) << eventLog();
    };

    startCollector();
    takeCertificate();
    EXPECT_EQ(pythonAgent({line("other-host", other, std::string(64, 'o')), "recv:13"}), success);
    {
        Peer holder(pythonAgentInBackground(
            "holder", {line("e2e-host", kUuid, std::string(64, '1')), "recv:13", "sleep:20000"}));
        ASSERT_TRUE(waitFor([&] { return contains(readFile(dir_.file("holder.out")), "recv"); }));
        const auto saved = quietCacheTime();
        ASSERT_EQ(reg({"add", kCollector, "/v", "reset_shared_secrets_hosts", "/d", "e2e-host", "/f"}), 0);
        raiseTrigger();
        ASSERT_TRUE(waitFor([&] { return cacheTime() != saved; }, 10)) << "the host reset was not saved";
        quietCacheTime();
        damageLastRecordAndRestart();
    }
    EXPECT_EQ(pythonAgent({line("e2e-host", kUuid, std::string(64, '2')), "recv:13"}), success);
    EXPECT_EQ(pythonAgent({line("e2e-host", kUuid, std::string(64, '1')), "recv:11"}), refused);
    EXPECT_EQ(pythonAgent({line("other-host", other, std::string(64, 'x')), "recv:11"}), refused);
    EXPECT_EQ(pythonAgent({line("other-host", other, std::string(64, 'o')), "recv:13"}), success);

    const auto saved = quietCacheTime();
    ASSERT_EQ(reg({"add", kCollector, "/v", "reset_shared_secrets", "/t", "REG_DWORD", "/d", "1", "/f"}), 0);
    raiseTrigger();
    EXPECT_TRUE(waitFor([&] { return contains(eventLog(), "\"id\":121"); })) << eventLog();
    ASSERT_TRUE(waitFor([&] { return cacheTime() != saved; }, 10)) << "the full reset was not saved";
    quietCacheTime();
    damageLastRecordAndRestart();
    EXPECT_EQ(pythonAgent({line("e2e-host", kUuid, std::string(64, '3')), "recv:13"}), success);
    EXPECT_EQ(pythonAgent({line("e2e-host", kUuid, std::string(64, '2')), "recv:11"}), refused);
    EXPECT_EQ(pythonAgent({line("other-host", other, std::string(64, 'p')), "recv:13"}), success);
    EXPECT_EQ(stopCollector(), 0);
}

// After a host reset the agent comes back with a new secret, which is learnt and appended; then the file's
// last record (that new secret) is damaged and the collector starts again. The secret the reset took is not
// back (the reset wrote a generation of its own) and the new one is lost with its record: the agent is
// unknown, and its next connection is trusted anew with the secret it keeps; another is then refused (119).
TEST_F(TlsListenerProcess, AnAgentWhoseSecretDamageLostAfterAResetIsTrustedAnewWithTheOneItKeeps) {
    const auto line = [](const std::string& secret) {
        return "send:" + hex("e2e-host:" + kUuid + ":" + secret);
    };
    const std::string success = "connected TLSv1.2\nrecv " + hex("AUTH_SUCCESS\n") + "\n";
    const std::string refused = "connected TLSv1.2\nrecv " + hex("AUTH_ERROR\n") + "\n";
    startCollector();
    takeCertificate();
    {
        Peer holder(
            pythonAgentInBackground("holder", {line(std::string(64, '1')), "recv:13", "sleep:20000"}));
        ASSERT_TRUE(waitFor([&] { return contains(readFile(dir_.file("holder.out")), "recv"); }));
        const auto saved = quietCacheTime();
        ASSERT_EQ(reg({"add", kCollector, "/v", "reset_shared_secrets_hosts", "/d", "e2e-host", "/f"}), 0);
        raiseTrigger();
        ASSERT_TRUE(waitFor([&] { return cacheTime() != saved; }, 10)) << "the host reset was not saved";
    }
    const auto reset = quietCacheTime();
    EXPECT_EQ(pythonAgent({line(std::string(64, '2')), "recv:13"}), success);
    ASSERT_TRUE(waitFor([&] { return cacheTime() != reset; }, 10)) << "the new secret was not saved";
    quietCacheTime();
    killCollector();
    std::string bytes = readFile(cachePath());
    ASSERT_EQ(bytes.back(), '\n');
    const size_t start = bytes.rfind('\n', bytes.size() - 2) + 1;
    bytes[start + (bytes.size() - 1 - start) / 2] ^= 0x01;
    std::ofstream(cachePath(), std::ios::binary | std::ios::trunc) << bytes;
    startCollector();
    EXPECT_TRUE(contains(eventLog(), "\"id\":149")) << eventLog();

    EXPECT_EQ(pythonAgent({line(std::string(64, '2')), "recv:13"}), success);
    EXPECT_EQ(pythonAgent({line(std::string(64, '1')), "recv:11"}), refused);
    EXPECT_TRUE(waitFor([&] { return countOf(eventLog(), "\"id\":119") == 1; })) << eventLog();
    EXPECT_EQ(stopCollector(), 0);
}

// Every way the administrator takes a secret away re-initialises the agent, as event 121 says: the agent's
// next authentication is a first use, and the secret it presents, the one it always had, is kept; a
// different secret is then refused with event 119. Once for "reset_shared_secrets", once for
// "reset_shared_secrets_hosts" naming the host while its agent is connected, once for the host taken out of
// its computer group (at security level 1) and put back.
TEST_F(TlsListenerProcess, AnAgentKeepsItsSecretAcrossAResetOrARemovalAndIsHeldToItAfter) {
    const std::string group = "HKLM\\Software\\dorvanesoft\\velmora\\Filtergroups\\E2E agents";
    ASSERT_EQ(reg({"add", group, "/v", "GroupType", "/t", "REG_DWORD", "/d", "1", "/f"}), 0);
    ASSERT_EQ(reg({"add", group, "/v", "total", "/t", "REG_DWORD", "/d", "3", "/f"}), 0);
    for (const char* member : {"0", "1", "2"})
        ASSERT_EQ(reg({"add", group, "/v", member, "/d", std::string("keeper-") + member, "/f"}), 0);
    ASSERT_EQ(reg({"add", kCollector, "/v", "security_level", "/t", "REG_DWORD", "/d", "1", "/f"}), 0);
    startCollector();
    takeCertificate();
    const std::string success = "connected TLSv1.2\nrecv " + hex("AUTH_SUCCESS\n") + "\n";
    const std::string refused = "connected TLSv1.2\nrecv " + hex("AUTH_ERROR\n") + "\n";
    struct Case {
        const char* name;
        std::string host;
        std::string uuid;
        std::function<void(const std::string& uuid)> takeAway;  // while the agent holds a connection
    };
    const Case cases[] = {
        {"reset_shared_secrets", "keeper-0", "5e1a0001-aaaa-4bbb-8ccc-000000000120",
         [&](const std::string&) {
             const size_t before = countOf(eventLog(), "\"id\":121");
             ASSERT_EQ(
                 reg({"add", kCollector, "/v", "reset_shared_secrets", "/t", "REG_DWORD", "/d", "1", "/f"}),
                 0);
             raiseTrigger();
             ASSERT_TRUE(waitFor([&] { return countOf(eventLog(), "\"id\":121") > before; })) << eventLog();
         }},
        {"reset_shared_secrets_hosts", "keeper-1", "5e1a0001-aaaa-4bbb-8ccc-000000000121",
         [&](const std::string& uuid) {
             ASSERT_EQ(reg({"add", kCollector, "/v", "reset_shared_secrets_hosts", "/d", "KEEPER-1", "/f"}),
                       0);
             raiseTrigger();
             ASSERT_TRUE(waitFor([&] { return contains(debugLog(), "Host Id to reset: " + uuid); }))
                 << debugLog();
         }},
        {"removal from the group and back", "keeper-2", "5e1a0001-aaaa-4bbb-8ccc-000000000122",
         [&](const std::string& uuid) {
             // Event 100 comes once the listener and the service's main loop have both taken a change in,
             // the main loop up to a second after the listener: the removal's must be in before the change
             // that brings the host back is counted, or it would stand for that one.
             const size_t before = countOf(eventLog(), "\"id\":100");
             ASSERT_EQ(reg({"add", group, "/v", "total", "/t", "REG_DWORD", "/d", "2", "/f"}), 0);
             raiseTrigger();
             ASSERT_TRUE(waitFor([&] {
                 return contains(debugLog(), "Erase(d) shared secret for host uuid: " + uuid) &&
                        countOf(eventLog(), "\"id\":100") > before;
             })) << debugLog();
             ASSERT_EQ(reg({"add", group, "/v", "total", "/t", "REG_DWORD", "/d", "3", "/f"}), 0);
             const size_t applied = countOf(eventLog(), "\"id\":100");
             raiseTrigger();
             ASSERT_TRUE(waitFor([&] { return countOf(eventLog(), "\"id\":100") > applied; })) << eventLog();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto line = [&](char secret) {
            return "send:" + hex(c.host + ":" + c.uuid + ":" + std::string(64, secret));
        };
        {
            const std::string name = "holder-" + c.host;
            Peer holder(pythonAgentInBackground(name, {line('k'), "recv:13", "sleep:20000"}));
            ASSERT_TRUE(waitFor([&] { return contains(readFile(dir_.file(name + ".out")), "recv"); }));
            EXPECT_EQ(readFile(dir_.file(name + ".out")), success);
            const auto saved = quietCacheTime();
            c.takeAway(c.uuid);
            ASSERT_TRUE(waitFor([&] { return cacheTime() != saved; }, 10)) << "the removal was not saved";
        }
        const size_t refusals = eventLines(119).size();
        EXPECT_EQ(pythonAgent({line('k'), "recv:13"}), success);
        EXPECT_EQ(pythonAgent({line('d'), "recv:11"}), refused);
        EXPECT_TRUE(waitFor([&] { return eventLines(119).size() == refusals + 1; })) << eventLog();
        EXPECT_EQ(pythonAgent({line('k'), "recv:13"}), success);
    }
    EXPECT_EQ(stopCollector(), 0);
}

// A cache file of the earlier format (one protected blob of "uuid:secret" lines, as the collector wrote it
// before the log of records) whose secrets hold two backslashes, or a backslash and an "n": each agent gets
// in with its secret as it is, byte for byte, and another secret is refused.
TEST_F(TlsListenerProcess, ACacheFileOfTheEarlierFormatKeepsEverySecretByteForByte) {
    const std::string other = "5e1a0001-aaaa-4bbb-8ccc-000000000002";
    const std::string backslashes = "\\\\" + std::string(62, 'b');
    const std::string backslashN = "a\\n" + std::string(61, 'n');
    ASSERT_EQ(backslashes.size(), 64u);
    ASSERT_EQ(backslashN.size(), 64u);
    // The collector's machine key protects the file: made here, in its installation directory.
    ::setenv("VELMORA_HOME", home().c_str(), 1);
    const std::vector<uint8_t> blob = dorvane::crypto::protectDataToBytes(kUuid + ":" + backslashes + "\n" +
                                                                          other + ":" + backslashN + "\n");
    ASSERT_FALSE(blob.empty());
    std::filesystem::create_directories(home() + "/secure");
    std::ofstream(cachePath(), std::ios::binary)
        .write(reinterpret_cast<const char*>(blob.data()), std::streamsize(blob.size()));
    startCollector();
    takeCertificate();
    const std::string success = "connected TLSv1.2\nrecv " + hex("AUTH_SUCCESS\n") + "\n";
    const std::string refused = "connected TLSv1.2\nrecv " + hex("AUTH_ERROR\n") + "\n";
    const auto line = [](const std::string& uuid, const std::string& secret) {
        return "send:" + hex("e2e-host:" + uuid + ":" + secret);
    };
    EXPECT_EQ(pythonAgent({line(kUuid, backslashes), "recv:13"}), success);
    EXPECT_EQ(pythonAgent({line(other, backslashN), "recv:13"}), success);
    EXPECT_EQ(pythonAgent({line(kUuid, "\\" + std::string(62, 'b') + "\\"), "recv:11"}), refused);
    EXPECT_EQ(countOf(eventLog(), "\"id\":119"), 1u) << eventLog();
    EXPECT_EQ(stopCollector(), 0);
}

// The operator removes the cache file while the collector is stopped, to forget every agent's secret: the
// next start loads no secret (the earlier generation beside the file is not read, and the debug log says
// so), and an agent learnt two runs ago gets in with a new secret.
TEST_F(TlsListenerProcess, ACacheFileRemovedWhileStoppedForgetsEverySecret) {
    startCollector();
    takeCertificate();
    const std::string success = "connected TLSv1.2\nrecv " + hex("AUTH_SUCCESS\n") + "\n";
    EXPECT_EQ(authenticate(std::string(64, 'a')), success);
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(cachePath()); }, 10));
    EXPECT_EQ(stopCollector(), 0);
    std::filesystem::remove_all(home() + "/eventlog");
    startCollector();  // a run that learns nothing
    EXPECT_EQ(stopCollector(), 0);
    ASSERT_TRUE(std::filesystem::exists(cachePath() + ".previous"));

    std::filesystem::remove(cachePath());
    std::filesystem::remove_all(home() + "/eventlog");
    startCollector();
    EXPECT_TRUE(waitFor([&] { return contains(debugLog(), "No secrets temp file, no secret loaded"); }))
        << debugLog();
    EXPECT_EQ(authenticate(std::string(64, 'b')), success);
    EXPECT_EQ(countOf(eventLog(), "\"id\":119"), 0u) << eventLog();
    EXPECT_EQ(stopCollector(), 0);
}

// The key length the settings ask for is the one served, 1024 bits included (the administrator's choice):
// the listener listens (event 112, no 111) and an agent on OpenSSL that accepts such a key and trusts only
// that certificate authenticates.
TEST_F(TlsListenerProcess, TheKeyLengthOfTheSettingsIsServedEven1024Bits) {
    ASSERT_EQ(reg({"add", kCollector, "/v", "secure_publickey_bits", "/t", "REG_DWORD", "/d", "1024", "/f"}),
              0);
    startCollector();
    const std::string events = eventLog();
    EXPECT_TRUE(contains(events, "Key length: 1024 bits")) << events;
    EXPECT_EQ(countOf(events, "\"id\":111"), 0u) << events;
    pem_ = dir_.file("collector.pem");
    const std::string port = std::to_string(port_);
    ASSERT_EQ(runShell("openssl s_client -connect 127.0.0.1:" + port +
                           " -cipher DEFAULT@SECLEVEL=1 </dev/null 2>/dev/null | openssl x509 > " + pem_,
                       dir_.file("openssl.out"), dir_.file("openssl.err")),
              0);
    ASSERT_EQ(
        runShell("openssl x509 -in " + pem_ + " -noout -text", dir_.file("x509.out"), dir_.file("x509.err")),
        0);
    EXPECT_TRUE(contains(readFile(dir_.file("x509.out")), "Public-Key: (1024 bit)"))
        << readFile(dir_.file("x509.out"));
    const std::string line = "e2e-host:" + kUuid + ":" + kSecret;
    ASSERT_EQ(runShell("(printf '%s' '" + line + "'; sleep 2) | openssl s_client -connect 127.0.0.1:" + port +
                           " -CAfile " + pem_ +
                           " -verify_return_error -cipher DEFAULT@SECLEVEL=1 -quiet -no_ign_eof",
                       dir_.file("agent.out"), dir_.file("agent.err")),
              0)
        << readFile(dir_.file("agent.err"));
    EXPECT_EQ(readFile(dir_.file("agent.out")), "AUTH_SUCCESS\n") << readFile(dir_.file("agent.err"));
    EXPECT_EQ(stopCollector(), 0);
}

// A certificate the TLS layer cannot serve with at all (its file holds no private key) is reported once by
// event 111, whose error text names the file and the layer's reason, and is not tried again as a busy port:
// the thread ends. Configured with a whole certificate, the next change of the settings starts the listener.
TEST_F(TlsListenerProcess, ACertificateWithoutItsKeyIsReportedOnceAndNotRetriedAsABusyPort) {
    const std::string folder = dir_.file("pki");
    ASSERT_TRUE(makeCertificates(
        folder, "openssl pkcs12 -export -nokeys -in cert.pem -out nokey.pfx -passout pass:pfx-password",
        dir_.file("pki")))
        << readFile(dir_.file("pki.err"));
    spawnWithCertificate(folder + "/nokey.pfx", "pfx-password");
    ASSERT_TRUE(waitFor([&] { return contains(eventLog(), "\"id\":111"); })) << eventLog();
    ASSERT_TRUE(waitFor([&] { return contains(debugLog(), "Unable to start listener"); })) << debugLog();
    const std::string events = eventLog();
    EXPECT_EQ(countOf(events, "\"id\":111"), 1u) << events;
    EXPECT_TRUE(contains(events, "Unable to use the certificate in file " + folder + "/nokey.pfx for TLS"))
        << events;
    EXPECT_FALSE(contains(events, "\"id\":106")) << events;
    EXPECT_TRUE(contains(events, "A valid certificate is required")) << events;  // the component's reason
    EXPECT_FALSE(contains(debugLog(), "trying the port again")) << debugLog();
    EXPECT_FALSE(contains(readFile(dir_.file("stdout")), "trying the port again"));
    EXPECT_LT(connectTo(port_), 0);

    serveWholeCertificate(folder);
    EXPECT_EQ(countOf(eventLog(), "\"id\":111"), 1u);
    EXPECT_EQ(stopCollector(), 0);
}

// A wrong password for the configured PFX: event 111 whose error text names the file and carries the
// certificate store's error (0x56: the password is not correct), and the listener thread ends (nothing
// listens).
TEST_F(TlsListenerProcess, AWrongCertificatePasswordGivesEvent111NamingTheFileAndNoListener) {
    startCollector();  // makes the certificate and stores its password
    EXPECT_EQ(stopCollector(), 0);
    ASSERT_EQ(reg({"add", "HKCU\\Software\\dorvanesoft\\velmora\\collector", "/v", "ssl_certificate_password",
                   "/d", "not-the-password", "/f"}),
              0);
    std::filesystem::remove_all(home() + "/eventlog");
    pid_ = spawn({VL_COLLECTOR_SVC_PATH, "--nodaemon"}, {"VELMORA_HOME=" + home()}, dir_.file("stdout"),
                 dir_.file("stderr"));
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(waitFor([&] { return contains(eventLog(), "\"id\":111"); })) << eventLog();
    const std::string events = eventLog();
    EXPECT_TRUE(contains(events, "Unable to set cert subject from certificate file " + home() +
                                     "/secure/vl_collector_svc.pfx"))
        << events;
    EXPECT_TRUE(contains(events, "The certificate store could not be opened (0x56)")) << events;
    EXPECT_TRUE(contains(events, "\"TLS\",\"TCP\",\"" + std::to_string(port_) + "\"")) << events;
    EXPECT_EQ(countOf(events, "\"id\":112"), 0u);
    EXPECT_FALSE(contains(events, "\"id\":106")) << events;
    EXPECT_TRUE(waitFor([&] { return contains(debugLog(), "Unable to start listener"); })) << debugLog();
    EXPECT_LT(connectTo(port_), 0);
    EXPECT_EQ(stopCollector(), 0);
}

// The administrator renews the certificate of a running collector as the settings table says: a new PFX file
// under another password in "secure_certificate_file" and "ssl_certificate_password", and one trigger. The
// listener restarts on it (114, 105, 112, no 111) in the thread it runs in, and an agent trusting only the
// new certificate is served; four renewals in a row. Then the file named is gone and the collector makes its
// own certificate while it runs: the same, with 103 before 105.
TEST_F(TlsListenerProcess, ARenewalWithANewFileAndPasswordIsServedAfterOneTrigger) {
    startCollector();
    const std::string success = "connected TLSv1.2\nrecv " + hex("AUTH_SUCCESS\n") + "\n";
    for (int renewal = 1; renewal <= 4; ++renewal) {
        SCOPED_TRACE(renewal);
        const std::string folder = dir_.file("renewal-" + std::to_string(renewal));
        const std::string password = "renewal-password-" + std::to_string(renewal);
        ASSERT_TRUE(makeCertificates(folder,
                                     "openssl pkcs12 -export -in cert.pem -inkey key.pem -out renewed.pfx "
                                     "-passout pass:" +
                                         password,
                                     folder))
            << readFile(folder + ".err");
        const size_t from = eventLog().size();
        configureCertificate(folder + "/renewed.pfx", password);
        applyChange();
        ASSERT_TRUE(waitFor([&] { return listenerEventIds(from).size() >= 3; })) << eventLog();
        EXPECT_EQ(listenerEventIds(from), (std::vector<int>{114, 105, 112})) << eventLog().substr(from);
        pem_ = folder + "/cert.pem";
        EXPECT_EQ(authenticate(kSecret), success);
    }

    const size_t from = eventLog().size();
    configureCertificate(dir_.file("gone.pfx"), "renewal-password-4");
    applyChange();
    ASSERT_TRUE(waitFor([&] { return listenerEventIds(from).size() >= 4; })) << eventLog();
    EXPECT_EQ(listenerEventIds(from), (std::vector<int>{114, 103, 105, 112})) << eventLog().substr(from);
    takeCertificate();
    EXPECT_EQ(authenticate(kSecret), success);
    EXPECT_EQ(countOf(debugLog(), "Starting SSL listener thread"), 1u);
    EXPECT_EQ(stopCollector(), 0);
}

// A running listener given a file it cannot use: one change, one start of the listener and one event 111,
// and no second listener thread for the same change; the next change (a whole certificate) starts it again.
TEST_F(TlsListenerProcess, ACertificateThatCannotBeUsedIsReportedOncePerChange) {
    const std::string damaged = dir_.file("damaged.pfx");
    std::ofstream(damaged, std::ios::binary) << std::string(3000, '\x5a');
    const std::string folder = dir_.file("pki");
    ASSERT_TRUE(makeCertificates(folder, "true", dir_.file("pki"))) << readFile(dir_.file("pki.err"));
    startCollector();
    // The main loop's word on the TLS listener, once per change it applies.
    const std::string toggled = "[dorvane::daemon::DaemonImplementation::toggleSslListener] ";
    ASSERT_TRUE(waitFor([&] { return countOf(debugLog(), toggled) == 1; })) << debugLog();
    configureCertificate(damaged, "pfx-password");
    applyChange();
    ASSERT_TRUE(waitFor([&] { return countOf(debugLog(), toggled) == 2; })) << debugLog();
    ASSERT_TRUE(waitFor([&] { return contains(debugLog(), "Unable to start listener"); })) << debugLog();
    EXPECT_EQ(countOf(debugLog(), toggled + "Daemon has work to do but is inactive, starting now"), 1u)
        << debugLog();
    EXPECT_EQ(eventLines(111).size(), 1u) << eventLog();
    EXPECT_LT(connectTo(port_), 0);

    serveWholeCertificate(folder);
    EXPECT_EQ(eventLines(111).size(), 1u) << eventLog();
    EXPECT_TRUE(waitFor([&] { return countOf(debugLog(), "Starting SSL listener thread") == 2; }))
        << debugLog();
    EXPECT_EQ(stopCollector(), 0);
}

// At security level 2 an address that belongs to no computer group is refused before anything is served, on
// the TLS port as on the clear-text one: a silent connection and a TLS client are closed within seconds
// without a handshake (event 117 names each address), while an agent from a member's address is served.
// 127.0.0.2 stands for the member's machine; 127.0.0.3 to .5 for machines in no group, which have no name.
TEST_F(TlsListenerProcess, AtTheHighLevelAnAddressInNoGroupIsRefusedBeforeAnyHandshake) {
    // However the machine's DNS answers, the collector's look-ups of these addresses end within seconds.
    ::setenv("RES_OPTIONS", "timeout:1 attempts:1", 1);
    ASSERT_NO_FATAL_FAILURE(configureHighLevel({{"member-host", "127.0.0.2"}}));
    ASSERT_NO_FATAL_FAILURE(startBothListeners());

    const auto closedWithin = [](int fd, int seconds) {
        return fd >= 0 && waitFor([&] { return velmora_test::closedNow(fd); }, seconds);
    };
    const int silent = connectTo(port_, "127.0.0.3");
    const int silentPlain = connectTo(plainPort_, "127.0.0.5");
    EXPECT_TRUE(closedWithin(silent, 10)) << "a silent connection to the TLS port stayed open";
    EXPECT_TRUE(closedWithin(silentPlain, 10)) << "a silent connection to the clear-text port stayed open";
    ::close(silent);
    ::close(silentPlain);
    const std::string line = "send:" + hex("e2e-host:" + kUuid + ":" + kSecret);
    for (int attempt = 0; attempt < 2; ++attempt) {  // the name looked up, then known
        SCOPED_TRACE(attempt);
        EXPECT_EQ(pythonAgent({"--source=127.0.0.4", line, "recv:13"}).rfind("handshake-failed", 0), 0u)
            << readFile(dir_.file("py.out"));
    }
    EXPECT_EQ(pythonAgent({"--source=127.0.0.2", line, "recv:13"}),
              "connected TLSv1.2\nrecv " + hex("AUTH_SUCCESS\n") + "\n");
    for (const char* address : {"127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
        EXPECT_TRUE(waitFor([&] {
            for (const std::string& event : eventLines(117))
                if (contains(event, std::string("\"strings\":[\"") + address + "\"")) return true;
            return false;
        })) << address
            << eventLog();
    }
    EXPECT_EQ(stopCollector(), 0);
}

// At security level 2, behind a resolver that answers reverse look-ups only after 10 s (the machine's own
// resolver settings, as the collector reads them), a new address is held until its name is known, however
// long that takes within the connection's deadline: members known by name only get in at their first
// connection, on the TLS port (AUTH_SUCCESS) as on the clear-text one (an acknowledgement), and an address in
// no group is refused with event 117 naming it, while addresses the resolver never answers for, held first,
// keep nobody waiting and are refused with event 117 once their look-ups end.
TEST_F(TlsListenerProcess, AtTheHighLevelASlowResolverLetsMembersKnownByNameInAtTheirFirstConnection) {
    // Four on the TLS port: one after the other, their look-ups would take the member's deadline.
    const std::vector<std::string> silent = {"127.77.0.5", "127.77.0.6", "127.77.0.7",
                                             "127.77.0.8", "127.77.0.9", "127.77.0.10"};
    std::vector<std::string> records = {"late:127.77.0.2=member-tls.example.test",
                                        "late:127.77.0.3=member-plain.example.test",
                                        "late:127.77.0.4=outsider.example.test"};
    for (const std::string& address : silent) records.push_back("silent:" + address);
    ::unsetenv("RES_OPTIONS");  // the resolver's options are those of its resolv.conf
    velmora_test::SlowResolver resolver(records, 10000, 15);
    if (!resolver.ready())
        GTEST_SKIP() << "needs a private mount namespace and port 53: " << resolver.whyNot();

    ASSERT_NO_FATAL_FAILURE(configureHighLevel({{"member-tls", ""}, {"member-plain", ""}}));
    ASSERT_NO_FATAL_FAILURE(startBothListeners());

    // The addresses that get no answer come first, on both ports, and are held ...
    std::vector<int> held;
    for (size_t i = 0; i < silent.size(); ++i)
        held.push_back(connectTo(i < 4 ? port_ : plainPort_, silent[i].c_str()));
    for (const std::string& address : silent)
        ASSERT_TRUE(waitFor([&] { return contains(debugLog(), "looked up: " + address + ":"); }))
            << debugLog();
    // ... when the members and the outsider come, each patient enough for its name's late answer.
    const std::string line = "send:" + hex("member-tls:" + kUuid + ":" + kSecret);
    Peer member(pythonAgentInBackground("member", {"--source=127.77.0.2", "--timeout=55", line, "recv:13"}));
    Peer outsider(
        pythonAgentInBackground("outsider", {"--source=127.77.0.4", "--timeout=55", line, "recv:13"}));
    const int plainMember = connectTo(plainPort_, "127.77.0.3");
    ASSERT_GE(plainMember, 0);
    ASSERT_EQ(::send(plainMember, "abc", 3, MSG_NOSIGNAL), 3);

    EXPECT_EQ(member.wait(), 0) << readFile(dir_.file("member.err"));
    EXPECT_EQ(readFile(dir_.file("member.out")), "connected TLSv1.2\nrecv " + hex("AUTH_SUCCESS\n") + "\n")
        << resolver.queries() << debugLog() << eventLog();
    EXPECT_EQ(outsider.wait(), 0) << readFile(dir_.file("outsider.err"));
    EXPECT_EQ(readFile(dir_.file("outsider.out")).rfind("handshake-failed", 0), 0u)
        << readFile(dir_.file("outsider.out"));
    std::string acknowledged;
    EXPECT_TRUE(waitFor(
        [&] {
            char buffer[64];
            const ssize_t n = ::recv(plainMember, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) acknowledged.append(buffer, size_t(n));
            return n == 0 || contains(acknowledged, "\n");
        },
        55));
    EXPECT_EQ(acknowledged, "1:3\n") << resolver.queries() << debugLog();
    ::close(plainMember);

    // Each refusal once, the names as the resolver gave them.
    EXPECT_TRUE(waitFor([&] { return eventLines(117).size() >= 1 + silent.size(); }, 55)) << eventLog();
    const auto refused = [&](const std::string& strings) {
        for (const std::string& event : eventLines(117))
            if (contains(event, "\"strings\":[" + strings + "]")) return true;
        return false;
    };
    EXPECT_TRUE(refused("\"127.77.0.4\",\"outsider\",\"outsider.example.test\"")) << eventLog();
    for (size_t i = 0; i < silent.size(); ++i) {
        const std::string& a = silent[i];
        EXPECT_TRUE(refused("\"" + a + "\",\"" + a + "\",\"" + a + "\"")) << a << eventLog();
        EXPECT_TRUE(waitFor([&] { return velmora_test::closedNow(held[i]); }, 10)) << a;
        ::close(held[i]);
    }
    EXPECT_EQ(eventLines(117).size(), 1 + silent.size()) << eventLog();
    EXPECT_EQ(stopCollector(), 0);
}

// The protocol floor and the cipher list: a client limited to TLS 1.1 is refused; a change of the cipher list
// alone is acknowledged without a restart, so an agent sending across the change finishes without a break.
TEST_F(TlsListenerProcess, Tls11IsRefusedAndACipherListChangeAloneRestartsNothing) {
    startCollector();
    takeCertificate();
    EXPECT_EQ(pythonAgent({"--tls11", "send:" + hex("x"), "recv:1"}).rfind("handshake-failed", 0), 0u)
        << readFile(dir_.file("py.out"));

    Peer sender(
        spawn({VL_AGENT_PATH, "--connect", "127.0.0.1:" + std::to_string(port_), "--tls", "--tls-cert", pem_,
               "--count", "8", "--rate", "1", "--events", "1", "--action", kTextAction},
              {}, dir_.file("sender.out"), dir_.file("sender.err")));
    ASSERT_TRUE(waitFor([&] { return countOf(textFile(), "\n") >= 1; })) << readFile(dir_.file("sender.err"));
    const size_t unchangedBefore = countOf(debugLog(), "Settings did not change");
    const size_t stoppedBefore = countOf(eventLog(), "\"id\":114");
    ASSERT_EQ(reg({"add", kCollector, "/v", "secure_publickey_supported_ciphers", "/d",
                   "ECDHE-RSA-AES128-GCM-SHA256", "/f"}),
              0);
    raiseTrigger();
    EXPECT_TRUE(waitFor([&] { return countOf(debugLog(), "Settings did not change") > unchangedBefore; }))
        << debugLog();
    EXPECT_EQ(sender.wait(), 0) << readFile(dir_.file("sender.out")) << readFile(dir_.file("sender.err"));
    EXPECT_EQ(countOf(debugLog(), "Network settings changed, restarting SSL listener"), 1u);
    EXPECT_EQ(countOf(eventLog(), "\"id\":112"), 1u);
    EXPECT_EQ(countOf(eventLog(), "\"id\":114"), stoppedBefore);
    EXPECT_TRUE(waitFor([&] { return countOf(textFile(), "\n") == 8; })) << textFile();
    EXPECT_EQ(stopCollector(), 0);
}

}  // namespace
