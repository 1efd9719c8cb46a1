// libFuzzer target for what a host of the TLS daemon may do from inside its events and between its passes:
// IPDaemonS, driven through its exported interface with its own certificate from a PFX file made in the run's
// folder, listens on loopback and is pumped on the target's thread by a host that answers each DataIn with
// its bytes and, as the input says, sends with a Timeout, sends while a handshake runs and closes a
// connection from inside its own ReadyToSend; an OpenSSL client on a thread of its own connects, completes a
// real handshake and runs the input's script (tls_script.h: the steps of tls_listener_fuzz, 0 to 7), then
// ends its sending and reads until the daemon closes. The input:
//   byte 0: bit 0 each connection has a Timeout of 1 s (DefaultTimeout), so that every send of the host waits
//     while the connection cannot take it (a send queue that holds a record, or a handshake that runs);
//     bit 1 the host sends a line from inside each SSLStatus of a connection (its first ones come before its
//     handshake, the others while a handshake runs); bit 2 SSLDataInPerRecord False (the records of one
//     read in one DataIn); bit 3 the host closes with DisconnectNow (else Disconnect, then DisconnectNow
//     when the close would wait for a send); bit 4 the host sends a line to each connection after each pass
//     (at most 64 a connection), whatever state its session is in; bit 5 the client asks for a maximum
//     fragment length of 512 bytes (RFC 6066), so that an echo or line longer than that takes several
//     records; bit 6 the client offers TLS 1.3 besides TLS 1.2;
//   byte 1: the ReadyToSend of a connection (counted from 1) inside which the host closes it; 0 never;
//   then the script.
// Afterwards the daemon must hold no connection. ASan and UBSan report any fault. No wait runs into a
// time-out: the client always ends its sending, and the daemon closes a connection whose peer has.
#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "components/api/exports.h"
#include "components/api/ipdaemon.h"
#include "tests/fuzz/peer_chain.h"
#include "tests/fuzz/tls_daemon_setup.h"
#include "tests/fuzz/tls_script.h"
#include "tests/support/free_port.h"

using namespace dorvane::components::api;

namespace {

constexpr int32_t kWouldBlock = 10035;

struct Daemon : IPDaemonS {
    // The host's part of the input.
    bool sendInStatus = false;
    bool readsTogether = false;
    bool closeNow = false;
    bool sendBetweenPasses = false;
    uint8_t closeAtReadyToSend = 0;

    // Per connection number, from its first status to its end: its ReadyToSend events and the lines sent to
    // it between passes.
    struct Seen {
        int readyToSend = 0;
        int lines = 0;
    };
    std::map<int32_t, Seen> connections;

    int32_t FireSSLStatus(IPDaemonSSSLStatusEventParams* e) override {
        const int32_t c = e->ConnectionId;
        if (connections.emplace(c, Seen{}).second && readsTogether)
            config(("SSLDataInPerRecord[" + std::to_string(c) + "]=False").c_str());
        if (sendInStatus) sendBytes(c, "status\r\n", 8);
        return 0;
    }
    int32_t FireDataIn(IPDaemonDataInEventParams* e) override {
        if (e->lenText > 0) sendBytes(e->ConnectionId, e->Text, e->lenText);
        return 0;
    }
    int32_t FireReadyToSend(IPDaemonReadyToSendEventParams* e) override {
        const auto seen = connections.find(e->ConnectionId);
        if (seen == connections.end() || ++seen->second.readyToSend != closeAtReadyToSend) return 0;
        if (closeNow || disconnect(e->ConnectionId) == kWouldBlock) disconnectNow(e->ConnectionId);
        return 0;
    }
    int32_t FireDisconnected(IPDaemonDisconnectedEventParams* e) override {
        connections.erase(e->ConnectionId);
        return 0;
    }
    int32_t FireConnected(IPDaemonConnectedEventParams* e) override {
        // A handshake that failed ends the connection without Disconnected.
        if (e->StatusCode != 0) connections.erase(e->ConnectionId);
        return 0;
    }
    // One pass, then the lines the host sends on its own.
    void pass() {
        doEvents();
        if (!sendBetweenPasses) return;
        std::vector<int32_t> due;
        for (auto& [c, seen] : connections)
            if (seen.lines < 64) {
                ++seen.lines;
                due.push_back(c);
            }
        for (const int32_t c : due) sendBytes(c, "tick\r\n", 6);
    }
};

Daemon& listeningDaemon() {
    static Daemon* instance = fuzzing::newListeningDaemon<Daemon>(false);
    return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > (1 << 16)) return 0;
    Daemon& d = listeningDaemon();
    const uint8_t options = data[0];
    d.setInt(Daemon::kDefaultTimeout, 0, (options & 1) != 0 ? 1 : 0);
    d.sendInStatus = (options & 2) != 0;
    d.readsTogether = (options & 4) != 0;
    d.closeNow = (options & 8) != 0;
    d.sendBetweenPasses = (options & 16) != 0;
    d.closeAtReadyToSend = data[1];
    const std::string script(reinterpret_cast<const char*>(data + 2), size - 2);
    fuzzing::PassCount passes;
    std::atomic<bool> done{false};
    const int port = d.localPort();
    std::thread client([&] {
        const int fd = velmora_test::connectTo(port);
        if (fd >= 0)
            fuzzing::runScriptedClient(
                fuzzing::daemonClientContext(), fd, (options & 0x40) != 0, script,
                [&passes] { passes.await(2); }, (options & 0x20) != 0);
        done = true;
    });
    while (!done) {
        d.pass();
        passes.counted();
    }
    client.join();
    // The daemon closes a connection whose peer has within a few passes.
    for (int pass = 0; pass < 2000 && d.connectionCount() > 0; ++pass) d.doEvents();
    if (d.connectionCount() > 0) {
        std::fprintf(stderr, "the daemon still holds a connection whose client has gone\n");
        std::abort();
    }
    d.connections.clear();
    return 0;
}
