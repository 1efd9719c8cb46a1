// Stores from public keys and XML keys: the store kinds 8, 9, 10 and 13 (PEM and SSH public keys, files and
// bytes) and 16 and 17 (XML files and bytes) give a placeholder certificate carrying the key (or, for
// certificate XML, the certificate), judged by OpenSSL: the placeholder's public key equals the source key,
// a private key read from XML exports as OpenSSL's own PKCS #1 DER. The certificate manager's own public key
// text (a whole SubjectPublicKeyInfo under "RSA PUBLIC KEY" or "DSA PUBLIC KEY") reads back into its key.
#include "components/security/key_file_stores.h"

#include <openssl/core_names.h>

#include <string>
#include <vector>

#include "cert_store_fixture.h"
#include "components/runtime/crypt32_binding.h"
#include "components/security/cert_fields.h"
#include "components/security/cert_files.h"
#include "components/security/der_toolkit.h"
#include "components/security/key_der.h"
#include "components/security/xml_keys.h"

namespace securitytest {
namespace {

using dorvane::components::exportPrivateKeyBlob;
using dorvane::components::KeyPartRecord;
using dorvane::components::openPublicKeyFile;
using dorvane::components::openXmlKeyFile;
using dorvane::components::publicKeyDerToInfo;
using dorvane::components::PublicKeyInfoParts;
using dorvane::components::readXmlKey;
using dorvane::components::rsaBlobToPkcs1;
using dorvane::components::StringBuffer;

std::string textOf(const StringBuffer& b) { return std::string(b.data(), size_t(b.length())); }
Bytes bytesOfText(const std::string& text) { return Bytes(text.begin(), text.end()); }

// What a shell command prints.
std::string shell(const std::string& command) { return velmora_test::commandOutput(command); }

// A big number of an OpenSSL key as big-endian bytes.
void numberOf(EVP_PKEY* key, const char* name, StringBuffer& out) {
    BIGNUM* n = nullptr;
    out.clear();
    if (EVP_PKEY_get_bn_param(key, name, &n) != 1) return;
    std::vector<uint8_t> bytes(size_t(BN_num_bytes(n)));
    BN_bn2bin(n, bytes.data());
    out.assign(bytes.data(), int32_t(bytes.size()));
    BN_free(n);
}

class KeyFileStoresTest : public SecurityCertTest {
  protected:
    void SetUp() override {
        SecurityCertTest::SetUp();
        rsa_ = makeCertificate("rsa", "/CN=rsa.example", "rsa:1024");
        dsa_ = makeCertificate("dsa", "/CN=dsa.example", "dsa");
    }

    // Opens the store bytes by kind as the store opener does; the placeholder note of the view comes back.
    int32_t open(const std::string& bytes, int32_t kind, bool* placeholder = nullptr) {
        selection().store.assign(bytes.data(), int32_t(bytes.size()));
        selection().kind = kind;
        selection().requestedSubject.assignString("CN=asked for");
        owner_->clearError();
        CertStore stores(*owner_);
        const int32_t rc = stores.open(true);
        if (placeholder) *placeholder = stores.placeholderMade();
        return rc;
    }

    // The selected certificate is the one-day "CN=pem_cert" placeholder and carries the key of `keyPem`.
    void expectPlaceholderFor(const std::string& keyPem) {
        ASSERT_NE(selection().selected, nullptr) << errorText();
        Cert cert = parse(selected());
        ASSERT_TRUE(cert);
        char name[256] = {};
        X509_NAME_oneline(X509_get_subject_name(cert.get()), name, sizeof name);
        EXPECT_STREQ(name, "/CN=pem_cert");
        Key key = readKey(keyPem);
        ASSERT_TRUE(key);
        EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(cert.get()), key.get()), 1);
    }

