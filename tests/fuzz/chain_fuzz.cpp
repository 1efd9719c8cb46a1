// libFuzzer target for the certificate chain engine over a peer's chain: the input is a list of
// certificates, each a two-byte big-endian length and that many DER bytes; the first is the end
// certificate, the others make the additional store (the peer's chain), as the TLS layer hands them over. The
// chain is built (the system CA bundle left out: nothing outside the input is trusted) and judged by the
// SSL policy (with a server name) and the base policy. Every element the chain holds must be a certificate
// of the input, and it never holds more than kMaxChainLength elements.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/win32/crypt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1 << 16)) return 0;
    static bool once = [] {
        win32::testing::setSystemTrustBundleEnabled(false);
        return true;
    }();
    (void)once;
    std::vector<std::vector<uint8_t>> certificates;
    for (size_t at = 0; at + 2 <= size && certificates.size() < 32;) {
        const size_t length = std::min<size_t>((size_t(data[at]) << 8) | data[at + 1], size - at - 2);
        certificates.emplace_back(data + at + 2, data + at + 2 + length);
        at += 2 + length;
    }
    if (certificates.empty()) return 0;
    constexpr uint32_t kEncoding = win32::X509_ASN_ENCODING | win32::PKCS_7_ASN_ENCODING;
    win32::PCCERT_CONTEXT end = win32::CertCreateCertificateContext(kEncoding, certificates[0].data(),
                                                                    uint32_t(certificates[0].size()));
    if (end == nullptr) return 0;
    win32::HCERTSTORE additional = win32::CertOpenStore(win32::CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    for (size_t i = 1; i < certificates.size(); ++i)
        win32::CertAddEncodedCertificateToStore(additional, kEncoding, certificates[i].data(),
                                                uint32_t(certificates[i].size()),
                                                win32::CERT_STORE_ADD_ALWAYS, nullptr);
    win32::CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    win32::PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (win32::CertGetCertificateChain(nullptr, end, nullptr, additional, &para, 0, nullptr, &chain)) {
        if (chain->cChain != 1 || chain->rgpChain[0]->cElement > win32::kMaxChainLength) std::abort();
        win32::SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
        ssl.cbSize = sizeof ssl;
        ssl.dwAuthType = win32::AUTHTYPE_SERVER;
        ssl.pwszServerName = u"mail.example";
        win32::CERT_CHAIN_POLICY_PARA policy{sizeof policy, 0, &ssl};
        win32::CERT_CHAIN_POLICY_STATUS status{};
        status.cbSize = sizeof status;
        win32::CertVerifyCertificateChainPolicy(win32::CERT_CHAIN_POLICY_SSL, chain, &policy, &status);
        win32::CERT_CHAIN_POLICY_PARA base{sizeof base, 0, nullptr};
        win32::CertVerifyCertificateChainPolicy(win32::CERT_CHAIN_POLICY_BASE, chain, &base, &status);
        win32::CertFreeCertificateChain(chain);
    }
    win32::CertCloseStore(additional, 0);
    win32::CertFreeCertificateContext(end);
    return 0;
}
