// Certificate stores by kind and certificate selection, on stores and files each test makes with OpenSSL:
// system stores of the user and the machine, PFX files and blobs, PKCS #7 blobs, the kinds whose readers are
// not part of this build and the unknown kinds; the subject search; finding a loaded certificate in its
// store; PFX passwords (null and empty) and the temporary store's clean-up; the fresh random password of the
// PKCS #7 path.
#include "components/security/cert_store.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "cert_store_fixture.h"
#include "components/runtime/crypt32_binding.h"
#include "components/security/cert_files.h"

namespace securitytest {
namespace {

using dorvane::components::Crypt32Fn;
using dorvane::components::ScopedCrypt32Slot;

// Each test gets the fixture's fresh home, the started module and an owner with a selection, plus
// three certificates made anew. Alpha and beta share an organisation and gamma does not, which the
// subject-search cases rely on.
class CertStoreTest : public SecurityCertTest {
  protected:
    void SetUp() override {
        SecurityCertTest::SetUp();
        alpha_ = makeCertificate("alpha", "/CN=alpha.example/O=Velmora Test");
        beta_ = makeCertificate("beta", "/CN=beta.example/O=Velmora Test");
        gamma_ = makeCertificate("gamma", "/CN=gamma.example/O=Other");
    }

    // Points the selection at a source and reselects.
    int32_t reselect(const Bytes& store, int32_t kind, const char* subject, const char* password = "") {
        // The store bytes are copied by count. A system store name or file path therefore goes in
        // without a terminating zero, and binary PFX or PKCS #7 blobs keep any zero bytes they
        // hold.
        selection().store.assign(store.data(), static_cast<int32_t>(store.size()));
        selection().kind = kind;
        selection().password.assignString(password);
        selection().requestedSubject.assignString(subject);
        // Clearing first means each case's error text comes only from this open. Without it, a
        // text left by an earlier case would show through in a later one.
        owner_->clearError();
        return CertStore(*owner_).open(true);
    }
    int32_t reselect(const std::string& store, int32_t kind, const char* subject, const char* password = "") {
        // The string form turns into bytes without its terminator, so names and paths take the
        // same route as blobs.
        return reselect(Bytes(store.begin(), store.end()), kind, subject, password);
    }

