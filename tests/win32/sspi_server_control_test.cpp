// Schannel server contexts after the handshake: a client's renegotiation run or refused, the control
// tokens of ApplyControlToken (the no_renegotiation warning, shutdown), warning alerts and TLS 1.3 key
// updates. The client is OpenSSL's own library on memory buffers, as in sspi_server_test.cpp.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <utility>

#include "tests/win32/sspi_server_fixture.h"

namespace {

using namespace sspitest;

// The alerts a client received, (level, description), seen through OpenSSL's message callback.
using Alerts = std::vector<std::pair<int, int>>;
void recordAlert(int written, int, int contentType, const void* bytes, size_t size, SSL*, void* arg) {
    if (written || contentType != SSL3_RT_ALERT || size != 2) return;
    const uint8_t* alert = static_cast<const uint8_t*>(bytes);
    static_cast<Alerts*>(arg)->emplace_back(alert[0], alert[1]);
}
void watchAlerts(Client& client, Alerts& alerts) {
    SSL_set_msg_callback(client.ssl.get(), recordAlert);
    SSL_set_msg_callback_arg(client.ssl.get(), &alerts);
}

class SspiControlTest : public SspiServerTest {
  protected:
    // AcceptSecurityContext on the context without input, as the answer to a control token is asked for.
    Step answer() {
        win32::SecBuffer out[1] = {{0, win32::SECBUFFER_TOKEN, nullptr}};
        win32::SecBufferDesc outDesc{win32::SECBUFFER_VERSION, 1, out};
        Step step;
        step.status = win32::AcceptSecurityContext(nullptr, &context_, nullptr, kRequest, 16, nullptr,
                                                   &outDesc, &step.attributes, nullptr);
        const uint8_t* token = static_cast<const uint8_t*>(out[0].pvBuffer);
        if (token != nullptr) step.token.assign(token, token + out[0].cbBuffer);
        win32::FreeContextBuffer(out[0].pvBuffer);
        return step;
    }
    win32::SECURITY_STATUS control(std::vector<uint32_t> words) {
        win32::SecBuffer b{uint32_t(words.size() * 4), win32::SECBUFFER_TOKEN, words.data()};
        win32::SecBufferDesc desc{win32::SECBUFFER_VERSION, 1, &b};
        return win32::ApplyControlToken(&context_, &desc);
    }
    // A TLS 1.2 session and the client's renegotiation request, handed to DecryptMessage.
    Bytes requestRenegotiation(Client& client) {
        EXPECT_TRUE(handshake(client));
        EXPECT_EQ(SSL_renegotiate(client.ssl.get()), 1);
        Bytes hello = client.step();
        Bytes copy = hello;
        const Decrypted d = decrypt(copy);
        EXPECT_EQ(d.status, win32::SEC_I_RENEGOTIATE);
        EXPECT_EQ(d.extra, hello.size());
        return hello;
    }
    void expectRecordsBothWays(Client& client, const std::string& text) {
        client.give(encrypt(text + " from the server"));
        EXPECT_EQ(client.receive(), text + " from the server");
        Bytes record = client.send(text + " from the client");
        const Decrypted d = decrypt(record);
        EXPECT_EQ(d.status, win32::SEC_E_OK);
        EXPECT_EQ(d.data, text + " from the client");
    }
};

TEST_F(SspiControlTest, ARenegotiationRunsWhenTheCallerAsksWithOrWithoutItsBytes) {
    for (bool callerKeepsTheRequest : {true, false}) {
        SCOPED_TRACE(callerKeepsTheRequest);
        acquireServer();
        auto ctx = clientContext(TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256");
        Client client(ctx.get());
        const Bytes hello = requestRenegotiation(client);
        // The caller runs the handshake step on what it holds: the request, or nothing when it dropped it.
        const Step first = accept(callerKeepsTheRequest ? hello : Bytes{});
        ASSERT_EQ(first.status, win32::SEC_I_CONTINUE_NEEDED);
        EXPECT_EQ(first.extra, 0u);
        ASSERT_FALSE(first.token.empty());
        client.give(first.token);
        const Step last = accept(client.step());
        ASSERT_EQ(last.status, win32::SEC_E_OK);
        client.give(last.token);
        EXPECT_TRUE(client.step().empty());
        EXPECT_TRUE(client.done());
        EXPECT_EQ(SSL_renegotiate_pending(client.ssl.get()), 0);
        expectRecordsBothWays(client, "after the renegotiation");
        // A second request asks the caller again: the first did not leave renegotiation open.
        ASSERT_EQ(SSL_renegotiate(client.ssl.get()), 1);
        Bytes again = client.step();
        EXPECT_EQ(decrypt(again).status, win32::SEC_I_RENEGOTIATE);
        win32::DeleteSecurityContext(&context_);
        haveContext_ = false;
        win32::FreeCredentialsHandle(&credentials_);
        haveCredentials_ = false;
    }
}

TEST_F(SspiControlTest, ARefusedRenegotiationAnswersTheWarningAndTheServerStaysUp) {
    acquireServer();
    auto ctx = clientContext(TLS1_2_VERSION);
    Client client(ctx.get());
    Alerts alerts;
    watchAlerts(client, alerts);
    requestRenegotiation(client);  // and the caller drops the request
    ASSERT_EQ(control({win32::SCHANNEL_ALERT, win32::TLS1_ALERT_WARNING, win32::TLS1_ALERT_NO_RENEGOTIATION}),
              win32::SEC_E_OK);
    const Step s = answer();
    ASSERT_EQ(s.status, win32::SEC_E_OK);
    ASSERT_FALSE(s.token.empty());
    EXPECT_EQ(s.token[0], 21);  // one alert record
    client.give(s.token);
    client.step();  // OpenSSL's client gives up on a refused renegotiation; it reads the warning first
    EXPECT_EQ(alerts, (Alerts{{1, 100}}));
    ERR_clear_error();
    // The server's side of the session goes on.
    win32::SecPkgContext_StreamSizes sizes{};
    EXPECT_EQ(win32::QueryContextAttributesA(&context_, win32::SECPKG_ATTR_STREAM_SIZES, &sizes),
              win32::SEC_E_OK);
    encrypt("still up");
    // Nothing more to answer.
    const Step none = answer();
    EXPECT_EQ(none.status, win32::SEC_E_UNSUPPORTED_FUNCTION);
}

TEST_F(SspiControlTest, ControlTokensTheLayerDoesNotOffer) {
    acquireServer();
    auto ctx = clientContext(TLS1_2_VERSION);
    Client client(ctx.get());
    ASSERT_TRUE(handshake(client));
    const struct {
        const char* name;
        std::vector<uint32_t> words;
        win32::SECURITY_STATUS status;
    } kCases[] = {
        {"fatal no_renegotiation", {2, 2, 100}, win32::SEC_E_UNSUPPORTED_FUNCTION},
        {"another warning", {2, 1, 90}, win32::SEC_E_UNSUPPORTED_FUNCTION},
        {"another token type", {3}, win32::SEC_E_UNSUPPORTED_FUNCTION},
        {"an alert without its words", {2, 1}, win32::SEC_E_INVALID_TOKEN},
        {"no word", {}, win32::SEC_E_INVALID_TOKEN},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(control(c.words), c.status);
    }
    win32::CtxtHandle none{12345, 0x43545854};
    win32::SecBufferDesc empty{win32::SECBUFFER_VERSION, 0, nullptr};
    EXPECT_EQ(win32::ApplyControlToken(&none, &empty), win32::SEC_E_INVALID_HANDLE);
    EXPECT_EQ(win32::ApplyControlToken(&context_, nullptr), win32::SEC_E_INVALID_PARAMETER);
    // None of them changed the session.
    expectRecordsBothWays(client, "unchanged");
}

TEST_F(SspiControlTest, ShutdownGivesTheCloseNotify) {
    const struct {
        const char* name;
        uint32_t protocols;
        int version;
    } kCases[] = {{"TLS 1.2", 4032, TLS1_2_VERSION}, {"TLS 1.3", 0x3C00, TLS1_3_VERSION}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        acquireServer(c.protocols);
        auto ctx = clientContext(c.version);
        Client client(ctx.get());
        ASSERT_TRUE(handshake(client));
        client.give(encrypt("last words"));
        ASSERT_EQ(control({win32::SCHANNEL_SHUTDOWN}), win32::SEC_E_OK);
        const Step s = answer();
        ASSERT_EQ(s.status, win32::SEC_E_OK);
        ASSERT_FALSE(s.token.empty());
        client.give(s.token);
        EXPECT_EQ(client.receive(), "last words");
        char byte = 0;
        EXPECT_EQ(SSL_read(client.ssl.get(), &byte, 1), 0);
        EXPECT_EQ(SSL_get_error(client.ssl.get(), 0), SSL_ERROR_ZERO_RETURN);
        // Nothing more goes out; the client's own close_notify still comes in.
        win32::SECURITY_STATUS status = 0;
        Bytes buffer(64);
        win32::SecBuffer b[4] = {{5, win32::SECBUFFER_STREAM_HEADER, buffer.data()},
                                 {1, win32::SECBUFFER_DATA, buffer.data() + 5},
                                 {17, win32::SECBUFFER_STREAM_TRAILER, buffer.data() + 6},
                                 {0, win32::SECBUFFER_EMPTY, nullptr}};
        win32::SecBufferDesc desc{win32::SECBUFFER_VERSION, 4, b};
        status = win32::EncryptMessage(&context_, 0, &desc, 0);
        EXPECT_EQ(status, win32::SEC_E_CONTEXT_EXPIRED);
        SSL_shutdown(client.ssl.get());
        Bytes close = client.take();
        EXPECT_EQ(decrypt(close).status, win32::SEC_I_CONTEXT_EXPIRED);
        win32::DeleteSecurityContext(&context_);
        haveContext_ = false;
        win32::FreeCredentialsHandle(&credentials_);
        haveCredentials_ = false;
    }
}

// The KeyUpdate messages a client received, by their request byte (0 asks for nothing, 1 for an answer).
void recordKeyUpdate(int written, int, int contentType, const void* bytes, size_t size, SSL*, void* arg) {
    const uint8_t* message = static_cast<const uint8_t*>(bytes);
    if (written || contentType != SSL3_RT_HANDSHAKE || size != 5 || message[0] != SSL3_MT_KEY_UPDATE) return;
    static_cast<std::vector<int>*>(arg)->push_back(message[4]);
}

TEST_F(SspiControlTest, KeyUpdatesOfTls13) {
    acquireServer(0x3000);
    auto ctx = clientContext(TLS1_3_VERSION);
    Client client(ctx.get());
    ASSERT_TRUE(handshake(client));
    std::vector<int> answers;
    SSL_set_msg_callback(client.ssl.get(), recordKeyUpdate);
    SSL_set_msg_callback_arg(client.ssl.get(), &answers);
    // The update of the client's keys comes in a record of its own, then its data under the new keys.
    const auto update = [&](int type, const std::string& text) {
        ASSERT_EQ(SSL_key_update(client.ssl.get(), type), 1);
        Bytes record = client.send(text);
        Decrypted d = decrypt(record);
        EXPECT_EQ(d.status, win32::SEC_E_OK);
        EXPECT_EQ(d.data, "");
        ASSERT_GT(d.extra, 0u);
        Bytes rest(record.end() - d.extra, record.end());
        d = decrypt(rest);
        EXPECT_EQ(d.status, win32::SEC_E_OK);
        EXPECT_EQ(d.data, text);
        EXPECT_EQ(d.extra, 0u);
    };
    // An update that asks for no answer gets none.
    update(SSL_KEY_UPDATE_NOT_REQUESTED, "after my key update");
    expectRecordsBothWays(client, "updated");
    EXPECT_TRUE(answers.empty());
    // One that asks for an answer: the server's next record carries the answer in front (a KeyUpdate record
    // of 27 bytes that asks for nothing), and the record behind it opens under the server's new keys.
    // Requests that come while the server sends nothing are answered together, by that one update, whatever
    // came between them; a later update that asks for nothing does not change what is owed.
    const struct {
        const char* name;
        std::vector<int> updates;
    } kCases[] = {
        {"one request", {SSL_KEY_UPDATE_REQUESTED}},
        {"two requests", {SSL_KEY_UPDATE_REQUESTED, SSL_KEY_UPDATE_REQUESTED}},
        {"three requests", {SSL_KEY_UPDATE_REQUESTED, SSL_KEY_UPDATE_REQUESTED, SSL_KEY_UPDATE_REQUESTED}},
        {"a request, then an update", {SSL_KEY_UPDATE_REQUESTED, SSL_KEY_UPDATE_NOT_REQUESTED}},
        {"an update between requests",
         {SSL_KEY_UPDATE_REQUESTED, SSL_KEY_UPDATE_NOT_REQUESTED, SSL_KEY_UPDATE_REQUESTED}},
        {"an update, then requests",
         {SSL_KEY_UPDATE_NOT_REQUESTED, SSL_KEY_UPDATE_REQUESTED, SSL_KEY_UPDATE_REQUESTED}},
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.name);
        answers.clear();
        for (size_t i = 0; i < k.updates.size(); ++i) update(k.updates[i], "update " + std::to_string(i));
        // The answer goes in the header buffer, in front of the data.
        sspiseal::Sealed sealed = sspiseal::seal(&context_, "answered");
        client.give(sealed.bytes);
        EXPECT_EQ(sealed.headerSize, 5u + 27u);
        EXPECT_EQ(client.receive(), "answered");
        EXPECT_EQ(answers, std::vector<int>{0});
        // Then records as before, both ways, with no answer again.
        client.give(encrypt("plain again"));
        EXPECT_EQ(client.receive(), "plain again");
        expectRecordsBothWays(client, "after the answer");
        EXPECT_EQ(answers.size(), 1u);
    }
    // However often the client asks while the server sends nothing, in records of their own or with data
    // between them, the session goes on and the server owes one answer: the stream sizes' trailer has room
    // for it, so the first record the server sends after a thousand requests is as large as after one.
    answers.clear();
    std::string received;
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(SSL_key_update(client.ssl.get(), SSL_KEY_UPDATE_REQUESTED), 1);
        ASSERT_EQ(SSL_do_handshake(client.ssl.get()), 1);
        Bytes record = client.take();
        if (i % 3 == 0) record = record + client.send(std::to_string(i) + ";");
        while (!record.empty()) {
            Decrypted d = decrypt(record);
            ASSERT_EQ(d.status, win32::SEC_E_OK) << "request " << i;
            received += d.data;
            record.erase(record.begin(), record.end() - d.extra);
        }
    }
    EXPECT_EQ(received.substr(0, 10), "0;3;6;9;12");
    const std::string full(16384, 'x');
    sspiseal::Sealed sealed = sspiseal::seal(&context_, full);
    EXPECT_EQ(sealed.headerSize, 5u + 27u);
    EXPECT_LE(sealed.bytes.size(), sealed.sizes.cbHeader + full.size() + sealed.sizes.cbTrailer);
    client.give(sealed.bytes);
    EXPECT_EQ(client.receive(), full);
    EXPECT_EQ(answers, std::vector<int>{0});
    expectRecordsBothWays(client, "after a thousand requests");
    EXPECT_EQ(answers.size(), 1u);
}