    // The PKCS #1 DER of the exportable key linked to the selected certificate; empty without one.
    Bytes linkedRsaKey() {
        StringBuffer blob, der;
        if (exportPrivateKeyBlob(&module(), selection().selected, blob) != 0) return {};
        if (rsaBlobToPkcs1(blob.data(), blob.length(), der) != 0) return {};
        return Bytes(der.bytes(), der.bytes() + der.length());
    }

    // The certificate manager's public key text of a certificate.
    std::string libraryPublicKeyText(const Made& made) {
        win32::PCCERT_CONTEXT c =
            win32::CertCreateCertificateContext(1, made.der.data(), uint32_t(made.der.size()));
        StringBuffer text;
        dorvane::components::publicKeyPem(&module(), c, text);
        win32::CertFreeCertificateContext(c);
        return textOf(text);
    }

    // XML of the OpenSSL key: RSA (with private parts when asked) or DSA.
    std::string rsaXml(bool withPrivate) {
        Key key = readKey(rsa_.keyPem);
        KeyPartRecord r;
        numberOf(key.get(), OSSL_PKEY_PARAM_RSA_N, r.modulus);
        numberOf(key.get(), OSSL_PKEY_PARAM_RSA_E, r.exponent);
        numberOf(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, r.p);
        numberOf(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, r.q);
        numberOf(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, r.dp);
        numberOf(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, r.dq);
        numberOf(key.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, r.inverseQ);
        numberOf(key.get(), OSSL_PKEY_PARAM_RSA_D, r.d);
        StringBuffer out;
        EXPECT_EQ(dorvane::components::writeRsaKeyXml(r, withPrivate, out), 0);
        return textOf(out);
    }
    std::string dsaXml(bool withPrivate) {
        Key key = readKey(dsa_.keyPem);
        KeyPartRecord r;
        numberOf(key.get(), OSSL_PKEY_PARAM_FFC_P, r.p);
        numberOf(key.get(), OSSL_PKEY_PARAM_FFC_Q, r.q);
        numberOf(key.get(), OSSL_PKEY_PARAM_FFC_G, r.g);
        numberOf(key.get(), OSSL_PKEY_PARAM_PUB_KEY, r.y);
        numberOf(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, r.x);
        StringBuffer out;
        EXPECT_EQ(dorvane::components::writeDsaKeyXml(r, withPrivate, out), 0);
        return textOf(out);
    }

    Made rsa_;
    Made dsa_;
};

