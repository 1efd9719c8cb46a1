// The TLS members of the socket classes: secured and plain operation of a client (its two buffers, the TLS
// state, the receive of waiting plaintext, the close hook), GracefullyShutDownSSL, and the accepted
// connections of the TLS-edition daemon.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "components/api/ipdaemon.h"
#include "components/net/tcp_client.h"
#include "components/runtime/security_table.h"
#include "tests/components/net/net_test_support.h"

namespace dorvane::components {
namespace {

// A TLS-capable client keeps a line buffer and a plaintext buffer, and switching SSL mode moves
// the line end and maximum line length between them. SecuredClient records each delivered piece
// and counts connect events and tlsShutdown calls, so the tests can observe callbacks directly.
// The fixture initialises both module statics before each test and destroys them in reverse order
// after it. The tests cover that handover, delivery of waiting plaintext, close ending the
// session, which edition owns GracefullyShutDownSSL, and the TLS daemon echoing in clear-text
// mode.
class SecuredClient : public TcpClient {
  public:
    // With tls the client joins the TLS-edition module and enableTls must return 0; otherwise it
    // joins the plain module, whose configuration has no TLS keys.
    explicit SecuredClient(bool tls) {
        setModule(&components::module(tls ? ComponentKind::HTMLMailerS : ComponentKind::IPDaemon));
        initialise();
        if (tls) {
            EXPECT_EQ(enableTls(), 0);
        }
    }
    std::vector<std::string> pieces;
    int connectedEvents = 0;
    int shutdowns = 0;
    // Returns false when connect fails at once or when pumping doEvents never sees onConnected
    // fire.
    bool connectTo(int port) {
        setRemoteHost("127.0.0.1");
        setRemotePort(port);
        if (connect() != 0) return false;
        return test::pumpUntil([this] { doEvents(); }, [this] { return connectedEvents > 0; });
    }
    // On failure the last error text comes back in parentheses, so a test compares success and
    // failure as one string, e.g. "(Unknown config setting.)".
    std::string query(const char* key) {
        ConfigRequest r;
        r.parse(key, false);
        const char* answer = nullptr;
        return configure(r, &answer) == 0 && answer ? answer : "(" + std::string(lastErrorText()) + ")";
    }
    // Returns configure's code as is: 0 when accepted, -1 when the key is unknown to the client's
    // module.
    int32_t set(const char* text) {
        ConfigRequest r;
        r.parse(text, false);
        const char* answer = nullptr;
        return configure(r, &answer);
    }