// The client's TLS 1.2 AES-128-GCM write key and salt, for records sealed as OpenSSL's client would have
// sealed them: OpenSSL's client never sends a warning alert of its own accord, nor data once it asked to
// renegotiate. Taken before a renegotiation replaces the client's random.
struct ClientKeys {
    uint8_t key[16];
    uint8_t salt[4];
};
ClientKeys clientKeys(SSL* client) {
    uint8_t master[48];
    const size_t masterSize = SSL_SESSION_get_master_key(SSL_get_session(client), master, sizeof master);
    Bytes seed(13 + 64);
    std::memcpy(seed.data(), "key expansion", 13);
    SSL_get_server_random(client, seed.data() + 13, 32);
    SSL_get_client_random(client, seed.data() + 45, 32);
    uint8_t block[40];  // client key, server key, client salt, server salt
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
    EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, master, masterSize),
                           OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, seed.data(), seed.size()),
                           OSSL_PARAM_construct_end()};
    EXPECT_EQ(EVP_KDF_derive(kctx, block, sizeof block, params), 1);
    EVP_KDF_CTX_free(kctx);
    EVP_KDF_free(kdf);
    ClientKeys keys;
    std::memcpy(keys.key, block, 16);
    std::memcpy(keys.salt, block + 32, 4);
    return keys;
}

