// The program-side CertMgr wrapper: a test double derived from it receives each of the five events with its
// fields; and the collector's sequence (Create, four Config calls, CreateCertificate, ExportCertificate,
// Destroy) through dlopen of libquillnet.so, judged by `openssl pkcs12` and OpenSSL's library.
#include "components/api/certmgr.h"

#include <dlfcn.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "tests/win32/crypt_certs_fixture.h"

namespace {

using namespace certtest;
using dorvane::components::api::CertMgr;
using dorvane::components::api::CertMgrCertChainEventParams;
using dorvane::components::api::CertMgrCertListEventParams;
using dorvane::components::api::CertMgrErrorEventParams;
using dorvane::components::api::CertMgrKeyListEventParams;
using dorvane::components::api::CertMgrStoreListEventParams;

// Records each event as one line in seen, in arrival order, with the fields joined by "|" and
// numbers in decimal, so the whole sequence can be compared at once.
class RecordingCertMgr : public CertMgr {
  public:
    int32_t FireCertChain(CertMgrCertChainEventParams* e) override {
        // The encoded certificate is read with its explicit length, not up to a NUL.
        seen.push_back("chain " + std::string(e->CertEncoded, size_t(e->lenCertEncoded)) + "|" +
                       e->CertSubject + "|" + e->CertIssuer + "|" + e->CertSerialNumber + "|" +
                       std::to_string(e->TrustStatus) + "|" + std::to_string(e->TrustInfo));
        return 0;
    }
    int32_t FireCertList(CertMgrCertListEventParams* e) override {
        seen.push_back("cert " + std::string(e->CertSubject) + "|" + e->CertIssuer + "|" +
                       e->CertSerialNumber + "|" + std::to_string(e->HasPrivateKey));
        // Keeps the encoded form from the latest listed certificate, so it can be compared with
        // what getBytes returns.
        pem.assign(e->CertEncoded, size_t(e->lenCertEncoded));
        return 0;
    }
    int32_t FireError(CertMgrErrorEventParams* e) override {
        seen.push_back("error " + std::to_string(e->ErrorCode) + "|" + e->Description);
        return 0;
    }
    int32_t FireKeyList(CertMgrKeyListEventParams* e) override {
        seen.push_back("key " + std::string(e->KeyContainer) + "|" + std::to_string(e->KeySpec) + "|" +
                       e->AlgorithmName + "|" + std::to_string(e->KeyLength));
        return 0;
    }
    int32_t FireStoreList(CertMgrStoreListEventParams* e) override {
        seen.push_back("store " + std::string(e->StoreName));
        return 0;
    }
    // Events the component has no method for on this system arrive as the exports would hand them over.
    int32_t deliver(int32_t id, std::vector<intptr_t> params, std::vector<int32_t> lengths) {
        // The parameter count comes from the size of params, while lengths is passed as a bare
        // pointer. Every call below therefore gives it as many entries as params.
        return dispatchEvent(id, int32_t(params.size()), params.data(), lengths.data());
    }

