// The TLS settings of the socket classes and the shared TLS operations: the Config keys through the exported
// components, the module's copy of the SSPI table, credential acquisition against a recording double and
// against the real layer (credentials whose TLS contexts OpenSSL reads back), the algorithm list, the
// parameters report and the certificate check without its chain engine.
#include "components/security/tls_client.h"

#include <openssl/ssl.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "components/api/ipdaemon.h"
#include "components/runtime/crypt32_binding.h"
#include "components/runtime/security_table.h"
#include "platform/win32/sysinfo.h"
#include "tests/components/security/cert_store_fixture.h"

namespace {

using namespace securitytest;
using dorvane::components::kMaxAlgorithms;
using dorvane::components::Module;
using dorvane::components::ScopedSecurityEntry;
using dorvane::components::SecurityFn;
using dorvane::components::TlsClient;
namespace api = dorvane::components::api;

// Passes a null answer pointer slot to config and turns a still-null answer into "", so unknown
// keys and empty values compare equal to "". The return code of config is ignored here.
std::string query(api::IPDaemonBase& d, const char* key) {
    const char* answer = nullptr;
    d.config(key, &answer);
    return answer ? answer : "";
}

// Static setup runs the plain edition first, then the SSL edition, and teardown undoes them in the
// reverse order.
class TlsConfigTest : public ::testing::Test {
  protected:
    void SetUp() override {
        _Quillnet_IPDaemon_StaticInit(nullptr);
        _QuillnetSSL_IPDaemonS_StaticInit(nullptr);
    }
    void TearDown() override {
        _QuillnetSSL_IPDaemonS_StaticDestroy();
        _Quillnet_IPDaemon_StaticDestroy();
    }
};

// The ten TLS keys that ThePlainEditionKnowsNoTlsKey expects the plain edition to reject, both as
// queries and as settings.
const char* const kTlsKeys[] = {"SSLProvider",           "SSLCipherStrength",   "SSLAlgorithmList",
                                "UseDefaultCredentials", "ReuseSSLSession",     "ExtendedProtection",
                                "SSLSecurityFlags",      "SSLIncludeCertChain", "SSLEnabledProtocols",
                                "SSLEnableRenegotiation"};

// The rows run in order on one object, so each setting persists into later rows: the 4032 row
// overwrites 2560, and the "on" row turns ReuseSSLSession back to False after "yes" set it True. A
// hex value such as 0xA00 is answered in decimal (2560). A lower-case key name still sets the
// value. A leading space in the list is trimmed. "on" is accepted with return 0 but reads as
// False.
TEST_F(TlsConfigTest, KeysDefaultsAndAnswers) {
    api::IPDaemonS d;
    ASSERT_NE(d.object(), nullptr);
    struct Case {
        // A null set marks a row that checks a default without changing anything.
        const char* set;  // null: only the query
        const char* key;
        const char* answer;
    };
    const Case kCases[] = {
        {nullptr, "SSLProvider", "Microsoft Unified Security Protocol Provider"},
        {nullptr, "SSLCipherStrength", "40"},
        {nullptr, "SSLAlgorithmList", ""},
        {nullptr, "UseDefaultCredentials", "False"},
        {nullptr, "ReuseSSLSession", "False"},
        {nullptr, "ExtendedProtection", "True"},
        {nullptr, "SSLSecurityFlags", "0"},
        {nullptr, "SSLIncludeCertChain", "False"},
        {nullptr, "SSLEnabledProtocols", "192"},
        {nullptr, "SSLEnableRenegotiation", "True"},
        {"SSLEnabledProtocols=0xA00", "SSLEnabledProtocols", "2560"},
        {"sslenabledprotocols=4032", "SSLEnabledProtocols", "4032"},
        {"SSLCipherStrength=128", "SSLCipherStrength", "128"},
        {"SSLSecurityFlags=0x80000000", "SSLSecurityFlags", "2147483648"},
        {"SSLProvider=Schannel", "SSLProvider", "Schannel"},
        {"SSLAlgorithmList= CALG_AES_128;CALG_SHA1", "SSLAlgorithmList", "CALG_AES_128;CALG_SHA1"},
        {"ReuseSSLSession=yes", "ReuseSSLSession", "True"},
        {"UseDefaultCredentials=TRUE", "UseDefaultCredentials", "True"},
        {"SSLIncludeCertChain=1", "SSLIncludeCertChain", "True"},
        {"SSLEnableRenegotiation=no", "SSLEnableRenegotiation", "False"},
        {"ExtendedProtection=false", "ExtendedProtection", "False"},
        {"ReuseSSLSession=on", "ReuseSSLSession", "False"},
    };
    for (const Case& c : kCases) {
        // The trace names the setting text when there is one, so a failing row is identified by
        // what it changed.
        SCOPED_TRACE(c.set ? c.set : c.key);
        if (c.set) {
            // The error text is printed only if the setting is refused.
            EXPECT_EQ(d.config(c.set), 0) << d.lastError();
        }
        EXPECT_EQ(query(d, c.key), c.answer);
    }
    // The keys of the plain socket pass on as before.
    EXPECT_EQ(query(d, "UseSystemSSPI"), "True");
}

TEST_F(TlsConfigTest, ThePlainEditionKnowsNoTlsKey) {
    api::IPDaemon d;
    ASSERT_NE(d.object(), nullptr);
    for (const char* key : kTlsKeys) {
        SCOPED_TRACE(key);
        EXPECT_EQ(d.config(key), -1);
        EXPECT_STREQ(d.lastError(), "Unknown config setting.");
        // The setting form, "key=1", must be refused just as the plain query is.
        EXPECT_EQ(d.config((std::string(key) + "=1").c_str()), -1);
        EXPECT_STREQ(d.lastError(), "Unknown config setting.");
    }
}

// The ExtendedProtection default depends on the reported system version: 6.0 and 5.2 give False,
// and 6.1 and 10.0 give True.
TEST_F(TlsConfigTest, ExtendedProtectionFollowsTheSystemVersion) {
    const struct {
        uint32_t major, minor;
        const char* answer;
    } kCases[] = {{6, 0, "False"}, {6, 1, "True"}, {5, 2, "False"}, {10, 0, "True"}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
        // Starting from the production identity changes only the version fields and keeps every
        // other field of the identity.
        win32::SystemIdentity identity = win32::productionSystemIdentity();
        identity.majorVersion = c.major;
        identity.minorVersion = c.minor;
        // The daemon is built inside the scope, so it reads the overridden version when its
        // defaults are computed.
        win32::ScopedSystemIdentity scope(identity);
        api::IPDaemonS d;
        EXPECT_EQ(query(d, "ExtendedProtection"), c.answer);
    }
}

// The module keeps a use count for its copy of the SSPI table. Two starts and one stop leave the
// table filled; only the second stop empties it.
TEST(SecurityTableCopy, FilledByTheFirstStartAndEmptiedByTheLastStop) {
    Module& m = dorvane::components::module(ComponentKind::IPDaemonS);
    auto allNull = [&] {
        for (void* entry : m.securityTable)
            if (entry) return false;
        return true;
    };
    // The table is expected to be empty on entry, so no other user of this module may still be
    // alive when the test starts.
    ASSERT_TRUE(allNull());
    dorvane::components::staticInit(m, nullptr);
    dorvane::components::staticInit(m, nullptr);
    // The platform table is read as a flat array of pointers and compared entry by entry over
    // kSecurityTableSize entries.
    void* const* platform = reinterpret_cast<void* const*>(win32::InitSecurityInterfaceA());
    for (int i = 0; i < dorvane::components::kSecurityTableSize; ++i)
        EXPECT_EQ(m.securityTable[i], platform[i]) << i;
    // The typed accessor must return the same functions the platform exports, for the three
    // entries checked.
    EXPECT_EQ(dorvane::components::securityEntry<SecurityFn::EncryptMessage>(&m), &win32::EncryptMessage);
    EXPECT_EQ(dorvane::components::securityEntry<SecurityFn::DecryptMessage>(&m), &win32::DecryptMessage);
    EXPECT_EQ(dorvane::components::securityEntry<SecurityFn::FreeContextBuffer>(&m),
              &win32::FreeContextBuffer);
    dorvane::components::staticDestroy(m);
    EXPECT_FALSE(allNull());  // one user left
    dorvane::components::staticDestroy(m);
    EXPECT_TRUE(allNull());
}

// Names match without regard to case, spaces and tabs around each name are trimmed, and unknown
// names and empty items are skipped. CALG_SHA and CALG_SHA1 both give 0x8004. An empty or
// all-separator list returns 0 with a count of 0.
TEST(ParseAlgorithmList, Cases) {
    struct Case {
        const char* list;
        std::vector<win32::ALG_ID> ids;
    };
    // The list has forty entries, alternating calg_aes_256 (even i) and CALG_RC4 (odd i). Only the
    // first 32 ids are expected back, so extra names are dropped and the call still returns 0.
    std::string forty;
    std::vector<win32::ALG_ID> firstThirtyTwo;
    for (int i = 0; i < 40; ++i) {
        forty += i % 2 ? "CALG_RC4;" : "calg_aes_256;";
        if (i < 32) firstThirtyTwo.push_back(i % 2 ? 0x6801 : 0x6610);
    }
    const Case kCases[] = {
        {" calg_rc4 ;CALG_AES_128", {0x6801, 0x660E}},
        {"CALG_SHA;CALG_SHA1", {0x8004, 0x8004}},
        {"CALG_OID_INFO_CNG_ONLY;CALG_OID_INFO_PARAMETERS", {0xFFFFFFFF, 0xFFFFFFFE}},
        {"CALG_NOPE;;  ; CALG_3DES;CALG_3DES_112;\tCALG_MD5", {0x6603, 0x6609}},
        {"CALG_TLS1PRF;CALG_TLS1_MASTER;CALG_SHA_512", {0x800A, 0x4C06, 0x800E}},
        {"", {}},
        {";;;", {}},
        {forty.c_str(), firstThirtyTwo},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.list);
        win32::ALG_ID values[kMaxAlgorithms];
        // The count is preset to 99 so that each row shows the parser wrote it, including the rows
        // that expect 0.
        uint32_t count = 99;
        EXPECT_EQ(dorvane::components::parseAlgorithmList(c.list, values, &count), 0);
        // Only the first count entries of values are compared; the rest of the array is never
        // read.
        EXPECT_EQ(std::vector<win32::ALG_ID>(values, values + count), c.ids);
    }
}

