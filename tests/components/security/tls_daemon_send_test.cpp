// What IPDaemonS sends over TLS is never lost: records the socket does not take wait in the connection's
// queue and go out first, a host that sends on each ReadyToSend streams it all, the Timeout loop returns once
// everything went out, SendFile arrives whole, and a connection that does not accept data is not read until
// it does.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>

#include "platform/win32/clock.h"
#include "tests/components/security/tls_daemon_fixture.h"
#include "tests/support/clock_steps.h"

namespace tlsdaemontest {
namespace {

constexpr int kBytesSent = 4;
constexpr int kTimeout = 13;

std::string pattern(size_t n) {
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i) out[i] = char(i % 251);
    return out;
}

// 40,000 bytes to a client that does not read, with small buffers at both ends: the first record waits in
// part, the send answers 10035 with one record's bytes accepted, and the rest follows on ReadyToSend.
TEST_F(TlsDaemonTest, ARecordTheSocketDoesNotTakeWaitsAndGoesOutFirst) {
    TlsDaemon d;
    const std::string payload = pattern(40000);
    const std::string flag = file("read-now");
    int32_t firstResult = -1, firstAccepted = -1;
    size_t offset = 0;
    int32_t conn = 0;
    d.onData = [&](int32_t c, const std::string& text) {
        if (text != "go") return;
        conn = c;
        firstResult = d.sendBytes(c, payload.data(), int32_t(payload.size()));
        firstAccepted = int32_t(d.getInt(kBytesSent, c));
        offset = size_t(firstAccepted);
    };
    d.onReady = [&](int32_t c) {
        while (c == conn && offset > 0 && offset < payload.size()) {
            const int32_t rc = d.sendBytes(c, payload.data() + offset, int32_t(payload.size() - offset));
            offset += size_t(d.getInt(kBytesSent, c));
            if (rc != 0) break;
        }
    };
    listen(d);
    ASSERT_EQ(d.config("OutBufferSize=4096"), 0);
    Peer peer = python({"noread", portText(), "40000", flag});
    ASSERT_TRUE(pumpUntil(d, [&] { return firstResult != -1; }));
    EXPECT_EQ(firstResult, 10035);
    EXPECT_EQ(firstAccepted, 16384);
    for (int i = 0; i < 50; ++i) d.doEvents();
    std::ofstream(flag).put('1');
    const std::string out = finish(d, peer);
    EXPECT_EQ(out, "got 40000 ok\n");
    EXPECT_EQ(offset, payload.size());
    d.shutdown();
}

// A host that sends its next piece only when ReadyToSend says it may: each send that went out whole ends with
// one ReadyToSend (a send of several records too), and one that answered 10035 has its ReadyToSend once the
// socket took the rest, so the whole stream reaches a client that reads. The ReadyToSend of a send made
// inside the event comes once the handler has returned: thousands of pieces that the socket takes at once
// never nest the host's handlers.
TEST_F(TlsDaemonTest, AHostThatWaitsForReadyToSendAfterEachSendStreamsItAll) {
    TlsDaemon d;
    std::vector<size_t> ends;  // where each piece ends in the payload
    size_t total = 0;
    for (int i = 0; i < 4000; ++i)
        ends.push_back(total += i % 1000 == 999 ? 40000 : size_t(1 + i * 37 % 700));
    const std::string payload = pattern(total);
    int32_t conn = 0;
    size_t piece = 0, offset = 0;
    std::string steps;  // "s" a send answered 0, "b" one answered 10035, "r" a ReadyToSend
    int depth = 0, deepest = 0;
    // The host takes the piece as sent before the send, since a send that goes out whole raises ReadyToSend
    // (and the next send) before it returns; a send that answers 10035 raises nothing, and what it did not
    // accept (the records behind one that waits in part) goes with the next send.
    const auto sendNext = [&](int32_t c) {
        if (offset == total) return;
        const size_t at = offset;
        offset = ends[piece++];
        steps += "s";
        const size_t step = steps.size() - 1;
        const int32_t rc = d.sendBytes(c, payload.data() + at, int32_t(offset - at));
        if (rc == 0) return;
        EXPECT_EQ(rc, 10035) << d.lastError();
        EXPECT_EQ(step, steps.size() - 1);
        steps[step] = 'b';
        const size_t accepted = size_t(d.getInt(kBytesSent, c));
        EXPECT_GT(accepted, 0u);
        if (at + accepted < offset) {
            offset = at + accepted;
            --piece;
        }
    };
    d.onData = [&](int32_t c, const std::string& text) {
        if (text != "go") return;
        conn = c;
        sendNext(c);
    };
    d.onReady = [&](int32_t c) {
        if (c != conn) return;
        deepest = std::max(deepest, ++depth);
        steps += "r";
        sendNext(c);
        --depth;
    };
    listen(d);
    Peer peer = python({"read", portText(), std::to_string(total)});
    const std::string out = finish(d, peer);
    EXPECT_EQ(out, "got " + std::to_string(total) + " ok\n");
    EXPECT_EQ(piece, ends.size());
    // Every send, whole or not, is followed by exactly one ReadyToSend before the next send.
    ASSERT_GE(steps.size(), 2 * ends.size()) << steps.substr(0, 200);
    for (size_t i = 0; i < steps.size(); ++i) {
        ASSERT_EQ(steps[i] == 'r', i % 2 == 1) << i << ": " << steps.substr(i < 20 ? 0 : i - 20, 40);
    }
    EXPECT_EQ(steps.size() % 2, 0u);
    EXPECT_NE(steps.find("srsrs"), std::string::npos);
    EXPECT_EQ(deepest, 1);
    d.shutdown();
}

// A client that negotiated a maximum fragment length (RFC 6066; `openssl s_client -maxfraglen`) gets a send
// of 16 KiB whole, in records of at most that length (the client refuses longer ones), and one of half a MiB
// with a Timeout; a client that asks for no such length gets the same send as before. Each 64-byte line
// carries its number, so a lost or repeated record shows.
TEST_F(TlsDaemonTest, ASendFitsTheClientsMaximumFragmentLength) {
    std::string block;
    for (int i = 0; i < 256; ++i) {
        char line[8];
        std::snprintf(line, sizeof line, "%06d", i);
        block += line + std::string(56, char('a' + i % 26)) + "\r\n";
    }
    ASSERT_EQ(block.size(), 16384u);
    const struct {
        const char* name;
        const char* protocols;
        const char* version;   // the client's
        const char* fragment;  // the length the client asks for, or none
        int32_t timeout;
        int blocks;  // in one send
    } kCases[] = {
        {"TLS 1.2, 512", "SSLEnabledProtocols=4032", "-tls1_2", "512", 0, 1},
        {"TLS 1.2, 512, half a MiB with a Timeout", "SSLEnabledProtocols=4032", "-tls1_2", "512", 30, 32},
        {"TLS 1.3, 1024", "SSLEnabledProtocols=0x3C00", "-tls1_3", "1024", 0, 1},
        {"TLS 1.2, no fragment length", "SSLEnabledProtocols=4032", "-tls1_2", nullptr, 0, 1},
        {"TLS 1.3, no fragment length", "SSLEnabledProtocols=0x3C00", "-tls1_3", nullptr, 0, 1},
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.name);
        std::string payload;
        for (int i = 0; i < k.blocks; ++i) payload += block;
        TlsDaemon d;
        std::vector<int32_t> results;
        std::string error;
        d.onData = [&](int32_t c, const std::string& text) {
            if (text != "go") return;
            EXPECT_EQ(d.setInt(kTimeout, c, k.timeout), 0);
            results.push_back(d.sendBytes(c, payload.data(), int32_t(payload.size())));
            error = d.lastError();
            results.push_back(d.sendBytes(c, "end of the send\r\n", 17));
        };
        listen(d, 1, k.protocols);
        std::vector<std::string> command = {"drive",   "0", "go\n", "end of the send", "/usr/bin/openssl",
                                            "s_client"};
        command.insert(command.end(),
                       {"-connect", "127.0.0.1:" + portText(), "-crlf", "-tlsextdebug", k.version});
        if (k.fragment != nullptr) command.insert(command.end(), {"-maxfraglen", k.fragment});
        Peer ossl = python(command);
        const std::string out = finish(d, ossl);
        EXPECT_EQ(results, (std::vector<int32_t>{0, 0})) << error;
        EXPECT_TRUE(contains(out, payload + "end of the send\r\n")) << out.substr(0, 4000);
        // The daemon granted the length the client asked for.
        EXPECT_EQ(contains(out, "extension \"max fragment length\""), k.fragment != nullptr)
            << out.substr(0, 4000);
        EXPECT_FALSE(d.logged("error 1")) << ::testing::PrintToString(d.log);
        d.shutdown();
    }
}

