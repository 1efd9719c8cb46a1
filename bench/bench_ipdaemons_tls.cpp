// TLS server benchmark: IPDaemonS driven by DoEvents on its own thread, as the collector's TLS listener
// drives it, beside a bare OpenSSL server written here (one thread, non-blocking sockets and epoll,
// SSL_accept / SSL_read / SSL_write) with the same certificate, TLS 1.2 and cipher suite, measured by the
// same OpenSSL client in the same benchmark: each of the three iterations runs both once, in turns, and the
// counters give the medians of each and the ratios (bench/side_by_side.h). Figures: full and resumed
// handshakes per second (each handshake followed by one byte there and back, so the server has finished its
// side), and MB/s of 64 MiB through one connection in each direction (upload: client to server; download:
// server to client).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/side_by_side.h"
#include "components/api/ipdaemon.h"

namespace {

using dorvane::velmora::bench::Figures;
using dorvane::velmora::bench::SideBySide;

constexpr int kHandshakes = 300;
// Each of upload and download moves 64 MiB (67,108,864 bytes), which at kChunk (65,536 bytes) is
// 1024 full writes; the server side tests the byte count for exact equality with this value.
constexpr int64_t kVolume = 64ll << 20;
constexpr int kChunk = 64 << 10;
constexpr const char* kCipher = "ECDHE-RSA-AES256-GCM-SHA384";

// A private home with a 2048-bit RSA certificate as PEM and as PFX.
struct Material {
    std::string dir, cert, key, pfx;
    // Makes a private temporary directory, points VELMORA_HOME at it, and calls the openssl
    // command line to write a self-signed key, certificate and password-protected PFX there;
    // throws if either step fails.
    Material() {
        char pattern[] = "/tmp/bench_tls_XXXXXX";
        if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
        dir = pattern;
        cert = dir + "/server.pem";
        key = dir + "/server.key";
        pfx = dir + "/server.pfx";
        setenv("VELMORA_HOME", dir.c_str(), 1);
        const std::string make =
            "openssl req -x509 -new -nodes -days 2 -subj /CN=bench.test -newkey rsa:2048 -keyout " + key +
            " -out " + cert + " 2>/dev/null && openssl pkcs12 -export -in " + cert + " -inkey " + key +
            " -passout pass:bench -out " + pfx;
        if (std::system(make.c_str()) != 0) throw std::runtime_error("openssl");
    }
    // Removes the whole directory, including the generated key material.
    ~Material() { std::system(("rm -rf " + dir).c_str()); }
};

Material& material() {
    // Function-local static: built on the first call only, and destroyed (with its directory) at
    // process exit.
    static Material m;
    return m;
}

// --- The client (the same for both servers) --------------------------------------------------------------

SSL_CTX* clientContext() {
    // Built once and shared by every Client; the client-side session cache lets SSL_get1_session
    // return a session that a later handshake can offer for resumption.
    static SSL_CTX* ctx = [] {
        SSL_CTX* c = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(c, TLS1_2_VERSION);
        SSL_CTX_set_cipher_list(c, kCipher);
        SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_CLIENT);
        return c;
    }();
    return ctx;
}

// Blocking connect to loopback; TCP_NODELAY keeps the one-byte exchanges from waiting on Nagle's
// algorithm.
int dial(int port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    const int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
}

// One TLS connection as an object: the constructor does the TCP connect and the handshake (resumed
// when a session is given) and throws on failure; the destructor sends close_notify, frees the SSL
// and closes the socket.
struct Client {
    int fd = -1;
    SSL* ssl = nullptr;
    Client(int port, SSL_SESSION* session) {
        fd = dial(port);
        ssl = SSL_new(clientContext());
        SSL_set_fd(ssl, fd);
        if (session) SSL_set_session(ssl, session);
        if (SSL_connect(ssl) != 1) throw std::runtime_error("handshake");
    }
    ~Client() {
        SSL_shutdown(ssl);
        SSL_free(ssl);
        close(fd);
    }
    // Writes in pieces of at most kChunk and advances by what SSL_write reports, so a partial
    // write continues from where it stopped.
    void writeAll(const char* p, int64_t n) {
        while (n > 0) {
            const int w = SSL_write(ssl, p, int(n > kChunk ? kChunk : n));
            if (w <= 0) throw std::runtime_error("write");
            p += w;
            n -= w;
        }
    }
    // Stops at n bytes or at the first failed read and returns the count, so callers detect a
    // short stream by comparing with what they expected; the data itself is discarded.
    int64_t readAll(int64_t n) {
        static char buffer[kChunk];
        int64_t got = 0;
        while (got < n) {
            const int r = SSL_read(ssl, buffer, kChunk);
            if (r <= 0) break;
            got += r;
        }
        return got;
    }
};

double seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The one protocol both servers speak: "x" is echoed; "U" then kVolume bytes answered by "k"; "D" answered by
// kVolume bytes.
Figures measure(int port) {
    // Runs four phases in order: full handshakes, resumed handshakes, upload, download; each
    // handshake ends with a one-byte echo so the server has finished its side before the next one
    // starts.
    Figures f;
    SSL_SESSION* session = nullptr;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kHandshakes; ++i) {
        Client c(port, nullptr);
        c.writeAll("x", 1);
        if (c.readAll(1) != 1) throw std::runtime_error("echo");
        // Only the last full handshake's session is kept; SSL_get1_session takes a reference,
        // released below after the resumed phase.
        if (i == kHandshakes - 1) session = SSL_get1_session(c.ssl);
    }
    f["full_handshakes_per_s"] = kHandshakes / seconds(start);
    start = std::chrono::steady_clock::now();
    int reused = 0;
    for (int i = 0; i < kHandshakes; ++i) {
        Client c(port, session);
        // SSL_session_reused returns 1 per resumed handshake; a shortfall is only reported on
        // stderr, and the figure is still recorded.
        reused += SSL_session_reused(c.ssl);
        c.writeAll("x", 1);
        if (c.readAll(1) != 1) throw std::runtime_error("echo");
    }
    f["resumed_handshakes_per_s"] = kHandshakes / seconds(start);
    if (reused < kHandshakes) std::fprintf(stderr, "only %d of %d handshakes resumed\n", reused, kHandshakes);
    SSL_SESSION_free(session);
    std::vector<char> data(kChunk, 'u');
    {
        Client c(port, nullptr);
        start = std::chrono::steady_clock::now();
        c.writeAll("U", 1);
        // 1024 writes of kChunk after the "U" byte; the server answers "k" only when its count
        // reaches kVolume exactly, so the timing covers all bytes reaching the server.
        for (int64_t left = kVolume; left > 0; left -= kChunk) c.writeAll(data.data(), kChunk);
        if (c.readAll(1) != 1) throw std::runtime_error("upload");
        // Decimal megabytes: 67,108,864 bytes is about 67.1 MB, divided by the elapsed seconds.
        f["upload_MB_per_s"] = double(kVolume) / 1e6 / seconds(start);
    }
    {
        Client c(port, nullptr);
        start = std::chrono::steady_clock::now();
        c.writeAll("D", 1);
        if (c.readAll(kVolume) != kVolume) throw std::runtime_error("download");
        f["download_MB_per_s"] = double(kVolume) / 1e6 / seconds(start);
    }
    return f;
}

// --- IPDaemonS ------------------------------------------------------------------------------------------

struct Session {
    // mode is the connection's first byte; pumping guards pump against re-entry; count is upload
    // bytes received; sent is download bytes handed off so far.
    char mode = 0;
    bool pumping = false;
    int64_t count = 0;
    int64_t sent = 0;
};

class BenchDaemon : public dorvane::components::api::IPDaemonS {
  public:
    // Keyed by connection id: operator[] in FireDataIn creates an entry on the first data, and
    // FireDisconnected erases it.
    std::map<int32_t, Session> sessions;
    std::vector<char> data = std::vector<char>(kChunk, 'd');

