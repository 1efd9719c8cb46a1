// Schannel client contexts against real TLS servers over loopback: `openssl s_server`, a Python `ssl`
// server and `gnutls-serv`, each started by the test in its own folder and stopped by process id. A small
// pump in the test moves the layer's tokens and records over a plain socket, as the TLS channel does.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/free_port.h"
#include "tests/win32/sspi_client_fixture.h"

namespace {

using namespace sspiclient;
using certtest::Made;
using certtest::readFile;

// A server program with its standard input on a pipe the test writes to; stopped when the object goes.
class Peer {
  public:
    // Owns a child pid and the write end of its input pipe, so copies are forbidden.
    Peer() = default;
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    ~Peer() { stop(); }

    // The child's standard input is the pipe's read end; its output and errors go to files,
    // truncated at each start, that the tests read for progress.
    bool start(const std::vector<std::string>& args, const std::string& out, const std::string& err) {
        int fds[2];
        // O_CLOEXEC keeps both ends out of the child except as the fd 0 that dup2 makes.
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // argv[0] is used as a path with no search; the argv pointers point into `args`, which
        // outlives the call.
        const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[0]);
        // The write end is kept even when the spawn failed; stop closes it either way.
        input_ = fds[1];
        // A failed spawn leaves no pid, so running and stop do nothing with it.
        if (rc != 0) pid_ = -1;
        return rc == 0;
    }
    void write(const std::string& text) {
        ASSERT_EQ(::write(input_, text.data(), text.size()), ssize_t(text.size()));
    }
    // WNOHANG returns 0 only while the child is alive; after exit the first call reaps it, and
    // later calls fail, so the result stays false.
    bool running() { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
    // Closing the input first gives the server an end of file before the SIGTERM.
    void stop() {
        if (input_ >= 0) ::close(input_);
        input_ = -1;
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            velmora_test::waitExit(pid_, 10);
        }
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    int input_ = -1;
};

// Connects to a loopback port, waiting while the server comes up; -1 when it never does.
int connectTo(int port, Peer& peer) {
    // Stays -1 if the server exits or the wait runs out.
    int fd = -1;
    velmora_test::waitFor(
        [&] {
            // A server that exited ends the wait at once, with no socket.
            if (!peer.running()) return true;
            // A new socket for each attempt, since one whose connect failed is closed and not
            // reused.
            fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(uint16_t(port));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return true;
            ::close(fd);
            fd = -1;
            return false;
        },
        20);
    // waitFor's result is not needed: fd alone tells success from failure.
    return fd;
}

class SspiClientPeersTest : public SspiClientTest {
  protected:
    void SetUp() override {
        SspiClientTest::SetUp();
        // The common name matches the default target of connectAndHandshake.
        serverCert_ = makeCertificate("server", "/CN=mail.example", "rsa:2048");
        ASSERT_FALSE(serverCert_.der.empty());
    }
    void TearDown() override {
        // The socket is closed before the base class deletes the context and checks the handle
        // count.
        closeSocket();
        SspiClientTest::TearDown();
    }
    // Clearing received_ as well keeps bytes from an old connection out of the next handshake.
    void closeSocket() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        received_.clear();
    }

    // Starts `openssl s_server` on a free port with the extra arguments; false when it never listened.
    bool startOpenSsl(Peer& peer, std::vector<std::string> extra) {
        // Up to five ports are tried; a port found free can be taken before the server binds it.
        for (int attempt = 0; attempt < 5; ++attempt) {
            port_ = velmora_test::freeTcpPortOutsideEphemeralRange();
            std::vector<std::string> args = {
                "/usr/bin/openssl",  "s_server", "-accept",         std::to_string(port_), "-cert",
                serverCert_.certPem, "-key",     serverCert_.keyPem};
            args.insert(args.end(), extra.begin(), extra.end());
            // A failed spawn is not retried: a new port would not help.
            if (!peer.start(args, file("server.out"), file("server.err"))) return false;
            // Ends when "ACCEPT" is printed or the server exits; only a server still running
            // afterwards counts as listening.
            if (velmora_test::waitFor(
                    [&] { return !peer.running() || serverOutput().find("ACCEPT") != std::string::npos; },
                    20) &&
                peer.running())
                return true;
            peer.stop();  // the port was taken in the meantime: another one
        }
        return false;
    }
    // What the server printed, on either stream.
    std::string serverOutput() const { return readFile(file("server.out")) + readFile(file("server.err")); }

