// Shared by the certificate-store and PEM tests of the component library: a private VELMORA_HOME and tools
// folder per test (from the Windows layer's certificate fixture), the IPDaemonS module started for the test,
// an owner core carrying a certificate selection, and fixtures made by OpenSSL (the `openssl` command, and
// its PKCS #12 writer where the command cannot give the bag order a test needs).
#pragma once

#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "components/net/socket_base.h"
#include "components/runtime/module.h"
#include "components/security/cert_store.h"
#include "tests/win32/crypt_certs_fixture.h"

namespace securitytest {

using namespace certtest;
using dorvane::components::CertSelection;
using dorvane::components::CertStore;
using dorvane::components::ComponentKind;
using dorvane::components::SocketBase;

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using Cert = std::unique_ptr<X509, X509Free>;

inline Cert parse(const Bytes& der) {
    const unsigned char* p = der.data();
    return Cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

inline Bytes derOf(PKCS12* p12) {
    Bytes out;
    unsigned char* der = nullptr;
    const int length = p12 ? i2d_PKCS12(p12, &der) : 0;
    if (length > 0) out.assign(der, der + length);
    OPENSSL_free(der);
    return out;
}

inline Bytes bytesOf(win32::PCCERT_CONTEXT c) {
    return c ? Bytes(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded) : Bytes();
}

class SecurityCertTest : public CertTest {
  protected:
    void SetUp() override {
        dorvane::components::staticInit(module(), nullptr);
        owner_ = std::make_unique<SocketBase>();
        owner_->setModule(&module());
        ASSERT_EQ(owner_->enableCertSelection(), 0);
    }
    void TearDown() override {
        owner_.reset();  // releases the selection through the module's bindings
        dorvane::components::staticDestroy(module());
    }

    static dorvane::components::Module& module() {
        return dorvane::components::module(ComponentKind::IPDaemonS);
    }
    CertSelection& selection() { return *owner_->certSelection(); }
    std::string errorText() const { return owner_->lastErrorText(); }
    std::string subject() { return selection().requestedSubject.data(); }
    Bytes selected() { return bytesOf(selection().selected); }

    // Adds certificates to a system store of the user (or the machine), in order.
    void addToSystemStore(const char* name, bool machine, const std::vector<const Made*>& certificates) {
        const uint32_t side =
            machine ? win32::CERT_SYSTEM_STORE_LOCAL_MACHINE : win32::CERT_SYSTEM_STORE_CURRENT_USER;
        win32::HCERTSTORE store = openSystem(name, side);
        ASSERT_NE(store, nullptr);
        for (const Made* made : certificates)
            ASSERT_TRUE(win32::CertAddEncodedCertificateToStore(store, 1, made->der.data(),
                                                                static_cast<uint32_t>(made->der.size()),
                                                                win32::CERT_STORE_ADD_ALWAYS, nullptr));
        win32::CertCloseStore(store, 0);
    }

    // A PFX with the certificates in the given order; `keyed` (one of them, or null) gets its private key,
    // linked by a local key id. `password` null protects it with the null password.
    Bytes pfxInOrder(const std::vector<const Made*>& certificates, const Made* keyed, const char* password) {
        STACK_OF(PKCS12_SAFEBAG)* certBags = nullptr;
        STACK_OF(PKCS12_SAFEBAG)* keyBags = nullptr;
        for (const Made* made : certificates) {
            Cert cert = parse(made->der);
            PKCS12_SAFEBAG* bag = PKCS12_add_cert(&certBags, cert.get());
            if (made == keyed) {
                unsigned char id[EVP_MAX_MD_SIZE];
                unsigned int idLength = 0;
                X509_digest(cert.get(), EVP_sha1(), id, &idLength);
                PKCS12_add_localkeyid(bag, id, static_cast<int>(idLength));
                Key key = readKey(made->keyPem);
                PKCS12_SAFEBAG* keyBag =
                    PKCS12_add_key(&keyBags, key.get(), 0, PKCS12_DEFAULT_ITER, NID_aes_256_cbc, password);
                PKCS12_add_localkeyid(keyBag, id, static_cast<int>(idLength));
            }
        }
        STACK_OF(PKCS7)* safes = nullptr;
        PKCS12_add_safe(&safes, certBags, NID_aes_256_cbc, PKCS12_DEFAULT_ITER, password);
        if (keyBags) PKCS12_add_safe(&safes, keyBags, -1, 0, nullptr);
        PKCS12* p12 = PKCS12_add_safes(safes, 0);
        if (p12) PKCS12_set_mac(p12, password, -1, nullptr, 0, PKCS12_DEFAULT_ITER, nullptr);
        Bytes out = derOf(p12);
        PKCS12_free(p12);
        sk_PKCS7_pop_free(safes, PKCS7_free);
        sk_PKCS12_SAFEBAG_pop_free(certBags, PKCS12_SAFEBAG_free);
        sk_PKCS12_SAFEBAG_pop_free(keyBags, PKCS12_SAFEBAG_free);
        return out;
    }

    // `openssl crl2pkcs7 -nocrl` of the certificates, as DER.
    Bytes pkcs7Of(const std::vector<const Made*>& certificates) {
        std::vector<std::string> args = {"crl2pkcs7", "-nocrl", "-outform",
                                         "DER",       "-out",   file("bundle.p7b")};
        for (const Made* made : certificates) args.insert(args.end(), {"-certfile", made->certPem});
        if (openssl(args) != 0) return {};
        return readBytes(file("bundle.p7b"));
    }

    // The subject text the selection shows for a certificate.
    static std::string subjectTextOf(const Made& made) {
        win32::PCCERT_CONTEXT c =
            win32::CertCreateCertificateContext(1, made.der.data(), static_cast<uint32_t>(made.der.size()));
        char text[2000] = {};
        if (c) win32::CertNameToStrA(1, &c->pCertInfo->Subject, 0x20000003, text, sizeof text);
        win32::CertFreeCertificateContext(c);
        return text;
    }

    // Files of the key sets below the home (a key container written to disk shows here).
    std::vector<std::string> keyFiles() const {
        std::vector<std::string> out;
        for (const std::string& f : filesBelow(home()))
            if (f.find("/keys/") != std::string::npos) out.push_back(f);
        return out;
    }

    std::unique_ptr<SocketBase> owner_;
};

}  // namespace securitytest
