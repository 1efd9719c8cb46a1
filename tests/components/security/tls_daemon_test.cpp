// IPDaemonS serving TLS: the SSLStatus texts in order, Connected after the handshake, DataIn split at the
// DefaultEOL, SendBytes to three independent TLS clients, the handshake from split and resumed hellos, bad
// input on one connection beside a working one, the certificate gate and StartSSL.
#include <sys/stat.h>

#include <fstream>
#include <memory>

#include "components/net/tcp_daemon.h"
#include "components/runtime/component_object.h"
#include "components/runtime/security_table.h"
#include "platform/win32/sspi.h"
#include "platform/win32/sspi_context.h"
#include "tests/components/security/tls_daemon_fixture.h"
#include "tests/support/openssl_trace.h"

namespace tlsdaemontest {
namespace {

// The log lines of connection 1 up to its Connected event.
std::vector<std::string> untilConnected(const TlsDaemon& d) {
    std::vector<std::string> out;
    for (const auto& line : d.log) {
        if (line.rfind("status 1 ", 0) != 0 && line.rfind("connected 1 ", 0) != 0) continue;
        out.push_back(line);
        if (line.rfind("connected 1 ", 0) == 0) break;
    }
    return out;
}

TEST_F(TlsDaemonTest, ServesThreeIndependentClientsWithStatusTextsAndLines) {
    TlsDaemon d;
    int connectedWhileWaiting = -1;
    d.onStatus = [&](int32_t c, const std::string& text) {
        if (text == "Waiting for SSL handshake.") connectedWhileWaiting = int(d.getInt(5, c));
    };
    listen(d);

    Peer py = python({"echo", portText(), "hello\r\nworld\r\n"});
    const std::string pyOut = finish(d, py);
    EXPECT_TRUE(contains(pyOut, "version TLSv1.2")) << pyOut;
    EXPECT_TRUE(contains(pyOut, "echo hello|world|")) << pyOut;
    EXPECT_EQ(connectedWhileWaiting, 0);

    const auto order = untilConnected(d);
    ASSERT_GE(order.size(), 6u) << ::testing::PrintToString(d.log);
    EXPECT_EQ(order[0], "status 1 Socket connection established.");
    EXPECT_EQ(order[1], "status 1 Waiting for SSL handshake.");
    EXPECT_TRUE(order[2].rfind("status 1 Receiving ", 0) == 0 &&
                contains(order[2], " handshake bytes through connection #1."))
        << order[2];
    EXPECT_TRUE(order[3].rfind("status 1 Sending ", 0) == 0 &&
                contains(order[3], " handshake bytes in connection #1."))
        << order[3];
    EXPECT_TRUE(order[order.size() - 2].rfind("status 1 Negotiated SSL parameters: Protocol: TLS1.2 ", 0) ==
                0)
        << order[order.size() - 2];
    EXPECT_EQ(order.back(), "connected 1 0 OK");
    EXPECT_EQ(d.received[1], "helloworld");
    std::vector<std::string> lines(d.pieces.begin(), d.pieces.begin() + 2);
    EXPECT_EQ(lines, (std::vector<std::string>{"hello", "world"}));

    // `openssl s_client` and `gnutls-cli` (its own TLS stack) send lines ending in CR LF.
    // Slots are reused: each client below is connection 1 again.
    const std::string target = "127.0.0.1:" + portText();
    d.received.clear();
    Peer ossl = python({"drive", "0", "from openssl\n", "from openssl", "/usr/bin/openssl", "s_client",
                        "-connect", target, "-tls1_2", "-quiet", "-crlf"});
    const std::string osslOut = finish(d, ossl);
    EXPECT_TRUE(contains(osslOut, "from openssl")) << osslOut;
    EXPECT_EQ(d.received[1], "from openssl");
    d.received.clear();

    Peer gnutls =
        python({"drive", "0", "from gnutls\n", "from gnutls", "/usr/bin/gnutls-cli", "--insecure", "--crlf",
                "--port=" + portText(), "--priority=NORMAL:-VERS-ALL:+VERS-TLS1.2", "127.0.0.1"});
    const std::string gnutlsOut = finish(d, gnutls);
    EXPECT_TRUE(contains(gnutlsOut, "from gnutls")) << gnutlsOut;
    EXPECT_EQ(d.received[1], "from gnutls");

    // A client that speaks nothing above TLS 1.1 is refused (SSLEnabledProtocols 4032 means TLS 1.2 here).
    const size_t before = d.log.size();
    Peer old = python({"tls11", portText()});
    const std::string oldOut = finish(d, old);
    EXPECT_TRUE(contains(oldOut, "refused")) << oldOut;
    bool handshakeError = false;
    for (size_t i = before; i < d.log.size(); ++i)
        handshakeError = handshakeError || contains(d.log[i], " 276 Error handshaking with connection #");
    EXPECT_TRUE(handshakeError) << ::testing::PrintToString(d.log);
    d.shutdown();
}

// The first segment of a split ClientHello makes the daemon send nothing; the second completes the step.
// On a resumed session the data behind the client's Finished is delivered in that same receive.
TEST_F(TlsDaemonTest, SplitHelloAndDataBehindTheResumedFinished) {
    TlsDaemon d;
    // SplitCRLF of a TLS connection splits its decrypted lines; its raw records stay whole.
    d.onConnected = [&](int32_t c) {
        EXPECT_EQ(d.setInt(12, c, 1), 0);
        EXPECT_EQ(d.getInt(12, c), 1);
    };
    listen(d);
    Peer split = python({"split", portText(), "after a split hello\r\n"});
    const std::string out = finish(d, split);
    EXPECT_TRUE(contains(out, "echo after a split hello|")) << out;
    const auto order = untilConnected(d);
    ASSERT_GE(order.size(), 5u) << ::testing::PrintToString(d.log);
    EXPECT_TRUE(order[2].rfind("status 1 Receiving ", 0) == 0) << order[2];
    EXPECT_TRUE(order[3].rfind("status 1 Receiving ", 0) == 0) << order[3];  // nothing was sent in between
    EXPECT_TRUE(order[4].rfind("status 1 Sending ", 0) == 0) << order[4];

    d.log.clear();
    int receivesAfterFinished = -1;
    d.onData = [&](int32_t c, const std::string& text) {
        if (text == "resumed data") {
            // Counted from the Connected event: no receive came between the Finished and the data.
            for (const auto& line : d.log) {
                if (line.rfind("connected " + std::to_string(c), 0) == 0) receivesAfterFinished = 0;
                if (line.rfind("status " + std::to_string(c) + " Receiving", 0) == 0) ++receivesAfterFinished;
            }
        }
        d.sendBytes(c, text.data(), int32_t(text.size()));
        d.sendBytes(c, "\r\n", 2);
    };
    Peer resume = python({"resume", portText(), "resumed data\r\n"});
    const std::string resumed = finish(d, resume);
    EXPECT_TRUE(contains(resumed, "reused True")) << resumed;
    EXPECT_TRUE(contains(resumed, "echo resumed data|")) << resumed;
    EXPECT_EQ(receivesAfterFinished, 0);
    d.shutdown();
}

// The records of a read are decrypted in place one after the other, each delivered before the next; whatever
// the cuts, every byte arrives once and in order: records of 1 to 16384 bytes, a stream cut inside
// headers and bodies into separate reads, then one write several reads long with the close_notify behind the
// last record. With DefaultEOL (lines that span records), without, and without with the records of a read
// raised together (the collector's listener once an agent authenticated).
TEST_F(TlsDaemonTest, RecordsCutAtAnyOffsetOrManyInOneReadArriveWhole) {
    constexpr int kLines = 2500;
    std::string text;
    for (int i = 0; i < kLines; ++i) {
        char number[8];
        std::snprintf(number, sizeof number, "%07d", i);
        text += number + std::string(size_t(i * 37 % 200), 'y') + "\r\n";
    }
    const struct {
        std::string eol;
        bool perRecord;
    } variants[] = {{"\r\n", true}, {"", true}, {"", false}};
    for (const auto& [eol, perRecord] : variants) {
        SCOPED_TRACE(eol.empty() ? (perRecord ? "without EOL" : "without EOL, records together")
                                 : "with EOL");
        TlsDaemon d;
        d.onData = [](int32_t, const std::string&) {};
        d.onConnected = [&d, perRecord = perRecord](int32_t c) {
            if (!perRecord) {
                EXPECT_EQ(d.config(("SSLDataInPerRecord[" + std::to_string(c) + "]=False").c_str()), 0);
            }
        };
        listen(d);
        ASSERT_EQ(d.setBytes(14, 0, eol.data(), int32_t(eol.size())), 0);
        ASSERT_EQ(d.setDefaultMaxLineLength(65535), 0);
        Peer peer = python({"records", portText(), std::to_string(kLines)});
        const std::string out = finish(d, peer, 60);
        EXPECT_TRUE(contains(out, "sent " + std::to_string(text.size()) + " in ")) << out;
        EXPECT_TRUE(contains(out, "closed")) << out;
        std::string expected = text;
        if (!eol.empty()) {
            expected.clear();
            for (size_t at = 0, end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2)
                expected += text.substr(at, end - at);
            EXPECT_EQ(d.pieces.size(), size_t(kLines));
            for (const auto& piece : d.pieces) ASSERT_NE(piece.back(), '~') << piece;
        }
        EXPECT_EQ(d.received[1].size(), expected.size());
        EXPECT_TRUE(d.received[1] == expected);
        EXPECT_TRUE(d.logged("status 1 Client signaled end of session.")) << ::testing::PrintToString(d.log);
        EXPECT_FALSE(d.logged("error ")) << ::testing::PrintToString(d.log);
        d.shutdown();
    }
}

// A peer that sends its first line and the data behind it as records of one write (one read brings them all)
// has each record delivered as a piece of its own, without an EOL as the collector's listener sets it. A host
// that stops taking data in the first piece gets each of the others on its own once it takes data again; one
// that asks in the first piece for the records of a read together (SSLDataInPerRecord) gets the others as
// one.
TEST_F(TlsDaemonTest, EachRecordOfOneReadIsAPieceOfItsOwn) {
    const std::vector<std::string> records{
        "host:5e1a0001-aaaa-4bbb-8ccc-000000000001:" + std::string(64, 's'), "first frame", "second",
        std::string(700, 'x'), "last"};
    enum class Host { kTaking, kPausing, kJoining };
    for (const Host host : {Host::kTaking, Host::kPausing, Host::kJoining}) {
        SCOPED_TRACE(host == Host::kTaking ? "taking data" : host == Host::kPausing ? "paused" : "joining");
        const bool pause = host == Host::kPausing;
        TlsDaemon d;
        std::vector<std::string> got;
        d.onData = [&](int32_t c, const std::string& text) {
            got.push_back(text);
            if (got.size() > 1) return;
            if (pause) {
                EXPECT_EQ(d.setAcceptData(c, false), 0);
            }
            if (host == Host::kJoining) {
                EXPECT_EQ(d.config(("SSLDataInPerRecord[" + std::to_string(c) + "]=False").c_str()), 0);
            }
        };
        listen(d);
        ASSERT_EQ(d.setBytes(14, 0, "", 0), 0);
        ASSERT_EQ(d.setDefaultMaxLineLength(65535), 0);
        std::vector<std::string> args{"pipelined", portText()};
        args.insert(args.end(), records.begin(), records.end());
        Peer peer = python(args);
        ASSERT_TRUE(pumpUntil(d, [&] { return !got.empty(); }));
        if (pause) {
            ASSERT_TRUE(pumpUntil(d, [&] { return contains(certtest::readFile(peer.out), "sent"); }));
            for (int i = 0; i < 50; ++i) d.doEvents();
            EXPECT_EQ(got.size(), 1u);
            EXPECT_EQ(d.setAcceptData(1, true), 0);
        }
        std::vector<std::string> expected = records;
        if (host == Host::kJoining) {
            expected = {records[0], ""};
            for (size_t i = 1; i < records.size(); ++i) expected[1] += records[i];
        }
        EXPECT_TRUE(pumpUntil(
            d, [&] { return got.size() >= expected.size(); }, 10));
        EXPECT_EQ(got, expected);
        d.shutdown();
        EXPECT_TRUE(contains(finish(d, peer), "sent 5 records"));
    }
}

// Every failure ends only its own connection: a connection that holds its session echoes before and after.
TEST_F(TlsDaemonTest, BadInputEndsOnlyItsConnection) {
    TlsDaemon d;
    listen(d);
    const std::string flag = file("go-on");
    Peer hold = python({"hold", portText(), "still here\r\n", flag});
    ASSERT_TRUE(pumpUntil(d, [&] { return d.received[1] == "still here"; }));

    struct Case {
        const char* mode;
        const char* errorText;  // the Error event's text up to the code
        bool connectedMinusOne;
    };
    const Case cases[] = {
        {"closehs", " 276 [cid 2] error during handshake[1]: 0x", true},
        {"garbage", " 276 Error handshaking with connection #2 (code 0x", true},
        {"flip", " 284 Error decrypting data from connection #2 (code 0x", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        d.log.clear();
        Peer bad = python({c.mode, portText()});
        const std::string out = finish(d, bad);
        if (std::string(c.mode) != "closehs") {
            EXPECT_TRUE(contains(out, "closed")) << out;
        }
        ASSERT_TRUE(pumpUntil(
            d, [&] { return d.logged("disconnected 2") || d.logged("connected 2 -1"); }, 10))
            << ::testing::PrintToString(d.log);
        EXPECT_TRUE(d.logged(std::string("error 2") + c.errorText)) << ::testing::PrintToString(d.log);
        EXPECT_EQ(d.logged("connected 2 -1 [cid 2] error during handshake[1]: 0x"), c.connectedMinusOne);
        EXPECT_EQ(d.logged("disconnected 2"), !c.connectedMinusOne);
        EXPECT_FALSE(d.logged("error 1")) << ::testing::PrintToString(d.log);
        EXPECT_FALSE(d.logged("disconnected 1"));
    }
    std::ofstream(flag).put('1');
    const std::string out = finish(d, hold);
    EXPECT_EQ(out, "echo still here|\necho still here|\n");
    EXPECT_EQ(d.received[1], "still herestill here");
    d.shutdown();
}

// A connection that went quiet after an exchange (an agent between its batches, a crowd after its
// authentication) holds no read-sized block: not its receive buffer, its plaintext buffer (the listener's
// 64 KiB lines), its record buffer, its overflow, its send queue or the TLS layer's blocks between the
// session and its records; the next read takes them again (records are sealed in the daemon's buffer).
TEST_F(TlsDaemonTest, AQuietConnectionHoldsNoReadSizedBlocks) {
    TlsDaemon d;
    listen(d);
    ASSERT_EQ(d.setDefaultMaxLineLength(65535), 0);
    const std::string flag = file("go-on");
    Peer peer = python({"hold", portText(), std::string(300, 'q') + "\r\n", flag});
    ASSERT_TRUE(pumpUntil(d, [&] { return d.received[1].size() == 300; }));
    for (int i = 0; i < 20; ++i) d.doEvents();
    auto* core = dynamic_cast<dorvane::components::TcpDaemon*>(
        static_cast<dorvane::components::ComponentObject*>(d.object())->core());
    ASSERT_NE(core, nullptr);
    dorvane::components::TcpConnection* conn = core->connection(1);
    ASSERT_NE(conn, nullptr);
    EXPECT_FALSE(conn->lineBuffer().holdsStorage());
    EXPECT_FALSE(conn->plaintextBuffer().holdsStorage());
    EXPECT_EQ(conn->tls.recordBuffer.capacity(), dorvane::components::TlsRecordBuffer::kInlineSize);
    EXPECT_EQ(conn->tls.overflow.capacity(), dorvane::components::SpillBuffer::kInlineSize);
    EXPECT_EQ(conn->queuedBytes(), 0);
    const std::shared_ptr<win32::sspi::Context> session =
        win32::sspi::findContext(conn->securityContext().get());
    ASSERT_NE(session, nullptr);
    EXPECT_FALSE(session->input.holdsBlock());
    EXPECT_FALSE(session->output.holdsBlock());
    std::ofstream(flag).put('1');
    const std::string out = finish(d, peer);
    const std::string echo = "echo " + std::string(300, 'q') + "|\n";
    EXPECT_EQ(out, echo + echo);
    EXPECT_EQ(d.received[1], std::string(600, 'q'));
    d.shutdown();
}

TEST_F(TlsDaemonTest, ListeningNeedsACertificateWhereTlsCanStart) {
    for (int mode : {0, 1, 2, 3}) {
        SCOPED_TRACE(mode);
        TlsDaemon d;
        ASSERT_EQ(d.setInt(kStartMode, 0, mode), 0);
        ASSERT_EQ(d.setLocalPort(0), 0);
        if (mode == 3) {
            EXPECT_EQ(d.setListening(true), 0) << d.lastError();
            EXPECT_TRUE(d.listening());
            EXPECT_EQ(d.setListening(true), 0);  // a second Listening=true is no error here
            d.shutdown();
        } else {
            EXPECT_EQ(d.setListening(true), 282);
            EXPECT_STREQ(d.lastError(),
                         "A valid certificate is required before the server can be activated.");
            EXPECT_FALSE(d.listening());
        }
    }
    {
        // A wrong PFX password: the reload answers 271 and nothing is loaded, so TLS cannot start.
        TlsDaemon d;
        ASSERT_EQ(d.setInt(27, 0, 2), 0);
        ASSERT_EQ(d.setBytes(25, 0, pfxPath_.data(), int32_t(pfxPath_.size())), 0);
        ASSERT_EQ(d.setBytes(26, 0, "not the password", 0), 0);
        EXPECT_EQ(d.setBytes(28, 0, "*", 0), 271);
        EXPECT_STREQ(d.getText(24), "");
        EXPECT_EQ(d.setListening(true), 282);
    }
    for (bool legacy : {false, true}) {
        // The default and the legacy PFX encryption both load; SSLCertEncoded reads the certificate back and
        // takes it again, found in the same store with its key.
        SCOPED_TRACE(legacy);
        certtest::writeBytes(file("other.pfx"), makePfx(server_, {}, "pw", legacy));
        TlsDaemon d;
        setCertificate(d, file("other.pfx"), "pw");
        const std::string encoded = d.getText(24);
        std::string der64;
        for (char ch : encoded)
            if (ch != '\r' && ch != '\n') der64 += ch;
        EXPECT_GT(der64.size(), 500u);
        EXPECT_EQ(d.setBytes(24, 0, encoded.data(), int32_t(encoded.size())), 0) << d.lastError();
        EXPECT_EQ(d.getText(24), encoded);
        ASSERT_EQ(d.setLocalPort(0), 0);
        EXPECT_EQ(d.setListening(true), 0) << d.lastError();
        EXPECT_EQ(d.setListening(true), 0);
        d.shutdown();
    }
}

// Start mode 2: clear text until the host calls StartSSL; the next bytes are the client's handshake, and
// such a connection's Disconnect ends its session with a close_notify.
TEST_F(TlsDaemonTest, StartSslTurnsAClearTextConnectionIntoTls) {
    TlsDaemon d;
    int32_t second = -1;
    d.onData = [&](int32_t c, const std::string& text) {
        if (text == "STARTTLS") {
            d.sendBytes(c, "GO\r\n", 4);
            EXPECT_EQ(d.startSsl(c), 0);
            second = d.startSsl(c);
        } else if (text == "bye") {
            d.disconnect(c);
        } else {
            d.sendBytes(c, text.data(), int32_t(text.size()));
            d.sendBytes(c, "\r\n", 2);
        }
    };
    listen(d, 2);
    Peer peer = python({"starttls", portText(), "over tls\r\n"});
    const std::string out = finish(d, peer);
    EXPECT_TRUE(contains(out, "plain GO")) << out;
    EXPECT_TRUE(contains(out, "echo over tls|")) << out;
    EXPECT_TRUE(contains(out, "close_notify") && !contains(out, "no close_notify")) << out;
    EXPECT_EQ(second, 284);
    EXPECT_EQ(d.pieces, (std::vector<std::string>{"STARTTLS", "over tls", "bye"}));
    // Connected at accept, and again once the session is established.
    EXPECT_EQ(d.linesStarting("connected 1"),
              (std::vector<std::string>{"connected 1 0 OK", "connected 1 0 OK"}));
    EXPECT_TRUE(d.logged("status 1 Negotiated SSL parameters: Protocol: TLS1.2 "));
    EXPECT_EQ(d.startSsl(7), 126);
    d.shutdown();
}

}  // namespace
}  // namespace tlsdaemontest

namespace tlsdaemontest {
namespace {

// `openssl s_client -tls1_2` asks for a renegotiation with its "R" command. The daemon's setting decides,
// and a connection's own "SSLEnableRenegotiation[id]" (set here from the Connected event) can only narrow it.
// Every handshake that completes ends alike: the parameters, Connected (id, 0, "OK") and ReadyToSend.
TEST_F(TlsDaemonTest, ClientRenegotiationFollowsTheSetting) {
    enum Mode { DaemonOff, DaemonOn, ConnectionOff };
    for (Mode mode : {DaemonOff, DaemonOn, ConnectionOff}) {
        SCOPED_TRACE(mode);
        const bool allowed = mode == DaemonOn;
        TlsDaemon d;
        ASSERT_EQ(
            d.config(mode == DaemonOff ? "SSLEnableRenegotiation=False" : "SSLEnableRenegotiation=True"), 0);
        if (mode == ConnectionOff) {
            EXPECT_EQ(d.config("SSLEnableRenegotiation[5]=False"), 126);  // no such connection
            d.onConnected = [&](int32_t c) {
                const std::string key = "SSLEnableRenegotiation[" + std::to_string(c) + "]";
                EXPECT_EQ(d.config((key + "=False").c_str()), 0);
                const char* answer = nullptr;
                EXPECT_EQ(d.config(key.c_str(), &answer), 0);
                EXPECT_STREQ(answer, "False");
            };
        }
        listen(d);
        Peer ossl = python({"drive", "0", "before\nR\nafter renegotiation\n", "after renegotiation",
                            "/usr/bin/openssl", "s_client", "-connect", "127.0.0.1:" + portText(), "-tls1_2",
                            "-quiet", "-no_ign_eof", "-crlf"});
        const std::string out = finish(d, ossl);
        const bool refused =
            d.logged("status 1 Renegotiate is disabled. Send NO_RENEGOTIATION alert message.");
        EXPECT_EQ(refused, !allowed) << ::testing::PrintToString(d.log) << out;
        if (allowed) {
            EXPECT_EQ(d.received[1], "beforeafter renegotiation") << out;
            EXPECT_EQ(d.linesStarting("status 1 Negotiated SSL parameters:").size(), 2u);
            EXPECT_EQ(d.linesStarting("connected 1"),
                      (std::vector<std::string>{"connected 1 0 OK", "connected 1 0 OK"}));
            for (size_t i = 0; i < d.log.size(); ++i) {
                if (d.log[i] != "connected 1 0 OK") continue;
                ASSERT_TRUE(i > 0 && i + 1 < d.log.size()) << ::testing::PrintToString(d.log);
                EXPECT_EQ(d.log[i - 1].rfind("status 1 Negotiated SSL parameters: Protocol: TLS1.2 ", 0), 0u)
                    << d.log[i - 1];
                EXPECT_EQ(d.log[i + 1], "ready 1");
            }
            EXPECT_FALSE(d.logged("error 1")) << ::testing::PrintToString(d.log) << out;
        } else {
            // The daemon answers with the no_renegotiation warning and keeps the session; this client gives
            // up on a refused renegotiation and ends it with a fatal alert of its own.
            EXPECT_TRUE(contains(out, "no renegotiation")) << out;
            EXPECT_EQ(d.received[1], "before");
        }
        d.shutdown();
    }
}

// On a daemon with TLS 1.3 on, `openssl s_client -tls1_3` updates its keys with "k", and with "K" asks the
// daemon to update its own too. Every line before and after reaches the host and comes back echoed. The
// requests that come while the daemon sends nothing are answered by one KeyUpdate that asks for nothing, in
// front of the daemon's next record, however many they were; an update that asks for none gets none. A key
// update is no handshake: no second Connected, no error. The client shows what it got with -msg.
TEST_F(TlsDaemonTest, KeyUpdatesOfATls13ClientKeepTheSession) {
    const struct {
        const char* name;
        const char* typed;
        size_t sent, requests, answers;
    } kCases[] = {
        {"an update that asks for no answer", "before\nk\nafter\nlast\n", 1, 0, 0},
        {"an update that asks for one", "before\nK\nafter\nlast\n", 1, 1, 1},
        {"two requests while the daemon sends nothing", "before\nK\nK\nafter\nlast\n", 2, 2, 1},
        {"three requests while the daemon sends nothing", "before\nK\nK\nK\nafter\nlast\n", 3, 3, 1},
        {"six, updates between them", "before\nK\nk\nK\nK\nk\nK\nK\nK\nafter\nlast\n", 8, 6, 1},
        {"a request before each line", "before\nK\nafter\nK\nlast\n", 2, 2, 2},
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.name);
        TlsDaemon d;
        listen(d, 1, "SSLEnabledProtocols=0x3C00");
        Peer ossl = python({"drive", "0", k.typed, "last", "/usr/bin/openssl", "s_client", "-connect",
                            "127.0.0.1:" + portText(), "-tls1_3", "-quiet", "-no_ign_eof", "-crlf", "-msg"});
        const std::string out = finish(d, ossl);
        EXPECT_EQ(d.received[1], "beforeafterlast") << ::testing::PrintToString(d.log) << out;
        EXPECT_EQ(velmora_test::keyUpdatesIn(out, false), k.sent) << out;
        EXPECT_EQ(velmora_test::keyUpdatesIn(out, false, 1), k.requests) << out;
        EXPECT_EQ(velmora_test::keyUpdatesIn(out, true), k.answers) << out;
        EXPECT_EQ(velmora_test::keyUpdatesIn(out, true, 0), k.answers) << out;
        // The echo of the last line came under the daemon's newest keys.
        const size_t lastUpdate = out.rfind("KeyUpdate");
        EXPECT_NE(out.find("last", lastUpdate == std::string::npos ? 0 : lastUpdate), std::string::npos)
            << out;
        EXPECT_EQ(d.linesStarting("connected 1"), std::vector<std::string>{"connected 1 0 OK"});
        EXPECT_FALSE(d.logged("error 1")) << ::testing::PrintToString(d.log);
        d.shutdown();
    }
}

// A host that answers nothing while a TLS 1.3 client sends lines with key update requests between them (the
// records of one read in one DataIn, or each in its own): the session stays, the host gets every line, and
// its first send after them carries one answer; lines go both ways afterwards.
TEST_F(TlsDaemonTest, KeyUpdateRequestsBetweenLinesToASilentHostKeepTheSession) {
    for (bool perRecord : {true, false}) {
        SCOPED_TRACE(perRecord);
        TlsDaemon d;
        d.onStatus = [&](int32_t c, const std::string& text) {
            if (text != "Socket connection established.") return;
            const std::string setting =
                "SSLDataInPerRecord[" + std::to_string(c) + "]=" + (perRecord ? "True" : "False");
            EXPECT_EQ(d.config(setting.c_str()), 0);
        };
        d.onData = [&](int32_t c, const std::string& text) {
            if (text != "last" && text != "final") return;
            const std::string echo = text + " echoed\r\n";
            EXPECT_EQ(d.sendBytes(c, echo.data(), int32_t(echo.size())), 0);
        };
        listen(d, 1, "SSLEnabledProtocols=0x3C00");
        Peer ossl = python({"drive", "0", "a\nK\nb\nK\nc\nK\nd\nK\nlast\nmore\nfinal\n", "final echoed",
                            "/usr/bin/openssl", "s_client", "-connect", "127.0.0.1:" + portText(), "-tls1_3",
                            "-quiet", "-no_ign_eof", "-crlf", "-msg"});
        const std::string out = finish(d, ossl);
        EXPECT_EQ(d.received[1], "abcdlastmorefinal") << ::testing::PrintToString(d.log) << out;
        EXPECT_EQ(velmora_test::keyUpdatesIn(out, false, 1), 4u) << out;
        EXPECT_EQ(velmora_test::keyUpdatesIn(out, true), 1u) << out;
        EXPECT_TRUE(contains(out, "last echoed")) << out;
        EXPECT_TRUE(contains(out, "final echoed")) << out;
        EXPECT_EQ(d.linesStarting("connected 1"), std::vector<std::string>{"connected 1 0 OK"});
        EXPECT_FALSE(d.logged("error 1")) << ::testing::PrintToString(d.log);
        d.shutdown();
    }
}

// Disconnect ends the session with a close_notify that the client sees, then closes the socket; Shutdown
// does the same for every connection.
TEST_F(TlsDaemonTest, DisconnectAndShutdownSendACloseNotify) {
    TlsDaemon d;
    d.onData = [&](int32_t c, const std::string& text) {
        if (text == "bye") {
            EXPECT_EQ(d.disconnect(c), 0);
        }
    };
    listen(d);
    Peer one = python({"closenotify", portText()});
    EXPECT_EQ(finish(d, one), "close_notify\n");
    EXPECT_TRUE(d.logged("disconnected 1 0")) << ::testing::PrintToString(d.log);

    d.onData = nullptr;
    d.echo = false;
    d.received.clear();
    Peer a = python({"closenotify", portText()});
    Peer b = python({"closenotify", portText()});
    ASSERT_TRUE(pumpUntil(d, [&] {
        return d.received.size() >= 2 && d.received[1] == "bye" && d.received[2] == "bye";
    })) << ::testing::PrintToString(d.log);
    EXPECT_EQ(d.shutdown(), 0);
    EXPECT_EQ(finish(d, a), "close_notify\n");
    EXPECT_EQ(finish(d, b), "close_notify\n");
    EXPECT_EQ(d.connectionCount(), 0);
}

}  // namespace
}  // namespace tlsdaemontest

