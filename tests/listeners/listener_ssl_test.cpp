// The TLS listener in a private VELMORA_HOME and registry, with the certificate it makes itself, against an
// agent on Python's ssl module that trusts only that certificate: the start events, the authentication line
// and its replies, acknowledgements after it, refused lines and agents, the maps and events of the
// shared-secret checks, the secrets cache file across listeners, and the resets.
#include "collector/listeners/listener_ssl.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "collector/hostauth/dns_resolver.h"
#include "collector/listeners/agent_secrets_file.h"
#include "collector/listeners/agent_secrets_store.h"
#include "collector/listeners/published_listener.h"
#include "collector/service_threads/thread_health_check.h"
#include "common/event_ids.h"
#include "common/global_constants.h"
#include "common/string_helpers.h"
#include "components/api/exports.h"
#include "platform/win32/dns.h"
#include "platform/win32/eventlog.h"
#include "tests/ingest/ingest_test_support.h"
#include "tests/listeners/listener_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/hex_text.h"
#include "tests/support/home_test.h"
#include "tests/support/source_dir.h"
#include "tests/win32/event_log_reader.h"

namespace dorvane::velmora::collector {
namespace {

namespace fs = std::filesystem;

using listenertest::readFile;

using velmora_test::hexOf;

// System look-ups that know no name (the hosts file of the machine left out); it outlives every look-up.
class NoNames : public network::SystemNameService {
  public:
    std::string nameOfAddress(const std::string& address) override { return address; }
    std::vector<uint32_t> addressesOfName(const std::string&) override { return {}; }
} noNames;

std::string uuidOf(char c) { return std::string(8, c) + "-aaaa-bbbb-cccc-" + std::string(12, c); }
std::string secretOf(char c) { return std::string(64, c); }
std::string lineOf(const std::string& host, const std::string& uuid, const std::string& secret) {
    return host + ":" + uuid + ":" + secret;
}

// The Python agent's script.
std::string agentScript(const std::string& script = "tls_agent.py") {
    return velmora_test::sourcePath("tests/listeners/" + script);
}

// A Python agent run while the test pumps the listener; stopped by its pid, also when the test fails.
class Agent {
  public:
    Agent(const std::string& folder, int port, const std::string& caFile,
          const std::vector<std::string>& steps, const std::string& name = "agent",
          const std::string& script = "tls_agent.py") {
        out_ = folder + "/" + name + ".out";
        err_ = folder + "/" + name + ".err";
        std::vector<std::string> args{"/usr/bin/python3", agentScript(script), std::to_string(port), caFile};
        args.insert(args.end(), steps.begin(), steps.end());
        pid_ = velmora_test::spawn(args, {}, out_, err_);
        EXPECT_GT(pid_, 0);
    }
    ~Agent() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool finished() {
        if (pid_ <= 0) return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
        pid_ = -1;
        return true;
    }
    std::string output() const { return readFile(out_); }
    std::string errors() const { return readFile(err_); }

  private:
    pid_t pid_ = -1;
    std::string out_;
    std::string err_;
};

class ListenerSslTest : public velmora_test::HomeTest {
  protected:
    void SetUp() override {
        // Without its agent every exchange would wait out its time-out: say why at once instead.
        ASSERT_TRUE(fs::exists(agentScript()))
            << agentScript() << " not found: run the test through ctest or set VELMORA_SOURCE_DIR";
        savedMode_ = logging::loggingMode;
        logging::loggingMode = {true, false};
        ASSERT_TRUE(log_.openDebugLog(QString()));
        ::_QuillnetSSL_CertMgr_StaticInit(nullptr);
        ::_QuillnetSSL_IPDaemonS_StaticInit(nullptr);
        network_.secureEnable = true;
        network_.securePort = 0;
        network_.signatureAlgorithm = "SHA256";
        network_.keyBits = 2048;
        network_.validityDays = 30;
        security_.securityLevel = 0;
        queue_ = std::make_unique<QueueBuffer>(log_);
        secretsPath_ = home_ + "/secure/tls_secrets.tmp";
    }
    void TearDown() override {
        listener_.reset();
        // What a test of names set up (every look-up has ended with the listener).
        win32::DnsSetServerOverride("", 0);
        network::setSystemNameService(nullptr);
        if (silentDns_ >= 0) ::close(silentDns_);
        queue_.reset();
        ::_QuillnetSSL_IPDaemonS_StaticDestroy();
        ::_QuillnetSSL_CertMgr_StaticDestroy();
        log_.close();
        logging::loggingMode = savedMode_;
    }

