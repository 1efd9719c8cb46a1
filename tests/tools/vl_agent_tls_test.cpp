// The test agent over TLS against peers that share no code with the collector's TLS layer: `openssl s_server`
// and a small agent-protocol server on Python's ssl module (agent_tls_server.py), each started on a free
// loopback port and stopped by its process id, also when a test fails.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"
#include "tools/vl_agent/agent_credentials.h"
#include "tools/vl_agent/options.h"
#include "tools/vl_agent/tls_client.h"

namespace dorvane::velmora::vlagent {
namespace {

using velmora_test::spawn;
using velmora_test::TempDir;
using velmora_test::waitExit;
using velmora_test::waitFor;

// Fixed credentials passed as --uuid and --secret; tests expect them back verbatim in the
// authentication line the peer receives.
constexpr const char* kUuid = "6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f";
constexpr const char* kSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

using velmora_test::readFile;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Returns the rest of each line that starts with prefix, in order; rfind(prefix, 0) == 0 is a
// starts-with test. For example, "acked 120 5" with the prefix "acked " yields "120 5".
std::vector<std::string> linesStartingWith(const std::string& text, const std::string& prefix) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
    return out;
}

// The programs started here keep no state, but each gets the folder of its output as its home all the same.
std::vector<std::string> homeBeside(const std::string& out) {
    return {"VELMORA_HOME=" + std::filesystem::path(out).parent_path().string()};
}

// Starts the program with its standard output and standard error in files and waits for it; the
// result is its exit code, or -1 when it could not be spawned.
int run(const std::vector<std::string>& args, const std::string& out, const std::string& err) {
    const pid_t pid = spawn(args, homeBeside(out), out, err);
    return pid > 0 ? waitExit(pid) : -1;
}

// The certificates every test uses, made once: the server's (PEM and DER), another one, and a file that holds
// no certificate.
class Certificates {
  public:
    // Makes two self-signed EC certificates (prime256v1, valid for 2 days) with common names
    // "server" and "other", each with its own key file. ok_ stays true only while every openssl
    // run succeeds.
    Certificates() {
        for (const char* name : {"server", "other"}) {
            const int rc = run(
                {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                 "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", std::string("/CN=") + name,
                 "-keyout", file(name, "-key.pem"), "-out", file(name, ".pem")},
                dir_.file("req.out"), dir_.file("req.err"));
            ok_ = ok_ && rc == 0;
        }
        // Because of the short circuit, the DER copy of the server certificate is only made when
        // both certificates were created.
        ok_ = ok_ && run({"/usr/bin/openssl", "x509", "-in", file("server", ".pem"), "-outform", "DER",
                          "-out", file("server", ".der")},
                         dir_.file("x509.out"), dir_.file("x509.err")) == 0;
        // A text file that is not a certificate, used for the "holds no certificate" option error.
        std::ofstream(file("plain", ".txt")) << "not a certificate\n";
    }
    bool ok() const { return ok_; }
    std::string file(const std::string& name, const std::string& suffix) const {
        return dir_.file(name + suffix);
    }

  private:
    TempDir dir_;
    bool ok_ = true;
};

// A peer process, killed by its pid when the test ends however it ends.
class Peer {
  public:
    Peer(pid_t pid, std::string out) : pid_(pid), out_(std::move(out)) {}
    // SIGKILL followed by waitpid ends and reaps the peer even when a test fails midway, so it
    // leaves no zombie process and frees its port. Closing the held FIFO end comes afterwards.
    ~Peer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (stdin_ >= 0) ::close(stdin_);
    }
    bool started() const { return pid_ > 0; }
    std::string output() const { return readFile(out_); }
    void keepStdin(int fd) { stdin_ = fd; }
    // The port it announced with `marker` followed by the number at the end of that line; 0 when it did not
    // announce one in time.
    int port(const std::string& marker) const {
        int found = 0;
        // If no complete marker line appears within the waitFor limit, found stays 0, and callers
        // test for a port greater than 0.
        waitFor(
            [&] {
                const std::string text = output();
                const size_t at = text.find(marker);
                const size_t end = at == std::string::npos ? at : text.find('\n', at);
                // The line counts only once its newline has arrived, so a half-written port number
                // is never read.
                if (end == std::string::npos) return false;
                const std::string line = text.substr(at, end - at);
                found = std::atoi(line.c_str() + line.find_last_not_of("0123456789") + 1);
                return true;
            },
            20);
        return found;
    }