// With a Timeout the same send waits (wait passes of the connection, on the clock seam) until everything went
// out, whatever Interrupt came before it; a client that does not read within the Timeout makes it answer 301.
TEST_F(TlsDaemonTest, WithATimeoutTheSendReturnsOnceEverythingWentOut) {
    win32::ManualClock clock;
    win32::ScopedClock scoped(clock);
    for (bool reads : {true, false}) {
        SCOPED_TRACE(reads);
        TlsDaemon d;
        const std::string payload = pattern(reads ? 40000 : 4 << 20);
        const std::string flag = file(reads ? "read-now" : "read-later");
        int32_t result = -1, accepted = -1;
        std::string error;
        d.onData = [&](int32_t c, const std::string& text) {
            if (text != "go") return;
            EXPECT_EQ(d.setInt(kTimeout, c, reads ? 3600 : 2), 0);
            if (reads) {
                // An Interrupt given while nothing waited is not this send's: the send clears it first.
                intptr_t id[1] = {c};
                int32_t lengths[1] = {0};
                EXPECT_EQ(d.exports().doMethod(d.object(), 5, 1, id, lengths), 0);
                std::ofstream(flag).put('1');
            }
            const uint64_t before = win32::GetTickCount64();
            result = d.sendBytes(c, payload.data(), int32_t(payload.size()));
            accepted = int32_t(d.getInt(kBytesSent, c));
            error = d.lastError();
            if (!reads) {
                EXPECT_GE(win32::GetTickCount64() - before, 2000u);  // the Timeout passed on the clock
            }
        };
        listen(d);
        ASSERT_EQ(d.config("OutBufferSize=4096"), 0);
        Peer peer = python({"noread", portText(), std::to_string(payload.size()), flag});
        ASSERT_TRUE(pumpUntil(d, [&] { return result != -1; }));
        if (reads) {
            EXPECT_EQ(result, 0) << error;
            EXPECT_EQ(accepted, 40000);
            EXPECT_EQ(finish(d, peer), "got 40000 ok\n");
        } else {
            EXPECT_EQ(result, 301);
            EXPECT_EQ(error, "Timeout.");
            EXPECT_LT(accepted, int32_t(payload.size()));
            peer.stop();
        }
        d.shutdown();
    }
}

