// Certificate and key creation on the certificate manager's core, judged by OpenSSL (the command: x509,
// verify, req -verify, pkcs12, asn1parse; and its library for the extension order and validity). Each test
// has its own VELMORA_HOME (key sets and stores below it) and a manual clock for "not before".
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "components/runtime/crypt32_binding.h"
#include "components/runtime/module.h"
#include "components/security/cert_mgr_core.h"
#include "components/security/cert_store.h"
#include "platform/win32/clock.h"
#include "tests/components/security/cert_mgr_test_support.h"
#include "tests/win32/crypt_certs_fixture.h"

namespace {

using namespace certtest;
using dorvane::components::CertMgrCore;
using dorvane::components::ComponentKind;
using dorvane::components::EventArg;
using dorvane::components::EventListener;
using dorvane::components::KeyProvider;
using dorvane::components::Module;
using dorvane::components::StringBuffer;

using certmgrtest::kNow;
// Drives the certificate manager core through key creation, certificate creation and issue,
// request creation, PFX export and import, signed-certificate import and key listing, and checks
// each result with OpenSSL and with the win32 crypt layer. CertMgrTest builds a fresh core for
// each test after the module's static init and sends its events to a Recorder. The manual clock,
// installed through ScopedClock before any core exists, makes every "not before" equal kNow.
// Helpers read back what the core left behind: the selection, the MY store, a certificate's key
// link and a container's public key. Two free functions are handed to the core as its random
// source and its file writer.
constexpr const char* kDssCsp = "Microsoft Base DSS Cryptographic Provider";

// One key-list report, copied into owned strings so the test can read it after fireEvent has
// returned.
struct KeyListEvent {
    std::string container;
    int spec;
    std::string algorithm;
    int length;
};

// Records only key-list events with exactly four arguments and ignores all others; it always
// returns 0 to the core.
class Recorder final : public EventListener {
  public:
    int32_t fireEvent(int32_t, int32_t id, EventArg* args, int32_t count) noexcept override {
        if (id == dorvane::components::kKeyListEvent && count == 4) {
            // The argument values are cast to the four fields in order: container text, key spec,
            // algorithm text, key length.
            keyLists.push_back({reinterpret_cast<const char*>(args[0].value), int(args[1].value),
                                reinterpret_cast<const char*>(args[2].value), int(args[3].value)});
            // The hook runs inside the core's listing call, after the report is stored, so it can
            // change the key set before the next container is read.
            if (onKeyList) onKeyList(keyLists.back());
        }
        return 0;
    }
    // Reports in the order the core fired them; the test clears this vector by hand between
    // listings.
    std::vector<KeyListEvent> keyLists;
    // Empty unless a test sets it; ListKeys uses it to damage a container during a listing.
    std::function<void(const KeyListEvent&)> onKeyList;
};

// Deleter so that a Cert frees its X509 through OpenSSL.
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using Cert = std::unique_ptr<X509, X509Free>;

// d2i_X509 returns null on bytes that are not a certificate, which leaves the Cert empty; tests
// check this with ASSERT_TRUE(cert).
Cert parse(const Bytes& der) {
    const unsigned char* p = der.data();
    return Cert(d2i_X509(nullptr, &p, long(der.size())));
}

// A random source that hands out the numbers of a list, in order.
std::vector<uint32_t> gDraws;
// Refuses (returns false) once the list is used up or when asked for anything but 4 bytes.
// Otherwise it takes the front value and copies it in host byte order. For example, gDraws = {5,
// 0xabc} yields 5, then 0xabc, then false.
bool listedRandom(uint8_t* out, int32_t n) {
    if (gDraws.empty() || n != 4) return false;
    const uint32_t v = gDraws.front();
    gDraws.erase(gDraws.begin());
    std::memcpy(out, &v, 4);
    return true;
}

// Makes the core see a short write followed by a hard failure. The flag is per thread and flips
// back after the failing call, so the next short write can start the pattern again.
ssize_t failingWrite(int fd, const void* data, size_t size) {
    // Half the bytes get through, then the disk is "full".
    static thread_local bool wroteOnce = false;
    // A 10-byte write returns 5 here. The following call takes the failure branch with ENOSPC and
    // rearms the flag. A 1-byte write always fails.
    if (!wroteOnce && size > 1) {
        wroteOnce = true;
        return ::write(fd, data, size / 2);
    }
    wroteOnce = false;
    errno = ENOSPC;
    return -1;
}

class CertMgrTest : public CertTest {
  public:
    // Order matters: the module is statically initialised before a core exists, the module is set
    // before initialise(), and the listener is attached only after initialise() has returned 0.
    void SetUp() override {
        dorvane::components::staticInit(module(), nullptr);
        core_ = std::make_unique<CertMgrCore>();
        core_->setModule(&module());
        ASSERT_EQ(core_->initialise(), 0);
        core_->setEventListener(&events_);
    }
    // The core is destroyed before the module's static teardown, in the reverse order of SetUp.
    void TearDown() override {
        core_.reset();
        dorvane::components::staticDestroy(module());
    }
    // The certificate manager's module, shared by SetUp, TearDown and setModule.
    static Module& module() { return dorvane::components::module(ComponentKind::CertMgr); }

    CertMgrCore& core() { return *core_; }
    dorvane::components::CreationSettings& settings() { return core_->settings(); }
    std::string error() const { return core_->lastErrorText(); }
    // The core's currently selected certificate context, or null when nothing is selected.
    win32::PCCERT_CONTEXT selected() { return core_->certSelection()->selected; }
    // Copies the selected certificate's encoded bytes, or returns an empty Bytes when there is no
    // selection.
    Bytes selectedDer() {
        win32::PCCERT_CONTEXT c = selected();
        return c ? Bytes(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded) : Bytes();
    }
    // Selects through a CertStore wrapped around the core, the same path by which certificates
    // outside the core's own creation get selected.
    void select(win32::PCCERT_CONTEXT c) {
        dorvane::components::CertStore(*core_).selectCertificate(c, true);
    }

