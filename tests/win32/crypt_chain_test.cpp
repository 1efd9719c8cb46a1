// The chain engine and the SSL policy on a fixture PKI made by `openssl`, with `openssl verify` on the same
// files as the independent verifier: the verdict table with the ignore flags, the trust bits of the elements,
// peer chains in a bad shape (duplicates, strangers, wrong order, loops, too deep), empty trust, and the
// system CA bundle behind its seam.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "platform/win32/crypt.h"
#include "platform/win32/errors.h"
#include "tests/support/scoped_home.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_pki.h"

namespace {

using Bytes = std::vector<unsigned char>;

class ChainTest : public ::testing::Test {
  protected:
    void SetUp() override {
        win32::testing::setSystemTrustBundleEnabled(false);
        ASSERT_TRUE(pki_.ok()) << pki_.log();
    }
    void TearDown() override {
        for (win32::HCERTSTORE store : stores_) win32::CertCloseStore(store, 0);
        win32::testing::setSystemTrustBundleEnabled(true);
    }

    void trustRoot(const std::string& name) {
        win32::HCERTSTORE root = win32::CertOpenStore(win32::CERT_STORE_PROV_SYSTEM_A, 0, 0,
                                                      win32::CERT_SYSTEM_STORE_CURRENT_USER, "ROOT");
        ASSERT_NE(root, nullptr);
        const Bytes der = pki_.der(name);
        ASSERT_TRUE(win32::CertAddEncodedCertificateToStore(root, 1, der.data(), uint32_t(der.size()),
                                                            win32::CERT_STORE_ADD_NEW, nullptr));
        win32::CertCloseStore(root, 0);
    }

