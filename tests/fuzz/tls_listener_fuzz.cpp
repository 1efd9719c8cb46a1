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
//   5 each of the bytes as application data in a record of its own, each after the listener has had two
//     passes at the one before (so that each is normally a read, and a chunk, of its own),
//   6 the bytes as application data and, in the same write behind them, a TLS 1.2 renegotiation the client
//     starts (on TLS 1.3 a key update it asks the listener to join), then its completion: the listener reads
//     the data and the handshake's first message together, and acknowledges while the handshake runs,
//   7 on TLS 1.3 a key update for each of the bytes (at most 256; an odd byte asks the listener to update
//     too), all in one write and without data,
// then the end of the client's sending; it reads what the listener sends until the listener closes. The first
// byte: bit 6 lets the client offer TLS 1.3; bit 0 makes the client a late reader: its receive buffer is
// 4 KiB (as are the listener's connections' kernel send buffers, always), and the listener keeps at most
// 256 bytes of acknowledgements its connection does not take instead of 1 MiB, so that an agent that sends
// a few hundred chunks without reading fills the bound and is disconnected. The listener answers, refuses,
// closes, queues and acknowledges as it does for agents (what it queues is dropped after each input); ASan
// and UBSan report any fault. No wait runs into a time-out: the client always ends its sending, and the
// listener closes a connection whose peer has.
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

constexpr int kLateReaderBuffer = 4096;
constexpr int32_t kLateReaderBound = 256;

// The client's side of one input (tls_script.h).
void runClient(fuzzing::TlsListenerUnderTest& listener, bool tls13, bool lateReader,
               const std::string& script) {
    const int fd = lateReader ? fuzzing::connectWithReceiveBuffer(listener.port, kLateReaderBuffer)
                              : velmora_test::connectTo(listener.port);
    if (fd < 0) return;
    fuzzing::runScriptedClient(listener.client, fd, tls13, script, [&listener] { listener.passes.await(2); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1 << 16)) return 0;
    static auto* listener = [] {
        auto* made = new fuzzing::TlsListenerUnderTest;
        // Linux would grow the send buffers of a loopback connection to megabytes: small ones fill at the
        // pace of a late reader's few hundred acknowledgements.
        made->listener->config(("OutBufferSize=" + std::to_string(kLateReaderBuffer)).c_str());
        return made;
    }();
    const bool lateReader = (data[0] & 1) != 0;
    listener->listener->setUnsentBound(lateReader ? kLateReaderBound : ListenerBase::kMaxSendQueueBytes);
    std::atomic<bool> done{false};
    std::thread client([&] {
        runClient(*listener, (data[0] & 0x40) != 0, lateReader,
                  std::string(reinterpret_cast<const char*>(data + 1), size - 1));
        done = true;
    });
    while (!done) listener->pass();
    client.join();
    listener->endInput();
    return 0;
}
