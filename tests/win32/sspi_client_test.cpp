// Schannel client contexts in memory: the layer's InitializeSecurityContextA, EncryptMessage and
// DecryptMessage exchange tokens and records with a server that the test drives on OpenSSL's own library
// (an SSL object on memory buffers, never a call of the layer).
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <memory>
#include <string>

#include "tests/win32/openssl_memory_peer.h"
#include "tests/win32/sspi_client_fixture.h"

namespace {

using namespace sspiclient;
using certtest::Made;

using ssltest::CtxFree;
using ssltest::SslFree;
using ServerContext = std::unique_ptr<SSL_CTX, CtxFree>;

// The test's TLS server.
struct Server : ssltest::MemoryPeer {
    explicit Server(SSL_CTX* ctx) : MemoryPeer(ctx, true) {}
};

// Fixture that adds a server certificate, made once in SetUp, and a driver that runs whole
// handshakes against a Server. The client-side calls it uses (initialize, encrypt, decrypt,
// acquireClient, deleteContext) come from SspiClientTest.
class SspiClientMemoryTest : public SspiClientTest {
  protected:
    void SetUp() override {
        // The base SetUp runs first so the fixture's state exists before the certificate is made.
        // A fatal assertion on an empty DER stops the test body from running.
        SspiClientTest::SetUp();
        serverCert_ = makeCertificate("server", "/CN=mail.example", "rsa:2048");
        ASSERT_FALSE(serverCert_.der.empty());
    }

    // Builds a server SSL_CTX pinned to one protocol version by setting both the minimum and the
    // maximum to it. Security level 0 lets OpenSSL accept weak certificate signatures, such as the
    // MD5 and SHA-1 ones used below. The cipher list only narrows TLS 1.2 and older suites. It
    // uses serverCert_ unless another Made is given, and uses EXPECT because a function returning
    // a value cannot use ASSERT.
    ServerContext serverContext(int version, const char* ciphers = nullptr, const Made* made = nullptr) {
        if (made == nullptr) made = &serverCert_;
        ServerContext ctx(SSL_CTX_new(TLS_server_method()));
        SSL_CTX_set_security_level(ctx.get(), 0);
        SSL_CTX_set_min_proto_version(ctx.get(), version);
        SSL_CTX_set_max_proto_version(ctx.get(), version);
        if (ciphers != nullptr) SSL_CTX_set_cipher_list(ctx.get(), ciphers);
        EXPECT_EQ(SSL_CTX_use_certificate_file(ctx.get(), made->certPem.c_str(), SSL_FILETYPE_PEM), 1);
        EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx.get(), made->keyPem.c_str(), SSL_FILETYPE_PEM), 1);
        return ctx;
    }

    // Runs a handshake with `server` to the end, each flight given whole; false when a side failed.
    bool handshake(Server& server, const char* target = "mail.example") {
        // The first call has no input and must return CONTINUE_NEEDED with a ClientHello to send.
        Step s = initialize({}, target);
        if (s.status != win32::SEC_I_CONTINUE_NEEDED || s.token.empty()) {
            ADD_FAILURE() << std::hex << "first status 0x" << uint32_t(s.status);
            return false;
        }
        // Each round hands the client's token to the server and feeds the server's whole answer
        // back. After 10 rounds without SEC_E_OK the handshake counts as failed.
        for (int round = 0; round < 10; ++round) {
            server.give(s.token);
            const Bytes flight = server.step();
            s = initialize(flight);
            if (s.status != win32::SEC_E_OK && s.status != win32::SEC_I_CONTINUE_NEEDED) {
                ADD_FAILURE() << std::hex << "status 0x" << uint32_t(s.status);
                return false;
            }
            // Flights are given whole, so no call may leave bytes unread.
            EXPECT_EQ(s.extra, 0u);
            if (s.status == win32::SEC_E_OK) {
                server.give(s.token);
                // TLS 1.3 session tickets; the client reads them before the server's data.
                tickets_ = server.step();
                // The client's last token (it may be empty) still goes to the server so that its
                // side can finish. Whatever the server then writes is kept in tickets_.
                return server.done();
            }
        }
        return false;
    }

    Made serverCert_;
    // Bytes the server produced after the handshake; tests put them in front of the first records
    // they decrypt.
    Bytes tickets_;
};