    // The leaf's context in a memory store holding the peer chain (the leaf first, then `others`).
    win32::PCCERT_CONTEXT peer(const std::string& leaf, const std::vector<std::string>& others) {
        win32::HCERTSTORE store = win32::CertOpenStore(win32::CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
        win32::PCCERT_CONTEXT context = nullptr;
        const Bytes der = pki_.der(leaf);
        win32::CertAddEncodedCertificateToStore(store, 1, der.data(), uint32_t(der.size()),
                                                win32::CERT_STORE_ADD_ALWAYS, &context);
        for (const auto& other : others) {
            const Bytes bytes = other.find('/') == std::string::npos ? pki_.der(other) : derOfFile(other);
            win32::CertAddEncodedCertificateToStore(store, 1, bytes.data(), uint32_t(bytes.size()),
                                                    win32::CERT_STORE_ADD_ALWAYS, nullptr);
        }
        stores_.push_back(store);  // open while the test runs: the chain reads the peer chain through it
        return context;
    }
    Bytes derOfFile(const std::string& pemPath) {
        pki_.run("openssl x509 -in " + pemPath + " -outform DER -out extra.der");
        FILE* f = std::fopen((dir_.file("extra.der")).c_str(), "rb");
        Bytes out;
        for (int c; f && (c = std::fgetc(f)) != EOF;) out.push_back(static_cast<unsigned char>(c));
        if (f) std::fclose(f);
        return out;
    }

    win32::PCCERT_CHAIN_CONTEXT chainOf(win32::PCCERT_CONTEXT context) {
        win32::CERT_CHAIN_PARA para{};
        para.cbSize = sizeof para;
        win32::PCCERT_CHAIN_CONTEXT chain = nullptr;
        EXPECT_TRUE(win32::CertGetCertificateChain(
            nullptr, context, nullptr, context ? context->hCertStore : nullptr, &para, 0, nullptr, &chain));
        return chain;
    }

    // The SSL policy's verdict on the leaf's chain.
    uint32_t verdict(win32::PCCERT_CONTEXT context, const char* name, uint32_t flags,
                     uint32_t authType = win32::AUTHTYPE_SERVER) {
        std::u16string wide;
        for (const char* p = name; p && *p; ++p) wide.push_back(char16_t(*p));
        return wideVerdict(context, name ? wide.c_str() : nullptr, flags, authType);
    }
    uint32_t wideVerdict(win32::PCCERT_CONTEXT context, const char16_t* name, uint32_t flags,
                         uint32_t authType = win32::AUTHTYPE_SERVER) {
        win32::PCCERT_CHAIN_CONTEXT chain = chainOf(context);
        if (!chain) return 1;
        win32::SSL_EXTRA_CERT_CHAIN_POLICY_PARA extra{sizeof extra, authType, 0, name};
        win32::CERT_CHAIN_POLICY_PARA para{sizeof para, flags, &extra};
        win32::CERT_CHAIN_POLICY_STATUS status{sizeof status, 0xdead, 0, 0, nullptr};
        const bool called =
            win32::CertVerifyCertificateChainPolicy(win32::CERT_CHAIN_POLICY_SSL, chain, &para, &status);
        win32::CertFreeCertificateChain(chain);
        EXPECT_TRUE(called);
        return status.dwError;
    }

    bool opensslAccepts(const std::string& leaf, const std::string& untrusted, const char* name,
                        uint32_t authType) {
        std::string command = "openssl verify -no-CApath -no-CAstore -CAfile " + pki_.pem("root");
        if (!untrusted.empty()) command += " -untrusted " + pki_.pem(untrusted);
        command += authType == win32::AUTHTYPE_CLIENT ? " -purpose sslclient" : " -purpose sslserver";
        if (name) {
            const std::string text = name;
            command += (text.find_first_not_of("0123456789.") == std::string::npos ? " -verify_ip '"
                                                                                   : " -verify_hostname '") +
                       text + "'";
        }
        return pki_.run(command + " " + pki_.pem(leaf));
    }

    std::vector<win32::HCERTSTORE> stores_;
    velmora_test::ScopedHome home_;
    velmora_test::TempDir dir_;
    velmora_test::TestPki pki_{dir_.path().string()};
};

constexpr uint32_t kTime = win32::CERT_CHAIN_POLICY_IGNORE_NOT_TIME_VALID_FLAG;
constexpr uint32_t kConstraints = win32::CERT_CHAIN_POLICY_IGNORE_INVALID_BASIC_CONSTRAINTS_FLAG;
constexpr uint32_t kUnknownCa = win32::CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG;
constexpr uint32_t kUsage = win32::CERT_CHAIN_POLICY_IGNORE_WRONG_USAGE_FLAG;

// One table over the fixture: each row's verdict, and for the rows without ignore flags the same accept or
// refuse from `openssl verify` on the same files.
TEST_F(ChainTest, SslPolicyVerdicts) {
    trustRoot("root");
    struct Row {
        const char* leaf;
        const char* untrusted;  // the peer chain beside the leaf
        const char* name;
        uint32_t flags;
        uint32_t authType;
        uint32_t expected;
        bool compare;  // openssl decides the same way
    };
    const uint32_t S = win32::AUTHTYPE_SERVER, C = win32::AUTHTYPE_CLIENT;
    const Row rows[] = {
        {"mail", "inter", "mail.test", 0, S, 0, true},
        {"mail", "inter", "MAIL.test.", 0, S, 0, false},
        {"mail", "inter", nullptr, 0, S, 0, true},
        {"mail", "", "mail.test", 0, S, win32::CERT_E_CHAINING, true},
        {"mail", "", "mail.test", kUnknownCa, S, 0, false},
        {"mail", "inter", "other.test", 0, S, win32::CERT_E_CN_NO_MATCH, true},
        {"mail", "inter", "other.test", 0x80000000u | kUnknownCa | kTime | kConstraints | kUsage, S,
         win32::CERT_E_CN_NO_MATCH, false},  // the policy itself never drops the name: the caller does
        {"wildsub", "inter", "mail.velmora.test", 0, S, 0, true},
        {"wildsub", "inter", "a.mail.velmora.test", 0, S, win32::CERT_E_CN_NO_MATCH, true},
        {"wildsub", "inter", "velmora.test", 0, S, win32::CERT_E_CN_NO_MATCH, true},
        // A wildcard over a single label: allowed here, where OpenSSL wants two labels after the star.
        {"wild", "inter", "mail.test", 0, S, 0, false},
        {"wild", "inter", "a.mail.test", 0, S, win32::CERT_E_CN_NO_MATCH, true},
        {"ip", "inter", "127.0.0.1", 0, S, 0, true},
        {"ip", "inter", "127.0.0.2", 0, S, win32::CERT_E_CN_NO_MATCH, true},
        {"ip", "inter", "localhost", 0, S, win32::CERT_E_CN_NO_MATCH, true},
        {"mail", "inter", "127.0.0.1", 0, S, win32::CERT_E_CN_NO_MATCH, true},
        {"expired", "inter", "mail.test", 0, S, win32::CERT_E_EXPIRED, true},
        {"expired", "inter", "mail.test", kTime, S, 0, false},
        {"client", "inter", "client.test", 0, S, win32::CERT_E_WRONG_USAGE, true},
        {"client", "inter", "client.test", kUsage, S, 0, false},
        {"client", "inter", nullptr, 0, C, 0, true},
        {"mail", "inter", nullptr, 0, C, 0, true},
        {"self", "", "mail.test", 0, S, win32::CERT_E_UNTRUSTEDROOT, true},
        {"self", "", "mail.test", kUnknownCa, S, 0, false},
        {"stranger", "other_root", "mail.test", 0, S, win32::CERT_E_UNTRUSTEDROOT, true},
        {"stranger", "other_root", "mail.test", kUnknownCa, S, 0, false},
        {"notca_leaf", "notca", "mail.test", 0, S, win32::TRUST_E_BASIC_CONSTRAINTS, true},
        {"notca_leaf", "notca", "mail.test", kConstraints, S, 0, false},
        {"damaged", "inter", "mail.test", 0, S, win32::TRUST_E_CERT_SIGNATURE, true},
        {"damaged", "inter", "mail.test", kUnknownCa | kTime | kConstraints | kUsage, S,
         win32::TRUST_E_CERT_SIGNATURE, false},
        // A key too small for the system's security level (`openssl verify` checks no key size by itself).
        {"weak", "inter", "127.0.0.1", 0, S, win32::CERTSRV_E_WEAK_SIGNATURE_OR_KEY, false},
        {"weak", "inter", "127.0.0.1", win32::CERT_CHAIN_POLICY_IGNORE_WEAK_SIGNATURE_FLAG, S, 0, true},
        // Signed with SHA-1, a digest too weak for the level (`openssl verify` checks no level by itself).
        {"sha1", "inter", "127.0.0.1", 0, S, win32::CERTSRV_E_WEAK_SIGNATURE_OR_KEY, false},
        {"sha1", "inter", "127.0.0.1", win32::CERT_CHAIN_POLICY_IGNORE_WEAK_SIGNATURE_FLAG, S, 0, true},
        {"sha1", "inter", "127.0.0.2", win32::CERT_CHAIN_POLICY_IGNORE_WEAK_SIGNATURE_FLAG, S,
         win32::CERT_E_CN_NO_MATCH, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.leaf) + " as " + (row.name ? row.name : "(no name)") + " flags " +
                     std::to_string(row.flags));
        std::vector<std::string> others;
        if (*row.untrusted) others.push_back(row.untrusted);
        win32::PCCERT_CONTEXT context = peer(row.leaf, others);
        ASSERT_NE(context, nullptr);
        EXPECT_EQ(verdict(context, row.name, row.flags, row.authType), row.expected);
        win32::CertFreeCertificateContext(context);
        if (row.compare) {
            EXPECT_EQ(opensslAccepts(row.leaf, row.untrusted, row.name, row.authType), row.expected == 0)
                << pki_.log();
        }
    }
}

// Chains crafted for the checks beyond basic constraints: name constraints (permitted and excluded DNS
// subtrees), an issuer whose key usage does not allow certificate signing, a leaf with a critical extension
// nobody knows, and a path longer than a CA's path length. For each: the trust bits of every element, the
// policy's verdict, and the same accept or refuse from `openssl verify` on the same files.
TEST_F(ChainTest, CraftedChainsAgreeWithOpenssl) {
    trustRoot("root");
    const std::string ca = "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n";
    const auto make = [&](const std::string& name, const std::string& subject, const std::string& issuer,
                          const std::string& extensions) {
        std::ofstream(dir_.file(name + ".ext")) << extensions;
        return pki_.run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
                        name + ".key -out " + name + ".csr -subj '" + subject + "'") &&
               pki_.run("openssl x509 -req -in " + name + ".csr -CA " + issuer + ".pem -CAkey " + issuer +
                        ".key -CAcreateserial -days 30 -extfile " + name + ".ext -out " + name + ".pem");
    };
    const std::string leafExt = "basicConstraints=CA:FALSE\nsubjectAltName=DNS:";
    ASSERT_TRUE(make("nc", "/CN=Permits good.test", "root",
                     ca + "nameConstraints=critical,permitted;DNS:good.test\n") &&
                make("nc_evil", "/CN=evil.other.test", "nc", leafExt + "evil.other.test\n") &&
                make("nc_good", "/CN=www.good.test", "nc", leafExt + "www.good.test\n") &&
                make("nc_cn", "/CN=evil.other.test", "nc", "basicConstraints=CA:FALSE\n") &&
                make("ex", "/CN=Excludes bad.test", "root",
                     ca + "nameConstraints=critical,excluded;DNS:bad.test\n") &&
                make("ex_bad", "/CN=www.bad.test", "ex", leafExt + "www.bad.test\n") &&
                make("nosign", "/CN=Cannot sign", "root",
                     "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,digitalSignature\n") &&
                make("nosign_leaf", "/CN=mail.test", "nosign", leafExt + "mail.test\n") &&
                make("critical", "/CN=mail.test", "inter",
                     leafExt + "mail.test\n1.3.6.1.4.1.55555.1=critical,ASN1:NULL\n") &&
                make("short", "/CN=Path length 0", "root",
                     "basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign\n") &&
                make("below", "/CN=Below path length 0", "short", ca) &&
                make("below_leaf", "/CN=mail.test", "below", leafExt + "mail.test\n"))
        << pki_.log();
    // Several intermediates as one untrusted file for openssl.
    std::ofstream(dir_.file("short_below.pem"))
        << std::ifstream(pki_.pem("short")).rdbuf() << std::ifstream(pki_.pem("below")).rdbuf();

