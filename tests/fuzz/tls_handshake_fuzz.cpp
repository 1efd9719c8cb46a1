// libFuzzer target for the TLS port before and during the handshake, what anyone who reaches the port can
// send before a session exists: a mutated ClientHello, an SSLv2 hello, clear text, a client's second flight
// cut anywhere. A ListenerSsl (security level 0, with the certificate it makes itself in the run's own
// folder) listens on a loopback port and pumps its events on the target's thread; a client on a thread of its
// own connects and sends the input in pieces, each after the listener has had two passes at what came before,
// so that every piece normally reaches the TLS layer as a read of its own and a cut falls anywhere in a
// record. The input:
//   byte 0: the opening, before the pieces: bit 0 a real ClientHello of OpenSSL's client (without it the
//     pieces are the first bytes the port sees), and with it bit 1 the client's second flight once the
//     listener's first flight is in (key exchange, change cipher spec and Finished; on TLS 1.3 its Finished);
//     bit 6 lets the ClientHello offer TLS 1.3 (the listener answers with TLS 1.2, its highest);
//   byte 1: the size of the pieces the opening's flights are cut into (0: each flight in one piece);
//   then the pieces: each a two-byte big-endian length and that many bytes (fewer when the input ends), sent
//     raw.
// Then the client ends its sending and reads what the listener sends until it closes; afterwards the listener
// must hold no connection. ASan and UBSan report any fault. No wait runs into a time-out: the client always
// ends its sending, and the listener closes a connection whose peer has.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "collector/listeners/listener_ssl.h"
#include "tests/fuzz/fuzz_peer.h"
#include "tests/fuzz/tls_listener_under_test.h"
#include "tests/support/free_port.h"

using namespace dorvane::velmora;
using namespace dorvane::velmora::collector;

namespace {

using Listener = fuzzing::TlsListenerUnderTest;

class Client {
  public:
    Client(Listener& listener, int fd) : listener_(listener), fd_(fd) {}

    // Sends `bytes` as one piece, then waits until the listener has had two passes at it.
    void piece(const uint8_t* bytes, size_t n) {
        fuzzing::ScriptedPeer::sendAll(fd_, bytes, n);
        listener_.passes.await(2);
    }
    // A flight of the client's own, cut into pieces of `cut` bytes (0: whole).
    void flight(const std::string& bytes, size_t cut) {
        const size_t step = cut == 0 ? std::max<size_t>(bytes.size(), 1) : cut;
        for (size_t at = 0; at < bytes.size(); at += step)
            piece(reinterpret_cast<const uint8_t*>(bytes.data()) + at, std::min(step, bytes.size() - at));
    }
    // A real handshake's flights on memory buffers: the ClientHello, and with `secondFlight` the client's
    // answer to what the listener sends back. Ends early when the listener closes or the client gives up.
    void opening(bool tls13, bool secondFlight, size_t cut) {
        SSL* ssl = SSL_new(listener_.client);
        BIO* in = BIO_new(BIO_s_mem());
        BIO* out = BIO_new(BIO_s_mem());
        SSL_set_bio(ssl, in, out);
        SSL_set_max_proto_version(ssl, tls13 ? TLS1_3_VERSION : TLS1_2_VERSION);
        SSL_set_connect_state(ssl);
        SSL_do_handshake(ssl);
        flight(take(out), cut);
        while (secondFlight) {
            const int result = SSL_do_handshake(ssl);
            const std::string answer = take(out);
            if (!answer.empty()) {
                flight(answer, cut);
                break;
            }
            if (result == 1 || SSL_get_error(ssl, result) != SSL_ERROR_WANT_READ) break;
            char bytes[16384];
            const ssize_t n = ::recv(fd_, bytes, sizeof bytes, 0);
            if (n <= 0) break;
            BIO_write(in, bytes, int(n));
        }
        SSL_free(ssl);
    }

  private:
    static std::string take(BIO* out) {
        std::string bytes(BIO_ctrl_pending(out), '\0');
        if (!bytes.empty()) BIO_read(out, bytes.data(), int(bytes.size()));
        return bytes;
    }

    Listener& listener_;
    int fd_;
};

void runClient(Listener& listener, const uint8_t* data, size_t size) {
    const int fd = velmora_test::connectTo(listener.port);
    if (fd < 0) return;
    // Reading the listener's first flight waits a bounded time should the listener not answer.
    fuzzing::ScriptedPeer::boundWaits(fd);
    Client client(listener, fd);
    if ((data[0] & 1) != 0) client.opening((data[0] & 0x40) != 0, (data[0] & 2) != 0, data[1]);
    fuzzing::sendPieces(fd, data + 2, size - 2, listener.passes);
    fuzzing::ScriptedPeer::endSending(fd);
    ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > (1 << 16)) return 0;
    static Listener* listener = new Listener;
    std::atomic<bool> done{false};
    std::thread client([&] {
        runClient(*listener, data, size);
        done = true;
    });
    while (!done) listener->pass();
    client.join();
    listener->endInput();
    return 0;
}
