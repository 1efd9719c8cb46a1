// PEM key import: a PEM text holding a certificate, a key or both becomes a store (through the temporary key
// container and the internal PFX), the one-day placeholder for a key alone, the store kinds 6, 7, 11, 14 and
// 15 that reach it, and every failure path, after which no key container is left. OpenSSL (its command and
// its library) is the judge of the keys and certificates.
#include <openssl/core_names.h>
#include <openssl/param_build.h>

#include <regex>
#include <string>
#include <vector>

#include "cert_store_fixture.h"
#include "components/runtime/crypt32_binding.h"
#include "components/security/cert_files.h"
#include "components/security/key_der.h"
#include "components/security/pem_keys.h"
#include "platform/win32/clock.h"

namespace securitytest {
namespace {

using dorvane::components::Crypt32Fn;
using dorvane::components::exportPrivateKeyBlob;
using dorvane::components::importPemPrivateKey;
using dorvane::components::openCertificateFile;
using dorvane::components::openPemKeyFile;
using dorvane::components::placeholderSigningModulus;
using dorvane::components::rsaBlobToPkcs1;
using dorvane::components::ScopedCrypt32Slot;
using dorvane::components::StringBuffer;

constexpr int64_t kNow = 1796113800;  // 2026-12-01 08:30:00 UTC

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// The first certificate of a store (a new reference), or null.
win32::PCCERT_CONTEXT firstOf(win32::HCERTSTORE store) {
    return win32::CertFindCertificateInStore(store, 0x10001, 0, win32::CERT_FIND_ANY, nullptr, nullptr);
}

// Records the passwords of the internal PFX, then lets the export run.
std::vector<std::u16string> gPasswords;
bool recordingPemExport(win32::HCERTSTORE store, win32::CRYPT_DATA_BLOB* pfx, const char16_t* password,
                        uint32_t flags) {
    gPasswords.emplace_back(password ? password : u"(null)");
    return win32::PFXExportCertStore(store, pfx, password, flags);
}

// Records the container names of the key links, then lets the property be set.
std::vector<std::string> gContainers;
bool recordingLink(win32::PCCERT_CONTEXT context, uint32_t id, uint32_t flags, const void* data) {
    if (id == win32::CERT_KEY_PROV_INFO_PROP_ID && data)
        gContainers.push_back(
            win32::utf16ToUtf8(static_cast<const win32::CRYPT_KEY_PROV_INFO*>(data)->pwszContainerName));
    return win32::CertSetCertificateContextProperty(context, id, flags, data);
}

class PemImportTest : public SecurityCertTest {
  protected:
    void SetUp() override {
        SecurityCertTest::SetUp();
        leaf_ = makeCertificate("leaf", "/CN=leaf.example", "rsa:2048");
        // The key as "RSA PRIVATE KEY" and OpenSSL's PKCS #1 DER of it.
        ASSERT_EQ(openssl({"rsa", "-in", leaf_.keyPem, "-traditional", "-out", file("leaf.rsa")}), 0);
        ASSERT_EQ(openssl({"rsa", "-in", leaf_.keyPem, "-traditional", "-outform", "DER", "-out",
                           file("leaf.rsa.der")}),
                  0);
        certText_ = readFile(leaf_.certPem);
        keyText_ = readFile(file("leaf.rsa"));
    }

    // Key container files below the home (the key sets' lock files aside).
    std::vector<std::string> containerFiles() const {
        std::vector<std::string> out;
        for (const std::string& f : keyFiles())
            if (f.substr(f.rfind('/') + 1) != ".lock") out.push_back(f);
        return out;
    }

    win32::HCERTSTORE import(const std::string& text, const char* password = "") {
        owner_->clearError();
        CertStore stores(*owner_);
        return importPemPrivateKey(stores, *owner_, text.data(), int32_t(text.size()), password);
    }

    // The PKCS #1 DER of the exportable key linked to a certificate (empty when there is none).
    Bytes linkedKeyDer(win32::PCCERT_CONTEXT c) {
        StringBuffer blob;
        StringBuffer der;
        if (exportPrivateKeyBlob(&module(), c, blob) != 0) return {};
        if (rsaBlobToPkcs1(blob.data(), blob.length(), der) != 0) return {};
        return Bytes(der.bytes(), der.bytes() + der.length());
    }