    // A listener on a free loopback port with a certificate of its own, and the certificate as PEM.
    void start() {
        listener_ = std::make_unique<ListenerSsl>(log_, *queue_, network_, security_);
        ASSERT_TRUE(listener_->startListening()) << listener_->errorText();
        port_ = listener_->localPort();
        ASSERT_GT(port_, 0);
        if (caFile_.empty()) exportCertificate();
    }
    void exportCertificate() {
        caFile_ = home_ + "/collector.pem";
        const std::string passwordFile = home_ + "/pfx.pass";
        std::ofstream(passwordFile, std::ios::binary)
            << listener_->networkSettings().certificatePassword.toStdString() << "\n";
        const pid_t pid = velmora_test::spawn(
            {"/usr/bin/openssl", "pkcs12", "-in", listener_->networkSettings().certificateFile.toStdString(),
             "-passin", "file:" + passwordFile, "-nokeys", "-clcerts", "-out", caFile_},
            {}, home_ + "/openssl.out", home_ + "/openssl.err");
        ASSERT_EQ(pid > 0 ? velmora_test::waitExit(pid) : -1, 0) << readFile(home_ + "/openssl.err");
        fs::remove(passwordFile);
    }
    // Runs one agent to its end while pumping the listener; its output.
    std::string run(const std::vector<std::string>& steps) {
        Agent agent(home_, port_, caFile_, steps);
        pumpWhile([&] { return !agent.finished(); });
        EXPECT_EQ(agent.errors(), "");
        return agent.output();
    }
    void pumpWhile(const std::function<bool()>& busy, int seconds = 30) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (busy() && std::chrono::steady_clock::now() < end) listener_->pump();
        EXPECT_FALSE(busy()) << "timed out";
    }
    std::vector<eventlog_test::Entry> events(uint32_t id) const {
        std::vector<eventlog_test::Entry> out;
        if (!fs::exists(win32::eventLogFilePath())) return out;
        for (auto& e : eventlog_test::readEventLog(win32::eventLogFilePath()))
            if (e.id == id) out.push_back(e);
        return out;
    }
    size_t eventCount() const {
        return fs::exists(win32::eventLogFilePath())
                   ? eventlog_test::readEventLog(win32::eventLogFilePath()).size()
                   : 0;
    }
    std::string debugLogText() {
        log_.drainQueue();
        return readFile(home_ + "/logs/vl_collector_svc_1.log") +
               readFile(home_ + "/logs/vl_collector_svc_2.log");
    }
    static std::string sendStep(const std::string& bytes) { return "send:" + hexOf(bytes); }
    static std::string reply(const std::string& bytes) { return "recv " + hexOf(bytes) + "\n"; }

