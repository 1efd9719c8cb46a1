// The certificate manager's files and texts on its core, judged by OpenSSL: ReadCertificateFile of PEM and
// DER files, SignCSR of requests that `openssl req -new` writes (the result checked by `openssl verify`), and
// the PEM private key text (checked by `openssl rsa -check` and `openssl dsa`, and read back by the
// library's own key reader).
#include <cstring>
#include <memory>
#include <string>

#include "components/runtime/module.h"
#include "components/security/cert_mgr_core.h"
#include "components/security/key_der.h"
#include "components/security/pem_keys.h"
#include "platform/win32/clock.h"
#include "tests/components/security/cert_mgr_test_support.h"
#include "tests/win32/crypt_certs_fixture.h"

namespace {

using namespace certtest;
using dorvane::components::CertMgrCore;
using dorvane::components::ComponentKind;
using dorvane::components::Module;
using dorvane::components::StringBuffer;

using certmgrtest::kNow;

class CertMgrFilesTest : public CertTest {
  public:
    void SetUp() override {
        dorvane::components::staticInit(module(), nullptr);
        core_ = std::make_unique<CertMgrCore>();
        core_->setModule(&module());
        ASSERT_EQ(core_->initialise(), 0);
    }
    void TearDown() override {
        core_.reset();
        dorvane::components::staticDestroy(module());
    }
    static Module& module() { return dorvane::components::module(ComponentKind::CertMgr); }

    CertMgrCore& core() { return *core_; }
    std::string error() const { return core_->lastErrorText(); }
    Bytes selectedDer() {
        win32::PCCERT_CONTEXT c = core_->certSelection()->selected;
        return c ? Bytes(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded) : Bytes();
    }
    std::string writePem(const Bytes& der, const std::string& name) {
        writeBytes(file(name + ".der"), der);
        EXPECT_EQ(
            openssl({"x509", "-inform", "DER", "-in", file(name + ".der"), "-out", file(name + ".pem")}), 0);
        return file(name + ".pem");
    }
    // A self-signed CA made by the core, selected, with its key in a container.
    Bytes makeCa() {
        core().settings().usageFlags = 0x86;  // digital signature, certificate signing, CRL signing
        core().settings().customExtensions.setCount(1);
        core().settings().customExtensions.at(0)->critical = 1;
        core().settings().customExtensions.at(0)->oid.assignString("2.5.29.19");
        const uint8_t caTrue[] = {0x30, 0x03, 0x01, 0x01, 0xFF};
        core().settings().customExtensions.at(0)->value.assign(caTrue, sizeof caTrue);
        EXPECT_EQ(core().createCertificate("CN=Files CA", 1, true), 0) << error();
        core().resetCertificateState();
        return selectedDer();
    }