// For each protocol and suite: handshake, check the connection info, then send records both ways.
TEST_F(SspiClientMemoryTest, HandshakeAndRecordsBothWaysForEachSuite) {
    const struct {
        const char* name;
        uint32_t protocols;
        int version;
        const char* ciphers;
        uint32_t protocol;
        win32::ALG_ID exchange;
        uint32_t exchangeStrength;  // 1: any non-zero value
    } kCases[] = {
        {"TLS 1.2 ECDHE GCM", 0, TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256", 0x800, 0xAE06, 1},
        {"TLS 1.2 RSA CBC", 0xA00, TLS1_2_VERSION, "AES256-SHA", 0x800, 0xA400, 2048},
        {"TLS 1.3", 0x3000, TLS1_3_VERSION, nullptr, 0x2000, 0xAE06, 1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // Credentials are acquired per case and released at its end, with the context, so each
        // case starts fresh.
        ASSERT_EQ(acquireClient(c.protocols), win32::SEC_E_OK);
        auto ctx = serverContext(c.version, c.ciphers);
        Server server(ctx.get());
        ASSERT_TRUE(handshake(server));
        EXPECT_EQ(SSL_version(server.ssl.get()), c.version);

        win32::SecPkgContext_ConnectionInfo info{};
        ASSERT_EQ(win32::QueryContextAttributesA(&context_, win32::SECPKG_ATTR_CONNECTION_INFO, &info),
                  win32::SEC_E_OK);
        EXPECT_EQ(info.dwProtocol, c.protocol);
        EXPECT_EQ(info.aiExch, c.exchange);
        // The sentinel 1 only checks that the strength is above 200; any other value must match
        // exactly.
        if (c.exchangeStrength == 1) {
            EXPECT_GT(info.dwExchStrength, 200u);
        } else {
            EXPECT_EQ(info.dwExchStrength, c.exchangeStrength);
        }

        // Lengths 1, 1000 and 16384, the last being the largest plaintext one TLS record holds.
        // The fill letter is 'a' + length % 26: 1 gives 'b', 1000 gives 'm' (1000 % 26 = 12),
        // 16384 gives 'e'.
        for (size_t length : {size_t(1), size_t(1000), size_t(16384)}) {
            const std::string text(length, char('a' + length % 26));
            server.give(encrypt(text));
            EXPECT_EQ(server.receive(), text);
        }
        // Two records in one buffer open in two calls, the second from the first's EXTRA; TLS 1.3 session
        // tickets ride in front of them and open to nothing.
        Bytes two = tickets_ + server.send("first line\n");
        two = two + server.send("second line\n");
        std::string got;
        // Each decrypt opens the record at the front; its EXTRA count names the unread tail, which
        // becomes the next input. The loop ends when no bytes remain, or after 8 calls. With TLS
        // 1.2 the ticket bytes are empty.
        for (int calls = 0; !two.empty() && calls < 8; ++calls) {
            const Decrypted d = decrypt(two);
            ASSERT_EQ(d.status, win32::SEC_E_OK);
            got += d.data;
            two = Bytes(two.end() - d.extra, two.end());
        }
        EXPECT_EQ(got, "first line\nsecond line\n");

        deleteContext();
        releaseCredentials();
    }
}

// SNI: a trailing dot is dropped. IPv4 and IPv6 literals (bracketed too), empty or null targets,
// and a name with a space send no server name.
TEST_F(SspiClientMemoryTest, TheServerNameGoesOutForHostNamesOnly) {
    const struct {
        const char* target;
        const char* seen;
    } kCases[] = {
        {"mail.example", "mail.example"},
        {"mail.example.", "mail.example"},
        {"127.0.0.1", ""},
        {"::1", ""},
        {"[2001:db8::1]", ""},
        {"", ""},
        {nullptr, ""},
        {"bad name", ""},
    };
    ASSERT_EQ(acquireClient(), win32::SEC_E_OK);
    auto ctx = serverContext(TLS1_2_VERSION);
    // One server context serves every case. A new Server and deleteContext per case make each
    // ClientHello come from a fresh context on the same credentials.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.target != nullptr ? c.target : "(none)");
        Server server(ctx.get());
        const Step hello = initialize({}, c.target);
        ASSERT_EQ(hello.status, win32::SEC_I_CONTINUE_NEEDED);
        // Masked to the requested flags without EXTENDED_ERROR, the returned attributes must equal
        // the request without the 0x4000 bit.
        EXPECT_EQ(hello.attributes & kRequest & ~win32::ISC_REQ_EXTENDED_ERROR, kRequest & ~0x4000u);
        server.give(hello.token);
        // A non-empty answer shows the server took the ClientHello.
        EXPECT_FALSE(server.step().empty());
        EXPECT_EQ(server.serverName(), c.seen);
        deleteContext();
    }
}

TEST_F(SspiClientMemoryTest, TheFirstFlightTakesEveryCutAndDataBehindFinishedIsExtra) {
    ASSERT_EQ(acquireClient(), win32::SEC_E_OK);
    auto ctx = serverContext(TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256");
    Server server(ctx.get());
    const Step hello = initialize({});
    ASSERT_EQ(hello.status, win32::SEC_I_CONTINUE_NEEDED);
    server.give(hello.token);
    const Bytes flight = server.step();
    ASSERT_GT(flight.size(), 1000u);

    // The flight as a socket may deliver it, one byte more each time: the caller keeps what was not taken.
    Bytes pending;
    Step s;
    size_t calls = 0, incomplete = 0;
    // Each pass appends one byte and offers everything pending. INCOMPLETE_MESSAGE means nothing
    // was taken, so the bytes stay. CONTINUE_NEEDED means all of them were taken, so pending is
    // emptied.
    for (size_t i = 0; i < flight.size(); ++i) {
        pending.push_back(flight[i]);
        const Bytes before = pending;
        s = initialize(pending);
        ++calls;
        if (s.status == win32::SEC_E_INCOMPLETE_MESSAGE) {
            ++incomplete;
            EXPECT_TRUE(s.token.empty());
            EXPECT_EQ(s.extra, 0u);
            continue;
        }
        ASSERT_EQ(s.status, win32::SEC_I_CONTINUE_NEEDED) << "at " << i;
        EXPECT_EQ(s.extra, 0u);  // every record was complete when it was taken
        pending.clear();
        // Only the call that takes the flight's last byte yields the client's flight. Earlier
        // complete records produce no token.
        if (i + 1 < flight.size()) {
            EXPECT_TRUE(s.token.empty());
        }
    }
    // At most 9 calls may find a complete record; for a 1500-byte flight, incomplete must be at
    // least 1491 of 1500 calls.
    EXPECT_GT(incomplete, calls - 10);
    ASSERT_FALSE(s.token.empty());  // the client's flight, once ServerHelloDone was taken
    server.give(s.token);
    const Bytes finished = server.step();
    ASSERT_TRUE(server.done());

    // The server's Finished with a record of data and part of another behind it.
    const Bytes data = server.send("250 ready\r\n");
    const Bytes more = server.send("after");
    // Finished, one whole data record and the first 7 bytes of the next. That is past the 5-byte
    // record header but short of its body.
    const Bytes all = finished + data + Bytes(more.begin(), more.begin() + 7);
    const Step last = initialize(all);
    EXPECT_EQ(last.status, win32::SEC_E_OK);
    EXPECT_TRUE(last.token.empty());
    // Everything after Finished is EXTRA: the data record plus the 7 partial bytes.
    ASSERT_EQ(last.extra, data.size() + 7);
    Bytes rest(all.end() - last.extra, all.end());
    const Decrypted d = decrypt(rest);
    EXPECT_EQ(d.status, win32::SEC_E_OK);
    EXPECT_EQ(d.data, "250 ready\r\n");
    // The partial record is left as EXTRA again, for the caller to complete from the socket.
    EXPECT_EQ(d.extra, 7u);
}

TEST_F(SspiClientMemoryTest, TheServersCloseNotifyEndsTheSession) {
    ASSERT_EQ(acquireClient(), win32::SEC_E_OK);
    auto ctx = serverContext(TLS1_2_VERSION);
    Server server(ctx.get());
    ASSERT_TRUE(handshake(server));
    Bytes record = server.send("221 bye\r\n");
    EXPECT_EQ(decrypt(record).data, "221 bye\r\n");
    SSL_shutdown(server.ssl.get());
    // SSL_shutdown queues the close_notify on the server's memory output, and take collects it.
    Bytes close = server.take();
    EXPECT_EQ(decrypt(close).status, win32::SEC_I_CONTEXT_EXPIRED);
}

// A flipped bit in either server flight makes the client fail. With EXTENDED_ERROR requested, it
// returns an alert token that the server reads.
TEST_F(SspiClientMemoryTest, AlteredBytesFailWithAnAlert) {
    const struct {
        const char* name;
        const char* ciphers;
        bool lastFlight;  // alter the server's Finished, else its key exchange signature
        win32::SECURITY_STATUS status;
        int alertReason;
    } kCases[] = {
        {"the server's key exchange", "ECDHE-RSA-AES128-GCM-SHA256", false, win32::SEC_E_MESSAGE_ALTERED,
         SSL_R_TLSV1_ALERT_DECRYPT_ERROR},
        {"the server's Finished", "ECDHE-RSA-AES128-GCM-SHA256", true, win32::SEC_E_MESSAGE_ALTERED,
         SSL_R_SSLV3_ALERT_BAD_RECORD_MAC},
    };
    ASSERT_EQ(acquireClient(), win32::SEC_E_OK);
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        auto ctx = serverContext(TLS1_2_VERSION, c.ciphers);
        Server server(ctx.get());
        const Step hello = initialize({});
        server.give(hello.token);
        Bytes flight = server.step();
        // For the Finished case, the second client step runs normally and the server's next flight
        // is the one altered. For the other case, the first flight is altered.
        if (c.lastFlight) {
            const Step second = initialize(flight);
            ASSERT_EQ(second.status, win32::SEC_I_CONTINUE_NEEDED);
            server.give(second.token);
            flight = server.step();
        } else {
            // The last bytes of ServerKeyExchange are its signature; ServerHelloDone (9 bytes) follows.
            flight[flight.size() - 9 - 3] ^= 0x01;
        }
        // The last byte of the flight lies in the encrypted Finished record, so the record fails
        // to open and the alert is bad_record_mac.
        if (c.lastFlight) flight.back() ^= 0x01;
        const Step bad = initialize(flight);
        EXPECT_EQ(bad.status, c.status);
        EXPECT_TRUE(bad.attributes & win32::ISC_RET_EXTENDED_ERROR);
        ASSERT_FALSE(bad.token.empty());
        // Clearing OpenSSL's error queue first makes peek_last_error report only what the server's
        // read raised.
        ERR_clear_error();
        server.give(bad.token);
        EXPECT_TRUE(server.receive().empty());  // SSL_read also runs the rest of a handshake
        EXPECT_EQ(ERR_GET_REASON(ERR_peek_last_error()), c.alertReason);
        ERR_clear_error();
        // A failed context answers nothing more.
        EXPECT_EQ(initialize(flight).status, win32::SEC_E_CONTEXT_EXPIRED);
        // The failed context is deleted; the credentials serve the next case.
        deleteContext();
    }
    // Without EXTENDED_ERROR the failure comes without the alert.
    auto ctx = serverContext(TLS1_2_VERSION);
    Server server(ctx.get());
    server.give(initialize({}).token);
    Bytes flight = server.step();
    // Same position as the signature case: 3 bytes before the 9-byte ServerHelloDone record.
    flight[flight.size() - 12] ^= 0x01;
    const Step bad = initialize(flight, nullptr, kRequest & ~win32::ISC_REQ_EXTENDED_ERROR);
    // A negative SECURITY_STATUS is a failure code.
    EXPECT_LT(bad.status, 0);
    EXPECT_TRUE(bad.token.empty());
    EXPECT_FALSE(bad.attributes & win32::ISC_RET_EXTENDED_ERROR);
}

// The endpoint binding is "tls-server-end-point:" followed by a hash of the server's DER
// certificate. The hash follows the certificate's signature hash, with MD5 and SHA-1 raised to
// SHA-256. A signature with no hash of its own, like Ed25519, gives SEC_E_UNSUPPORTED_FUNCTION.
TEST_F(SspiClientMemoryTest, EndpointBindingsHashTheServersCertificate) {
    const struct {
        const char* name;
        const char* keyType;
        const char* digestOption;
        const EVP_MD* (*expected)();  // null: no binding for this signature
    } kCases[] = {
        {"RSA with SHA-256", "rsa:2048", "-sha256", EVP_sha256},
        {"RSA with SHA-1, raised to SHA-256", "rsa:2048", "-sha1", EVP_sha256},
        {"RSA with MD5, raised to SHA-256", "rsa:2048", "-md5", EVP_sha256},
        {"RSA with SHA-512", "rsa:2048", "-sha512", EVP_sha512},
        {"ECDSA with SHA-384", "ec", "-sha384", EVP_sha384},
        {"Ed25519, no hash of its own", "ed25519", nullptr, nullptr},
    };
    ASSERT_EQ(acquireClient(), win32::SEC_E_OK);
    int n = 0;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> extra;
        if (c.digestOption != nullptr) extra.push_back(c.digestOption);
        // The counter gives each case's certificate files their own name.
        const std::string name = "bound" + std::to_string(n++);
        const Made made = makeCertificate(name, "/CN=mail.example", c.keyType, nullptr, extra);
        ASSERT_FALSE(made.der.empty());
        auto ctx = serverContext(TLS1_2_VERSION, nullptr, &made);
        Server server(ctx.get());
        ASSERT_TRUE(handshake(server));
        win32::SECURITY_STATUS status = 0;
        const Bytes got = bindings(&status);
        if (c.expected == nullptr) {
            EXPECT_EQ(status, win32::SEC_E_UNSUPPORTED_FUNCTION);
        } else {
            ASSERT_EQ(status, win32::SEC_E_OK);
            unsigned char hash[EVP_MAX_MD_SIZE];
            unsigned int size = 0;
            ASSERT_EQ(EVP_Digest(made.der.data(), made.der.size(), hash, &size, c.expected(), nullptr), 1);
            Bytes want = {'t', 'l', 's', '-', 's', 'e', 'r', 'v', 'e', 'r', '-',
                          'e', 'n', 'd', '-', 'p', 'o', 'i', 'n', 't', ':'};
            want.insert(want.end(), hash, hash + size);
            EXPECT_EQ(got, want);
        }
        deleteContext();
    }
}

