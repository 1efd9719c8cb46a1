// TlsClient::verifyServerCertificate on the bound chain engine, with a fixture PKI made by `openssl`: the
// result and status text per leaf, name and SSLSecurityFlags; the certificate text with and without
// SSLIncludeCertChain (each block as OpenSSL writes that certificate); a failing policy call (275), a status
// code without a text, and the chain freed on every path.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "components/runtime/crypt32_binding.h"
#include "components/security/tls_client.h"
#include "tests/components/security/cert_store_fixture.h"
#include "tests/support/test_pki.h"
#include "tests/support/trusted_root.h"

namespace {

using namespace securitytest;
using dorvane::components::Crypt32Fn;
using dorvane::components::ScopedCrypt32Slot;
using dorvane::components::StringBuffer;
using dorvane::components::TlsClient;

// Counts chain frees across one test. SetUp sets it back to zero, so each test's expected counts
// start from nothing.
int gFreed = 0;
// Fills the CertFreeCertificateChain slot. It counts each call and still frees the chain, so
// counting frees leaks nothing.
void countingFree(win32::PCCERT_CHAIN_CONTEXT chain) {
    ++gFreed;
    win32::CertFreeCertificateChain(chain);
}
// Fails the policy call with E_INVALIDARG as the last error. PolicyFailuresAndUnknownCodes expects
// this to turn into result 275 and the text "error 0x80070057".
bool failingPolicy(const char*, win32::PCCERT_CHAIN_CONTEXT, const win32::CERT_CHAIN_POLICY_PARA*,
                   win32::CERT_CHAIN_POLICY_STATUS*) {
    win32::SetLastError(win32::E_INVALIDARG);
    return false;
}
// Succeeds but puts a status code with no known text into dwError. The check returns that code as
// its result and writes "(unknown status code)" as the status.
bool oddPolicy(const char*, win32::PCCERT_CHAIN_CONTEXT, const win32::CERT_CHAIN_POLICY_PARA*,
               win32::CERT_CHAIN_POLICY_STATUS* status) {
    status->dwError = 0x800B0999;
    return true;
}

class CertificateCheckTest : public SecurityCertTest {
  protected:
    void SetUp() override {
        // The base SetUp runs first because the lines below use owner_ and pki_ state that it
        // prepares.
        SecurityCertTest::SetUp();
        ASSERT_EQ(owner_->enableTls(), 0);  // the TLS settings the checks read
        // The expected verdicts depend on this. A leaf under other_root, or one whose chain can't
        // reach the fixture root, is refused with 0x800B0109 or 0x800B010A.
        ASSERT_TRUE(velmora_test::trustOnlyFixtureRoot(pki_));
        // The reset comes after the base SetUp, so frees that happen during setup don't count.
        gFreed = 0;
    }
    void TearDown() override {
        // Contexts are freed before their stores are closed, since each context returned by peer
        // belongs to one of these stores.
        for (auto c : contexts_) win32::CertFreeCertificateContext(c);
        for (auto s : stores_) win32::CertCloseStore(s, 0);
        // Turns the system trust bundle back on after a test, so the next test starts from the
        // default trust.
        win32::testing::setSystemTrustBundleEnabled(true);
        SecurityCertTest::TearDown();
    }
    // The leaf as a peer presents it: a context of a store holding its chain.
    win32::PCCERT_CONTEXT peer(const std::string& leaf, const std::vector<std::string>& chain) {
        // Each call opens a new memory store. The store is kept in stores_ until TearDown, so the
        // returned context stays valid through the checks.
        win32::HCERTSTORE store = win32::CertOpenStore(win32::CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
        stores_.push_back(store);
        win32::PCCERT_CONTEXT context = nullptr;
        auto der = pki_.der(leaf);
        // The leaf goes in first, and only its context is returned. That context is the
        // certificate handed to verifyServerCertificate.
        win32::CertAddEncodedCertificateToStore(store, 1, der.data(), uint32_t(der.size()),
                                                win32::CERT_STORE_ADD_ALWAYS, &context);
        // The chain certificates are added only so the chain engine can find them. An empty chain,
        // as in the third row, leaves the leaf alone, and the intermediate is not found
        // (0x800B010A).
        for (const auto& name : chain) {
            der = pki_.der(name);
            win32::CertAddEncodedCertificateToStore(store, 1, der.data(), uint32_t(der.size()),
                                                    win32::CERT_STORE_ADD_ALWAYS, nullptr);
        }
        contexts_.push_back(context);
        return context;
    }
    // authType defaults to 2. In the rows, the "client" leaf reports wrong usage (0x800B0110) with
    // 2, while 1 with a null host gives OK.
    int32_t check(win32::PCCERT_CONTEXT certificate, const char* host, uint32_t authType = 2) {
        return TlsClient::verifyServerCertificate(*owner_, certificate, host, authType, status_, subject_,
                                                  issuer_, text_);
    }
    // OpenSSL's PEM of a fixture certificate with CR LF line ends.
    std::string pemOf(const std::string& name) {
        std::ifstream in(pki_.pem(name));
        // Reads the whole PEM file into one string.
        std::string text((std::istreambuf_iterator<char>(in)), {}), out;
        // Each LF becomes CR LF. For example, "A\nB\n" becomes "A\r\nB\r\n", which matches how the
        // check ends the certificate text.
        for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
        return out;
    }

    // dir_ is declared before pki_ because pki_'s initializer reads dir_.path(). Members are built
    // in declaration order, so swapping the two would hand pki_ a directory that doesn't exist
    // yet.
    velmora_test::TempDir dir_;
    velmora_test::TestPki pki_{dir_.path().string()};
    std::vector<win32::HCERTSTORE> stores_;
    std::vector<win32::PCCERT_CONTEXT> contexts_;
    // These buffers are reused by every check in a test. Each row compares them right after its
    // own call, which only works because every call rewrites them.
    StringBuffer status_, subject_, issuer_, text_;
};

// Shared by two rows: the leaf signed by a root that is not trusted, and the self-signed leaf.
const std::string kUntrusted =
    "[0x800b0109] A certification chain processed correctly but terminated in a root certificate not trusted "
    "by the trust provider.";

TEST_F(CertificateCheckTest, ResultsAndStatusTexts) {
    struct Row {
        const char* leaf;
        std::vector<std::string> chain;
        const char* host;
        uint32_t flags;
        uint32_t authType;
        int32_t result;
        std::string status;
    };
    // Each row gives the leaf, the certificates presented with it, the host, SSLSecurityFlags,
    // authType and the expected result and status. Per the rows, 0x10 lets the untrusted root
    // pass, 0x80000000 the wrong name and 0x1 the expired leaf. With 0x3f, the damaged signature
    // is still refused.
    const Row rows[] = {
        {"mail", {"inter"}, "mail.test", 0, 2, 0, "OK"},
        {"ip", {"inter"}, "127.0.0.1", 0, 2, 0, "OK"},
        {"mail",
         {},
         "mail.test",
         0,
         2,
         int32_t(0x800B010A),
         "[0x800b010a] A chain of certificates was not correctly created."},
        {"stranger", {"other_root"}, "mail.test", 0, 2, int32_t(0x800B0109), kUntrusted},
        {"stranger", {"other_root"}, "mail.test", 0x10, 2, 0, "OK"},
        {"self", {}, nullptr, 0, 1, int32_t(0x800B0109), kUntrusted},
        {"mail",
         {"inter"},
         "other.test",
         0,
         2,
         int32_t(0x800B010F),
         "[0x800b010f] The certificate's CN name does not match the passed value."},
        {"mail", {"inter"}, "other.test", 0x80000000u, 2, 0, "OK"},
        {"expired",
         {"inter"},
         "mail.test",
         0,
         2,
         int32_t(0x800B0101),
         "[0x800b0101] A required certificate is not within its validity period."},
        {"expired", {"inter"}, "mail.test", 0x1, 2, 0, "OK"},
        {"client",
         {"inter"},
         "client.test",
         0,
         2,
         int32_t(0x800B0110),
         "[0x800b0110] The certificate is not valid for the requested usage."},
        {"client", {"inter"}, nullptr, 0, 1, 0, "OK"},
        {"notca_leaf",
         {"notca"},
         "mail.test",
         0,
         2,
         int32_t(0x80096019),
         "[0x80096019] The certificate's basic constraints are invalid or missing."},
        {"damaged",
         {"inter"},
         "mail.test",
         0x3f,
         2,
         int32_t(0x80096004),
         "[0x80096004] The signature of the certificate cannot be verified."},
    };
    // This replacement lasts until the end of the test, so every row's free is counted.
    auto counting = ScopedCrypt32Slot::replace<Crypt32Fn::CertFreeCertificateChain>(module(), &countingFree);
    int checks = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.leaf) + " " + (row.host ? row.host : "-") + " " +
                     std::to_string(row.flags));
        // The flags live in owner_'s settings and are set before each check, so no row inherits a
        // previous row's flags.
        owner_->tlsSettings().securityFlags = row.flags;
        EXPECT_EQ(check(peer(row.leaf, row.chain), row.host, row.authType), row.result);
        EXPECT_EQ(std::string(status_.data()), row.status);
        // Without SSLIncludeCertChain, the text holds only the leaf's PEM, on refusals as well as
        // passes.
        EXPECT_EQ(std::string(text_.data()), pemOf(row.leaf));  // the certificate alone
        // Exactly one free per check, whatever the verdict. After the third row, gFreed must be 3.
        EXPECT_EQ(gFreed, ++checks);
    }
}

