// The CertMgr component through its exports: defaults, the error table, the certificate properties with and
// without a selection, the selection rules, the lists with their events, deletion and the UTF-16 forms.
// OpenSSL (the command and its library) makes the certificates and judges what the component shows. Each
// test has its own VELMORA_HOME, so its stores and key sets start empty.
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "components/api/exports.h"
#include "components/runtime/crypt32_binding.h"
#include "components/security/cert_fields.h"
#include "components/security/cert_mgr_numbers.h"
#include "tests/win32/crypt_certs_fixture.h"

namespace {

using namespace certtest;
using N = dorvane::components::CertMgrNumbers;

struct Event {
    int32_t id = 0;
    std::string bytes;  // the byte parameter (CertEncoded) as delivered
    int32_t length = 0;
    std::vector<std::string> texts;
    std::vector<intptr_t> numbers;
    std::u16string wideBytes;  // UTF-16 deliveries
    std::vector<std::u16string> wideTexts;
};

std::u16string wideAt(intptr_t p) { return p ? std::u16string(reinterpret_cast<const char16_t*>(p)) : u""; }
std::string textAt(intptr_t p) { return p ? std::string(reinterpret_cast<const char*>(p)) : ""; }

// Normalises PEM text to its base64 body, so the component's CRLF lines compare with OpenSSL's LF lines.
std::string pemBody(const std::string& pem) {
    std::string body;
    for (char c : pem)
        if (c != '\r' && c != '\n') body += c;
    return body;
}

class CertMgrComponentTest : public CertTest {
  protected:
    void SetUp() override {
        ASSERT_EQ(_QuillnetSSL_CertMgr_StaticInit(nullptr), 0);
        object_ = _QuillnetSSL_CertMgr_Create(&CertMgrComponentTest::sink, this, "");
        ASSERT_NE(object_, nullptr);
    }
    void TearDown() override {
        EXPECT_EQ(_QuillnetSSL_CertMgr_Destroy(object_), 0);
        _QuillnetSSL_CertMgr_StaticDestroy();
    }

    static int32_t sink(void* user, int32_t id, int32_t count, intptr_t* params, int32_t* lengths) {
        auto* self = static_cast<CertMgrComponentTest*>(user);
        Event e;
        e.id = id;
        const int32_t plain = id > 10000 ? id - 10000 : id;
        const bool wide = id > 10000;
        for (int32_t i = 0; i < count; ++i) {
            const bool isBytes = i == 0 && (plain == N::kEventCertChain || plain == N::kEventCertList);
            const bool isNumber =
                (plain == N::kEventCertChain && i >= 4) || (plain == N::kEventCertList && i == 4) ||
                (plain == N::kEventKeyList && (i == 1 || i == 3)) || (plain == N::kEventError && i == 0);
            if (isNumber) {
                e.numbers.push_back(params[i]);
            } else if (isBytes) {
                e.length = lengths[i];
                if (wide)
                    e.wideBytes.assign(reinterpret_cast<const char16_t*>(params[i]), size_t(lengths[i]));
                else
                    e.bytes.assign(reinterpret_cast<const char*>(params[i]), size_t(lengths[i]));
            } else if (wide) {
                e.wideTexts.push_back(wideAt(params[i]));
            } else {
                e.texts.push_back(textAt(params[i]));
            }
        }
        self->events_.push_back(e);
        return self->handler_ ? self->handler_(self->events_.back()) : 0;
    }

    // --- Thin helpers over the exports
    int32_t config(const std::string& setting, std::string* answer = nullptr) {
        intptr_t params[1] = {reinterpret_cast<intptr_t>(setting.c_str())};
        int32_t lengths[1] = {0};
        const int32_t rc = _QuillnetSSL_CertMgr_Do(object_, N::kConfig, 1, params, lengths);
        if (answer) *answer = textAt(params[0]);
        return rc;
    }
    std::string query(const std::string& name) {
        std::string answer;
        EXPECT_EQ(config(name, &answer), 0) << name << ": " << lastError();
        return answer;
    }
    int32_t call(int32_t method, std::vector<intptr_t> params = {}, std::vector<int32_t> lengths = {}) {
        lengths.resize(params.size());
        return _QuillnetSSL_CertMgr_Do(object_, method, int32_t(params.size()), params.data(),
                                       lengths.data());
    }
    // A list method: its answer text in `list`.
    int32_t list(int32_t method, std::string* text = nullptr) {
        intptr_t params[1] = {0};
        int32_t lengths[1] = {0};
        const int32_t rc = _QuillnetSSL_CertMgr_Do(object_, method, 1, params, lengths);
        if (text) *text = textAt(params[0]);
        return rc;
    }
    int32_t setText(int32_t id, const std::string& value) {
        return _QuillnetSSL_CertMgr_Set(object_, id, 0, reinterpret_cast<intptr_t>(value.c_str()),
                                        int32_t(value.size()));
    }
    int32_t setBytes(int32_t id, const Bytes& value) {
        return _QuillnetSSL_CertMgr_Set(object_, id, 0, reinterpret_cast<intptr_t>(value.data()),
                                        int32_t(value.size()));
    }
    int32_t setInt(int32_t id, intptr_t value) { return _QuillnetSSL_CertMgr_Set(object_, id, 0, value, 0); }
    std::string getText(int32_t id, int32_t index = 0) {
        int32_t length = -7;
        return textAt(_QuillnetSSL_CertMgr_Get(object_, id, index, &length));
    }
    std::string getBytes(int32_t id, int32_t index = 0) {
        int32_t length = 0;
        const intptr_t p = _QuillnetSSL_CertMgr_Get(object_, id, index, &length);
        return p ? std::string(reinterpret_cast<const char*>(p), size_t(length)) : std::string();
    }
    intptr_t getInt(int32_t id, int32_t index = 0) {
        return _QuillnetSSL_CertMgr_Get(object_, id, index, nullptr);
    }
    std::string lastError() { return textAt(intptr_t(_QuillnetSSL_CertMgr_GetLastError(object_))); }
    int32_t lastCode() { return _QuillnetSSL_CertMgr_GetLastErrorCode(object_); }