// A connection whose peer does not read: its lingering Disconnect answers 10035 while the data waits, and
// the connection stays. DisconnectNow drops that data and closes it at once, from inside its own DataIn as a
// listener refusing an agent does: Disconnected fires, the slot is free, and the peer still holds its end.
TEST_F(TlsDaemonTest, DisconnectNowClosesAConnectionWhosePeerDoesNotRead) {
    TlsDaemon d;
    const std::string payload = pattern(4 << 20);
    const std::string flag = file("read-now");
    int32_t sent = -1, lingering = -1, now = -1;
    d.onData = [&](int32_t c, const std::string& text) {
        if (text != "go") return;
        sent = d.sendBytes(c, payload.data(), int32_t(payload.size()));
        lingering = d.disconnect(c);
        now = d.disconnectNow(c);
    };
    listen(d);
    ASSERT_EQ(d.config("OutBufferSize=4096"), 0);
    Peer peer = python({"noread", portText(), std::to_string(payload.size()), flag});
    ASSERT_TRUE(pumpUntil(d, [&] { return d.logged("disconnected 1"); })) << ::testing::PrintToString(d.log);
    EXPECT_EQ(sent, 10035);
    EXPECT_EQ(lingering, 10035);
    EXPECT_EQ(now, 0) << d.lastError();
    EXPECT_EQ(d.connectionCount(), 0);
    EXPECT_TRUE(peer.running()) << "the close waited for the peer";
    EXPECT_EQ(d.disconnectNow(1), 126);  // gone
    std::ofstream(flag).put('1');
    EXPECT_TRUE(contains(finish(d, peer), "mismatch"));
    d.shutdown();
}