// One record as the client's `sequence`th since its Finished (which was 0).
Bytes sealAsClient(const ClientKeys& keys, uint64_t sequence, uint8_t type, const Bytes& plain) {
    uint8_t explicitNonce[8], nonce[12], aad[13];
    for (int i = 0; i < 8; ++i) explicitNonce[i] = uint8_t(sequence >> (56 - 8 * i));
    std::memcpy(nonce, keys.salt, 4);
    std::memcpy(nonce + 4, explicitNonce, 8);
    std::memcpy(aad, explicitNonce, 8);
    aad[8] = type;
    aad[9] = 3;
    aad[10] = 3;
    aad[11] = uint8_t(plain.size() >> 8);
    aad[12] = uint8_t(plain.size());
    const size_t body = 8 + plain.size() + 16;
    Bytes record = {type, 3, 3, uint8_t(body >> 8), uint8_t(body)};
    record.insert(record.end(), explicitNonce, explicitNonce + 8);
    record.resize(5 + body);
    EVP_CIPHER_CTX* cctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_EncryptInit_ex(cctx, EVP_aes_128_gcm(), nullptr, keys.key, nonce);
    EVP_EncryptUpdate(cctx, nullptr, &n, aad, sizeof aad);
    EVP_EncryptUpdate(cctx, record.data() + 13, &n, plain.data(), int(plain.size()));
    EVP_EncryptFinal_ex(cctx, record.data() + 13 + n, &n);
    EVP_CIPHER_CTX_ctrl(cctx, EVP_CTRL_GCM_GET_TAG, 16, record.data() + 13 + plain.size());
    EVP_CIPHER_CTX_free(cctx);
    return record;
}

