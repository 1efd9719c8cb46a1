// The certificate manager's key texts on its core: the key and certificate XML of certificates with keys it
// made (python3-cryptography builds the key from the XML numbers and must find the certificate's public
// key), the texts by KeyFormat, XML read back through the store kinds 16 and 17, the SSH fingerprint and
// SaveCertificate in every format (read back by ssh-keygen and openssl; a file with private parts has mode
// 0600).
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <string>

#include "components/runtime/module.h"
#include "components/security/cert_fields.h"
#include "components/security/cert_mgr_core.h"
#include "components/security/cert_mgr_numbers.h"
#include "components/security/xml_keys.h"
#include "platform/win32/clock.h"
#include "tests/components/security/cert_mgr_test_support.h"
#include "tests/win32/crypt_certs_fixture.h"

namespace {

using namespace certtest;
using dorvane::components::CertMgrCore;
using dorvane::components::ComponentKind;
using dorvane::components::Module;
using dorvane::components::StringBuffer;

using certmgrtest::kNow;

// argv: the certificate (DER file) and the key XML. Builds the key from the XML's numbers (checked by the
// library, which refuses inconsistent ones) and prints "ok" when its public key is the certificate's, then
// the byte widths of the parts in document order.
constexpr const char* kXmlJudge = R"PY(
import base64, re, sys
from cryptography import x509
from cryptography.hazmat.primitives.asymmetric import rsa, dsa
cert = x509.load_der_x509_certificate(open(sys.argv[1], 'rb').read())
xml = open(sys.argv[2]).read()
parts = dict((m.group(1), base64.b64decode(m.group(2))) for m in re.finditer(r'<(\w+)>([^<]*)</\1>', xml))
num = lambda k: int.from_bytes(parts[k], 'big')
if 'Modulus' in parts:
    pub = rsa.RSAPublicNumbers(num('Exponent'), num('Modulus'))
    if 'D' in parts:
        key = rsa.RSAPrivateNumbers(num('P'), num('Q'), num('D'), num('DP'), num('DQ'), num('InverseQ'),
                                    pub).private_key().public_key()
    else:
        key = pub.public_key()
else:
    pn = dsa.DSAParameterNumbers(num('P'), num('Q'), num('G'))
    pub = dsa.DSAPublicNumbers(num('Y'), pn)
    key = dsa.DSAPrivateNumbers(num('X'), pub).private_key().public_key() if 'X' in parts else pub.public_key()
print('ok' if key.public_numbers() == cert.public_key().public_numbers() else 'different')
print(' '.join('%s=%d' % (m.group(1), len(base64.b64decode(m.group(2))))
               for m in re.finditer(r'<(\w+)>([^<]*)</\1>', xml)))
)PY";

class CertMgrKeyTextsTest : public CertTest {
  public:
    void SetUp() override {
        dorvane::components::staticInit(module(), nullptr);
        core_ = std::make_unique<CertMgrCore>();
        core_->setModule(&module());
        ASSERT_EQ(core_->initialise(), 0);
        writeBytes(file("judge.py"), Bytes(kXmlJudge, kXmlJudge + std::strlen(kXmlJudge)));
    }
    void TearDown() override {
        core_.reset();
        dorvane::components::staticDestroy(module());
    }
    static Module& module() { return dorvane::components::module(ComponentKind::CertMgr); }