    struct Row {
        const char* leaf;
        std::vector<std::string> cas;    // the peer chain, leaf side first
        const char* untrusted;           // the same for openssl, one file
        std::vector<uint32_t> elements;  // error bits, leaf first, the root last
        uint32_t flags;
        uint32_t verdict;
    };
    const uint32_t notPermitted = 0x800 | 0x4000, excluded = 0x800 | 0x8000;
    const Row rows[] = {
        {"nc_evil", {"nc"}, "nc", {notPermitted, 0, 0}, 0, win32::CERT_E_INVALID_NAME},
        {"nc_evil", {"nc"}, "nc", {notPermitted, 0, 0}, win32::CERT_CHAIN_POLICY_IGNORE_INVALID_NAME_FLAG, 0},
        {"nc_good", {"nc"}, "nc", {0, 0, 0}, 0, 0},
        {"nc_cn", {"nc"}, "nc", {notPermitted, 0, 0}, 0, win32::CERT_E_INVALID_NAME},
        {"ex_bad", {"ex"}, "ex", {excluded, 0, 0}, 0, win32::CERT_E_INVALID_NAME},
        {"nosign_leaf",
         {"nosign"},
         "nosign",
         {0, win32::CERT_TRUST_IS_NOT_VALID_FOR_USAGE, 0},
         0,
         win32::CERT_E_WRONG_USAGE},
        {"critical",
         {"inter"},
         "inter",
         {win32::CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT, 0, 0},
         0,
         win32::CERT_E_CRITICAL},
        {"critical",
         {"inter"},
         "inter",
         {win32::CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT, 0, 0},
         kUnknownCa | kTime | kConstraints | kUsage | win32::CERT_CHAIN_POLICY_IGNORE_INVALID_NAME_FLAG,
         win32::CERT_E_CRITICAL},
        {"below_leaf",
         {"below", "short"},
         "short_below",
         {0, 0, win32::CERT_TRUST_INVALID_BASIC_CONSTRAINTS, 0},
         0,
         win32::TRUST_E_BASIC_CONSTRAINTS},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.leaf) + " flags " + std::to_string(row.flags));
        std::vector<std::string> others;
        for (const auto& name : row.cas) others.push_back(name);
        win32::PCCERT_CONTEXT context = peer(row.leaf, others);
        ASSERT_NE(context, nullptr);
        win32::PCCERT_CHAIN_CONTEXT chain = chainOf(context);
        ASSERT_NE(chain, nullptr);
        const win32::CERT_SIMPLE_CHAIN& simple = *chain->rgpChain[0];
        ASSERT_EQ(simple.cElement, row.elements.size());
        uint32_t all = 0;
        for (size_t i = 0; i < row.elements.size(); ++i) {
            EXPECT_EQ(simple.rgpElement[i]->TrustStatus.dwErrorStatus, row.elements[i]) << "element " << i;
            all |= row.elements[i];
        }
        EXPECT_EQ(chain->TrustStatus.dwErrorStatus, all);
        win32::CertFreeCertificateChain(chain);
        EXPECT_EQ(verdict(context, nullptr, row.flags), row.verdict);
        win32::CertFreeCertificateContext(context);
        if (row.flags == 0) {
            // openssl wants the server's name only where the row checks one; none here, as for the policy.
            EXPECT_EQ(opensslAccepts(row.leaf, row.untrusted, nullptr, win32::AUTHTYPE_SERVER),
                      row.verdict == 0)
                << pki_.log();
        }
    }
}