    logging::LoggingFile log_;
    logging::LoggingMode savedMode_;
    configuration::NetworkSettings network_;
    configuration::SecuritySettings security_;
    std::unique_ptr<QueueBuffer> queue_;
    std::unique_ptr<ListenerSsl> listener_;
    std::string caFile_;
    std::string secretsPath_;
    int port_ = 0;
    int silentDns_ = -1;  // a DNS server that never answers, when a test sets one
};

TEST_F(ListenerSslTest, StartReportsTheCertificateAndTheListeningPort) {
    start();
    std::vector<uint32_t> ids;
    for (const auto& e : eventlog_test::readEventLog(win32::eventLogFilePath())) ids.push_back(e.id);
    EXPECT_EQ(ids, (std::vector<uint32_t>{103, 105, 112}));
    ASSERT_EQ(events(105).size(), 1u);
    EXPECT_EQ(events(105)[0].strings,
              (std::vector<std::string>{listener_->networkSettings().certificateFile.toStdString()}));
    EXPECT_EQ(events(112)[0].strings, (std::vector<std::string>{"TLS", "TCP", "0"}));
    listener_->stopListening();
    EXPECT_EQ(events(114).size(), 1u);
}

TEST_F(ListenerSslTest, AValidLineIsAcceptedAndTheFirstChunkAfterItIsAcknowledgedOne) {
    start();
    const std::string line = lineOf("agent-one", uuidOf('1'), secretOf('s'));
    EXPECT_EQ(run({sendStep(line), "recv:13", sendStep("frame-data"), "recv:5"}),
              "connected TLSv1.2\n" + reply("AUTH_SUCCESS\n") + reply("1:10\n"));
    EXPECT_EQ(queue_->rawPacketCount(), 1u);  // the line itself is neither queued nor counted
    EXPECT_TRUE(listener_->hasSecretFor(uuidOf('1')));
    EXPECT_EQ(listener_->hostMappingCount(), 0u);  // the mapping went with the connection
    // The same line later is accepted again.
    EXPECT_EQ(run({sendStep(line), "recv:13"}), "connected TLSv1.2\n" + reply("AUTH_SUCCESS\n"));
}

TEST_F(ListenerSslTest, RefusedLinesGetAuthErrorAndTheClose) {
    start();
    ASSERT_TRUE(listener_->authenticationOK(lineOf("known", uuidOf('k'), secretOf('a')), "10.0.0.1:1"));
    const size_t eventsBefore = eventCount();
    struct Case {
        std::string line;
        uint32_t event;  // 0: none
    };
    const std::vector<Case> cases{
        {"h::" + secretOf('x'), 0},
        {lineOf("h", uuidOf('2').substr(1), secretOf('x')), 0},
        {lineOf("h", uuidOf('2') + "x", secretOf('x')), 0},
        {lineOf("h", uuidOf('2'), secretOf('x').substr(1)), 0},
        {lineOf("h", uuidOf('2'), secretOf('x') + "\n"), 0},
        {lineOf("h", uuidOf('3'), secretOf('x')) + "frame-data", 0},  // a line and data in one chunk
        {lineOf("known", uuidOf('k'), secretOf('b')), 119},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(run({sendStep(c.line), "recv:11", "eof"}),
                  "connected TLSv1.2\n" + reply("AUTH_ERROR\n") + "eof\n");
    }
    EXPECT_EQ(eventCount(), eventsBefore + 1);
    ASSERT_EQ(events(119).size(), 1u);
    EXPECT_EQ(events(119)[0].strings, (std::vector<std::string>{"known", uuidOf('k')}));
    EXPECT_FALSE(listener_->hasSecretFor(uuidOf('2')));
    EXPECT_FALSE(listener_->hasSecretFor(uuidOf('3')));
    EXPECT_EQ(queue_->rawPacketCount(), 0u);
    EXPECT_EQ(listener_->connectionCount(), 0);
    // The silent refusals wrote nothing of the check.
    EXPECT_EQ(debugLogText().find("Shared secret provided by remote agent was incorrect"),
              debugLogText().rfind("Shared secret provided by remote agent was incorrect"));
}

TEST_F(ListenerSslTest, ANewUuidUnderAConnectedHostsNameIsRefusedUntilThatAgentLeft) {
    start();
    // The first agent stays connected until the test lets it go, however slow the machine.
    const std::string leave = home_ + "/first-may-leave";
    Agent first(home_, port_, caFile_,
                {sendStep(lineOf("Shared-Host", uuidOf('1'), secretOf('a'))), "recv:13", "waitfile:" + leave},
                "first");
    pumpWhile([&] { return listener_->uuidOfHost("shared-host").empty(); });
    const std::string second = lineOf("SHARED-host", uuidOf('2'), secretOf('b'));
    EXPECT_EQ(run({sendStep(second), "recv:11", "eof"}),
              "connected TLSv1.2\n" + reply("AUTH_ERROR\n") + "eof\n");
    ASSERT_EQ(events(122).size(), 1u);
    EXPECT_EQ(events(122)[0].strings, (std::vector<std::string>{"SHARED-host", uuidOf('2'), uuidOf('1')}));
    velmora_test::writeFile(leave, "");
    pumpWhile([&] { return !first.finished(); });
    pumpWhile([&] { return listener_->hostMappingCount() != 0; });
    EXPECT_EQ(run({sendStep(second), "recv:13"}), "connected TLSv1.2\n" + reply("AUTH_SUCCESS\n"));
}

TEST_F(ListenerSslTest, AClientLimitedToTls11IsRefused) {
    start();
    Agent agent(home_, port_, caFile_, {"--tls11", sendStep("x"), "recv:1"});
    pumpWhile([&] { return !agent.finished(); });
    EXPECT_EQ(agent.output().rfind("handshake-failed", 0), 0u) << agent.output() << agent.errors();
}

// A wrong password for a whole PFX file: event 111 names the listener, the port, and in its error text the
// certificate step with the file and the component's error with the store's code (0x56, the wrong password).
TEST_F(ListenerSslTest, AWrongCertificatePasswordFailsWithEvent111NamingTheFile) {
    start();
    network_ = listener_->networkSettings();
    listener_.reset();
    network_.certificatePassword = "not-the-password";
    listener_ = std::make_unique<ListenerSsl>(log_, *queue_, network_, security_);
    EXPECT_FALSE(listener_->startListening());
    const auto failed = events(111);
    ASSERT_EQ(failed.size(), 1u);
    ASSERT_EQ(failed[0].strings.size(), 4u);
    EXPECT_EQ(failed[0].strings[0], "TLS");
    EXPECT_EQ(failed[0].strings[1], "TCP");
    const std::string step =
        "Unable to set cert subject from certificate file " + network_.certificateFile.toStdString() + "\n";
    EXPECT_EQ(failed[0].strings[3].rfind(step, 0), 0u) << failed[0].strings[3];
    EXPECT_NE(failed[0].strings[3].find("The certificate store could not be opened (0x56)"),
              std::string::npos)
        << failed[0].strings[3];
    EXPECT_EQ(failed[0].strings[3].find("most likely"), std::string::npos) << failed[0].strings[3];
}

// The checks of the shared secret straight through authenticationOK, by host key.
TEST_F(ListenerSslTest, TheSharedSecretChecksInOrder) {
    security_.securityLevel = 1;
    security_.hostGroups = {{"grouped-host", ""}};
    listener_ = std::make_unique<ListenerSsl>(log_, *queue_, network_, security_);
    ListenerSsl& l = *listener_;
    // Level 1: a host in no group is refused before any secret is looked at.
    EXPECT_FALSE(l.authenticationOK(lineOf("stranger", uuidOf('s'), secretOf('a')), "10.0.0.9:5"));
    ASSERT_EQ(events(118).size(), 1u);
    EXPECT_EQ(events(118)[0].strings, (std::vector<std::string>{"stranger", uuidOf('s')}));
    EXPECT_FALSE(l.hasSecretFor(uuidOf('s')));
    // The same refusal again within the hour is not reported again.
    EXPECT_FALSE(l.authenticationOK(lineOf("stranger", uuidOf('s'), secretOf('a')), "10.0.0.9:6"));
    EXPECT_EQ(events(118).size(), 1u);

    EXPECT_TRUE(l.authenticationOK(lineOf("grouped-host", uuidOf('g'), secretOf('a')), "10.0.0.9:7"));
    EXPECT_EQ(l.uuidOfHost("GROUPED-HOST"), uuidOf('g'));
    EXPECT_FALSE(l.authenticationOK(lineOf("grouped-host", uuidOf('g'), secretOf('b')), "10.0.0.9:8"));

    // Level 0 and 2 make no group test here.
    for (const int level : {0, 2}) {
        security_.securityLevel = level;
        l.updateSecuritySettings(security_);
        l.processSecuritySettings();
        const std::string host = "stranger" + std::to_string(level);
        EXPECT_TRUE(l.authenticationOK(lineOf(host, uuidOf(char('0' + level)), secretOf('a')), "10.0.0.9:9"));
    }
    EXPECT_EQ(events(118).size(), 1u);
}

TEST_F(ListenerSslTest, SecretsReachTheCacheFileAndComeBack) {
    listener_ = std::make_unique<ListenerSsl>(log_, *queue_, network_, security_);
    const std::vector<std::string> tricky{std::string(63, 'a') + "\\",
                                          std::string(30, 'b') + ":" + std::string(33, 'c'),
                                          std::string(30, 'd') + "\n" + std::string(33, 'e')};
    for (int i = 0; i < 40; ++i) {
        const std::string uuid =
            "00000000-0000-0000-0000-0000000000" + std::string(i < 10 ? "0" : "") + std::to_string(i);
        const std::string secret = i < 3 ? tricky[size_t(i)] : secretOf(char('A' + i % 26));
        // The line's split turns "\:" into ":"; the other secrets pass as they are.
        std::string sent = secret;
        replaceAll(sent, ":", "\\:");
        ASSERT_TRUE(listener_->authenticationOK(lineOf("host" + std::to_string(i), uuid, sent), "10.0.0.1:1"))
            << i;
    }
    // Written by the store's own thread; the listener does not wait for it.
    const auto start = std::chrono::steady_clock::now();
    while (listener_->secretsSavePending() &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(5))
        listener_->pump();
    EXPECT_FALSE(listener_->secretsSavePending());
    ASSERT_TRUE(fs::exists(secretsPath_));
    EXPECT_EQ(fs::status(secretsPath_).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    const std::string onDisk = readFile(secretsPath_);
    EXPECT_EQ(onDisk.find(secretOf('D')), std::string::npos);  // protected, never in the clear

    // A new listener (a restart) knows every one of them.
    listener_ = std::make_unique<ListenerSsl>(log_, *queue_, network_, security_);
    EXPECT_EQ(listener_->sharedSecretCount(), 40u);
    for (size_t i = 0; i < tricky.size(); ++i) {
        std::string sent = tricky[i];
        replaceAll(sent, ":", "\\:");
        EXPECT_TRUE(listener_->authenticationOK(
            lineOf("other", "00000000-0000-0000-0000-00000000000" + std::to_string(i), sent),
            "10.0.0.2:" + std::to_string(i)))
            << i;
    }
    EXPECT_EQ(debugLogText().find(secretOf('D')), std::string::npos);
}

// A cache file with a flipped byte: event 149 names it, it is kept aside as ".damaged", and the secrets of
// the previous generation still hold (a wrong secret for a uuid known there is refused); the file is written
// anew at once.
TEST_F(ListenerSslTest, ADamagedCacheFileIsReportedKeptAsideAndThePreviousGenerationHolds) {
    const auto newGeneration = [&] {
        SharedSecrets loaded;
        ASSERT_EQ(loadSecretsFile(secretsPath_, loaded).result, SecretsLoadResult::Loaded);
        std::mutex lock;
        SecretsStore rewrite(secretsPath_, loaded, lock, true);
    };
    listener_ = std::make_unique<ListenerSsl>(log_, *queue_, network_, security_);
    ASSERT_TRUE(listener_->authenticationOK(lineOf("h1", uuidOf('1'), secretOf('a')), "10.0.0.1:1"));
    listener_.reset();
    // The next start writes a new generation (the file of a start that found none is a log of changes); a
    // third start finds the second generation with the first beside it.
    newGeneration();
    listener_ = std::make_unique<ListenerSsl>(log_, *queue_, network_, security_);
    ASSERT_TRUE(listener_->authenticationOK(lineOf("h2", uuidOf('2'), secretOf('b')), "10.0.0.1:2"));
    listener_.reset();
    newGeneration();
    std::string bytes = readFile(secretsPath_);
    bytes[10] ^= 0x01;
    std::ofstream(secretsPath_, std::ios::binary | std::ios::trunc) << bytes;

    listener_ = std::make_unique<ListenerSsl>(log_, *queue_, network_, security_);
    ASSERT_EQ(events(149).size(), 1u);
    EXPECT_EQ(events(149)[0].strings,
              (std::vector<std::string>{secretsPath_, "1", secretsPath_ + ".damaged"}));
    EXPECT_EQ(readFile(secretsPath_ + ".damaged"), bytes);
    // The debug log names the files read: the previous generation, then the damaged one.
    const std::string log = debugLogText();
    const size_t previous = log.find("Secrets read from: " + secretsPath_ + ".previous");
    EXPECT_NE(previous, std::string::npos) << log;
    EXPECT_NE(log.find("Secrets read from: " + secretsPath_ + "\n", previous), std::string::npos) << log;
    EXPECT_TRUE(listener_->hasSecretFor(uuidOf('1')));
    EXPECT_FALSE(listener_->authenticationOK(lineOf("impostor", uuidOf('1'), secretOf('x')), "10.0.0.9:1"));
    EXPECT_EQ(events(119).size(), 1u);
    EXPECT_TRUE(listener_->authenticationOK(lineOf("h1", uuidOf('1'), secretOf('a')), "10.0.0.1:3"));
    EXPECT_TRUE(listener_->statusSecretsSaveToFile());
    SharedSecrets loaded;
    const SecretsLoadReport report = loadSecretsFile(secretsPath_, loaded);
    EXPECT_EQ(report.result, SecretsLoadResult::Loaded);
    EXPECT_EQ(loaded.count(uuidOf('1')), 1u);
}

// A first start (no cache file yet) logs no error about it.
TEST_F(ListenerSslTest, AFirstStartLogsNoErrorForTheMissingCacheFile) {
    listener_ = std::make_unique<ListenerSsl>(log_, *queue_, network_, security_);
    EXPECT_EQ(debugLogText().find("Unable to open secrets temp file"), std::string::npos);
    EXPECT_NE(debugLogText().find("No secrets temp file yet"), std::string::npos);
}

TEST_F(ListenerSslTest, ResetsRemoveSecretsAndTheFileForgetsThem) {
    listener_ = std::make_unique<ListenerSsl>(log_, *queue_, network_, security_);
    ASSERT_TRUE(listener_->authenticationOK(lineOf("Host-A", uuidOf('a'), secretOf('a')), "10.0.0.1:1"));
    ASSERT_TRUE(listener_->authenticationOK(lineOf("host-b", uuidOf('b'), secretOf('b')), "10.0.0.1:2"));
    ASSERT_TRUE(listener_->authenticationOK(lineOf("host-c", uuidOf('c'), secretOf('c')), "10.0.0.1:3"));
    ASSERT_TRUE(listener_->statusSecretsSaveToFile());

    // Two hosts by name (the configuration lower-cases them), one that has no mapping.
    security_.resetSharedSecretsHosts = "host-a:host-b:nobody";
    listener_->updateSecuritySettings(security_);
    listener_->processSecuritySettings();
    EXPECT_FALSE(listener_->hasSecretFor(uuidOf('a')));
    EXPECT_FALSE(listener_->hasSecretFor(uuidOf('b')));
    EXPECT_TRUE(listener_->hasSecretFor(uuidOf('c')));
    EXPECT_EQ(listener_->hostMappingCount(), 3u);  // no empty mapping for "nobody"
    EXPECT_TRUE(listener_->securitySettings().resetSharedSecretsHosts.isEmpty());

    security_.resetSharedSecretsHosts.clear();
    security_.resetSharedSecrets = true;
    listener_->updateSecuritySettings(security_);
    listener_->processSecuritySettings();
    EXPECT_EQ(listener_->sharedSecretCount(), 0u);
    EXPECT_EQ(events(121).size(), 1u);
    EXPECT_FALSE(listener_->securitySettings().resetSharedSecrets);
    listener_.reset();  // saves
    SharedSecrets loaded;
    ASSERT_EQ(loadSecretsFile(secretsPath_, loaded).result, SecretsLoadResult::Loaded);
    EXPECT_TRUE(loaded.empty());
}

// At level 5 each authentication first lists the hosts with their uuids, the connections' states and the
// agents' uuids, and a first use says so with host and uuid; no secret reaches the log.
TEST_F(ListenerSslTest, AtDebugLevelFiveNoSecretReachesTheLog) {
    log_.setThreshold(5);
    start();
    const std::string line = lineOf("agent-one", uuidOf('1'), secretOf('Q'));
    EXPECT_EQ(run({sendStep(line), "recv:13"}), "connected TLSv1.2\n" + reply("AUTH_SUCCESS\n"));
    EXPECT_EQ(run({sendStep(line), "recv:13"}), "connected TLSv1.2\n" + reply("AUTH_SUCCESS\n"));
    listener_.reset();
    const std::string text = debugLogText();
    EXPECT_NE(text.find("Remote host authenticating for the first time: agent-one " + uuidOf('1')),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("statusSharedSecrets_: " + uuidOf('1')), std::string::npos) << text;
    EXPECT_NE(text.find("statusSharedSecrets_: (secret held)"), std::string::npos) << text;
    EXPECT_NE(text.find("statusAuth_: 127.0.0.1:"), std::string::npos) << text;
    EXPECT_EQ(text.find(std::string(20, 'Q')), std::string::npos);
}

// The raw-packet queue's bound pauses a TLS agent as it does a clear-text one: nothing more is read while the
// queue is full, and once it drains the waiting chunk is read and acknowledged once.
TEST_F(ListenerSslTest, AFullQueuePausesTheAgentUntilItDrains) {
    start();
    queue_->setMaxQueuedBytes(100);
    Agent agent(home_, port_, caFile_,
                {sendStep(lineOf("agent-one", uuidOf('1'), secretOf('s'))), "recv:13",
                 sendStep(std::string(150, 'a')), "recv:6", sendStep(std::string(20, 'b')), "recv:5"});
    pumpWhile([&] { return listener_->pausedConnectionCount() == 0; });
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < until) listener_->pump();
    EXPECT_EQ(queue_->rawPacketCount(), 1u);
    EXPECT_EQ(listener_->pausedConnectionCount(), 1u);
    queue_->decodePacketsAndDispatch();
    pumpWhile([&] { return !agent.finished(); });
    EXPECT_EQ(agent.output(),
              "connected TLSv1.2\n" + reply("AUTH_SUCCESS\n") + reply("1:150\n") + reply("2:20\n"));
    EXPECT_EQ(listener_->pausedConnectionCount(), 0u);
}

// The health check lists an authenticated agent with the host name and uuid it sent, escaped, from the
// listener published in the TLS slot.
TEST_F(ListenerSslTest, TheHealthCheckListsHostAndUuidEscaped) {
    start();
    const std::string uuid = uuidOf('1').substr(0, 35) + "\x1b";
    Agent agent(home_, port_, caFile_,
                {sendStep(lineOf("bad\x01host", uuid, secretOf('s'))), "recv:13", "sleep:3000"});
    pumpWhile([&] { return listener_->listConnections().empty(); });
    const auto listed = listener_->listConnections();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].remoteAddress, "127.0.0.1");
    EXPECT_EQ(listed[0].hostName, "bad\\x01host");
    EXPECT_EQ(listed[0].detail, uuidOf('1').substr(0, 35) + "\\x1B");

    PublishedListener noPlain, tls;
    tls.publish(std::shared_ptr<ConnectionLister>(listener_.get(), [](ConnectionLister*) {}));
    ThreadHealthCheck health(log_, *queue_, noPlain, tls);
    EXPECT_EQ(health.checkConnectionCount(), 1u);
    EXPECT_NE(debugLogText().find("0:127.0.0.1:bad\\x01host:" + uuidOf('1').substr(0, 35) + "\\x1B:"),
              std::string::npos)
        << debugLogText();
    pumpWhile([&] { return !agent.finished(); });
}