    // The placeholder's checks: subject and issuer "CN=pem_cert", serial 1, exactly one day from the clock's
    // now, sha1WithRSAEncryption, and the public key of `keyPem`.
    void expectPlaceholderFor(const Bytes& der, const std::string& keyPem) {
        Cert cert = parse(der);
        ASSERT_TRUE(cert);
        char name[256] = {};
        X509_NAME_oneline(X509_get_subject_name(cert.get()), name, sizeof name);
        EXPECT_STREQ(name, "/CN=pem_cert");
        X509_NAME_oneline(X509_get_issuer_name(cert.get()), name, sizeof name);
        EXPECT_STREQ(name, "/CN=pem_cert");
        EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(cert.get())), 1);
        EXPECT_EQ(X509_get_version(cert.get()), 2);
        EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_sha1WithRSAEncryption);
        EXPECT_EQ(X509_get_ext_count(cert.get()), 0);
        int days = -1, seconds = -1;
        ASSERT_EQ(
            ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert.get()), X509_get0_notAfter(cert.get())),
            1);
        EXPECT_EQ(days, 1);
        EXPECT_EQ(seconds, 0);
        EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notBefore(cert.get()), time_t(kNow)), 0);
        Key key = readKey(keyPem);
        ASSERT_TRUE(key);
        EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(cert.get()), key.get()), 1);
        // Signed by this process's own signing key.
        StringBuffer modulus;
        ASSERT_EQ(placeholderSigningModulus(modulus), 0);
        EXPECT_EQ(modulus.length(), 256);
        std::unique_ptr<EVP_PKEY, PkeyFree> signer(publicRsa(modulus));
        ASSERT_TRUE(signer);
        EXPECT_EQ(X509_verify(cert.get(), signer.get()), 1);
    }

    static EVP_PKEY* publicRsa(const StringBuffer& modulus) {
        BIGNUM* n = BN_bin2bn(modulus.bytes(), modulus.length(), nullptr);
        BIGNUM* e = BN_new();
        BN_set_word(e, 65537);
        OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
        OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n);
        OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e);
        OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
        EVP_PKEY* key = nullptr;
        if (EVP_PKEY_fromdata_init(ctx) <= 0 ||
            EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) <= 0)
            key = nullptr;
        EVP_PKEY_CTX_free(ctx);
        OSSL_PARAM_free(params);
        OSSL_PARAM_BLD_free(build);
        BN_free(n);
        BN_free(e);
        return key;
    }

    win32::ManualClock clock_{kNow};
    win32::ScopedClock scopedClock_{clock_};
    Made leaf_;
    std::string certText_;
    std::string keyText_;
};

TEST_F(PemImportTest, CertificateWithItsKey) {
    for (const std::string& text : {certText_ + keyText_, "Bag Attributes\n" + keyText_ + "\n" + certText_}) {
        win32::HCERTSTORE store = import(text);
        ASSERT_NE(store, nullptr) << errorText();
        EXPECT_EQ(store, selection().temporaryStore);
        EXPECT_EQ(subject(), "*");
        EXPECT_EQ(storeContents(store), std::vector<Bytes>{leaf_.der});
        win32::PCCERT_CONTEXT first = firstOf(store);
        EXPECT_EQ(linkedKeyDer(first), readBytes(file("leaf.rsa.der")));
        win32::CertFreeCertificateContext(first);
        EXPECT_TRUE(containerFiles().empty());
    }
}

TEST_F(PemImportTest, KeyAloneGetsAOneDayPlaceholder) {
    win32::HCERTSTORE store = import(keyText_);
    ASSERT_NE(store, nullptr) << errorText();
    win32::PCCERT_CONTEXT first = firstOf(store);
    ASSERT_NE(first, nullptr);
    expectPlaceholderFor(bytesOf(first), leaf_.keyPem);
    EXPECT_EQ(linkedKeyDer(first), readBytes(file("leaf.rsa.der")));
    win32::CertFreeCertificateContext(first);
    EXPECT_TRUE(containerFiles().empty());

    // An encrypted DSA key: the placeholder carries the DSA public key and the key has spec 2.
    Made dsa = makeCertificate("dsa", "/CN=dsa.example", "dsa");
    ASSERT_EQ(
        openssl({"dsa", "-in", dsa.keyPem, "-aes128", "-passout", "pass:dsa pw", "-out", file("dsa.enc")}),
        0);
    store = import(readFile(file("dsa.enc")), "dsa pw");
    ASSERT_NE(store, nullptr) << errorText();
    first = firstOf(store);
    ASSERT_NE(first, nullptr);
    expectPlaceholderFor(bytesOf(first), dsa.keyPem);
    Link link;
    ASSERT_TRUE(keyLink(first, link));
    EXPECT_EQ(link.spec, 2u);
    win32::CertFreeCertificateContext(first);
    EXPECT_TRUE(containerFiles().empty());
}