  private:
    pid_t pid_;
    std::string out_;
    int stdin_ = -1;
};

class VlAgentTls : public ::testing::Test {
  protected:
    // The certificates are made once for the whole suite, because openssl runs are slow, and
    // deleted after the last test. Each test has its own TempDir.
    static void SetUpTestSuite() { certificates_ = new Certificates; }
    static void TearDownTestSuite() {
        delete certificates_;
        certificates_ = nullptr;
    }
    // Every test stops here when the certificates could not be made, rather than failing later for
    // an unclear reason.
    void SetUp() override { ASSERT_TRUE(certificates_->ok()) << "openssl could not make the certificates"; }

    static std::string cert(const std::string& name, const std::string& suffix = ".pem") {
        return certificates_->file(name, suffix);
    }

    // openssl s_server on a port of its choice; it prints what it receives. Its standard input is a FIFO the
    // test holds open, as s_server ends a connection when its input ends.
    std::unique_ptr<Peer> startOpensslServer(const std::vector<std::string>& extra) {
        const std::string fifo = dir_.file("s_server.in");
        ::mkfifo(fifo.c_str(), 0600);
        // On Linux, opening a FIFO read-write does not block waiting for a peer. This descriptor
        // keeps a writer open, so s_server never sees its input end.
        const int holder = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
        // Port 0 lets the kernel pick a free port, which s_server announces on its ACCEPT line;
        // -naccept 1 makes it exit after one connection. exec replaces the shell, so the spawned
        // pid is s_server's own and the Peer's kill reaches it.
        std::string command = "exec /usr/bin/openssl s_server -accept 127.0.0.1:0 -naccept 1 -cert " +
                              cert("server") + " -key " + cert("server", "-key.pem");
        for (const auto& e : extra) command += " " + e;
        command += " < " + fifo;
        auto peer =
            std::make_unique<Peer>(spawn({"/bin/sh", "-c", command}, homeBeside(dir_.file("s_server.out")),
                                         dir_.file("s_server.out"), dir_.file("s_server.err")),
                                   dir_.file("s_server.out"));
        peer->keepStdin(holder);
        return peer;
    }

    // The Python server's behaviour is chosen by mode, and it announces its port on a line
    // beginning "listening ".
    std::unique_ptr<Peer> startAgentServer(const std::string& mode) {
        const std::string out = dir_.file("server-" + mode + ".out");
        return std::make_unique<Peer>(
            spawn({"/usr/bin/python3", AGENT_TLS_SERVER_PATH, "--cert", cert("server"), "--key",
                   cert("server", "-key.pem"), "--mode", mode},
                  homeBeside(out), out, dir_.file("server-" + mode + ".err")),
            out);
    }

    // Runs vl_agent against 127.0.0.1:port; its exit code, with its standard output in `summary_`.
    int agent(int port, std::vector<std::string> args) {
        // Prepends the program path and --connect to the test's arguments. summary_ joins standard
        // output and standard error, so a test can search both.
        args.insert(args.begin(), {VL_AGENT_PATH, "--connect", "127.0.0.1:" + std::to_string(port)});
        const int rc = run(args, dir_.file("agent.out"), dir_.file("agent.err"));
        summary_ = readFile(dir_.file("agent.out")) + readFile(dir_.file("agent.err"));
        return rc;
    }

    static Certificates* certificates_;
    TempDir dir_;
    std::string summary_;
};

Certificates* VlAgentTls::certificates_ = nullptr;