    // `openssl x509 -text -serial` of DER bytes.
    std::string x509Text(const Bytes& der, const std::string& name = "made") {
        // The DER is written under `name` so that several certificates in one test keep separate
        // files.
        writeBytes(file(name + ".der"), der);
        EXPECT_EQ(
            openssl({"x509", "-inform", "DER", "-in", file(name + ".der"), "-noout", "-text", "-serial"}), 0);
        // output() holds OpenSSL's printed text, which the caller searches for fields and the
        // serial.
        return output();
    }
    std::string toPem(const Bytes& der, const std::string& name) {
        // OpenSSL turns the DER into a PEM file, and the PEM path is returned for verify's -CAfile
        // and subject arguments.
        writeBytes(file(name + ".der"), der);
        EXPECT_EQ(
            openssl({"x509", "-inform", "DER", "-in", file(name + ".der"), "-out", file(name + ".pem")}), 0);
        return file(name + ".pem");
    }

    // The key link (property 2) of a certificate: container, provider, type, key spec.
    struct Link {
        // Missing names in the property come out as empty strings.
        std::string container, provider;
        uint32_t type = 0, flags = 0, spec = 0;
    };
    // Returns false when the certificate has no key provider property. The first call only asks
    // for the size.
    static bool linkOf(win32::PCCERT_CONTEXT c, Link& out) {
        uint32_t size = 0;
        if (!win32::CertGetCertificateContextProperty(c, win32::CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size))
            return false;
        // Sized in 8-byte words so the property, which holds pointers, lands aligned. size / 8 + 1
        // words always holds at least size bytes: 100 bytes gives 13 words, which is 104 bytes.
        std::vector<uint64_t> buffer(size / 8 + 1);
        auto* info = reinterpret_cast<win32::CRYPT_KEY_PROV_INFO*>(buffer.data());
        if (!win32::CertGetCertificateContextProperty(c, win32::CERT_KEY_PROV_INFO_PROP_ID, info, &size))
            return false;
        out.container = info->pwszContainerName ? win32::utf16ToUtf8(info->pwszContainerName) : "";
        out.provider = info->pwszProvName ? win32::utf16ToUtf8(info->pwszProvName) : "";
        out.type = info->dwProvType;
        out.flags = info->dwFlags;
        out.spec = info->dwKeySpec;
        return true;
    }

    // Every certificate of the user's "MY" store, as DER.
    std::vector<Bytes> myStore() {
        // Opens the current user's system "MY" store under the test's own home.
        win32::HCERTSTORE my = win32::CertOpenStore(win32::CERT_STORE_PROV_SYSTEM_A, 1, 0,
                                                    win32::CERT_SYSTEM_STORE_CURRENT_USER, "MY");
        std::vector<Bytes> out = storeContents(my);
        win32::CertCloseStore(my, 0);
        return out;
    }

    // The public key of a container's key of `spec`, as DER (empty when it cannot be had).
    static Bytes publicKeyOf(const char* container, uint32_t spec) {
        win32::HCRYPTPROV p = 0;
        // Opens the named container with flags 0, so a missing container fails here and yields an
        // empty result; nothing is created.
        if (!win32::CryptAcquireContextA(&p, container, nullptr, win32::PROV_RSA_FULL, 0)) return {};
        // Gives 3200 bytes for the exported key info. An export that does not fit fails and also
        // leaves the result empty.
        std::vector<uint64_t> buffer(400);
        uint32_t size = uint32_t(buffer.size() * 8);
        Bytes out;
        auto* info = reinterpret_cast<win32::CERT_PUBLIC_KEY_INFO*>(buffer.data());
        // Only the key bits are kept, not the algorithm, so they compare directly with a
        // certificate's subject key bits.
        if (win32::CryptExportPublicKeyInfo(p, spec, 1, info, &size))
            out.assign(info->PublicKey.pbData, info->PublicKey.pbData + info->PublicKey.cbData);
        win32::CryptReleaseContext(p, 0);
        return out;
    }

    // The only certificate of "MY" reaches its private key through its link, and the key is the
    // certificate's.
    static void expectMyCertificateHasItsKey() {
        win32::HCERTSTORE my = win32::CertOpenStore(win32::CERT_STORE_PROV_SYSTEM_A, 1, 0,
                                                    win32::CERT_SYSTEM_STORE_CURRENT_USER, "MY");
        win32::PCCERT_CONTEXT stored =
            win32::CertFindCertificateInStore(my, 1, 0, win32::CERT_FIND_ANY, nullptr, nullptr);
        ASSERT_NE(stored, nullptr);
        win32::HCRYPTPROV provider = 0;
        uint32_t spec = 0;
        bool mustFree = false;
        EXPECT_TRUE(
            win32::CryptAcquireCertificatePrivateKey(stored, 0, nullptr, &provider, &spec, &mustFree));
        std::vector<uint64_t> buffer(400);
        uint32_t size = uint32_t(buffer.size() * 8);
        auto* info = reinterpret_cast<win32::CERT_PUBLIC_KEY_INFO*>(buffer.data());
        ASSERT_TRUE(win32::CryptExportPublicKeyInfo(provider, spec, 1, info, &size));
        // The exported public key must equal the certificate's subject public key, which proves
        // the linked key is the certificate's own.
        EXPECT_EQ(Bytes(info->PublicKey.pbData, info->PublicKey.pbData + info->PublicKey.cbData),
                  Bytes(stored->pCertInfo->SubjectPublicKeyInfo.PublicKey.pbData,
                        stored->pCertInfo->SubjectPublicKeyInfo.PublicKey.pbData +
                            stored->pCertInfo->SubjectPublicKeyInfo.PublicKey.cbData));
        // The provider is released only when the acquire call reports that the caller must free
        // it.
        if (mustFree) win32::CryptReleaseContext(provider, 0);
        win32::CertFreeCertificateContext(stored);
        win32::CertCloseStore(my, 0);
    }