// A send with a Timeout to a connection whose client has gone: closed before the send, the close not yet seen
// by the daemon (the host sends between passes), or killed while the send waits for it to read. The send
// answers as soon as the socket or a wait pass shows the close, not at the end of its Timeout (on the clock,
// which moves only while the daemon's wait passes sleep on it): with the socket's own failure where a record
// met the reset, else with 10057.
TEST_F(TlsDaemonTest, ASendWithATimeoutToAConnectionThatClosedAnswersAtOnce) {
    const struct Case {
        const char* name;
        bool closedBefore;
    } cases[] = {
        {"closed before", true},
        {"killed during the wait", false},
    };
    const std::string payload = pattern(4 << 20);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        HangGuard guard(std::string("SendBytes with a Timeout to a closed connection: ") + k.name, 60);
        TlsDaemon d;
        listen(d);
        Peer peer = k.closedBefore
                        ? python({"echo", portText(), "hi\r\n"})
                        : python({"noread", portText(), std::to_string(payload.size()), file("never")});
        guard.watch(peer);
        if (k.closedBefore) {
            // The client has its echo, then closes; the daemon has no pass meanwhile.
            ASSERT_TRUE(pumpUntil(d, [&] { return contains(certtest::readFile(peer.out), "echo "); }));
            ASSERT_TRUE(velmora_test::waitUntil([&] { return !peer.running(); }));
        } else {
            ASSERT_TRUE(pumpUntil(d, [&] { return d.received[1] == "go"; }));
        }
        ASSERT_EQ(d.setInt(kTimeout, 1, 30), 0);
        win32::ManualClock clock(1700000000, win32::ManualClock::Mode::Block);
        int32_t rc = -1;
        uint64_t waited = 0;
        {
            win32::ScopedClock scoped(clock);
            {
                // The client of the send that waits goes when the daemon first waits for it.
                velmora_test::ClockSteps steps(clock, 100, [&] { peer.stop(); });
                const uint64_t started = clock.tickMillis();
                rc = d.sendBytes(1, payload.data(), int32_t(payload.size()));
                waited = clock.tickMillis() - started;
            }
            clock.setMode(win32::ManualClock::Mode::Advance);
        }
        EXPECT_TRUE(rc == 10057 || (k.closedBefore && rc == 10054)) << rc << " " << d.lastError();
        EXPECT_LT(waited, 30000u);
        EXPECT_TRUE(pumpUntil(d, [&] { return d.connectionCount() == 0; }));
        d.shutdown();
    }
}

// Before the session exists there is nothing to send on (10057); during the handshake the caller is told to
// wait (10035); SendLine with a Timeout goes out whole.
TEST_F(TlsDaemonTest, SendsBeforeAndDuringTheHandshake) {
    TlsDaemon d;
    std::vector<int32_t> results;
    d.onStatus = [&](int32_t c, const std::string& text) {
        if (text.rfind("Receiving ", 0) == 0 || text.rfind("Sending ", 0) == 0)
            results.push_back(d.sendBytes(c, "early", 5));
    };
    d.onData = [&](int32_t c, const std::string& text) {
        EXPECT_EQ(d.setInt(kTimeout, c, 10), 0);
        EXPECT_EQ(d.sendLine(c, (text + " line").c_str()), 0) << d.lastError();
    };
    listen(d);
    Peer peer = python({"echo", portText(), "one\r\n"});
    const std::string out = finish(d, peer);
    EXPECT_TRUE(contains(out, "echo one l")) << out;
    ASSERT_GE(results.size(), 2u);
    EXPECT_EQ(results[0], 10057);  // the first bytes arrive, no handshake step has run
    EXPECT_EQ(results[1], 10035);  // the first flight goes out
    d.shutdown();
}

