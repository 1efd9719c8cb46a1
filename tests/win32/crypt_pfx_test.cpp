// PFX import and export: files made by `openssl pkcs12 -export` (default and -legacy) and by OpenSSL's
// PKCS12_create with a null password, opened with the right, an empty, a null and a wrong password; exports
// read back by `openssl pkcs12 -info`; keys kept when a certificate goes to "MY" (also in a new process) and
// nothing left behind when a PFX store is dropped; truncated, MAC-altered and foreign blobs refused.
#include <openssl/pkcs12.h>

#include <cstdlib>

#include "crypt_certs_fixture.h"

namespace {

using namespace certtest;

constexpr uint32_t kUser = win32::CERT_SYSTEM_STORE_CURRENT_USER;
constexpr uint32_t kMachine = win32::CERT_SYSTEM_STORE_LOCAL_MACHINE;

class PfxTest : public CertTest {
  protected:
    void SetUp() override {
        ca_ = makeCertificate("ca", "/CN=Velmora Test CA", "rsa:2048", nullptr,
                              {"-addext", "basicConstraints=critical,CA:TRUE"});
        leaf_ = makeCertificate("leaf", "/O=Velmora/CN=collector.example", "rsa:2048", &ca_);
        ASSERT_FALSE(ca_.der.empty() || leaf_.der.empty());
    }

    // Takes the bytes by value, so every call imports from its own copy; a non-null result is a
    // store the caller must close.
    static win32::HCERTSTORE import(Bytes pfx, const char16_t* password, uint32_t flags) {
        // An exact-size heap copy, so ASan sees any read outside the blob.
        auto copy = std::make_unique<uint8_t[]>(pfx.size());
        // An empty vector's data() may be null, and memcpy with a null pointer is undefined even
        // for zero bytes, so the copy is skipped for an empty input.
        if (!pfx.empty()) std::memcpy(copy.get(), pfx.data(), pfx.size());
        // The blob length is the vector size narrowed to 32 bits, as the blob field holds only
        // that width.
        win32::CRYPT_DATA_BLOB blob{static_cast<uint32_t>(pfx.size()), copy.get()};
        return win32::PFXImportCertStore(&blob, password, flags);
    }

    // A PFX under a null password, made by OpenSSL's own writer.
    Bytes nullPasswordPfx() {
        // The leaf's private key, read from its PEM, is the key that goes into the file next to
        // the leaf certificate.
        Key key = readKey(leaf_.keyPem);
        const unsigned char* p = leaf_.der.data();
        // d2i_X509 moves p past the bytes it parsed, so p is pointed at the CA's DER again before
        // the second parse.
        X509* leaf = d2i_X509(nullptr, &p, static_cast<long>(leaf_.der.size()));
        p = ca_.der.data();
        X509* ca = d2i_X509(nullptr, &p, static_cast<long>(ca_.der.size()));
        STACK_OF(X509)* cas = sk_X509_new_null();
        sk_X509_push(cas, ca);
        // A null password and zeros for the algorithm, iteration and key-type arguments leave
        // those choices to OpenSSL's defaults; the friendly name is the one expectLeafAndCa checks
        // by default.
        PKCS12* p12 = PKCS12_create(nullptr, "velmora leaf", key.get(), leaf, cas, 0, 0, 0, 0, 0);
        Bytes out;
        // When PKCS12_create fails, the result stays empty, and the non-empty assertion in
        // ImportWithEachPassword stops that file's checks.
        if (p12 != nullptr) {
            unsigned char* der = nullptr;
            // With *der null, i2d_PKCS12 allocates the output itself, which is why it is released
            // with OPENSSL_free once copied.
            const int length = i2d_PKCS12(p12, &der);
            out.assign(der, der + length);
            OPENSSL_free(der);
        }
        PKCS12_free(p12);
        // sk_X509_pop_free frees the CA together with the stack; the leaf was never pushed onto it
        // and is freed on its own.
        sk_X509_pop_free(cas, X509_free);
        X509_free(leaf);
        return out;
    }