// Every public key form, as bytes (9, 10) and as a file (8, 13), gives a placeholder with the source's key;
// the library's own SubjectPublicKeyInfo texts read back (RSA and DSA, y in a BIT STRING).
TEST_F(KeyFileStoresTest, PublicKeysBecomePlaceholders) {
    ASSERT_EQ(openssl({"rsa", "-in", rsa_.keyPem, "-RSAPublicKey_out", "-out", file("rsa.pkcs1")}), 0);
    ASSERT_EQ(std::system(("chmod 600 " + rsa_.keyPem + " " + dsa_.keyPem).c_str()), 0);
    writeBytes(file("rsa.pub"), bytesOfText(shell("ssh-keygen -y -f " + rsa_.keyPem)));
    writeBytes(file("rsa.ssh2"), bytesOfText(shell("ssh-keygen -e -f " + file("rsa.pub"))));
    writeBytes(file("dsa.pub"), bytesOfText(shell("ssh-keygen -y -f " + dsa_.keyPem)));
    const std::string rsaOwn = libraryPublicKeyText(rsa_);
    const std::string dsaOwn = libraryPublicKeyText(dsa_);
    ASSERT_EQ(rsaOwn.rfind("-----BEGIN RSA PUBLIC KEY-----", 0), 0u);
    ASSERT_EQ(dsaOwn.rfind("-----BEGIN DSA PUBLIC KEY-----", 0), 0u);
    writeBytes(file("own.rsa"), bytesOfText(rsaOwn));

    struct Case {
        const char* name;
        std::string store;
        int32_t kind;
        const Made* key;
    };
    const Case cases[] = {
        {"openssl -RSAPublicKey_out", readFile(file("rsa.pkcs1")), 9, &rsa_},
        {"the library's RSA text", rsaOwn, 9, &rsa_},
        {"the library's RSA text in a file", file("own.rsa"), 8, &rsa_},
        {"the library's DSA text", dsaOwn, 9, &dsa_},
        {"OpenSSH line", readFile(file("rsa.pub")), 10, &rsa_},
        {"OpenSSH DSA line", readFile(file("dsa.pub")), 10, &dsa_},
        {"ssh-keygen -e file", file("rsa.ssh2"), 13, &rsa_},
        {"OpenSSH line in a file", file("rsa.pub"), 13, &rsa_},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool placeholder = false;
        ASSERT_EQ(open(c.store, c.kind, &placeholder), 0) << errorText();
        expectPlaceholderFor(c.key->keyPem);
        EXPECT_TRUE(placeholder);
        EXPECT_NE(selection().temporaryStore, nullptr);
        EXPECT_TRUE(linkedRsaKey().empty());
    }

    // Missing files: the readers' texts and the file code; the opener then says its own.
    CertStore stores(*owner_);
    owner_->clearError();
    EXPECT_EQ(openPublicKeyFile(stores, *owner_, file("missing.pub").c_str(), true), nullptr);
    EXPECT_EQ(errorText(), "The public key file could not be opened.");
    EXPECT_EQ(owner_->lastErrorCode(), 3);
    owner_->clearError();
    EXPECT_EQ(openXmlKeyFile(stores, *owner_, file("missing.xml").c_str()), nullptr);
    EXPECT_EQ(errorText(), "The xml key file could not be opened.");
    EXPECT_EQ(owner_->lastErrorCode(), 3);

    // Not a key: no store, nothing selected.
    EXPECT_NE(open("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGq", 10), 0);
    EXPECT_EQ(selection().selected, nullptr);
}