TEST_F(PemImportTest, CertificateAloneAndNeither) {
    win32::HCERTSTORE store = import(certText_);
    ASSERT_NE(store, nullptr) << errorText();
    EXPECT_EQ(storeContents(store), std::vector<Bytes>{leaf_.der});
    win32::PCCERT_CONTEXT first = firstOf(store);
    bool linked = true;
    property(first, win32::CERT_KEY_PROV_INFO_PROP_ID, &linked);
    EXPECT_FALSE(linked);
    win32::CertFreeCertificateContext(first);

    struct Case {
        const char* name;
        std::string text;
        const char* password;
        const char* error;  // prefix
    };
    const Case cases[] = {
        {"neither", "just some text", "", "The certificate could not be decoded"},
        {"an empty text", "", "", "The certificate could not be decoded"},
        {"bytes that are no certificate",
         "-----BEGIN CERTIFICATE-----\nMAMCAQE=\n-----END CERTIFICATE-----\n" + keyText_, "",
         "The certificate could not be decoded (error 0x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(import(c.text, c.password), nullptr);
        EXPECT_EQ(errorText().rfind(c.error, 0), 0u) << errorText();
        EXPECT_EQ(selection().selected, nullptr);
        EXPECT_TRUE(containerFiles().empty());
    }
}

TEST_F(PemImportTest, EncryptedKeyNeedsItsPassword) {
    ASSERT_EQ(openssl({"rsa", "-in", leaf_.keyPem, "-traditional", "-des3", "-passout", "pass:k3y", "-out",
                       file("leaf.enc")}),
              0);
    const std::string text = certText_ + readFile(file("leaf.enc"));
    EXPECT_EQ(import(text, "not it"), nullptr);
    EXPECT_TRUE(containerFiles().empty());
    win32::HCERTSTORE store = import(text, "k3y");
    ASSERT_NE(store, nullptr) << errorText();
    win32::PCCERT_CONTEXT first = firstOf(store);
    EXPECT_EQ(linkedKeyDer(first), readBytes(file("leaf.rsa.der")));
    win32::CertFreeCertificateContext(first);
}

TEST_F(PemImportTest, FailuresLeaveNoContainer) {
    struct Case {
        const char* name;
        Crypt32Fn slot;
        std::string text;
        const char* error;
    };
    const Case cases[] = {
        {"key link", Crypt32Fn::CertSetCertificateContextProperty, certText_ + keyText_,
         "Can't set key provider info (error 0x7f)."},
        {"memory store", Crypt32Fn::CertAddCertificateContextToStore, certText_ + keyText_,
         "Can't add certificate to store (error 0x7f)."},
        {"PFX export", Crypt32Fn::PFXExportCertStore, certText_ + keyText_,
         "Can't export certificate (error 0x7f)."},
        {"placeholder public key", Crypt32Fn::CryptExportPublicKeyInfo, keyText_,
         "Can't export public key (error 0x7f)."},
        {"placeholder signature", Crypt32Fn::CryptSignAndEncodeCertificate, keyText_,
         "Can't encode certificate (error 0x7f)."},
        {"PFX import", Crypt32Fn::PFXImportCertStore, certText_ + keyText_, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            auto emptied = ScopedCrypt32Slot::empty(module(), c.slot);
            EXPECT_EQ(import(c.text), nullptr);
        }
        EXPECT_EQ(errorText(), c.error);
        EXPECT_EQ(selection().temporaryStore, nullptr);
        EXPECT_EQ(selection().selected, nullptr) << "a failed import selects nothing";
        EXPECT_TRUE(containerFiles().empty());
    }
    // A key that the provider refuses (p and q exchanged: the blob's CRT values no longer fit).
    Bytes der = readBytes(file("leaf.rsa.der"));
    der[der.size() - 1] ^= 0x01;  // the coefficient's last byte
    const std::string bad = "-----BEGIN RSA PRIVATE KEY-----\n" + [&] {
        StringBuffer b;
        b.appendBase64(der.data(), int32_t(der.size()), true, 64);
        return std::string(b.data(), size_t(b.length()));
    }() + "\n-----END RSA PRIVATE KEY-----\n";
    EXPECT_EQ(import(certText_ + bad), nullptr);
    EXPECT_EQ(errorText().rfind("Could not import key (error 0x", 0), 0u) << errorText();
    EXPECT_TRUE(containerFiles().empty());
}

TEST_F(PemImportTest, RoundTripsUseFreshPasswordsAndContainerNamesWithoutAddresses) {
    gPasswords.clear();
    gContainers.clear();
    const std::string text = certText_ + keyText_;
    {
        auto exports =
            ScopedCrypt32Slot::replace<Crypt32Fn::PFXExportCertStore>(module(), &recordingPemExport);
        auto links = ScopedCrypt32Slot::replace<Crypt32Fn::CertSetCertificateContextProperty>(module(),
                                                                                              &recordingLink);
        ASSERT_NE(import(text), nullptr) << errorText();
        ASSERT_NE(import(text), nullptr) << errorText();
    }
    ASSERT_EQ(gPasswords.size(), 2u);
    EXPECT_NE(gPasswords[0], gPasswords[1]);
    for (const auto& p : gPasswords) EXPECT_GE(p.size(), 32u);
    ASSERT_EQ(gContainers.size(), 2u);
    const std::string address = std::to_string(reinterpret_cast<uintptr_t>(text.data()));
    const std::regex shape("pem_key_([0-9]+)_([0-9]+)");
    for (const std::string& name : gContainers) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(name, m, shape)) << name;
        EXPECT_NE(m[2].str(), address);
    }
    EXPECT_NE(gContainers[0], gContainers[1]);
}