// A recording double in the SSPI table's credential entries.
struct Recorded {
    // The package name as passed, with null recorded as "".
    std::string package;
    uint32_t use = 0;
    win32::SCHANNEL_CRED cred{};
    // The certificate pointers and algorithm ids are copied out of the structure's arrays, so
    // later checks do not depend on memory the caller owned during the call.
    std::vector<win32::PCCERT_CONTEXT> certificates;
    std::vector<win32::ALG_ID> algs;
};
// These globals are shared by all tests. The fixture's SetUp clears them, and each test that
// installs the doubles relies on that.
std::vector<Recorded> gAcquired;
std::vector<win32::SecHandle> gFreed;
// Handles are numbered from 100 upward, so consecutive acquisitions give distinct dwLower values
// that ReuseKeepsCredentialsUntilAValueChanges can match against the freed ones.
uintptr_t gNextHandle = 100;
// A nonzero value makes recordAcquire fail after recording the call.
win32::SECURITY_STATUS gAcquireStatus = 0;

// Stands in for AcquireCredentialsHandleA. It reads authData as a SCHANNEL_CRED and records every
// call, including failing ones.
win32::SECURITY_STATUS recordAcquire(const char*, const char* package, uint32_t use, void*, void* authData,
                                     win32::SEC_GET_KEY_FN, void*, win32::PCredHandle credential,
                                     win32::TimeStamp*) {
    Recorded r;
    r.package = package ? package : "";
    r.use = use;
    r.cred = *static_cast<const win32::SCHANNEL_CRED*>(authData);
    for (uint32_t i = 0; i < r.cred.cCreds; ++i) r.certificates.push_back(r.cred.paCred[i]);
    r.algs.assign(r.cred.palgSupportedAlgs, r.cred.palgSupportedAlgs + r.cred.cSupportedAlgs);
    gAcquired.push_back(r);
    // On failure the function returns before the output handle is written, so the caller's handle
    // is left untouched.
    if (gAcquireStatus != 0) return gAcquireStatus;
    *credential = {gNextHandle++, 7};
    return 0;
}