// Signatures made with SHA-1 wherever they stand: an end certificate or an intermediate signed with it is
// refused with the element that carries the signature, a self-signed root's own SHA-1 signature (common among
// older trusted roots) counts for nothing. `openssl verify` at the system's security level decides the same.
TEST_F(ChainTest, WeakSignatureDigestsBelowTheTopAreRefused) {
    const std::string ca = "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n";
    const std::string leafExt = "basicConstraints=CA:FALSE\nsubjectAltName=DNS:mail.test\n";
    const auto make = [&](const std::string& name, const std::string& subject, const std::string& issuer,
                          const std::string& digest, const std::string& extensions) {
        std::ofstream(dir_.file(name + ".ext")) << extensions;
        return pki_.run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
                        name + ".key -out " + name + ".csr -subj '" + subject + "'") &&
               pki_.run("openssl x509 -req -" + digest + " -in " + name + ".csr -CA " + issuer +
                        ".pem -CAkey " + issuer + ".key -CAcreateserial -days 30 -extfile " + name +
                        ".ext -out " + name + ".pem");
    };
    ASSERT_TRUE(
        make("inter_sha1", "/CN=Intermediate signed with SHA-1", "root", "sha1", ca) &&
        make("inter_sha1_leaf", "/CN=mail.test", "inter_sha1", "sha256", leafExt) &&
        pki_.run("openssl req -x509 -sha1 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                 "-keyout root_sha1.key -out root_sha1.pem -days 30 -subj '/CN=Root signed with SHA-1' "
                 "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign") &&
        make("root_sha1_leaf", "/CN=mail.test", "root_sha1", "sha256", leafExt))
        << pki_.log();
    trustRoot("root");
    trustRoot("root_sha1");
    struct Row {
        const char* leaf;
        const char* untrusted;
        const char* trusted;  // for openssl
        uint32_t verdict;
        int32_t element;
    };
    const Row rows[] = {
        {"sha1", "inter", "root", win32::CERTSRV_E_WEAK_SIGNATURE_OR_KEY, 0},
        {"inter_sha1_leaf", "inter_sha1", "root", win32::CERTSRV_E_WEAK_SIGNATURE_OR_KEY, 1},
        {"root_sha1_leaf", "", "root_sha1", 0, -1},
        {"mail", "inter", "root", 0, -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.leaf);
        std::vector<std::string> others;
        if (*row.untrusted) others.push_back(row.untrusted);
        win32::PCCERT_CONTEXT context = peer(row.leaf, others);
        ASSERT_NE(context, nullptr);
        win32::PCCERT_CHAIN_CONTEXT chain = chainOf(context);
        ASSERT_NE(chain, nullptr);
        win32::SSL_EXTRA_CERT_CHAIN_POLICY_PARA extra{sizeof extra, win32::AUTHTYPE_SERVER, 0, nullptr};
        win32::CERT_CHAIN_POLICY_PARA para{sizeof para, 0, &extra};
        win32::CERT_CHAIN_POLICY_STATUS status{sizeof status, 0xdead, 0, 0, nullptr};
        ASSERT_TRUE(
            win32::CertVerifyCertificateChainPolicy(win32::CERT_CHAIN_POLICY_SSL, chain, &para, &status));
        EXPECT_EQ(status.dwError, row.verdict);
        EXPECT_EQ(status.lElementIndex, row.element);
        // The base policy holds no key or digest to a level.
        ASSERT_TRUE(
            win32::CertVerifyCertificateChainPolicy(win32::CERT_CHAIN_POLICY_BASE, chain, &para, &status));
        EXPECT_EQ(status.dwError, 0u);
        win32::CertFreeCertificateChain(chain);
        win32::CertFreeCertificateContext(context);
        std::string command =
            "openssl verify -auth_level 2 -no-CApath -no-CAstore -CAfile " + pki_.pem(row.trusted);
        if (*row.untrusted) command += " -untrusted " + pki_.pem(row.untrusted);
        EXPECT_EQ(pki_.run(command + " " + pki_.pem(row.leaf)), row.verdict == 0) << pki_.log();
    }
}