TEST_F(SspiControlTest, ARefusedRequestKeepsTheRecordStreamInStep) {
    // Refused through the control token after the caller dropped the request, or by moving on to the next
    // record without an answer: either way the client's next record (its sequence 2) opens.
    for (bool answered : {true, false}) {
        SCOPED_TRACE(answered);
        acquireServer();
        auto ctx = clientContext(TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256");
        Client client(ctx.get());
        ASSERT_TRUE(handshake(client));
        const ClientKeys keys = clientKeys(client.ssl.get());
        ASSERT_EQ(SSL_renegotiate(client.ssl.get()), 1);
        Bytes hello = client.step();
        Bytes next = sealAsClient(keys, 2, 23, {'o', 'k'});
        if (answered) {
            EXPECT_EQ(decrypt(hello).status, win32::SEC_I_RENEGOTIATE);
            ASSERT_EQ(control({win32::SCHANNEL_ALERT, 1, 100}), win32::SEC_E_OK);
            EXPECT_EQ(answer().status, win32::SEC_E_OK);
        } else {
            Bytes both = hello + next;
            const Decrypted d = decrypt(both);
            EXPECT_EQ(d.status, win32::SEC_I_RENEGOTIATE);
            EXPECT_EQ(d.extra, both.size());
        }
        const Decrypted d = decrypt(next);
        EXPECT_EQ(d.status, win32::SEC_E_OK);
        EXPECT_EQ(d.data, "ok");
        encrypt("still up");
        win32::DeleteSecurityContext(&context_);
        haveContext_ = false;
        win32::FreeCredentialsHandle(&credentials_);
        haveCredentials_ = false;
    }
}

TEST_F(SspiControlTest, AWarningAlertOpensToNoData) {
    acquireServer();
    auto ctx = clientContext(TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256");
    Client client(ctx.get());
    ASSERT_TRUE(handshake(client));
    // The client's Finished was its record 0; a user_canceled warning as records 1 and 2, then data as 3.
    const ClientKeys keys = clientKeys(client.ssl.get());
    Bytes stream = sealAsClient(keys, 1, 21, {1, 90}) + sealAsClient(keys, 2, 21, {1, 90});
    stream = stream + sealAsClient(keys, 3, 23, {'o', 'k'});
    for (const char* expected : {"", "", "ok"}) {
        const Decrypted d = decrypt(stream);
        EXPECT_EQ(d.status, win32::SEC_E_OK);
        EXPECT_EQ(d.data, expected);
        stream.erase(stream.begin(), stream.end() - d.extra);
    }
    EXPECT_TRUE(stream.empty());
    client.give(encrypt("and on"));
    EXPECT_EQ(client.receive(), "and on");
}

}  // namespace