    // A certificate made by CreateCertificate in the current store (selected afterwards).
    void createInCurrentStore(const std::string& subject) {
        ASSERT_EQ(call(N::kCreateCertificate, {reinterpret_cast<intptr_t>(subject.c_str()), 1}), 0)
            << lastError();
    }
    // Adds OpenSSL certificates to a system store of the current user (made when missing).
    void addToUserStore(const char* name, const std::vector<const Made*>& certificates) {
        win32::HCERTSTORE store = openSystem(name, win32::CERT_SYSTEM_STORE_CURRENT_USER);
        ASSERT_NE(store, nullptr);
        for (const Made* made : certificates)
            ASSERT_TRUE(win32::CertAddEncodedCertificateToStore(store, 1, made->der.data(),
                                                                uint32_t(made->der.size()),
                                                                win32::CERT_STORE_ADD_ALWAYS, nullptr));
        win32::CertCloseStore(store, 0);
    }
    std::vector<Bytes> userStore(const char* name) {
        win32::HCERTSTORE store = openSystem(name, win32::CERT_SYSTEM_STORE_CURRENT_USER);
        std::vector<Bytes> out = store ? storeContents(store) : std::vector<Bytes>();
        if (store) win32::CertCloseStore(store, 0);
        return out;
    }
    std::vector<Event> eventsWithId(int32_t id) const {
        std::vector<Event> out;
        for (const Event& e : events_)
            if (e.id == id) out.push_back(e);
        return out;
    }