// Why a chain was refused, in words an administrator can act on: from the verdict and the certificate it
// names (its dates, names, key and signature), empty when the chain passes. The ignore flags skip a cause as
// they skip its verdict, so the next fault speaks.
TEST_F(CertificateCheckTest, RefusalCausesInWords) {
    struct Row {
        const char* leaf;
        std::vector<std::string> chain;
        const char* host;
        uint32_t flags;
        const char* cause;
    };
    // Flag 0x1 skips the expiry, so the expired leaf's name mismatch becomes the cause. Flag
    // 0x08000000 clears both the key-size and SHA-1 causes. The last row's cause is the status
    // text without its bracketed code and final period.
    const Row rows[] = {
        {"mail", {"inter"}, "mail.test", 0, ""},
        {"expired", {"inter"}, "mail.test", 0, "certificate expired on 2021-01-01"},
        {"expired", {"inter"}, "other.test", 0x1, "certificate is for mail.test"},
        {"mail", {"inter"}, "other.test", 0, "certificate is for mail.test"},
        {"ip", {"inter"}, "mail.test", 0, "certificate is for 127.0.0.1"},
        {"weak", {"inter"}, "127.0.0.1", 0, "key of 1024 bits refused"},
        {"weak", {"inter"}, "127.0.0.1", 0x08000000, ""},
        {"sha1", {"inter"}, "127.0.0.1", 0, "signature with SHA-1 refused"},
        {"sha1", {"inter"}, "127.0.0.1", 0x08000000, ""},
        {"stranger", {"other_root"}, "mail.test", 0, "certificate not issued by a trusted authority"},
        {"mail", {}, "mail.test", 0, "certificate not issued by a trusted authority"},
        {"client", {"inter"}, "client.test", 0, "The certificate is not valid for the requested usage"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.leaf) + " " + row.host + " " + std::to_string(row.flags));
        owner_->tlsSettings().securityFlags = row.flags;
        // A new buffer for each row, so an expected empty cause can't be met or broken by the
        // previous row's text.
        StringBuffer cause;
        // Only the cause is checked here. The result is whatever the flags leave, and it is not
        // compared.
        TlsClient::verifyServerCertificate(*owner_, peer(row.leaf, row.chain), row.host, 2, status_, subject_,
                                           issuer_, text_, &cause);
        EXPECT_EQ(std::string(cause.data()), row.cause);
    }
}

