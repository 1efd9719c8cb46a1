#pragma once
// A server identity made in memory for the Schannel programs that cannot run the `openssl` command (the
// fuzz target, the benchmark): a self-signed RSA certificate for "collector.example" with its key, as
// OpenSSL objects, and the layer's inbound credentials acquired from the same pair through a PFX import.
// TLS 1.2 client on memory buffers to drive a server with. Not thread-safe; one per program.
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <vector>

#include "platform/win32/crypt.h"
#include "platform/win32/sspi.h"

namespace sspitest {

struct Identity {
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    win32::HCERTSTORE store = nullptr;
    win32::PCCERT_CONTEXT keyed = nullptr;
    win32::CredHandle credentials{};
    bool ok = false;

    explicit Identity(uint32_t protocols = 4032, int bits = 2048) {
        key = EVP_RSA_gen(unsigned(bits));
        certificate = X509_new();
        if (key == nullptr || certificate == nullptr) return;
        X509_set_version(certificate, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
        X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
        X509_gmtime_adj(X509_getm_notAfter(certificate), 7 * 86400);
        X509_set_pubkey(certificate, key);
        X509_NAME* name = X509_get_subject_name(certificate);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("collector.example"), -1, -1, 0);
        X509_set_issuer_name(certificate, name);
        if (X509_sign(certificate, key, EVP_sha256()) == 0) return;

        PKCS12* p12 = PKCS12_create("pw", nullptr, key, certificate, nullptr, 0, 0, 0, 0, 0);
        if (p12 == nullptr) return;
        uint8_t* der = nullptr;
        const int size = i2d_PKCS12(p12, &der);
        PKCS12_free(p12);
        if (size <= 0) return;
        win32::CRYPT_DATA_BLOB blob{uint32_t(size), der};
        store = win32::PFXImportCertStore(&blob, u"pw", 0);
        OPENSSL_free(der);
        if (store == nullptr) return;
        keyed = win32::CertFindCertificateInStore(store, 0x10001, 0, win32::CERT_FIND_ANY, nullptr, nullptr);
        if (keyed == nullptr) return;
        win32::SCHANNEL_CRED cred{};
        cred.dwVersion = win32::SCHANNEL_CRED_VERSION;
        cred.grbitEnabledProtocols = protocols;
        cred.cCreds = 1;
        cred.paCred = &keyed;
        cred.dwFlags = win32::SCH_CRED_NO_DEFAULT_CREDS;
        ok = win32::AcquireCredentialsHandleA(nullptr, win32::UNISP_NAME_A, win32::SECPKG_CRED_INBOUND,
                                              nullptr, &cred, nullptr, nullptr, &credentials,
                                              nullptr) == win32::SEC_E_OK;
    }
    ~Identity() {
        if (ok) win32::FreeCredentialsHandle(&credentials);
        win32::CertFreeCertificateContext(keyed);
        if (store != nullptr) win32::CertCloseStore(store, 0);
        X509_free(certificate);
        EVP_PKEY_free(key);
    }
    Identity(const Identity&) = delete;
    Identity& operator=(const Identity&) = delete;
};

// A TLS client (or a bare server) on memory buffers: what it writes is taken with take(), what it should
// read is handed in with give().
struct MemoryPeer {
    SSL* ssl = nullptr;
    BIO* in = nullptr;
    BIO* out = nullptr;
    MemoryPeer(SSL_CTX* ctx, bool server) : ssl(SSL_new(ctx)) {
        in = BIO_new(BIO_s_mem());
        out = BIO_new(BIO_s_mem());
        BIO_set_mem_eof_return(in, -1);
        SSL_set_bio(ssl, in, out);
        if (server) {
            SSL_set_accept_state(ssl);
        } else {
            SSL_set_connect_state(ssl);
        }
    }
    ~MemoryPeer() { SSL_free(ssl); }
    MemoryPeer(const MemoryPeer&) = delete;
    MemoryPeer& operator=(const MemoryPeer&) = delete;
    std::vector<uint8_t> take() {
        std::vector<uint8_t> bytes(BIO_ctrl_pending(out));
        if (!bytes.empty()) BIO_read(out, bytes.data(), int(bytes.size()));
        return bytes;
    }
    void give(const uint8_t* bytes, size_t size) {
        if (size != 0) BIO_write(in, bytes, int(size));
    }
};

// A TLS 1.2 client context limited to one suite (null: OpenSSL's default list).
inline SSL_CTX* tls12ClientContext(const char* suite) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    if (suite != nullptr) SSL_CTX_set_cipher_list(ctx, suite);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    return ctx;
}

// Runs the layer's server handshake against `client`; true with `context` made when both ends are done.
inline bool layerHandshake(Identity& identity, MemoryPeer& client, win32::CtxtHandle& context) {
    constexpr uint32_t kRequest =
        win32::ASC_REQ_ALLOCATE_MEMORY | win32::ASC_REQ_STREAM | win32::ASC_REQ_EXTENDED_ERROR;
    bool have = false;
    SSL_do_handshake(client.ssl);
    std::vector<uint8_t> toServer = client.take();
    for (int round = 0; round < 10; ++round) {
        win32::SecBuffer in[2] = {{uint32_t(toServer.size()), win32::SECBUFFER_TOKEN, toServer.data()},
                                  {0, win32::SECBUFFER_EMPTY, nullptr}};
        win32::SecBuffer out{0, win32::SECBUFFER_TOKEN, nullptr};
        win32::SecBufferDesc inDesc{win32::SECBUFFER_VERSION, 2, in},
            outDesc{win32::SECBUFFER_VERSION, 1, &out};
        uint32_t attributes = 0;
        const win32::SECURITY_STATUS status =
            win32::AcceptSecurityContext(have ? nullptr : &identity.credentials, have ? &context : nullptr,
                                         &inDesc, kRequest, 16, &context, &outDesc, &attributes, nullptr);
        if (status != win32::SEC_E_OK && status != win32::SEC_I_CONTINUE_NEEDED) {
            if (have) win32::DeleteSecurityContext(&context);
            return false;
        }
        have = true;
        client.give(static_cast<const uint8_t*>(out.pvBuffer), out.cbBuffer);
        win32::FreeContextBuffer(out.pvBuffer);
        SSL_do_handshake(client.ssl);
        toServer = client.take();
        if (status == win32::SEC_E_OK) return SSL_is_init_finished(client.ssl) == 1;
    }
    return false;
}

}  // namespace sspitest