    // The store holds the leaf (linked to its key, with its friendly name) and the CA, in file order.
    void expectLeafAndCa(win32::HCERTSTORE store, uint32_t flags,
                         const std::string& friendlyName = "velmora leaf") {
        // The leaf comes first and the CA second, in the order the PFX lists them.
        EXPECT_EQ(storeContents(store), (std::vector<Bytes>{leaf_.der, ca_.der}));
        win32::PCCERT_CONTEXT leaf =
            win32::CertFindCertificateInStore(store, 1, 0, win32::CERT_FIND_ANY, nullptr, nullptr);
        ASSERT_NE(leaf, nullptr);
        Link link;
        ASSERT_TRUE(keyLink(leaf, link));
        EXPECT_EQ(link.provider, "Microsoft Enhanced Cryptographic Provider v1.0");
        EXPECT_EQ(link.type, 1u);
        EXPECT_EQ(link.spec, 1u);
        // Only the machine-keyset bit of the import flags reaches the link; CRYPT_EXPORTABLE does
        // not. So CRYPT_EXPORTABLE alone expects 0, and CRYPT_EXPORTABLE | CRYPT_MACHINE_KEYSET
        // expects CRYPT_MACHINE_KEYSET.
        EXPECT_EQ(link.flags, flags & win32::CRYPT_MACHINE_KEYSET);
        // Opening the key through the link, not from the file, shows that the import stored the
        // leaf's own key.
        Key key = linkedKey(leaf);
        ASSERT_TRUE(key);
        EXPECT_EQ(EVP_PKEY_eq(key.get(), readKey(leaf_.keyPem).get()), 1);
        Bytes name = property(leaf, win32::CERT_FRIENDLY_NAME_PROP_ID);
        // The property is UTF-16 with its terminator, 2 bytes per unit: "velmora leaf" has 12
        // characters, so 13 × 2 = 26 bytes.
        EXPECT_EQ(name.size(), (friendlyName.size() + 1) * 2);
        std::u16string expected = wide(friendlyName);
        // The comparison spans name.size(), so the terminating zero unit is compared too.
        EXPECT_EQ(std::memcmp(name.data(), expected.c_str(), name.size()), 0);
        win32::PCCERT_CONTEXT ca =
            win32::CertFindCertificateInStore(store, 1, 0, win32::CERT_FIND_ANY, nullptr, leaf);
        ASSERT_NE(ca, nullptr);
        bool ok = true;
        // property() reports through ok whether the property was there; the CA must come back with
        // no key spec, since the file holds no key for it.
        property(ca, win32::CERT_KEY_SPEC_PROP_ID, &ok);
        EXPECT_FALSE(ok);
        win32::CertFreeCertificateContext(ca);
    }

