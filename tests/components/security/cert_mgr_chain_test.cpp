// ListCertificateChain on the bound chain engine, through the program-side CertMgr wrapper: a fixture PKI
// made by `openssl` (the root in the user's "ROOT" store, the intermediate in "CA"), one line and one
// CertChain per element with the chain's status, each element's names, serial and PEM as OpenSSL reads the
// same certificate; a partial chain; and no selection.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "components/api/certmgr.h"
#include "tests/support/test_pki.h"
#include "tests/win32/crypt_certs_fixture.h"

namespace {

using dorvane::components::api::CertMgr;
using dorvane::components::api::CertMgrCertChainEventParams;

class ChainListingMgr : public CertMgr {
  public:
    struct Element {
        std::string pem, subject, issuer, serial;
        int32_t status, info;
    };
    int32_t FireCertChain(CertMgrCertChainEventParams* e) override {
        elements.push_back({std::string(e->CertEncoded, size_t(e->lenCertEncoded)), e->CertSubject,
                            e->CertIssuer, e->CertSerialNumber, e->TrustStatus, e->TrustInfo});
        return 0;
    }
    std::vector<Element> elements;
};

class CertMgrChainTest : public certtest::CertTest {
  protected:
    void SetUp() override {
        win32::testing::setSystemTrustBundleEnabled(false);
        ASSERT_EQ(_QuillnetSSL_CertMgr_StaticInit(nullptr), 0);
        ASSERT_TRUE(pki_.ok()) << pki_.log();
        addTo("ROOT", "root");
        addTo("CA", "inter");
    }
    void TearDown() override {
        _QuillnetSSL_CertMgr_StaticDestroy();
        win32::testing::setSystemTrustBundleEnabled(true);
    }
    void addTo(const char* store, const std::string& name) {
        win32::HCERTSTORE s = win32::CertOpenStore(win32::CERT_STORE_PROV_SYSTEM_A, 0, 0,
                                                   win32::CERT_SYSTEM_STORE_CURRENT_USER, store);
        ASSERT_NE(s, nullptr);
        const auto der = pki_.der(name);
        ASSERT_TRUE(win32::CertAddEncodedCertificateToStore(s, 1, der.data(), uint32_t(der.size()),
                                                            win32::CERT_STORE_ADD_NEW, nullptr));
        win32::CertCloseStore(s, 0);
    }
    // OpenSSL's view of a fixture certificate: its serial in lower-case hex and its PEM body.
    std::string serialOf(const std::string& name) {
        pki_.run("(openssl x509 -in " + pki_.pem(name) + " -noout -serial > serial.txt)");
        std::string text = certtest::readFile(dir_.file("serial.txt"));
        text = text.substr(text.find('=') + 1);
        text.erase(text.find_last_not_of("\r\n") + 1);
        std::transform(text.begin(), text.end(), text.begin(), [](char c) { return char(std::tolower(c)); });
        // The serial text keeps the DER integer's sign byte; OpenSSL prints the magnitude alone.
        if (!text.empty() && text[0] >= '8') text.insert(0, "00");
        return text;
    }
    static std::string body(const std::string& pem) {
        std::string out;
        for (char c : pem)
            if (c != '\r' && c != '\n') out += c;
        return out;
    }

    velmora_test::TempDir dir_;
    velmora_test::TestPki pki_{dir_.path().string()};
};

TEST_F(CertMgrChainTest, OneLineAndOneEventPerElement) {
    ChainListingMgr mgr;
    const char* list = nullptr;
    EXPECT_EQ(mgr.listCertificateChain(&list), 272);
    EXPECT_STREQ(mgr.lastError(), "A certificate must be specified prior to this operation.");

    const auto der = pki_.der("mail");
    ASSERT_EQ(mgr.setBytes(CertMgr::kCertEncoded, der.data(), int32_t(der.size())), 0) << mgr.lastError();
    ASSERT_EQ(mgr.listCertificateChain(&list), 0) << mgr.lastError();
    const std::string mailLine = "CN=mail.test\tCN=Velmora Test Intermediate\t" + serialOf("mail");
    const std::string interLine = "CN=Velmora Test Intermediate\tCN=Velmora Test Root\t" + serialOf("inter");
    const std::string rootLine = "CN=Velmora Test Root\tCN=Velmora Test Root\t" + serialOf("root");
    EXPECT_EQ(std::string(list),
              mailLine + "\t0x0\t0x9\r\n" + interLine + "\t0x0\t0x9\r\n" + rootLine + "\t0x0\t0x9\r\n");
    ASSERT_EQ(mgr.elements.size(), 3u);
    const char* names[] = {"mail", "inter", "root"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(body(mgr.elements[i].pem), body(certtest::readFile(pki_.pem(names[i])))) << i;
        EXPECT_EQ(mgr.elements[i].serial, serialOf(names[i]));
        EXPECT_EQ(mgr.elements[i].status, 0);
        EXPECT_EQ(mgr.elements[i].info, 0x9);
    }
    EXPECT_EQ(mgr.elements[0].subject, "CN=mail.test");
    EXPECT_EQ(mgr.elements[2].issuer, "CN=Velmora Test Root");

    // Under a root that is nowhere: the chain stops at the leaf, a partial chain.
    mgr.elements.clear();
    const auto stranger = pki_.der("stranger");
    ASSERT_EQ(mgr.setBytes(CertMgr::kCertEncoded, stranger.data(), int32_t(stranger.size())), 0);
    ASSERT_EQ(mgr.listCertificateChain(&list), 0) << mgr.lastError();
    EXPECT_EQ(std::string(list),
              "CN=mail.test\tCN=Velmora Other Root\t" + serialOf("stranger") + "\t0x10000\t0x0\r\n");
    ASSERT_EQ(mgr.elements.size(), 1u);
    EXPECT_EQ(mgr.elements[0].status, 0x10000);
}

}  // namespace