  protected:
    int32_t onConnected(int32_t) noexcept override { return ++connectedEvents, 0; }
    int32_t onDisconnected(int32_t) noexcept override { return 0; }
    int32_t onDataIn(const char* data, int32_t length, bool) noexcept override {
        pieces.emplace_back(data, size_t(length));
        return 0;
    }
    int32_t onError(int32_t, const char*) noexcept override { return 0; }
    int32_t onReadyToSend() noexcept override { return 0; }
    int32_t onStatus(const char*, int32_t) noexcept override { return 0; }
    // Counting here takes the place of the shutdown exchange, so the close test sees whether the
    // graceful path ran.
    int32_t tlsShutdown() noexcept override { return ++shutdowns, 0; }
};

class TlsSocketTest : public ::testing::Test {
  protected:
    void SetUp() override {
        staticInit(module(ComponentKind::HTMLMailerS), nullptr);
        staticInit(module(ComponentKind::IPDaemon), nullptr);
    }
    void TearDown() override {
        staticDestroy(module(ComponentKind::IPDaemon));
        staticDestroy(module(ComponentKind::HTMLMailerS));
    }
};

TEST_F(TlsSocketTest, SslModeMovesLineSplittingBetweenTheBuffers) {
    SecuredClient c(true);
    // Set while plain, the line end and limit live in the line buffer until SSL mode moves them.
    ASSERT_EQ(c.setEol("\r\n", 2), 0);
    ASSERT_EQ(c.setMaxLineLength(4000), 0);
    ASSERT_EQ(c.setSslMode(true), 0);
    EXPECT_TRUE(c.secured());
    EXPECT_TRUE(c.tlsSendOn());
    EXPECT_TRUE(c.tlsReceiveOn());
    // Once secured, the plaintext buffer takes the 4000 limit and the CRLF, while the line buffer
    // falls back to 2048 bytes with no line end, so it no longer splits at lines.
    EXPECT_EQ(c.plaintextBuffer().capacity(), 4000);
    EXPECT_EQ(std::string(c.plaintextBuffer().eol()), "\r\n");
    EXPECT_EQ(c.lineBuffer().capacity(), 2048);
    EXPECT_EQ(c.lineBuffer().eolLength(), 0);
    EXPECT_EQ(c.maxLineLength(), 4000);
    // The plaintext splits at the application's line end.
    ASSERT_TRUE(c.plaintextBuffer().write("one\r\ntwo\r\n", 10));
    const char* piece = nullptr;
    int32_t n = 0;
    ASSERT_TRUE(c.plaintextBuffer().nextPiece(&piece, &n));
    EXPECT_EQ(std::string(piece, size_t(n)), "one");
    c.plaintextBuffer().clear();
    // On twice changes nothing.
    ASSERT_EQ(c.setSslMode(true), 0);
    EXPECT_EQ(c.plaintextBuffer().capacity(), 4000);
    EXPECT_EQ(c.lineBuffer().capacity(), 2048);
    // MaxLineLength of a secured client sizes the plaintext.
    ASSERT_EQ(c.setMaxLineLength(3000), 0);
    EXPECT_EQ(c.plaintextBuffer().capacity(), 3000);
    EXPECT_EQ(c.lineBuffer().capacity(), 2048);

    c.setTlsState(TcpClient::kTlsHandshake);
    EXPECT_TRUE(c.isNegotiating());
    EXPECT_FALSE(c.isUsable());
    c.setTlsState(TcpClient::kTlsEstablished);
    EXPECT_FALSE(c.isNegotiating());
    EXPECT_TRUE(c.isUsable());

    // Turning SSL off hands the current 3000 limit and the CRLF back to the line buffer, clears
    // the TLS state and returns the plaintext buffer to 2048.
    ASSERT_EQ(c.setSslMode(false), 0);
    EXPECT_FALSE(c.secured());
    EXPECT_EQ(c.tlsState(), 0);
    EXPECT_FALSE(c.tlsSendOn());  // not connected
    EXPECT_EQ(c.lineBuffer().capacity(), 3000);
    EXPECT_EQ(std::string(c.lineBuffer().eol()), "\r\n");
    EXPECT_EQ(c.plaintextBuffer().capacity(), 2048);
    EXPECT_EQ(c.maxLineLength(), 3000);
    EXPECT_FALSE(c.isUsable());  // plain and not connected
}

TEST_F(TlsSocketTest, WaitingPlaintextIsDeliveredFirst) {
    SecuredClient c(true);
    ASSERT_EQ(c.setEol("\n", 1), 0);
    ASSERT_EQ(c.setSslMode(true), 0);
    // Two complete lines and a tail "rest" that has no line end, so only "a" and "b" can be
    // delivered.
    ASSERT_TRUE(c.plaintextBuffer().write("a\nb\nrest", 8));
    c.receive(kReceiveBufferedOnly);
    EXPECT_TRUE(c.pieces.empty());  // the session is not up yet
    c.setTlsState(TcpClient::kTlsEstablished);
    c.receive(kReceiveBufferedOnly);
    EXPECT_EQ(c.pieces, (std::vector<std::string>{"a", "b"}));
    // With data refused, "rest" and "c", now complete lines, stay in the buffer.
    c.setAcceptData(false);
    ASSERT_TRUE(c.plaintextBuffer().write("\nc\n", 3));
    c.receive(kReceiveBufferedOnly);
    EXPECT_EQ(c.pieces.size(), 2u);  // reading is paused
}

// Counts each deletion and zeroes the handle, which the close test then expects held() to report
// as released.
int gDeleted = 0;
win32::SECURITY_STATUS countDelete(win32::PCtxtHandle context) {
    ++gDeleted;
    *context = {};
    return 0;
}

TEST_F(TlsSocketTest, CloseEndsTheSessionAndReturnsToPlain) {
    // slot stays alive across both loop passes, so every close in them reaches countDelete.
    auto slot = ScopedSecurityEntry::replace<SecurityFn::DeleteSecurityContext>(
        module(ComponentKind::HTMLMailerS), &countDelete);
    for (bool graceful : {false, true}) {
        SCOPED_TRACE(graceful);
        gDeleted = 0;
        test::Listener listener;
        SecuredClient c(true);
        ASSERT_EQ(c.set(graceful ? "GracefullyShutDownSSL=True" : "GracefullyShutDownSSL=False"), 0);
        ASSERT_TRUE(c.connectTo(listener.port()));
        const int peer = listener.accept();
        ASSERT_GE(peer, 0);
        // SSL mode goes on after the plain connect, and the state and context words are set by
        // hand, giving close an established session without a real handshake.
        ASSERT_EQ(c.setSslMode(true), 0);
        c.setTlsState(TcpClient::kTlsEstablished);
        c.securityContext().words = {11, 12};
        EXPECT_EQ(c.close(0), 0);
        // tlsShutdown runs only when the key is True; the context is deleted either way and the
        // client ends plain with state 0.
        EXPECT_EQ(c.shutdowns, graceful ? 1 : 0);
        EXPECT_EQ(gDeleted, 1);
        EXPECT_FALSE(c.securityContext().held());
        EXPECT_FALSE(c.secured());
        EXPECT_EQ(c.tlsState(), 0);
        ::close(peer);
    }
}

TEST_F(TlsSocketTest, GracefulShutdownKeyBelongsToTheTlsEdition) {
    SecuredClient tls(true), plain(false);
    // The TLS edition reads the key as False by default and accepts "yes" as True; the plain
    // edition knows neither this key nor SSLEnabledProtocols.
    EXPECT_EQ(tls.query("GracefullyShutDownSSL"), "False");
    EXPECT_EQ(tls.set("GracefullyShutDownSSL=yes"), 0);
    EXPECT_EQ(tls.query("GracefullyShutDownSSL"), "True");
    EXPECT_EQ(plain.set("GracefullyShutDownSSL=yes"), -1);
    EXPECT_EQ(plain.query("GracefullyShutDownSSL"), "(Unknown config setting.)");
    EXPECT_EQ(plain.query("SSLEnabledProtocols"), "(Unknown config setting.)");
}

// Accepted connections of the TLS edition start secured; the daemon core that serves only clear text (mode 3)
// makes them plain, so data flows both ways in clear text and the connection's TLS state stays released.
TEST_F(TlsSocketTest, TheTlsEditionInClearTextModeEchoes) {
    // The daemon's module is destroyed only after the inner scope has shut down and destroyed d.
    staticInit(module(ComponentKind::IPDaemonS), nullptr);
    {
        struct Echo : api::IPDaemonS {
            std::string seen;
            int32_t FireDataIn(api::IPDaemonDataInEventParams* e) override {
                seen.append(e->Text, size_t(e->lenText));
                sendBytes(e->ConnectionId, e->Text, e->lenText);
                return 0;
            }
        } d;
        ASSERT_NE(d.object(), nullptr);
        d.setInt(29, 0, 3);
        ASSERT_EQ(d.setLocalPort(0), 0);
        ASSERT_EQ(d.setListening(true), 0) << d.lastError();
        const int client = test::connectTo(d.localPort());
        ASSERT_GE(client, 0);
        test::writeAll(client, "plain text");
        // Pumping continues until all ten bytes have arrived, which may take several DataIn
        // events.
        ASSERT_TRUE(test::pumpUntil([&] { d.doEvents(); }, [&] { return d.seen == "plain text"; }));
        EXPECT_EQ(test::readSome(client, 10), "plain text");
        ::close(client);
        d.shutdown();
    }
    staticDestroy(module(ComponentKind::IPDaemonS));
}

}  // namespace
}  // namespace dorvane::components
