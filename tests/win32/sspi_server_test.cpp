// Schannel server contexts: the layer's AcceptSecurityContext, EncryptMessage and DecryptMessage exchange
// tokens and records with a client driven on OpenSSL's own library (an SSL object on memory buffers, never
// a call of the layer), so every byte the layer makes is judged by another TLS implementation.
#include "tests/win32/sspi_server_fixture.h"

namespace {

using namespace sspitest;

// Each case gets fresh credentials for its protocol mask and runs a full handshake with an OpenSSL
// client held to one version and suite. It then checks the stream sizes and records in both
// directions. The context and credentials are released at the end of the iteration, so the next
// case starts with neither.
TEST_F(SspiServerTest, HandshakeAndRecordsBothWaysForEachSuite) {
    const struct {
        const char* name;
        uint32_t protocols;
        int version;
        const char* ciphers;
        // These are the expected stream sizes. For TLS 1.2 GCM, 13 is the 5-byte record header
        // plus an 8-byte explicit nonce, and 16 is the tag. For CBC, 21 is the header plus a
        // 16-byte IV, and the trailer is the MAC (20 for SHA-1, 48 for SHA-384) plus up to one
        // 16-byte padding block. For TLS 1.3, 17 is the tag plus the inner content-type byte.
        uint32_t header, trailer;
    } kCases[] = {
        {"TLS 1.2 GCM", 4032, TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256", 13, 16},
        {"TLS 1.2 CBC SHA-1", 4032, TLS1_2_VERSION, "AES256-SHA", 21, 20 + 16},
        {"TLS 1.2 CBC SHA-384", 4032, TLS1_2_VERSION, "ECDHE-RSA-AES256-SHA384", 21, 48 + 16},
        {"TLS 1.3", 0x3C00, TLS1_3_VERSION, nullptr, 5, 17 + 27},  // and room for the key update answer
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        acquireServer(c.protocols);
        auto ctx = clientContext(c.version, c.ciphers);
        Client client(ctx.get());
        // handshake passes tokens both ways until both sides are done; only then does context_
        // hold an established context for the queries below.
        ASSERT_TRUE(handshake(client));
        EXPECT_EQ(SSL_version(client.ssl.get()), c.version);

        win32::SecPkgContext_StreamSizes sizes{};
        ASSERT_EQ(win32::QueryContextAttributesA(&context_, win32::SECPKG_ATTR_STREAM_SIZES, &sizes),
                  win32::SEC_E_OK);
        EXPECT_EQ(sizes.cbHeader, c.header);
        EXPECT_EQ(sizes.cbTrailer, c.trailer);
        // No client in this table asks for a smaller fragment, so the maximum message is the full
        // 16384. Four buffers matches the header, data, trailer and empty layout that
        // EncryptMessage takes.
        EXPECT_EQ(sizes.cbMaximumMessage, 16384u);
        EXPECT_EQ(sizes.cBuffers, 4u);

        // The lengths run up to the maximum message itself. The fill letter follows the length: 1
        // gives 'b', 1000 % 26 = 12 gives 'm', and 16384 % 26 = 4 gives 'e'.
        for (size_t length : {size_t(1), size_t(1000), size_t(16384)}) {
            const std::string text(length, char('a' + length % 26));
            client.give(encrypt(text));
            EXPECT_EQ(client.receive(), text);
        }
        // Two records in one buffer open in two calls, the second from the first's EXTRA.
        Bytes two = client.send("first line\n");
        two = two + client.send("second line\n");
        Decrypted d = decrypt(two);
        ASSERT_EQ(d.status, win32::SEC_E_OK);
        EXPECT_EQ(d.data, "first line\n");
        // extra counts the unused bytes at the end of the buffer. Here that is exactly the second
        // record, which is copied out and decrypted on its own.
        ASSERT_GT(d.extra, 0u);
        Bytes rest(two.end() - d.extra, two.end());
        d = decrypt(rest);
        EXPECT_EQ(d.status, win32::SEC_E_OK);
        EXPECT_EQ(d.data, "second line\n");
        EXPECT_EQ(d.extra, 0u);

        EXPECT_EQ(win32::DeleteSecurityContext(&context_), win32::SEC_E_OK);
        haveContext_ = false;
        // Deleting the same handle again fails, so the first delete really released it.
        EXPECT_EQ(win32::DeleteSecurityContext(&context_), win32::SEC_E_INVALID_HANDLE);
        win32::FreeCredentialsHandle(&credentials_);
        haveCredentials_ = false;
    }
}

// A client that negotiated a maximum fragment length (RFC 6066) takes records of at most that much data: the
// stream sizes' maximum message says so, a message of that size goes out as one record the client opens, and
// a longer one is refused without harm to the session. A client that asks for none gets the full 16384.
TEST_F(SspiServerTest, TheMaximumMessageIsTheNegotiatedFragmentLength) {
    const struct {
        const char* name;
        uint32_t protocols;
        int version;
        uint8_t mode;  // the client's TLSEXT_max_fragment_length_* (0 asks for none)
        // The cbMaximumMessage expected once the handshake is done.
        uint32_t maximum;
    } kCases[] = {
        {"TLS 1.2, 512", 4032, TLS1_2_VERSION, TLSEXT_max_fragment_length_512, 512},
        {"TLS 1.2, 4096", 4032, TLS1_2_VERSION, TLSEXT_max_fragment_length_4096, 4096},
        {"TLS 1.3, 1024", 0x3C00, TLS1_3_VERSION, TLSEXT_max_fragment_length_1024, 1024},
        {"TLS 1.2, none asked for", 4032, TLS1_2_VERSION, 0, 16384},
        {"TLS 1.3, none asked for", 0x3C00, TLS1_3_VERSION, 0, 16384},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        acquireServer(c.protocols);
        auto ctx = clientContext(c.version);
        // Mode 0 leaves OpenSSL's default, so the client sends no max_fragment_length extension at
        // all.
        if (c.mode != 0) {
            ASSERT_EQ(SSL_CTX_set_tlsext_max_fragment_length(ctx.get(), c.mode), 1);
        }
        Client client(ctx.get());
        ASSERT_TRUE(handshake(client));
        win32::SecPkgContext_StreamSizes sizes{};
        ASSERT_EQ(win32::QueryContextAttributesA(&context_, win32::SECPKG_ATTR_STREAM_SIZES, &sizes),
                  win32::SEC_E_OK);
        EXPECT_EQ(sizes.cbMaximumMessage, c.maximum);
        const std::string full(c.maximum, 'm');
        const Bytes record = encrypt(full);
        // A full-size message must fit in header plus data plus trailer, so a caller sizing its
        // buffer from the stream sizes has room for the record.
        EXPECT_LE(record.size(), sizes.cbHeader + full.size() + sizes.cbTrailer);
        client.give(record);
        EXPECT_EQ(client.receive(), full);
        // One byte more is no message of this session; the session stays as it was.
        std::string longer(c.maximum + 1, 'l');
        Bytes buffer(sizes.cbHeader + longer.size() + sizes.cbTrailer);
        win32::SecBuffer b[4] = {
            {sizes.cbHeader, win32::SECBUFFER_STREAM_HEADER, buffer.data()},
            {uint32_t(longer.size()), win32::SECBUFFER_DATA, buffer.data() + sizes.cbHeader},
            {sizes.cbTrailer, win32::SECBUFFER_STREAM_TRAILER,
             buffer.data() + sizes.cbHeader + longer.size()},
            {0, win32::SECBUFFER_EMPTY, nullptr}};
        win32::SecBufferDesc desc{win32::SECBUFFER_VERSION, 4, b};
        // The refusal must not use up a sequence number. The encrypt and decrypt that follow open
        // on each side only if both still count records alike.
        EXPECT_EQ(win32::EncryptMessage(&context_, 0, &desc, 0), win32::SEC_E_INVALID_PARAMETER);
        client.give(encrypt("still up"));
        EXPECT_EQ(client.receive(), "still up");
        Bytes back = client.send("and back");
        const Decrypted d = decrypt(back);
        EXPECT_EQ(d.status, win32::SEC_E_OK);
        EXPECT_EQ(d.data, "and back");
        win32::DeleteSecurityContext(&context_);
        haveContext_ = false;
        win32::FreeCredentialsHandle(&credentials_);
        haveCredentials_ = false;
    }
}

// The ClientHello is cut at every length from 0 up to one byte short. Each prefix must come back
// incomplete, with no token, no extra, and no context or handle created. The caller can then
// append bytes and call again.
TEST_F(SspiServerTest, APartialRecordConsumesNothingAtEveryCut) {
    acquireServer();
    auto ctx = clientContext(TLS1_2_VERSION);
    Client client(ctx.get());
    const Bytes hello = client.step();
    ASSERT_GT(hello.size(), 5u);
    for (size_t cut = 0; cut < hello.size(); ++cut) {
        SCOPED_TRACE(cut);
        // A cut of 0 is an empty buffer, and cuts below 5 do not yet hold a whole record header.
        const Step s = accept(Bytes(hello.begin(), hello.begin() + cut));
        EXPECT_EQ(s.status, win32::SEC_E_INCOMPLETE_MESSAGE);
        EXPECT_TRUE(s.token.empty());
        EXPECT_EQ(s.extra, 0u);
        EXPECT_FALSE(haveContext_);
        EXPECT_EQ(win32::sspi::liveHandleCount(), handles_ + 1);  // the credentials only
    }
    const Step s = accept(hello);
    EXPECT_EQ(s.status, win32::SEC_I_CONTINUE_NEEDED);
    EXPECT_FALSE(s.token.empty());
    // A partial record behind the client's next flight comes back as EXTRA, the flight itself is taken.
    client.give(s.token);
    // The client's second flight, after it has read the server's first answer.
    const Bytes flight = client.step();
    Bytes withPartial = flight;
    // These four bytes are four of the five of an application-data record header (type 23, version
    // 3.3), too short to give the record's length.
    withPartial.insert(withPartial.end(), {23, 3, 3, 0});
    const Step last = accept(withPartial);
    EXPECT_EQ(last.status, win32::SEC_E_OK);
    // The four bytes come back as extra, for the caller to keep as the start of the first data
    // record.
    EXPECT_EQ(last.extra, 4u);
}

TEST_F(SspiServerTest, DataBehindTheResumedClientsFinishedComesBackAsExtra) {
    acquireServer();
    auto ctx = clientContext(TLS1_2_VERSION);
    SSL_SESSION* session = nullptr;
    {
        Client first(ctx.get());
        ASSERT_TRUE(handshake(first));
        // SSL_get1_session gives the test a reference of its own, which SSL_SESSION_free drops
        // below.
        session = SSL_get1_session(first.ssl.get());
        ASSERT_NE(session, nullptr);
        // Freed without a shutdown, the client would count its session as bad and not resume it.
        SSL_set_shutdown(first.ssl.get(), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
        win32::DeleteSecurityContext(&context_);
        haveContext_ = false;
    }
    // The second client offers the saved session, so the handshake is abbreviated and the client's
    // Finished is its last flight.
    Client client(ctx.get(), session);
    SSL_SESSION_free(session);
    const Step s = accept(client.step());
    ASSERT_EQ(s.status, win32::SEC_I_CONTINUE_NEEDED);
    client.give(s.token);
    Bytes finished = client.step();
    // In a resumed TLS 1.2 handshake the server sends its Finished first, so the client is done
    // once it has sent its own.
    ASSERT_TRUE(client.done()) << SSL_state_string_long(client.ssl.get()) << " " << s.token.size();
    EXPECT_EQ(SSL_session_reused(client.ssl.get()), 1);
    const Bytes data = client.send("hello after resumption\n");
    // The Finished and a data record arrive together. The accept must complete on the Finished
    // alone, send no token, and hand the data record back whole as extra.
    Bytes both = finished + data;
    const Step last = accept(both);
    EXPECT_EQ(last.status, win32::SEC_E_OK);
    EXPECT_TRUE(last.token.empty());
    ASSERT_EQ(last.extra, data.size());
    Bytes rest(both.end() - last.extra, both.end());
    const Decrypted d = decrypt(rest);
    EXPECT_EQ(d.status, win32::SEC_E_OK);
    EXPECT_EQ(d.data, "hello after resumption\n");
}

TEST_F(SspiServerTest, CloseNotifyAndPartialRecordsWhileDecrypting) {
    acquireServer();
    auto ctx = clientContext(TLS1_2_VERSION);
    Client client(ctx.get());
    ASSERT_TRUE(handshake(client));
    Bytes record = client.send("abc");
    // Every prefix of one application-data record is tried, from empty to one byte short.
    for (size_t cut = 0; cut < record.size(); ++cut) {
        Bytes part(record.begin(), record.begin() + cut);
        EXPECT_EQ(decrypt(part).status, win32::SEC_E_INCOMPLETE_MESSAGE) << cut;
        // The prefix is compared with the record's first bytes after the call, so any write into
        // the caller's bytes would show here.
        EXPECT_TRUE(std::equal(part.begin(), part.end(), record.begin())) << "consumed nothing";
    }
    EXPECT_EQ(decrypt(record).data, "abc");
    // SSL_shutdown makes the client queue its close_notify alert, which take() collects.
    SSL_shutdown(client.ssl.get());
    Bytes close = client.take();
    // A close_notify is reported as SEC_I_CONTEXT_EXPIRED, not as data or as a failure.
    EXPECT_EQ(decrypt(close).status, win32::SEC_I_CONTEXT_EXPIRED);
}

TEST_F(SspiServerTest, AlteredBytesFailWithAnAlert) {
    // In the handshake: the client's encrypted Finished, with the alert for the client as the token.
    acquireServer();
    // With a GCM suite, every encrypted record ends in its authentication tag; the byte flips
    // below rely on this.
    auto ctx = clientContext(TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256");
    Client client(ctx.get());
    const Step first = accept(client.step());
    ASSERT_EQ(first.status, win32::SEC_I_CONTINUE_NEEDED);
    client.give(first.token);
    Bytes flight = client.step();
    // Flipping the last bit of the flight alters the tag of its last record, the encrypted
    // Finished, so the server's check fails.
    flight.back() ^= 0x01;
    const Step bad = accept(flight);
    EXPECT_EQ(bad.status, win32::SEC_E_MESSAGE_ALTERED);
    // ASC_RET_EXTENDED_ERROR marks the token as an alert for the peer, not a handshake message.
    EXPECT_TRUE(bad.attributes & win32::ASC_RET_EXTENDED_ERROR);
    ASSERT_FALSE(bad.token.empty());
    client.give(bad.token);
    EXPECT_NE(SSL_do_handshake(client.ssl.get()), 1);
    // The client reads the token as a bad_record_mac alert.
    EXPECT_EQ(ERR_GET_REASON(ERR_peek_last_error()), SSL_R_SSLV3_ALERT_BAD_RECORD_MAC);
    ERR_clear_error();
    // A failed context answers nothing more.
    EXPECT_EQ(accept(flight).status, win32::SEC_E_CONTEXT_EXPIRED);
    win32::DeleteSecurityContext(&context_);
    haveContext_ = false;

    // In the record stream.
    Client second(ctx.get());
    ASSERT_TRUE(handshake(second));
    Bytes record = second.send("payload");
    // Three bytes from the end lies inside the record's 16-byte tag, so the record no longer
    // authenticates.
    record[record.size() - 3] ^= 0x80;
    EXPECT_EQ(decrypt(record).status, win32::SEC_E_MESSAGE_ALTERED);
}

TEST_F(SspiServerTest, RecordHeadersAreCheckedBeforeTheirBytesArrive) {
    acquireServer();
    const struct {
        const char* name;
        Bytes header;
        win32::SECURITY_STATUS status;
    } kCases[] = {
        {"longer than any record", {22, 3, 1, 0x48, 0x01}, win32::SEC_E_ILLEGAL_MESSAGE},
        {"the longest record", {22, 3, 1, 0x48, 0x00}, win32::SEC_E_INCOMPLETE_MESSAGE},
        {"unknown content type", {99, 3, 1, 0, 5}, win32::SEC_E_ILLEGAL_MESSAGE},
        {"not TLS", {'G', 'E', 'T', ' ', '/'}, win32::SEC_E_ILLEGAL_MESSAGE},
        {"a lone byte of garbage", {0x80}, win32::SEC_E_ILLEGAL_MESSAGE},
        {"an empty buffer", {}, win32::SEC_E_INCOMPLETE_MESSAGE},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // Each header is the first input a fresh context sees. The verdict comes from the header
        // bytes alone, before any record body.
        const Step s = accept(c.header);
        EXPECT_EQ(s.status, c.status);
        EXPECT_TRUE(s.token.empty());
        // A refused header leaves no context behind, just as an incomplete one does.
        EXPECT_FALSE(haveContext_);
    }
    // The same in the record stream of an established context.
    auto ctx = clientContext(TLS1_2_VERSION);
    Client client(ctx.get());
    ASSERT_TRUE(handshake(client));
    // 0x48 0x00 is a length of 18432, that is 16384 plus 2048, the largest ciphertext TLS 1.2
    // allows, so it waits for more bytes. 0x48 0x01 is one byte longer and is refused from the
    // header alone.
    Bytes longest = {23, 3, 3, 0x48, 0x00};
    EXPECT_EQ(decrypt(longest).status, win32::SEC_E_INCOMPLETE_MESSAGE);
    Bytes tooLong = {23, 3, 3, 0x48, 0x01};
    EXPECT_EQ(decrypt(tooLong).status, win32::SEC_E_ILLEGAL_MESSAGE);
}

TEST_F(SspiServerTest, MutualAuthenticationTakesAnyClientCertificateOrNone) {
    acquireServer();
    // A client certificate issued by an agent CA, sent with that CA behind it; the server trusts neither.
    const Made agentCa = makeCertificate("agent-ca", "/CN=Agent CA", "rsa:2048", nullptr,
                                         {"-addext", "basicConstraints=critical,CA:TRUE"});
    // The client's certificate is signed by agentCa.
    const Made clientCert = makeCertificate("client", "/CN=agent.example", "rsa:2048", &agentCa);
    for (bool withCertificate : {true, false}) {
        SCOPED_TRACE(withCertificate);
        auto ctx = clientContext(TLS1_2_VERSION);
        if (withCertificate) {
            ASSERT_EQ(SSL_CTX_use_certificate_file(ctx.get(), clientCert.certPem.c_str(), SSL_FILETYPE_PEM),
                      1);
            ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx.get(), clientCert.keyPem.c_str(), SSL_FILETYPE_PEM), 1);
            const uint8_t* der = agentCa.der.data();
            // d2i_X509 moves der past the certificate. SSL_CTX_add_extra_chain_cert takes
            // ownership of ca on success, so it is not freed here.
            X509* ca = d2i_X509(nullptr, &der, long(agentCa.der.size()));
            ASSERT_EQ(SSL_CTX_add_extra_chain_cert(ctx.get(), ca), 1);
        }
        Client client(ctx.get());
        // ASC_REQ_MUTUAL_AUTH makes the server ask for a client certificate. The handshake must
        // succeed both with one and without.
        const uint32_t request = kRequest | win32::ASC_REQ_MUTUAL_AUTH;
        ASSERT_TRUE(handshake(client, request));
        client.give(encrypt("ok"));
        EXPECT_EQ(client.receive(), "ok");

        win32::PCCERT_CONTEXT peer = nullptr;
        const win32::SECURITY_STATUS status =
            win32::QueryContextAttributesA(&context_, win32::SECPKG_ATTR_REMOTE_CERT_CONTEXT, &peer);
        if (!withCertificate) {
            // With no client certificate, the query fails with SEC_E_NO_CREDENTIALS and leaves
            // peer null.
            EXPECT_EQ(status, win32::SEC_E_NO_CREDENTIALS);
            EXPECT_EQ(peer, nullptr);
        } else {
            ASSERT_EQ(status, win32::SEC_E_OK);
            ASSERT_NE(peer, nullptr);
            EXPECT_EQ(Bytes(peer->pbCertEncoded, peer->pbCertEncoded + peer->cbCertEncoded), clientCert.der);
            // Its store holds the chain as the client sent it, leaf first.
            std::vector<Bytes> stored;
            win32::PCCERT_CONTEXT found = nullptr;
            // Passing the previous result back continues the walk. CertFindCertificateInStore
            // releases that previous context, so only peer needs freeing afterwards.
            while ((found = win32::CertFindCertificateInStore(peer->hCertStore, 1, 0, win32::CERT_FIND_ANY,
                                                              nullptr, found)) != nullptr)
                stored.emplace_back(found->pbCertEncoded, found->pbCertEncoded + found->cbCertEncoded);
            EXPECT_EQ(stored, (std::vector<Bytes>{clientCert.der, agentCa.der}));
            // The caller owns the returned certificate context and frees it.
            win32::CertFreeCertificateContext(peer);
        }
        win32::DeleteSecurityContext(&context_);
        haveContext_ = false;
    }
}

// The certificates the server sends: its own, then the CAs above it that the store it came from (a PFX
// import) or the "CA" store holds, never a self-signed root. A client that trusts only the root verifies
// that chain; sent alone, the certificate has no issuer the client knows.
TEST_F(SspiServerTest, TheServerSendsTheChainItsStoresHoldWithoutTheRoot) {
    // These extensions make root and intermediate usable as CAs that sign certificates.
    const std::vector<std::string> ca = {"-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                                         "keyUsage=critical,keyCertSign"};
    const Made root = makeCertificate("root", "/CN=Chain Root", "ec", nullptr, ca);
    const Made inter = makeCertificate("inter", "/CN=Chain Intermediate", "ec", &root, ca);
    const Made leaf = makeCertificate("chained", "/CN=collector.example", "rsa:2048", &inter);
    ASSERT_FALSE(leaf.der.empty());
    struct Case {
        const char* name;
        std::vector<const Made*> carried;  // by the PFX, behind the certificate and its key
        bool inCaStore;                    // the intermediate added to the current user's "CA" store first
        std::vector<std::string> sent;     // subjects, in the order they came
        long verdict;                      // the client's
    };
    const std::string own = "/CN=collector.example", issuer = "/CN=Chain Intermediate";
    const Case kCases[] = {
        {"nothing above the certificate", {}, false, {own}, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
        {"the intermediate in the PFX", {&inter}, false, {own, issuer}, X509_V_OK},
        {"the intermediate and the root in the PFX", {&inter, &root}, false, {own, issuer}, X509_V_OK},
        {"the intermediate in the CA store", {}, true, {own, issuer}, X509_V_OK},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // The intermediate is added here and not removed within this test. The cases before this
        // one therefore run with a "CA" store that lacks it.
        if (c.inCaStore) {
            win32::HCERTSTORE store = win32::CertOpenStore(win32::CERT_STORE_PROV_SYSTEM_A, 0, 0,
                                                           win32::CERT_SYSTEM_STORE_CURRENT_USER, "CA");
            ASSERT_NE(store, nullptr);
            EXPECT_TRUE(win32::CertAddEncodedCertificateToStore(
                store, 1, inter.der.data(), uint32_t(inter.der.size()), win32::CERT_STORE_ADD_NEW, nullptr));
            win32::CertCloseStore(store, 0);
        }
        serveFromPfx(makePfx(leaf, c.carried, "pw"));
        // Assertions inside serveFromPfx end only that helper, so a fatal failure there is checked
        // here to end the test.
        if (HasFatalFailure()) return;
        // keyed_ is the certificate the credentials will serve. It must be the leaf, not a CA the
        // PFX carried.
        ASSERT_EQ(Bytes(keyed_->pbCertEncoded, keyed_->pbCertEncoded + keyed_->cbCertEncoded), leaf.der);
        acquireServer();

        auto ctx = clientContext(TLS1_2_VERSION);
        const uint8_t* der = root.der.data();
        // Only the root enters the client's trust store. X509_STORE_add_cert takes its own
        // reference, so trusted is freed right after.
        X509* trusted = d2i_X509(nullptr, &der, long(root.der.size()));
        ASSERT_EQ(X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), trusted), 1);
        X509_free(trusted);
        Client client(ctx.get());
        ASSERT_TRUE(handshake(client));
        std::vector<std::string> sent;
        // The chain as received, leaf first, read as one-line subject names to compare with the
        // case's list.
        STACK_OF(X509)* chain = SSL_get_peer_cert_chain(client.ssl.get());
        for (int i = 0; i < sk_X509_num(chain); ++i) {
            char subject[256];
            sent.emplace_back(
                X509_NAME_oneline(X509_get_subject_name(sk_X509_value(chain, i)), subject, sizeof subject));
        }
        EXPECT_EQ(sent, c.sent);
        // Without the intermediate, the client cannot link the leaf to its trusted root. The root
        // itself never appears among the expected subjects.
        EXPECT_EQ(SSL_get_verify_result(client.ssl.get()), c.verdict);

        win32::DeleteSecurityContext(&context_);
        haveContext_ = false;
        win32::FreeCredentialsHandle(&credentials_);
        haveCredentials_ = false;
    }
}

TEST_F(SspiServerTest, AHandshakeRecordAfterTheHandshakeAsksForRenegotiation) {
    acquireServer();
    auto ctx = clientContext(TLS1_2_VERSION);
    Client client(ctx.get());
    ASSERT_TRUE(handshake(client));
    // On TLS 1.2, SSL_renegotiate makes the next step send a new ClientHello, encrypted under the
    // current keys as a handshake record.
    ASSERT_EQ(SSL_renegotiate(client.ssl.get()), 1);
    Bytes hello = client.step();
    ASSERT_FALSE(hello.empty());
    const size_t size = hello.size();
    const Decrypted d = decrypt(hello);
    EXPECT_EQ(d.status, win32::SEC_I_RENEGOTIATE);
    EXPECT_TRUE(d.data.empty());
    // The whole record comes back as extra and nothing is consumed. The caller hands these same
    // bytes to AcceptSecurityContext to run or refuse the new handshake.
    EXPECT_EQ(d.extra, size);
}

TEST_F(SspiServerTest, HandlesAndArguments) {
    // A handle the layer never issued; every call given it answers invalid handle.
    win32::CtxtHandle none{12345, 0x43545854};
    win32::SecPkgContext_StreamSizes sizes{};
    EXPECT_EQ(win32::QueryContextAttributesA(&none, win32::SECPKG_ATTR_STREAM_SIZES, &sizes),
              win32::SEC_E_INVALID_HANDLE);
    EXPECT_EQ(win32::DeleteSecurityContext(&none), win32::SEC_E_INVALID_HANDLE);
    EXPECT_EQ(win32::DeleteSecurityContext(nullptr), win32::SEC_E_INVALID_HANDLE);
    EXPECT_EQ(win32::EncryptMessage(&none, 0, nullptr, 0), win32::SEC_E_INVALID_HANDLE);
    EXPECT_EQ(win32::DecryptMessage(&none, nullptr, 0, nullptr), win32::SEC_E_INVALID_HANDLE);
    // Freeing a null context buffer succeeds.
    EXPECT_EQ(win32::FreeContextBuffer(nullptr), win32::SEC_E_OK);
    // Credentials for outbound use serve no server context.
    win32::SCHANNEL_CRED cred{};
    cred.dwVersion = win32::SCHANNEL_CRED_VERSION;
    // Outbound credentials acquired with an otherwise empty SCHANNEL_CRED.
    ASSERT_EQ(win32::AcquireCredentialsHandleA(nullptr, "Schannel", win32::SECPKG_CRED_OUTBOUND, nullptr,
                                               &cred, nullptr, nullptr, &credentials_, nullptr),
              win32::SEC_E_OK);
    haveCredentials_ = true;
    auto ctx = clientContext(TLS1_2_VERSION);
    Client client(ctx.get());
    // A ClientHello accepted on outbound-only credentials fails with unknown credentials and
    // creates no context.
    EXPECT_EQ(accept(client.step()).status, win32::SEC_E_UNKNOWN_CREDENTIALS);
    EXPECT_FALSE(haveContext_);
}

}  // namespace

namespace {

TEST_F(SspiServerTest, ConnectionInfoNamesTheNegotiatedAlgorithms) {
    const struct {
        const char* name;
        uint32_t protocols;
        int version;
        const char* ciphers;
        uint32_t protocol;
        win32::ALG_ID cipher;
        uint32_t cipherStrength;
        win32::ALG_ID hash;
        uint32_t hashStrength;
        win32::ALG_ID exchange;
        uint32_t exchangeStrength;  // 1: any non-zero value
    } kCases[] = {
        {"ECDHE GCM", 4032, TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256", 0x400, 0x660E, 128, 0x800C, 256,
         0xAE06, 1},
        {"RSA CBC SHA-1", 4032, TLS1_2_VERSION, "AES256-SHA", 0x400, 0x6610, 256, 0x8004, 160, 0xA400, 2048},
        {"ECDHE CBC SHA-384", 4032, TLS1_2_VERSION, "ECDHE-RSA-AES256-SHA384", 0x400, 0x6610, 256, 0x800D,
         384, 0xAE06, 1},
        {"TLS 1.3", 0x3000, TLS1_3_VERSION, nullptr, 0x1000, 0x6610, 256, 0x800D, 384, 0xAE06, 1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        acquireServer(c.protocols);
        auto ctx = clientContext(c.version, c.ciphers);
        Client client(ctx.get());
        win32::SecPkgContext_ConnectionInfo info{};
        // Connection info is queried only after a completed handshake.
        ASSERT_TRUE(handshake(client));
        ASSERT_EQ(win32::QueryContextAttributesA(&context_, win32::SECPKG_ATTR_CONNECTION_INFO, &info),
                  win32::SEC_E_OK);
        EXPECT_EQ(info.dwProtocol, c.protocol);
        EXPECT_EQ(info.aiCipher, c.cipher);
        EXPECT_EQ(info.dwCipherStrength, c.cipherStrength);
        EXPECT_EQ(info.aiHash, c.hash);
        EXPECT_EQ(info.dwHashStrength, c.hashStrength);
        EXPECT_EQ(info.aiExch, c.exchange);
        // A value of 1 means the exchange strength need only exceed 200, as the ECDHE cases are
        // checked. The RSA case must report exactly 2048.
        if (c.exchangeStrength == 1) {
            EXPECT_GT(info.dwExchStrength, 200u);
        } else {
            EXPECT_EQ(info.dwExchStrength, c.exchangeStrength);
        }
        win32::DeleteSecurityContext(&context_);
        haveContext_ = false;
        win32::FreeCredentialsHandle(&credentials_);
        haveCredentials_ = false;
    }
}

}  // namespace

namespace {

TEST_F(SspiServerTest, EncryptMessageRefusesBuffersItCannotWriteInto) {
    acquireServer();
    auto ctx = clientContext(TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256");
    Client client(ctx.get());
    ASSERT_TRUE(handshake(client));
    // The record is written from the header's start on: header, data and trailer must follow each other
    // and hold it. Each refusal leaves the caller's bytes and the session as they were.
    const struct {
        const char* name;
        // The header and trailer sizes, the unused gaps between header and data and between data
        // and trailer, and the data length.
        size_t headerSize, dataGap, trailerGap, trailerSize, dataSize;
        win32::SECURITY_STATUS status;
    } kCases[] = {
        {"data apart from the header", 13, 7, 0, 16, 100, win32::SEC_E_INVALID_PARAMETER},
        {"trailer apart from the data", 13, 0, 1, 16, 100, win32::SEC_E_INVALID_PARAMETER},
        {"header shorter than the stream sizes", 12, 0, 0, 17, 100, win32::SEC_E_BUFFER_TOO_SMALL},
        {"more than one record of data", 13, 0, 0, 16, 16385, win32::SEC_E_INVALID_PARAMETER},
    };
    // Each case breaks one rule. A gap of 7 or 1 breaks adjacency, a header of 12 is one under
    // this GCM suite's 13, and 16385 bytes is one over the maximum message of 16384.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // Every byte starts as 0x5A, and the whole buffer is compared with this copy after each
        // refused call.
        Bytes buffer(c.headerSize + c.dataGap + c.dataSize + c.trailerGap + c.trailerSize, 0x5A);
        const Bytes before = buffer;
        // With a data gap of 7, the data starts at offset 13 + 7 = 20, not right after the header.
        uint8_t* data = buffer.data() + c.headerSize + c.dataGap;
        win32::SecBuffer b[4] = {
            {uint32_t(c.headerSize), win32::SECBUFFER_STREAM_HEADER, buffer.data()},
            {uint32_t(c.dataSize), win32::SECBUFFER_DATA, data},
            {uint32_t(c.trailerSize), win32::SECBUFFER_STREAM_TRAILER, data + c.dataSize + c.trailerGap},
            {0, win32::SECBUFFER_EMPTY, nullptr}};
        win32::SecBufferDesc desc{win32::SECBUFFER_VERSION, 4, b};
        EXPECT_EQ(win32::EncryptMessage(&context_, 0, &desc, 0), c.status);
        EXPECT_EQ(buffer, before);
    }
    // After four refusals the next record still opens on the client, so none of them used a
    // sequence number or changed the keys.
    client.give(encrypt("the session goes on"));
    EXPECT_EQ(client.receive(), "the session goes on");
}

TEST_F(SspiServerTest, TheSeamFailsTheChosenCallOnly) {
    acquireServer();
    auto ctx = clientContext(TLS1_2_VERSION);
    Client client(ctx.get());
    // The second handshake step fails; the first runs.
    win32::sspi::failCall(win32::sspi::Call::AcceptSecurityContext, win32::SEC_E_INTERNAL_ERROR, 2);
    const Step first = accept(client.step());
    ASSERT_EQ(first.status, win32::SEC_I_CONTINUE_NEEDED);
    client.give(first.token);
    const Bytes flight = client.step();
    // The retry below uses the same flight. It succeeds only if the injected failure left the
    // context's state as it was.
    const Step failed = accept(flight);
    EXPECT_EQ(failed.status, win32::SEC_E_INTERNAL_ERROR);
    EXPECT_TRUE(failed.token.empty());
    // Nothing changed: the same flight completes the handshake.
    const Step last = accept(flight);
    ASSERT_EQ(last.status, win32::SEC_E_OK);
    client.give(last.token);
    ASSERT_TRUE(client.step().empty());

    const struct {
        win32::sspi::Call entry;
        win32::SECURITY_STATUS status;
    } kCases[] = {
        {win32::sspi::Call::QueryContextAttributes, win32::SEC_E_INTERNAL_ERROR},
        {win32::sspi::Call::EncryptMessage, win32::SEC_E_CONTEXT_EXPIRED},
        {win32::sspi::Call::DecryptMessage, win32::SEC_E_DECRYPT_FAILURE},
        {win32::sspi::Call::ApplyControlToken, win32::SEC_E_UNSUPPORTED_FUNCTION},
    };
    // Each entry point is armed in turn and fails once with its own status. Afterwards, the
    // decrypt and encrypt below show that the next call runs normally on a session that kept its
    // state.
    for (const auto& c : kCases) {
        SCOPED_TRACE(int(c.entry));
        win32::sspi::failCall(c.entry, c.status);
        win32::SecPkgContext_StreamSizes sizes{};
        // The record is made before the armed call, so the same bytes can be decrypted after it.
        Bytes record = client.send("x");
        uint32_t shutdown = win32::SCHANNEL_SHUTDOWN;
        win32::SecBuffer token{4, win32::SECBUFFER_TOKEN, &shutdown};
        win32::SecBufferDesc control{win32::SECBUFFER_VERSION, 1, &token};
        switch (c.entry) {
            case win32::sspi::Call::QueryContextAttributes:
                EXPECT_EQ(win32::QueryContextAttributesA(&context_, win32::SECPKG_ATTR_STREAM_SIZES, &sizes),
                          c.status);
                break;
            case win32::sspi::Call::EncryptMessage: {
                // 13 + 1 + 16 holds this suite's header, one byte of data and the tag. All 30
                // bytes must still read 'x' after the failure.
                Bytes buffer(13 + 1 + 16, 'x');
                win32::SecBuffer b[4] = {{13, win32::SECBUFFER_STREAM_HEADER, buffer.data()},
                                         {1, win32::SECBUFFER_DATA, buffer.data() + 13},
                                         {16, win32::SECBUFFER_STREAM_TRAILER, buffer.data() + 14},
                                         {0, win32::SECBUFFER_EMPTY, nullptr}};
                win32::SecBufferDesc desc{win32::SECBUFFER_VERSION, 4, b};
                EXPECT_EQ(win32::EncryptMessage(&context_, 0, &desc, 0), c.status);
                EXPECT_EQ(buffer, Bytes(30, 'x'));
                break;
            }
            case win32::sspi::Call::DecryptMessage: {
                Bytes copy = record;
                // The copy must come back unchanged, so the failed decrypt wrote nothing into the
                // caller's bytes.
                EXPECT_EQ(decrypt(copy).status, c.status);
                EXPECT_EQ(copy, record);
                break;
            }
            default:
                EXPECT_EQ(win32::ApplyControlToken(&context_, &control), c.status);
                break;
        }
        // The next call runs.
        EXPECT_EQ(decrypt(record).data, "x");
        client.give(encrypt("y"));
        EXPECT_EQ(client.receive(), "y");
    }
    // The client side's entry and the credentials' too.
    win32::sspi::failCall(win32::sspi::Call::InitializeSecurityContext, win32::SEC_E_INTERNAL_ERROR);
    const auto initialize = [] {
        return win32::InitializeSecurityContextA(nullptr, nullptr, "x", 0, 0, 0, nullptr, 0, nullptr, nullptr,
                                                 nullptr, nullptr);
    };
    // The first call gets the injected status. The second runs for real and refuses the null
    // handles with invalid handle, so the failure is used up after one call.
    EXPECT_EQ(initialize(), win32::SEC_E_INTERNAL_ERROR);
    EXPECT_EQ(initialize(), win32::SEC_E_INVALID_HANDLE);
    // Armed for one credentials call, which returns the injected status.
    win32::sspi::failCall(win32::sspi::Call::AcquireCredentialsHandle, win32::SEC_E_NO_CREDENTIALS);
    win32::CredHandle more{};
    EXPECT_EQ(win32::AcquireCredentialsHandleA(nullptr, "Schannel", win32::SECPKG_CRED_OUTBOUND, nullptr,
                                               nullptr, nullptr, nullptr, &more, nullptr),
              win32::SEC_E_NO_CREDENTIALS);
    // Armed and cleared: nothing fails.
    win32::sspi::failCall(win32::sspi::Call::DecryptMessage, win32::SEC_E_DECRYPT_FAILURE);
    // clearFailures drops an armed failure that no call has used yet.
    win32::sspi::clearFailures();
    Bytes record = client.send("z");
    EXPECT_EQ(decrypt(record).data, "z");
}

}  // namespace