    CertMgrCore& core() { return *core_; }
    std::string error() const { return core_->lastErrorText(); }
    Bytes selectedDer() {
        win32::PCCERT_CONTEXT c = core_->certSelection()->selected;
        return c ? Bytes(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded) : Bytes();
    }
    // A self-signed certificate with a new key (1024 bits unless asked) in the user's "MY" store, selected.
    void makeKeyed(bool dsa, const char* subject, int32_t bits = 1024) {
        core().settings().csp.assignString(dsa ? "Microsoft Base DSS Cryptographic Provider"
                                               : "Microsoft Enhanced Cryptographic Provider v1.0");
        core().settings().keyType = dsa ? 2 : 1;
        core().settings().keyLength = bits;
        core().settings().signatureAlgorithm.assignString(dsa ? "1.2.840.10040.4.3" : "");
        ASSERT_EQ(core().createCertificate(subject, 7, true), 0) << error();
    }
    // The judge's two lines for the selected certificate and an XML text.
    std::string judge(const std::string& xml) {
        writeBytes(file("cert.der"), selectedDer());
        writeBytes(file("key.xml"), Bytes(xml.begin(), xml.end()));
        const std::string command = "/usr/bin/python3 " + file("judge.py") + " " + file("cert.der") + " " +
                                    file("key.xml") + " > " + file("judge.txt") + " 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << readFile(file("judge.txt"));
        return readFile(file("judge.txt"));
    }
    int32_t openStore(const std::string& bytes, int32_t kind) {
        core().certSelection()->kind = kind;
        return core().setStore(bytes.data(), int32_t(bytes.size()));
    }
    std::string shell(const std::string& command) {
        return velmora_test::commandOutput(command + " 2>/dev/null");
    }
    std::string save(const char* format, const char* comment, int32_t* rc = nullptr) {
        core().settings().outputFormat.assignString(format);
        core().settings().comment.assignString(comment);
        const std::string path = file("saved.out");
        std::remove(path.c_str());
        const int32_t result = core().exportPublicKeyText(path.c_str());
        if (rc) *rc = result;
        EXPECT_TRUE(rc || result == 0) << format << ": " << error();
        return readFile(path);
    }

    win32::ManualClock clock_{kNow};
    win32::ScopedClock scopedClock_{clock_};
    std::unique_ptr<CertMgrCore> core_;
};

// RSA: Modulus and D of 128 bytes, the five halves of 64, Exponent "AQAB"; DSA: P, G, Y of 128 bytes and Q
// and X of 20. Python builds the key from the numbers, and it is the certificate's.
TEST_F(CertMgrKeyTextsTest, KeyXmlIsTheCertificatesKey) {
    makeKeyed(false, "CN=xml rsa");
    core().settings().keyFormat = 1;
    const std::string rsa = core().privateKeyTextProperty();
    ASSERT_EQ(rsa.rfind("<RSAKeyValue><Modulus>", 0), 0u) << rsa;
    EXPECT_EQ(rsa.find_first_of(" \r\n"), std::string::npos);
    EXPECT_NE(rsa.find("<Exponent>AQAB</Exponent>"), std::string::npos);
    EXPECT_EQ(judge(rsa), "ok\nModulus=128 Exponent=3 P=64 Q=64 DP=64 DQ=64 InverseQ=64 D=128\n");
    const std::string rsaPublic = core().publicKeyTextProperty();
    EXPECT_EQ(rsaPublic, rsa.substr(0, rsa.find("<P>")) + "</RSAKeyValue>");
    EXPECT_EQ(judge(rsaPublic), "ok\nModulus=128 Exponent=3\n");

    makeKeyed(true, "CN=xml dsa");
    const std::string dsa = core().privateKeyTextProperty();
    ASSERT_EQ(dsa.rfind("<DSAKeyValue><P>", 0), 0u) << dsa;
    const std::string judged = judge(dsa);
    EXPECT_EQ(judged.substr(0, 3), "ok\n") << judged;
    // The provider's 1024-bit keys have a 160-bit q: Q and X take 20 bytes.
    EXPECT_EQ(judged, "ok\nP=128 Q=20 G=128 Y=128 X=20\n");
    EXPECT_EQ(judge(core().publicKeyTextProperty()), "ok\nP=128 Q=20 G=128 Y=128\n");

    // Another key kind, or nothing selected: no text and 144 / 288 from the readers.
    dorvane::components::KeyPartRecord record;
    EXPECT_EQ(core().readRsaKeyParts(record, true), 288);
    core().setEncoded(nullptr, 0);
    EXPECT_EQ(core().readRsaKeyParts(record, true), 144);
    EXPECT_EQ(core().readDsaKeyParts(record, true), 144);
    EXPECT_STREQ(core().privateKeyTextProperty(), "");
    EXPECT_STREQ(core().publicKeyTextProperty(), "");
}