// Stands in for FreeCredentialsHandle. It only records which handle was passed.
win32::SECURITY_STATUS recordFree(win32::PCredHandle credential) {
    gFreed.push_back(*credential);
    return 0;
}

// Builds on the certificate fixture (owner_, module(), selection()). It turns on TLS for the owner
// and then resets the recorders, so each test starts with no recorded calls and a succeeding
// acquire.
class TlsCredentialsTest : public SecurityCertTest {
  protected:
    void SetUp() override {
        SecurityCertTest::SetUp();
        ASSERT_EQ(owner_->enableTls(), 0);
        gAcquired.clear();
        gFreed.clear();
        gAcquireStatus = 0;
    }
    int32_t acquire(uint32_t direction) { return TlsClient::acquireCredentials(*owner_, direction); }
    // The text is parsed into a ConfigRequest and applied through the owner's configure, the same
    // path a Config call takes. Both steps must return 0.
    void config(const char* text) {
        dorvane::components::ConfigRequest r;
        ASSERT_EQ(r.parse(text, false), 0);
        const char* answer = nullptr;
        ASSERT_EQ(owner_->configure(r, &answer), 0) << text;
    }
    // A certificate with its key, imported from a PFX made by openssl.
    win32::PCCERT_CONTEXT keyedCertificate() {
        // The certificate is made once per test and cached, so repeated calls return the same
        // context. TearDown releases it together with the PFX store it came from.
        if (!keyed_) {
            leaf_ = makeCertificate("leaf", "/O=Velmora/CN=collector.example", "rsa:2048");
            const Bytes pfx = makePfx(leaf_, {}, "pw");
            win32::CRYPT_DATA_BLOB blob{uint32_t(pfx.size()), const_cast<uint8_t*>(pfx.data())};
            pfxStore_ = win32::PFXImportCertStore(&blob, u"pw", 0);
            // The first certificate in the imported store is taken with CERT_FIND_ANY; the PFX
            // holds only the leaf.
            keyed_ = win32::CertFindCertificateInStore(pfxStore_, 0x10001, 0, win32::CERT_FIND_ANY, nullptr,
                                                       nullptr);
        }
        return keyed_;
    }
    void TearDown() override {
        // The context is freed before its store is closed, and the base teardown runs last.
        if (keyed_) win32::CertFreeCertificateContext(keyed_);
        if (pfxStore_) win32::CertCloseStore(pfxStore_, 0);
        SecurityCertTest::TearDown();
    }
    // The leaf is kept so that RealCredentials can build a certificate from its DER alone, without
    // the key.
    Made leaf_;
    win32::HCERTSTORE pfxStore_ = nullptr;
    win32::PCCERT_CONTEXT keyed_ = nullptr;
};