    win32::ManualClock clock_{kNow};
    win32::ScopedClock scopedClock_{clock_};
    std::unique_ptr<CertMgrCore> core_;
};

TEST_F(CertMgrFilesTest, ReadCertificateFile) {
    const Made made = makeCertificate("read", "/CN=read.example");
    core().settings().validityDays = 9;
    for (const std::string& path : {made.certPem, file("read.der")}) {
        SCOPED_TRACE(path);
        ASSERT_EQ(core().loadCertificateFile(path.c_str()), 0) << error();
        EXPECT_EQ(selectedDer(), made.der);
        EXPECT_EQ(core().settings().validityDays, 365) << "the creation settings are reset first";
    }

    EXPECT_EQ(core().loadCertificateFile(file("missing.pem").c_str()), 3);
    EXPECT_EQ(error(), "Can't open certificate file.");
    writeBytes(file("garbage.der"), Bytes{0x30, 0x03, 0x02, 0x01, 0x05, 0x99});
    EXPECT_EQ(core().loadCertificateFile(file("garbage.der").c_str()), 280);
    EXPECT_EQ(error().rfind("The certificate could not be decoded", 0), 0u) << error();
    EXPECT_TRUE(selectedDer().empty());
    // A folder opens but cannot be read.
    EXPECT_NE(core().loadCertificateFile(home().c_str()), 0);
    EXPECT_TRUE(error() == "Can't read from certificate file." || error() == "Can't open certificate file.")
        << error();
}

TEST_F(CertMgrFilesTest, SignCsrIssuesWhatOpensslVerifies) {
    const Bytes ca = makeCa();
    ASSERT_FALSE(ca.empty());
    const std::string caPem = writePem(ca, "ca");
    ASSERT_EQ(
        openssl({"req", "-new", "-newkey", "rsa:2048", "-nodes", "-subj", "/O=Velmora/CN=client.example",
                 "-keyout", file("client.key"), "-out", file("client.csr")}),
        0);
    ASSERT_EQ(openssl({"req", "-in", file("client.csr"), "-outform", "DER", "-out", file("client.csr.der")}),
              0);
    // The same request as "NEW CERTIFICATE REQUEST", as DER, and with text around it.
    std::string csr = readFile(file("client.csr"));
    std::string renamed = csr;
    for (const char* word : {"BEGIN ", "END "}) {
        const size_t at = renamed.find(std::string(word) + "CERTIFICATE REQUEST");
        ASSERT_NE(at, std::string::npos);
        renamed.insert(at + std::strlen(word), "NEW ");
    }
    const Bytes der = readBytes(file("client.csr.der"));
    const std::string forms[] = {csr, renamed, std::string(der.begin(), der.end()), "Request:\r\n" + csr};

    int32_t serial = 0x1234;
    for (const std::string& form : forms) {
        SCOPED_TRACE(serial);
        const char* text = nullptr;
        ASSERT_EQ(core().signCsr(form.data(), int32_t(form.size()), serial, &text), 0) << error();
        const std::string pem = text;
        ASSERT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----\r\n", 0), 0u) << pem;
        writeBytes(file("issued.pem"), Bytes(pem.begin(), pem.end()));
        ASSERT_EQ(openssl({"verify", "-auth_level", "0", "-attime", std::to_string(kNow + 60), "-CAfile",
                           caPem, file("issued.pem")}),
                  0);
        ASSERT_EQ(openssl({"x509", "-in", file("issued.pem"), "-noout", "-serial", "-subject", "-issuer"}),
                  0);
        char expected[32];
        std::snprintf(expected, sizeof expected, "serial=%04X", serial);
        EXPECT_NE(output().find(expected), std::string::npos) << output();
        EXPECT_NE(output().find("subject=O = Velmora, CN = client.example"), std::string::npos) << output();
        EXPECT_NE(output().find("issuer=CN = Files CA"), std::string::npos) << output();
        // The request's key is the certificate's.
        ASSERT_EQ(openssl({"x509", "-in", file("issued.pem"), "-noout", "-pubkey"}), 0);
        const std::string certKey = output();
        ASSERT_EQ(openssl({"pkey", "-in", file("client.key"), "-pubout"}), 0);
        EXPECT_EQ(certKey, output());
        ++serial;
    }

    const char* text = "unchanged";
    const std::string garbage =
        "-----BEGIN CERTIFICATE REQUEST-----\nMAMCAQE=\n-----END CERTIFICATE REQUEST-----\n";
    EXPECT_EQ(core().signCsr(garbage.data(), int32_t(garbage.size()), 1, &text), 280);
    EXPECT_EQ(error().rfind("The CSR could not be decoded (error 0x", 0), 0u) << error();
    EXPECT_STREQ(text, "");
    EXPECT_EQ(core().signCsr(nullptr, 0, 1, &text), 280);
    EXPECT_STREQ(text, "");

    core().reset();
    core().setStore("", 0);
    EXPECT_EQ(core().signCsr(csr.data(), int32_t(csr.size()), 1, &text), 281);
    EXPECT_EQ(error(), "Can't issue certificate: no (Issuer) Certificate selected.");
    EXPECT_STREQ(text, "");
}

TEST_F(CertMgrFilesTest, PrivateKeyTextIsReadBackByOpensslAndTheLibrary) {
    EXPECT_STREQ(core().privateKeyText(), "") << "nothing selected";

    struct Case {
        const char* name;
        const char* csp;
        int32_t keyType;
        const char* signature;
        const char* label;
        bool dss;
    };
    const Case cases[] = {
        {"RSA", "Microsoft Enhanced Cryptographic Provider v1.0", 1, "", "RSA PRIVATE KEY", false},
        {"DSA", "Microsoft Base DSS Cryptographic Provider", 2, "1.2.840.10040.4.3", "DSA PRIVATE KEY", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        core().settings().csp.assignString(c.csp);
        core().settings().keyType = c.keyType;
        core().settings().signatureAlgorithm.assignString(c.signature);
        ASSERT_EQ(core().createCertificate((std::string("CN=") + c.name + " key").c_str(), 5, true), 0)
            << error();
        const std::string pem = core().privateKeyText();
        ASSERT_EQ(pem.rfind(std::string("-----BEGIN ") + c.label + "-----\r\n", 0), 0u) << pem;
        writeBytes(file("key.pem"), Bytes(pem.begin(), pem.end()));
        if (c.dss) {
            ASSERT_EQ(openssl({"dsa", "-in", file("key.pem"), "-pubout"}), 0);
        } else {
            ASSERT_EQ(openssl({"rsa", "-check", "-noout", "-in", file("key.pem")}), 0);
            EXPECT_NE(output().find("RSA key ok"), std::string::npos) << output();
        }
        // OpenSSL sees the certificate's key.
        ASSERT_EQ(openssl({"pkey", "-in", file("key.pem"), "-pubout"}), 0);
        const std::string keyPublic = output();
        ASSERT_EQ(openssl({"x509", "-in", writePem(selectedDer(), "owner"), "-noout", "-pubkey"}), 0);
        EXPECT_EQ(output(), keyPublic);

        // The library reads its own text back into the same blob.
        StringBuffer blob;
        bool dss = !c.dss;
        ASSERT_EQ(
            dorvane::components::loadPemPrivateKey(core(), pem.data(), int32_t(pem.size()), "", blob, &dss),
            0);
        EXPECT_EQ(dss, c.dss);
        StringBuffer exported;
        ASSERT_EQ(
            dorvane::components::exportPrivateKeyBlob(&module(), core().certSelection()->selected, exported),
            0);
        StringBuffer fromText, fromExport;
        if (c.dss) {
            ASSERT_EQ(dorvane::components::dsaBlobToDer(blob.data(), blob.length(), fromText), 0);
            ASSERT_EQ(dorvane::components::dsaBlobToDer(exported.data(), exported.length(), fromExport), 0);
        } else {
            ASSERT_EQ(dorvane::components::rsaBlobToPkcs1(blob.data(), blob.length(), fromText), 0);
            ASSERT_EQ(dorvane::components::rsaBlobToPkcs1(exported.data(), exported.length(), fromExport), 0);
        }
        EXPECT_TRUE(fromText.equals(fromExport.data(), fromExport.length()));
    }

    // A certificate without a key gives no text.
    const Made loose = makeCertificate("loose", "/CN=loose.example");
    const std::string text = readFile(loose.certPem);
    core().setStore("", 0);
    ASSERT_EQ(core().setEncoded(text.data(), int32_t(text.size())), 0);
    ASSERT_FALSE(selectedDer().empty());
    EXPECT_STREQ(core().privateKeyText(), "");
}

}  // namespace
