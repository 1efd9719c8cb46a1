// Certificate stores: dispositions, searches, deletion and order on memory and system stores; system store
// folders (existence, read-only, user and machine apart, safe names, private modes); two handles and two
// processes; PKCS #7 stores made by `openssl crl2pkcs7`.
#include <openssl/pkcs7.h>
#include <sys/stat.h>

#include <cstdlib>

#include "crypt_certs_fixture.h"

namespace {

using namespace certtest;

// Exactly one of these two location flags must be passed to openSystem: zero, both together, or
// kUser with the extra bit 0x1 are refused with E_INVALIDARG, as checked in SystemStoresOnDisk.
constexpr uint32_t kUser = win32::CERT_SYSTEM_STORE_CURRENT_USER;
constexpr uint32_t kMachine = win32::CERT_SYSTEM_STORE_LOCAL_MACHINE;
// With kExisting, a system store that was never created fails with ERROR_FILE_NOT_FOUND instead of
// being made. The three standard names are the exception and open empty without writing any file.
constexpr uint32_t kExisting = win32::CERT_STORE_OPEN_EXISTING_FLAG;
constexpr uint32_t kReadOnly = win32::CERT_STORE_READONLY_FLAG;

// Each test gets three new certificates. a_ and b_ share O=Example and differ in the case of their
// CN, while c_ is under O=Other. The substring searches in FindsWalksAndDeletes depend on these
// differences.
class CertStoreTest : public CertTest {
  protected:
    void SetUp() override {
        a_ = makeCertificate("a", "/O=Example/CN=alpha.example");
        b_ = makeCertificate("b", "/O=Example/CN=Beta.Example");
        c_ = makeCertificate("c", "/O=Other/CN=gamma");
        // If any certificate failed to encode, every later add would fail for a reason that has
        // nothing to do with the store, so the test stops here.
        ASSERT_FALSE(a_.der.empty() || b_.der.empty() || c_.der.empty());
    }

    // Encoding type 1 is used for every add. When added is given, it receives a context that the
    // caller must free, or nullptr on failure.
    static bool add(win32::HCERTSTORE store, const Bytes& der, uint32_t disposition,
                    win32::PCCERT_CONTEXT* added = nullptr) {
        return win32::CertAddEncodedCertificateToStore(store, 1, der.data(),
                                                       static_cast<uint32_t>(der.size()), disposition, added);
    }
    static void setName(win32::PCCERT_CONTEXT context, std::u16string name) {
        // The length includes the terminating char16_t zero, which std::u16string keeps after its
        // last unit. For u"first", that is (5 + 1) * 2 = 12 bytes. The buffer belongs to this
        // by-value copy and lives only for the call, yet nameOf later reads the name back, so the
        // setter must keep bytes of its own.
        win32::CRYPT_DATA_BLOB blob{static_cast<uint32_t>((name.size() + 1) * 2),
                                    reinterpret_cast<uint8_t*>(name.data())};
        ASSERT_TRUE(
            win32::CertSetCertificateContextProperty(context, win32::CERT_FRIENDLY_NAME_PROP_ID, 0, &blob));
    }
    // The property is read as little-endian UTF-16. Bytes 66 00 69 00 00 00 give u"fi" once the
    // trailing zero is stripped. A lone odd byte is ignored, and a missing property yields empty
    // bytes and therefore u"".
    static std::u16string nameOf(win32::PCCERT_CONTEXT context) {
        Bytes bytes = property(context, win32::CERT_FRIENDLY_NAME_PROP_ID);
        std::u16string out;
        for (size_t i = 0; i + 1 < bytes.size(); i += 2)
            out.push_back(static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8));
        while (!out.empty() && out.back() == 0) out.pop_back();
        return out;
    }

    Made a_, b_, c_;
};