TEST_F(TlsCredentialsTest, TheSchannelCredOfEachDirection) {
    // Both credential entries are replaced only for this test's scope. The fake certificate
    // pointer is only compared and never used as a context.
    auto acquireSlot =
        ScopedSecurityEntry::replace<SecurityFn::AcquireCredentialsHandleA>(module(), &recordAcquire);
    auto freeSlot = ScopedSecurityEntry::replace<SecurityFn::FreeCredentialsHandle>(module(), &recordFree);
    const win32::PCCERT_CONTEXT certificate = reinterpret_cast<win32::PCCERT_CONTEXT>(0x1234);
    selection().selected = nullptr;
    // The unknown name "nope" is skipped, so the expected algorithm array holds two ids, 0x6610
    // and 0x800D.
    config("SSLAlgorithmList=CALG_AES_256;nope;CALG_SHA_384");
    config("SSLCipherStrength=128");
    config("SSLEnabledProtocols=0x3C00");
    const struct {
        uint32_t direction;
        bool useDefault;
        bool withCertificate;
        uint32_t flags;
    } kCases[] = {
        {2, false, false, 0x18},
        {2, true, true, 0x48},
        {1, false, true, 0x10},
        {3, true, true, 0x40},
    };
    // Each row sets the default-credentials flag and the selected certificate, then checks the
    // full SCHANNEL_CRED recorded for that direction. Only the certificate array and dwFlags vary
    // between rows.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.direction);
        gAcquired.clear();
        config(c.useDefault ? "UseDefaultCredentials=True" : "UseDefaultCredentials=False");
        selection().selected = c.withCertificate ? certificate : nullptr;
        ASSERT_EQ(acquire(c.direction), 0) << owner_->lastErrorText();
        ASSERT_EQ(gAcquired.size(), 1u);
        const Recorded& r = gAcquired[0];
        EXPECT_EQ(r.package, "Microsoft Unified Security Protocol Provider");
        EXPECT_EQ(r.use, c.direction);
        EXPECT_EQ(r.cred.dwVersion, 4u);
        EXPECT_EQ(r.certificates, c.withCertificate ? std::vector<win32::PCCERT_CONTEXT>{certificate}
                                                    : std::vector<win32::PCCERT_CONTEXT>{});
        EXPECT_EQ(r.cred.grbitEnabledProtocols, 0x3C00u);
        EXPECT_EQ(r.cred.dwMinimumCipherStrength, 128u);
        EXPECT_EQ(r.algs, (std::vector<win32::ALG_ID>{0x6610, 0x800D}));
        EXPECT_EQ(r.cred.dwFlags, c.flags);
        EXPECT_EQ(r.cred.dwMaximumCipherStrength, 0u);
        EXPECT_EQ(r.cred.hRootStore, nullptr);
        EXPECT_EQ(r.cred.cMappers, 0u);
        EXPECT_EQ(r.cred.dwSessionLifespan, 0u);
        EXPECT_TRUE(owner_->hasCredentials());
    }
    // An empty list must give a zero count and a null array pointer, not a pointer to an empty
    // array.
    config("SSLAlgorithmList=");
    gAcquired.clear();
    ASSERT_EQ(acquire(2), 0);
    EXPECT_EQ(gAcquired[0].cred.cSupportedAlgs, 0u);
    EXPECT_EQ(gAcquired[0].cred.palgSupportedAlgs, nullptr);
    selection().selected = nullptr;  // not a real context
    // recordFree is still installed, so this release only records the handle.
    owner_->freeCredentials();
}