// The cause of a verdict on a key or signature names what the level refused: the digest of a signature its
// issuer made with RSASSA-PSS as of one made with PKCS #1 (PSS leaves SHA-1 out of its parameters, as its
// default), MD5 as SHA-1; a trusted root's own signature never counts, so a root with a small key and a SHA-1
// self-signature is refused for its key. Certificates signed with RSA come from an RSA intermediate under the
// fixture's root; the small root is trusted beside it.
TEST_F(CertificateCheckTest, RefusalCausesNameTheWeakDigestOrKey) {
    const std::string ca = "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n";
    // Written under dir_, where the openssl commands below name the files by bare name.
    std::ofstream(dir_.path() / "ca_rsa.ext") << ca;
    std::ofstream(dir_.path() / "leaf_rsa.ext")
        << "basicConstraints=CA:FALSE\nsubjectAltName=DNS:mail.test\n";
    // Each leaf gets a P-256 key and CN mail.test and lasts 30 days. `options` chooses the digest
    // and padding the issuer signs with.
    const auto leaf = [&](const std::string& name, const std::string& issuer, const std::string& options) {
        return pki_.run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
                        name + ".key -out " + name + ".csr -subj /CN=mail.test") &&
               pki_.run("openssl x509 -req " + options + " -in " + name + ".csr -CA " + issuer +
                        ".pem -CAkey " + issuer +
                        ".key -CAcreateserial -days 30 -extfile leaf_rsa.ext -out " + name + ".pem");
    };
    // The && chain stops at the first failing command. pki_.log() then shows which command failed.
    ASSERT_TRUE(
        pki_.run("openssl req -new -newkey rsa:2048 -nodes -keyout inter_rsa.key -out inter_rsa.csr -subj "
                 "'/CN=Velmora RSA Intermediate'") &&
        pki_.run("openssl x509 -req -in inter_rsa.csr -CA root.pem -CAkey root.key -CAcreateserial -days 30 "
                 "-extfile ca_rsa.ext -out inter_rsa.pem") &&
        leaf("pss_sha1", "inter_rsa", "-sha1 -sigopt rsa_padding_mode:pss") &&
        leaf("pss_sha256", "inter_rsa", "-sha256 -sigopt rsa_padding_mode:pss") &&
        leaf("md5", "inter_rsa", "-md5") &&
        pki_.run("openssl req -x509 -sha1 -newkey rsa:1024 -nodes -keyout root_small.key -out root_small.pem "
                 "-days 30 -subj '/CN=Velmora Small Root' -addext basicConstraints=critical,CA:TRUE -addext "
                 "keyUsage=critical,keyCertSign") &&
        leaf("under_small", "root_small", "-sha256"))
        << pki_.log();
    // Trusts root_small as well, so the under_small chain ends at a trusted root. It is then
    // refused for its key, not as untrusted.
    ASSERT_TRUE(velmora_test::trustOnlyFixtureRoot(pki_, "root_small"));
    struct Row {
        const char* leaf;
        std::vector<std::string> chain;
        const char* cause;
    };
    const Row rows[] = {
        {"pss_sha1", {"inter_rsa"}, "signature with SHA-1 refused"},
        {"pss_sha256", {"inter_rsa"}, ""},
        {"md5", {"inter_rsa"}, "signature with MD5 refused"},
        {"under_small", {"root_small"}, "key of 1024 bits in its chain refused"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.leaf);
        StringBuffer cause;
        const int32_t result = TlsClient::verifyServerCertificate(
            *owner_, peer(row.leaf, row.chain), "mail.test", 2, status_, subject_, issuer_, text_, &cause);
        // Every refusal here has the same result, 0x80094016, and only the cause tells them apart.
        // An empty cause means result 0; for example, pss_sha256 gives "" and so 0.
        EXPECT_EQ(result, *row.cause ? int32_t(0x80094016) : 0) << status_.data();
        EXPECT_EQ(std::string(cause.data()), row.cause);
    }
}