    void* object_ = nullptr;
    std::vector<Event> events_;
    std::function<int32_t(const Event&)> handler_;
};

TEST_F(CertMgrComponentTest, DefaultsAndWhatResetsThem) {
    EXPECT_EQ(getText(0), "QUILLNETSSL_VERSION_9_0_5512");
    EXPECT_EQ(query("CertKeyLength"), "1024");
    EXPECT_EQ(query("CSP"), "Microsoft Enhanced Cryptographic Provider v1.0");
    EXPECT_EQ(query("CertValidityTime"), "365");
    EXPECT_EQ(query("CertKeyType"), "1");
    EXPECT_EQ(query("ImportCertAction"), "3");
    EXPECT_EQ(query("ReplaceKey"), "0");
    EXPECT_EQ(query("KeyFormat"), "0");
    EXPECT_EQ(query("CertSignatureAlgorithm"), "");
    EXPECT_EQ(getBytes(N::kCertStore), "MY");
    EXPECT_EQ(getInt(N::kCertStoreType), 0);
    EXPECT_EQ(getText(N::kCertStorePassword), "");
    EXPECT_EQ(getText(N::kCertSubject), "");
    EXPECT_EQ(query("SSLEnabledProtocols"), "192") << "the TLS keys are on the chain";

    // Settings that follow the selection go back with Set CertStore; CSP and the key type stay.
    for (const char* setting :
         {"CertKeyLength=2048", "CertValidityTime=1825", "CertSignatureAlgorithm=SHA256",
          "CSP=Microsoft Strong Cryptographic Provider", "CertKeyType=2", "CSRSubjectHex=0A0b",
          "CertCustomExtensionCount=2"})
        EXPECT_EQ(config(setting), 0) << setting;
    EXPECT_EQ(query("CertKeyLength"), "2048");
    EXPECT_EQ(query("CSRSubjectHex"), "0a0b");
    EXPECT_EQ(setText(N::kCertStore, "MY"), 0);
    EXPECT_EQ(query("CertKeyLength"), "1024");
    EXPECT_EQ(query("CertValidityTime"), "365");
    EXPECT_EQ(query("CertSignatureAlgorithm"), "");
    EXPECT_EQ(query("CSRSubjectHex"), "");
    EXPECT_EQ(query("CertCustomExtensionCount"), "0");
    EXPECT_EQ(query("CSP"), "Microsoft Strong Cryptographic Provider");
    EXPECT_EQ(query("CertKeyType"), "2");

    // Custom extensions: the list grows with empty entries and keeps what was set.
    EXPECT_EQ(config("CertCustomExtensionCount=2"), 0);
    EXPECT_EQ(config("CertCustomExtensionOID[1]=1.2.3.4"), 0);
    EXPECT_EQ(config("CertCustomExtensionValue[1]=0403ABCDEF"), 0);
    EXPECT_EQ(config("CertCustomExtensionCritical[1]=true"), 0);
    EXPECT_EQ(query("CertCustomExtensionOID[1]"), "1.2.3.4");
    EXPECT_EQ(query("CertCustomExtensionValue[1]"), "0403abcdef");
    EXPECT_EQ(query("CertCustomExtensionCritical[1]"), "1");
    EXPECT_EQ(query("CertCustomExtensionCritical[0]"), "0");
    EXPECT_EQ(query("certcomment"), "");
    EXPECT_EQ(config("CertComment=made by a test"), 0);
    EXPECT_EQ(query("CertComment"), "made by a test");
}

TEST_F(CertMgrComponentTest, StoreTypeAndPasswordWaitForTheNextStoreOrSubject) {
    createInCurrentStore("CN=made here");
    const std::string made = getText(N::kCertSubject);
    ASSERT_EQ(made, "CN=made here");
    const Made leaf = makeCertificate("leaf", "/CN=pfx leaf");
    writeBytes(file("leaf.pfx"), makePfx(leaf, {}, "secret"));

    // Neither setting reselects: the certificate made here stays selected.
    EXPECT_EQ(setInt(N::kCertStoreType, 2), 0);
    EXPECT_EQ(setText(N::kCertStorePassword, "wrong"), 0);
    EXPECT_EQ(getText(N::kCertSubject), made);
    EXPECT_EQ(getText(N::kCertStorePassword), "wrong");

    // The next Set CertStore opens the PFX file with them.
    EXPECT_EQ(setText(N::kCertStore, file("leaf.pfx")), 271);
    EXPECT_EQ(lastError().rfind("The certificate store could not be opened (0x", 0), 0u) << lastError();
    EXPECT_EQ(setText(N::kCertStorePassword, "secret"), 0);
    EXPECT_EQ(setText(N::kCertSubject, "*"), 0) << lastError();
    EXPECT_EQ(getText(N::kCertSubject), "CN=pfx leaf");
    EXPECT_EQ(getInt(N::kCertHasPrivateKey), 1);

    // An unknown kind shows at the next reselect.
    EXPECT_EQ(setInt(N::kCertStoreType, 5), 0);
    EXPECT_EQ(getText(N::kCertSubject), "CN=pfx leaf");
    EXPECT_EQ(setText(N::kCertSubject, "*"), -1);
    EXPECT_EQ(lastError(), "Unknown or unsupported certificate store type.");
}

TEST_F(CertMgrComponentTest, ErrorTable) {
    // Nothing selected.
    const std::string pfx = file("out.pfx");
    EXPECT_EQ(call(N::kExportCertificate,
                   {reinterpret_cast<intptr_t>(pfx.c_str()), reinterpret_cast<intptr_t>("pw")}),
              144);
    EXPECT_EQ(lastError(), "No certificate selected.  Please select a certificate first.");
    EXPECT_EQ(lastCode(), 144);
    EXPECT_EQ(list(N::kListCertificateChain), 272);
    EXPECT_EQ(lastError(), "A certificate must be specified prior to this operation.");
    EXPECT_EQ(call(N::kDeleteCertificate), 272);
    EXPECT_EQ(lastError(), "Please select a certificate first");

    // Custom extension indices.
    EXPECT_EQ(config("CertCustomExtensionCount=2"), 0);
    EXPECT_EQ(config("CertCustomExtensionOID[3]=1.2.3"), 289);
    EXPECT_EQ(lastError(), "Invalid extension index (out of range).");
    EXPECT_EQ(config("CertCustomExtensionValue[2]"), 289);
    EXPECT_EQ(config("CertCustomExtensionCritical=1"), 289) << "no index is no element";

    // Config settings that cannot be set, and unknown ones.
    EXPECT_EQ(config("CertSubjectAltName=x"), -1);
    EXPECT_EQ(config("CertFriendlyName=x"), -1);
    EXPECT_EQ(config("CertThumbprintSHA256=ab"), -1);
    EXPECT_EQ(lastError(), "Unknown config setting.");
    EXPECT_EQ(config("NoSuchSetting"), -1);
    EXPECT_EQ(lastError(), "Unknown config setting.");

    // Properties that cannot be set, and those taken without effect.
    EXPECT_EQ(setText(N::kCertValidFrom, "x"), -1);
    EXPECT_EQ(setText(N::kCertSerialNumber, "x"), -1);
    EXPECT_EQ(setText(N::kCertSshFingerprint, "x"), -1);
    EXPECT_EQ(setInt(N::kCertExtensionOID, 1), -1);
    EXPECT_EQ(setInt(99, 1), -1);
    for (int32_t id : {int32_t(N::kUnusedProperty7), int32_t(N::kCertPublicKeyAlgorithm),
                       int32_t(N::kCertUsage), int32_t(N::kCertExtensionCount)})
        EXPECT_EQ(setText(id, "ignored"), 0) << id;
    EXPECT_EQ(getText(N::kUnusedProperty7), "");

    // Unknown methods do nothing.
    ASSERT_EQ(config("CertKeyLength=2048"), 0);
    for (int32_t id : {1, 21, 99}) {
        EXPECT_EQ(call(id, {reinterpret_cast<intptr_t>("x")}), 0) << id;
        EXPECT_EQ(lastCode(), 0);
    }
    EXPECT_EQ(query("CertKeyLength"), "2048");

    // SaveCertificate without a selection: the PEM form has no text.
    EXPECT_EQ(call(N::kSaveCertificate, {reinterpret_cast<intptr_t>(file("saved.pem").c_str())}), 144);
    EXPECT_EQ(lastError(), "No certificate selected.  Please select a certificate first.");

    // Files and requests that cannot be read.
    EXPECT_EQ(call(N::kReadCertificateFile, {reinterpret_cast<intptr_t>(pfx.c_str())}), 3);
    EXPECT_EQ(lastError(), "Can't open certificate file.");
    intptr_t sign[3] = {reinterpret_cast<intptr_t>("x"), 1, reinterpret_cast<intptr_t>("left")};
    int32_t signLengths[3] = {1, 0, 0};
    EXPECT_EQ(_QuillnetSSL_CertMgr_Do(object_, N::kSignCSR, 3, sign, signLengths), 280);
    EXPECT_EQ(lastError().rfind("The CSR could not be decoded (error 0x", 0), 0u) << lastError();
    EXPECT_EQ(textAt(sign[2]), "");

    // A store that cannot be opened shows at the search.
    EXPECT_EQ(setText(N::kCertStore, "NoSuchStore"), 0) << "no subject: nothing is opened";
    EXPECT_EQ(setText(N::kCertSubject, "*"), 271);
    EXPECT_EQ(lastError().rfind("The certificate store could not be opened (0x", 0), 0u) << lastError();
    EXPECT_EQ(lastCode(), 271);
    EXPECT_EQ(list(N::kListStoreCertificates), 271);
    EXPECT_EQ(lastError().rfind("The certificate store could not be opened. (error 0x", 0), 0u)
        << lastError();

    // Extension indices of a selected certificate (CheckIndex does not test -1).
    const Made made = makeCertificate("ext", "/CN=ext", "rsa:1024", nullptr,
                                      {"-addext", "keyUsage=critical,digitalSignature"});
    ASSERT_EQ(setBytes(N::kCertEncoded, made.der), 0) << lastError();
    const intptr_t count = getInt(N::kCertExtensionCount);
    ASSERT_GT(count, 0);
    EXPECT_EQ(_QuillnetSSL_CertMgr_CheckIndex(object_, N::kCertExtensionCritical, -1), 0);
    EXPECT_EQ(_QuillnetSSL_CertMgr_CheckIndex(object_, N::kCertExtensionOID, int32_t(count) - 1), 0);
    EXPECT_EQ(_QuillnetSSL_CertMgr_CheckIndex(object_, N::kCertSubject, 99), 0) << "not an indexed property";
    EXPECT_EQ(_QuillnetSSL_CertMgr_CheckIndex(object_, N::kCertExtensionOID, int32_t(count)), 280);
    EXPECT_EQ(lastError(), "Invalid extension index (out of range).");
    EXPECT_EQ(_QuillnetSSL_CertMgr_CheckIndex(object_, N::kCertExtensionValue + 10000, int32_t(count)), 280);
    EXPECT_EQ(_QuillnetSSL_CertMgr_CheckIndex(nullptr, N::kCertExtensionOID, 0), 200);

    EXPECT_EQ(getText(N::kCertExtensionOID, int32_t(count)), "");
    EXPECT_EQ(lastCode(), 432);
    EXPECT_EQ(lastError(), "Invalid extension index (out of range).");
    int32_t length = 5;
    EXPECT_EQ(textAt(_QuillnetSSL_CertMgr_Get(object_, N::kCertExtensionValue, -1, &length)), "");
    EXPECT_EQ(lastCode(), 432);
    EXPECT_EQ(getInt(N::kCertExtensionCritical, int32_t(count)), 0);

    // A self-signed certificate of no store is a chain of one element that ends in an untrusted root.
    std::string chainText;
    EXPECT_EQ(list(N::kListCertificateChain, &chainText), 0) << lastError();
    EXPECT_EQ(chainText, "CN=ext\tCN=ext\t" + getText(N::kCertSerialNumber) + "\t0x20\t0x9\r\n");
    ASSERT_EQ(eventsWithId(N::kEventCertChain).size(), 1u);
    EXPECT_EQ(eventsWithId(N::kEventCertChain)[0].numbers, (std::vector<intptr_t>{0x20, 0x9}));
    {
        // Without the engine the call fails as an empty slot does, and no element is reported.
        events_.clear();
        auto unbound = dorvane::components::ScopedCrypt32Slot::empty(
            dorvane::components::module(dorvane::components::ComponentKind::CertMgr),
            dorvane::components::Crypt32Fn::CertGetCertificateChain);
        EXPECT_EQ(list(N::kListCertificateChain), 275);
        EXPECT_EQ(lastError(), "Can't get certificate chain (error 0x7f).");
        EXPECT_TRUE(eventsWithId(N::kEventCertChain).empty());
    }
}

TEST_F(CertMgrComponentTest, CertificatePropertiesWithoutASelectionAreEmpty) {
    for (int32_t id = 1; id <= N::kCertExtensionCount; ++id) {
        SCOPED_TRACE(id);
        int32_t length = -7;
        const intptr_t value = _QuillnetSSL_CertMgr_Get(object_, id, 0, &length);
        switch (id) {
            case N::kCertHasPrivateKey:
            case N::kCertPublicKeyLength:
            case N::kCertUsageFlags:
            case N::kCertExtensionCount:
                EXPECT_EQ(value, 0);
                break;
            case N::kCertEncoded:
                EXPECT_EQ(length, 0);
                break;
            default:
                EXPECT_EQ(textAt(value), "");
        }
        EXPECT_EQ(lastCode(), 0);
        EXPECT_EQ(lastError(), "");
    }
    EXPECT_EQ(getInt(N::kCertExtensionCritical, 0), 0);
    EXPECT_EQ(getText(N::kCertExtensionOID, 0), "");
    EXPECT_EQ(getBytes(N::kCertExtensionValue, 0), "");
    EXPECT_EQ(query("CertThumbprintSHA256"), "");
    EXPECT_EQ(query("CertSubjectAltName"), "");
    EXPECT_EQ(query("CertFriendlyName"), "");
}

TEST_F(CertMgrComponentTest, ReadCertificateFileSignCsrAndThePrivateKeyText) {
    // ReadCertificateFile selects the file's certificate.
    const Made made = makeCertificate("file", "/CN=file.example");
    ASSERT_EQ(call(N::kReadCertificateFile, {reinterpret_cast<intptr_t>(made.certPem.c_str())}), 0)
        << lastError();
    EXPECT_EQ(getText(N::kCertSubject), "CN=file.example");
    EXPECT_EQ(getText(N::kCertPrivateKey), "") << "no key";

    // A certificate made here has its key's PEM text, which OpenSSL checks.
    ASSERT_EQ(setText(N::kCertStore, "MY"), 0);
    createInCurrentStore("CN=Component Issuer");
    const std::string key = getText(N::kCertPrivateKey);
    ASSERT_EQ(key.rfind("-----BEGIN RSA PRIVATE KEY-----\r\n", 0), 0u) << key;
    writeBytes(file("key.pem"), Bytes(key.begin(), key.end()));
    EXPECT_EQ(openssl({"rsa", "-check", "-noout", "-in", file("key.pem")}), 0);

    // SignCSR answers the certificate in params[2], in its own buffer.
    ASSERT_EQ(openssl({"req", "-new", "-newkey", "rsa:1024", "-nodes", "-subj", "/CN=req.example", "-keyout",
                       file("req.key"), "-out", file("req.csr")}),
              0);
    const std::string csr = readFile(file("req.csr"));
    intptr_t sign[3] = {reinterpret_cast<intptr_t>(csr.data()), 77, 0};
    int32_t signLengths[3] = {int32_t(csr.size()), 0, 0};
    ASSERT_EQ(_QuillnetSSL_CertMgr_Do(object_, N::kSignCSR, 3, sign, signLengths), 0) << lastError();
    const std::string issued = textAt(sign[2]);
    ASSERT_EQ(issued.rfind("-----BEGIN CERTIFICATE-----\r\n", 0), 0u) << issued;
    writeBytes(file("issued.pem"), Bytes(issued.begin(), issued.end()));
    ASSERT_EQ(openssl({"x509", "-in", file("issued.pem"), "-noout", "-serial", "-subject", "-issuer"}), 0);
    EXPECT_NE(output().find("serial=4D"), std::string::npos) << output();
    EXPECT_NE(output().find("subject=CN = req.example"), std::string::npos) << output();
    EXPECT_NE(output().find("issuer=CN = Component Issuer"), std::string::npos) << output();
}

TEST_F(CertMgrComponentTest, CertificatePropertiesShowTheSelectedCertificate) {
    const Made ca = makeCertificate("ca", "/CN=Velmora Test CA/O=Velmora");
    const Made made = makeCertificate(
        "leaf", "/CN=host.example/O=Velmora", "rsa:2048", &ca,
        {"-set_serial", "0x0201", "-addext", "keyUsage=critical,digitalSignature,keyEncipherment", "-addext",
         "extendedKeyUsage=serverAuth,clientAuth", "-addext",
         "subjectAltName=DNS:host.example,IP:192.0.2.7"});
    ASSERT_FALSE(made.der.empty());
    ASSERT_EQ(setBytes(N::kCertEncoded, made.der), 0) << lastError();

    EXPECT_EQ(getText(N::kCertSubject), "CN=host.example, O=Velmora");
    EXPECT_EQ(getText(N::kCertIssuer), "CN=Velmora Test CA, O=Velmora");
    EXPECT_EQ(getText(N::kCertSerialNumber), "0201");
    EXPECT_EQ(getText(N::kCertVersion), "V3");
    EXPECT_EQ(getText(N::kCertPublicKeyAlgorithm), "RSA_RSA");
    EXPECT_EQ(getText(N::kCertSignatureAlgorithmName), "RSA_SHA256RSA");
    EXPECT_EQ(getInt(N::kCertPublicKeyLength), 2048);
    EXPECT_EQ(getInt(N::kCertHasPrivateKey), 0);
    EXPECT_EQ(getText(N::kCertKeyContainer), "");
    EXPECT_EQ(getInt(N::kCertUsageFlags), 0xA0);
    EXPECT_EQ(getText(N::kCertUsage), "Digital Signatures, Key Encryption");
    EXPECT_EQ(getText(N::kCertExtendedKeyUsage), "1.3.6.1.5.5.7.3.1, 1.3.6.1.5.5.7.3.2");
    EXPECT_EQ(getText(N::kCertSubjectAltName), "host.example, 192.0.2.7");
    EXPECT_EQ(query("CertSubjectAltName"), "host.example, 192.0.2.7");
    EXPECT_EQ(getText(N::kCertPublicKey).rfind("-----BEGIN RSA PUBLIC KEY-----\r\n", 0), 0u);
    EXPECT_EQ(getText(N::kCertPrivateKey), "");
    EXPECT_EQ(getText(N::kCertSshFingerprint).size(), 47u);
    const std::string validFrom = getText(N::kCertValidFrom);
    EXPECT_EQ(validFrom.size(), std::string("01-Dec-2026 08:30:00").size()) << validFrom;
    EXPECT_EQ(validFrom[2], '-');
    EXPECT_EQ(getText(N::kCertValidTo).size(), validFrom.size());

    // The encoded form is the PEM text of the same certificate.
    const std::string encoded = getBytes(N::kCertEncoded);
    EXPECT_EQ(encoded.rfind("-----BEGIN CERTIFICATE-----\r\n", 0), 0u);
    EXPECT_EQ(pemBody(encoded), pemBody(readFile(made.certPem)));

    // Thumbprints as OpenSSL prints them, lower case without colons.
    const auto fingerprint = [&](const char* digest) {
        EXPECT_EQ(openssl({"x509", "-in", made.certPem, "-noout", "-fingerprint", digest}), 0);
        std::string out = output();
        out = out.substr(out.find('=') + 1);
        std::string hex;
        for (char c : out)
            if (std::isxdigit(static_cast<unsigned char>(c)))
                hex += char(std::tolower(static_cast<unsigned char>(c)));
        return hex;
    };
    EXPECT_EQ(query("CertThumbprintSHA256"), fingerprint("-sha256"));
    EXPECT_EQ(getText(N::kCertThumbprintSHA1), fingerprint("-sha1"));
    EXPECT_EQ(getText(N::kCertThumbprintMD5), fingerprint("-md5"));

    // Each extension as OpenSSL reads it.
    const unsigned char* der = made.der.data();
    X509* x = d2i_X509(nullptr, &der, long(made.der.size()));
    ASSERT_NE(x, nullptr);
    ASSERT_EQ(getInt(N::kCertExtensionCount), X509_get_ext_count(x));
    for (int i = 0; i < X509_get_ext_count(x); ++i) {
        SCOPED_TRACE(i);
        X509_EXTENSION* ext = X509_get_ext(x, i);
        char oid[80];
        OBJ_obj2txt(oid, sizeof oid, X509_EXTENSION_get_object(ext), 1);
        EXPECT_EQ(getText(N::kCertExtensionOID, i), oid);
        EXPECT_EQ(getInt(N::kCertExtensionCritical, i), X509_EXTENSION_get_critical(ext));
        const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(ext);
        EXPECT_EQ(getBytes(N::kCertExtensionValue, i),
                  std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                              size_t(ASN1_STRING_length(value))));
        EXPECT_EQ(lastCode(), 0);
    }
    X509_free(x);