    // Declared before scopedClock_ so that the clock exists when ScopedClock takes it. Both are
    // constructed before SetUp makes the core.
    win32::ManualClock clock_{kNow};
    win32::ScopedClock scopedClock_{clock_};
    Recorder events_;
    // Reset in TearDown. ImportPfx also resets it early, and the TearDown reset then does nothing.
    std::unique_ptr<CertMgrCore> core_;
};

TEST(CertMgrNames, SignatureAlgorithmTable) {
    const struct {
        const char* name;
        const char* oid;
    } kCases[] = {
        {"", "1.2.840.113549.1.1.5"},         {"sha256", "1.2.840.113549.1.1.11"},
        {"ShA-256", "1.2.840.113549.1.1.11"}, {"SHA512", "1.2.840.113549.1.1.13"},
        {"SHA-1", "1.2.840.113549.1.1.5"},    {"sha1RSA", "1.2.840.113549.1.1.5"},
        {"MD5", "1.2.840.113549.1.1.4"},      {"md2", "1.2.840.113549.1.1.2"},
        {"SHA384", "1.2.840.113549.1.1.12"},  {"1.2.840.10040.4.3", "1.2.840.10040.4.3"},
    };
    // Name matching ignores case and a hyphen ("ShA-256"), accepts "sha1RSA", and passes a dotted
    // OID through as it is. Empty text falls back to the same OID as SHA-1.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(CertMgrCore::signatureAlgorithmOid(c.name), c.oid);
    }
    // A null name gets the same fallback as the empty name.
    EXPECT_STREQ(CertMgrCore::signatureAlgorithmOid(nullptr), "1.2.840.113549.1.1.5");
}

TEST(CertMgrNames, ProviderTextParsing) {
    const struct {
        const char* text;
        const char* name;
        uint32_t type;
    } kCases[] = {
        {"Microsoft Enhanced RSA and AES Cryptographic Provider",
         "Microsoft Enhanced RSA and AES Cryptographic Provider", 24},
        {"Microsoft Base DSS Cryptographic Provider", "Microsoft Base DSS Cryptographic Provider", 3},
        {"X:13", "X", 13},
        {"my aes provider", "my aes provider", 1},
        {"Microsoft Strong Cryptographic Provider", "Microsoft Strong Cryptographic Provider", 1},
        {"A:B:12", "A", 0},
    };
    // A known provider name brings its own type (the DSS provider gets 3), and an unknown name
    // defaults to 1. "Name:number" splits at the colon, so "X:13" gives name X and type 13. With a
    // second colon the number part "B:12" gives type 0.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        KeyProvider provider;
        provider.setProvider(c.text);
        EXPECT_STREQ(provider.providerName(), c.name);
        EXPECT_EQ(provider.providerType(), c.type);
    }
    KeyProvider empty;
    empty.setProvider("");
    // Empty text leaves no provider name at all, not an empty one.
    EXPECT_EQ(empty.providerName(), nullptr);
}

TEST(CertMgrNames, CsrSubjectBytes) {
    StringBuffer out;
    // Spaces around names, around '=' and around values are dropped, and entries are split on
    // commas, so " host " becomes host.
    const std::string text = " 2.5.4.3 = host ,2.5.4.10=V";
    ASSERT_EQ(CertMgrCore::parseCsrSubject(text.data(), int32_t(text.size()), out), 0);
    const Bytes expected = {0x30, 0x1D, 0x31, 0x0E, 0x30, 0x0C, 0x06, 0x03, 0x55, 0x04, 0x03,
                            0x03, 0x05, 0x00, 'h',  'o',  's',  't',  0x31, 0x0B, 0x30, 0x09,
                            0x06, 0x03, 0x55, 0x04, 0x0A, 0x03, 0x02, 0x00, 'V'};
    // The whole encoded subject must match these exact bytes, entry by entry in the order given.
    EXPECT_EQ(Bytes(out.bytes(), out.bytes() + out.length()), expected);
    const std::string bad = "2.5.4.3=a,nothing";
    // One entry without '=' fails the whole text with 285, even though the first entry parsed.
    EXPECT_EQ(CertMgrCore::parseCsrSubject(bad.data(), int32_t(bad.size()), out), 285);
    // On failure the output buffer is emptied, not left holding the part already encoded.
    EXPECT_EQ(out.length(), 0);
}