// A server name outside the Basic Multilingual Plane reaches the name check as the UTF-8 the certificate
// holds: a surrogate pair is one character (F0 9F 98 80), not two three-byte halves; a lone surrogate
// matches nothing.
TEST_F(ChainTest, ServerNameWithSurrogatePair) {
    trustRoot("root");
    std::ofstream(dir_.file("smile.ext")) << "basicConstraints=CA:FALSE\n";
    ASSERT_TRUE(pki_.run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "
                         "smile.key -out smile.csr -utf8 -subj '/CN=\xF0\x9F\x98\x80.test'") &&
                pki_.run("openssl x509 -req -in smile.csr -CA inter.pem -CAkey inter.key -CAcreateserial "
                         "-days 30 -extfile smile.ext -out smile.pem"))
        << pki_.log();
    win32::PCCERT_CONTEXT context = peer("smile", {"inter"});
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(wideVerdict(context, u"\U0001F600.test", 0), 0u);
    EXPECT_EQ(wideVerdict(context, u"\U0001F601.test", 0), win32::CERT_E_CN_NO_MATCH);
    const char16_t lone[] = {0xD83D, u'.', u't', u'e', u's', u't', 0};
    EXPECT_EQ(wideVerdict(context, lone, 0), win32::CERT_E_CN_NO_MATCH);
    win32::CertFreeCertificateContext(context);
}