// A modulus of an odd number of bytes (1,000 bits: 125) has halves of 63 bytes in the key blob, rounded up:
// the parts are read at those offsets, so the numbers still make the certificate's key.
TEST_F(CertMgrKeyTextsTest, RsaKeyXmlOfAnOddByteModulus) {
    makeKeyed(false, "CN=xml rsa 1000", 1000);
    core().settings().keyFormat = 1;
    const std::string rsa = core().privateKeyTextProperty();
    ASSERT_EQ(rsa.rfind("<RSAKeyValue><Modulus>", 0), 0u) << rsa;
    EXPECT_EQ(judge(rsa), "ok\nModulus=128 Exponent=3 P=64 Q=64 DP=64 DQ=64 InverseQ=64 D=128\n");
}

// KeyFormat 0 and 2 give the PEM texts, 1 the XML ones; a certificate's own XML reads back through store kind
// 17 as that certificate without a key, a key's XML as a placeholder that shows the same XML again (the
// modulus's top bit set: the sign byte is kept out of the text), and kind 16 reads a file.
TEST_F(CertMgrKeyTextsTest, TextsByKeyFormatAndXmlThroughTheStores) {
    makeKeyed(false, "CN=formats");
    const Bytes der = selectedDer();
    for (int32_t format : {0, 1, 2}) {
        SCOPED_TRACE(format);
        core().settings().keyFormat = format;
        const char* text = nullptr;
        int32_t length = 0;
        ASSERT_EQ(core().certificateTextProperty(&text, &length), 0);
        const std::string encoded(text, size_t(length));
        const std::string publicKey = core().publicKeyTextProperty();
        const std::string privateKey = core().privateKeyTextProperty();
        if (format == 1) {
            EXPECT_EQ(encoded.rfind("<X509Data><X509Certificate>", 0), 0u) << encoded;
            EXPECT_EQ(publicKey.rfind("<RSAKeyValue><Modulus>", 0), 0u);
            EXPECT_NE(privateKey.find("<D>"), std::string::npos);
        } else {
            EXPECT_EQ(encoded.rfind("-----BEGIN CERTIFICATE-----\r\n", 0), 0u);
            EXPECT_EQ(publicKey.rfind("-----BEGIN RSA PUBLIC KEY-----\r\n", 0), 0u);
            EXPECT_EQ(privateKey.rfind("-----BEGIN RSA PRIVATE KEY-----\r\n", 0), 0u);
        }
    }

    core().settings().keyFormat = 1;
    const char* text = nullptr;
    int32_t length = 0;
    ASSERT_EQ(core().certificateTextProperty(&text, &length), 0);
    const std::string certificateXml(text, size_t(length));
    const std::string publicXml = core().publicKeyTextProperty();
    const std::string privateXml = core().privateKeyTextProperty();
    StringBuffer modulus;
    modulus.assignString(publicXml.substr(22, publicXml.find('<', 22) - 22).c_str());
    ASSERT_EQ(modulus.decodeBase64(), 0);
    ASSERT_EQ(modulus.length(), 128);
    ASSERT_NE(uint8_t(modulus.data()[0]) & 0x80, 0) << "the modulus's top bit is set";

    ASSERT_EQ(openStore(certificateXml, 17), 0) << error();
    EXPECT_EQ(selectedDer(), der);
    EXPECT_EQ(dorvane::components::hasPrivateKey(&module(), core().certSelection()->selected), 0);
    ASSERT_EQ(core().certificateTextProperty(&text, &length), 0);
    EXPECT_EQ(std::string(text, size_t(length)), certificateXml) << "not a placeholder";

    ASSERT_EQ(openStore(publicXml, 17), 0) << error();
    EXPECT_EQ(core().selectedIsPlaceholder(), true);
    EXPECT_STREQ(core().publicKeyTextProperty(), publicXml.c_str());
    ASSERT_EQ(core().certificateTextProperty(&text, &length), 0);
    EXPECT_EQ(std::string(text, size_t(length)), publicXml) << "a placeholder shows its key";
    EXPECT_EQ(judge(publicXml), "ok\nModulus=128 Exponent=3\n");

    writeBytes(file("private.xml"), Bytes(privateXml.begin(), privateXml.end()));
    ASSERT_EQ(openStore(file("private.xml"), 16), 0) << error();
    EXPECT_TRUE(core().selectedIsPlaceholder());
    EXPECT_EQ(dorvane::components::hasPrivateKey(&module(), core().certSelection()->selected), 1);
    ASSERT_EQ(core().certificateTextProperty(&text, &length), 0);
    EXPECT_EQ(std::string(text, size_t(length)), privateXml);

    // Opening another store clears the mark.
    ASSERT_EQ(openStore(certificateXml, 17), 0) << error();
    EXPECT_FALSE(core().selectedIsPlaceholder());
}