TEST_F(CertMgrTest, SelfSignedCertificateInMyLinkedSelectedAndValidFromTheClock) {
    settings().keyLength = 2048;
    settings().validityDays = 1825;
    settings().signatureAlgorithm.assignString("SHA256");
    // A serial of -1 shows as "serial=-01" below. The true argument makes the certificate
    // self-signed; false would issue it from the selection.
    ASSERT_EQ(core().createCertificate("C=US,O=,OU=Velmora,CN=collector.example", -1, true), 0) << error();
    const Bytes der = selectedDer();
    ASSERT_FALSE(der.empty());
    // The stored subject is rewritten with ", " between entries, and the empty O is kept.
    EXPECT_EQ(std::string(core().certSelection()->requestedSubject.data()),
              "C=US, O=, OU=Velmora, CN=collector.example");

    const std::vector<Bytes> my = myStore();
    // The new certificate is the only entry in MY, and it is the selected one.
    ASSERT_EQ(my.size(), 1u);
    EXPECT_EQ(my[0], der);
    Link link;
    ASSERT_TRUE(linkOf(selected(), link));
    // The drawn container name starts with "qlnkey_0x". The link uses the default provider, type
    // 1, flags 0 and key spec 1.
    EXPECT_EQ(link.container.rfind("qlnkey_0x", 0), 0u) << link.container;
    EXPECT_EQ(link.provider, dorvane::components::kDefaultCsp);
    EXPECT_EQ(link.type, 1u);
    EXPECT_EQ(link.flags, 0u);
    EXPECT_EQ(link.spec, 1u);
    EXPECT_FALSE(publicKeyOf(link.container.c_str(), 1).empty());

    // Not Before is kNow from the manual clock, and Not After is 1825 days later.
    const std::string text = x509Text(der);
    for (const char* expected :
         {"Signature Algorithm: sha256WithRSAEncryption", "Public-Key: (2048 bit)",
          "Not Before: Dec  1 08:30:00 2026 GMT", "Not After : Nov 30 08:30:00 2031 GMT", "serial=-01",
          "Issuer: C = US, O = , OU = Velmora, CN = collector.example",
          "Subject: C = US, O = , OU = Velmora, CN = collector.example", "Version: 3 (0x2)"})
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    EXPECT_EQ(text.find("X509v3"), std::string::npos) << "no extensions by default\n" << text;

    const std::string pem = toPem(der, "self");
    // Checked one day after kNow, which lies inside the validity.
    EXPECT_EQ(openssl({"verify", "-CAfile", pem, "-attime", std::to_string(kNow + 86400), pem}), 0);
}

TEST_F(CertMgrTest, ExtensionsComeCustomThenUsageThenExtendedUsageAndZeroDaysEndAtTheStart) {
    // Zero days makes Not After equal to Not Before.
    settings().validityDays = 0;
    // 0xA0 must come out as digital signature plus key encipherment, as the checks below show.
    settings().usageFlags = 0xA0;
    // Empty entries between commas are skipped, which leaves two usages.
    settings().extendedKeyUsage.assignString(",1.3.6.1.5.5.7.3.1,,1.3.6.1.5.5.7.3.2,");
    ASSERT_EQ(settings().customExtensions.setCount(1), 0);
    auto* custom = settings().customExtensions.at(0);
    custom->critical = 1;
    custom->oid.assignString("1.3.6.1.4.1.99999.1");
    const uint8_t value[] = {0x0C, 0x03, 'v', 'l', 'm'};
    custom->value.assign(value, sizeof value);
    // Serial 258 is 0x0102, which is why the text shows "serial=0102".
    ASSERT_EQ(core().createCertificate("CN=ext.example", 258, true), 0) << error();

    Cert cert = parse(selectedDer());
    ASSERT_TRUE(cert);
    EXPECT_EQ(ASN1_TIME_compare(X509_get0_notBefore(cert.get()), X509_get0_notAfter(cert.get())), 0);
    // Exactly three extensions are present, in the order custom, key usage, extended key usage.
    ASSERT_EQ(X509_get_ext_count(cert.get()), 3);
    const int nids[] = {NID_undef, NID_key_usage, NID_ext_key_usage};
    for (int i = 0; i < 3; ++i) {
        X509_EXTENSION* e = X509_get_ext(cert.get(), i);
        if (i == 0) {
            char oid[64];
            OBJ_obj2txt(oid, sizeof oid, X509_EXTENSION_get_object(e), 1);
            EXPECT_STREQ(oid, "1.3.6.1.4.1.99999.1");
            EXPECT_EQ(X509_EXTENSION_get_critical(e), 1);
            const ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(e);
            // The custom value is stored as the extension's data byte for byte, and it keeps its
            // critical flag. Key usage and extended usage are not critical.
            EXPECT_EQ(Bytes(v->data, v->data + v->length), Bytes(value, value + sizeof value));
        } else {
            EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(e)), nids[i]);
            EXPECT_EQ(X509_EXTENSION_get_critical(e), 0);
        }
    }
    EXPECT_EQ(X509_get_key_usage(cert.get()), uint32_t(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
    EXPECT_EQ(X509_get_extended_key_usage(cert.get()), uint32_t(XKU_SSL_SERVER | XKU_SSL_CLIENT));
    const std::string text = x509Text(selectedDer());
    EXPECT_NE(text.find("serial=0102"), std::string::npos) << text;
}

TEST_F(CertMgrTest, EachSignatureAlgorithmShowsInTheCertificate) {
    const struct {
        const char* csp;
        int keyType;
        const char* algorithm;
        const char* shown;
    } kCases[] = {
        {nullptr, 1, "", "sha1WithRSAEncryption"},         {nullptr, 1, "sha256", "sha256WithRSAEncryption"},
        {nullptr, 1, "SHA512", "sha512WithRSAEncryption"}, {nullptr, 1, "SHA-1", "sha1WithRSAEncryption"},
        {nullptr, 1, "MD5", "md5WithRSAEncryption"},       {kDssCsp, 2, "1.2.840.10040.4.3", "dsaWithSHA1"},
        {nullptr, 1, "RSA-MD2", "md2WithRSAEncryption"},
    };
    // n is both the serial and part of the file name. It is read by createCertificate before
    // x509Text increments it.
    int n = 0;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.algorithm);
        // Settings carry over between iterations, so the provider and key type are set again each
        // time. The DSS case needs key type 2.
        settings().csp.assignString(c.csp ? c.csp : dorvane::components::kDefaultCsp);
        settings().keyType = c.keyType;
        settings().signatureAlgorithm.assignString(c.algorithm);
        ASSERT_EQ(core().createCertificate("CN=alg.example", n, true), 0) << error();
        const std::string text = x509Text(selectedDer(), "alg" + std::to_string(n++));
        EXPECT_NE(text.find(std::string("Signature Algorithm: ") + c.shown), std::string::npos) << text;
        Link link;
        ASSERT_TRUE(linkOf(selected(), link));
        // The link's key spec follows keyType, and its provider type is 3 for the DSS provider and
        // 1 for the default.
        EXPECT_EQ(link.spec, uint32_t(c.keyType));
        EXPECT_EQ(link.type, c.csp ? 3u : 1u);
    }
}