    // A configured usage wins over the certificate's; KeyFormat 1 gives the XML texts.
    EXPECT_EQ(setInt(N::kCertUsageFlags, 0x80), 0);
    EXPECT_EQ(getText(N::kCertUsage), "Digital Signatures");
    EXPECT_EQ(setText(N::kCertExtendedKeyUsage, "1.3.6.1.5.5.7.3.4"), 0);
    EXPECT_EQ(getText(N::kCertExtendedKeyUsage), "1.3.6.1.5.5.7.3.4");
    ASSERT_EQ(config("KeyFormat=1"), 0);
    EXPECT_EQ(getBytes(N::kCertEncoded).rfind("<X509Data><X509Certificate>", 0), 0u);
    EXPECT_EQ(getText(N::kCertPublicKey).rfind("<RSAKeyValue><Modulus>", 0), 0u);
    EXPECT_EQ(getText(N::kCertPrivateKey), "");
}

TEST_F(CertMgrComponentTest, SelectionBySubjectFromBytesAndReset) {
    const Made alpha = makeCertificate("alpha", "/CN=alpha");
    const Made mailbox = makeCertificate("mailbox", "/CN=mailbox");
    addToUserStore("MY", {&alpha, &mailbox});

    EXPECT_EQ(setText(N::kCertSubject, "CN=alpha"), 0);
    EXPECT_EQ(getText(N::kCertSubject), "CN=alpha");
    // "CN=x" matches no subject; the retry with "x" finds the one subject that contains it.
    EXPECT_EQ(setText(N::kCertSubject, "CN=x"), 0) << lastError();
    EXPECT_EQ(getText(N::kCertSubject), "CN=mailbox");
    EXPECT_EQ(setText(N::kCertSubject, "CN=nothing like it"), 0);
    EXPECT_EQ(getText(N::kCertSubject), "");
    EXPECT_EQ(lastError().rfind("The certificate could not be found (0x", 0), 0u) << lastError();

    // Bytes of a certificate in "MY": the store's instance, with its key.
    createInCurrentStore("CN=keyed");
    const std::string keyedPem = getBytes(N::kCertEncoded);
    ASSERT_EQ(call(N::kReset), 0);
    EXPECT_EQ(getText(N::kCertSubject), "");
    EXPECT_EQ(getBytes(N::kCertStore), "MY");
    EXPECT_EQ(setText(N::kCertEncoded, keyedPem), 0) << lastError();
    EXPECT_EQ(getText(N::kCertSubject), "CN=keyed");
    EXPECT_EQ(getBytes(N::kCertStore), "MY");
    EXPECT_EQ(getInt(N::kCertHasPrivateKey), 1);
    EXPECT_EQ(getText(N::kCertKeyContainer).rfind("qlnkey_0x", 0), 0u);

    // Bytes of a certificate in no store: selected on its own, without a store.
    const Made loose = makeCertificate("loose", "/CN=loose");
    ASSERT_EQ(config("CertKeyLength=2048"), 0);
    EXPECT_EQ(setBytes(N::kCertEncoded, loose.der), 0) << lastError();
    EXPECT_EQ(getText(N::kCertSubject), "CN=loose");
    EXPECT_EQ(getBytes(N::kCertStore), "");
    EXPECT_EQ(getInt(N::kCertHasPrivateKey), 0);
    EXPECT_EQ(query("CertKeyLength"), "1024") << "the second path resets the creation settings";

    // Binary bytes that are no certificate select nothing, and the store stays empty.
    ASSERT_EQ(setText(N::kCertStore, "MY"), 0);
    ASSERT_EQ(setText(N::kCertSubject, "CN=alpha"), 0);
    const Bytes garbage = {0x30, 0x82, 0x01, 0x00, 0xff, 0xfe, 0x80, 0x01};
    EXPECT_EQ(setBytes(N::kCertEncoded, garbage), 280);
    EXPECT_EQ(lastError().rfind("The certificate could not be decoded (error 0x", 0), 0u) << lastError();
    EXPECT_EQ(getText(N::kCertSubject), "");
    EXPECT_EQ(getBytes(N::kCertStore), "");

    // Reset: nothing selected, "MY" of the current user again.
    ASSERT_EQ(setInt(N::kCertStoreType, 1), 0);
    ASSERT_EQ(setText(N::kCertStorePassword, "pw"), 0);
    ASSERT_EQ(setBytes(N::kCertEncoded, loose.der), 0);
    ASSERT_EQ(config("CertValidityTime=10"), 0);
    EXPECT_EQ(call(N::kReset), 0);
    EXPECT_EQ(getText(N::kCertSubject), "");
    EXPECT_EQ(getBytes(N::kCertStore), "MY");
    EXPECT_EQ(getInt(N::kCertStoreType), 0);
    EXPECT_EQ(getText(N::kCertStorePassword), "");
    EXPECT_EQ(query("CertValidityTime"), "365");
}