// With reuse on, a second acquire for the same direction and settings neither frees nor acquires.
// Each row below then changes one input and expects exactly one release of the held handle
// followed by one new acquisition.
TEST_F(TlsCredentialsTest, ReuseKeepsCredentialsUntilAValueChanges) {
    auto acquireSlot =
        ScopedSecurityEntry::replace<SecurityFn::AcquireCredentialsHandleA>(module(), &recordAcquire);
    auto freeSlot = ScopedSecurityEntry::replace<SecurityFn::FreeCredentialsHandle>(module(), &recordFree);
    config("ReuseSSLSession=True");
    ASSERT_EQ(acquire(2), 0);
    ASSERT_EQ(acquire(2), 0);
    EXPECT_EQ(gAcquired.size(), 1u);
    EXPECT_TRUE(gFreed.empty());

    struct Change {
        const char* what;
        std::function<void()> apply;
    };
    const Change kChanges[] = {
        {"protocols", [&] { config("SSLEnabledProtocols=0xC00"); }},
        {"strength", [&] { config("SSLCipherStrength=56"); }},
        {"algorithm list", [&] { config("SSLAlgorithmList=CALG_AES"); }},
        {"provider", [&] { config("SSLProvider=Schannel"); }},
        {"default credentials", [&] { config("UseDefaultCredentials=True"); }},
        {"certificate", [&] { selection().selected = reinterpret_cast<win32::PCCERT_CONTEXT>(0x99); }},
        {"direction", [] {}},
    };
    uint32_t direction = 2;
    for (const Change& c : kChanges) {
        SCOPED_TRACE(c.what);
        // The direction row is found by name, and direction stays 1 for every later step of the
        // test.
        if (std::strcmp(c.what, "direction") == 0) direction = 1;
        c.apply();
        // The held handle is read before acquiring so the freed handle can be matched by dwLower;
        // the recorder's handles start at 100 and never repeat.
        const win32::SecHandle held = owner_->credentials().words;
        const size_t acquired = gAcquired.size();
        gFreed.clear();
        ASSERT_EQ(acquire(direction), 0);
        ASSERT_EQ(gFreed.size(), 1u);  // the old handle goes first
        EXPECT_EQ(gFreed[0].dwLower, held.dwLower);
        EXPECT_EQ(gAcquired.size(), acquired + 1);
        ASSERT_EQ(acquire(direction), 0);  // and the new one is kept
        EXPECT_EQ(gAcquired.size(), acquired + 1);
    }
    // Off: every acquisition releases and acquires.
    config("ReuseSSLSession=False");
    gFreed.clear();
    const size_t acquired = gAcquired.size();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(acquire(direction), 0);
    EXPECT_EQ(gAcquired.size(), acquired + 3);
    EXPECT_EQ(gFreed.size(), 3u);
    // A failure leaves no credentials.
    gAcquireStatus = win32::SEC_E_NO_CREDENTIALS;
    // After a failed acquisition the handle must be empty. The recorded status 0x8009030e appears
    // in the error text in lower-case hex.
    EXPECT_EQ(acquire(direction), 273);
    EXPECT_STREQ(owner_->lastErrorText(), "Could not acquire security credentials: error 0x8009030e.");
    EXPECT_FALSE(owner_->hasCredentials());
    // The fake certificate from the certificate row is cleared before the fixture tears down.
    selection().selected = nullptr;
}