    // The first byte fixes the mode; any bytes after it in the same event already count toward an
    // upload.
    int32_t FireDataIn(dorvane::components::api::IPDaemonDataInEventParams* e) override {
        Session& s = sessions[e->ConnectionId];
        const char* p = e->Text;
        int32_t n = e->lenText;
        if (s.mode == 0 && n > 0) {
            s.mode = p[0];
            ++p;
            --n;
            if (s.mode == 'x') sendBytes(e->ConnectionId, "x", 1);
            if (s.mode == 'D') pump(e->ConnectionId, s);
        }
        if (s.mode == 'U') {
            s.count += n;
            if (s.count == kVolume) sendBytes(e->ConnectionId, "k", 1);
        }
        return 0;
    }
    // Resumes a download that stopped because a send did not go out whole.
    int32_t FireReadyToSend(dorvane::components::api::IPDaemonReadyToSendEventParams* e) override {
        auto it = sessions.find(e->ConnectionId);
        if (it != sessions.end() && it->second.mode == 'D') pump(e->ConnectionId, it->second);
        return 0;
    }
    int32_t FireDisconnected(dorvane::components::api::IPDaemonDisconnectedEventParams* e) override {
        sessions.erase(e->ConnectionId);
        return 0;
    }
    void pump(int32_t c, Session& s) {
        // A send that went out whole raises ReadyToSend before it returns: the loop that runs goes on.
        if (s.pumping) return;
        s.pumping = true;
        while (s.sent < kVolume) {
            // s.sent grows by the byte count the daemon reports for the connection rather than by
            // kChunk; a non-zero return ends the loop until ReadyToSend calls pump again.
            const int32_t rc = sendBytes(c, data.data(), kChunk);
            s.sent += getInt(kBytesSent, c);
            if (rc != 0) break;
        }
        s.pumping = false;
    }
};