TEST_F(CertMgrComponentTest, StoreListsFireOneEventPerStore) {
    addToUserStore("Velmora Test", {});
    win32::HCERTSTORE machine = openSystem("Machine Test", win32::CERT_SYSTEM_STORE_LOCAL_MACHINE);
    ASSERT_NE(machine, nullptr);
    win32::CertCloseStore(machine, 0);

    std::string text;
    ASSERT_EQ(list(N::kListStores, &text), 0) << lastError();
    EXPECT_EQ(text, "MY\r\nROOT\r\nCA\r\nVelmora Test\r\n");
    std::vector<std::string> names;
    for (const Event& e : eventsWithId(N::kEventStoreList)) names.push_back(e.texts.at(0));
    EXPECT_EQ(names, (std::vector<std::string>{"MY", "ROOT", "CA", "Velmora Test"}));

    events_.clear();
    ASSERT_EQ(list(N::kListMachineStores, &text), 0) << lastError();
    EXPECT_EQ(text, "MY\r\nROOT\r\nCA\r\nMachine Test\r\n");
    EXPECT_EQ(eventsWithId(N::kEventStoreList).size(), 4u);

    // A list started inside a StoreList handler is refused; the outer listing goes on whole.
    events_.clear();
    std::vector<int32_t> inner;
    const int32_t nestedLists[] = {N::kListStores, N::kListStoreCertificates, N::kListKeys};
    handler_ = [&](const Event& e) {
        if (e.id == N::kEventStoreList && inner.size() < 3) {
            std::string nested = "untouched";
            inner.push_back(list(nestedLists[inner.size()], &nested));
            EXPECT_EQ(nested, "");
        }
        return 0;
    };
    ASSERT_EQ(list(N::kListStores, &text), 0);
    EXPECT_EQ(inner, (std::vector<int32_t>{143, 143, 143}));
    EXPECT_EQ(lastError(), "Busy performing current action.");
    EXPECT_EQ(text, "MY\r\nROOT\r\nCA\r\nVelmora Test\r\n");
    EXPECT_EQ(eventsWithId(N::kEventStoreList).size(), 4u);
    handler_ = nullptr;
    EXPECT_EQ(list(N::kListStores), 0) << "the busy mark is gone afterwards";

    // Without the enumeration function the listing fails as CryptoAPI would.
    auto& m = dorvane::components::module(dorvane::components::ComponentKind::CertMgr);
    auto empty =
        dorvane::components::ScopedCrypt32Slot::empty(m, dorvane::components::Crypt32Fn::CertEnumSystemStore);
    EXPECT_EQ(list(N::kListMachineStores, &text), 279);
    EXPECT_EQ(lastError(), "Error enumerating certificate stores (error 0x7f).");
    EXPECT_EQ(text, "");
}