TEST_F(VlAgentTls, OpensslServerReceivesTheAuthenticationLineFirst) {
    // The certificate in either form; TLS 1.3 and 1.2.
    const struct {
        const char* form;
        const char* version;
    } cases[] = {{".pem", "TLSv1.3"}, {".der", "TLSv1.2"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.form);
        // The PEM case runs over TLS 1.3 and the DER case over TLS 1.2, and the handshake summary
        // must name the forced version.
        auto server = startOpensslServer({std::string(c.version) == "TLSv1.2" ? "-tls1_2" : "-tls1_3"});
        ASSERT_TRUE(server->started());
        const int port = server->port("ACCEPT ");
        ASSERT_GT(port, 0) << server->output();
        // s_server never answers the line, so the agent waits out its time-out and sends no frame.
        EXPECT_EQ(agent(port, {"--tls", "--tls-cert", cert("server", c.form), "--host", "SRV-01", "--uuid",
                               kUuid, "--secret", kSecret, "--timeout", "1"}),
                  1);
        EXPECT_TRUE(contains(summary_, "no answer to the authentication line within 1000 ms")) << summary_;
        EXPECT_TRUE(contains(summary_, std::string("1 TLS handshakes (") + c.version + ")")) << summary_;
        // The application data s_server printed: exactly the line, then the end of the session.
        ASSERT_TRUE(waitFor([&] { return contains(server->output(), "DONE"); }, 10)) << server->output();
        const std::string text = server->output();
        const std::string afterHandshake = "Secure Renegotiation IS supported\n";
        const size_t at = text.find(afterHandshake);
        ASSERT_NE(at, std::string::npos) << text;
        // The agent sends the line without a terminator, so DONE follows the secret directly, as
        // in "SRV-01:<uuid>:<secret>DONE".
        const std::string expected = std::string("SRV-01:") + kUuid + ":" + kSecret + "DONE\n";
        EXPECT_EQ(text.substr(at + afterHandshake.size(), expected.size()), expected);
    }
}

// The agent pins the certificate given with --tls-cert, so a server holding a different one fails
// the handshake. No handshake is counted, and the host name never reaches the server.
TEST_F(VlAgentTls, OpensslServerWithAnotherCertificateGetsNoApplicationByte) {
    auto server = startOpensslServer({});
    const int port = server->port("ACCEPT ");
    ASSERT_GT(port, 0) << server->output();
    EXPECT_EQ(agent(port, {"--tls", "--tls-cert", cert("other"), "--host", "SRV-01", "--timeout", "5"}), 1);
    EXPECT_TRUE(contains(summary_,
                         "TLS handshake failed: the server's certificate is not the one given with "
                         "--tls-cert"))
        << summary_;
    EXPECT_FALSE(contains(summary_, "TLS handshakes")) << summary_;
    EXPECT_FALSE(contains(server->output(), "SRV-01")) << server->output();
}

TEST_F(VlAgentTls, OpensslServerLimitedToTls11FailsWithAVersionError) {
    // SECLEVEL=0 lets openssl itself accept the old version, so the refusal can only come from the
    // agent's floor of TLS 1.2.
    auto server = startOpensslServer({"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"});
    const int port = server->port("ACCEPT ");
    ASSERT_GT(port, 0) << server->output();
    EXPECT_EQ(agent(port, {"--tls", "--tls-cert", cert("server"), "--timeout", "5"}), 1);
    EXPECT_TRUE(contains(summary_,
                         "TLS handshake failed: the server offers no protocol version of TLS 1.2 or "
                         "later"))
        << summary_;
}