// Emptying either credential entry makes acquisition fail with 270 and the library message. Each
// emptied slot is restored when its loop iteration ends.
TEST_F(TlsCredentialsTest, EmptyTableEntriesGive270) {
    for (SecurityFn f : {SecurityFn::AcquireCredentialsHandleA, SecurityFn::FreeCredentialsHandle}) {
        auto slot = ScopedSecurityEntry::empty(module(), f);
        EXPECT_EQ(acquire(2), 270);
        EXPECT_STREQ(owner_->lastErrorText(), "The security library could not be loaded");
    }
    auto slot = ScopedSecurityEntry::empty(module(), SecurityFn::QueryContextAttributesA);
    dorvane::components::StringBuffer text;
    win32::SecHandle context{1, 2};
    // The parameters report needs QueryContextAttributesA and fails with the same 270 when that
    // entry is empty.
    EXPECT_EQ(TlsClient::reportParameters(*owner_, &context, text), 270);
    // The handle helpers do nothing without their entry.
    auto freeSlot = ScopedSecurityEntry::empty(module(), SecurityFn::FreeCredentialsHandle);
    // With the free entry empty, freeCredentials leaves the handle set. The handle is then cleared
    // directly so nothing later tries to release the made-up {5, 6}.
    owner_->credentials().words = {5, 6};
    owner_->freeCredentials();
    EXPECT_TRUE(owner_->hasCredentials());
    owner_->credentials().clear();
}

win32::SecPkgContext_ConnectionInfo gInfo{};
win32::SECURITY_STATUS gQueryStatus = 0;
// Stands in for QueryContextAttributesA. It requires attribute 90 and copies gInfo into the
// caller's buffer only when the status is 0.
win32::SECURITY_STATUS answerQuery(win32::PCtxtHandle, uint32_t attribute, void* buffer) {
    EXPECT_EQ(attribute, 90u);
    if (gQueryStatus == 0) std::memcpy(buffer, &gInfo, sizeof gInfo);
    return gQueryStatus;
}