// SaveCertificate: SSH2 files of 64 and 72 characters a line that ssh-keygen -i reads, the OpenSSH line
// with its comment that ssh-keygen -l reads (its MD5 fingerprint is CertSshFingerprint), XML with private
// parts in a file of mode 0600, PEM for any other name, and the failures.
TEST_F(CertMgrKeyTextsTest, SaveCertificateFormats) {
    makeKeyed(false, "CN=save");
    writeBytes(file("self.der"), selectedDer());
    ASSERT_EQ(openssl({"x509", "-inform", "DER", "-in", file("self.der"), "-noout", "-pubkey", "-out",
                       file("self.pub.pem")}),
              0);
    const std::string expected = shell("ssh-keygen -i -m PKCS8 -f " + file("self.pub.pem"));
    ASSERT_EQ(expected.rfind("ssh-rsa AAAA", 0), 0u) << expected;

    struct Lines {
        const char* format;
        size_t width;
    };
    for (const Lines& c :
         {Lines{"SSH2PublicKey|64", 64}, Lines{"SSH2PublicKey", 72}, Lines{" SSH2PublicKey | 0", 72}}) {
        SCOPED_TRACE(c.format);
        const std::string saved = save(c.format, "Comment: \"saved key\"");
        ASSERT_EQ(saved.rfind("---- BEGIN SSH2 PUBLIC KEY ----\r\nComment: \"saved key\"\r\n", 0), 0u)
            << saved;
        const size_t first = saved.find("\r\n", 50) + 2;
        EXPECT_EQ(saved.find("\r\n", first) - first, c.width) << saved;
        EXPECT_EQ(shell("ssh-keygen -i -f " + file("saved.out")), expected);
    }

    const std::string line = save("OpenSSHPublicKey", "me@example.org");
    EXPECT_EQ(line, expected.substr(0, expected.size() - 1) + " me@example.org");
    const std::string printed = shell("ssh-keygen -l -E md5 -f " + file("saved.out"));
    const std::string fingerprint = core().sshFingerprintText();
    EXPECT_EQ(fingerprint.size(), 47u);
    EXPECT_NE(printed.find("MD5:" + fingerprint + " me@example.org (RSA)"), std::string::npos) << printed;

    const std::string pem = save("anything else", "");
    EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----\r\n", 0), 0u);
    ASSERT_EQ(openssl({"x509", "-in", file("saved.out"), "-outform", "DER", "-out", file("back.der")}), 0);
    EXPECT_EQ(readBytes(file("back.der")), selectedDer());

    // XML of a placeholder with its key holds private parts: mode 0600.
    core().settings().keyFormat = 1;
    const std::string privateXml = core().privateKeyTextProperty();
    ASSERT_EQ(openStore(privateXml, 17), 0) << error();
    EXPECT_EQ(save("XML", ""), privateXml);
    struct stat st {};
    ASSERT_EQ(stat(file("saved.out").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Failures: a folder that does not exist; nothing selected (the SSH forms write nothing and say nothing).
    core().settings().outputFormat.assignString("XML");
    EXPECT_EQ(core().exportPublicKeyText(file("no/such/folder/x").c_str()), 4);
    EXPECT_EQ(error(), "Can't open certificate file.");
    core().setEncoded(nullptr, 0);
    EXPECT_EQ(core().sshFingerprintText(), std::string());
    int32_t rc = -1;
    EXPECT_EQ(save("OpenSSHPublicKey", "c", &rc), "");
    EXPECT_EQ(rc, 0);
    for (const char* format : {"XML", "PEM"}) {
        core().clearError();
        EXPECT_EQ(save(format, "", &rc), "");
        EXPECT_EQ(rc, 144);
        EXPECT_EQ(error(), "No certificate selected.  Please select a certificate first.");
    }
}

}  // namespace