// Forty envelopes of two events each; the server's "acked" line holds the byte count and then the
// number of chunks. More than three chunks means the acknowledgements were split across several
// records.
TEST_F(VlAgentTls, AcknowledgementsCutAndJoinedAcrossRecordsAckEveryByte) {
    auto server = startAgentServer("success");
    const int port = server->port("listening ");
    ASSERT_GT(port, 0) << server->output();
    ASSERT_EQ(agent(port, {"--tls", "--tls-cert", cert("server"), "--host", "SRV-01", "--uuid", kUuid,
                           "--secret", kSecret, "--count", "40", "--events", "2", "--timeout", "10"}),
              0)
        << summary_;
    // The server writes its acked line on its own schedule after the agent exits, so the test
    // waits for it.
    ASSERT_TRUE(waitFor([&] { return !linesStartingWith(server->output(), "acked ").empty(); }, 10));
    const std::string text = server->output();
    // One read held the whole line: no terminator, nothing else.
    EXPECT_EQ(linesStartingWith(text, "line "),
              std::vector<std::string>{std::string("\"SRV-01:") + kUuid + ":" + kSecret + "\""});
    // The server saw and acknowledged the bytes the agent counts as sent and acknowledged.
    const std::string acked = linesStartingWith(text, "acked ").at(0);
    const std::string bytes = acked.substr(0, acked.find(' '));
    EXPECT_GT(std::stoi(acked.substr(acked.find(' ') + 1)), 3) << "chunks";
    EXPECT_TRUE(contains(summary_, "sent 40 envelopes")) << summary_;
    // The byte count the server acknowledged must appear in the agent's summary twice: once as
    // bytes sent and once as bytes acknowledged.
    EXPECT_TRUE(contains(summary_, ", " + bytes + " bytes) ")) << summary_;
    EXPECT_TRUE(contains(summary_, "; " + bytes + " bytes acknowledged")) << summary_;
    // The agent closed with close_notify, which Python reads as the orderly end.
    ASSERT_TRUE(waitFor([&] { return contains(server->output(), "end "); }, 10));
    EXPECT_TRUE(contains(server->output(), "end closed")) << server->output();
}

TEST_F(VlAgentTls, AnswersOtherThanSuccessEndTheSessionWithTheirCause) {
    const struct {
        const char* mode;
        const char* error;
    } cases[] = {
        {"refuse", "authentication refused (AUTH_ERROR)"},
        {"silent", "no answer to the authentication line within 1000 ms"},
        {"close", "the collector closed the connection before answering the authentication line"},
        {"garbage", "unexpected answer to the authentication line: \"HELLO\\n\""},
        {"shutdown", "the collector is shutting down (ERROR_SHUTDOWN)"},
    };
    // Each mode is a server that answers the authentication line in its own way. The agent must
    // exit with 1, send no envelope, and report the cause; the server must still have received
    // exactly one line.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        auto server = startAgentServer(c.mode);
        const int port = server->port("listening ");
        ASSERT_GT(port, 0) << server->output();
        // --timeout 1 is reported as 1000 ms in the "silent" case.
        EXPECT_EQ(agent(port, {"--tls", "--tls-cert", cert("server"), "--count", "3", "--timeout", "1"}), 1);
        EXPECT_TRUE(contains(summary_, std::string("connection 1: ") + c.error)) << summary_;
        EXPECT_TRUE(contains(summary_, "sent 0 envelopes")) << summary_;
        EXPECT_EQ(linesStartingWith(server->output(), "line ").size(), 1u) << server->output();
    }
}

// A server that acknowledges more than was sent, in a sum past 64 bits: the agent refuses it at once, names
// it, and fails.
TEST_F(VlAgentTls, AnAcknowledgementOfMoreThanWasSentIsRefused) {
    // The first acknowledgement the server sends is of 9223372036854775807 bytes, the largest
    // 64-bit signed value, while the agent has counted 0 bytes acknowledged before it.
    auto server = startAgentServer("overflow");
    const int port = server->port("listening ");
    ASSERT_GT(port, 0) << server->output();
    EXPECT_EQ(agent(port, {"--tls", "--tls-cert", cert("server"), "--count", "1", "--timeout", "5"}), 1);
    EXPECT_TRUE(contains(summary_,
                         "connection 1: acknowledgement 1 of 9223372036854775807 bytes: more than was "
                         "sent (0 bytes acknowledged before, "))
        << summary_;
}