// The server asks for a renegotiation after the handshake. decrypt hands the whole request back as
// EXTRA with SEC_I_RENEGOTIATE, and the caller runs handshake steps until OK. Both the case where
// the caller passes the request bytes back and the case where it passes none must work.
TEST_F(SspiClientMemoryTest, ARunRenegotiationKeepsTheSessionGoing) {
    ASSERT_EQ(acquireClient(), win32::SEC_E_OK);
    auto ctx = serverContext(TLS1_2_VERSION);
    for (bool handedBack : {true, false}) {
        SCOPED_TRACE(handedBack ? "request handed back" : "request dropped by the caller");
        Server server(ctx.get());
        ASSERT_TRUE(handshake(server));
        // SSL_renegotiate only schedules the request; step writes it out.
        ASSERT_EQ(SSL_renegotiate(server.ssl.get()), 1);
        Bytes request = server.step();
        ASSERT_FALSE(request.empty());
        const size_t size = request.size();
        const Bytes kept = request;
        const Decrypted d = decrypt(request);
        ASSERT_EQ(d.status, win32::SEC_I_RENEGOTIATE);
        EXPECT_EQ(d.extra, size);

        // The caller runs it as a handshake step, with or without its copy of the request.
        Step s = initialize(handedBack ? kept : Bytes());
        ASSERT_EQ(s.status, win32::SEC_I_CONTINUE_NEEDED);
        ASSERT_FALSE(s.token.empty());
        EXPECT_EQ(s.extra, 0u);
        // At most 6 more rounds, each exchanging whatever the server writes in reply to the
        // client's token.
        for (int round = 0; round < 6 && s.status == win32::SEC_I_CONTINUE_NEEDED; ++round) {
            server.give(s.token);
            s = initialize(server.pump());
        }
        ASSERT_EQ(s.status, win32::SEC_E_OK);
        server.give(s.token);
        server.pump();
        // One completed renegotiation on the server, then records in both directions prove the new
        // keys agree.
        EXPECT_EQ(SSL_num_renegotiations(server.ssl.get()), 1);
        server.give(encrypt("after renegotiation"));
        EXPECT_EQ(server.receive(), "after renegotiation");
        Bytes back = server.send("still here");
        EXPECT_EQ(decrypt(back).data, "still here");
        deleteContext();
    }
}