TEST_F(CertMgrTest, CreateKeyOnAnExistingContainerAndReplaceKey) {
    // The first call creates the container and a key under the default provider.
    ASSERT_EQ(core().createKey("velmora-key"), 0) << error();
    const Bytes first = publicKeyOf("velmora-key", 1);
    ASSERT_FALSE(first.empty());
    // Without replaceKey, a second call on the same name fails with 221 and leaves the old key in
    // place.
    EXPECT_EQ(core().createKey("velmora-key"), 221);
    EXPECT_EQ(error(),
              "Could not create new key: a key with the same name already exists (error 0x8009000f).");
    EXPECT_EQ(publicKeyOf("velmora-key", 1), first);
    // The user's container was not made again in the machine's key set.
    EXPECT_FALSE(fs::exists(machineKeys()) && !fs::is_empty(machineKeys()));

    settings().replaceKey = true;
    // With replaceKey the same name gets a new key, whose public part differs from the first.
    ASSERT_EQ(core().createKey("velmora-key"), 0) << error();
    const Bytes second = publicKeyOf("velmora-key", 1);
    EXPECT_FALSE(second.empty());
    EXPECT_NE(second, first);

    // Deleting removes the key. A second delete finds nothing and returns 221.
    ASSERT_EQ(core().deleteKey("velmora-key"), 0) << error();
    EXPECT_TRUE(publicKeyOf("velmora-key", 1).empty());
    EXPECT_EQ(core().deleteKey("velmora-key"), 221);
    EXPECT_EQ(error(), "Could not delete key (error 0x80090016).");
}

TEST_F(CertMgrTest, BadInputGivesItsCodeAndText) {
    const struct {
        const char* name;
        std::function<void(CertMgrTest&)> prepare;
        std::function<int32_t(CertMgrTest&)> run;
        int32_t code;
        std::string text;  // the whole text, or its beginning when it ends in "0x"
    } kCases[] = {
        {"subject without '='", [](CertMgrTest&) {},
         [](CertMgrTest& t) { return t.core().createCertificate("CN", 1, true); }, 280,
         "Can't encode certificate subject (error 0x"},
        {"unknown provider", [](CertMgrTest& t) { t.settings().csp.assignString("Nobody's Provider"); },
         [](CertMgrTest& t) { return t.core().createKey("k"); }, 221, "Could not acquire CSP (error 0x"},
        {"signature the layer does not know",
         [](CertMgrTest& t) { t.settings().signatureAlgorithm.assignString("1.2.3.4"); },
         [](CertMgrTest& t) { return t.core().createCertificate("CN=a", 1, true); }, 282,
         "Can't encode certificate (error 0x80090008)."},
        {"21 extended usages",
         [](CertMgrTest& t) {
             std::string list;
             for (int i = 1; i <= 21; ++i) list += "1.3.6.1.4.1.99999." + std::to_string(i) + ",";
             t.settings().extendedKeyUsage.assignString(list.c_str());
         },
         [](CertMgrTest& t) { return t.core().createCertificate("CN=a", 1, true); }, 282,
         "Can't encode key usage extension."},
        {"a usage that is no OID",
         [](CertMgrTest& t) { t.settings().extendedKeyUsage.assignString("serverAuth"); },
         [](CertMgrTest& t) { return t.core().createCertificate("CN=a", 1, true); }, 282,
         "Can't encode key usage extension."},
        {"issue without a selection", [](CertMgrTest&) {},
         [](CertMgrTest& t) { return t.core().createCertificate("CN=a", 1, false); }, 281,
         "Can't issue certificate: no (Issuer) Certificate selected."},
    };
    // Each case runs initialise() before its own preparation. Every failure must leave no
    // selection and an empty MY store.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        core().initialise();
        c.prepare(*this);
        EXPECT_EQ(c.run(*this), c.code);
        // A text ending in "0x" is matched by prefix only, plus a final period, because the error
        // number that follows is not fixed by the test.
        if (c.text.size() > 2 && c.text.compare(c.text.size() - 2, 2, "0x") == 0) {
            EXPECT_EQ(error().rfind(c.text, 0), 0u) << error();
            EXPECT_EQ(error().back(), '.');
        } else {
            EXPECT_EQ(error(), c.text);
        }
        EXPECT_EQ(selected(), nullptr);
        EXPECT_TRUE(myStore().empty());
    }
}

TEST_F(CertMgrTest, IssuedCertificateVerifiesWithItsCa) {
    // The CA: a self-signed certificate that may sign (basic constraints as a custom extension).
    settings().usageFlags = 0x86;  // digital signature, certificate signing, CRL signing
    settings().signatureAlgorithm.assignString("SHA256");
    settings().customExtensions.setCount(1);
    settings().customExtensions.at(0)->critical = 1;
    settings().customExtensions.at(0)->oid.assignString("2.5.29.19");
    const uint8_t caTrue[] = {0x30, 0x03, 0x01, 0x01, 0xFF};
    settings().customExtensions.at(0)->value.assign(caTrue, sizeof caTrue);
    // Serial 1. The CA's own key link is what the issue step below signs with.
    ASSERT_EQ(core().createCertificate("CN=Velmora Test CA,O=Velmora", 1, true), 0) << error();
    const Bytes ca = selectedDer();

    // The selection survives this reset, because the leaf below is issued by the CA.
    core().resetCertificateState();
    settings().signatureAlgorithm.assignString("sha256");
    settings().extendedKeyUsage.assignString("1.3.6.1.5.5.7.3.1");
    // false means issue from the selected certificate. The leaf goes into MY beside the CA, which
    // makes two.
    ASSERT_EQ(core().createCertificate("CN=leaf.example", 77, false), 0) << error();
    const Bytes leaf = selectedDer();
    ASSERT_FALSE(leaf.empty());
    EXPECT_NE(leaf, ca);
    EXPECT_EQ(myStore().size(), 2u);

    const std::string text = x509Text(leaf, "leaf");
    EXPECT_NE(text.find("Issuer: CN = Velmora Test CA, O = Velmora"), std::string::npos) << text;
    EXPECT_NE(text.find("Subject: CN = leaf.example"), std::string::npos) << text;
    const std::string caPem = toPem(ca, "ca");
    const std::string leafPem = toPem(leaf, "leaf");
    // Checked one hour after kNow, with the CA as the only trust anchor.
    EXPECT_EQ(openssl({"verify", "-CAfile", caPem, "-attime", std::to_string(kNow + 3600), leafPem}), 0);
    EXPECT_NE(output().find(": OK"), std::string::npos) << output();
}