// Without --uuid and --secret, each of the four connections presents credentials the agent makes
// from seed 7 and the connection's index. Two rounds with the same seed must present the same set
// of lines.
TEST_F(VlAgentTls, LoadRunPresentsItsOwnCredentialsPerConnectionAndRepeatsThem) {
    auto server = startAgentServer("success");
    const int port = server->port("listening ");
    ASSERT_GT(port, 0) << server->output();
    std::vector<std::set<std::string>> runs;
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(agent(port, {"--tls", "--tls-cert", cert("server"), "--connections", "4", "--count", "12",
                               "--events", "2", "--seed", "7", "--timeout", "10"}),
                  0)
            << summary_;
        EXPECT_TRUE(contains(summary_, "; 4 TLS handshakes (TLSv1.3) in ")) << summary_;
        ASSERT_TRUE(waitFor(
            [&] { return linesStartingWith(server->output(), "line ").size() == 4u * (round + 1); }, 10));
        const auto lines = linesStartingWith(server->output(), "line ");
        runs.emplace_back(lines.begin() + 4 * round, lines.end());
    }
    std::set<std::string> hosts, uuids;
    for (const std::string& quoted : runs[0]) {
        // Strips the surrounding quotes, then splits at the first two colons: the host, the
        // 36-character uuid and the 64-hex-digit secret.
        const std::string line = quoted.substr(1, quoted.size() - 2);
        const size_t first = line.find(':'), second = line.find(':', first + 1);
        hosts.insert(line.substr(0, first));
        const std::string uuid = line.substr(first + 1, second - first - 1);
        const std::string secret = line.substr(second + 1);
        uuids.insert(uuid);
        EXPECT_EQ(uuid.size(), 36u) << line;
        EXPECT_EQ(secret.size(), 64u) << line;
        EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos) << line;
    }
    // Host names take the suffixes 1 to 4, one per connection.
    EXPECT_EQ(hosts, (std::set<std::string>{"WKS-0001-1", "WKS-0001-2", "WKS-0001-3", "WKS-0001-4"}));
    EXPECT_EQ(uuids.size(), 4u);
    EXPECT_EQ(runs[0], runs[1]) << "the same seed presents the same credentials";
}

// A loopback listener of the test's own that never accepts; its port in `port`.
int silentListener(int backlog, int& port) {
    // The socket is non-blocking so that accept returns EAGAIN at once instead of waiting. Binding
    // to port 0 lets the kernel choose, and getsockname reads the chosen port back; on failure the
    // result is -1 and port is left untouched.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

TEST_F(VlAgentTls, PeersThatNeverAnswerEndInTimeOuts) {
    // TCP connects, but no one speaks TLS.
    int port = 0;
    // Backlog 8: the kernel completes TCP connections into the backlog without any accept, so the
    // agent connects but never receives a handshake reply.
    const int quiet = silentListener(8, port);
    ASSERT_GE(quiet, 0);
    EXPECT_EQ(agent(port, {"--tls", "--tls-cert", cert("server"), "--timeout", "1"}), 1);
    EXPECT_TRUE(contains(summary_, "connection 1: TLS handshake not finished within 1000 ms")) << summary_;
    ::close(quiet);
    // A full backlog: the kernel drops the SYN, so the connect itself has to give up.
    const int full = silentListener(0, port);
    ASSERT_GE(full, 0);
    std::vector<int> fillers;
    for (int i = 0; i < 3; ++i) {
        fillers.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fillers.back(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    EXPECT_EQ(agent(port, {"--tls", "--tls-cert", cert("server"), "--timeout", "1"}), 1);
    EXPECT_TRUE(contains(summary_, "connection 1: cannot connect to 127.0.0.1:" + std::to_string(port) +
                                       ": Connection timed out"))
        << summary_;
    for (const int fd : fillers) ::close(fd);
    ::close(full);
}

// Each bad combination must be refused both by parseOptions and by the program, which exits with 2
// and prints the error after "vl_agent: ". A non-blocking accept returning EAGAIN shows that no
// run reached the listener.
TEST_F(VlAgentTls, OptionErrorsComeBeforeAnyConnection) {
    // A listener of the test's own: none of these runs may connect to it.
    int port = 0;
    const int listener = silentListener(8, port);
    ASSERT_GE(listener, 0);
    const std::string endpoint = "127.0.0.1:" + std::to_string(port);
    const std::string missing = dir_.file("missing.pem");
    const struct {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"--connect", endpoint, "--tls"}, "option --tls needs --tls-cert FILE"},
        {{"--connect", endpoint, "--tls", "--tls-cert", missing},
         "option --tls-cert: cannot read " + missing + ": No such file or directory"},
        {{"--connect", endpoint, "--tls", "--tls-cert", cert("plain", ".txt")},
         "option --tls-cert: " + cert("plain", ".txt") + " holds no certificate (PEM or DER expected)"},
        {{"--connect", endpoint, "--tls", "--tls-cert", cert("server", "-key.pem")},
         "option --tls-cert: " + cert("server", "-key.pem") + " holds no certificate (PEM or DER expected)"},
        {{"--tls", "--tls-cert", cert("server")}, "option --tls needs --connect HOST:PORT"},
        {{"--connect", endpoint, "--uuid", kUuid}, "options --tls-cert, --uuid and --secret need --tls"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        std::string error;
        EXPECT_FALSE(parseOptions(c.args, error));
        EXPECT_EQ(error, c.error);
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), VL_AGENT_PATH);
        EXPECT_EQ(run(args, dir_.file("agent.out"), dir_.file("agent.err")), 2);
        EXPECT_TRUE(contains(readFile(dir_.file("agent.err")), "vl_agent: " + c.error + "\n"));
        EXPECT_LT(::accept(listener, nullptr, nullptr), 0);
        EXPECT_EQ(errno, EAGAIN);
    }
    ::close(listener);
}