TEST_F(CertificateCheckTest, CertificateTextWithTheWholeChain) {
    // One context is reused for the first and last checks. Its store lives until TearDown.
    win32::PCCERT_CONTEXT leaf = peer("mail", {"inter"});
    owner_->tlsSettings().includeCertChain = true;
    EXPECT_EQ(check(leaf, "mail.test"), 0);
    // Each block already ends in CR LF, and one more CR LF separates blocks. The root block comes
    // from the chain the engine built, since the peer's store holds only mail and inter.
    EXPECT_EQ(std::string(text_.data()), pemOf("mail") + "\r\n" + pemOf("inter") + "\r\n" + pemOf("root"));
    EXPECT_EQ(std::string(subject_.data()), "CN=mail.test");
    EXPECT_EQ(std::string(issuer_.data()), "CN=Velmora Test Intermediate");
    // A refused chain still reports what it found.
    EXPECT_EQ(check(peer("stranger", {"other_root"}), "mail.test"), int32_t(0x800B0109));
    // The refused chain ends at other_root, and its text stops there too.
    EXPECT_EQ(std::string(text_.data()), pemOf("stranger") + "\r\n" + pemOf("other_root"));
    owner_->tlsSettings().includeCertChain = false;
    EXPECT_EQ(check(leaf, "mail.test"), 0);
    // Clearing the setting returns to the leaf alone, even for the same context.
    EXPECT_EQ(std::string(text_.data()), pemOf("mail"));
}