TEST_F(CertMgrTest, IssuerWithoutAKeyGives286) {
    // Made by OpenSSL, so no key set under this home holds its key.
    const Made other = makeCertificate("other", "/CN=other.example");
    win32::PCCERT_CONTEXT c =
        win32::CertCreateCertificateContext(1, other.der.data(), uint32_t(other.der.size()));
    // The local context is released straight after it is selected; the core then works from its
    // selection.
    select(c);
    win32::CertFreeCertificateContext(c);
    EXPECT_EQ(core().createCertificate("CN=leaf.example", 1, false), 286);
    EXPECT_EQ(error(), "Can't acquire Issuer private key (error 0x8009200b).");
    // The failed issue leaves no selection.
    EXPECT_EQ(selected(), nullptr);
}

TEST_F(CertMgrTest, RequestsVerifyWithOpenssl) {
    StringBuffer pem;
    settings().signatureAlgorithm.assignString("SHA256");
    // The container "csr-key" is created for the request when it does not exist yet.
    ASSERT_EQ(core().createCsr("CN=csr.example,O=Velmora", "csr-key", pem), 0) << error();
    const std::string text(pem.data(), size_t(pem.length()));
    // The PEM uses CRLF line ends, starting right at the header.
    EXPECT_EQ(text.rfind("-----BEGIN NEW CERTIFICATE REQUEST-----\r\n", 0), 0u) << text;
    writeBytes(file("req.pem"), Bytes(text.begin(), text.end()));
    ASSERT_EQ(openssl({"req", "-in", file("req.pem"), "-verify", "-noout", "-subject"}), 0);
    EXPECT_NE(output().find("subject=CN = csr.example, O = Velmora"), std::string::npos) << output();
    // The container was made for the request and stays; a second request uses its key.
    const Bytes key = publicKeyOf("csr-key", 1);
    ASSERT_FALSE(key.empty());
    ASSERT_EQ(core().createCsr("CN=again.example", "csr-key", pem), 0) << error();
    EXPECT_EQ(publicKeyOf("csr-key", 1), key);

    const std::string subject = "2.5.4.3=bits.example, 2.5.4.10 = Velmora Bits";
    settings().csrSubject.assign(subject.data(), int32_t(subject.size()));
    // A raw csrSubject setting replaces the subject argument, so "ignored" never reaches the
    // request.
    ASSERT_EQ(core().createCsr("ignored", "csr-key", pem), 0) << error();
    writeBytes(file("bits.pem"), Bytes(pem.data(), pem.data() + pem.length()));
    ASSERT_EQ(openssl({"req", "-in", file("bits.pem"), "-verify", "-noout"}), 0);
    ASSERT_EQ(openssl({"asn1parse", "-in", file("bits.pem")}), 0);
    const std::string parsed = output();
    size_t bitStrings = 0;
    for (size_t at = parsed.find("BIT STRING"); at != std::string::npos;
         at = parsed.find("BIT STRING", at + 1))
        ++bitStrings;
    EXPECT_EQ(bitStrings, 4u) << parsed;  // two values, the public key, the signature
    // The raw subject values are not encoded as PrintableString.
    EXPECT_EQ(parsed.find("PRINTABLESTRING"), std::string::npos) << parsed;

    settings().csrSubject.assignString("no equals sign here");
    // A bad raw subject fails with 285 and empties the PEM buffer.
    EXPECT_EQ(core().createCsr("CN=x", "csr-key", pem), 285);
    EXPECT_EQ(error().rfind("Can't parse certificate subject (error 0x", 0), 0u) << error();
    EXPECT_EQ(pem.length(), 0);
}

TEST_F(CertMgrTest, ExportWritesAPrivateFileThatOpensslReads) {
    const std::string target = file("collector.pfx");
    // Without a selection the export fails with 144, before any file is created.
    EXPECT_EQ(core().exportCertificate(target.c_str(), "pw"), 144);
    EXPECT_EQ(error(), "No certificate selected.  Please select a certificate first.");
    EXPECT_FALSE(fs::exists(target));

    ASSERT_EQ(core().createCertificate("CN=export.example", -1, true), 0) << error();
    // An older file with mode 0644 is already there, so the export must replace it and tighten its
    // mode.
    writeBytes(target, Bytes{'o', 'l', 'd'});
    ::chmod(target.c_str(), 0644);
    ASSERT_EQ(core().exportCertificate(target.c_str(), "secret pw"), 0) << error();
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    // The exported file is readable by its owner only.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(openssl({"pkcs12", "-info", "-in", target, "-passin", "pass:secret pw", "-nodes", "-out",
                       file("all.pem")}),
              0);
    const std::string all = readFile(file("all.pem"));
    EXPECT_NE(all.find("BEGIN CERTIFICATE"), std::string::npos);
    Key key = readKey(file("all.pem"));
    ASSERT_TRUE(key);
    // The default key length is 1024 bits, and the exported key matches the selected certificate.
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 1024);
    Cert cert = parse(selectedDer());
    EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);

    // A write that fails leaves the older file whole and no partial file beside it.
    const Bytes before = readBytes(target);
    const auto filesBefore = filesBelow(fs::path(target).parent_path());
    // With this writer the first write is short and the next one fails, so the export must fail
    // part way.
    core().setFileWriter(failingWrite);
    EXPECT_EQ(core().exportCertificate(target.c_str(), "other"), 7);
    EXPECT_EQ(error(), "Can't write to certificate file.");
    EXPECT_EQ(readBytes(target), before);
    // The failed export left the target's bytes and the folder's file list unchanged.
    EXPECT_EQ(filesBelow(fs::path(target).parent_path()), filesBefore);
    core().setFileWriter(nullptr);

    const std::string nowhere = file("missing-folder/x.pfx");
    // A folder that does not exist gives 4 when the file cannot be opened.
    EXPECT_EQ(core().exportCertificate(nowhere.c_str(), "pw"), 4);
    EXPECT_EQ(error(), "Can't open certificate file.");
}