TEST_F(CertMgrComponentTest, StoreCertificatesAndDeletion) {
    addToUserStore("Velmora Test", {});
    ASSERT_EQ(setText(N::kCertStore, "Velmora Test"), 0);
    std::string text = "untouched";
    ASSERT_EQ(list(N::kListStoreCertificates, &text), 0) << lastError();
    EXPECT_EQ(text, "");
    EXPECT_TRUE(events_.empty());

    // One certificate with a key (made here), one without (added from OpenSSL).
    createInCurrentStore("CN=with key");
    const Made loose =
        makeCertificate("loose", "/CN=without key/O=Velmora", "rsa:1024", nullptr, {"-set_serial", "0x7f01"});
    addToUserStore("Velmora Test", {&loose});
    ASSERT_EQ(list(N::kListStoreCertificates, &text), 0) << lastError();
    EXPECT_EQ(text,
              "CN=with key\tCN=with key\t01\t1\r\n"
              "CN=without key, O=Velmora\tCN=without key, O=Velmora\t7f01\t0\r\n");
    const std::vector<Event> listed = eventsWithId(N::kEventCertList);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[1].texts,
              (std::vector<std::string>{"CN=without key, O=Velmora", "CN=without key, O=Velmora", "7f01"}));
    EXPECT_EQ(listed[0].numbers, std::vector<intptr_t>{1});
    EXPECT_EQ(listed[1].numbers, std::vector<intptr_t>{0});
    EXPECT_EQ(listed[1].length, int32_t(listed[1].bytes.size()));
    EXPECT_EQ(pemBody(listed[1].bytes), pemBody(readFile(loose.certPem)));

    // Deleting the selected certificate removes it from its store and selects none.
    ASSERT_EQ(getText(N::kCertSubject), "CN=with key");
    EXPECT_EQ(call(N::kDeleteCertificate), 0) << lastError();
    EXPECT_EQ(getText(N::kCertSubject), "");
    EXPECT_EQ(userStore("Velmora Test"), std::vector<Bytes>{loose.der});
    EXPECT_EQ(call(N::kDeleteCertificate), 272);

    // A store that refuses: the certificate stays, selected again, with the failure's text.
    ASSERT_EQ(setText(N::kCertSubject, "CN=without key, O=Velmora"), 0);
    {
        auto& m = dorvane::components::module(dorvane::components::ComponentKind::CertMgr);
        auto empty = dorvane::components::ScopedCrypt32Slot::empty(
            m, dorvane::components::Crypt32Fn::CertDeleteCertificateFromStore);
        EXPECT_EQ(call(N::kDeleteCertificate), 287);
        EXPECT_EQ(lastError(), "Can't delete certificate (error 0x7f).");
    }
    EXPECT_EQ(getText(N::kCertSubject), "CN=without key, O=Velmora");
    EXPECT_EQ(userStore("Velmora Test"), std::vector<Bytes>{loose.der});
}