TEST_F(CertificateCheckTest, PolicyFailuresAndUnknownCodes) {
    win32::PCCERT_CONTEXT leaf = peer("mail", {"inter"});
    // The counting slot spans all three blocks, so gFreed must reach 1, 2 and 3 in turn.
    auto counting = ScopedCrypt32Slot::replace<Crypt32Fn::CertFreeCertificateChain>(module(), &countingFree);
    {
        // Each policy replacement is scoped by its braces and restored before the next block
        // starts.
        auto failing =
            ScopedCrypt32Slot::replace<Crypt32Fn::CertVerifyCertificateChainPolicy>(module(), &failingPolicy);
        // A failing policy call gives 275. The same text goes to the last error and the status,
        // and no certificate text is written. The chain is still freed.
        EXPECT_EQ(check(leaf, "mail.test"), 275);
        EXPECT_STREQ(owner_->lastErrorText(), "Can't verify certificate chain (error 0x80070057).");
        EXPECT_STREQ(status_.data(), "Can't verify certificate chain (error 0x80070057).");
        EXPECT_STREQ(text_.data(), "");
        EXPECT_EQ(gFreed, 1);
    }
    {
        auto odd =
            ScopedCrypt32Slot::replace<Crypt32Fn::CertVerifyCertificateChainPolicy>(module(), &oddPolicy);
        // The policy's dwError is returned as the result. Because the code has no text, the status
        // shows it in lowercase hex with "(unknown status code)".
        EXPECT_EQ(check(leaf, "mail.test"), int32_t(0x800B0999));
        EXPECT_STREQ(status_.data(), "[0x800b0999] (unknown status code)");
        EXPECT_EQ(gFreed, 2);
    }
    {
        // With the policy slot empty, the check still returns 275 with its own error code in the
        // text, and it still frees the chain.
        auto unbound = ScopedCrypt32Slot::empty(module(), Crypt32Fn::CertVerifyCertificateChainPolicy);
        EXPECT_EQ(check(leaf, "mail.test"), 275);
        EXPECT_STREQ(status_.data(), "Can't verify certificate chain (error 0x7f).");
        EXPECT_EQ(gFreed, 3);
    }
}

}  // namespace