TEST_F(SspiClientMemoryTest, CredentialsAndHandles) {
    // Without manual validation there is no context and no ClientHello.
    ASSERT_EQ(acquireClient(0, win32::SCH_CRED_NO_DEFAULT_CREDS), win32::SEC_E_OK);
    Step s = initialize({});
    EXPECT_EQ(s.status, win32::SEC_E_UNSUPPORTED_FUNCTION);
    EXPECT_TRUE(s.token.empty());
    EXPECT_FALSE(haveContext_);
    EXPECT_EQ(win32::sspi::liveHandleCount(), handles_ + 1);  // the credentials only
    releaseCredentials();

    // Server credentials make no client context.
    loadClientCertificate(serverCert_);
    ASSERT_EQ(acquireClient(0, win32::SCH_CRED_MANUAL_CRED_VALIDATION, win32::SECPKG_CRED_INBOUND),
              win32::SEC_E_OK);
    EXPECT_EQ(initialize({}).status, win32::SEC_E_UNKNOWN_CREDENTIALS);
    EXPECT_FALSE(haveContext_);
    releaseCredentials();

    // Handle values the layer never issued are refused for both credentials and context.
    win32::CredHandle noCredentials{999999, 0x43524544};
    win32::SecBuffer out[1] = {{0, win32::SECBUFFER_TOKEN, nullptr}};
    win32::SecBufferDesc outDesc{win32::SECBUFFER_VERSION, 1, out};
    win32::CtxtHandle next{};
    EXPECT_EQ(win32::InitializeSecurityContextA(&noCredentials, nullptr, "x", kRequest, 0, 16, nullptr, 0,
                                                &next, &outDesc, nullptr, nullptr),
              win32::SEC_E_INVALID_HANDLE);
    win32::CtxtHandle noContext{999999, 0x43545854};
    EXPECT_EQ(win32::InitializeSecurityContextA(&noCredentials, &noContext, nullptr, kRequest, 0, 16, nullptr,
                                                0, &noContext, &outDesc, nullptr, nullptr),
              win32::SEC_E_INVALID_HANDLE);

    // The layer allocates every token, so the caller must ask for that.
    ASSERT_EQ(acquireClient(), win32::SEC_E_OK);
    // Without ALLOCATE_MEMORY the call fails with INVALID_PARAMETER before any context exists.
    EXPECT_EQ(initialize({}, "mail.example", kRequest & ~win32::ISC_REQ_ALLOCATE_MEMORY).status,
              win32::SEC_E_INVALID_PARAMETER);
    EXPECT_FALSE(haveContext_);
    // The context lives on after its credentials' handle is gone.
    auto ctx = serverContext(TLS1_2_VERSION);
    Server server(ctx.get());
    const Step hello = initialize({});
    ASSERT_EQ(hello.status, win32::SEC_I_CONTINUE_NEEDED);
    // The credentials are released between steps, and the second step still succeeds.
    releaseCredentials();
    server.give(hello.token);
    Step second = initialize(server.step());
    EXPECT_EQ(second.status, win32::SEC_I_CONTINUE_NEEDED);
    // A partial record on its own is taken by nobody; a bad header fails at once.
    EXPECT_EQ(initialize({22, 3, 3, 0x10}).status, win32::SEC_E_INCOMPLETE_MESSAGE);
    EXPECT_EQ(initialize({22, 3, 3, 0x48, 0x01}).status, win32::SEC_E_ILLEGAL_MESSAGE);
    // The illegal header ended the context, so even a complete record now gets CONTEXT_EXPIRED.
    EXPECT_EQ(initialize({22, 3, 3, 0, 1, 0}).status, win32::SEC_E_CONTEXT_EXPIRED);
}

}  // namespace