TEST_F(CertMgrTest, ImportPfxIntoMyReplacesAndKeepsTheKey) {
    const Made leaf = makeCertificate("leaf", "/CN=pfx.example", "rsa:1024");
    const Bytes pfx = makePfx(leaf, {}, "pfx pw");
    writeBytes(file("leaf.pfx"), pfx);

    // Selection kind 2 is refused with 282 before the file is opened, which is why a path that
    // does not exist still gives this error.
    core().certSelection()->kind = 2;
    EXPECT_EQ(core().importPfx(file("does-not-exist.pfx").c_str(), "pfx pw", ""), 282);
    EXPECT_EQ(error(), "Cannot import certificates into a PFX store.");
    core().certSelection()->kind = 0;

    // The certificate is in "MY" already, without a key.
    win32::HCERTSTORE my = win32::CertOpenStore(win32::CERT_STORE_PROV_SYSTEM_A, 1, 0,
                                                win32::CERT_SYSTEM_STORE_CURRENT_USER, "MY");
    // Added without any key, so the import below must replace this entry and not add a second one.
    ASSERT_TRUE(win32::CertAddEncodedCertificateToStore(my, 1, leaf.der.data(), uint32_t(leaf.der.size()),
                                                        win32::CERT_STORE_ADD_NEW, nullptr));
    win32::CertCloseStore(my, 0);

    ASSERT_EQ(core().importPfx(file("leaf.pfx").c_str(), "pfx pw", ""), 0) << error();
    EXPECT_EQ(selectedDer(), leaf.der);
    ASSERT_EQ(myStore().size(), 1u);
    // The core is destroyed first, so the key check below can only succeed from the key set on
    // disk.
    core_.reset();  // nothing of the import is held any more: the key must come from the key set on disk
    EXPECT_FALSE(filesBelow(userKeys()).empty());

    expectMyCertificateHasItsKey();
    // The same binary is run again with only the child test selected, and the parent's home is
    // passed in the environment. The child must pass for this test to pass.
    const pid_t pid = velmora_test::spawn(
        {"/proc/self/exe", "--gtest_filter=CertMgrTest.ChildFindsTheImportedKey"},
        {"VELMORA_CERTMGR_CHILD_HOME=" + home().string()}, file("child.out"), file("child.err"));
    ASSERT_GT(pid, 0);
    ASSERT_EQ(velmora_test::waitExit(pid), 0) << readFile(file("child.out"));
    EXPECT_NE(readFile(file("child.out")).find("[  PASSED  ] 1 test"), std::string::npos);
}

// The second half of the test above, in a new process.
TEST_F(CertMgrTest, ChildFindsTheImportedKey) {
    // Without the parent's home this test skips, which is what happens in a normal run.
    const char* parentHome = std::getenv("VELMORA_CERTMGR_CHILD_HOME");
    if (parentHome == nullptr) GTEST_SKIP() << "run by ImportPfxIntoMyReplacesAndKeepsTheKey";
    ::setenv("VELMORA_HOME", parentHome, 1);
    // The check runs in a fresh process after VELMORA_HOME has been switched, so it reads the
    // parent's store and key set.
    expectMyCertificateHasItsKey();
}

TEST_F(CertMgrTest, ImportPfxWithoutKeysFindsNothing) {
    const Made leaf = makeCertificate("nokey", "/CN=nokey.example");
    ASSERT_EQ(openssl({"pkcs12", "-export", "-nokeys", "-in", leaf.certPem, "-passout", "pass:pw", "-out",
                       file("nokey.pfx")}),
              0);
    // A certificate selected before is not taken for one the file holds.
    win32::PCCERT_CONTEXT before =
        win32::CertCreateCertificateContext(1, leaf.der.data(), uint32_t(leaf.der.size()));
    select(before);
    win32::CertFreeCertificateContext(before);
    // A PFX holding no keys gives 272. The certificate selected before is dropped, not kept as the
    // match, and MY stays empty.
    EXPECT_EQ(core().importPfx(file("nokey.pfx").c_str(), "pw", "*"), 272);
    EXPECT_EQ(error().rfind("The certificate could not be found (error 0x", 0), 0u) << error();
    EXPECT_EQ(selected(), nullptr);
    EXPECT_TRUE(myStore().empty());

    // A wrong password fails with 271 when the PFX store is opened.
    EXPECT_EQ(core().importPfx(file("nokey.pfx").c_str(), "wrong", "*"), 271);
    EXPECT_EQ(error(), "Can't open PFX store (error 0x56).");
}