    Made alpha_, beta_, gamma_;
};

// "*" picks by position. The user MY store holds beta then alpha, so beta wins; the machine store
// holds only gamma. The PFX holds beta then alpha with only alpha keyed, so alpha wins. The PKCS
// #7 blob lists gamma first.
TEST_F(CertStoreTest, KindsOpenTheirSources) {
    addToSystemStore("MY", false, {&beta_, &alpha_});
    addToSystemStore("MY", true, {&gamma_});
    const Bytes pfx = pfxInOrder({&beta_, &alpha_}, &alpha_, "pfx pass");
    writeBytes(file("keyed.pfx"), pfx);
    const Bytes p7 = pkcs7Of({&gamma_, &beta_});
    ASSERT_FALSE(pfx.empty());
    ASSERT_FALSE(p7.empty());

    struct Case {
        const char* name;
        Bytes store;
        int32_t kind;
        const char* password;
        const Made* expected;
    };
    const std::string keyed = file("keyed.pfx");
    // Kinds 0 and 1 take a system store name, kind 2 a file path, and kinds 3 and 12 the blob
    // bytes themselves; only the PFX kinds carry a password.
    const Case cases[] = {
        {"user MY", Bytes{'M', 'Y'}, 0, "", &beta_},
        {"machine MY", Bytes{'M', 'Y'}, 1, "", &gamma_},
        {"PFX file: the first certificate with a key", Bytes(keyed.begin(), keyed.end()), 2, "pfx pass",
         &alpha_},
        {"PFX blob", pfx, 3, "pfx pass", &alpha_},
        {"PKCS #7 blob", p7, 12, "", &gamma_},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A success shows three ways at once: the selected certificate's bytes, the subject text
        // the selection shows, and an empty error text.
        EXPECT_EQ(reselect(c.store, c.kind, "*", c.password), 0);
        EXPECT_EQ(selected(), c.expected->der);
        EXPECT_EQ(subject(), subjectTextOf(*c.expected));
        EXPECT_EQ(errorText(), "");
    }
}

TEST_F(CertStoreTest, SourcesThatOpenNoStore) {
    struct Case {
        const char* name;
        std::string store;
        int32_t kind;
        int32_t result;
        const char* text;  // prefix of the error text
    };
    // Unsupported kinds return -1 with a fixed text. Sources that fail to open return 271, and
    // every missing file kind gives the same code in the text as the unknown system store.
    const Case cases[] = {
        {"missing PFX file: the caller's text", file("missing.pfx"), 2, 271,
         "The certificate store could not be opened (0x2)."},
        {"kind 4", "MY", 4, -1, "Unknown or unsupported certificate store type."},
        {"kind 5", "MY", 5, -1, "Unknown or unsupported certificate store type."},
        {"kind 18", "MY", 18, -1, "Unknown or unsupported certificate store type."},
        {"kind -1", "MY", -1, -1, "Unknown or unsupported certificate store type."},
        {"missing PEM key file", file("key.pem"), 6, 271, "The certificate store could not be opened (0x2)."},
        {"missing certificate file", file("cert.pem"), 11, 271,
         "The certificate store could not be opened (0x2)."},
        {"missing public key file", file("key.pub"), 8, 271,
         "The certificate store could not be opened (0x2)."},
        {"missing SSH public key file", file("key.pub"), 13, 271,
         "The certificate store could not be opened (0x2)."},
        {"missing XML key file", file("key.xml"), 16, 271,
         "The certificate store could not be opened (0x2)."},
        {"a system store that does not exist", "NoSuchStore", 0, 271,
         "The certificate store could not be opened (0x2)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reselect(c.store, c.kind, "*"), c.result);
        EXPECT_EQ(errorText(), c.text);
        // A failed open must leave neither a certificate nor a temporary store behind, so the next
        // reselect starts clean.
        EXPECT_EQ(selection().selected, nullptr);
        EXPECT_EQ(selection().temporaryStore, nullptr);
    }

    // Empty store bytes or no requested subject: nothing opened, nothing said.
    EXPECT_EQ(reselect(std::string(), 0, "*"), 0);
    EXPECT_EQ(errorText(), "");
    // An empty requested subject skips the open even for an existing store, and still returns 0.
    EXPECT_EQ(reselect("MY", 0, ""), 0);
    EXPECT_EQ(errorText(), "");
    CertStore stores(*owner_);
    // openByType gives null without error text for "MY" with a zero second argument, and for a
    // null source of kind 3.
    EXPECT_EQ(stores.openByType("MY", 0, 0, "", true), nullptr);
    EXPECT_EQ(stores.openByType(nullptr, 0, 3, "", true), nullptr);
    EXPECT_EQ(errorText(), "");
}

// The store holds alpha, beta and gamma in that order, so "*" takes alpha.
TEST_F(CertStoreTest, SubjectSearch) {
    addToSystemStore("MY", false, {&alpha_, &beta_, &gamma_});
    struct Case {
        const char* name;
        std::string subject;
        const Made* expected;  // null: nothing found
    };
    const Case cases[] = {
        {"star takes the first", "*", &alpha_},
        {"exact subject text", subjectTextOf(beta_), &beta_},
        {"encoded name of the text", "CN=gamma.example, O=Other", &gamma_},
        {"substring of one subject", "eta.exam", &beta_},
        {"substring in another case", "GAMMA", &gamma_},
        {"no match", "CN=nowhere.example", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Not finding a subject is no failure of the open: the result is 0 in every case. Only the
        // error text and the empty selection tell a miss apart.
        EXPECT_EQ(reselect("MY", 0, c.subject.c_str()), 0);
        if (c.expected) {
            EXPECT_EQ(selected(), c.expected->der);
            EXPECT_EQ(subject(), subjectTextOf(*c.expected));
            EXPECT_EQ(errorText(), "");
        } else {
            EXPECT_EQ(selection().selected, nullptr);
            // The shown subject is cleared along with the selection, so no text from the previous
            // case remains.
            EXPECT_EQ(subject(), "");
            EXPECT_EQ(errorText(), "The certificate could not be found (0x80092004).");
        }
    }
}

// Neither certificate in this PFX has a key, so "*" finds nothing. Only the start of the text is
// checked, which leaves the code in brackets open.
TEST_F(CertStoreTest, StarInAPfxStoreNeedsAKey) {
    const Bytes noKeys = pfxInOrder({&alpha_, &beta_}, nullptr, "pw");
    EXPECT_EQ(reselect(noKeys, 3, "*", "pw"), 0);
    EXPECT_EQ(selection().selected, nullptr);
    EXPECT_EQ(subject(), "");
    EXPECT_EQ(errorText().rfind("The certificate could not be found (", 0), 0u) << errorText();
    // A named subject needs no key.
    EXPECT_EQ(reselect(noKeys, 3, "beta", "pw"), 0);
    EXPECT_EQ(selected(), beta_.der);
}

// A certificate loaded from bytes has no store handle. findCertificate looks the same certificate
// up in the selection's store ("MY" here) and swaps in the store's instance, which carries a
// handle.
TEST_F(CertStoreTest, FindCertificateSelectsTheStoresInstance) {
    addToSystemStore("MY", false, {&alpha_, &beta_});
    CertStore stores(*owner_);
    selection().store.assignString("MY");
    ASSERT_EQ(dorvane::components::loadPemCertificate(*owner_, selection().selected, beta_.der.data(),
                                                      static_cast<int32_t>(beta_.der.size()), false),
              0);
    ASSERT_EQ(selection().selected->hCertStore, nullptr);  // loaded from bytes: no store
    EXPECT_EQ(stores.findCertificate(true), 0);
    ASSERT_NE(selection().selected, nullptr);
    EXPECT_NE(selection().selected->hCertStore, nullptr);
    EXPECT_EQ(selected(), beta_.der);
    EXPECT_EQ(subject(), subjectTextOf(beta_));

    // Not in the store: nothing stays selected.
    ASSERT_EQ(dorvane::components::loadPemCertificate(*owner_, selection().selected, gamma_.der.data(),
                                                      static_cast<int32_t>(gamma_.der.size()), false),
              0);
    // findCertificate still returns 0 when the certificate is missing from the store. It drops the
    // loaded one and reports the miss through the text.
    EXPECT_EQ(stores.findCertificate(true), 0);
    EXPECT_EQ(selection().selected, nullptr);
    EXPECT_EQ(subject(), "");
    EXPECT_EQ(errorText(), "The certificate could not be found (0x80092004).");
}

TEST_F(CertStoreTest, PfxPasswordsAndTheTemporaryStore) {
    // PKCS12_create's null password: the empty password opens it.
    const Bytes nullProtected = pfxInOrder({&alpha_}, &alpha_, nullptr);
    EXPECT_EQ(reselect(nullProtected, 3, "*", ""), 0);
    EXPECT_EQ(selected(), alpha_.der);
    // A PFX import leaves its store in the selection as the temporary store, which release()
    // closes later.
    EXPECT_NE(selection().temporaryStore, nullptr);

    // A wrong password opens nothing.
    const Bytes protectedPfx = pfxInOrder({&beta_}, &beta_, "right");
    // 271 is the store-open failure result, as for a missing file; the wrong password changes only
    // the code in the text.
    EXPECT_EQ(reselect(protectedPfx, 3, "*", "wrong"), 271);
    EXPECT_EQ(errorText(), "The certificate store could not be opened (0x56).");

    // The keys of a PFX import never reach the disk, and dropping the store leaves nothing behind.
    EXPECT_EQ(reselect(protectedPfx, 3, "*", "right"), 0);
    EXPECT_EQ(selected(), beta_.der);
    // Key files are looked for below the test's own home, so any key container written during the
    // import would show here.
    EXPECT_TRUE(keyFiles().empty());
    // release() drops both the selected certificate and the temporary store in one call.
    selection().release();
    EXPECT_EQ(selection().temporaryStore, nullptr);
    EXPECT_EQ(selection().selected, nullptr);
    EXPECT_TRUE(keyFiles().empty());
}

// Records the passwords of the PKCS #7 path's internal PFX, then lets the export run.
std::vector<std::u16string> gExportPasswords;
// A plain function with no captures, so it fits the binding slot. It writes into the global list,
// then calls the real export so the import still completes.
bool recordingPkcs7Export(win32::HCERTSTORE store, win32::CRYPT_DATA_BLOB* pfx, const char16_t* password,
                          uint32_t flags) {
    // A null password is recorded as a marker, so every call still adds one entry.
    gExportPasswords.emplace_back(password ? password : u"(null)");
    return win32::PFXExportCertStore(store, pfx, password, flags);
}

// The PKCS #7 path imports through an internal PFX made by the bound export function. Replacing
// that slot for the test's scope lets the passwords be seen while the import still works.
TEST_F(CertStoreTest, Pkcs7ImportDrawsAFreshPasswordEachTime) {
    const Bytes p7 = pkcs7Of({&alpha_, &beta_});
    gExportPasswords.clear();
    auto recorder =
        ScopedCrypt32Slot::replace<Crypt32Fn::PFXExportCertStore>(module(), &recordingPkcs7Export);
    CertStore stores(*owner_);
    for (int i = 0; i < 2; ++i) {
        // Each import puts the returned store in the selection as its temporary store, and the
        // certificates keep the PKCS #7 order.
        win32::HCERTSTORE store = stores.importPkcs7Blob(p7.data(), static_cast<int32_t>(p7.size()), "");
        ASSERT_NE(store, nullptr);
        EXPECT_EQ(store, selection().temporaryStore);
        EXPECT_EQ(storeContents(store), (std::vector<Bytes>{alpha_.der, beta_.der}));
    }
    ASSERT_EQ(gExportPasswords.size(), 2u);
    // Two imports of the same blob must draw different passwords, each at least 32 characters
    // long.
    EXPECT_NE(gExportPasswords[0], gExportPasswords[1]);
    for (const auto& p : gExportPasswords) EXPECT_GE(p.size(), 32u);
}

TEST_F(CertStoreTest, Pkcs7Failures) {
    CertStore stores(*owner_);
    // A null, zero-length blob returns null quietly, with no error text.
    EXPECT_EQ(stores.importPkcs7Blob(nullptr, 0, ""), nullptr);
    EXPECT_EQ(errorText(), "");
    const Bytes garbage = {0x30, 0x03, 0x02, 0x01, 0x05};
    EXPECT_EQ(stores.importPkcs7Blob(garbage.data(), static_cast<int32_t>(garbage.size()), ""), nullptr);
    // Bytes that do not decode report a decode text carrying the failing code.
    EXPECT_EQ(errorText(), "The certificate could not be decoded (error 0x8009310b).");

    const Bytes p7 = pkcs7Of({&alpha_});
    // An emptied export slot fails the step after decoding. The import reports its own export text
    // and must not leave a temporary store behind.
    auto failing = ScopedCrypt32Slot::empty(module(), Crypt32Fn::PFXExportCertStore);
    EXPECT_EQ(stores.importPkcs7Blob(p7.data(), static_cast<int32_t>(p7.size()), ""), nullptr);
    EXPECT_EQ(errorText(), "Can't export certificate (error 0x7f).");
    EXPECT_EQ(selection().temporaryStore, nullptr);
}

}  // namespace
}  // namespace securitytest
