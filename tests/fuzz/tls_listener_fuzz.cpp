// libFuzzer target for the TLS listener's receive path before authentication, where any client that
// completes a handshake arrives: a ListenerSsl (security level 0, with the certificate it makes itself in the
// run's own folder) listens on a loopback port and pumps its events on the target's thread, while an OpenSSL
// client on a thread of its own connects, completes a real handshake and runs the input as a script of steps,
// each a byte (the step, its low three bits), a two-byte big-endian length and that many bytes (fewer when
// the input ends):
//   0 the bytes as application data (authentication lines, frames, anything: the component raises a chunk
//     per record until the connection has authenticated),
//   1 the bytes raw into the stream (records of its own, damaged or foreign),
//   2 a TLS 1.2 renegotiation the client starts (refused before the authentication), or on TLS 1.3 a key
//     update (the bytes' first byte odd: the listener is asked to update too), then the bytes as
//     application data,
//   3 an alert in clear text (its level and description the bytes' first two),
//   4 close_notify, then the bytes raw (clear text behind the end of the session),
// then the end of the client's sending; it reads what the listener sends until the listener closes. The first
// byte's bit 6 lets the client offer TLS 1.3. The listener answers, refuses, closes, queues and acknowledges
// as it does for agents (what it queues is dropped after each input); ASan and UBSan report any fault. No
// wait runs into a time-out: the client always ends its sending, and the listener closes a connection whose
// peer has.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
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
#include "tests/fuzz/tls_script.h"
#include "tests/support/free_port.h"

using namespace dorvane::velmora;
using namespace dorvane::velmora::collector;

namespace {

// The client's side of one input: the handshake, the script, the end of its sending, then what the listener
// sends read until it closes.
void runClient(SSL_CTX* context, int port, bool tls13, const std::string& script) {
    const int fd = velmora_test::connectTo(port);
    if (fd < 0) return;
    // A step that waits on the listener (a renegotiation it refuses) waits a bounded time.
    fuzzing::ScriptedPeer::boundWaits(fd);
    SSL* ssl = SSL_new(context);
    SSL_set_max_proto_version(ssl, tls13 ? TLS1_3_VERSION : TLS1_2_VERSION);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) == 1) {
        static const fuzzing::TlsStep kSteps[8] = {fuzzing::TlsStep::kData,
                                                   fuzzing::TlsStep::kRaw,
                                                   fuzzing::TlsStep::kKeyUpdateOrRenegotiate,
                                                   fuzzing::TlsStep::kAlert,
                                                   fuzzing::TlsStep::kCloseThenRaw,
                                                   fuzzing::TlsStep::kNothing,
                                                   fuzzing::TlsStep::kNothing,
                                                   fuzzing::TlsStep::kNothing};
        fuzzing::runTlsScript(ssl, fd, script, kSteps);
    }
    SSL_free(ssl);
    fuzzing::ScriptedPeer::endSending(fd);
    ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1 << 16)) return 0;
    static auto* listener = new fuzzing::TlsListenerUnderTest;
    ListenerSsl& l = *listener->listener;
    std::atomic<bool> done{false};
    std::thread client([&] {
        runClient(listener->client, listener->port, (data[0] & 0x40) != 0,
                  std::string(reinterpret_cast<const char*>(data + 1), size - 1));
        done = true;
    });
    while (!done) l.pump();
    client.join();
    listener->endInput();
    return 0;
}