TEST_F(CertMgrTest, ImportSignedCertificateLinksItToTheContainer) {
    // The container must exist before a signed certificate can be linked to it.
    ASSERT_EQ(core().createKey("signed-key"), 0) << error();
    const Made pemMade = makeCertificate("pem", "/CN=pem.example");
    const Made derMade = makeCertificate("der", "/CN=der.example");
    const std::string pemText = readFile(pemMade.certPem);
    struct {
        const char* name;
        Bytes bytes;
        // A reference to the Made objects above, which outlive the cases.
        const Bytes& der;
    } kCases[] = {{"PEM", Bytes(pemText.begin(), pemText.end()), pemMade.der},
                  {"DER", derMade.der, derMade.der}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // Both PEM text and raw DER are accepted. Either way the selection holds the DER form.
        ASSERT_EQ(core().importCertificate(c.bytes.data(), int32_t(c.bytes.size()), "signed-key"), 0)
            << error();
        EXPECT_EQ(selectedDer(), c.der);
        Link link;
        ASSERT_TRUE(linkOf(selected(), link));
        EXPECT_EQ(link.container, "signed-key");
        EXPECT_EQ(link.provider, dorvane::components::kDefaultCsp);
        EXPECT_EQ(link.flags, 0u);
        EXPECT_EQ(link.spec, 1u);
    }
    // Each import adds its certificate to MY, which gives two.
    EXPECT_EQ(myStore().size(), 2u);
    const Bytes garbage = {'n', 'o', 'p', 'e'};
    // Bytes that are neither PEM nor DER give a nonzero code and clear the selection.
    EXPECT_NE(core().importCertificate(garbage.data(), int32_t(garbage.size()), "signed-key"), 0);
    EXPECT_EQ(selected(), nullptr);
}

TEST_F(CertMgrTest, ListKeysReportsEveryKeyAndAContainerThatCannotBeOpened) {
    ASSERT_EQ(core().createKey("alpha"), 0) << error();
    settings().keyLength = 2048;
    ASSERT_EQ(core().createKey("beta"), 0) << error();
    ASSERT_EQ(core().listKeys(), 0) << error();
    std::string list = core().listText();
    // Each line reads container, key spec, algorithm and length in hex, then CRLF: alpha's 1024
    // bits shows 0x400 and beta's 2048 shows 0x800.
    EXPECT_NE(list.find("alpha\t1\tRSA_RSA\t0x400\r\n"), std::string::npos) << list;
    EXPECT_NE(list.find("beta\t1\tRSA_RSA\t0x800\r\n"), std::string::npos) << list;
    // The exact size means no line is listed beyond these two.
    EXPECT_EQ(list.size(), std::string("alpha\t1\tRSA_RSA\t0x400\r\nbeta\t1\tRSA_RSA\t0x800\r\n").size());
    ASSERT_EQ(events_.keyLists.size(), 2u);

    // The first report damages the other container's entry before the listing reaches it.
    events_.keyLists.clear();
    std::string damaged;
    events_.onKeyList = [&](const KeyListEvent& e) {
        // Only the first report damages anything. The other container's files are overwritten with
        // one byte before the listing reads them.
        if (!damaged.empty()) return;
        damaged = e.container == "alpha" ? "beta" : "alpha";
        for (const std::string& f : filesBelow(userKeys()))
            if (f.find(damaged) != std::string::npos) writeBytes((userKeys() / f).string(), Bytes{'x'});
    };
    ASSERT_EQ(core().listKeys(), 0) << error();
    list = core().listText();
    ASSERT_EQ(events_.keyLists.size(), 2u);
    EXPECT_EQ(events_.keyLists[1].container, damaged);
    // The damaged container is still reported, with spec 0, an empty algorithm and length 0, but
    // it is left out of the list text.
    EXPECT_EQ(events_.keyLists[1].spec, 0);
    EXPECT_EQ(events_.keyLists[1].algorithm, "");
    EXPECT_EQ(events_.keyLists[1].length, 0);
    EXPECT_EQ(list.find(damaged), std::string::npos) << list;
    // Listing leaves the machine key set as it was.
    EXPECT_FALSE(fs::exists(machineKeys()) && !fs::is_empty(machineKeys())) << "a listing creates nothing";

    settings().csp.assignString("Nobody's Provider");
    // An unknown provider fails the listing with 221.
    EXPECT_EQ(core().listKeys(), 221);
    EXPECT_EQ(error().rfind("Could not acquire CSP (error 0x", 0), 0u) << error();
}

TEST_F(CertMgrTest, ContainerNamesAreDrawnAfreshAndATakenOneIsSkipped) {
    // The tick count stands still on the manual clock: two certificates in the same tick.
    ASSERT_EQ(core().createCertificate("CN=one.example", 1, true), 0) << error();
    Link first;
    ASSERT_TRUE(linkOf(selected(), first));
    ASSERT_EQ(core().createCertificate("CN=two.example", 2, true), 0) << error();
    Link second;
    ASSERT_TRUE(linkOf(selected(), second));
    // With the tick count frozen, the two certificates still get different container names.
    EXPECT_NE(first.container, second.container);
    EXPECT_FALSE(publicKeyOf(first.container.c_str(), 1).empty());
    EXPECT_FALSE(publicKeyOf(second.container.c_str(), 1).empty());

    ASSERT_EQ(core().createKey("qlnkey_0x5"), 0);
    const Bytes taken = publicKeyOf("qlnkey_0x5", 1);
    settings().replaceKey = true;  // a drawn name that is taken is never replaced
    // The first draw, 5, names the container created just above, so it is skipped even with
    // replaceKey set. The second draw, 0xabc, names the new container.
    gDraws = {5, 0xabc};
    core().setRandomSource(listedRandom);
    ASSERT_EQ(core().createCertificate("CN=three.example", 3, true), 0) << error();
    Link third;
    ASSERT_TRUE(linkOf(selected(), third));
    EXPECT_EQ(third.container, "qlnkey_0xabc");
    // The taken container keeps its key, and both draws were used.
    EXPECT_EQ(publicKeyOf("qlnkey_0x5", 1), taken);
    EXPECT_TRUE(gDraws.empty());
}

}  // namespace