namespace tlsdaemontest {
namespace {

TEST_F(TlsDaemonTest, RequestedClientCertificates) {
    const certtest::Made client = makeCertificate("client", "/O=Agents/CN=agent.test", "rsa:2048");
    struct Case {
        bool withCertificate;
        int32_t hostAccept;  // -1: the host leaves Accept as it is
        const char* error;
        const char* certificateEvent;
        bool keeps;
    };
    const Case cases[] = {
        {false, -1, "error 1 282 Can't find client certificate (connection 1 error 0x", "cert 1 |||0", false},
        {false, 1, "error 1 282 Can't find client certificate (connection 1 error 0x", "cert 1 |||0", true},
        {true, -1, "error 1 280 error verifying client certificate: 0x800b0109",
         "cert 1 O=Agents, CN=agent.test|O=Agents, CN=agent.test|[0x800b0109] A certification chain", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.withCertificate) + " " + std::to_string(c.hostAccept));
        TlsDaemon d;
        d.certAccept = c.hostAccept;
        ASSERT_EQ(d.setInt(23, 0, 1), 0);
        EXPECT_EQ(d.getInt(23), 1);
        listen(d);
        Peer peer = python({"cert", portText(), c.withCertificate ? client.certPem : "",
                            c.withCertificate ? client.keyPem : ""});
        const std::string out = finish(d, peer);
        EXPECT_TRUE(d.logged(c.error)) << ::testing::PrintToString(d.log);
        const auto events = d.linesStarting("cert 1 ");
        ASSERT_EQ(events.size(), 1u) << ::testing::PrintToString(d.log);
        EXPECT_EQ(events[0].rfind(c.certificateEvent, 0), 0u) << events[0];
        if (c.keeps) {
            EXPECT_EQ(out, "read hi\n");
            EXPECT_TRUE(d.logged("connected 1 0 OK"));
        } else {
            EXPECT_NE(out, "read hi\n");
            EXPECT_FALSE(d.logged("connected 1 0 OK")) << ::testing::PrintToString(d.log);
        }
        d.shutdown();
    }
}

}  // namespace
}  // namespace tlsdaemontest