// "DSA PUBLIC KEY" bodies: y in a BIT STRING (the unused-bits byte skipped) and y directly inside another
// element give the same key as OpenSSL's SubjectPublicKeyInfo; PKCS #1 and SubjectPublicKeyInfo RSA bodies
// give the same RSA key.
TEST_F(KeyFileStoresTest, PublicKeyBodies) {
    ASSERT_EQ(openssl({"pkey", "-in", dsa_.keyPem, "-pubout", "-outform", "DER", "-out", file("dsa.spki")}),
              0);
    const Bytes spki = readBytes(file("dsa.spki"));
    StringBuffer outer, algorithm, bits;
    ASSERT_EQ(dorvane::components::der::getElement(spki.data(), spki.size(), 0, outer), 0);
    ASSERT_EQ(dorvane::components::der::getElement(outer.data(), size_t(outer.length()), 0, algorithm), 0);
    ASSERT_EQ(dorvane::components::der::getElement(outer.data(), size_t(outer.length()), 1, bits), 0);
    // SEQUENCE { SEQUENCE { OID, params }, SEQUENCE { INTEGER y } }
    StringBuffer holder, other;
    ASSERT_EQ(holder.assign(bits.data() + 1, bits.length() - 1), 0);
    ASSERT_EQ(dorvane::components::der::wrap(holder, 0x30), 0);
    ASSERT_EQ(dorvane::components::der::appendElement(other, 0x30, algorithm.data(), algorithm.length()), 0);
    ASSERT_EQ(other.append(holder.data(), holder.length()), 0);
    ASSERT_EQ(dorvane::components::der::wrap(other, 0x30), 0);

    PublicKeyInfoParts a, b;
    bool dss = true;
    ASSERT_EQ(publicKeyDerToInfo(spki.data(), int32_t(spki.size()), a, dss), 0);
    ASSERT_EQ(publicKeyDerToInfo(other.data(), other.length(), b, dss), 0);
    EXPECT_STREQ(a.algorithm, "1.2.840.10040.4.1");
    EXPECT_EQ(textOf(a.parameters), textOf(b.parameters));
    EXPECT_EQ(textOf(a.keyBits), textOf(b.keyBits));
    // The parameters and y are OpenSSL's own elements.
    const std::string whole(spki.begin(), spki.end());
    EXPECT_NE(whole.find(textOf(a.parameters)), std::string::npos);
    EXPECT_EQ(textOf(a.keyBits), std::string(bits.data() + 1, size_t(bits.length() - 1)));

    // RSA: PKCS #1 and the SubjectPublicKeyInfo of the same key agree; a DSA SubjectPublicKeyInfo under the
    // RSA label is read as DSA.
    ASSERT_EQ(
        openssl({"rsa", "-in", rsa_.keyPem, "-RSAPublicKey_out", "-outform", "DER", "-out", file("p1")}), 0);
    ASSERT_EQ(openssl({"rsa", "-in", rsa_.keyPem, "-pubout", "-outform", "DER", "-out", file("spki")}), 0);
    const Bytes pkcs1 = readBytes(file("p1"));
    const Bytes rsaSpki = readBytes(file("spki"));
    dss = false;
    ASSERT_EQ(publicKeyDerToInfo(pkcs1.data(), int32_t(pkcs1.size()), a, dss), 0);
    ASSERT_EQ(publicKeyDerToInfo(rsaSpki.data(), int32_t(rsaSpki.size()), b, dss), 0);
    EXPECT_FALSE(dss);
    EXPECT_EQ(Bytes(a.keyBits.bytes(), a.keyBits.bytes() + a.keyBits.length()), pkcs1);
    EXPECT_EQ(textOf(a.keyBits), textOf(b.keyBits));
    EXPECT_EQ(textOf(a.parameters), textOf(b.parameters));
    ASSERT_EQ(publicKeyDerToInfo(spki.data(), int32_t(spki.size()), b, dss), 0);
    EXPECT_TRUE(dss);

    // Cut bodies give a DER code, never a read outside.
    for (size_t n = 0; n < spki.size(); n += 3) {
        std::vector<uint8_t> cut(spki.begin(), spki.begin() + long(n));
        dss = true;
        EXPECT_NE(publicKeyDerToInfo(cut.data(), int32_t(cut.size()), a, dss), 0) << n;
    }
}

// XML: a certificate gives that certificate without a key; a public RSAKeyValue a placeholder with its key;
// a private one (RSA and DSA, "ds:" prefixes or none) a placeholder with an exportable key equal to
// OpenSSL's; files work like bytes; text without a key element gives the reader's text and no store.
TEST_F(KeyFileStoresTest, XmlKeysBecomeStores) {
    StringBuffer certificateXml;
    ASSERT_EQ(
        dorvane::components::writeCertificateXml(rsa_.der.data(), int32_t(rsa_.der.size()), certificateXml),
        0);
    bool placeholder = true;
    ASSERT_EQ(open(textOf(certificateXml), 17, &placeholder), 0) << errorText();
    EXPECT_EQ(selected(), rsa_.der);
    EXPECT_FALSE(placeholder);
    EXPECT_TRUE(linkedRsaKey().empty());

    ASSERT_EQ(open(rsaXml(false), 17, &placeholder), 0) << errorText();
    expectPlaceholderFor(rsa_.keyPem);
    EXPECT_TRUE(placeholder);
    EXPECT_TRUE(linkedRsaKey().empty());

    ASSERT_EQ(
        openssl({"rsa", "-in", rsa_.keyPem, "-traditional", "-outform", "DER", "-out", file("rsa.der")}), 0);
    std::string prefixed = rsaXml(true);
    for (size_t at = 0; (at = prefixed.find('<', at)) != std::string::npos; at += 2)
        prefixed.insert(prefixed[at + 1] == '/' ? at + 2 : at + 1, "ds:");
    ASSERT_NE(prefixed.find("<ds:Modulus>"), std::string::npos);
    for (const std::string& xml : {rsaXml(true), prefixed}) {
        ASSERT_EQ(open(xml, 17, &placeholder), 0) << errorText();
        expectPlaceholderFor(rsa_.keyPem);
        EXPECT_TRUE(placeholder);
        EXPECT_EQ(linkedRsaKey(), readBytes(file("rsa.der")));
    }

    writeBytes(file("dsa.xml"), bytesOfText(dsaXml(true)));
    ASSERT_EQ(open(file("dsa.xml"), 16), 0) << errorText();
    expectPlaceholderFor(dsa_.keyPem);
    StringBuffer blob;
    EXPECT_EQ(exportPrivateKeyBlob(&module(), selection().selected, blob), 0);
    writeBytes(file("dsa-public.xml"), bytesOfText(dsaXml(false)));
    ASSERT_EQ(open(file("dsa-public.xml"), 16), 0) << errorText();
    expectPlaceholderFor(dsa_.keyPem);

    CertStore stores(*owner_);
    for (const std::string& text :
         {std::string("<KeyInfo></KeyInfo>"), std::string("<RSAKeyValue></RSAKeyValue>")}) {
        owner_->clearError();
        EXPECT_EQ(readXmlKey(stores, *owner_, text.data(), int32_t(text.size())), nullptr);
        EXPECT_EQ(errorText(), "Could not read XML certificate.");
    }
}

