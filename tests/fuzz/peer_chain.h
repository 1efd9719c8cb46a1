#pragma once
// What the fuzz targets of a peer's certificate chain share: the input form, the trust of one input, and an
// OpenSSL end of a handshake that presents the input's chain.
//
// The input: byte 0 the target's options, bytes 1-4 SSLSecurityFlags (big-endian), then items, each a
// two-byte big-endian length and that many bytes (fewer when the input ends): with `withKey` first the key
// of the end certificate (DER, as d2i_AutoPrivateKey reads it), then the trusted root (DER, or nothing), the
// end certificate and the rest of the chain the peer sends (DER each).
//
// Nothing outside the input is trusted: the system's CA bundle is switched off and the run's own folder is
// VELMORA_HOME (run_fuzz.sh starts each target in a temporary folder), so the only trusted root is the
// input's, which trustOnly puts into the current user's "ROOT" store.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/win32/crypt.h"

namespace fuzzing {

struct PeerChainInput {
    uint8_t options = 0;
    uint32_t securityFlags = 0;
    std::string key;  // empty without `withKey`
    std::string trusted;
    std::string end;
    std::vector<std::string> chain;

    // False when the input is too short for the options and the flags, longer than 64 KB, or has more than 32
    // items.
    bool parse(const uint8_t* data, size_t size, bool withKey) {
        if (size < 5 || size > (1 << 16)) return false;
        options = data[0];
        securityFlags = uint32_t(data[1]) << 24 | uint32_t(data[2]) << 16 | uint32_t(data[3]) << 8 | data[4];
        std::vector<std::string> items;
        for (size_t at = 5; at + 2 <= size;) {
            const size_t n = std::min((size_t(data[at]) << 8) | data[at + 1], size - at - 2);
            items.emplace_back(reinterpret_cast<const char*>(data + at + 2), n);
            at += 2 + n;
            if (items.size() > 32) return false;
        }
        size_t next = 0;
        auto take = [&]() { return next < items.size() ? items[next++] : std::string(); };
        if (withKey) key = take();
        trusted = take();
        end = take();
        while (next < items.size()) chain.push_back(items[next++]);
        return true;
    }
    // The Config texts of the settings the input gives: SSLSecurityFlags (in hexadecimal, so that every bit
    // can be set), and SSLIncludeCertChain from bit 0 of the options.
    std::string securityFlagsSetting() const {
        char text[32];
        std::snprintf(text, sizeof text, "SSLSecurityFlags=0x%x", securityFlags);
        return text;
    }
    const char* includeCertChainSetting() const {
        return (options & 1) ? "SSLIncludeCertChain=True" : "SSLIncludeCertChain=False";
    }
};

// Once per target, at its first input: the run's folder as VELMORA_HOME, the system's CA bundle off, SIGPIPE
// ignored (OpenSSL writes to its sockets without MSG_NOSIGNAL).
inline void peerChainRunSetup() {
    static const bool done = [] {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) != nullptr) setenv("VELMORA_HOME", cwd, 1);
        win32::testing::setSystemTrustBundleEnabled(false);
        std::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)done;
}

// Makes `der` the one trusted certificate (none when empty or when it does not parse): the current user's
// "ROOT" store is emptied and given it. The store is written only when the root changes from the last input's
// (each write reaches the disk, and most inputs keep their root).
inline void trustOnly(const std::string& der) {
    static std::string* current = new std::string;
    if (der == *current) return;
    win32::HCERTSTORE root = win32::CertOpenStore(win32::CERT_STORE_PROV_SYSTEM_A, 0, 0,
                                                  win32::CERT_SYSTEM_STORE_CURRENT_USER, "ROOT");
    if (root == nullptr) std::abort();
    while (win32::PCCERT_CONTEXT held = win32::CertFindCertificateInStore(
               root, win32::X509_ASN_ENCODING, 0, win32::CERT_FIND_ANY, nullptr, nullptr)) {
        // A root that stays would be trusted by the inputs that follow.
        if (!win32::CertDeleteCertificateFromStore(held)) std::abort();
    }
    if (!der.empty())
        win32::CertAddEncodedCertificateToStore(root, win32::X509_ASN_ENCODING,
                                                reinterpret_cast<const uint8_t*>(der.data()),
                                                uint32_t(der.size()), win32::CERT_STORE_ADD_ALWAYS, nullptr);
    win32::CertCloseStore(root, 0);
    *current = der;
}

// The input's key, end certificate and chain as OpenSSL objects, for the peer's end of a handshake.
class PresentedChain {
  public:
    explicit PresentedChain(const PeerChainInput& input) {
        const auto* p = reinterpret_cast<const unsigned char*>(input.key.data());
        key_ = d2i_AutoPrivateKey(nullptr, &p, long(input.key.size()));
        end_ = certificate(input.end);
        for (const std::string& der : input.chain)
            if (X509* c = certificate(der)) chain_.push_back(c);
        ERR_clear_error();
    }
    ~PresentedChain() {
        EVP_PKEY_free(key_);
        X509_free(end_);
        for (X509* c : chain_) X509_free(c);
    }
    PresentedChain(const PresentedChain&) = delete;
    PresentedChain& operator=(const PresentedChain&) = delete;

    // Puts the end certificate, its key and the chain (what of it OpenSSL reads; in the input's order, never
    // completed from elsewhere) on `ssl`, whose security level drops to 0 so that weak keys and signatures
    // go out as given. False when the certificate or the key does not load or they do not belong together.
    bool presentOn(SSL* ssl) const {
        SSL_set_security_level(ssl, 0);
        SSL_set_mode(ssl, SSL_MODE_NO_AUTO_CHAIN);
        bool ok = end_ != nullptr && key_ != nullptr && SSL_use_certificate(ssl, end_) == 1 &&
                  SSL_use_PrivateKey(ssl, key_) == 1;
        for (size_t i = 0; ok && i < chain_.size(); ++i) SSL_add1_chain_cert(ssl, chain_[i]);
        ERR_clear_error();
        return ok;
    }

  private:
    static X509* certificate(const std::string& der) {
        const auto* p = reinterpret_cast<const unsigned char*>(der.data());
        return d2i_X509(nullptr, &p, long(der.size()));
    }

    EVP_PKEY* key_ = nullptr;
    X509* end_ = nullptr;
    std::vector<X509*> chain_;
};

}  // namespace fuzzing