// `openssl s_client` asks for a renegotiation. Before the authentication line it is refused: the
// no_renegotiation warning ends this client's session, and the byte that was to follow the new handshake
// never reaches the listener. After the line it runs, and the session goes on with its acknowledgements.
TEST_F(ListenerSslTest, RenegotiationIsRefusedUntilThePeerAuthenticated) {
    start();
    const std::string ready = "expect:Verify return code";
    auto type = [](const std::string& bytes) { return "type:" + hexOf(bytes); };
    {
        Agent agent(
            home_, port_, caFile_,
            {ready, type("R\n"), "expect:RENEGOTIATING", type("x"), "expect:no renegotiation", "exit"},
            "before", "openssl_agent.py");
        pumpWhile([&] { return !agent.finished(); });
        const std::string out = agent.output();
        EXPECT_NE(out.find("saw Verify return code\nsaw RENEGOTIATING\nsaw no renegotiation\nexited\n"),
                  std::string::npos)
            << out;
        EXPECT_EQ(out.find("AUTH_"), std::string::npos) << out;
        EXPECT_EQ(agent.errors(), "");
    }
    EXPECT_NE(debugLogText().find("Renegotiate is disabled. Send NO_RENEGOTIATION alert message."),
              std::string::npos);
    {
        const std::string line = lineOf("agent-r", uuidOf('r'), secretOf('r'));
        Agent agent(home_, port_, caFile_,
                    {ready, type(line), "expect:AUTH_SUCCESS", type("R\n"), "expect:RENEGOTIATING",
                     type("data"), "expect:1:4", type("more"), "expect:2:4"},
                    "after", "openssl_agent.py");
        pumpWhile([&] { return !agent.finished(); });
        const std::string out = agent.output();
        EXPECT_NE(out.find("saw Verify return code\nsaw AUTH_SUCCESS\nsaw RENEGOTIATING\nsaw 1:4\nsaw 2:4\n"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("RENEGOTIATING"), std::string::npos) << out;
        EXPECT_EQ(out.find("no renegotiation"), std::string::npos) << out;
    }
    EXPECT_EQ(queue_->rawPacketCount(), 2u);
}

// Each renegotiation of an authenticated agent ends with a Connected event of the component, as its first
// handshake did: the listener takes it as nothing new. The agent keeps its authentication (no second line is
// asked for), its sequence numbers, its registration and its one slot, and may renegotiate again.
TEST_F(ListenerSslTest, AnAgentThatRenegotiatesKeepsItsAuthenticationSequenceAndSlot) {
    start();
    auto type = [](const std::string& bytes) { return "type:" + hexOf(bytes); };
    const std::string line = lineOf("agent-r", uuidOf('r'), secretOf('r'));
    Agent agent(home_, port_, caFile_,
                {"expect:Verify return code", type(line), "expect:AUTH_SUCCESS", type("data"), "expect:1:4",
                 type("R\n"), "expect:RENEGOTIATING", type("more"), "expect:2:4", type("R\n"), type("last"),
                 "expect:3:4"},
                "agent", "openssl_agent.py");
    pumpWhile([&] {
        const std::string out = agent.output();
        return out.find("3:4\n") == std::string::npos && !agent.finished();
    });
    // The agent is still connected: nothing of its close has been handled yet.
    const std::string out = agent.output();
    EXPECT_NE(out.find("saw AUTH_SUCCESS\nsaw 1:4\nsaw RENEGOTIATING\nsaw 2:4\nsaw 3:4\n"), std::string::npos)
        << out;
    const std::vector<ConnectionInfo> connections = listener_->listConnections();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].hostName, "agent-r");
    EXPECT_EQ(
        listener_->sequenceOf(connections[0].remoteAddress + ":" + std::to_string(connections[0].remotePort)),
        3);
    EXPECT_EQ(listener_->connectionCount(), 1);
    EXPECT_EQ(queue_->rawPacketCount(), 3u);
    const std::string log = debugLogText();
    const auto count = [&](const std::string& text) {
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("Negotiated SSL parameters"), 3u) << log;  // the handshake and two renegotiations
    EXPECT_EQ(count("Remote host is not yet authenticated"), 1u) << log;
    EXPECT_EQ(count("Sent auth success message"), 1u) << log;
    EXPECT_EQ(count("Renegotiate is disabled"), 0u) << log;
    pumpWhile([&] { return !agent.finished(); });
    EXPECT_EQ(agent.errors(), "");
}