TEST_F(VlAgentTls, CertificateFileReadsAsTheSameDerInEitherForm) {
    std::string error;
    // An empty uuid and a secret containing a colon are both accepted and kept exactly as given.
    const auto fromPem = parseOptions({"--connect", "127.0.0.1:5001", "--tls", "--tls-cert", cert("server"),
                                       "--uuid", "", "--secret", "x:y"},
                                      error);
    ASSERT_TRUE(fromPem) << error;
    const std::string der = readFile(cert("server", ".der"));
    // Reading the PEM file must give byte for byte the DER that openssl wrote for the same
    // certificate.
    EXPECT_EQ(std::string(fromPem->tlsCertDer.begin(), fromPem->tlsCertDer.end()), der);
    EXPECT_EQ(fromPem->uuid,
              std::optional<std::string>(""));  // sent as given, even when the collector must refuse it
    EXPECT_EQ(fromPem->secret, std::optional<std::string>("x:y"));
    std::vector<uint8_t> fromDer;
    // Loading the DER file directly must give the same bytes.
    ASSERT_TRUE(loadCertificateDer(cert("server", ".der"), fromDer, error)) << error;
    EXPECT_EQ(fromDer, fromPem->tlsCertDer);
}

TEST(VlAgentCredentials, DerivedFromSeedAndIndex) {
    const AgentCredentials a = deriveCredentials(1, 0);
    EXPECT_EQ(a.uuid.size(), 36u);
    // The uuid has the 8-4-4-4-12 layout with '4' as its version digit, and the secret is 64
    // lowercase hex digits.
    for (size_t dash : {8u, 13u, 18u, 23u}) EXPECT_EQ(a.uuid[dash], '-') << a.uuid;
    EXPECT_EQ(a.uuid[14], '4') << a.uuid;
    EXPECT_EQ(a.secret.size(), 64u);
    EXPECT_EQ(a.secret.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Derivation is deterministic: the same seed and index give the same uuid and secret.
    EXPECT_EQ(deriveCredentials(1, 0).uuid, a.uuid);
    EXPECT_EQ(deriveCredentials(1, 0).secret, a.secret);
    for (const auto& other :
         {deriveCredentials(1, 1), deriveCredentials(2, 0), deriveCredentials(1ull << 32, 0)}) {
        EXPECT_NE(other.uuid, a.uuid);
        EXPECT_NE(other.secret, a.secret);
    }
    // The authentication line joins host, uuid and secret with colons.
    EXPECT_EQ(authenticationLine("WKS-9", {"u", "s"}), "WKS-9:u:s");
}

}  // namespace
}  // namespace dorvane::velmora::vlagent
