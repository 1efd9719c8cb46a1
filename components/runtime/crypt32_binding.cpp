#include "components/runtime/crypt32_binding.h"

namespace dorvane::components {

int32_t deleteAllCertificates(const Module* m, win32::HCERTSTORE store) noexcept {
    if (!store) return 1;
    constexpr uint32_t kEncoding = win32::X509_ASN_ENCODING | win32::PKCS_7_ASN_ENCODING;
    // Each search starts again at the first certificate, so a deletion that fails would find the same one
    // for ever: stop there.
    while (win32::PCCERT_CONTEXT certificate = callBoundFunction<Crypt32Fn::CertFindCertificateInStore>(
               m, store, kEncoding, 0u, win32::CERT_FIND_ANY, static_cast<const void*>(nullptr),
               static_cast<win32::PCCERT_CONTEXT>(nullptr))) {
        if (!m->crypt32[int32_t(Crypt32Fn::CertDeleteCertificateFromStore)]) {
            callBoundFunction<Crypt32Fn::CertFreeCertificateContext>(m, certificate);
            break;
        }
        // The deletion frees the context, also when it fails.
        if (!callBoundFunction<Crypt32Fn::CertDeleteCertificateFromStore>(m, certificate)) break;
    }
    callBoundFunction<Crypt32Fn::CertCloseStore>(m, store, 0u);
    return 1;
}

}  // namespace dorvane::components
