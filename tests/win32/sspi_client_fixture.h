// Shared by the Schannel client tests: client credentials (optionally with a certificate from a PFX), one
// InitializeSecurityContextA step with its results, and EncryptMessage / DecryptMessage over the context.
// The servers the layer talks to are never the layer: OpenSSL driven by the test, or real server programs.
#pragma once

#include <openssl/ssl.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/win32/sspi.h"
#include "platform/win32/sspi_handles.h"
#include "tests/win32/crypt_certs_fixture.h"
#include "tests/win32/sspi_seal.h"

namespace sspiclient {

using certtest::Bytes;

// The requests of every client call of the TLS channel.
constexpr uint32_t kRequest = 0xC11C;

inline Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One InitializeSecurityContextA call's results.
struct Step {
    win32::SECURITY_STATUS status = 0;
    Bytes token;
    uint32_t extra = 0;  // length of SECBUFFER_EXTRA, 0 without one
    uint32_t attributes = 0;
};

struct Decrypted {
    win32::SECURITY_STATUS status;
    std::string data;
    uint32_t extra;
};

class SspiClientTest : public certtest::CertTest {
  protected:
    void SetUp() override {
        win32::InitSecurityInterfaceA();
        handles_ = win32::sspi::liveHandleCount();
    }
    void TearDown() override {
        win32::sspi::clearFailures();
        if (haveContext_) win32::DeleteSecurityContext(&context_);
        if (haveCredentials_) win32::FreeCredentialsHandle(&credentials_);
        EXPECT_EQ(win32::sspi::liveHandleCount(), handles_);
        if (clientCert_) win32::CertFreeCertificateContext(clientCert_);
        if (clientStore_) win32::CertCloseStore(clientStore_, 0);
    }

    // Outbound credentials; `flags` as the channel gives them unless a test says otherwise.
    win32::SECURITY_STATUS acquireClient(uint32_t protocols = 0,
                                         uint32_t flags = win32::SCH_CRED_MANUAL_CRED_VALIDATION |
                                                          win32::SCH_CRED_NO_DEFAULT_CREDS,
                                         uint32_t use = win32::SECPKG_CRED_OUTBOUND) {
        win32::SCHANNEL_CRED cred{};
        cred.dwVersion = win32::SCHANNEL_CRED_VERSION;
        cred.grbitEnabledProtocols = protocols;
        cred.dwFlags = flags;
        if (clientCert_ != nullptr) {
            cred.cCreds = 1;
            cred.paCred = &clientCert_;
        }
        const win32::SECURITY_STATUS status = win32::AcquireCredentialsHandleA(
            nullptr, win32::UNISP_NAME_A, use, nullptr, &cred, nullptr, nullptr, &credentials_, nullptr);
        haveCredentials_ = status == win32::SEC_E_OK;
        return status;
    }
    void releaseCredentials() {
        if (haveCredentials_) win32::FreeCredentialsHandle(&credentials_);
        haveCredentials_ = false;
    }
    void deleteContext() {
        if (haveContext_) win32::DeleteSecurityContext(&context_);
        haveContext_ = false;
    }

    // A client certificate with its key, imported from a PFX that `openssl pkcs12` made.
    void loadClientCertificate(const certtest::Made& made) {
        const Bytes pfx = makePfx(made, {}, "pw");
        ASSERT_FALSE(pfx.empty());
        win32::CRYPT_DATA_BLOB blob{uint32_t(pfx.size()), const_cast<uint8_t*>(pfx.data())};
        clientStore_ = win32::PFXImportCertStore(&blob, u"pw", 0);
        ASSERT_NE(clientStore_, nullptr);
        clientCert_ = win32::CertFindCertificateInStore(clientStore_, 0x10001, 0, win32::CERT_FIND_ANY,
                                                        nullptr, nullptr);
        ASSERT_NE(clientCert_, nullptr);
    }

    // One InitializeSecurityContextA call: the first (no input, `target`) while no context exists, else
    // one with `input` as TOKEN and an EMPTY second buffer, as the channel makes them.
    Step initialize(const Bytes& input, const char* target = "mail.example", uint32_t request = kRequest) {
        Bytes copy = input;
        win32::SecBuffer in[2] = {{uint32_t(copy.size()), win32::SECBUFFER_TOKEN, copy.data()},
                                  {0, win32::SECBUFFER_EMPTY, nullptr}};
        win32::SecBuffer out[1] = {{0, win32::SECBUFFER_TOKEN, nullptr}};
        win32::SecBufferDesc inDesc{win32::SECBUFFER_VERSION, 2, in},
            outDesc{win32::SECBUFFER_VERSION, 1, out};
        Step step;
        win32::CtxtHandle next{};
        if (haveContext_) {
            step.status =
                win32::InitializeSecurityContextA(&credentials_, &context_, nullptr, request, 0, 16, &inDesc,
                                                  0, &context_, &outDesc, &step.attributes, nullptr);
        } else {
            step.status =
                win32::InitializeSecurityContextA(&credentials_, nullptr, target, request, 0, 16, nullptr, 0,
                                                  &next, &outDesc, &step.attributes, nullptr);
            if (step.status == win32::SEC_E_OK || step.status == win32::SEC_I_CONTINUE_NEEDED) {
                context_ = next;
                haveContext_ = true;
            }
        }
        const uint8_t* token = static_cast<const uint8_t*>(out[0].pvBuffer);
        if (token != nullptr) step.token.assign(token, token + out[0].cbBuffer);
        win32::FreeContextBuffer(out[0].pvBuffer);
        if (in[1].BufferType == win32::SECBUFFER_EXTRA) step.extra = in[1].cbBuffer;
        return step;
    }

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
            if (x.BufferType == win32::SECBUFFER_EXTRA) d.extra = x.cbBuffer;
        }
        return d;
    }

    // EncryptMessage of `text` into one record laid out as the stream sizes say.
    Bytes encrypt(const std::string& text) { return sspiseal::seal(&context_, text).bytes; }

    // The context's channel bindings as "tls-server-end-point:" and the hash; empty with the status on
    // failure.
    Bytes bindings(win32::SECURITY_STATUS* status = nullptr) {
        win32::SecPkgContext_Bindings b{};
        const win32::SECURITY_STATUS s =
            win32::QueryContextAttributesA(&context_, win32::SECPKG_ATTR_ENDPOINT_BINDINGS, &b);
        if (status != nullptr) *status = s;
        if (s != win32::SEC_E_OK) return {};
        const auto* block = reinterpret_cast<const uint8_t*>(b.Bindings);
        const win32::SEC_CHANNEL_BINDINGS& header = *b.Bindings;
        EXPECT_EQ(header.cbInitiatorLength, 0u);
        EXPECT_EQ(header.cbAcceptorLength, 0u);
        EXPECT_EQ(size_t(b.BindingsLength), header.dwApplicationDataOffset + header.cbApplicationDataLength);
        Bytes data(block + header.dwApplicationDataOffset,
                   block + header.dwApplicationDataOffset + header.cbApplicationDataLength);
        win32::FreeContextBuffer(b.Bindings);
        return data;
    }

    win32::HCERTSTORE clientStore_ = nullptr;
    win32::PCCERT_CONTEXT clientCert_ = nullptr;
    win32::CredHandle credentials_{};
    win32::CtxtHandle context_{};
    bool haveCredentials_ = false;
    bool haveContext_ = false;
    size_t handles_ = 0;
};

}  // namespace sspiclient