// The elements of a whole chain, of a partial one and of an expired leaf with their trust and info bits.
TEST_F(ChainTest, ElementTrustBits) {
    trustRoot("root");
    struct Case {
        const char* leaf;
        std::vector<std::string> others;
        std::vector<win32::CERT_TRUST_STATUS> elements;
        uint32_t chainError;
    };
    const Case cases[] = {
        {"mail", {"inter"}, {{0, 0x1}, {0, 0x1}, {0, 0x9}}, 0},
        {"mail", {}, {{0x10000, 0}}, 0x10000},
        {"expired", {"inter"}, {{0x1, 0x1}, {0, 0x1}, {0, 0x9}}, 0x1},
        {"self", {}, {{0x20, 0x9}}, 0x20},
        {"notca_leaf", {"notca"}, {{0, 0x1}, {0x400, 0x1}, {0, 0x9}}, 0x400},
        {"damaged", {"inter"}, {{0x8, 0x1}, {0, 0x1}, {0, 0x9}}, 0x8},
        {"weak", {"inter"}, {{0, 0x1}, {0, 0x1}, {0, 0x9}}, 0},  // the SSL policy's matter alone
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.leaf);
        win32::PCCERT_CONTEXT context = peer(c.leaf, c.others);
        win32::PCCERT_CHAIN_CONTEXT chain = chainOf(context);
        ASSERT_NE(chain, nullptr);
        ASSERT_EQ(chain->cChain, 1u);
        const win32::CERT_SIMPLE_CHAIN& simple = *chain->rgpChain[0];
        ASSERT_EQ(simple.cElement, c.elements.size());
        for (size_t i = 0; i < c.elements.size(); ++i) {
            EXPECT_EQ(simple.rgpElement[i]->TrustStatus.dwErrorStatus, c.elements[i].dwErrorStatus) << i;
            EXPECT_EQ(simple.rgpElement[i]->TrustStatus.dwInfoStatus, c.elements[i].dwInfoStatus) << i;
        }
        EXPECT_EQ(chain->TrustStatus.dwErrorStatus, c.chainError);
        EXPECT_EQ(simple.TrustStatus.dwErrorStatus, c.chainError);
        // The leaf element is the caller's certificate; the others are whole certificates of their own.
        EXPECT_EQ(simple.rgpElement[0]->pCertContext, context);
        win32::CertFreeCertificateChain(chain);
        win32::CertFreeCertificateContext(context);
    }
}