TEST_F(TlsCredentialsTest, ParametersReport) {
    auto slot = ScopedSecurityEntry::replace<SecurityFn::QueryContextAttributesA>(module(), &answerQuery);
    struct Case {
        win32::SecPkgContext_ConnectionInfo info;
        const char* text;
    };
    // Known protocol and algorithm ids are printed by name, and unknown ones as lower-case hex
    // such as 0x2000 or 0x800d. Strengths are printed in decimal. Every field, the last one
    // included, is followed by a space.
    const Case kCases[] = {
        {{0x800, 0x660E, 128, 0x800C, 256, 0xA400, 2048},
         "Negotiated SSL parameters: Protocol: TLS1.2 Cipher: AES Cipher strength: 128 Hash: SHA256 "
         "Hash strength: 256 Key exchange: RSA Key exchange strength: 2048 "},
        {{0x400, 0x6610, 256, 0x800D, 384, 0xAE06, 256},
         "Negotiated SSL parameters: Protocol: TLS1.2 Cipher: AES Cipher strength: 256 Cipher: 0x800d "
         "Hash strength: 384 Cipher: 0xae06 Key exchange strength: 256 "},
        {{0x40, 0x6603, 168, 0x8004, 160, 0xAA02, 1024},
         "Negotiated SSL parameters: Protocol: TLS1 Cipher: Triple DES Cipher strength: 168 Hash: SHA "
         "Hash strength: 160 Key exchange: DH Ephemeral Key exchange strength: 1024 "},
        {{0x2000, 0x6801, 128, 0x8003, 128, 0xAA04, 0},
         "Negotiated SSL parameters: Protocol: 0x2000 Cipher: RC4 Cipher strength: 128 Hash: MD5 "
         "Hash strength: 128 Key exchange: KEA Key exchange strength: 0 "},
        {{0x1, 0x660C, 56, 0x8004, 160, 0x2400, 512},
         "Negotiated SSL parameters: Protocol: PCT1 Cipher: DES Cipher strength: 56 Hash: SHA "
         "Hash strength: 160 Key exchange: RSA Key exchange strength: 512 "},
    };
    win32::SecHandle context{1, 2};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        gInfo = c.info;
        gQueryStatus = 0;
        dorvane::components::StringBuffer text;
        EXPECT_EQ(TlsClient::reportParameters(*owner_, &context, text), 0);
        EXPECT_STREQ(text.data(), c.text);
    }
    // When the query fails, the report returns 1 and the text is a fixed line instead of the
    // fields.
    gQueryStatus = win32::SEC_E_INVALID_HANDLE;
    dorvane::components::StringBuffer text;
    EXPECT_EQ(TlsClient::reportParameters(*owner_, &context, text), 1);
    EXPECT_STREQ(text.data(), "Negotiated SSL parameters: Connection info not available.");
}

// Uses the real credential layer. For each direction the TLS context behind the handle is read
// back through OpenSSL: both protocol bounds must be TLS 1.2, and the selected certificate must be
// loaded.
TEST_F(TlsCredentialsTest, RealCredentials) {
    const size_t before = win32::sspi::liveHandleCount();
    // The selection gets its own duplicate of the cached certificate.
    selection().selected = win32::CertDuplicateCertificateContext(keyedCertificate());
    ASSERT_NE(selection().selected, nullptr);
    for (uint32_t direction : {1u, 2u, 3u}) {
        SCOPED_TRACE(direction);
        ASSERT_EQ(acquire(direction), 0) << owner_->lastErrorText();
        SSL_CTX* tls = win32::sspi::credentialsTlsContext(owner_->credentials().get());
        ASSERT_NE(tls, nullptr);
        EXPECT_EQ(SSL_CTX_get_min_proto_version(tls), TLS1_2_VERSION);  // 192 asks for TLS 1.0 only
        EXPECT_EQ(SSL_CTX_get_max_proto_version(tls), TLS1_2_VERSION);
        EXPECT_NE(SSL_CTX_get0_certificate(tls), nullptr);
    }
    // Only one live handle is left after three acquisitions.
    EXPECT_EQ(win32::sspi::liveHandleCount(), before + 1);  // each acquisition released the one before

    struct Failure {
        const char* config;
        bool bareCertificate;
        const char* text;
    };
    // Each row starts from the default settings with a fresh keyed certificate, changes one value,
    // and expects an inbound acquisition to fail with the listed status.
    const Failure kFailures[] = {
        // An authentication package is no TLS package: it takes no inbound credentials.
        {"SSLProvider=NTLM", false, "Could not acquire security credentials: error 0x80090302."},
        {"SSLProvider=Nope", false, "Could not acquire security credentials: error 0x80090305."},
        {"SSLAlgorithmList=CALG_RC4", false, "Could not acquire security credentials: error 0x80090331."},
        {"SSLCipherStrength=0", true, "Could not acquire security credentials: error 0x8009030e."},
    };
    for (const Failure& f : kFailures) {
        SCOPED_TRACE(f.config);
        // enableTls is called again to reset every TLS setting to its default before the next
        // row's change.
        ASSERT_EQ(owner_->enableTls(), 0);  // defaults again
        selection().selected = win32::CertDuplicateCertificateContext(keyedCertificate());
        if (f.bareCertificate) {
            // The keyed duplicate is released before being replaced by a context built from the
            // leaf's DER alone, which carries no private key.
            win32::CertFreeCertificateContext(selection().selected);
            selection().selected =
                win32::CertCreateCertificateContext(0x10001, leaf_.der.data(), uint32_t(leaf_.der.size()));
        }
        config(f.config);
        EXPECT_EQ(acquire(1), 273);
        EXPECT_STREQ(owner_->lastErrorText(), f.text);
        EXPECT_FALSE(owner_->hasCredentials());
    }
    // By the end, no handle made in this test is still live, neither from the successful loop nor
    // from the failed acquisitions.
    EXPECT_EQ(win32::sspi::liveHandleCount(), before);
}