    // Loops over partial sends; MSG_NOSIGNAL turns a closed connection into an error instead of
    // SIGPIPE.
    bool sendAll(const Bytes& bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += size_t(n);
        }
        return true;
    }
    // Appends what the server sent next to the received bytes; false on end of stream or after 20 s.
    bool receiveMore() {
        pollfd p{fd_, POLLIN, 0};
        // Waits at most 20000 ms for readable data.
        if (::poll(&p, 1, 20000) != 1) return false;
        uint8_t chunk[16384];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        received_.insert(received_.end(), chunk, chunk + n);
        return true;
    }

    // The handshake steps of the channel, from the bytes already received on; the last status.
    win32::SECURITY_STATUS runHandshake() {
        for (;;) {
            // Reads only when nothing is buffered, so bytes left over from the previous step are
            // used first.
            if (received_.empty() && !receiveMore()) return win32::SEC_E_INTERNAL_ERROR;
            // initialize copies the input, so received_ is unchanged when more bytes are needed
            // and the whole buffer is offered again.
            const Step s = initialize(received_);
            if (s.status == win32::SEC_E_INCOMPLETE_MESSAGE) {
                if (!receiveMore()) return win32::SEC_E_INTERNAL_ERROR;
                continue;
            }
            if (!s.token.empty() && !sendAll(s.token)) return win32::SEC_E_INTERNAL_ERROR;
            // Keeps only the trailing bytes that belong to the next message; with 120 bytes
            // received and extra = 20, the last 20 remain, and with extra = 0 the buffer empties.
            received_ = Bytes(received_.end() - s.extra, received_.end());
            // SEC_E_OK or any error ends the handshake; only SEC_I_CONTINUE_NEEDED goes round
            // again.
            if (s.status != win32::SEC_I_CONTINUE_NEEDED) return s.status;
        }
    }

    // Connects and runs the client handshake; the last status.
    win32::SECURITY_STATUS connectAndHandshake(Peer& peer, const char* target = "mail.example") {
        // This also clears received_; the context must already be deleted, or initialize would
        // hand the empty input to the old context instead of starting a new one.
        closeSocket();
        fd_ = connectTo(port_, peer);
        if (fd_ < 0) return win32::SEC_E_INTERNAL_ERROR;
        const Step hello = initialize({}, target);
        // A first call that does not ask to continue has failed, and its status is returned.
        if (hello.status != win32::SEC_I_CONTINUE_NEEDED) return hello.status;
        if (!sendAll(hello.token)) return win32::SEC_E_INTERNAL_ERROR;
        return runHandshake();
    }

    // Each call sends one encrypted record.
    bool send(const std::string& text) { return sendAll(encrypt(text)); }

    // Decrypts what the server sends until `text` has come; a renegotiation request goes to `onRenegotiate`
    // (none: run it). The plaintext, as far as it came.
    std::string receiveUntil(const std::string& text, const std::function<bool()>& onRenegotiate = nullptr) {
        std::string plain;
        while (plain.find(text) == std::string::npos) {
            // As in runHandshake, the socket is read only when no bytes are waiting.
            if (received_.empty() && !receiveMore()) break;
            // DecryptMessage works in place, so it is given a copy and received_ stays whole for a
            // retry with more bytes.
            Bytes buffer = received_;
            const Decrypted d = decrypt(buffer);
            if (d.status == win32::SEC_E_INCOMPLETE_MESSAGE) {
                if (!receiveMore()) break;
                continue;
            }
            // received_ is not trimmed here; a handshake starts from it as it stands, and a
            // callback may replace it.
            if (d.status == win32::SEC_I_RENEGOTIATE) {
                // A callback returning false, or a default handshake ending with anything but
                // SEC_E_OK, ends the loop.
                if (onRenegotiate ? !onRenegotiate() : runHandshake() != win32::SEC_E_OK) break;
                continue;
            }
            // Any other status is recorded as a failure and ends the loop with the plaintext so
            // far.
            if (d.status != win32::SEC_E_OK) {
                ADD_FAILURE() << std::hex << "DecryptMessage 0x" << uint32_t(d.status);
                break;
            }
            plain += d.data;
            // Keeps only the bytes after this record, as runHandshake does with its tokens.
            received_ = Bytes(received_.end() - d.extra, received_.end());
        }
        return plain;
    }

    Made serverCert_;
    int port_ = 0;
    int fd_ = -1;
    Bytes received_;
};