// Records the passwords of the internal PFX, then lets the export run.
std::vector<std::u16string> gPfxPasswords;
bool recordingPfxExport(win32::HCERTSTORE store, win32::CRYPT_DATA_BLOB* pfx, const char16_t* password,
                        uint32_t flags) {
    gPfxPasswords.emplace_back(password ? password : u"(null)");
    return win32::PFXExportCertStore(store, pfx, password, flags);
}

// The public key's round trip draws a fresh password each time; a failing memory store or PFX export leaves
// its text, no store and nothing selected.
TEST_F(KeyFileStoresTest, PublicKeyRoundTripPasswordsAndFailures) {
    ASSERT_EQ(openssl({"rsa", "-in", rsa_.keyPem, "-RSAPublicKey_out", "-out", file("rsa.pkcs1")}), 0);
    const std::string pkcs1 = readFile(file("rsa.pkcs1"));
    gPfxPasswords.clear();
    {
        auto exports = dorvane::components::ScopedCrypt32Slot::replace<
            dorvane::components::Crypt32Fn::PFXExportCertStore>(module(), &recordingPfxExport);
        ASSERT_EQ(open(pkcs1, 9), 0) << errorText();
        ASSERT_EQ(open(pkcs1, 9), 0) << errorText();
    }
    ASSERT_EQ(gPfxPasswords.size(), 2u);
    EXPECT_NE(gPfxPasswords[0], gPfxPasswords[1]);
    for (const auto& p : gPfxPasswords) EXPECT_GE(p.size(), 32u);

    const struct {
        dorvane::components::Crypt32Fn slot;
        const char* error;
    } cases[] = {
        {dorvane::components::Crypt32Fn::CertAddCertificateContextToStore,
         "Can't add certificate to store (error 0x7f)."},
        {dorvane::components::Crypt32Fn::PFXExportCertStore, "Can't export certificate (error 0x7f)."},
    };
    CertStore stores(*owner_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        auto emptied = dorvane::components::ScopedCrypt32Slot::empty(module(), c.slot);
        owner_->clearError();
        EXPECT_EQ(dorvane::components::loadPublicKeyFile(stores, *owner_, pkcs1.data(), int32_t(pkcs1.size()),
                                                         false),
                  nullptr);
        EXPECT_EQ(errorText(), c.error);
        EXPECT_EQ(selection().selected, nullptr);
    }
}

}  // namespace
}  // namespace securitytest