namespace {

// ApplyControlToken with the given words as its token.
win32::SECURITY_STATUS control(win32::CtxtHandle& context, std::vector<uint32_t> words) {
    // Each word is 4 bytes of the token. The vector is taken by value, so its data outlives the
    // call.
    win32::SecBuffer b{uint32_t(words.size() * 4), win32::SECBUFFER_TOKEN, words.data()};
    win32::SecBufferDesc desc{win32::SECBUFFER_VERSION, 1, &b};
    return win32::ApplyControlToken(&context, &desc);
}

// The call after a control token, as the channel makes it: no input for a shutdown, one EMPTY buffer for an
// alert, no new context.
Step answer(win32::CredHandle& credentials, win32::CtxtHandle& context, bool alert) {
    // Shutdown passes no input and names the context as the new one; an alert passes one EMPTY
    // input buffer and no new context. The token is copied out before FreeContextBuffer releases
    // the buffer the layer allocated.
    win32::SecBuffer empty{0, win32::SECBUFFER_EMPTY, nullptr};
    win32::SecBufferDesc inDesc{win32::SECBUFFER_VERSION, 1, &empty};
    win32::SecBuffer out{0, win32::SECBUFFER_TOKEN, nullptr};
    win32::SecBufferDesc outDesc{win32::SECBUFFER_VERSION, 1, &out};
    Step step;
    step.status = win32::InitializeSecurityContextA(&credentials, &context, nullptr, kRequest, 0, 16,
                                                    alert ? &inDesc : nullptr, 0, alert ? nullptr : &context,
                                                    &outDesc, &step.attributes, nullptr);
    const uint8_t* token = static_cast<const uint8_t*>(out.pvBuffer);
    if (token != nullptr) step.token.assign(token, token + out.cbBuffer);
    win32::FreeContextBuffer(out.pvBuffer);
    return step;
}

TEST_F(SspiClientMemoryTest, ShutdownGivesTheCloseNotifyAndEndsSending) {
    // The context is pinned to TLS 1.3 on both sides.
    ASSERT_EQ(acquireClient(0x3C00), win32::SEC_E_OK);
    auto ctx = serverContext(TLS1_3_VERSION);
    Server server(ctx.get());
    ASSERT_TRUE(handshake(server));
    ASSERT_EQ(control(context_, {win32::SCHANNEL_SHUTDOWN}), win32::SEC_E_OK);
    const Step s = answer(credentials_, context_, false);
    ASSERT_EQ(s.status, win32::SEC_E_OK);
    EXPECT_EQ(s.attributes & kRequest & ~win32::ISC_REQ_EXTENDED_ERROR, kRequest & ~0x4000u);
    ASSERT_FALSE(s.token.empty());
    server.give(s.token);
    char byte = 0;
    // A zero-byte read with ZERO_RETURN shows the server took the token as close_notify.
    EXPECT_EQ(SSL_read(server.ssl.get(), &byte, 1), 0);
    EXPECT_EQ(SSL_get_error(server.ssl.get(), 0), SSL_ERROR_ZERO_RETURN);
    win32::SecBuffer b[4] = {};
    win32::SecBufferDesc desc{win32::SECBUFFER_VERSION, 4, b};
    // After the shutdown the context encrypts nothing more.
    EXPECT_EQ(win32::EncryptMessage(&context_, 0, &desc, 0), win32::SEC_E_CONTEXT_EXPIRED);
}

TEST_F(SspiClientMemoryTest, ARefusedRenegotiationAnswersWithTheWarning) {
    ASSERT_EQ(acquireClient(), win32::SEC_E_OK);
    auto ctx = serverContext(TLS1_2_VERSION);
    Server server(ctx.get());
    ASSERT_TRUE(handshake(server));
    ASSERT_EQ(SSL_renegotiate(server.ssl.get()), 1);
    Bytes request = server.step();
    ASSERT_EQ(decrypt(request).status, win32::SEC_I_RENEGOTIATE);
    // The caller drops its copy of the request and refuses.
    ASSERT_EQ(control(context_,
                      {win32::SCHANNEL_ALERT, win32::TLS1_ALERT_WARNING, win32::TLS1_ALERT_NO_RENEGOTIATION}),
              win32::SEC_E_OK);
    const Step s = answer(credentials_, context_, true);
    ASSERT_EQ(s.status, win32::SEC_E_OK);
    ASSERT_FALSE(s.token.empty());
    server.give(s.token);
    char byte = 0;
    ERR_clear_error();
    // The return value is not checked; the test only looks at the error OpenSSL records while
    // reading the alert.
    SSL_read(server.ssl.get(), &byte, 1);
    // OpenSSL, having asked, reports the refusal it read.
    EXPECT_EQ(ERR_GET_REASON(ERR_peek_last_error()), SSL_R_NO_RENEGOTIATION)
        << ERR_reason_error_string(ERR_peek_last_error());
    ERR_clear_error();
    // This side stays up: the stream is still in step.
    EXPECT_FALSE(encrypt("still here").empty());
}

TEST_F(SspiClientMemoryTest, OtherControlTokensAreRefused) {
    ASSERT_EQ(acquireClient(), win32::SEC_E_OK);
    auto ctx = serverContext(TLS1_2_VERSION);
    Server server(ctx.get());
    ASSERT_TRUE(handshake(server));
    // A fatal alert and an unknown control word are both refused, and the context stays usable, as
    // the record at the end shows.
    EXPECT_EQ(control(context_, {win32::SCHANNEL_ALERT, win32::TLS1_ALERT_FATAL, 40}),
              win32::SEC_E_UNSUPPORTED_FUNCTION);
    EXPECT_EQ(control(context_, {7}), win32::SEC_E_UNSUPPORTED_FUNCTION);
    // Nothing pending: an established context takes no handshake call.
    EXPECT_EQ(answer(credentials_, context_, true).status, win32::SEC_E_UNSUPPORTED_FUNCTION);
    Bytes record = server.send("ok");
    EXPECT_EQ(decrypt(record).data, "ok");
}

}  // namespace

