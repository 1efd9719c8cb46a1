// Schannel server contexts against real TLS clients over loopback: `openssl s_client`, Python's ssl module
// (on memory buffers, so the test decides how the client's bytes are cut into segments) and `gnutls-cli`, a
// TLS stack other than the one under the layer. The test is the server: a small pump that runs the
// handshake steps, DecryptMessage and EncryptMessage over a socket the way the TLS server channel does.
// Each client reads its input from a FIFO the test writes when it wants, and is stopped by its process id.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/temp_dir.h"
#include "tests/win32/sspi_server_fixture.h"

namespace {

using namespace sspitest;

constexpr int kWaitMs = 15000;

class SspiPeersTest : public SspiServerTest {
  protected:
    void SetUp() override {
        SspiServerTest::SetUp();
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(listener_, 4), 0);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    void TearDown() override {
        stopClient();
        if (listener_ >= 0) ::close(listener_);
        SspiServerTest::TearDown();
    }

    // Starts a client whose standard input is a FIFO the test writes through input().
    void startClient(const std::vector<std::string>& args) {
        const std::string fifo = dir_.file("in.fifo");
        ::unlink(fifo.c_str());
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        std::string command = "exec";
        for (const auto& a : args) command += " '" + a + "'";
        command += " < '" + fifo + "'";
        pid_ =
            velmora_test::spawn({"/bin/sh", "-c", command}, {}, dir_.file("out.txt"), dir_.file("err.txt"));
        ASSERT_GT(pid_, 0);
        // The FIFO opens for writing once the client's shell has it open for reading (never, when the
        // client cannot be started: the wait is bounded).
        velmora_test::waitFor(
            [&] {
                input_ = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                return input_ >= 0;
            },
            15);
        ASSERT_GE(input_, 0) << clientErrors();
        ::fcntl(input_, F_SETFL, 0);
        pollfd p{listener_, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, kWaitMs), 1) << "no connection; " << readFile(dir_.file("err.txt"));
        socket_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(socket_, 0);
        const int one = 1;
        ::setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    void input(const std::string& text) {
        ASSERT_EQ(::write(input_, text.data(), text.size()), ssize_t(text.size()));
    }
    void endInput() {
        if (input_ >= 0) ::close(input_);
        input_ = -1;
    }
    // The client's exit code once it ended by itself, else -1 (and it is killed).
    int stopClient(int seconds = 10) {
        endInput();
        if (socket_ >= 0) ::close(socket_);
        socket_ = -1;
        if (pid_ <= 0) return -1;
        const int code = velmora_test::waitExit(pid_, seconds);
        pid_ = -1;
        return code;
    }
    std::string clientOutput() { return readFile(dir_.file("out.txt")); }
    std::string clientErrors() { return readFile(dir_.file("err.txt")); }