TEST_F(TlsDaemonTest, SendFileArrivesWholeWithAndWithoutATimeout) {
    const std::string payload = pattern(1 << 20);
    const std::string path = file("payload.bin");
    std::ofstream(path, std::ios::binary).write(payload.data(), std::streamsize(payload.size()));
    const std::string flag = file("read-now");
    std::ofstream(flag).put('1');
    for (int timeout : {0, 30}) {
        SCOPED_TRACE(timeout);
        TlsDaemon d;
        int32_t result = -1;
        bool sent = false;
        int whileSending = 0, afterwards = 0;  // the ReadyToSend events from the SendFile on
        d.onData = [&](int32_t c, const std::string& text) {
            if (text != "go") return;
            EXPECT_EQ(d.setInt(kTimeout, c, timeout), 0);
            sent = true;
            result = d.sendFile(c, path.c_str());
        };
        // While the file's pieces go out the connection is busy with it: a SendFile without a name answers
        // 703 then, and 3 once the file is through (it sends nothing either way).
        d.onReady = [&](int32_t c) {
            if (sent) ++(d.sendFile(c, "") == 703 ? whileSending : afterwards);
        };
        listen(d);
        Peer peer = python({"noread", portText(), std::to_string(payload.size()), flag});
        const std::string out = finish(d, peer, 60);
        EXPECT_EQ(out, "got 1048576 ok\n");
        EXPECT_TRUE(result == 0 || result == 10035) << result;
        // The file's pieces raise no ReadyToSend. A file sent in the background raises one when it is
        // through; a write notice that comes after the file may raise more.
        EXPECT_EQ(whileSending, 0);
        EXPECT_GE(afterwards, timeout == 0 ? 1 : 0);
        d.shutdown();
    }
}

// AcceptData off stops reading the connection while its client keeps sending; on again, everything that was
// sent arrives in order.
TEST_F(TlsDaemonTest, AcceptDataOffStopsReadingAndLosesNothing) {
    TlsDaemon d;
    const std::string flag = file("send-end");
    std::vector<std::string> lines;
    d.onData = [&](int32_t c, const std::string& text) {
        if (lines.empty()) {
            EXPECT_EQ(d.setAcceptData(c, false), 0);
        }
        if (text == "end") {
            d.sendLine(c, "end");
            return;
        }
        lines.push_back(text);
    };
    listen(d);
    Peer peer = python({"flood", portText(), "300000", flag});
    ASSERT_TRUE(pumpUntil(d, [&] { return !lines.empty(); }));
    // While paused, some two seconds of pumping deliver nothing more than what was already decrypted.
    for (int i = 0; i < 100; ++i) d.doEvents();
    const size_t paused = lines.size();
    for (int i = 0; i < 100; ++i) d.doEvents();
    EXPECT_EQ(lines.size(), paused);
    EXPECT_LT(paused, 3000u);
    EXPECT_EQ(d.setAcceptData(1, true), 0);
    ASSERT_TRUE(pumpUntil(d, [&] { return lines.size() >= 3000; })) << lines.size();
    std::ofstream(flag).put('1');
    const std::string out = finish(d, peer);
    EXPECT_TRUE(contains(out, "echo end")) << out;
    ASSERT_EQ(lines.size(), 3000u);
    for (size_t i = 0; i < lines.size(); ++i) {
        char expected[8];
        std::snprintf(expected, sizeof expected, "%07zu", i);
        ASSERT_EQ(lines[i].substr(0, 7), expected) << i;
        ASSERT_EQ(lines[i].size(), 98u);
    }
    d.shutdown();
}