namespace {

TEST_F(SspiClientMemoryTest, RemoteCertContextHoldsTheServersChain) {
    // The root is self-signed with a critical CA:TRUE constraint; the leaf is issued by it.
    const Made ca = makeCertificate("ca", "/CN=Example Root", "rsa:2048", nullptr,
                                    {"-addext", "basicConstraints=critical,CA:TRUE"});
    const Made leaf = makeCertificate("leaf", "/CN=mail.example", "rsa:2048", &ca);
    ASSERT_FALSE(leaf.der.empty());
    const std::string chain = file("chain-sent.pem");
    // The chain file lists the leaf first, then the root, the order
    // SSL_CTX_use_certificate_chain_file needs.
    certtest::writeBytes(chain, [&] {
        const std::string text = certtest::readFile(leaf.certPem) + certtest::readFile(ca.certPem);
        return Bytes(text.begin(), text.end());
    }());
    ServerContext ctx(SSL_CTX_new(TLS_server_method()));
    SSL_CTX_set_security_level(ctx.get(), 0);
    ASSERT_EQ(SSL_CTX_use_certificate_chain_file(ctx.get(), chain.c_str()), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx.get(), leaf.keyPem.c_str(), SSL_FILETYPE_PEM), 1);
    ASSERT_EQ(acquireClient(), win32::SEC_E_OK);
    Server server(ctx.get());
    // Before the server has sent anything there is no certificate to give.
    ASSERT_EQ(initialize({}).status, win32::SEC_I_CONTINUE_NEEDED);
    win32::PCCERT_CONTEXT certificate = nullptr;
    EXPECT_NE(win32::QueryContextAttributesA(&context_, win32::SECPKG_ATTR_REMOTE_CERT_CONTEXT, &certificate),
              win32::SEC_E_OK);
    // The context from the lone ClientHello is dropped; handshake begins a new one.
    deleteContext();
    ASSERT_TRUE(handshake(server));
    ASSERT_EQ(win32::QueryContextAttributesA(&context_, win32::SECPKG_ATTR_REMOTE_CERT_CONTEXT, &certificate),
              win32::SEC_E_OK);
    ASSERT_NE(certificate, nullptr);
    EXPECT_EQ(Bytes(certificate->pbCertEncoded, certificate->pbCertEncoded + certificate->cbCertEncoded),
              leaf.der);
    ASSERT_NE(certificate->hCertStore, nullptr);
    std::vector<Bytes> held = certtest::storeContents(certificate->hCertStore);
    // Both lists are sorted so the comparison ignores the order the store holds them in.
    std::sort(held.begin(), held.end());
    std::vector<Bytes> sent = {leaf.der, ca.der};
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(held, sent);
    // The queried certificate context belongs to the caller and is freed here.
    win32::CertFreeCertificateContext(certificate);
}