TEST_F(PemImportTest, EachProcessSignsPlaceholdersWithItsOwnKey) {
    // Two new processes each make their signing key; the moduli differ and are 2048 bits.
    std::vector<std::string> moduli;
    for (int i = 0; i < 2; ++i) {
        const std::string out = file("modulus" + std::to_string(i));
        const pid_t pid =
            velmora_test::spawn({"/proc/self/exe", "--gtest_filter=PemImportChild.WritesItsSigningModulus"},
                                {"VELMORA_PEM_MODULUS_OUT=" + out, "VELMORA_HOME=" + home().string()},
                                file("child.out"), file("child.err"));
        ASSERT_GT(pid, 0);
        ASSERT_EQ(velmora_test::waitExit(pid), 0) << readFile(file("child.out"));
        EXPECT_NE(readFile(file("child.out")).find("[  PASSED  ] 1 test"), std::string::npos);
        moduli.push_back(readFile(out));
    }
    ASSERT_EQ(moduli[0].size(), 256u);
    ASSERT_EQ(moduli[1].size(), 256u);
    EXPECT_NE(moduli[0], moduli[1]);
    EXPECT_NE(uint8_t(moduli[0][0]) & 0x80, 0) << "a full 2048-bit modulus";
}

// The child half of the test above.
TEST(PemImportChild, WritesItsSigningModulus) {
    const char* out = std::getenv("VELMORA_PEM_MODULUS_OUT");
    if (out == nullptr) GTEST_SKIP() << "run by EachProcessSignsPlaceholdersWithItsOwnKey";
    StringBuffer modulus;
    ASSERT_EQ(placeholderSigningModulus(modulus), 0);
    writeBytes(out, Bytes(modulus.bytes(), modulus.bytes() + modulus.length()));
}