// A send with a Timeout that meets a handshake: the connection answers 10035 with nothing queued until the
// session is up again, so the send waits in wait passes, which read the peer's next flight, and goes on.
// `openssl s_client -tls1_2` renegotiates ("R") while the host sends a line every 20 ms with a Timeout of
// 5 s, one of them right after the pass that answered the client's new hello (a relay holds the client's
// next flight back, so that the daemon waits for it): every send returns 0 and reaches the client, each of
// them ends with one ReadyToSend (each handshake with one of its own), and the daemon serves the next client.
TEST_F(TlsDaemonTest, ASendWithATimeoutWaitsThroughAClientsRenegotiation) {
    HangGuard guard("SendBytes with a Timeout during a renegotiation", 60);
    TlsDaemon d;
    d.echo = false;
    int32_t conn = 0;
    size_t established = 0;  // log lines up to the end of the first handshake
    d.onConnected = [&](int32_t c) {
        if (conn == 0) {
            conn = c;
            established = d.log.size();
            EXPECT_EQ(d.setInt(kTimeout, c, 5), 0);
        }
    };
    listen(d);
    ASSERT_EQ(d.config("SSLEnableRenegotiation=True"), 0);
    Peer ossl = python({"relay", portText(), "0.2", "before\nR\nafter renegotiation\n", "tick done",
                        "/usr/bin/openssl", "s_client", "-connect", "127.0.0.1:RELAY", "-tls1_2", "-quiet",
                        "-no_ign_eof", "-crlf"});
    guard.watch(ossl);
    int ticks = 0, duringHandshake = 0;
    bool done = false;
    size_t seen = 0;
    constexpr auto kTick = std::chrono::milliseconds(20);
    auto lastSend = std::chrono::steady_clock::now();
    const auto end = lastSend + std::chrono::seconds(40);
    while (ossl.running() && std::chrono::steady_clock::now() < end) {
        d.doEvents();
        // The pass that answered the client's new hello leaves the handshake waiting for its next flight.
        bool handshaking = false;
        for (; seen < d.log.size(); ++seen)
            handshaking |= conn != 0 && seen >= established &&
                           d.log[seen].rfind("status 1 Sending ", 0) == 0 &&
                           d.linesStarting("connected 1").size() == 1;
        if (conn == 0 || done) continue;
        // This client takes no application data between its new hello and the daemon's answer to it: the
        // host holds its lines from "before" (the client's last line ahead of its "R") until the new session
        // is up, but for the one it sends while the daemon waits for the client's last flight.
        const bool renegotiating =
            contains(d.received[1], "before") && d.linesStarting("connected 1").size() < 2;
        if (!handshaking && (renegotiating || std::chrono::steady_clock::now() - lastSend < kTick)) continue;
        done = contains(d.received[1], "after renegotiation");
        const std::string line = done ? "tick done\r\n" : "tick " + std::to_string(ticks) + "\r\n";
        duringHandshake += handshaking;
        ++ticks;
        EXPECT_EQ(d.sendBytes(conn, line.data(), int32_t(line.size())), 0) << line << d.lastError();
        lastSend = std::chrono::steady_clock::now();
    }
    const std::string out = finish(d, ossl);
    EXPECT_TRUE(done) << ::testing::PrintToString(d.log) << out;
    EXPECT_EQ(duringHandshake, 1) << ::testing::PrintToString(d.log);
    size_t arrived = 0;
    for (size_t at = out.find("tick "); at != std::string::npos; at = out.find("tick ", at + 1)) ++arrived;
    EXPECT_EQ(arrived, size_t(ticks)) << out;
    EXPECT_EQ(d.received[1], "beforeafter renegotiation") << out;
    EXPECT_EQ(d.linesStarting("status 1 Negotiated SSL parameters:").size(), 2u);
    EXPECT_EQ(d.linesStarting("ready 1").size(), size_t(ticks) + 2) << ::testing::PrintToString(d.log);
    EXPECT_FALSE(d.logged("error 1")) << ::testing::PrintToString(d.log);

    d.echo = true;
    Peer next = python({"echo", portText(), "next\r\n"});
    guard.watch(next);
    EXPECT_TRUE(contains(finish(d, next), "echo next|"));
    d.shutdown();
}