    // More bytes from the client into the received buffer; false at the end of the stream or after a wait.
    bool receive() {
        pollfd p{socket_, POLLIN, 0};
        if (::poll(&p, 1, kWaitMs) != 1) return false;
        uint8_t chunk[16384];
        const ssize_t n = ::recv(socket_, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        received_.insert(received_.end(), chunk, chunk + n);
        return true;
    }
    void sendBytes(const Bytes& bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(socket_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            ASSERT_GT(n, 0);
            sent += size_t(n);
        }
    }

    // The handshake steps of the TLS server channel: the whole received buffer as the token, the answer
    // sent, the unused rest kept; SEC_E_INCOMPLETE_MESSAGE waits for more. The last status.
    win32::SECURITY_STATUS runHandshake(uint32_t request = kRequest) {
        incompleteSteps_ = 0;
        for (;;) {
            if (received_.empty() && !receive()) return win32::SEC_E_INCOMPLETE_MESSAGE;
            const Step s = accept(received_, request);
            sendBytes(s.token);
            if (s.status == win32::SEC_E_INCOMPLETE_MESSAGE) {
                ++incompleteSteps_;
                if (onIncomplete_) onIncomplete_();
                if (!receive()) return s.status;
                continue;
            }
            if (s.status != win32::SEC_E_OK && s.status != win32::SEC_I_CONTINUE_NEEDED) return s.status;
            received_.erase(received_.begin(), received_.end() - s.extra);
            if (s.status == win32::SEC_E_OK) return s.status;
            if (received_.empty() && !receive()) return win32::SEC_E_INCOMPLETE_MESSAGE;
        }
    }
    // Decrypts records until the plaintext holds `until`; the last status (SEC_E_OK once found).
    win32::SECURITY_STATUS readUntil(const std::string& until, std::string& plain) {
        for (;;) {
            if (plain.find(until) != std::string::npos) return win32::SEC_E_OK;
            const Decrypted d =
                received_.empty() ? Decrypted{win32::SEC_E_INCOMPLETE_MESSAGE, {}, 0} : decrypt(received_);
            if (d.status == win32::SEC_E_INCOMPLETE_MESSAGE) {
                if (!receive()) return d.status;
                continue;
            }
            if (d.status != win32::SEC_E_OK) return d.status;
            plain += d.data;
            received_.erase(received_.begin(), received_.end() - d.extra);
        }
    }
    // The shutdown of the TLS server channel: the control token, then the close_notify it makes.
    void shutdown() {
        win32::SecBuffer b{4, win32::SECBUFFER_TOKEN, &kShutdown};
        win32::SecBufferDesc desc{win32::SECBUFFER_VERSION, 1, &b};
        ASSERT_EQ(win32::ApplyControlToken(&context_, &desc), win32::SEC_E_OK);
        win32::SecBuffer out{0, win32::SECBUFFER_TOKEN, nullptr};
        win32::SecBufferDesc outDesc{win32::SECBUFFER_VERSION, 1, &out};
        uint32_t attributes = 0;
        ASSERT_EQ(win32::AcceptSecurityContext(nullptr, &context_, nullptr, kRequest, 16, nullptr, &outDesc,
                                               &attributes, nullptr),
                  win32::SEC_E_OK);
        const uint8_t* token = static_cast<const uint8_t*>(out.pvBuffer);
        ASSERT_NE(token, nullptr);
        sendBytes(Bytes(token, token + out.cbBuffer));
        win32::FreeContextBuffer(out.pvBuffer);
    }

    // Data both ways after the handshake, then the server's close_notify; the client ends by itself.
    void exchangeAndClose(const std::string& name) {
        const std::string greeting = "hello " + name + " from the layer\n";
        sendBytes(encrypt(greeting));
        input("ping from " + name + "\n");
        std::string plain;
        EXPECT_EQ(readUntil("ping from " + name + "\n", plain), win32::SEC_E_OK) << clientErrors();
        EXPECT_TRUE(
            velmora_test::waitFor([&] { return clientOutput().find(greeting) != std::string::npos; }, 15))
            << clientOutput() << clientErrors();
        shutdown();
        EXPECT_NE(stopClient(), -1) << "the client did not end after the close_notify";
    }

    velmora_test::TempDir dir_;
    int listener_ = -1, socket_ = -1, input_ = -1, port_ = 0;
    pid_t pid_ = -1;
    Bytes received_;
    int incompleteSteps_ = 0;
    std::function<void()> onIncomplete_;
    static inline uint32_t kShutdown = win32::SCHANNEL_SHUTDOWN;
};

std::vector<std::string> opensslClient(int port, std::vector<std::string> options) {
    std::vector<std::string> args = {"/usr/bin/openssl", "s_client", "-connect",
                                     "127.0.0.1:" + std::to_string(port), "-quiet"};
    args.insert(args.end(), options.begin(), options.end());
    return args;
}

TEST_F(SspiPeersTest, OpensslClientsByProtocolMask) {
    const struct {
        const char* name;
        uint32_t protocols;
        std::vector<std::string> options;
        win32::SECURITY_STATUS status;
    } kCases[] = {
        {"TLS 1.2 on 4032", 4032, {"-tls1_2"}, win32::SEC_E_OK},
        {"TLS 1.2 CBC on 4032", 4032, {"-tls1_2", "-cipher", "AES256-SHA"}, win32::SEC_E_OK},
        {"TLS 1.1 on 4032",
         4032,
         {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"},
         win32::SEC_E_ALGORITHM_MISMATCH},
        {"TLS 1.3 on 4032", 4032, {"-tls1_3"}, win32::SEC_E_ALGORITHM_MISMATCH},
        {"TLS 1.3 with its bits", 4032 | 0x3000, {"-tls1_3"}, win32::SEC_E_OK},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        acquireServer(c.protocols);
        startClient(opensslClient(port_, c.options));
        const win32::SECURITY_STATUS status = runHandshake();
        EXPECT_EQ(status, c.status) << std::hex << uint32_t(status) << " " << clientErrors();
        if (status == win32::SEC_E_OK) {
            exchangeAndClose("openssl");
        } else {
            EXPECT_FALSE(haveContext_);
            EXPECT_NE(stopClient(), 0);
        }
        if (haveContext_) win32::DeleteSecurityContext(&context_);
        haveContext_ = false;
        win32::FreeCredentialsHandle(&credentials_);
        haveCredentials_ = false;
        received_.clear();
    }
}

// The Python client: its first flight goes out in two segments, the second only when the test says so
// (a line on its input), then one line each way and the server's close_notify.
constexpr const char* kPythonClient = R"(
import socket, ssl, sys
port, version = int(sys.argv[1]), sys.argv[2]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
v = ssl.TLSVersion.TLSv1_3 if version == "1.3" else ssl.TLSVersion.TLSv1_2
ctx.minimum_version = ctx.maximum_version = v
sock = socket.create_connection(("127.0.0.1", port))
sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
tls = ctx.wrap_bio(incoming, outgoing, server_side=False)
first = True
def flush():
    global first
    data = outgoing.read()
    if first and data:
        first = False
        cut = len(data) // 2
        sock.sendall(data[:cut])
        sys.stdin.readline()
        data = data[cut:]
    sock.sendall(data)
def fill():
    data = sock.recv(65536)
    if not data:
        incoming.write_eof()
    incoming.write(data)
while True:
    try:
        tls.do_handshake()
        flush()
        break
    except ssl.SSLWantReadError:
        flush()
        fill()
line = sys.stdin.readline()
tls.write(line.encode())
flush()
got = b""
try:
    while True:
        try:
            chunk = tls.read(4096)
            if not chunk:
                break
            got += chunk
            sys.stdout.write(chunk.decode())
            sys.stdout.flush()
        except ssl.SSLWantReadError:
            fill()
except ssl.SSLZeroReturnError:
    pass
print("closed", flush=True)
)";

TEST_F(SspiPeersTest, PythonClientWithItsHelloInTwoSegments) {
    const std::string script = dir_.file("client.py");
    {
        std::ofstream file(script);
        file << kPythonClient;
    }
    for (const char* version : {"1.2", "1.3"}) {
        SCOPED_TRACE(version);
        acquireServer(4032 | 0x3000);
        startClient({"/usr/bin/python3", script, std::to_string(port_), version});
        // The first segment alone: nothing consumed, nothing sent, no context yet; then the rest.
        onIncomplete_ = [&] {
            if (incompleteSteps_ == 1) {
                EXPECT_FALSE(haveContext_);
                input("go\n");
            }
        };
        ASSERT_EQ(runHandshake(), win32::SEC_E_OK) << clientErrors();
        EXPECT_GE(incompleteSteps_, 1);
        win32::SecPkgContext_ConnectionInfo info{};
        ASSERT_EQ(win32::QueryContextAttributesA(&context_, win32::SECPKG_ATTR_CONNECTION_INFO, &info),
                  win32::SEC_E_OK);
        EXPECT_EQ(info.dwProtocol, std::string(version) == "1.3" ? 0x1000u : 0x400u);
        exchangeAndClose("python");
        EXPECT_NE(clientOutput().find("closed"), std::string::npos) << clientErrors();
        win32::DeleteSecurityContext(&context_);
        haveContext_ = false;
        win32::FreeCredentialsHandle(&credentials_);
        haveCredentials_ = false;
        received_.clear();
        onIncomplete_ = nullptr;
    }
}

std::vector<std::string> gnutlsClient(int port, const std::string& priority) {
    return {"/usr/bin/gnutls-cli",    "--insecure", "--inline-commands", "--port=" + std::to_string(port),
            "--priority=" + priority, "127.0.0.1"};
}

TEST_F(SspiPeersTest, GnutlsClients) {
    const struct {
        const char* name;
        const char* priority;
    } kCases[] = {
        {"TLS 1.2 GCM", "NORMAL:-VERS-ALL:+VERS-TLS1.2:-CIPHER-ALL:+AES-128-GCM"},
        {"TLS 1.2 CBC", "NORMAL:-VERS-ALL:+VERS-TLS1.2:-CIPHER-ALL:+AES-256-CBC"},
        {"TLS 1.3", "NORMAL:-VERS-ALL:+VERS-TLS1.3"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        acquireServer(4032 | 0x3000);
        startClient(gnutlsClient(port_, c.priority));
        ASSERT_EQ(runHandshake(), win32::SEC_E_OK) << clientErrors();
        exchangeAndClose("gnutls");
        win32::DeleteSecurityContext(&context_);
        haveContext_ = false;
        win32::FreeCredentialsHandle(&credentials_);
        haveCredentials_ = false;
        received_.clear();
    }
}

// GnuTLS renegotiates: the server runs the first request, with data both ways afterwards, and refuses the
// next with the warning. GnuTLS takes the warning as one (not as the end) and asks again at once; that
// request opens in step with the record stream (the refusal feeds it to the connection, which fails on a
// record out of step), and is refused as well.
TEST_F(SspiPeersTest, GnutlsRenegotiationRunThenRefused) {
    acquireServer();
    startClient(gnutlsClient(port_, "NORMAL:-VERS-ALL:+VERS-TLS1.2"));
    ASSERT_EQ(runHandshake(), win32::SEC_E_OK) << clientErrors();
    input("^renegotiate^\n");
    std::string plain;
    ASSERT_EQ(readUntil("never", plain), win32::SEC_I_RENEGOTIATE);
    ASSERT_EQ(runHandshake(), win32::SEC_E_OK) << clientErrors();
    EXPECT_TRUE(velmora_test::waitFor(
        [&] { return clientOutput().find("ReHandshake was completed") != std::string::npos; }, 15))
        << clientOutput() << clientErrors();
    input("after the renegotiation\n");
    EXPECT_EQ(readUntil("after the renegotiation\n", plain), win32::SEC_E_OK) << clientErrors();
    sendBytes(encrypt("server after the renegotiation\n"));
    EXPECT_TRUE(velmora_test::waitFor(
        [&] { return clientOutput().find("server after the renegotiation") != std::string::npos; }, 15))
        << clientOutput() << clientErrors();

    input("^renegotiate^\n");
    for (int refusal = 0; refusal < 2; ++refusal) {
        SCOPED_TRACE(refusal);
        ASSERT_EQ(readUntil("never", plain), win32::SEC_I_RENEGOTIATE) << clientErrors();
        received_.clear();  // the channel drops the request and answers with the warning
        uint32_t alert[3] = {win32::SCHANNEL_ALERT, win32::TLS1_ALERT_WARNING,
                             win32::TLS1_ALERT_NO_RENEGOTIATION};
        win32::SecBuffer b{sizeof alert, win32::SECBUFFER_TOKEN, alert};
        win32::SecBufferDesc desc{win32::SECBUFFER_VERSION, 1, &b};
        ASSERT_EQ(win32::ApplyControlToken(&context_, &desc), win32::SEC_E_OK);
        win32::SecBuffer out{0, win32::SECBUFFER_TOKEN, nullptr};
        win32::SecBufferDesc outDesc{win32::SECBUFFER_VERSION, 1, &out};
        uint32_t attributes = 0;
        ASSERT_EQ(win32::AcceptSecurityContext(nullptr, &context_, nullptr, kRequest, 16, nullptr, &outDesc,
                                               &attributes, nullptr),
                  win32::SEC_E_OK);
        const uint8_t* token = static_cast<const uint8_t*>(out.pvBuffer);
        ASSERT_NE(token, nullptr);
        sendBytes(Bytes(token, token + out.cbBuffer));
        win32::FreeContextBuffer(out.pvBuffer);
        EXPECT_TRUE(velmora_test::waitFor(
            [&] {
                const std::string all = clientOutput() + clientErrors();
                return all.find("alert [100]") != std::string::npos &&
                       all.find("Non fatal error") != std::string::npos;
            },
            15))
            << clientOutput() << clientErrors();
    }
    stopClient();
}

}  // namespace
