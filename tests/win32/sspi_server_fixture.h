#pragma once
// The server-context tests' fixture: the layer's server credentials from a PFX, a TLS client driven on
// OpenSSL's own library (an SSL object on memory buffers, never a call of the layer), and one-call helpers
// for AcceptSecurityContext, DecryptMessage and EncryptMessage.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/win32/sspi.h"
#include "platform/win32/sspi_handles.h"
#include "tests/win32/crypt_certs_fixture.h"
#include "tests/win32/openssl_memory_peer.h"
#include "tests/win32/sspi_seal.h"

namespace sspitest {

using namespace certtest;

inline constexpr uint32_t kRequest =
    win32::ASC_REQ_ALLOCATE_MEMORY | win32::ASC_REQ_STREAM | win32::ASC_REQ_EXTENDED_ERROR;

using ssltest::CtxFree;
using ssltest::SslFree;

// The test's TLS client.
struct Client : ssltest::MemoryPeer {
    Client(SSL_CTX* ctx, SSL_SESSION* session = nullptr) : MemoryPeer(ctx, false, session) {}
};

// One AcceptSecurityContext call's results.
struct Step {
    win32::SECURITY_STATUS status = 0;
    Bytes token;
    uint32_t extra = 0;  // length of SECBUFFER_EXTRA, 0 without one
    uint32_t attributes = 0;
};

class SspiServerTest : public CertTest {
  protected:
    void SetUp() override {
        win32::InitSecurityInterfaceA();
        leaf_ = makeCertificate("leaf", "/CN=collector.example", "rsa:2048");
        serveFromPfx(makePfx(leaf_, {}, "pw"));
        handles_ = win32::sspi::liveHandleCount();
    }
    void TearDown() override {
        win32::sspi::clearFailures();
        if (haveContext_) win32::DeleteSecurityContext(&context_);
        if (haveCredentials_) win32::FreeCredentialsHandle(&credentials_);
        EXPECT_EQ(win32::sspi::liveHandleCount(), handles_);
        if (keyed_) win32::CertFreeCertificateContext(keyed_);
        if (store_) win32::CertCloseStore(store_, 0);
    }

    // The first certificate of `pfx` (password "pw"), imported into a store of its own, becomes the one
    // acquireServer serves, in place of the one before.
    void serveFromPfx(const Bytes& pfx) {
        if (keyed_) win32::CertFreeCertificateContext(keyed_);
        if (store_) win32::CertCloseStore(store_, 0);
        keyed_ = nullptr;
        store_ = nullptr;
        importPfx(pfx, store_, keyed_);
    }

    void acquireServer(uint32_t protocols = 4032) {
        win32::SCHANNEL_CRED cred{};
        cred.dwVersion = win32::SCHANNEL_CRED_VERSION;
        cred.grbitEnabledProtocols = protocols;
        cred.cCreds = 1;
        cred.paCred = &keyed_;
        cred.dwFlags = win32::SCH_CRED_NO_DEFAULT_CREDS;
        ASSERT_EQ(win32::AcquireCredentialsHandleA(nullptr, win32::UNISP_NAME_A, win32::SECPKG_CRED_INBOUND,
                                                   nullptr, &cred, nullptr, nullptr, &credentials_, nullptr),
                  win32::SEC_E_OK);
        haveCredentials_ = true;
    }

    static std::unique_ptr<SSL_CTX, CtxFree> clientContext(int version, const char* ciphers = nullptr) {
        std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
        SSL_CTX_set_security_level(ctx.get(), 0);
        SSL_CTX_set_min_proto_version(ctx.get(), version);
        SSL_CTX_set_max_proto_version(ctx.get(), version);
        if (ciphers != nullptr) SSL_CTX_set_cipher_list(ctx.get(), ciphers);
        return ctx;
    }