// A certificate imported into the selection's temporary store is used for credentials in direction
// 3. Destroying the owning socket must bring the live-handle count back to where it started.
TEST_F(TlsCredentialsTest, DestroyingASocketReleasesEverything) {
    const size_t before = win32::sspi::liveHandleCount();
    const Made leaf = makeCertificate("other", "/CN=other.example", "rsa:2048");
    const Bytes pfx = makePfx(leaf, {}, "x");
    CertStore store(*owner_);
    ASSERT_NE(store.importPfxBlob(pfx.data(), int32_t(pfx.size()), "x"), nullptr) << owner_->lastErrorText();
    // The PFX import is expected to leave its certificates in the selection's temporary store,
    // which is searched next.
    ASSERT_NE(selection().temporaryStore, nullptr);
    selection().selected = win32::CertFindCertificateInStore(selection().temporaryStore, 0x10001, 0,
                                                             win32::CERT_FIND_ANY, nullptr, nullptr);
    ASSERT_NE(selection().selected, nullptr);
    ASSERT_EQ(acquire(3), 0) << owner_->lastErrorText();
    EXPECT_EQ(win32::sspi::liveHandleCount(), before + 1);
    owner_.reset();
    EXPECT_EQ(win32::sspi::liveHandleCount(), before);
}

// The chain engine's slot emptied: the check ends at the chain with 274 and accepts nothing (the rest of the
// check is in tls_certificate_check_test.cpp).
TEST_F(TlsCredentialsTest, CertificateCheckStopsAtAMissingChainEngine) {
    // Only the chain entry of the module's crypt32 table is emptied, and only for this test's
    // scope.
    auto unbound = dorvane::components::ScopedCrypt32Slot::empty(
        module(), dorvane::components::Crypt32Fn::CertGetCertificateChain);
    // The made certificate's subject and issuer read back as the same name, so both buffers are
    // filled before the chain step fails.
    const Made made = makeCertificate("server", "/C=US/O=Velmora/CN=mail.example", "rsa:1024");
    win32::PCCERT_CONTEXT certificate =
        win32::CertCreateCertificateContext(0x10001, made.der.data(), uint32_t(made.der.size()));
    ASSERT_NE(certificate, nullptr);
    dorvane::components::StringBuffer status, subject, issuer, text;
    // status and text start as "old" to show that the failed check overwrites status with the
    // error and empties text.
    status.assignString("old");
    text.assignString("old");
    // The named host is passed with 2 and the null host with 1. Both calls must stop with 274 and
    // identical output.
    for (const char* host : {"mail.example", static_cast<const char*>(nullptr)}) {
        EXPECT_EQ(TlsClient::verifyServerCertificate(*owner_, certificate, host, host ? 2 : 1, status,
                                                     subject, issuer, text),
                  274);
        EXPECT_STREQ(subject.data(), "C=US, O=Velmora, CN=mail.example");
        EXPECT_STREQ(issuer.data(), "C=US, O=Velmora, CN=mail.example");
        EXPECT_STREQ(owner_->lastErrorText(), "can't get certificate chain (error 0x7f).");
        EXPECT_STREQ(status.data(), "can't get certificate chain (error 0x7f).");
        EXPECT_STREQ(text.data(), "");
    }
    // The certificate context was created here, so the test releases it.
    win32::CertFreeCertificateContext(certificate);
}

}  // namespace