namespace tlsdaemontest {
namespace {

// A host that closes a connection from its first SSLStatus event: the connection ends there, once.
TEST_F(TlsDaemonTest, ADisconnectFromTheFirstStatusEventEndsTheConnectionOnce) {
    TlsDaemon d;
    d.onStatus = [&](int32_t c, const std::string& text) {
        if (text == "Socket connection established.") {
            EXPECT_EQ(d.disconnect(c), 0);
        }
    };
    listen(d);
    Peer peer = python({"garbage", portText()});
    finish(d, peer);
    EXPECT_EQ(d.log,
              (std::vector<std::string>{"status 1 Socket connection established.", "disconnected 1 0"}));
    EXPECT_EQ(d.connectionCount(), 0);
    d.shutdown();
}

}  // namespace
}  // namespace tlsdaemontest

namespace tlsdaemontest {
namespace {

// The stream sizes of an established session cannot be had: Error 200 with the connection's number and the
// status, and the connection is closed.
win32::SECURITY_STATUS noStreamSizes(win32::PCtxtHandle context, uint32_t attribute, void* buffer) {
    if (attribute == win32::SECPKG_ATTR_STREAM_SIZES) return win32::SEC_E_INTERNAL_ERROR;
    return win32::QueryContextAttributesA(context, attribute, buffer);
}

TEST_F(TlsDaemonTest, StreamSizesThatCannotBeHadEndTheConnection) {
    using dorvane::components::ScopedSecurityEntry;
    using dorvane::components::SecurityFn;
    auto slot = ScopedSecurityEntry::replace<SecurityFn::QueryContextAttributesA>(module(), &noStreamSizes);
    TlsDaemon d;
    listen(d);
    Peer peer = python({"cert", portText(), "", ""});
    const std::string out = finish(d, peer);
    EXPECT_NE(out, "read hi\n");
    EXPECT_TRUE(d.logged("error 1 200 Out of memory (connection #1 code 0x80090304)."))
        << ::testing::PrintToString(d.log);
    EXPECT_FALSE(d.logged("connected 1 0 OK"));
    EXPECT_EQ(d.connectionCount(), 0);
    d.shutdown();
}

}  // namespace
}  // namespace tlsdaemontest
