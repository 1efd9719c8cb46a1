// libFuzzer target for PFX import (the listener's certificate file, the certificate manager's imports): the
// input is the PFX, imported with the password "fuzz" (the seeds' password) and with none. The corpus holds
// files without a MAC and with unencrypted bags too, so that mutations reach the bags behind the MAC check.
// Every certificate of an imported store is enumerated and its key container looked up.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "platform/win32/crypt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1 << 16)) return 0;
    // An exact-size copy: any read outside the input is a crash under AddressSanitizer.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[size ? size : 1]);
    std::copy(data, data + size, exact.get());
    for (const char16_t* password : {u"fuzz", static_cast<const char16_t*>(nullptr)}) {
        win32::CRYPT_DATA_BLOB blob{uint32_t(size), exact.get()};
        win32::HCERTSTORE store = win32::PFXImportCertStore(&blob, password, 0);
        if (store == nullptr) continue;
        uint32_t count = 0;
        constexpr uint32_t kEncoding = win32::X509_ASN_ENCODING | win32::PKCS_7_ASN_ENCODING;
        for (win32::PCCERT_CONTEXT c = nullptr;
             (c = win32::CertFindCertificateInStore(store, kEncoding, 0, win32::CERT_FIND_ANY, nullptr,
                                                    c));) {
            uint32_t length = 0;
            win32::CertGetCertificateContextProperty(c, win32::CERT_KEY_PROV_INFO_PROP_ID, nullptr, &length);
            if (++count > 4096) std::abort();
        }
        win32::CertCloseStore(store, 0);
    }
    return 0;
}