// The certificate must be loaded before acquireClient, which puts it into the credentials only
// when clientCert_ is set.
TEST_F(SspiClientPeersTest, OpenSslServerWithAndWithoutAClientCertificate) {
    const Made clientCert = makeCertificate("client", "/CN=agent.example", "rsa:2048");
    loadClientCertificate(clientCert);
    ASSERT_EQ(acquireClient(0x3C00), win32::SEC_E_OK);
    Peer peer;
    // -Verify 1 makes the server demand a client certificate, and -CAfile gives it the client's
    // own certificate to check against.
    ASSERT_TRUE(startOpenSsl(peer, {"-Verify", "1", "-CAfile", clientCert.certPem}));
    ASSERT_EQ(connectAndHandshake(peer), win32::SEC_E_OK) << readFile(file("server.err"));
    ASSERT_TRUE(send("EHLO client.example\n"));
    // s_server sends each line of its standard input to the client as data.
    peer.write("250 hello from s_server\n");
    EXPECT_NE(receiveUntil("250 hello from s_server\n").find("250 hello"), std::string::npos);
    // s_server prints what it received, so the line shows up in its output.
    EXPECT_TRUE(velmora_test::waitFor(
        [&] { return serverOutput().find("EHLO client.example") != std::string::npos; }, 20));
    // The server checked the certificate from the PFX against its own copy.
    EXPECT_NE((serverOutput() + readFile(file("server.err"))).find("agent.example"), std::string::npos);
}

TEST_F(SspiClientPeersTest, AServerLimitedToTls11IsRefusedWhateverTheMask) {
    Peer peer;
    ASSERT_TRUE(startOpenSsl(peer, {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}));
    // Every mask, 0 included, must end with the same refusal from this server.
    for (uint32_t mask : {0u, 0x300u, 0x200u, 0xC0u, 0x3F0u, 0xFF0u, 0x3FFFu}) {
        SCOPED_TRACE(mask);
        ASSERT_EQ(acquireClient(mask), win32::SEC_E_OK);
        const win32::SECURITY_STATUS status = connectAndHandshake(peer);
        EXPECT_EQ(status, win32::SEC_E_ALGORITHM_MISMATCH);
        // Both are freed each round, so the next acquireClient and handshake start with no
        // context.
        deleteContext();
        releaseCredentials();
    }
}

TEST_F(SspiClientPeersTest, ARenegotiationTheServerAsksForIsRun) {
    ASSERT_EQ(acquireClient(), win32::SEC_E_OK);
    Peer peer;
    ASSERT_TRUE(startOpenSsl(peer, {"-tls1_2"}));
    ASSERT_EQ(connectAndHandshake(peer), win32::SEC_E_OK);
    // "R" on s_server's input makes it ask the client to renegotiate.
    peer.write("R\n");
    int renegotiations = 0;
    const std::string got = receiveUntil("after renegotiation\n", [&] {
        ++renegotiations;
        // The new handshake runs over the same connection, starting from the bytes already
        // received.
        if (runHandshake() != win32::SEC_E_OK) return false;
        peer.write("after renegotiation\n");
        return true;
    });
    // Exactly one renegotiation request reached the client.
    EXPECT_EQ(renegotiations, 1);
    EXPECT_NE(got.find("after renegotiation"), std::string::npos);
    // Records still flow after the renegotiation, and the server can read them.
    ASSERT_TRUE(send("still up\n"));
    EXPECT_TRUE(
        velmora_test::waitFor([&] { return serverOutput().find("still up") != std::string::npos; }, 20))
        << serverOutput();
}