// A peer chain with the intermediate twice, a stranger and the order reversed still builds the right chain;
// two cross-signed CAs and a chain deeper than the limit end refused, never accepted.
TEST_F(ChainTest, BadPeerChainsFailClosed) {
    trustRoot("root");
    {
        win32::PCCERT_CONTEXT context = peer("mail", {"other_root", "inter", "stranger", "inter", "root"});
        win32::PCCERT_CHAIN_CONTEXT chain = chainOf(context);
        ASSERT_NE(chain, nullptr);
        EXPECT_EQ(chain->rgpChain[0]->cElement, 3u);
        EXPECT_EQ(chain->TrustStatus.dwErrorStatus, 0u);
        win32::CertFreeCertificateChain(chain);
        EXPECT_EQ(verdict(context, "mail.test", 0), 0u);
        win32::CertFreeCertificateContext(context);
    }
    // X signed by Y and Y signed by X, a leaf under X: the walk ends where it would repeat.
    ASSERT_TRUE(pki_.run(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout y.key -out y0.pem "
        "-days 30 -subj /CN=Loop-Y && "
        "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout x.key -out x.csr "
        "-subj /CN=Loop-X && printf 'basicConstraints=CA:TRUE\\n' > ca.ext && "
        "openssl x509 -req -in x.csr -CA y0.pem -CAkey y.key -CAcreateserial -days 30 -extfile ca.ext -out "
        "x.pem && "
        "openssl req -new -key y.key -out y.csr -subj /CN=Loop-Y && "
        "openssl x509 -req -in y.csr -CA x.pem -CAkey x.key -CAcreateserial -days 30 -extfile ca.ext -out "
        "y.pem && "
        "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout l.key -out l.csr "
        "-subj /CN=mail.test && printf 'subjectAltName=DNS:mail.test\\n' > l.ext && "
        "openssl x509 -req -in l.csr -CA x.pem -CAkey x.key -CAcreateserial -days 30 -extfile l.ext -out "
        "l.pem"))
        << pki_.log();
    {
        win32::PCCERT_CONTEXT context = peer("l", {dir_.file("x.pem"), dir_.file("y.pem")});
        const uint32_t code = verdict(context, "mail.test", 0);
        EXPECT_TRUE(code == win32::CERT_E_CHAINING || code == win32::CERT_E_UNTRUSTEDROOT)
            << std::hex << code;
        win32::CertFreeCertificateContext(context);
    }
    // Twenty intermediates under the trusted root: longer than the engine follows.
    std::string command =
        "printf 'basicConstraints=CA:TRUE\\n' > deep.ext && cp root.pem d0.pem && cp root.key d0.key";
    for (int i = 1; i <= 20; ++i) {
        const std::string n = "d" + std::to_string(i), p = "d" + std::to_string(i - 1);
        command += " && openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
                   n + ".key -out " + n + ".csr -subj /CN=Deep-" + n + " && openssl x509 -req -in " + n +
                   ".csr -CA " + p + ".pem -CAkey " + p +
                   ".key -CAcreateserial -days 30 -extfile deep.ext -out " + n + ".pem";
    }
    ASSERT_TRUE(pki_.run(command)) << pki_.log();
    {
        std::vector<std::string> others;
        for (int i = 1; i < 20; ++i) others.push_back(dir_.file("d" + std::to_string(i) + ".pem"));
        win32::PCCERT_CONTEXT context = peer("d20", others);
        const uint32_t code = verdict(context, nullptr, 0);
        EXPECT_EQ(code, win32::CERT_E_CHAINING);
        win32::CertFreeCertificateContext(context);
    }
}

