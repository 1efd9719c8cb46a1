// libFuzzer target for the clear-text listener's receive path, where any agent that connects arrives: a
// ListenerPlain listens on a loopback port and pumps its events on the target's thread, while a client on a
// thread of its own connects and sends the input in pieces, each a two-byte big-endian length and that many
// bytes (fewer when the input ends), each after the listener has had two passes at the one before (so that
// each is normally a chunk of its own, queued and acknowledged), then ends its sending and reads what the
// listener sends until it closes (it stops sending once the listener has closed). Byte 0, bit 0: the client
// is a late reader: its receive buffer is as small as the system allows (as are the listener's connections'
// kernel send buffers, always) and the component keeps at most 256 bytes of acknowledgements in a
// connection's send queue (MaxSendQueue) instead of 1 MiB, so that an agent that sends some thousand chunks
// without reading fills the bound and is disconnected. The listener queues and acknowledges as it does for
// agents (what it queues is dropped after each input); afterwards it must hold no connection. ASan and UBSan
// report any fault. No wait runs into a time-out: the client always ends its sending, and the listener
// closes a connection whose peer has.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "collector/ingest/queue_buffer.h"
#include "collector/listeners/listener_plain.h"
#include "components/api/exports.h"
#include "configuration/collector_settings.h"
#include "tests/fuzz/fuzz_home.h"
#include "tests/fuzz/fuzz_peer.h"
#include "tests/support/free_port.h"

using namespace dorvane::velmora;
using namespace dorvane::velmora::collector;

namespace {

constexpr int kLateReaderBuffer = 1;
const std::string kLateReaderBound = "MaxSendQueue=256";
const std::string kUsualBound = "MaxSendQueue=" + std::to_string(ListenerBase::kMaxSendQueueBytes);

struct Listener {
    Listener() : queue(fuzzing::home().log) {
        std::signal(SIGPIPE, SIG_IGN);
        ::_Quillnet_IPDaemon_StaticInit(nullptr);
        configuration::NetworkSettings network;
        network.plainEnable = true;
        network.plainPort = 0;
        listener = std::make_unique<ListenerPlain>(fuzzing::home().log, queue, network,
                                                   configuration::SecuritySettings{});
        if (!listener->startListening() || listener->localPort() <= 0) std::abort();
        // A pass with nothing to do returns at once: the client waits for passes after each piece.
        listener->config("SelectWaitMillis=0");
        // Linux would grow the send buffers of a loopback connection to megabytes: small ones fill at the
        // pace of a late reader's thousand acknowledgements.
        listener->config(("OutBufferSize=" + std::to_string(kLateReaderBuffer)).c_str());
    }
    QueueBuffer queue;
    std::unique_ptr<ListenerPlain> listener;
    fuzzing::PassCount passes;
};

void runClient(Listener& listener, const uint8_t* data, size_t size) {
    const int port = listener.listener->localPort();
    const int fd = (data[0] & 1) != 0 ? fuzzing::connectWithReceiveBuffer(port, kLateReaderBuffer)
                                      : velmora_test::connectTo(port);
    if (fd < 0) return;
    fuzzing::ScriptedPeer::boundWaits(fd);
    fuzzing::sendPieces(fd, data + 1, size - 1, listener.passes);
    fuzzing::ScriptedPeer::endSending(fd);
    ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1 << 16)) return 0;
    static auto* listener = new Listener;
    ListenerPlain& l = *listener->listener;
    l.config(((data[0] & 1) != 0 ? kLateReaderBound : kUsualBound).c_str());
    std::atomic<bool> done{false};
    std::thread client([&] {
        runClient(*listener, data, size);
        done = true;
    });
    while (!done) {
        l.pump();
        listener->passes.counted();
    }
    client.join();
    // The listener handles the close of a connection whose peer is gone within a few passes.
    for (int pass = 0; pass < 500 && l.connectionCount() > 0; ++pass) l.pump();
    if (l.connectionCount() > 0) std::abort();
    listener->queue.takeUndecoded();
    return 0;
}
