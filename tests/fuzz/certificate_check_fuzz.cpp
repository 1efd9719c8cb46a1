// libFuzzer target for the check of a certificate chain that a peer presents,
// TlsClient::verifyServerCertificate with the refusal's cause, on the chain engine the component binds at its
// start. The input's certificates come as the TLS layer hands a peer's chain over: the end certificate's
// context in a memory store that holds the rest of the chain; the check runs as the TLS client checks a mail
// server (with the name it expects) or as the TLS daemon checks a client (no name). Unlike the handshake
// targets (server_certificate_fuzz, client_certificate_fuzz) nothing has to prove a key, so any byte of a
// certificate may change, its key too. The input (peer_chain.h, without the key):
//   byte 0: bit 0 SSLIncludeCertChain; bit 1 the daemon's check of a client; else bits 2-3 the name the
//     client expects: "127.0.0.1", "mail.example", "MAIL.Example." or a text that is not UTF-8;
//   bytes 1-4 SSLSecurityFlags; then the trusted root (or nothing), the end certificate, the chain.
// The check must answer as it promises: 0 with "OK"; 274 or 275 with the error text as status; 285 with its
// status; else the policy's code, its "[0x...] " status and a cause that says why, and the certificate text
// in PEM armour. ASan and UBSan report any fault.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "components/runtime/module.h"
#include "components/security/tls_client.h"
#include "tests/fuzz/peer_chain.h"

using namespace dorvane::components;

namespace {

constexpr const char* kNames[] = {"127.0.0.1", "mail.example", "MAIL.Example.", "mail.\xc3\x28xample"};

SocketBase& owner() {
    static SocketBase* socket = [] {
        fuzzing::peerChainRunSetup();
        Module& m = module(ComponentKind::IPDaemonS);
        staticInit(m, nullptr);
        auto* s = new SocketBase;
        s->setModule(&m);
        if (s->enableTls() != 0) std::abort();
        return s;
    }();
    return *socket;
}

void require(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "certificate check: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzing::PeerChainInput input;
    if (!input.parse(data, size, false)) return 0;
    SocketBase& socket = owner();
    socket.tlsSettings().securityFlags = input.securityFlags;
    socket.tlsSettings().includeCertChain = (input.options & 1) != 0;
    const bool client = (input.options & 2) != 0;
    const char* host = client ? nullptr : kNames[(input.options >> 2) & 3];

    fuzzing::trustOnly(input.trusted);
    win32::HCERTSTORE store = win32::CertOpenStore(win32::CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    win32::PCCERT_CONTEXT end = nullptr;
    const auto add = [&](const std::string& der, win32::PCCERT_CONTEXT* added) {
        win32::CertAddEncodedCertificateToStore(
            store, win32::X509_ASN_ENCODING, reinterpret_cast<const uint8_t*>(der.data()),
            uint32_t(der.size()), win32::CERT_STORE_ADD_USE_EXISTING, added);
    };
    add(input.end, &end);
    for (const std::string& der : input.chain) add(der, nullptr);
    win32::CertCloseStore(store, 0);  // the end certificate's context keeps it
    if (end == nullptr) return 0;

    StringBuffer status, subject, issuer, text, cause;
    const int32_t result = TlsClient::verifyServerCertificate(socket, end, host, client ? 1 : 2, status,
                                                              subject, issuer, text, &cause);
    win32::CertFreeCertificateContext(end);
    switch (result) {
        case 0:
            require(std::strcmp(status.data(), "OK") == 0 && cause.isEmpty(), "a pass is not \"OK\"");
            break;
        case kCertificateChainFailed:
        case kCertificatePolicyFailed:
            require(std::strcmp(status.data(), socket.lastErrorText()) == 0, "the status is not the error");
            break;
        case kServerNameMismatch:
            require(!client && !status.isEmpty(), "a name refused without a name");
            break;
        default:
            require(result < 0 && status.startsWith("[0x"), "a refusal without its code");
            require(!cause.isEmpty(), "a refusal without a cause");
            break;
    }
    if (result == 0 || result < 0)
        require(text.startsWith("-----BEGIN CERTIFICATE-----"), "no certificate text");
    return 0;
}