TEST_F(PemImportTest, StoreKindsReachTheReaders) {
    writeBytes(file("both.pem"), Bytes(certText_.begin(), certText_.end()));
    {
        std::ofstream out(file("both.pem"), std::ios::app);
        out << keyText_;
    }
    ASSERT_EQ(openssl({"crl2pkcs7", "-nocrl", "-certfile", leaf_.certPem, "-outform", "DER", "-out",
                       file("leaf.p7b")}),
              0);
    const std::string both = certText_ + keyText_;
    struct Case {
        const char* name;
        std::string store;
        int32_t kind;
        bool keyed;
        const char* subject;  // the PEM kinds take their first certificate, whatever was asked for
    };
    const Case cases[] = {
        {"PEM key file", file("both.pem"), 6, true, "CN=someone else"},
        {"PEM key file (14)", file("both.pem"), 14, true, "CN=someone else"},
        {"PEM key bytes", both, 7, true, "CN=someone else"},
        {"PEM key bytes (15)", both, 15, true, "CN=someone else"},
        {"certificate file", file("leaf.p7b"), 11, false, "CN=leaf.example"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        selection().store.assign(c.store.data(), int32_t(c.store.size()));
        selection().kind = c.kind;
        selection().requestedSubject.assignString(c.subject);
        owner_->clearError();
        ASSERT_EQ(CertStore(*owner_).open(true), 0) << errorText();
        EXPECT_EQ(selected(), leaf_.der);
        EXPECT_EQ(linkedKeyDer(selection().selected).empty(), !c.keyed);
        EXPECT_TRUE(containerFiles().empty());
    }

    // Missing files: the reader's text and code, no store; the opener then reports its own failure.
    CertStore stores(*owner_);
    owner_->clearError();
    EXPECT_EQ(openPemKeyFile(stores, *owner_, file("missing.pem").c_str(), ""), nullptr);
    EXPECT_EQ(errorText(), "The certificate file could not be opened.");
    EXPECT_EQ(owner_->lastErrorCode(), 3);
    owner_->clearError();
    EXPECT_EQ(openCertificateFile(stores, *owner_, file("missing.p7b").c_str(), ""), nullptr);
    EXPECT_EQ(errorText(), "The certificate file could not be opened.");
    EXPECT_EQ(owner_->lastErrorCode(), 3);
    for (int32_t kind : {6, 11, 14}) {
        SCOPED_TRACE(kind);
        const std::string missing = file("missing.file");
        selection().store.assign(missing.data(), int32_t(missing.size()));
        selection().kind = kind;
        selection().requestedSubject.assignString("*");
        EXPECT_EQ(CertStore(*owner_).open(true), 271);
        EXPECT_EQ(errorText().rfind("The certificate store could not be opened (0x", 0), 0u) << errorText();
        EXPECT_EQ(selection().selected, nullptr);
    }
}

// Key forms that are known but not read are refused with a text that names them (not only the opener's
// code): PKCS #8 plain and encrypted, a traditional PEM key under AES-256-CBC and an encrypted PuTTY file of
// version 3. Each is offered with the certificate, as PEM key bytes.
TEST_F(PemImportTest, UnsupportedKeyFormsAreNamed) {
    const std::string passwordFile = file("pass.txt");
    std::ofstream(passwordFile) << "secret\n";
    ASSERT_EQ(openssl({"pkey", "-in", leaf_.keyPem, "-out", file("p8.pem")}), 0);
    ASSERT_EQ(
        openssl({"pkcs8", "-topk8", "-in", leaf_.keyPem, "-passout", "pass:secret", "-out", file("p8e.pem")}),
        0);
    ASSERT_EQ(openssl({"rsa", "-in", leaf_.keyPem, "-traditional", "-aes256", "-passout", "pass:secret",
                       "-out", file("aes256.pem")}),
              0);
    ASSERT_EQ(std::system(("puttygen " + file("leaf.rsa") + " -O private -o " + file("v3.ppk") +
                           " --ppk-param version=3 --new-passphrase " + passwordFile + " >/dev/null 2>&1")
                              .c_str()),
              0);
    struct Case {
        const char* file;
        bool withCertificate;
        const char* reason;
    };
    const Case cases[] = {
        {"p8.pem", true, "PKCS #8 private keys (BEGIN PRIVATE KEY) are not supported."},
        {"p8e.pem", true, "PKCS #8 encrypted private keys (BEGIN ENCRYPTED PRIVATE KEY) are not supported."},
        {"aes256.pem", true, "PEM keys encrypted with AES-256-CBC are not supported."},
        {"v3.ppk", false, "Encrypted PuTTY key files of version 3 are not supported."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string text = (c.withCertificate ? certText_ : "") + readFile(file(c.file));
        selection().store.assign(text.data(), int32_t(text.size()));
        selection().kind = 7;
        selection().password.assignString("secret");
        selection().requestedSubject.assignString("*");
        owner_->clearError();
        EXPECT_EQ(CertStore(*owner_).open(true), 271);
        EXPECT_EQ(errorText(), std::string("The certificate store could not be opened (0x32). ") + c.reason);
        EXPECT_EQ(selection().selected, nullptr);
        EXPECT_TRUE(containerFiles().empty());
    }
}

}  // namespace
}  // namespace securitytest