TEST_F(SspiClientMemoryTest, TheSeamFailsAChosenStep) {
    ASSERT_EQ(acquireClient(), win32::SEC_E_OK);
    auto ctx = serverContext(TLS1_2_VERSION);
    // The first step: no context, no token.
    win32::sspi::failCall(win32::sspi::Call::InitializeSecurityContext, win32::SEC_E_INTERNAL_ERROR);
    Step s = initialize({});
    EXPECT_EQ(s.status, win32::SEC_E_INTERNAL_ERROR);
    EXPECT_TRUE(s.token.empty());
    EXPECT_FALSE(haveContext_);
    EXPECT_EQ(win32::sspi::liveHandleCount(), handles_ + 1);

    // A later step: the second call fails with the status chosen, and nothing else happens to the context.
    Server server(ctx.get());
    // The count 2 makes the second call fail: the ClientHello passes, and the first server flight
    // is refused.
    win32::sspi::failCall(win32::sspi::Call::InitializeSecurityContext, win32::SEC_E_DECRYPT_FAILURE, 2);
    const Step hello = initialize({});
    ASSERT_EQ(hello.status, win32::SEC_I_CONTINUE_NEEDED);
    server.give(hello.token);
    const Bytes flight = server.step();
    s = initialize(flight);
    EXPECT_EQ(s.status, win32::SEC_E_DECRYPT_FAILURE);
    EXPECT_TRUE(s.token.empty());
    // The same flight offered again succeeds, so the injected failure neither used up the input
    // nor ended the context.
    s = initialize(flight);
    ASSERT_EQ(s.status, win32::SEC_I_CONTINUE_NEEDED);
    server.give(s.token);
    EXPECT_EQ(initialize(server.step()).status, win32::SEC_E_OK);
    // The injected failures are cleared so later tests run without them.
    win32::sspi::clearFailures();
}

}  // namespace