    Made ca_, leaf_;
};

// Each file is opened with each password it accepts, under three flag sets, and must be refused
// with each password it does not accept; a null password pointer counts as a case of its own.
TEST_F(PfxTest, ImportWithEachPassword) {
    struct File {
        std::string what;
        Bytes pfx;
        // nullptr in either list stands for a null password pointer, which is a different input
        // from the empty string u"".
        std::vector<const char16_t*> open, refuse;
    };
    std::vector<File> files;
    for (bool legacy : {false, true}) {
        const std::string kind = legacy ? " (legacy)" : "";
        // Only the exact text opens this file: the empty and null passwords, a change of case in
        // the first letter and an unrelated word must all fail.
        files.push_back({"password" + kind,
                         makePfx(leaf_, {&ca_}, "s3cret pass", legacy, "velmora leaf"),
                         {u"s3cret pass"},
                         {u"", nullptr, u"S3cret pass", u"wrong"}});
        // A file sealed with an empty password opens both with u"" and with a null pointer; only a
        // non-empty password is refused.
        files.push_back({"empty password" + kind,
                         makePfx(leaf_, {&ca_}, "", legacy, "velmora leaf"),
                         {u"", nullptr},
                         {u"x"}});
    }
    // OpenSSL's null-password file opens the same two ways, so at import a null and an empty
    // password are accepted alike for both kinds of file.
    files.push_back({"null password", nullPasswordPfx(), {nullptr, u""}, {u"x"}});
    for (const File& f : files) {
        SCOPED_TRACE(f.what);
        // An empty blob here means the file could not be made, and importing it would test
        // something else.
        ASSERT_FALSE(f.pfx.empty());
        for (const char16_t* password : f.open) {
            for (uint32_t flags :
                 {win32::CRYPT_EXPORTABLE, win32::CRYPT_EXPORTABLE | win32::CRYPT_MACHINE_KEYSET, 0u}) {
                SCOPED_TRACE(flags);
                win32::HCERTSTORE store = import(f.pfx, password, flags);
                ASSERT_NE(store, nullptr) << std::hex << win32::GetLastError();
                expectLeafAndCa(store, flags);
                EXPECT_TRUE(win32::CertCloseStore(store, 0));
            }
        }
        for (const char16_t* password : f.refuse) {
            // Clearing the last error first keeps a stale ERROR_INVALID_PASSWORD from an earlier
            // call from passing the check below.
            win32::SetLastError(0);
            EXPECT_EQ(import(f.pfx, password, win32::CRYPT_EXPORTABLE), nullptr);
            EXPECT_EQ(win32::GetLastError(), win32::ERROR_INVALID_PASSWORD);
        }
        // Nothing of any import stays on disk.
        EXPECT_TRUE(filesBelow(home()).empty()) << filesBelow(home()).front();
    }
}

// A DSA leaf, with no CA, must be linked to the DSS provider rather than the RSA one, and its
// linked key must equal the PEM key.
TEST_F(PfxTest, DsaKeysGoToTheDssProvider) {
    const Made dsa = makeCertificate("dsa", "/CN=dsa leaf", "dsa");
    const Bytes pfx = makePfx(dsa, {}, "pw");
    win32::HCERTSTORE store = import(pfx, u"pw", win32::CRYPT_EXPORTABLE);
    ASSERT_NE(store, nullptr) << std::hex << win32::GetLastError();
    win32::PCCERT_CONTEXT leaf =
        win32::CertFindCertificateInStore(store, 1, 0, win32::CERT_FIND_ANY, nullptr, nullptr);
    ASSERT_NE(leaf, nullptr);
    Link link;
    ASSERT_TRUE(keyLink(leaf, link));
    EXPECT_EQ(link.provider, "Microsoft Enhanced DSS and Diffie-Hellman Cryptographic Provider");
    EXPECT_EQ(link.type, 13u);
    EXPECT_EQ(link.spec, 2u);
    Key key = linkedKey(leaf);
    ASSERT_TRUE(key);
    EXPECT_EQ(EVP_PKEY_eq(key.get(), readKey(dsa.keyPem).get()), 1);
    win32::CertFreeCertificateContext(leaf);
    win32::CertCloseStore(store, 0);
}

// Each imported store is exported with its keys and the result is read by openssl, once with an
// exportable key and once with a non-exportable one.
TEST_F(PfxTest, ExportOpensInOpenSsl) {
    const Bytes pfx = makePfx(leaf_, {&ca_}, "in", false, "velmora leaf");
    for (bool exportable : {true, false}) {
        SCOPED_TRACE(exportable);
        win32::HCERTSTORE store = import(pfx, u"in", exportable ? win32::CRYPT_EXPORTABLE : 0);
        ASSERT_NE(store, nullptr);
        // A null buffer asks only for the size, which comes back in cbData.
        win32::CRYPT_DATA_BLOB blob{0, nullptr};
        ASSERT_TRUE(win32::PFXExportCertStore(store, &blob, u"out pw", win32::EXPORT_PRIVATE_KEYS));
        const uint32_t size = blob.cbData;
        Bytes out(size);
        // One byte short must fail with ERROR_MORE_DATA: for a 1000-byte export, cbData 999 is
        // refused.
        blob = {size - 1, out.data()};
        EXPECT_FALSE(win32::PFXExportCertStore(store, &blob, u"out pw", win32::EXPORT_PRIVATE_KEYS));
        EXPECT_EQ(win32::GetLastError(), win32::ERROR_MORE_DATA);
        blob = {size, out.data()};
        ASSERT_TRUE(win32::PFXExportCertStore(store, &blob, u"out pw", win32::EXPORT_PRIVATE_KEYS));
        // The export may write fewer bytes than the size first reported, never more, so out is
        // trimmed to what was written.
        EXPECT_LE(blob.cbData, size);
        out.resize(blob.cbData);
        win32::CertCloseStore(store, 0);
        writeBytes(file("export.pfx"), out);

        // openssl's -info lines go to err.txt, while -nodes writes the certificates and any key
        // unencrypted to all.pem.
        ASSERT_EQ(openssl({"pkcs12", "-info", "-in", file("export.pfx"), "-passin", "pass:out pw", "-nodes",
                           "-out", file("all.pem")}),
                  0);
        const std::string info = readFile(file("err.txt"));
        // The export must use a SHA-256 MAC and AES-256-CBC, both named in openssl's info output.
        EXPECT_NE(info.find("MAC: sha256"), std::string::npos) << info;
        EXPECT_NE(info.find("AES-256-CBC"), std::string::npos) << info;
        const std::string all = readFile(file("all.pem"));
        size_t certificates = 0;
        // Every certificate begins with one PEM header, so the leaf and the CA give exactly 2.
        for (size_t at = all.find("BEGIN CERTIFICATE"); at != std::string::npos;
             at = all.find("BEGIN CERTIFICATE", at + 1))
            ++certificates;
        EXPECT_EQ(certificates, 2u);
        EXPECT_NE(all.find("friendlyName: velmora leaf"), std::string::npos);
        Key key = readKey(file("all.pem"));
        // A non-exportable key does not make the export fail: the PFX is written without the key,
        // so all.pem has none to read.
        if (exportable) {
            ASSERT_TRUE(key);
            EXPECT_EQ(EVP_PKEY_eq(key.get(), readKey(leaf_.keyPem).get()), 1);
        } else {
            EXPECT_FALSE(key);  // silently without it
        }
        // And the layer reads its own export back the same.
        store = import(out, u"out pw", win32::CRYPT_EXPORTABLE);
        ASSERT_NE(store, nullptr);
        EXPECT_EQ(storeContents(store), (std::vector<Bytes>{leaf_.der, ca_.der}));
        win32::CertCloseStore(store, 0);
    }
    // An empty password opens in openssl as an empty one.
    win32::HCERTSTORE store = import(pfx, u"in", win32::CRYPT_EXPORTABLE);
    // The blob starts empty again, so this call only sizes the export under the empty password.
    win32::CRYPT_DATA_BLOB blob{0, nullptr};
    ASSERT_TRUE(win32::PFXExportCertStore(store, &blob, u"", win32::EXPORT_PRIVATE_KEYS));
    Bytes out(blob.cbData);
    // cbData still holds the size from the query, so only the buffer pointer needs setting.
    blob.pbData = out.data();
    ASSERT_TRUE(win32::PFXExportCertStore(store, &blob, u"", win32::EXPORT_PRIVATE_KEYS));
    out.resize(blob.cbData);
    writeBytes(file("empty.pfx"), out);
    // "pass:" with nothing after it gives openssl an empty password; exit code 0 means the file
    // opened under it.
    EXPECT_EQ(
        openssl({"pkcs12", "-in", file("empty.pfx"), "-passin", "pass:", "-nodes", "-out", file("e.pem")}),
        0);
    win32::CertCloseStore(store, 0);
}

// A certificate added from a PFX store to "MY" keeps its key once the PFX store is gone, also in another
// process; on the machine side alike.
TEST_F(PfxTest, ChildReadsKeyFromMy) {
    // Both variables are set only when CertificateAddedToMyKeepsItsKey spawns this binary, so an
    // ordinary run of the suite skips this test.
    const char* keyPem = std::getenv("VELMORA_PFX_CHILD_KEY");
    const char* childHome = std::getenv("VELMORA_PFX_CHILD_HOME");
    if (keyPem == nullptr || childHome == nullptr) GTEST_SKIP() << "run by CertificateAddedToMyKeepsItsKey";
    ::setenv("VELMORA_HOME", childHome, 1);
    // Each side is opened existing and read-only, so the child only reads what the parent left and
    // creates nothing of its own.
    for (uint32_t side : {kUser, kMachine}) {
        win32::HCERTSTORE my =
            openSystem("MY", side | win32::CERT_STORE_OPEN_EXISTING_FLAG | win32::CERT_STORE_READONLY_FLAG);
        ASSERT_NE(my, nullptr);
        win32::PCCERT_CONTEXT leaf =
            win32::CertFindCertificateInStore(my, 1, 0, win32::CERT_FIND_SUBJECT_STR_A, "collector", nullptr);
        ASSERT_NE(leaf, nullptr);
        Key key = linkedKey(leaf);
        ASSERT_TRUE(key);
        EXPECT_EQ(EVP_PKEY_eq(key.get(), readKey(keyPem).get()), 1);
        win32::CertFreeCertificateContext(leaf);
        win32::CertCloseStore(my, 0);
    }
}

// For each side, the leaf is copied from a PFX store into MY, the PFX store is emptied and closed,
// and MY must still give the key; a child process then repeats the check from outside.
TEST_F(PfxTest, CertificateAddedToMyKeepsItsKey) {
    const Bytes pfx = makePfx(leaf_, {&ca_}, "pw", false, "velmora leaf");
    for (uint32_t side : {kUser, kMachine}) {
        SCOPED_TRACE(side);
        win32::HCERTSTORE temporary = import(pfx, u"pw", win32::CRYPT_EXPORTABLE);
        ASSERT_NE(temporary, nullptr);
        win32::PCCERT_CONTEXT leaf =
            win32::CertFindCertificateInStore(temporary, 1, 0, win32::CERT_FIND_ANY, nullptr, nullptr);
        ASSERT_NE(leaf, nullptr);
        win32::HCERTSTORE my = openSystem("MY", side);
        ASSERT_NE(my, nullptr);
        win32::PCCERT_CONTEXT added = nullptr;
        // REPLACE_EXISTING lets the add succeed even when the same certificate is already in MY;
        // added receives the copy in MY, whose link is checked next.
        ASSERT_TRUE(win32::CertAddCertificateContextToStore(my, leaf, win32::CERT_STORE_ADD_REPLACE_EXISTING,
                                                            &added));
        Link link;
        ASSERT_TRUE(keyLink(added, link));
        // The copy in MY is linked to the machine keyset only on the machine side, whatever keyset
        // the import used.
        EXPECT_EQ(link.flags, side == kMachine ? win32::CRYPT_MACHINE_KEYSET : 0u);
        win32::CertFreeCertificateContext(added);
        win32::CertFreeCertificateContext(leaf);
        // The temporary store is emptied and dropped, as a listener does at every start.
        while ((leaf = win32::CertFindCertificateInStore(temporary, 1, 0, win32::CERT_FIND_ANY, nullptr,
                                                         nullptr)))
            win32::CertDeleteCertificateFromStore(leaf);
        // Closing the store drops the PFX store and the key it created, so the count below shows
        // what MY's copy still holds.
        win32::CertCloseStore(temporary, 0);

        // Exactly one key entry plus its .lock file must remain under the side's key directory.
        EXPECT_EQ(filesBelow(side == kMachine ? machineKeys() : userKeys()).size(),
                  2u);  // the entry and .lock
        leaf = win32::CertFindCertificateInStore(my, 1, 0, win32::CERT_FIND_ANY, nullptr, nullptr);
        ASSERT_NE(leaf, nullptr);
        Key key = linkedKey(leaf);
        ASSERT_TRUE(key);
        EXPECT_EQ(EVP_PKEY_eq(key.get(), readKey(leaf_.keyPem).get()), 1);
        win32::CertFreeCertificateContext(leaf);
        win32::CertCloseStore(my, 0);
    }
    // The child is this same test binary filtered down to ChildReadsKeyFromMy; the leaf key's PEM
    // path and this test's home reach it through the environment.
    const pid_t pid = velmora_test::spawn(
        {"/proc/self/exe", "--gtest_filter=PfxTest.ChildReadsKeyFromMy"},
        {"VELMORA_PFX_CHILD_KEY=" + leaf_.keyPem, "VELMORA_PFX_CHILD_HOME=" + home().string()},
        file("child.out"), file("child.err"));
    ASSERT_GT(pid, 0);
    ASSERT_EQ(velmora_test::waitExit(pid), 0) << readFile(file("child.out"));
    // A skipped test also exits with 0, so the child's output must also report one passed test,
    // proving its checks ran.
    EXPECT_NE(readFile(file("child.out")).find("[  PASSED  ] 1 test"), std::string::npos);
}

// For user and machine keysets alike, the key container must live exactly as long as some store
// still holds the leaf.
TEST_F(PfxTest, DroppedPfxStoreLeavesNothingBehind) {
    const Bytes pfx = makePfx(leaf_, {&ca_}, "pw");
    std::string container;
    for (uint32_t flags : {win32::CRYPT_EXPORTABLE, win32::CRYPT_EXPORTABLE | win32::CRYPT_MACHINE_KEYSET}) {
        win32::HCERTSTORE store = import(pfx, u"pw", flags);
        ASSERT_NE(store, nullptr);
        win32::PCCERT_CONTEXT leaf =
            win32::CertFindCertificateInStore(store, 1, 0, win32::CERT_FIND_ANY, nullptr, nullptr);
        Link link;
        ASSERT_TRUE(keyLink(leaf, link));
        // The container name is kept so the container can be opened directly once the stores
        // holding the leaf are closed.
        container = link.container;
        // Also after a copy into a memory store (the PKCS #7 and PEM readers' round trip).
        win32::HCERTSTORE memory = win32::CertOpenStore(win32::CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
        ASSERT_TRUE(win32::CertAddCertificateContextToStore(memory, leaf,
                                                            win32::CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
        win32::CertFreeCertificateContext(leaf);
        win32::CertCloseStore(store, 0);
        win32::HCRYPTPROV provider = 0;
        // With the PFX store closed, the container still opens, because the memory store's copy
        // keeps it alive.
        EXPECT_TRUE(win32::CryptAcquireContextA(&provider, container.c_str(), nullptr, 1,
                                                flags & win32::CRYPT_MACHINE_KEYSET));
        win32::CryptReleaseContext(provider, 0);
        win32::CertCloseStore(memory, 0);
        // Closing the memory store, the last holder, must leave no file under home.
        EXPECT_TRUE(filesBelow(home()).empty());
        EXPECT_FALSE(win32::CryptAcquireContextA(&provider, container.c_str(), nullptr, 1,
                                                 flags & win32::CRYPT_MACHINE_KEYSET));
        // After that the container is gone, so opening it fails with NTE_BAD_KEYSET.
        EXPECT_EQ(win32::GetLastError(), win32::NTE_BAD_KEYSET);
    }
}

// Malformed input must fail with one specific error each time and leave no files behind.
TEST_F(PfxTest, BadInputGivesItsErrorAndNothingElse) {
    const Bytes pfx = makePfx(leaf_, {&ca_}, "pw");
    // The MAC value itself, found by OpenSSL, with one bit changed.
    const unsigned char* p = pfx.data();
    PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(pfx.size()));
    ASSERT_NE(p12, nullptr);
    const ASN1_OCTET_STRING* mac = nullptr;
    // Only the MAC value is asked for; the other outputs are null because they are not needed.
    PKCS12_get0_mac(&mac, nullptr, nullptr, nullptr, p12);
    ASSERT_NE(mac, nullptr);
    Bytes altered = pfx;
    // Searching the raw blob for the MAC's bytes finds where they sit in the encoding; flipping
    // the low bit of the first of them changes the MAC value only and keeps every length and tag
    // intact.
    auto at = std::search(altered.begin(), altered.end(), mac->data, mac->data + mac->length);
    ASSERT_NE(at, altered.end());
    *at ^= 0x01;
    PKCS12_free(p12);

    struct Case {
        std::string what;
        Bytes input;
        uint32_t error;
    };
    // A MAC that does not match gives the same error as a wrong password. Anything that is not a
    // PFX, a bare certificate included, gives CRYPT_E_BAD_ENCODE.
    std::vector<Case> cases = {{"MAC altered", altered, win32::ERROR_INVALID_PASSWORD},
                               {"a certificate", leaf_.der, win32::CRYPT_E_BAD_ENCODE},
                               {"garbage", Bytes(300, 0x5A), win32::CRYPT_E_BAD_ENCODE},
                               {"empty", Bytes(), win32::CRYPT_E_BAD_ENCODE}};
    // Each step adds one plus a third of the current length, so short cuts are dense and longer
    // ones spread out: 1, 2, 3, 5, 7, 10, 14, 19, 26 and so on up to the full size.
    for (size_t cut = 1; cut < pfx.size(); cut += 1 + cut / 3)
        cases.push_back(
            {"cut " + std::to_string(cut), Bytes(pfx.begin(), pfx.begin() + cut), win32::CRYPT_E_BAD_ENCODE});
    Bytes longer = pfx;
    // One extra zero after a complete PFX must also be refused, not ignored.
    longer.push_back(0);
    cases.push_back({"trailing byte", longer, win32::CRYPT_E_BAD_ENCODE});
    for (const Case& c : cases) {
        // Resetting the error shows that each refusal sets its own error.
        win32::SetLastError(0);
        EXPECT_EQ(import(c.input, u"pw", win32::CRYPT_EXPORTABLE), nullptr) << c.what;
        EXPECT_EQ(win32::GetLastError(), c.error) << c.what;
    }
    EXPECT_TRUE(filesBelow(home()).empty());
    char text[128];
    // FormatMessageA must find system text for CRYPT_E_BAD_ENCODE that fits in 128 bytes, ending
    // in CRLF as the next check requires.
    ASSERT_GT(win32::FormatMessageA(win32::FORMAT_MESSAGE_FROM_SYSTEM, nullptr, win32::CRYPT_E_BAD_ENCODE, 0,
                                    text, sizeof(text), nullptr),
              0u);
    EXPECT_STREQ(text, "An error occurred during encode or decode operation.\r\n");
}

}  // namespace