// A connection that completes the handshake but sends no authentication line is closed after the idle bound,
// so it cannot keep its slot. The bound of the line counts from the accept, handshake included: 3 s leaves a
// sanitizer build on a busy machine the time to finish the handshake (1 s once cut it short).
TEST_F(ListenerSslTest, AConnectionThatNeverAuthenticatesIsClosed) {
    start();
    listener_->setIdleSeconds(3);
    Agent agent(home_, port_, caFile_, {"eof"});
    pumpWhile([&] { return !agent.finished(); });
    EXPECT_EQ(agent.output(), "connected TLSv1.2\neof\n");
    pumpWhile([&] { return listener_->connectionCount() != 0; });
}

// The deadlines of agents that behave on a slow link: the handshake and the authentication line have the
// idle bound from the accept, and the first frame has the whole bound again from the authentication. With a
// bound of 12 s: one agent's handshake starts 3 s late and its first frame follows 10 s after AUTH_SUCCESS,
// another sends its line 6 s after its handshake and its frame 7 s later; both are served, 13 s after their
// accept. One that authenticates and then sends nothing is closed a bound after its line.
TEST_F(ListenerSslTest, ASlowAgentHasTheBoundForItsLineAndTheWholeBoundAgainForItsFirstFrame) {
    start();
    listener_->setIdleSeconds(12);
    const std::vector<uint8_t> bytes = ingest_test::frame(ingest_test::envelope(1));
    const std::string frame(bytes.begin(), bytes.end());
    const std::string ack = "1:" + std::to_string(frame.size()) + "\n";
    const std::string recvAck = "recv:" + std::to_string(ack.size());
    Agent slowLink(home_, port_, caFile_,
                   {"--handshake-delay=3000", sendStep(lineOf("slow-link", uuidOf('1'), secretOf('a'))),
                    "recv:13", "sleep:10000", sendStep(frame), recvAck},
                   "slow-link");
    Agent lateLine(home_, port_, caFile_,
                   {"sleep:6000", sendStep(lineOf("late-line", uuidOf('2'), secretOf('b'))), "recv:13",
                    "sleep:7000", sendStep(frame), recvAck},
                   "late-line");
    Agent silent(home_, port_, caFile_,
                 {sendStep(lineOf("silent", uuidOf('3'), secretOf('c'))), "recv:13", "sleep:5000", "eof"},
                 "silent");
    pumpWhile([&] { return !slowLink.finished() || !lateLine.finished() || !silent.finished(); }, 60);
    const std::string served = "connected TLSv1.2\n" + reply("AUTH_SUCCESS\n") + reply(ack);
    EXPECT_EQ(slowLink.output(), served) << slowLink.errors();
    EXPECT_EQ(lateLine.output(), served) << lateLine.errors();
    EXPECT_EQ(silent.output(), "connected TLSv1.2\n" + reply("AUTH_SUCCESS\n") + "eof\n") << silent.errors();
    EXPECT_EQ(queue_->rawPacketCount(), 2u);
}