    std::vector<std::string> seen;
    std::string pem;
};

class CertMgrWrapperTest : public CertTest {
  protected:
    // The component's static state is set up before each test and torn down after it, so each
    // test's objects live between the two calls.
    void SetUp() override { ASSERT_EQ(_QuillnetSSL_CertMgr_StaticInit(nullptr), 0); }
    void TearDown() override { _QuillnetSSL_CertMgr_StaticDestroy(); }
};

TEST_F(CertMgrWrapperTest, ADerivedClassSeesEveryEventWithItsFields) {
    RecordingCertMgr mgr;
    ASSERT_NE(mgr.object(), nullptr);
    const char* answer = nullptr;
    // Passing only a setting name asks for its current value. Here the key length is "1024".
    EXPECT_EQ(mgr.config("CertKeyLength", &answer), 0);
    EXPECT_STREQ(answer, "1024");

    ASSERT_EQ(mgr.createKey("wrapped"), 0) << mgr.lastError();
    const char* list = nullptr;
    ASSERT_EQ(mgr.listKeys(&list), 0) << mgr.lastError();
    // Lists are tab-separated fields, one line per item, each ending in CRLF. The key length
    // appears as 0x400 in the list but as decimal 1024 in the recorded event.
    EXPECT_STREQ(list, "wrapped\t1\tRSA_RSA\t0x400\r\n");
    ASSERT_EQ(mgr.listStores(&list), 0);
    EXPECT_STREQ(list, "MY\r\nROOT\r\nCA\r\n");
    ASSERT_EQ(mgr.createCertificate("CN=wrapped", 5), 0) << mgr.lastError();
    EXPECT_STREQ(mgr.getText(CertMgr::kCertSubject), "CN=wrapped");
    ASSERT_EQ(mgr.listStoreCertificates(&list), 0);
    EXPECT_STREQ(list, "CN=wrapped\tCN=wrapped\t05\t1\r\n");
    int32_t length = 0;
    const char* encoded = mgr.getBytes(CertMgr::kCertEncoded, 0, &length);
    EXPECT_EQ(mgr.pem, std::string(encoded, size_t(length)));
    const std::string listedPem = mgr.pem;
    ASSERT_EQ(mgr.listCertificateChain(&list), 0) << mgr.lastError();
    // The trust fields 0x20 and 0x9 in the list show up as 32 and 9 in the recorded chain event.
    EXPECT_STREQ(list, "CN=wrapped\tCN=wrapped\t05\t0x20\t0x9\r\n");  // self-signed, not trusted

    // String arguments travel as pointers cast to intptr_t and numbers as plain values. The length
    // 3 marks the first argument as a 3-byte buffer, which is why "PEM" is recorded in full.
    EXPECT_EQ(
        mgr.deliver(CertMgr::kEventCertChain,
                    {intptr_t("PEM"), intptr_t("CN=leaf"), intptr_t("CN=root"), intptr_t("0a"), 0x20, 0x100},
                    {3, 0, 0, 0, 0, 0}),
        0);
    EXPECT_EQ(mgr.deliver(CertMgr::kEventError, {271, intptr_t("no store")}, {0, 0}), 0);
    // The recorded order is the key, the three stores in listed order, the certificate, the listed
    // chain, and then the two delivered events.
    EXPECT_EQ(mgr.seen,
              (std::vector<std::string>{"key wrapped|1|RSA_RSA|1024", "store MY", "store ROOT", "store CA",
                                        "cert CN=wrapped|CN=wrapped|05|1",
                                        "chain " + listedPem + "|CN=wrapped|CN=wrapped|05|32|9",
                                        "chain PEM|CN=leaf|CN=root|0a|32|256", "error 271|no store"}));

    // After deletion no certificate is selected: the subject reads empty, export returns 144 with
    // the message below, and checkIndex returns 280.
    EXPECT_EQ(mgr.deleteCertificate(), 0) << mgr.lastError();
    EXPECT_STREQ(mgr.getText(CertMgr::kCertSubject), "");
    EXPECT_EQ(mgr.exportCertificate(file("none.pfx").c_str(), "pw"), 144);
    EXPECT_STREQ(mgr.lastError(), "No certificate selected.  Please select a certificate first.");
    EXPECT_EQ(mgr.checkIndex(CertMgr::kCertExtensionOID, 0), 280);
}

// The ten exports as the collector finds them in the shared library.
struct CertMgrLibrary {
    void* (*create)(QuillnetEventSink, void*, const char*);
    int32_t (*destroy)(void*);
    // Do takes the object, a method number, the argument count, the argument array and a parallel
    // array of lengths.
    int32_t (*doMethod)(void*, int32_t, int32_t, intptr_t*, int32_t*);
    const char* (*lastError)(void*);
    int32_t (*staticInit)(void*);
    int32_t (*staticDestroy)();
};

TEST_F(CertMgrWrapperTest, TheCollectorsSequenceThroughTheSharedLibrary) {
    // RTLD_NOW resolves every symbol at load time, so a missing dependency fails here rather than
    // at the first call.
    void* library = dlopen(QUILLNET_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    CertMgrLibrary lib{};
    lib.create = reinterpret_cast<decltype(lib.create)>(dlsym(library, "_QuillnetSSL_CertMgr_Create"));
    lib.destroy = reinterpret_cast<decltype(lib.destroy)>(dlsym(library, "_QuillnetSSL_CertMgr_Destroy"));
    lib.doMethod = reinterpret_cast<decltype(lib.doMethod)>(dlsym(library, "_QuillnetSSL_CertMgr_Do"));
    lib.lastError =
        reinterpret_cast<decltype(lib.lastError)>(dlsym(library, "_QuillnetSSL_CertMgr_GetLastError"));
    lib.staticInit =
        reinterpret_cast<decltype(lib.staticInit)>(dlsym(library, "_QuillnetSSL_CertMgr_StaticInit"));
    lib.staticDestroy =
        reinterpret_cast<decltype(lib.staticDestroy)>(dlsym(library, "_QuillnetSSL_CertMgr_StaticDestroy"));
    ASSERT_TRUE(lib.create && lib.destroy && lib.doMethod && lib.lastError && lib.staticInit &&
                lib.staticDestroy);

    ASSERT_EQ(lib.staticInit(nullptr), 0);
    // A null event sink means no events come back to the caller.
    void* object = lib.create(nullptr, nullptr, "");
    ASSERT_NE(object, nullptr);
    for (const char* setting :
         {"CertValidityTime=1825", "CertKeyLength=2048", "CertSignatureAlgorithm=SHA256",
          "CSP=Microsoft Strong Cryptographic Provider"}) {
        intptr_t params[1] = {intptr_t(setting)};
        int32_t lengths[1] = {0};
        // Method 2 takes one "name=value" setting and writes a pointer to its answer into
        // params[0], which must be empty after a setting is assigned.
        EXPECT_EQ(lib.doMethod(object, 2, 1, params, lengths), 0) << setting;
        EXPECT_STREQ(reinterpret_cast<const char*>(params[0]), "");
    }
    // The second argument is the serial number, -1, which the certificate is later checked to
    // carry.
    intptr_t create[2] = {intptr_t("C=US,O=,OU=Velmora,CN=collector.example"), -1};
    int32_t createLengths[2] = {0, 0};
    ASSERT_EQ(lib.doMethod(object, 3, 2, create, createLengths), 0) << lib.lastError(object);
    const std::string pfx = file("collector.pfx");
    const char* password = "Q!x9#pL2&zR7*mN4(vB8)cT1^wY6%hJ3";
    intptr_t exportParams[2] = {intptr_t(pfx.c_str()), intptr_t(password)};
    int32_t exportLengths[2] = {0, 0};
    // Method 7 writes the certificate and its key to the given path, protected by the given
    // password.
    ASSERT_EQ(lib.doMethod(object, 7, 2, exportParams, exportLengths), 0) << lib.lastError(object);
    EXPECT_EQ(lib.destroy(object), 0);
    EXPECT_EQ(lib.staticDestroy(), 0);
    // Left loaded: the library keeps per-thread state of the calling thread until the process ends.

    ASSERT_EQ(openssl({"pkcs12", "-info", "-in", pfx, "-passin", std::string("pass:") + password, "-noenc",
                       "-out", file("collector.pem")}),
              0);
    FILE* pem = std::fopen(file("collector.pem").c_str(), "r");
    ASSERT_NE(pem, nullptr);
    X509* cert = PEM_read_X509(pem, nullptr, nullptr, nullptr);
    // PEM_read_* read onward from the current file position, so the file is rewound so the key
    // search starts at the beginning, wherever the certificate was found.
    std::rewind(pem);
    EVP_PKEY* key = PEM_read_PrivateKey(pem, nullptr, nullptr, nullptr);
    std::fclose(pem);
    ASSERT_NE(cert, nullptr);
    ASSERT_NE(key, nullptr);
    // Each property checked here comes from one Config setting: the key length 2048, SHA-256
    // signing and 1825 days of validity, with no extra seconds.
    EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
    EXPECT_EQ(X509_check_private_key(cert, key), 1);
    EXPECT_EQ(X509_get_signature_nid(cert), NID_sha256WithRSAEncryption);
    int days = 0;
    int seconds = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert), X509_get0_notAfter(cert)), 1);
    EXPECT_EQ(days, 1825);
    EXPECT_EQ(seconds, 0);
    int64_t serial = 0;
    EXPECT_EQ(ASN1_INTEGER_get_int64(&serial, X509_get0_serialNumber(cert)), 1);
    // The serial is stored as the negative integer -1.
    EXPECT_EQ(serial, -1);
    char subject[256];
    X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
    // The empty O component is kept in the subject as "O=".
    EXPECT_STREQ(subject, "/C=US/O=/OU=Velmora/CN=collector.example");
    EVP_PKEY_free(key);
    X509_free(cert);
}

}  // namespace