TEST_F(SspiClientPeersTest, PythonSslServerItsBindingsAndClearTextAfterItsCloseNotify) {
    // The server sends the RFC 5929 end-point hash of its own certificate, as Python computes it.
    const std::string script = file("server.py");
    // The port is written to a ".tmp" file and renamed, so the test never reads a partly written
    // number.
    certtest::writeBytes(script, [] {
        const std::string text = R"(import hashlib, socket, ssl, sys
cert, key, portfile = sys.argv[1:4]
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(1)
with open(portfile + ".tmp", "w") as f:
    f.write(str(listener.getsockname()[1]))
import os
os.rename(portfile + ".tmp", portfile)
connection, _ = listener.accept()
tls = context.wrap_socket(connection, server_side=True)
der = ssl.PEM_cert_to_DER_cert(open(cert).read())
tls.sendall(("binding " + hashlib.sha256(der).hexdigest() + "\n").encode())
line = b""
while not line.endswith(b"\n"):
    chunk = tls.recv(100)
    if not chunk:
        break
    line += chunk
tls.sendall(b"python got " + line)
plain = tls.unwrap()
data = plain.recv(100)
plain.sendall(b"clear " + data)
)";
        return Bytes(text.begin(), text.end());
    }());
    ASSERT_EQ(acquireClient(), win32::SEC_E_OK);
    Peer peer;
    ASSERT_TRUE(
        peer.start({"/usr/bin/python3", script, serverCert_.certPem, serverCert_.keyPem, file("port")},
                   file("server.out"), file("server.err")));
    // Waits until the port file exists and is not empty.
    ASSERT_TRUE(velmora_test::waitFor([&] { return !readFile(file("port")).empty(); }, 20))
        << readFile(file("server.err"));
    port_ = std::stoi(readFile(file("port")));
    ASSERT_EQ(connectAndHandshake(peer), win32::SEC_E_OK);

    // The server's first line is "binding " and the lowercase hex of its SHA-256 hash.
    const std::string announced = receiveUntil("\n");
    const Bytes ours = bindings();
    const std::string prefix = "tls-server-end-point:";
    // 32 bytes is the length of a SHA-256 hash.
    ASSERT_EQ(ours.size(), prefix.size() + 32);
    ASSERT_EQ(std::string(ours.begin(), ours.begin() + prefix.size()), prefix);
    std::string hex;
    // Lowercase digits, matching hexdigest in the script.
    for (size_t i = prefix.size(); i < ours.size(); ++i) {
        static const char digits[] = "0123456789abcdef";
        hex += digits[ours[i] >> 4];
        hex += digits[ours[i] & 15];
    }
    EXPECT_EQ(announced, "binding " + hex + "\n");

    ASSERT_TRUE(send("QUIT\n"));
    // The script answers the line it got with "python got " in front of it.
    EXPECT_EQ(receiveUntil("QUIT\n"), "python got QUIT\n");
    // The server's close_notify ends the session; the socket stays the caller's.
    if (received_.empty()) {
        ASSERT_TRUE(receiveMore());
    }
    Bytes close = received_;
    // The server's close_notify comes back as SEC_I_CONTEXT_EXPIRED rather than as data.
    ASSERT_EQ(decrypt(close).status, win32::SEC_I_CONTEXT_EXPIRED);
    received_.clear();
    // The channel answers with its own close_notify and goes on in clear text on the same connection.
    std::vector<uint32_t> shutdown = {win32::SCHANNEL_SHUTDOWN};
    // The shutdown token is one 4-byte word.
    win32::SecBuffer b{4, win32::SECBUFFER_TOKEN, shutdown.data()};
    win32::SecBufferDesc desc{win32::SECBUFFER_VERSION, 1, &b};
    ASSERT_EQ(win32::ApplyControlToken(&context_, &desc), win32::SEC_E_OK);
    win32::SecBuffer out{0, win32::SECBUFFER_TOKEN, nullptr};
    win32::SecBufferDesc outDesc{win32::SECBUFFER_VERSION, 1, &out};
    uint32_t attributes = 0;
    // With the shutdown applied, a call with no input produces this side's close_notify.
    ASSERT_EQ(win32::InitializeSecurityContextA(&credentials_, &context_, nullptr, kRequest, 0, 16, nullptr,
                                                0, &context_, &outDesc, &attributes, nullptr),
              win32::SEC_E_OK);
    const uint8_t* token = static_cast<const uint8_t*>(out.pvBuffer);
    ASSERT_NE(token, nullptr);
    const Bytes closeNotify(token, token + out.cbBuffer);
    win32::FreeContextBuffer(out.pvBuffer);
    ASSERT_TRUE(sendAll(closeNotify));
    // The context goes once its close_notify is sent; from here the socket carries clear text.
    deleteContext();
    const std::string clear = "in clear\n";
    ASSERT_TRUE(sendAll(Bytes(clear.begin(), clear.end())));
    // Reads until the script's clear-text reply, "clear " plus what it got, is complete.
    while (std::string(received_.begin(), received_.end()).find('\n') == std::string::npos)
        if (!receiveMore()) break;
    EXPECT_EQ(std::string(received_.begin(), received_.end()), "clear in clear\n");
}

