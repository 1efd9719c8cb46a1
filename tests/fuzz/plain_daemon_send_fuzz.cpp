// libFuzzer target for the clear-text daemon's blocking send to a client that reads as it likes: IPDaemon,
// driven through its exported interface, listens on loopback and is pumped on the target's thread; a client
// on a thread of its own, with a receive buffer as small as the system allows (as are the daemon's kernel
// send buffers), connects and reads by the input's script while the host sends one block with a Timeout
// (SendBytes, SendLine or a SendFile of the block). Behind the send the host sends the marker "END" without a
// Timeout. The Timeout runs on a test clock whose time passes in the daemon's idle wait passes, so a client
// that pauses is one that takes nothing for a while. The input:
//   byte 0: bits 0-1 the send (0 SendBytes, 1 SendLine, 2 SendFile, 3 SendBytes); bit 2 the client resets
//     the connection when its script ends (else it reads on until the marker or the daemon's close);
//   byte 1: the Timeout in seconds (1 to 4);
//   bytes 2-3: the block's length in units of 16 bytes (big-endian; at most 256 KiB);
//   then the script, two bytes a step (at most 32): the bytes to read in units of 256 (0: none), and a pause
//   of that many milliseconds (0 to 3, in real time) after it.
// What the client got must be a beginning of what the send put on the wire, then the marker when it read on:
// the whole of it when the send answered 0, less when it answered 301 (nothing of a send goes out after its
// 301). Afterwards the daemon must hold no connection. ASan and UBSan report any fault.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "components/api/exports.h"
#include "components/api/ipdaemon.h"
#include "platform/win32/clock.h"
#include "tests/fuzz/fuzz_peer.h"

using namespace dorvane::components::api;

namespace {

constexpr int32_t kTimeout = 13;
constexpr int kSmallBuffer = 1;  // the system's smallest
const std::string kMarker = "END";

struct Daemon : IPDaemon {
    int32_t connected = 0;
    int32_t FireConnected(IPDaemonConnectedEventParams* e) override {
        connected = e->ConnectionId;
        return 0;
    }
};

Daemon& listeningDaemon() {
    static Daemon* instance = [] {
        std::signal(SIGPIPE, SIG_IGN);
        // Every wait pass with nothing to do lets 20 ms of this clock pass at once: a Timeout of seconds is
        // some hundred passes.
        static win32::ManualClock clock;
        win32::setClock(&clock);
        _Quillnet_IPDaemon_StaticInit(nullptr);
        auto* d = new Daemon;
        const bool ok = d->object() != nullptr &&
                        d->config(("OutBufferSize=" + std::to_string(kSmallBuffer)).c_str()) == 0 &&
                        d->setBytes(Daemon::kLocalHost, 0, "127.0.0.1", 0) == 0 && d->setLocalPort(0) == 0 &&
                        d->setListening(true) == 0;
        if (!ok) {
            std::fprintf(stderr, "the daemon does not listen: %s\n", d->lastError());
            std::abort();
        }
        return d;
    }();
    return *instance;
}

bool endsWithMarker(const std::string& got) {
    return got.size() >= kMarker.size() &&
           got.compare(got.size() - kMarker.size(), kMarker.size(), kMarker) == 0;
}

// Reads by the script, then (unless it resets) until the marker ends what it got or the daemon closes.
void runClient(int fd, const uint8_t* script, size_t steps, bool reset, std::string& got) {
    fuzzing::ScriptedPeer::boundWaits(fd);
    char buffer[65536];
    for (size_t i = 0; i < steps; ++i) {
        size_t want = size_t(script[2 * i]) * 256;
        while (want > 0) {
            pollfd readable{fd, POLLIN, 0};
            if (::poll(&readable, 1, 20) != 1) break;  // nothing now: the step takes what there is
            const ssize_t n = ::recv(fd, buffer, std::min(want, sizeof buffer), 0);
            if (n <= 0) return;
            got.append(buffer, size_t(n));
            want -= size_t(n);
        }
        if (const int pause = script[2 * i + 1] & 3; pause > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    }
    if (reset) {
        const linger abort{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        return;
    }
    for (int idle = 0; idle < 10 && !endsWithMarker(got);) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n == 0) return;
        if (n > 0) {
            got.append(buffer, size_t(n));
        } else {
            ++idle;  // a second without bytes; the host sends the marker once its send returned
        }
    }
    if (endsWithMarker(got)) return;
    std::fprintf(stderr, "the client waited ten seconds for bytes that never came (%zu got)\n", got.size());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4 || size > 4 + 64) return 0;
    Daemon& d = listeningDaemon();
    const int method = data[0] & 3;
    const bool reset = (data[0] & 4) != 0;
    const int32_t timeout = 1 + data[1] % 4;
    const size_t length = std::min<size_t>(size_t(data[2] << 8 | data[3]) * 16, 256 << 10);
    std::string block(length, '\0');
    for (size_t i = 0; i < length; ++i) block[i] = char('a' + i % 26);
    const std::string sent = method == 1 ? block + "\r\n" : block;
    if (method == 2) std::ofstream("block.txt", std::ios::binary | std::ios::trunc) << block;

    d.connected = 0;
    const int fd = fuzzing::connectWithReceiveBuffer(d.localPort(), kSmallBuffer);
    if (fd < 0) std::abort();
    for (int pass = 0; pass < 2000 && d.connected == 0; ++pass) d.doEvents();
    const int32_t c = d.connected;
    if (c == 0 || d.setInt(kTimeout, c, timeout) != 0) std::abort();

    std::string got;
    std::atomic<bool> done{false};
    std::thread client([&] {
        runClient(fd, data + 4, (size - 4) / 2, reset, got);
        ::close(fd);
        done = true;
    });
    int32_t rc = 0;
    switch (method) {
        case 1:
            rc = d.sendLine(c, block.c_str());
            break;
        case 2:
            rc = d.sendFile(c, "block.txt");
            break;
        default:
            rc = d.sendBytes(c, block.data(), int32_t(block.size()));
    }
    if (rc != 0 && rc != 301 && rc != 10057 && rc != 10054) {
        std::fprintf(stderr, "the send answered %d: %s\n", rc, d.lastError());
        std::abort();
    }
    if (rc == 0 || rc == 301) {
        d.setInt(kTimeout, c, 0);
        d.sendBytes(c, kMarker.data(), int32_t(kMarker.size()));
    }
    while (!done) d.doEvents();
    client.join();
    fuzzing::requireNoConnectionLeft(d);

    const bool marked = endsWithMarker(got);
    const size_t part = marked ? got.size() - kMarker.size() : got.size();
    if (part > sent.size() || got.compare(0, part, sent, 0, part) != 0) {
        std::fprintf(stderr, "the client got %zu bytes that are not the beginning of the send (%zu bytes)\n",
                     part, sent.size());
        std::abort();
    }
    if (marked && rc == 0 && part != sent.size()) {
        std::fprintf(stderr, "the send answered 0, but the client got %zu of its %zu bytes\n", part,
                     sent.size());
        std::abort();
    }
    if (marked && rc == 301 && part == sent.size() && !sent.empty()) {
        std::fprintf(stderr, "the send answered 301, and all of it went out afterwards\n");
        std::abort();
    }
    return 0;
}