TEST_F(CertMgrComponentTest, KeysThroughTheExports) {
    ASSERT_EQ(call(N::kCreateKey, {reinterpret_cast<intptr_t>("alpha")}), 0) << lastError();
    std::string text;
    ASSERT_EQ(list(N::kListKeys, &text), 0) << lastError();
    EXPECT_EQ(text, "alpha\t1\tRSA_RSA\t0x400\r\n");
    const std::vector<Event> keys = eventsWithId(N::kEventKeyList);
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].texts, (std::vector<std::string>{"alpha", "RSA_RSA"}));
    EXPECT_EQ(keys[0].numbers, (std::vector<intptr_t>{1, 1024}));
    EXPECT_EQ(call(N::kCreateKey, {reinterpret_cast<intptr_t>("alpha")}), 221);
    EXPECT_EQ(call(N::kDeleteKey, {reinterpret_cast<intptr_t>("alpha")}), 0) << lastError();
    ASSERT_EQ(list(N::kListKeys, &text), 0);
    EXPECT_EQ(text, "");
}

TEST_F(CertMgrComponentTest, WideForms) {
    createInCurrentStore("CN=wide subject");
    EXPECT_EQ(wideAt(_QuillnetSSL_CertMgr_Get(object_, 10000 + N::kCertSubject, 0, nullptr)),
              u"CN=wide subject");
    int32_t units = 0;
    const intptr_t pem = _QuillnetSSL_CertMgr_Get(object_, 10000 + N::kCertEncoded, 0, &units);
    EXPECT_EQ(units, int32_t(getBytes(N::kCertEncoded).size()));
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(pem), 27), u"-----BEGIN CERTIFICATE-----");

    // A wide Config: the setting in, the answer out.
    const std::u16string setting = u"CertKeyLength";
    intptr_t params[1] = {reinterpret_cast<intptr_t>(setting.c_str())};
    int32_t lengths[1] = {0};
    ASSERT_EQ(_QuillnetSSL_CertMgr_Do(object_, 10000 + N::kConfig, 1, params, lengths), 0);
    EXPECT_EQ(wideAt(params[0]), u"1024");

    // Each method keeps its own wide answer: a CSR stays readable after a listing.
    const std::u16string subject = u"CN=request";
    const std::u16string container = u"csr key";
    intptr_t csr[3] = {reinterpret_cast<intptr_t>(subject.c_str()),
                       reinterpret_cast<intptr_t>(container.c_str()), 0};
    int32_t csrLengths[3] = {0, 0, 0};
    ASSERT_EQ(_QuillnetSSL_CertMgr_Do(object_, 10000 + N::kGenerateCSR, 3, csr, csrLengths), 0)
        << lastError();
    const std::u16string request = wideAt(csr[2]);
    EXPECT_EQ(request.rfind(u"-----BEGIN NEW CERTIFICATE REQUEST-----", 0), 0u);
    intptr_t stores[1] = {0};
    int32_t storeLengths[1] = {0};
    ASSERT_EQ(_QuillnetSSL_CertMgr_Do(object_, 10000 + N::kListStores, 1, stores, storeLengths), 0);
    EXPECT_EQ(wideAt(stores[0]), u"MY\r\nROOT\r\nCA\r\n");
    params[0] = reinterpret_cast<intptr_t>(setting.c_str());
    ASSERT_EQ(_QuillnetSSL_CertMgr_Do(object_, 10000 + N::kConfig, 1, params, lengths), 0);
    EXPECT_EQ(wideAt(csr[2]), request);

    // The -10000 answer fires CertList again in UTF-16, the PEM bytes converted with their length in units.
    events_.clear();
    handler_ = [](const Event& e) { return e.id == N::kEventCertList ? -10000 : 0; };
    ASSERT_EQ(list(N::kListStoreCertificates), 0) << lastError();
    ASSERT_EQ(events_.size(), 2u);
    EXPECT_EQ(events_[0].id, N::kEventCertList);
    EXPECT_EQ(events_[1].id, 10000 + N::kEventCertList);
    EXPECT_EQ(events_[1].length, events_[0].length);
    EXPECT_EQ(events_[1].wideBytes, win32::utf8ToUtf16(events_[0].bytes));
    EXPECT_EQ(events_[1].wideTexts.at(0), u"CN=wide subject");
    EXPECT_EQ(events_[1].numbers, std::vector<intptr_t>{1});
}

}  // namespace