// A send with a Timeout made during the first handshake, once the client has the server's first flight and
// holds its answer: a client that goes on completes the handshake within the send, which then goes out; one
// that stops ends the send with 301 "Timeout." once the Timeout passed on the component's clock; an Interrupt
// given during the wait (from an event of another connection) ends it with 301 "Interrupted.". Either way the
// daemon goes on serving its other connections.
TEST_F(TlsDaemonTest, ASendWithATimeoutDuringTheFirstHandshake) {
    struct Case {
        const char* name;
        const char* pause;  // how long the client holds its answer, in seconds
        int32_t timeout;
        bool manualClock;
        bool interrupt;
        int32_t result;
        const char* error;
    };
    const Case cases[] = {
        {"the client goes on", "0.5", 5, false, false, 0, ""},
        {"the client stops", "30", 5, true, false, 301, "Timeout."},
        {"an Interrupt", "30", 3600, false, true, 301, "Interrupted."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HangGuard guard(std::string("SendBytes with a Timeout during the first handshake: ") + c.name, 60);
        std::optional<win32::ManualClock> clock;
        std::optional<win32::ScopedClock> scoped;
        if (c.manualClock) scoped.emplace(clock.emplace());
        TlsDaemon d;
        listen(d);
        Peer paused = python({"pause", portText(), c.pause});
        guard.watch(paused);
        ASSERT_TRUE(pumpUntil(d, [&] { return d.logged("status 1 Sending "); }))
            << ::testing::PrintToString(d.log);
        ASSERT_EQ(d.setInt(kTimeout, 1, c.timeout), 0);
        if (c.interrupt) {
            d.onStatus = [&](int32_t id, const std::string&) {
                if (id != 2) return;
                intptr_t params[1] = {1};
                int32_t lengths[1] = {0};
                EXPECT_EQ(d.exports().doMethod(d.object(), 5, 1, params, lengths), 0);
            };
        }
        // Another client, whose connection the daemon serves meanwhile (its echo is sent from its DataIn).
        Peer other = python({"echo", portText(), "other\r\n"});
        guard.watch(other);
        const size_t before = d.log.size();
        const uint64_t started = win32::GetTickCount64();
        EXPECT_EQ(d.sendBytes(1, "hello\r\n", 7), c.result) << d.lastError();
        const uint64_t waited = win32::GetTickCount64() - started;
        EXPECT_EQ(d.lastError(), std::string(c.error));
        d.onStatus = nullptr;
        std::vector<std::string> during;  // what connection 1 raised during the send
        for (size_t i = before; i < d.log.size(); ++i) {
            const std::string id = d.log[i].substr(d.log[i].find(' ') + 1, 2);
            if (id == "1" || id == "1 ") during.push_back(d.log[i]);
        }
        if (c.result == 0) {
            // The handshake ended inside the send, as it ends outside one; then the send's own ReadyToSend.
            ASSERT_GE(during.size(), 3u) << ::testing::PrintToString(during);
            EXPECT_EQ(std::vector<std::string>(during.end() - 3, during.end()),
                      (std::vector<std::string>{"connected 1 0 OK", "ready 1", "ready 1"}));
            EXPECT_EQ(finish(d, paused), "paused\nread hello\n");
        } else {
            EXPECT_FALSE(d.logged("ready 1")) << ::testing::PrintToString(d.log);
            if (c.manualClock) {
                EXPECT_GE(waited, 5000u);
            }
            paused.stop();
        }
        EXPECT_TRUE(contains(finish(d, other), "echo other|")) << ::testing::PrintToString(d.log);
        d.shutdown();
    }
}

}  // namespace
}  // namespace tlsdaemontest