// With the bundle off and nothing in "ROOT" every certificate is refused, even with its root in the peer
// chain; no argument fault passes either.
TEST_F(ChainTest, NoTrustRefusesEverything) {
    for (const char* leaf : {"mail", "ip", "client", "wild"}) {
        win32::PCCERT_CONTEXT context = peer(leaf, {"inter", "root"});
        EXPECT_EQ(verdict(context, nullptr, 0), win32::CERT_E_UNTRUSTEDROOT) << leaf;
        win32::CertFreeCertificateContext(context);
    }
    win32::CERT_CHAIN_PARA para{sizeof para, {}};
    win32::PCCERT_CHAIN_CONTEXT chain = reinterpret_cast<win32::PCCERT_CHAIN_CONTEXT>(1);
    EXPECT_FALSE(
        win32::CertGetCertificateChain(nullptr, nullptr, nullptr, nullptr, &para, 0, nullptr, &chain));
    EXPECT_EQ(chain, nullptr);
    EXPECT_EQ(win32::GetLastError(), win32::E_INVALIDARG);
    win32::CERT_CHAIN_POLICY_STATUS status{};
    EXPECT_FALSE(
        win32::CertVerifyCertificateChainPolicy(win32::CERT_CHAIN_POLICY_SSL, nullptr, nullptr, &status));
    win32::CertFreeCertificateChain(nullptr);
}

// One of the system bundle's own roots, presented as the peer's certificate without a name: trusted with the
// bundle on, an untrusted root with it off.
TEST_F(ChainTest, SystemBundleBehindItsSeam) {
    const char* file = X509_get_default_cert_file();
    FILE* in = std::fopen(file, "r");
    ASSERT_NE(in, nullptr) << file;
    Bytes der;
    const time_t now = std::time(nullptr);
    while (X509* cert = PEM_read_X509(in, nullptr, nullptr, nullptr)) {
        const bool usable = X509_cmp_time(X509_get0_notAfter(cert), const_cast<time_t*>(&now)) > 0 &&
                            X509_cmp_time(X509_get0_notBefore(cert), const_cast<time_t*>(&now)) < 0 &&
                            X509_get_ext_by_NID(cert, NID_ext_key_usage, -1) < 0;
        if (usable) {
            unsigned char* bytes = nullptr;
            const int length = i2d_X509(cert, &bytes);
            der.assign(bytes, bytes + length);
            OPENSSL_free(bytes);
        }
        X509_free(cert);
        if (!der.empty()) break;
    }
    std::fclose(in);
    ASSERT_FALSE(der.empty());
    win32::PCCERT_CONTEXT context = win32::CertCreateCertificateContext(1, der.data(), uint32_t(der.size()));
    ASSERT_NE(context, nullptr);
    win32::testing::setSystemTrustBundleEnabled(true);
    EXPECT_EQ(verdict(context, nullptr, 0), 0u);
    win32::testing::setSystemTrustBundleEnabled(false);
    EXPECT_EQ(verdict(context, nullptr, 0), win32::CERT_E_UNTRUSTEDROOT);
    win32::CertFreeCertificateContext(context);
}

}  // namespace