// Each disposition on a memory store and on a system store alike.
TEST_F(CertStoreTest, Dispositions) {
    // The same steps run on a fresh memory store and on the user's "Dispositions" system store, so
    // any difference between the providers fails the test.
    for (bool system : {false, true}) {
        SCOPED_TRACE(system ? "system" : "memory");
        win32::HCERTSTORE store = system
                                      ? openSystem("Dispositions", kUser)
                                      : win32::CertOpenStore(win32::CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
        ASSERT_NE(store, nullptr);
        win32::PCCERT_CONTEXT first = nullptr;
        ASSERT_TRUE(add(store, a_.der, win32::CERT_STORE_ADD_NEW, &first));
        setName(first, u"first");
        win32::CertFreeCertificateContext(first);
        ASSERT_TRUE(add(store, b_.der, win32::CERT_STORE_ADD_NEW));

        // NEW on a present certificate.
        win32::PCCERT_CONTEXT out = reinterpret_cast<win32::PCCERT_CONTEXT>(1);
        // out is preset to the non-null value 1, so the expectation below proves that a refused
        // add clears the output context and does not leave it untouched.
        EXPECT_FALSE(add(store, a_.der, win32::CERT_STORE_ADD_NEW, &out));
        EXPECT_EQ(win32::GetLastError(), win32::CRYPT_E_EXISTS);
        EXPECT_EQ(out, nullptr);
        // USE_EXISTING gives the present one with its properties.
        ASSERT_TRUE(add(store, a_.der, win32::CERT_STORE_ADD_USE_EXISTING, &out));
        // The name was set through the first context, so reading u"first" here shows that
        // USE_EXISTING returned the stored entry, not a new one.
        EXPECT_EQ(nameOf(out), u"first");
        win32::CertFreeCertificateContext(out);
        EXPECT_EQ(storeContents(store), (std::vector<Bytes>{a_.der, b_.der}));
        // REPLACE_EXISTING keeps the place but not the old properties.
        ASSERT_TRUE(add(store, a_.der, win32::CERT_STORE_ADD_REPLACE_EXISTING, &out));
        // An empty name means the replacement dropped the friendly name. The next check confirms
        // that a_ still comes before b_.
        EXPECT_EQ(nameOf(out), u"");
        win32::CertFreeCertificateContext(out);
        EXPECT_EQ(storeContents(store), (std::vector<Bytes>{a_.der, b_.der}));
        // ALWAYS adds a second copy at the end.
        ASSERT_TRUE(add(store, a_.der, win32::CERT_STORE_ADD_ALWAYS));
        // The duplicate goes after b_, so the walk now holds three entries: two copies of a_ and
        // one of b_.
        EXPECT_EQ(storeContents(store), (std::vector<Bytes>{a_.der, b_.der, a_.der}));
        // Unknown dispositions, from outside (ImportCertAction).
        for (uint32_t disposition : {0u, 5u, 6u, 7u, 0xFFFFFFFFu}) {
            // Each of these values must be refused with E_INVALIDARG and add nothing. Because c_
            // is never added here, the ADD_NEW of c_ below can succeed.
            EXPECT_FALSE(add(store, c_.der, disposition)) << disposition;
            EXPECT_EQ(win32::GetLastError(), win32::E_INVALIDARG);
        }
        // Undecodable bytes add nothing.
        Bytes cut(c_.der.begin(), c_.der.begin() + 40);
        // Only the first 40 bytes of c_ are passed. Decoding fails with CRYPT_E_ASN1_BADTAG, and
        // the count stays at 3.
        EXPECT_FALSE(add(store, cut, win32::CERT_STORE_ADD_ALWAYS));
        EXPECT_EQ(win32::GetLastError(), win32::CRYPT_E_ASN1_BADTAG);
        EXPECT_EQ(storeContents(store).size(), 3u);

        // Adding a context copies its properties.
        win32::PCCERT_CONTEXT loose =
            win32::CertCreateCertificateContext(1, c_.der.data(), static_cast<uint32_t>(c_.der.size()));
        // loose belongs to no store, so its name lives only on this context until it is added.
        setName(loose, u"loose");
        ASSERT_TRUE(win32::CertAddCertificateContextToStore(store, loose, win32::CERT_STORE_ADD_NEW, &out));
        EXPECT_EQ(nameOf(out), u"loose");
        // The returned context is a new one owned by the store, not loose itself.
        EXPECT_EQ(out->hCertStore, store);
        setName(out, u"changed in the store");
        // Renaming the stored copy leaves loose unchanged, so the add copied the properties rather
        // than sharing them.
        EXPECT_EQ(nameOf(loose), u"loose");
        win32::CertFreeCertificateContext(out);
        win32::CertFreeCertificateContext(loose);
        // Every context taken from the store has been freed before the close, which returns true.
        EXPECT_TRUE(win32::CertCloseStore(store, 0));
    }
}

TEST_F(CertStoreTest, FindsWalksAndDeletes) {
    for (bool system : {false, true}) {
        SCOPED_TRACE(system ? "system" : "memory");
        win32::HCERTSTORE store = system
                                      ? openSystem("MY", kUser)
                                      : win32::CertOpenStore(win32::CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
        ASSERT_NE(store, nullptr);
        // Adding in the order c_, a_, b_ shows that the walk follows insertion order and not
        // subject order.
        for (const Made* made : {&c_, &a_, &b_})
            ASSERT_TRUE(add(store, made->der, win32::CERT_STORE_ADD_NEW));
        EXPECT_EQ(storeContents(store), (std::vector<Bytes>{c_.der, a_.der, b_.der}));

        // Subject name, byte for byte.
        win32::PCCERT_CONTEXT found = nullptr;
        // The probe context exists only to obtain b_'s encoded Subject for the byte-exact search.
        win32::PCCERT_CONTEXT probe =
            win32::CertCreateCertificateContext(1, b_.der.data(), static_cast<uint32_t>(b_.der.size()));
        win32::CERT_NAME_BLOB name = probe->pCertInfo->Subject;
        found = win32::CertFindCertificateInStore(store, 0x10001, 0, win32::CERT_FIND_SUBJECT_NAME, &name,
                                                  nullptr);
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(Bytes(found->pbCertEncoded, found->pbCertEncoded + found->cbCertEncoded), b_.der);
        // Starting from the previous hit continues the search after it. Only b_ has this subject,
        // so this call returns nullptr with CRYPT_E_NOT_FOUND.
        EXPECT_EQ(
            win32::CertFindCertificateInStore(store, 0x10001, 0, win32::CERT_FIND_SUBJECT_NAME, &name, found),
            nullptr);
        EXPECT_EQ(win32::GetLastError(), win32::CRYPT_E_NOT_FOUND);
        // The name blob points into the probe's data, so the probe is freed only after both
        // searches are done.
        win32::CertFreeCertificateContext(probe);

        // Subject text, without case, as a substring of "O=Example, CN=alpha.example".
        struct Case {
            const char* text;
            std::vector<const Made*> hits;
        };
        // "example" matches a_ and also b_'s "Beta.Example", because the match ignores case.
        // "o=other, cn=g" shows that the subject text separates its parts with ", ". The empty
        // string matches every certificate, in store order.
        const Case cases[] = {{"example", {&a_, &b_}},
                              {"CN=BETA", {&b_}},
                              {"o=other, cn=g", {&c_}},
                              {"absent", {}},
                              {"", {&c_, &a_, &b_}}};
        for (const Case& c : cases) {
            SCOPED_TRACE(c.text);
            std::vector<Bytes> hits;
            found = nullptr;
            // Each result is passed back as the starting point until nullptr is returned. Hits are
            // collected in walk order, so the comparison also checks the order.
            while ((found = win32::CertFindCertificateInStore(store, 0x10001, 0,
                                                              win32::CERT_FIND_SUBJECT_STR_A, c.text, found)))
                hits.emplace_back(found->pbCertEncoded, found->pbCertEncoded + found->cbCertEncoded);
            std::vector<Bytes> expected;
            for (const Made* made : c.hits) expected.push_back(made->der);
            EXPECT_EQ(hits, expected);
        }

        // Delete the middle one; the walk keeps the order of the rest.
        found = win32::CertFindCertificateInStore(store, 0x10001, 0, win32::CERT_FIND_SUBJECT_STR_A, "alpha",
                                                  nullptr);
        ASSERT_NE(found, nullptr);
        // a_ sits in the middle of c_, a_, b_. Deleting it must leave c_ followed by b_.
        EXPECT_TRUE(win32::CertDeleteCertificateFromStore(found));
        EXPECT_EQ(storeContents(store), (std::vector<Bytes>{c_.der, b_.der}));
        // Added again, it goes to the end.
        ASSERT_TRUE(add(store, a_.der, win32::CERT_STORE_ADD_NEW));
        // The re-added a_ goes after b_, not back into its old place.
        EXPECT_EQ(storeContents(store), (std::vector<Bytes>{c_.der, b_.der, a_.der}));
        // Delete everything the way a temporary store is emptied.
        while ((found = win32::CertFindCertificateInStore(store, 0x10001, 0, win32::CERT_FIND_ANY, nullptr,
                                                          nullptr)))
            ASSERT_TRUE(win32::CertDeleteCertificateFromStore(found));
        // The loop above restarts every search from nullptr and deletes the first hit, so it stops
        // only when CERT_FIND_ANY finds nothing left.
        EXPECT_TRUE(storeContents(store).empty());
        EXPECT_TRUE(win32::CertCloseStore(store, 0));
    }
}

TEST_F(CertStoreTest, SystemStoresOnDisk) {
    // Never created: only the three standard names open with OPEN_EXISTING or READONLY.
    for (const char* name : {"MY", "root", "Ca"}) {
        // Each standard name opens under the user with OPEN_EXISTING, with OPEN_EXISTING plus
        // READONLY, and under the machine with OPEN_EXISTING. Names are given in mixed case.
        for (uint32_t flags : {kUser | kExisting, kUser | kExisting | kReadOnly, kMachine | kExisting}) {
            win32::HCERTSTORE store = openSystem(name, flags);
            EXPECT_NE(store, nullptr) << name << " " << flags;
            EXPECT_TRUE(storeContents(store).empty());
            win32::CertCloseStore(store, 0);
        }
    }
    EXPECT_EQ(openSystem("Custom", kUser | kExisting), nullptr);
    EXPECT_EQ(win32::GetLastError(), win32::ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(openSystem("Custom", kUser | kExisting | kReadOnly), nullptr);
    EXPECT_EQ(win32::GetLastError(), win32::ERROR_FILE_NOT_FOUND);
    // No file under home may appear from any of the opens above, whether they succeeded or failed.
    EXPECT_TRUE(filesBelow(home()).empty());
    for (uint32_t flags : {0u, kUser | kMachine, kUser | 0x1u}) {
        EXPECT_EQ(openSystem("MY", flags), nullptr);
        EXPECT_EQ(win32::GetLastError(), win32::E_INVALIDARG);
    }

    // Created without OPEN_EXISTING, then found by any case of its name.
    win32::HCERTSTORE created = openSystem("Custom", kUser);
    ASSERT_NE(created, nullptr);
    ASSERT_TRUE(add(created, a_.der, win32::CERT_STORE_ADD_NEW));
    // The store was created as "Custom", and "CUSTOM" finds it, so system store names match
    // without regard to case.
    win32::HCERTSTORE again = openSystem("CUSTOM", kUser | kExisting);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(storeContents(again), (std::vector<Bytes>{a_.der}));

    // Two handles see each other's additions and property changes.
    ASSERT_TRUE(add(again, b_.der, win32::CERT_STORE_ADD_NEW));
    // The addition made through again is visible through created, even though neither handle was
    // reopened.
    EXPECT_EQ(storeContents(created), (std::vector<Bytes>{a_.der, b_.der}));
    win32::PCCERT_CONTEXT context =
        win32::CertFindCertificateInStore(created, 1, 0, win32::CERT_FIND_SUBJECT_STR_A, "beta", nullptr);
    ASSERT_NE(context, nullptr);
    // The friendly name is set through created and read back through again.
    setName(context, u"named elsewhere");
    win32::CertFreeCertificateContext(context);
    context = win32::CertFindCertificateInStore(again, 1, 0, win32::CERT_FIND_SUBJECT_STR_A, "beta", nullptr);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(nameOf(context), u"named elsewhere");
    win32::CertFreeCertificateContext(context);

    // A read-only handle refuses every change and changes nothing.
    win32::HCERTSTORE readOnly = openSystem("custom", kUser | kExisting | kReadOnly);
    ASSERT_NE(readOnly, nullptr);
    // The file list is recorded so the check below can prove that refused changes wrote nothing.
    const std::vector<std::string> before = filesBelow(home());
    EXPECT_FALSE(add(readOnly, c_.der, win32::CERT_STORE_ADD_ALWAYS));
    EXPECT_EQ(win32::GetLastError(), win32::E_ACCESSDENIED);
    // CERT_FIND_ANY returns the first certificate, which gives the delete attempt a real target.
    context = win32::CertFindCertificateInStore(readOnly, 1, 0, win32::CERT_FIND_ANY, nullptr, nullptr);
    ASSERT_NE(context, nullptr);
    EXPECT_FALSE(win32::CertDeleteCertificateFromStore(context));
    EXPECT_EQ(win32::GetLastError(), win32::E_ACCESSDENIED);
    EXPECT_EQ(filesBelow(home()), before);
    EXPECT_EQ(storeContents(again), (std::vector<Bytes>{a_.der, b_.der}));

    // The machine's stores are apart from the user's.
    win32::HCERTSTORE machine = openSystem("Custom", kMachine);
    ASSERT_NE(machine, nullptr);
    EXPECT_TRUE(storeContents(machine).empty());
    ASSERT_TRUE(add(machine, c_.der, win32::CERT_STORE_ADD_NEW));
    // Adding c_ to the machine's "Custom" store leaves the user's "Custom" store with only a_ and
    // b_.
    EXPECT_EQ(storeContents(again), (std::vector<Bytes>{a_.der, b_.der}));
    for (win32::HCERTSTORE store : {created, again, readOnly, machine})
        EXPECT_TRUE(win32::CertCloseStore(store, 0));
    // A handle that has been closed cannot be closed again; the second close fails with
    // ERROR_INVALID_HANDLE.
    EXPECT_FALSE(win32::CertCloseStore(created, 0));
    EXPECT_EQ(win32::GetLastError(), win32::ERROR_INVALID_HANDLE);

    // Enumeration: the standard three, then the others by name, per side.
    auto enumerate = [](uint32_t flags) {
        std::vector<std::string> names;
        // The first argument holds the store name as UTF-16. arg is the names vector passed to
        // CertEnumSystemStore, and returning true continues the enumeration.
        auto callback = [](const void* store, uint32_t, win32::CERT_SYSTEM_STORE_INFO*, void*, void* arg) {
            static_cast<std::vector<std::string>*>(arg)->push_back(
                win32::utf16ToUtf8(static_cast<const char16_t*>(store)));
            return true;
        };
        EXPECT_TRUE(win32::CertEnumSystemStore(flags, nullptr, &names, callback));
        return names;
    };
    // "Zeta Store" is created and closed at once without any certificate, yet it still appears in
    // the list below.
    win32::CertCloseStore(openSystem("Zeta Store", kUser), 0);
    // The standard names are listed in upper case, followed by the other stores in the case they
    // were created with. "Custom" stays as written even though it was reopened as "CUSTOM". Zeta
    // Store was made for the user only, so the machine side does not list it.
    EXPECT_EQ(enumerate(kUser), (std::vector<std::string>{"MY", "ROOT", "CA", "Custom", "Zeta Store"}));
    EXPECT_EQ(enumerate(kMachine), (std::vector<std::string>{"MY", "ROOT", "CA", "Custom"}));
}

TEST_F(CertStoreTest, StoreNamesStayInsideTheirFolderAndFilesArePrivate) {
    // Setting umask to 0 lets the mode checks below see exactly the permissions the store code
    // requests, with nothing masked off by the process.
    const mode_t old = ::umask(0);
    // The stores folder is kept per effective user id under home.
    const fs::path stores = home() / "secure/crypto/users" / std::to_string(geteuid()) / "stores";
    // These names include path separators, dot names, a newline and non-ASCII characters. Each
    // must still round-trip: create the store, add a certificate, then reopen it read-only and
    // find the certificate.
    for (const char* name : {"../../escape", "a/b", ".", "..", ".hidden", "line\nbreak", "Ünïcode"}) {
        SCOPED_TRACE(name);
        win32::HCERTSTORE store = openSystem(name, kUser);
        ASSERT_NE(store, nullptr);
        ASSERT_TRUE(add(store, a_.der, win32::CERT_STORE_ADD_NEW));
        win32::CertCloseStore(store, 0);
        store = openSystem(name, kUser | kExisting | kReadOnly);
        ASSERT_NE(store, nullptr);
        EXPECT_EQ(storeContents(store), (std::vector<Bytes>{a_.der}));
        win32::CertCloseStore(store, 0);
    }
    ::umask(old);
    // Everything below the stores folder, nothing beside it; folders 0700, files 0600.
    for (const auto& item : fs::recursive_directory_iterator(home())) {
        struct stat info {};
        // lstat does not follow symbolic links, so a link shows up as a non-directory and must
        // pass the file checks.
        ASSERT_EQ(::lstat(item.path().c_str(), &info), 0);
        const std::string path = item.path().string();
        if (S_ISDIR(info.st_mode)) {
            EXPECT_EQ(info.st_mode & 0777, 0700u) << path;
        } else {
            // rfind with position 0 is a prefix test: every file path must begin with the stores
            // folder followed by "/".
            EXPECT_EQ(path.rfind(stores.string() + "/", 0), 0u) << path;
            EXPECT_EQ(info.st_mode & 0777, 0600u) << path;
        }
    }
    // Each of the seven distinct names must leave its own entry directly inside the stores folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(stores), fs::directory_iterator()), 7);
}

TEST_F(CertStoreTest, Pkcs7Stores) {
    // crl2pkcs7 with -nocrl packs b_ and then a_ into a DER PKCS #7 file that holds no CRL.
    ASSERT_EQ(openssl({"crl2pkcs7", "-nocrl", "-certfile", b_.certPem, "-certfile", a_.certPem, "-outform",
                       "DER", "-out", file("two.p7b")}),
              0);
    Bytes p7 = readBytes(file("two.p7b"));
    win32::CRYPT_DATA_BLOB blob{static_cast<uint32_t>(p7.size()), p7.data()};
    win32::HCERTSTORE store = win32::CertOpenStore(win32::CERT_STORE_PROV_PKCS7, 0x10001, 0, 0, &blob);
    ASSERT_NE(store, nullptr) << std::hex << win32::GetLastError();
    // The store lists the certificates in the order they were packed, b_ before a_.
    EXPECT_EQ(storeContents(store), (std::vector<Bytes>{b_.der, a_.der}));
    win32::CertCloseStore(store, 0);

    // No SignedData: a PKCS #7 "data" message, a certificate, a cut blob, garbage.
    PKCS7* data = PKCS7_new();
    // The message is valid PKCS #7 but of type data, so it has no certificates to read.
    PKCS7_set_type(data, NID_pkcs7_data);
    unsigned char* der = nullptr;
    // Because der starts out as nullptr, i2d_PKCS7 allocates the output buffer, and it is released
    // with OPENSSL_free.
    const int length = i2d_PKCS7(data, &der);
    Bytes dataMessage(der, der + length);
    OPENSSL_free(der);
    PKCS7_free(data);
    // The inputs are the data message, a bare certificate, the valid file missing its last byte,
    // and 64 bytes of 0xA5.
    for (const Bytes& input : {dataMessage, a_.der, Bytes(p7.begin(), p7.end() - 1), Bytes(64, 0xA5)}) {
        // Each input is copied into a heap buffer of exactly its own size, so the blob offers no
        // bytes past the input.
        auto copy = std::make_unique<uint8_t[]>(input.size());
        std::memcpy(copy.get(), input.data(), input.size());
        win32::CRYPT_DATA_BLOB bad{static_cast<uint32_t>(input.size()), copy.get()};
        EXPECT_EQ(win32::CertOpenStore(win32::CERT_STORE_PROV_PKCS7, 0x10001, 0, 0, &bad), nullptr);
        EXPECT_EQ(win32::GetLastError(), win32::CRYPT_E_ASN1_BADTAG);
    }
    // Opening PKCS #7 stores, whether it succeeds or fails, must write nothing under home.
    EXPECT_TRUE(filesBelow(home()).empty());
}

// The other process of TwoProcessesSeeEachOthersAdditions (run by it, skipped otherwise).
TEST_F(CertStoreTest, ChildAddsToMy) {
    // The first variable names a file holding DER to add. The second is the home folder of the
    // parent process.
    const char* der = std::getenv("VELMORA_CERT_CHILD_ADD");
    const char* childHome = std::getenv("VELMORA_CERT_CHILD_HOME");
    if (der == nullptr || childHome == nullptr) GTEST_SKIP() << "run by TwoProcessesSeeEachOthersAdditions";
    ::setenv("VELMORA_HOME", childHome, 1);
    // With VELMORA_HOME set to the parent's home just above, "MY" opens the same store the parent
    // is holding open.
    win32::HCERTSTORE store = openSystem("MY", kUser);
    ASSERT_NE(store, nullptr);
    // The single entry is the a_ that the parent added before it started this process.
    ASSERT_EQ(storeContents(store).size(), 1u);  // the parent's
    ASSERT_TRUE(add(store, readBytes(der), win32::CERT_STORE_ADD_NEW));
    win32::CertCloseStore(store, 0);
}

TEST_F(CertStoreTest, TwoProcessesSeeEachOthersAdditions) {
    win32::HCERTSTORE store = openSystem("MY", kUser);
    ASSERT_NE(store, nullptr);
    ASSERT_TRUE(add(store, a_.der, win32::CERT_STORE_ADD_NEW));
    // The test binary runs itself, filtered to the child test, with the path of b_'s DER and this
    // test's home in the environment.
    const pid_t pid = velmora_test::spawn(
        {"/proc/self/exe", "--gtest_filter=CertStoreTest.ChildAddsToMy"},
        {"VELMORA_CERT_CHILD_ADD=" + file("b.der"), "VELMORA_CERT_CHILD_HOME=" + home().string()},
        file("child.out"), file("child.err"));
    ASSERT_GT(pid, 0);
    ASSERT_EQ(velmora_test::waitExit(pid), 0) << readFile(file("child.out"));
    // A skipped child also exits with 0, so the output must show that one test actually passed.
    EXPECT_NE(readFile(file("child.out")).find("[  PASSED  ] 1 test"), std::string::npos);
    // The parent's handle, open the whole time, now shows the child's b_ after its own a_.
    EXPECT_EQ(storeContents(store), (std::vector<Bytes>{a_.der, b_.der}));
    win32::CertCloseStore(store, 0);
}

}  // namespace