// A refused agent that does not read: its "AUTH_ERROR\n" cannot go out (the test first fills the connection's
// send path with data the agent never reads, until the daemon queues it), so a lingering close would wait for
// the agent for good. The connection is closed all the same while the agent still holds its end, and the
// slot is free for the next agent.
TEST_F(ListenerSslTest, ARefusedAgentThatDoesNotReadIsClosedAllTheSame) {
    start();
    const std::string go = home_ + "/go";
    Agent stuck(home_, port_, caFile_, {"--rcvbuf=4096", "waitfile:" + go, sendStep("h::s"), "sleep:20000"},
                "stuck");
    pumpWhile([&] { return stuck.output().find("connected") == std::string::npos; });
    int32_t id = 0;
    pumpWhile([&] {
        for (int32_t c = 1; c < 64 && id == 0; ++c)
            if (listener_->remotePort(c) > 0) id = c;
        return id == 0;
    });
    ASSERT_GT(id, 0);
    const std::string filler(16384, 'f');
    int32_t rc = 0;
    for (int64_t sent = 0; rc == 0 && sent < (int64_t(64) << 20); sent += int64_t(filler.size()))
        rc = listener_->sendBytes(id, filler.data(), int32_t(filler.size()));
    ASSERT_EQ(rc, 10035) << "the agent's window never filled";
    ASSERT_EQ(listener_->connectionCount(), 1);
    std::ofstream(go) << "\n";
    pumpWhile([&] { return listener_->connectionCount() != 0; }, 10);
    EXPECT_FALSE(stuck.finished()) << "the agent left by itself: " << stuck.output();
    EXPECT_EQ(run({sendStep(lineOf("next", uuidOf('n'), secretOf('n'))), "recv:13"}),
              "connected TLSv1.2\n" + reply("AUTH_SUCCESS\n"));
}