// One run of IPDaemonS's side.
Figures runDaemonS(benchmark::State& state, const Material& m) {
    std::atomic<bool> stop{false};
    std::atomic<int> port{0};
    // The daemon is built, configured, driven and shut down on this thread only; port stays 0
    // until it listens and becomes -1 if listening fails.
    std::thread server([&] {
        BenchDaemon d;
        d.setInt(27, 0, 2);
        d.setBytes(25, 0, m.pfx.data(), int32_t(m.pfx.size()));
        d.setBytes(26, 0, "bench", 0);
        d.setBytes(28, 0, "*", 0);
        d.setInt(29, 0, 1);
        d.config("SSLEnabledProtocols=4032");
        d.config("ReuseSSLSession=True");
        d.setDefaultMaxLineLength(65535);  // as the collector's listener sets it
        // Port 0 lets the system pick a free port, read back after listening.
        d.setLocalPort(0);
        if (d.setListening(true) != 0) {
            std::fprintf(stderr, "listening: %s\n", d.lastError());
            port = -1;
            return;
        }
        port = d.localPort();
        while (!stop) d.doEvents();
        d.shutdown();
    });
    while (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The server thread has already returned, so it is joined before the run is skipped.
    if (port < 0) {
        server.join();
        state.SkipWithError("IPDaemonS did not listen");
        return {};
    }
    // The client runs on the calling thread while the daemon thread serves it; stop is set only
    // after all four phases.
    const Figures f = measure(port);
    stop = true;
    server.join();
    return f;
}

// --- The bare OpenSSL server (the reference) -------------------------------------------------------------

struct RefConnection {
    // accepted records whether SSL_accept has completed; s reuses the daemon side's per-connection
    // state.
    SSL* ssl = nullptr;
    bool accepted = false;
    Session s;
};

// One run of the bare OpenSSL server.
Figures runOpenSsl(const Material& m) {
    // Mirrors the client's settings and uses the same PEM certificate and key, so only the server
    // implementation differs.
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(ctx, kCipher);
    SSL_CTX_use_certificate_file(ctx, m.cert.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx, m.key.c_str(), SSL_FILETYPE_PEM);
    // Partial writes let SSL_write return after sending part of a chunk, so pump can count bytes
    // and wait for EPOLLOUT when the socket is full.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener, 512);
    socklen_t length = sizeof a;
    // The port is known before the thread starts, so measure can dial without waiting.
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);
    const int port = ntohs(a.sin_port);
    std::atomic<bool> stop{false};
    std::thread server([&] {
        const int ep = epoll_create1(0);
        epoll_event ev{EPOLLIN, {.fd = listener}};
        epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
        std::map<int, RefConnection> conns;
        std::vector<char> data(kChunk, 'd');
        static char buffer[kChunk];
        // Frees the SSL before erasing its entry, then removes the socket from epoll and closes
        // it.
        const auto drop = [&](int fd) {
            SSL_free(conns[fd].ssl);
            conns.erase(fd);
            epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
            close(fd);
        };
        // Returns true when everything is sent (interest drops back to EPOLLIN) or when the write
        // would block (wait for EPOLLOUT); false on any other error, and the caller then drops the
        // connection.
        const auto pump = [&](int fd, RefConnection& c) {
            while (c.s.sent < kVolume) {
                const int w = SSL_write(c.ssl, data.data(), kChunk);
                if (w <= 0) return SSL_get_error(c.ssl, w) == SSL_ERROR_WANT_WRITE;
                c.s.sent += w;
            }
            epoll_event e{EPOLLIN, {.fd = fd}};
            epoll_ctl(ep, EPOLL_CTL_MOD, fd, &e);
            return true;
        };
        epoll_event events[64];
        while (!stop) {
            // The 20 ms timeout bounds how long stop can go unnoticed.
            const int n = epoll_wait(ep, events, 64, 20);
            for (int i = 0; i < n; ++i) {
                const int fd = events[i].data.fd;
                if (fd == listener) {
                    int s;
                    // Accepts until the non-blocking listener has no pending connections, so one
                    // event can admit several clients.
                    while ((s = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK)) >= 0) {
                        const int one = 1;
                        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                        RefConnection& c = conns[s];
                        c.ssl = SSL_new(ctx);
                        SSL_set_fd(c.ssl, s);
                        epoll_event e{EPOLLIN, {.fd = s}};
                        epoll_ctl(ep, EPOLL_CTL_ADD, s, &e);
                    }
                    continue;
                }
                RefConnection& c = conns[fd];
                // The handshake advances across events: WANT_READ or WANT_WRITE waits for the next
                // event, and any other error drops the connection.
                if (!c.accepted) {
                    const int r = SSL_accept(c.ssl);
                    if (r != 1) {
                        const int e = SSL_get_error(c.ssl, r);
                        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) drop(fd);
                        continue;
                    }
                    c.accepted = true;
                }
                // A writable event during a download only continues the pump; reads are not
                // attempted.
                if (c.s.mode == 'D' && (events[i].events & EPOLLOUT)) {
                    if (!pump(fd, c)) drop(fd);
                    continue;
                }
                bool closed = false;
                // Reads until the non-blocking socket runs dry; anything but WANT_READ (end of
                // stream or an error) marks the connection for dropping.
                for (;;) {
                    const int r = SSL_read(c.ssl, buffer, kChunk);
                    if (r <= 0) {
                        closed = SSL_get_error(c.ssl, r) != SSL_ERROR_WANT_READ;
                        break;
                    }
                    const char* p = buffer;
                    int k = r;
                    if (c.s.mode == 0) {
                        c.s.mode = p[0];
                        ++p;
                        --k;
                        if (c.s.mode == 'x') SSL_write(c.ssl, "x", 1);
                        if (c.s.mode == 'D') {
                            // EPOLLOUT interest is added before the first pump so that a write
                            // that blocks resumes when the socket drains.
                            epoll_event e{EPOLLIN | EPOLLOUT, {.fd = fd}};
                            epoll_ctl(ep, EPOLL_CTL_MOD, fd, &e);
                            if (!pump(fd, c)) closed = true;
                        }
                    }
                    if (c.s.mode == 'U') {
                        c.s.count += k;
                        if (c.s.count == kVolume) SSL_write(c.ssl, "k", 1);
                    }
                }
                if (closed) drop(fd);
            }
        }
        // Connections still open at stop are freed here, without a TLS shutdown.
        for (auto& [fd, c] : conns) {
            SSL_free(c.ssl);
            close(fd);
        }
        close(ep);
    });
    const Figures f = measure(port);
    stop = true;
    server.join();
    // Closed only after the server thread has joined, since that thread polls the listener.
    close(listener);
    SSL_CTX_free(ctx);
    return f;
}

void BM_IPDaemonSTls(benchmark::State& state) {
    // One set of key material serves both sides across all iterations; the IPDaemonS static init
    // and destroy bracket every run.
    const Material& m = material();
    _QuillnetSSL_IPDaemonS_StaticInit(nullptr);
    SideBySide::run(
        state, "IPDaemonS TLS (reference: OpenSSL)", [&] { return runDaemonS(state, m); },
        [&] { return runOpenSsl(m); });
    _QuillnetSSL_IPDaemonS_StaticDestroy();
}
BENCHMARK(BM_IPDaemonSTls)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return SideBySide::main(argc, argv); }