TEST_F(SspiClientPeersTest, GnuTlsServer) {
    ASSERT_EQ(acquireClient(0x3C00), win32::SEC_E_OK);
    Peer peer;
    bool listening = false;
    // Retries up to five free ports, as startOpenSsl does, and waits for "listening" or the
    // server's exit each time.
    for (int attempt = 0; attempt < 5 && !listening; ++attempt) {
        port_ = velmora_test::freeTcpPortOutsideEphemeralRange();
        ASSERT_TRUE(peer.start({"/usr/bin/gnutls-serv", "--echo", "-p", std::to_string(port_),
                                "--x509certfile", serverCert_.certPem, "--x509keyfile", serverCert_.keyPem},
                               file("server.out"), file("server.err")));
        listening =
            velmora_test::waitFor(
                [&] { return !peer.running() || serverOutput().find("listening") != std::string::npos; },
                20) &&
            peer.running();
        if (!listening) peer.stop();
    }
    ASSERT_TRUE(listening) << readFile(file("server.err"));
    // Both a host name and an IP literal as target must complete a handshake.
    for (const char* target : {"mail.example", "127.0.0.1"}) {
        SCOPED_TRACE(target);
        ASSERT_EQ(connectAndHandshake(peer, target), win32::SEC_E_OK);
        win32::SecPkgContext_ConnectionInfo info{};
        ASSERT_EQ(win32::QueryContextAttributesA(&context_, win32::SECPKG_ATTR_CONNECTION_INFO, &info),
                  win32::SEC_E_OK);
        EXPECT_EQ(info.dwProtocol, 0x2000u);  // TLS 1.3, this side's bit
        const std::string line = "echo through gnutls\n";
        ASSERT_TRUE(send(line));
        EXPECT_EQ(receiveUntil(line), line);
        // Deleted each round so the next connectAndHandshake starts a new context.
        deleteContext();
    }
}

}  // namespace

namespace {

TEST_F(SspiClientPeersTest, ARenegotiationTheServerAsksForIsRefusedWithTheWarning) {
    ASSERT_EQ(acquireClient(), win32::SEC_E_OK);
    Peer peer;
    ASSERT_TRUE(startOpenSsl(peer, {"-tls1_2"}));
    ASSERT_EQ(connectAndHandshake(peer), win32::SEC_E_OK);
    // This record is sent before the request, so the server can show it read the stream up to the
    // refusal.
    ASSERT_TRUE(send("before\n"));
    peer.write("R\n");
    bool refused = false;
    receiveUntil("never sent", [&] {
        // The channel refuses: it drops the request and sends the no_renegotiation warning.
        received_.clear();
        // The alert token is three words: the SCHANNEL_ALERT type, the warning level and the
        // no_renegotiation description.
        std::vector<uint32_t> words = {win32::SCHANNEL_ALERT, win32::TLS1_ALERT_WARNING,
                                       win32::TLS1_ALERT_NO_RENEGOTIATION};
        win32::SecBuffer b{uint32_t(words.size() * 4), win32::SECBUFFER_TOKEN, words.data()};
        win32::SecBufferDesc desc{win32::SECBUFFER_VERSION, 1, &b};
        EXPECT_EQ(win32::ApplyControlToken(&context_, &desc), win32::SEC_E_OK);
        // The input is a single empty buffer, and no new context handle is passed, so context_
        // stays as it is.
        win32::SecBuffer empty{0, win32::SECBUFFER_EMPTY, nullptr};
        win32::SecBufferDesc inDesc{win32::SECBUFFER_VERSION, 1, &empty};
        win32::SecBuffer out{0, win32::SECBUFFER_TOKEN, nullptr};
        win32::SecBufferDesc outDesc{win32::SECBUFFER_VERSION, 1, &out};
        uint32_t attributes = 0;
        EXPECT_EQ(win32::InitializeSecurityContextA(&credentials_, &context_, nullptr, kRequest, 0, 16,
                                                    &inDesc, 0, nullptr, &outDesc, &attributes, nullptr),
                  win32::SEC_E_OK);
        const uint8_t* token = static_cast<const uint8_t*>(out.pvBuffer);
        // Counts as refused only when a token came out and was sent in full.
        refused = token != nullptr && sendAll(Bytes(token, token + out.cbBuffer));
        win32::FreeContextBuffer(out.pvBuffer);
        // Returning false ends receiveUntil; "never sent" is never sent, so the callback is the
        // only way out.
        return false;
    });
    ASSERT_TRUE(refused);
    // OpenSSL, having asked, takes the refusal as the end of the connection: that is the server's choice. It
    // read the warning in step with the record stream.
    EXPECT_TRUE(velmora_test::waitFor(
        [&] { return serverOutput().find("no renegotiation") != std::string::npos; }, 20))
        << serverOutput();
    // The record sent before the request reached the server.
    EXPECT_NE(serverOutput().find("before"), std::string::npos);
}

}  // namespace