// At security level 2 a connection from an address whose name is not known yet is held from its accept,
// before its handshake, while the name is looked up (here against a DNS server that never answers: 3 s). A
// peer that gives up meanwhile takes its hold with it: the member that gets its connection number next is
// served, also once the look-up of the first address has ended.
TEST_F(ListenerSslTest, AtTheHighLevelAHoldComesBeforeTheHandshakeAndEndsWithItsConnection) {
    network::setSystemNameService(&noNames);
    silentDns_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(silentDns_, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
    socklen_t length = sizeof where;
    ::getsockname(silentDns_, reinterpret_cast<sockaddr*>(&where), &length);
    win32::DnsSetServerOverride("127.0.0.1", ntohs(where.sin_port));
    security_.securityLevel = 2;
    security_.hostGroups = {{"127.0.0.2", "member"}};
    start();

    {  // an agent in no group, gone before its name is known
        Agent stranger(home_, port_, caFile_, {"--source=127.0.0.3", "recv:1"}, "stranger");
        pumpWhile([&] { return listener_->heldConnectionCount() != 1; });
        EXPECT_EQ(stranger.output(), "");  // no handshake while it is held
    }
    // A member comes at once: its connection takes the number the stranger's had, and it is still served
    // after the stranger's look-up has ended.
    const std::string line = lineOf("member", uuidOf('m'), secretOf('m'));
    Agent member(
        home_, port_, caFile_,
        {"--source=127.0.0.2", sendStep(line), "recv:13", "sleep:4000", sendStep("frame-data"), "recv:5"},
        "member");
    pumpWhile([&] { return listener_->pendingNameLookups() != 0 || !member.finished(); });
    EXPECT_EQ(member.output(), "connected TLSv1.2\n" + reply("AUTH_SUCCESS\n") + reply("1:10\n"))
        << member.errors() << debugLogText();
    EXPECT_EQ(listener_->heldConnectionCount(), 0u);
}

// An agent that sends one-record frames without reading, through a receive buffer of 4 KiB, then reads: the
// acknowledgements pile up behind the connection's send queue meanwhile (the component takes no send while
// its queue holds a record). The agent gets every acknowledgement, in sequence, for every byte it sent; or,
// once more of them waited than the bound allows, those before the listener's disconnect, in sequence. Below
// the bound each one the debug log says was sent is among those the agent read. The frames go 1 ms apart, so
// that each is read nearly on its own (an acknowledgement each) by any build: sent at once, they are read
// many together, the more the slower the listener; and the agent's own data, stuck behind its full receive
// buffer, can then wait out the kernel's retransmission back-off for a minute on a loaded machine.
TEST_F(ListenerSslTest, AnAgentThatReadsLateGetsEveryAcknowledgementInSequenceOrIsDisconnectedAtTheBound) {
    struct Case {
        const char* name;
        int frames;
        int32_t bound;  // of the acknowledgements waiting in the listener; 0: the listener's own
        bool closed;    // the listener disconnects the agent (else every acknowledgement arrives)
    };
    const Case kCases[] = {
        {"3,000 frames", 3000, 0, false},
        {"20,000 frames, 256 bytes may wait", 20000, 256, true},
    };
    const std::vector<uint8_t> bytes = ingest_test::frame(ingest_test::envelope(1));
    const std::string frame(bytes.begin(), bytes.end());
    log_.setThreshold(5);
    start();
    queue_->setMaxQueuedBytes(uint64_t(1) << 30);  // nothing paused: only the acknowledgements wait
    // The connections' kernel send buffers stay small (Linux would grow them to 4 MiB on loopback), so the
    // acknowledgements reach the component's send queue within the first few hundred.
    ASSERT_EQ(listener_->config("OutBufferSize=4096"), 0);
    size_t logFrom = debugLogText().size();
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        listener_->setUnsentBound(c.bound != 0 ? c.bound : ListenerBase::kMaxSendQueueBytes);
        const int64_t total = int64_t(c.frames) * int64_t(frame.size());
        Agent agent(home_, port_, caFile_,
                    {"--rcvbuf=4096", sendStep(lineOf("late-reader", uuidOf('l'), secretOf('l'))), "recv:13",
                     "frames:" + std::to_string(c.frames) + ":" + hexOf(frame) + ":1",
                     "ackstream:" + std::to_string(total)},
                    "late-reader-" + std::to_string(&c - kCases));
        pumpWhile([&] { return !agent.finished(); }, 180);
        pumpWhile([&] { return listener_->connectionCount() != 0; });
        const std::string out = agent.output();
        EXPECT_EQ(agent.errors(), "");
        const size_t at = out.find("\nacks ");
        if (out.rfind("connected TLSv1.2\n" + reply("AUTH_SUCCESS\n"), 0) != 0 || at == std::string::npos) {
            ADD_FAILURE() << out;
            continue;
        }
        std::istringstream result(out.substr(at + 6));
        int64_t acks = 0, acked = 0;
        std::string word, end;
        result >> acks >> word >> acked >> end;
        // What the listener logged of this agent.
        const std::string all = debugLogText();
        const std::string log = all.substr(std::min(logFrom, all.size()));
        logFrom = all.size();
        const bool disconnected = log.find("Acknowledgements not read") != std::string::npos;
        int64_t sent = 0;
        for (size_t line = log.find("Sent Sequence"); line != std::string::npos;
             line = log.find("Sent Sequence", line + 1))
            ++sent;
        if (c.closed) {
            EXPECT_EQ(end, "closed") << out;
            EXPECT_LT(acked, total) << out;
            EXPECT_TRUE(disconnected) << out;
        } else {
            EXPECT_EQ(end, "all") << out;
            EXPECT_EQ(acked, total) << out;
            EXPECT_FALSE(disconnected);
            EXPECT_EQ(sent, acks);
        }
    }
}

}  // namespace
}  // namespace dorvane::velmora::collector