    // One AcceptSecurityContext call on `input` (the context's first when none exists yet).
    Step accept(const Bytes& input, uint32_t request = kRequest) {
        Bytes copy = input;
        win32::SecBuffer in[2] = {{uint32_t(copy.size()), win32::SECBUFFER_TOKEN, copy.data()},
                                  {0, win32::SECBUFFER_EMPTY, nullptr}};
        win32::SecBuffer out[1] = {{0, win32::SECBUFFER_TOKEN, nullptr}};
        win32::SecBufferDesc inDesc{win32::SECBUFFER_VERSION, 2, in},
            outDesc{win32::SECBUFFER_VERSION, 1, out};
        Step step;
        win32::CtxtHandle next{};
        step.status = win32::AcceptSecurityContext(haveContext_ ? nullptr : &credentials_,
                                                   haveContext_ ? &context_ : nullptr, &inDesc, request, 0,
                                                   &next, &outDesc, &step.attributes, nullptr);
        if (!haveContext_ &&
            (step.status == win32::SEC_E_OK || step.status == win32::SEC_I_CONTINUE_NEEDED)) {
            context_ = next;
            haveContext_ = true;
        }
        const uint8_t* token = static_cast<const uint8_t*>(out[0].pvBuffer);
        if (token != nullptr) step.token.assign(token, token + out[0].cbBuffer);
        win32::FreeContextBuffer(out[0].pvBuffer);
        if (in[1].BufferType == win32::SECBUFFER_EXTRA) step.extra = in[1].cbBuffer;
        return step;
    }

    // Runs a handshake with `client` to the end; false when a side failed.
    bool handshake(Client& client, uint32_t request = kRequest) {
        Bytes toServer = client.step();
        for (int round = 0; round < 10; ++round) {
            const Step s = accept(toServer, request);
            if (s.status != win32::SEC_E_OK && s.status != win32::SEC_I_CONTINUE_NEEDED) {
                ADD_FAILURE() << std::hex << "status 0x" << uint32_t(s.status);
                return false;
            }
            EXPECT_EQ(s.extra, 0u);
            client.give(s.token);
            toServer = client.step();
            if (s.status == win32::SEC_E_OK) return client.done() && toServer.empty();
        }
        return false;
    }

    struct Decrypted {
        win32::SECURITY_STATUS status;
        std::string data;
        uint32_t extra;
    };
    // One DecryptMessage call over `record` (changed in place).
    Decrypted decrypt(Bytes& record) {
        win32::SecBuffer b[4] = {{uint32_t(record.size()), win32::SECBUFFER_DATA, record.data()},
                                 {0, win32::SECBUFFER_EMPTY, nullptr},
                                 {0, win32::SECBUFFER_EMPTY, nullptr},
                                 {0, win32::SECBUFFER_EMPTY, nullptr}};
        win32::SecBufferDesc desc{win32::SECBUFFER_VERSION, 4, b};
        Decrypted d{win32::DecryptMessage(&context_, &desc, 0, nullptr), {}, 0};
        for (const auto& x : b) {
            if (x.BufferType == win32::SECBUFFER_DATA && x.pvBuffer != nullptr)
                d.data.assign(static_cast<const char*>(x.pvBuffer), x.cbBuffer);
            if (x.BufferType == win32::SECBUFFER_EXTRA) {
                d.extra = x.cbBuffer;
                // EXTRA is the tail of the caller's buffer.
                EXPECT_EQ(static_cast<uint8_t*>(x.pvBuffer), record.data() + record.size() - x.cbBuffer);
            }
        }
        return d;
    }

    // EncryptMessage of `text` into one record laid out as the stream sizes say.
    Bytes encrypt(const std::string& text, win32::SECURITY_STATUS* status = nullptr) {
        sspiseal::Sealed sealed = sspiseal::seal(&context_, text);
        if (status != nullptr) *status = sealed.status;
        const Bytes& record = sealed.bytes;
        EXPECT_EQ(sealed.headerSize, sealed.sizes.cbHeader);
        EXPECT_LE(record.size(), sealed.sizes.cbHeader + text.size() + sealed.sizes.cbTrailer);
        // The record runs contiguously from the header's start and its own header says so.
        EXPECT_TRUE(record.size() >= 5 && record.size() == 5u + ((size_t(record[3]) << 8) | record[4]));
        return record;
    }

    Made leaf_;
    win32::HCERTSTORE store_ = nullptr;
    win32::PCCERT_CONTEXT keyed_ = nullptr;
    win32::CredHandle credentials_{};
    win32::CtxtHandle context_{};
    bool haveCredentials_ = false;
    bool haveContext_ = false;
    size_t handles_ = 0;
};

inline Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace sspitest
