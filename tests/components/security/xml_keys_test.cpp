// XML key texts: the key XML written from the numbers OpenSSL prints for its keys, read back independently
// by python3-cryptography (which builds the key from the XML's numbers and compares it with OpenSSL's file),
// element extraction, and the reader's rewriting of XML into the PEM and SSH2 texts the key readers take.

#include "components/security/xml_keys.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "components/runtime/byte_stream.h"
#include "components/runtime/component_base.h"
#include "components/security/der_toolkit.h"
#include "components/security/key_blob.h"
#include "components/security/pem_codec.h"
#include "components/security/ssh_keys.h"
#include "tests/components/crypto/crypto_test_support.h"
#include "tests/components/security/key_test_support.h"
#include "tests/support/temp_dir.h"

using namespace dorvane::components;
using namespace velmora_test;

namespace {

using keytest::readFile;
// Copies by length, so zero bytes inside DER numbers survive.
std::string str(const StringBuffer& b) { return std::string(b.data(), size_t(b.length())); }

// The numbers of OpenSSL's traditional DER key: RSAPrivateKey { 0, n, e, d, p, q, dp, dq, qinv } or the DSA
// SEQUENCE { 0, p, q, g, y, x }.
std::vector<std::string> derNumbers(const std::string& der) {
    StringBuffer body, part;
    // Element 0 of the DER is the outer SEQUENCE; inside it element 0 is the version, so the loop
    // starts at 1 and stops at the first index getElement refuses, giving 8 numbers for RSA and 5
    // for DSA.
    EXPECT_EQ(der::getElement(der.data(), der.size(), 0, body), 0);
    std::vector<std::string> out;
    for (int32_t i = 1; der::getElement(body.data(), size_t(body.length()), i, part) == 0; ++i)
        out.push_back(str(part));
    return out;
}

// Generates a fresh key with the openssl command inside its own temporary directory and keeps the
// PEM path, the traditional DER bytes and the numbers parsed from them; qBits matters only for
// DSA.
struct OpenSslKey {
    TempDir dir;
    std::string pem, der;
    std::vector<std::string> numbers;
    explicit OpenSslKey(bool dsa, int qBits = 160) {
        pem = dir.file("key.pem");
        // DSA takes three piped steps: 1024-bit parameters with a q of qBits bits, a key generated
        // from them, and openssl dsa writing it as traditional PEM; RSA is one 1024-bit genrsa.
        EXPECT_EQ(
            std::system(
                (dsa ? "openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -pkeyopt "
                       "dsa_paramgen_q_bits:" +
                           std::to_string(qBits) +
                           " 2>/dev/null | openssl genpkey -paramfile /dev/stdin "
                           "2>/dev/null | "
                           "openssl dsa -out " +
                           pem + " 2>/dev/null"
                     : "openssl genrsa -traditional -out " + pem + " 1024 2>/dev/null")
                    .c_str()),
            0);
        const std::string derFile = dir.file("key.der");
        // Converting the same PEM to DER lets derNumbers read exactly the key the Python check
        // later loads from the PEM.
        EXPECT_EQ(std::system(("openssl " + std::string(dsa ? "dsa" : "rsa -traditional") + " -in " + pem +
                               " -outform DER -out " + derFile + " 2>/dev/null")
                                  .c_str()),
                  0);
        der = readFile(derFile);
        numbers = derNumbers(der);
    }
};

void setPart(StringBuffer& part, const std::string& bytes) {
    // The size comes from the string, not a terminator, because key numbers can contain zero
    // bytes.
    part.assign(bytes.data(), int32_t(bytes.size()));
}

// The length of each decoded element of the key XML.
std::string decodedLengths(const std::string& xml, const std::vector<const char*>& names) {
    std::string out;
    for (const char* name : names) {
        StringBuffer content;
        int32_t position = 0;
        // Each name is searched from position 0, so the order of names does not matter; the Base64
        // content is decoded in place and reported as name=length.
        EXPECT_EQ(extractXmlElement(xml.data(), int32_t(xml.size()), position, name, content), 0);
        content.decodeBase64();
        out += std::string(name) + "=" + std::to_string(content.length()) + " ";
    }
    return out;
}

// Run with the XML path and the PEM path, the script reads each element's Base64 as a big-endian
// integer and builds an RSA key when the text starts with <RSAKeyValue>, a DSA key otherwise. It
// prints same only when its private numbers equal those of the key loaded from the PEM.
constexpr const char* kPythonCheck = R"(
import base64, re, sys
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa, dsa
xml = open(sys.argv[1]).read()
def num(name):
    return int.from_bytes(base64.b64decode(re.search('<' + name + '>([^<]*)</' + name + '>', xml).group(1)), 'big')
ref = serialization.load_pem_private_key(open(sys.argv[2], 'rb').read(), None)
if xml.startswith('<RSAKeyValue>'):
    pub = rsa.RSAPublicNumbers(num('Exponent'), num('Modulus'))
    key = rsa.RSAPrivateNumbers(num('P'), num('Q'), num('D'), num('DP'), num('DQ'), num('InverseQ'), pub).private_key()
else:
    params = dsa.DSAParameterNumbers(num('P'), num('Q'), num('G'))
    key = dsa.DSAPrivateNumbers(num('X'), dsa.DSAPublicNumbers(num('Y'), params)).private_key()
print('same' if key.private_numbers() == ref.private_numbers() else 'different')
)";

// A 1024-bit RSA key's XML has the fixed widths, and python3-cryptography builds OpenSSL's key from it.
TEST(XmlKeys, RsaKeyXmlHasItsWidthsAndIsOpenSslsKey) {
    OpenSslKey key(false);
    ASSERT_EQ(key.numbers.size(), 8u);  // n, e, d, p, q, dp, dq, qinv
    KeyPartRecord record;
    setPart(record.modulus, key.numbers[0]);  // 129 bytes: the sign byte goes at width 128
    setPart(record.exponent, key.numbers[1]);
    setPart(record.d, key.numbers[2]);
    setPart(record.p, key.numbers[3]);
    setPart(record.q, key.numbers[4]);
    setPart(record.dp, key.numbers[5]);
    setPart(record.dq, key.numbers[6]);
    setPart(record.inverseQ, key.numbers[7]);
    StringBuffer xml;
    // Besides the modulus, P, Q, DP, DQ and InverseQ come out at 64 bytes, half the width, and D
    // at the full 128.
    ASSERT_EQ(writeRsaKeyXml(record, true, xml), 0);
    EXPECT_EQ(decodedLengths(str(xml), {"Modulus", "Exponent", "P", "Q", "DP", "DQ", "InverseQ", "D"}),
              "Modulus=128 Exponent=3 P=64 Q=64 DP=64 DQ=64 InverseQ=64 D=128 ");
    EXPECT_NE(str(xml).find("<Exponent>AQAB</Exponent>"), std::string::npos);
    // The XML carries no spaces or line breaks anywhere.
    EXPECT_EQ(str(xml).find_first_of(" \r\n"), std::string::npos);
    writeFile(key.dir.file("key.xml"), str(xml));
    // The script travels in a quoted here-document inside command substitution so its quotes and
    // newlines reach python unchanged; the XML and PEM paths follow as argv[1] and argv[2].
    EXPECT_EQ(runCommand(std::string(kPython) + " -c \"$(cat <<'PY'\n" + kPythonCheck + "\nPY\n)\" " +
                         key.dir.file("key.xml") + " " + key.pem),
              "same\n");

    StringBuffer publicOnly;
    // With false only the public elements are written, so D and P are absent.
    ASSERT_EQ(writeRsaKeyXml(record, false, publicOnly), 0);
    EXPECT_EQ(str(publicOnly).find("<D>"), std::string::npos);
    EXPECT_EQ(str(publicOnly).find("<P>"), std::string::npos);
}

TEST(XmlKeys, DsaKeyXmlHasItsWidthsAndIsOpenSslsKey) {
    OpenSslKey key(true);
    ASSERT_EQ(key.numbers.size(), 5u);  // p, q, g, y, x
    KeyPartRecord record;
    setPart(record.p, key.numbers[0]);
    setPart(record.q, key.numbers[1]);
    setPart(record.g, key.numbers[2]);
    setPart(record.y, key.numbers[3]);
    setPart(record.x, key.numbers[4]);
    StringBuffer xml;
    ASSERT_EQ(writeDsaKeyXml(record, true, xml), 0);
    // With a 160-bit q, Q and X take 20 bytes while P, G and Y share the 128-byte width of the
    // 1024-bit p.
    EXPECT_EQ(decodedLengths(str(xml), {"P", "Q", "G", "Y", "X"}), "P=128 Q=20 G=128 Y=128 X=20 ");
    writeFile(key.dir.file("key.xml"), str(xml));
    EXPECT_EQ(runCommand(std::string(kPython) + " -c \"$(cat <<'PY'\n" + kPythonCheck + "\nPY\n)\" " +
                         key.dir.file("key.xml") + " " + key.pem),
              "same\n");
}

// A 1024-bit p with a 224-bit q (OpenSSL's default for 1024 bits): the width rule's 20 bytes would cut q
// and x; they are written at 28 bytes and python3-cryptography still builds OpenSSL's key.
TEST(XmlKeys, DsaKeyWithA224BitQKeepsQAndX) {
    OpenSslKey key(true, 224);
    ASSERT_EQ(key.numbers.size(), 5u);
    KeyPartRecord record;
    // Each pair holds a part's address and its index among p, q, g, y, x.
    for (auto [part, i] :
         {std::pair{&record.p, 0}, {&record.q, 1}, {&record.g, 2}, {&record.y, 3}, {&record.x, 4}})
        setPart(*part, key.numbers[size_t(i)]);
    StringBuffer xml;
    ASSERT_EQ(writeDsaKeyXml(record, true, xml), 0);
    EXPECT_EQ(decodedLengths(str(xml), {"P", "Q", "G", "Y", "X"}), "P=128 Q=28 G=128 Y=128 X=28 ");
    writeFile(key.dir.file("key.xml"), str(xml));
    EXPECT_EQ(runCommand(std::string(kPython) + " -c \"$(cat <<'PY'\n" + kPythonCheck + "\nPY\n)\" " +
                         key.dir.file("key.xml") + " " + key.pem),
              "same\n");
}

// Widths: a short part gets leading zeros, a long one loses leading bytes, an empty one is left out.
TEST(XmlKeys, WidthsPadCutAndLeaveOut) {
    KeyPartRecord record;
    setPart(record.modulus, std::string(13, '\x7f'));  // m = 13, r = 5: w = 16, halves 8
    setPart(record.exponent, "\x03");
    // P's 10 bytes exceed the half width 8, so two leading bytes are cut; Q's single byte gains
    // seven leading zeros.
    setPart(record.p, std::string(10, '\x11'));
    setPart(record.q, "\x22");
    StringBuffer xml;
    ASSERT_EQ(writeRsaKeyXml(record, true, xml), 0);
    EXPECT_EQ(decodedLengths(str(xml), {"Modulus", "Exponent", "P", "Q"}), "Modulus=16 Exponent=1 P=8 Q=8 ");
    // DP and D were never set, so their elements are left out instead of written empty.
    EXPECT_EQ(str(xml).find("<DP>"), std::string::npos);
    EXPECT_EQ(str(xml).find("<D>"), std::string::npos);
    int32_t position = 0;
    StringBuffer q;
    // Decoding Q shows the padding: 0x22 right-aligned in 8 bytes.
    extractXmlElement(xml.data(), xml.length(), position, "Q", q);
    q.decodeBase64();
    EXPECT_EQ(toHex(q), "0000000000000022");
}

TEST(XmlKeys, ElementExtraction) {
    const struct {
        const char* text;
        const char* name;
        const char* content;
    } cases[] = {
        {"<a><P>xyz</P></a>", "P", "xyz"},
        {"<ds:RSAKeyValue><ds:P>1</ds:P></ds:RSAKeyValue>", "P", "1"},
        {"<InverseQ>iq</InverseQ><Q>q</Q>", "Q", "q"},  // "Q" inside InverseQ does not count
        {"<P attr=\"1\">v</P>", "P", "v"},
        {"<P>open", "P", ""},  // no closing tag
        {"<P/>", "P", ""},     // self-closing is not recognised
        {"<P>a</Q>", "P", ""},
        {"P>x</P>", "P", ""},
        {"", "P", ""},
        {"<X509Data>\r\n<X509Certificate>AB</X509Certificate></X509Data>", "X509Certificate", "AB"},
    };
    // Each text is copied into a vector of exactly its bytes, without a terminating zero, and
    // searched from position 0; every case returns 0, and a missing or malformed element gives
    // empty content rather than an error code.
    for (const auto& c : cases) {
        const std::string text = c.text;
        std::vector<char> copy(text.begin(), text.end());
        StringBuffer content;
        int32_t position = 0;
        EXPECT_EQ(extractXmlElement(copy.data(), int32_t(copy.size()), position, c.name, content), 0);
        EXPECT_EQ(str(content), c.content) << c.text;
    }
}

// Result of one xmlKeyToText call: its code (-1 until set), the kind of text produced, the text
// and the owner's last error text.
struct TextRead {
    int32_t rc = -1;
    XmlKeyText kind{};
    std::string text, error;
};
TextRead toText(const std::string& xml) {
    // A fresh owner per call keeps each read's error text separate.
    ComponentBase owner;
    TextRead r;
    StringBuffer text;
    std::vector<char> copy(xml.begin(), xml.end());
    r.rc = xmlKeyToText(owner, copy.data(), int32_t(copy.size()), text, r.kind);
    r.text = str(text);
    r.error = owner.lastErrorText();
    return r;
}

// Inserts ds: after the < of each opening tag and after the </ of each closing tag, e.g. <P>1</P>
// becomes <ds:P>1</ds:P>.
std::string addPrefix(const std::string& xml) {
    std::string out;
    for (size_t i = 0; i < xml.size(); ++i) {
        out += xml[i];
        if (xml[i] == '<') out += (i + 1 < xml.size() && xml[i + 1] == '/') ? "" : "ds:";
        if (xml[i] == '/' && i > 0 && xml[i - 1] == '<') out += "ds:";
    }
    return out;
}

// The private XML becomes an SSH2 private key text whose body gives OpenSSL's key; the public XML an SSH2
// public key file holding OpenSSL's RSAPublicKey (the modulus's top bit is set: the sign byte keeps it
// positive); "ds:" prefixes read like none.
TEST(XmlKeys, RsaXmlBecomesTheSsh2TextsOfOpenSslsKey) {
    OpenSslKey key(false);
    ASSERT_EQ(key.numbers.size(), 8u);
    KeyPartRecord record;
    const std::vector<StringBuffer*> parts = {&record.modulus, &record.exponent, &record.d,
                                              &record.p,       &record.q,        &record.dp,
                                              &record.dq,      &record.inverseQ};
    for (size_t i = 0; i < parts.size(); ++i) setPart(*parts[i], key.numbers[i]);
    // Byte 0 of the DER modulus is the zero sign byte, so byte 1 is its top byte; its top bit
    // being set is what makes the sign byte needed.
    ASSERT_EQ(uint8_t(key.numbers[0][1]) & 0x80, 0x80);
    StringBuffer privateXml, publicXml;
    ASSERT_EQ(writeRsaKeyXml(record, true, privateXml), 0);
    ASSERT_EQ(writeRsaKeyXml(record, false, publicXml), 0);
    StringBuffer expectedBlob;
    // The expected blob comes straight from OpenSSL's DER, independent of the XML path.
    ASSERT_EQ(rsaDerToKeyBlob(key.der.data(), int32_t(key.der.size()), expectedBlob), 0);

    // Each XML is read as written and with ds: prefixes, both wrapped in leading spaces and a
    // trailing newline.
    for (const std::string& xml : {str(privateXml), addPrefix(str(privateXml))}) {
        const TextRead r = toText("  " + xml + "\n");
        ASSERT_EQ(r.rc, 0) << r.error;
        EXPECT_EQ(r.kind, XmlKeyText::kSsh2PrivateKey);
        // rfind at position 0 checks that the text begins with the private key header line.
        EXPECT_EQ(r.text.rfind("---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----\r\n", 0), 0u);
        StringBuffer decoded;
        ASSERT_EQ(
            pemDecode(decoded, "SSH2 ENCRYPTED PRIVATE KEY", r.text.data(), int32_t(r.text.size()), "", true),
            0);
        // The decoded bytes hold a magic word, a total that must equal the body's length, the key
        // type, the cipher name and the key body, read in that order.
        ByteStream stream;
        stream.open(decoded.data(), 0, decoded.length());
        uint32_t magic = 0, total = 0;
        StringBuffer type, cipher, body, blob;
        ASSERT_EQ(stream.readInt(&magic), 0);
        ASSERT_EQ(stream.readInt(&total), 0);
        ASSERT_EQ(stream.readBlock(type), 0);
        ASSERT_EQ(stream.readBlock(cipher), 0);
        ASSERT_EQ(stream.readBlock(body), 0);
        EXPECT_EQ(magic, 0x3F6FF9EBu);
        EXPECT_EQ(int32_t(total), body.length());
        EXPECT_EQ(str(type), "if-modn{sign{rsa");
        EXPECT_EQ(str(cipher), "none");
        // Converting the body to a key blob and comparing its hex with OpenSSL's blob checks every
        // key part.
        ASSERT_EQ(rsaPrivateKeyBlob(body.data(), body.length(), blob), 0);
        EXPECT_EQ(toHex(blob), toHex(expectedBlob));
    }

    const std::string rsaPublicDer = key.dir.file("pub.der");
    // -RSAPublicKey_out writes the PKCS#1 RSAPublicKey DER, which the SSH2 public text's keyBits
    // must equal byte for byte.
    ASSERT_EQ(std::system(("openssl rsa -in " + key.pem + " -RSAPublicKey_out -outform DER -out " +
                           rsaPublicDer + " 2>/dev/null")
                              .c_str()),
              0);
    for (const std::string& xml : {str(publicXml), addPrefix(str(publicXml))}) {
        const TextRead r = toText(xml);
        ASSERT_EQ(r.rc, 0) << r.error;
        EXPECT_EQ(r.kind, XmlKeyText::kSsh2PublicKey);
        StringBuffer decoded;
        ASSERT_EQ(pemDecode(decoded, "SSH2 PUBLIC KEY", r.text.data(), int32_t(r.text.size()), "", true), 0);
        ComponentBase owner;
        PublicKeyInfoParts info;
        // dss starts true so that readSsh2PublicKey clearing it for an RSA key is actually
        // observed.
        bool dss = true;
        ASSERT_EQ(readSsh2PublicKey(owner, decoded.data(), decoded.length(), info, dss), 0);
        EXPECT_FALSE(dss);
        EXPECT_EQ(toHex(info.keyBits), toHex(bytesOf(readFile(rsaPublicDer))));
        // ssh-keygen reads the armoured text as the same public key.
        writeFile(key.dir.file("x.pub"), r.text);
        writeFile(key.dir.file("key.pub"), runCommand("ssh-keygen -y -f " + key.pem));
        // ssh-keygen -i converts the SSH2 text to its own public key form, compared over the first
        // 200 characters with the key ssh-keygen -y derives from the PEM.
        EXPECT_EQ(runCommand("ssh-keygen -i -f " + key.dir.file("x.pub")).substr(0, 200),
                  readFile(key.dir.file("key.pub")).substr(0, 200));
    }
}

TEST(XmlKeys, DsaXmlBecomesTheSsh2TextsOfOpenSslsKey) {
    OpenSslKey key(true);
    ASSERT_EQ(key.numbers.size(), 5u);
    KeyPartRecord record;
    setPart(record.p, key.numbers[0]);
    setPart(record.q, key.numbers[1]);
    setPart(record.g, key.numbers[2]);
    setPart(record.y, key.numbers[3]);
    setPart(record.x, key.numbers[4]);
    StringBuffer privateXml, publicXml, expectedBlob;
    ASSERT_EQ(writeDsaKeyXml(record, true, privateXml), 0);
    ASSERT_EQ(writeDsaKeyXml(record, false, publicXml), 0);
    ASSERT_EQ(dsaDerToKeyBlob(key.der.data(), int32_t(key.der.size()), expectedBlob), 0);

    TextRead r = toText(str(privateXml));
    ASSERT_EQ(r.rc, 0) << r.error;
    EXPECT_EQ(r.kind, XmlKeyText::kSsh2PrivateKey);
    StringBuffer decoded, type, cipher, body, blob;
    ASSERT_EQ(
        pemDecode(decoded, "SSH2 ENCRYPTED PRIVATE KEY", r.text.data(), int32_t(r.text.size()), "", true), 0);
    ByteStream stream;
    stream.open(decoded.data(), 0, decoded.length());
    uint32_t word = 0;
    // The magic word and the total are checked in the RSA test; here they are only read past to
    // reach the blocks.
    stream.readInt(&word);
    stream.readInt(&word);
    ASSERT_EQ(stream.readBlock(type), 0);
    ASSERT_EQ(stream.readBlock(cipher), 0);
    ASSERT_EQ(stream.readBlock(body), 0);
    EXPECT_EQ(str(type), "dl-modp{sign{dsa");
    // The DSA body must give the same key blob as OpenSSL's DER.
    ASSERT_EQ(dssPrivateKeyBlob(body.data(), body.length(), blob), 0);
    EXPECT_EQ(toHex(blob), toHex(expectedBlob));

    r = toText(str(publicXml));
    ASSERT_EQ(r.rc, 0) << r.error;
    EXPECT_EQ(r.kind, XmlKeyText::kSsh2PublicKey);
    writeFile(key.dir.file("x.pub"), r.text);
    // The converted SSH2 public text must start like the public key ssh-keygen derives from the
    // PEM, over 300 characters.
    EXPECT_EQ(runCommand("ssh-keygen -i -f " + key.dir.file("x.pub")).substr(0, 300),
              runCommand("ssh-keygen -y -f " + key.pem).substr(0, 300));
}

// The certificate XML becomes a PEM certificate text holding the same certificate.
TEST(XmlKeys, CertificateXmlBecomesPem) {
    TempDir dir;
    // openssl req makes a self-signed 1024-bit RSA certificate written as DER; the key file is not
    // used further.
    ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:1024 -nodes -subj /CN=xml -keyout " +
                           dir.file("k") + " -outform DER -out " + dir.file("c.der") + " 2>/dev/null")
                              .c_str()),
              0);
    const std::string der = readFile(dir.file("c.der"));
    StringBuffer xml;
    ASSERT_EQ(writeCertificateXml(der.data(), int32_t(der.size()), xml), 0);
    // The XML must begin with the two elements directly nested.
    EXPECT_EQ(str(xml).rfind("<X509Data><X509Certificate>", 0), 0u);
    for (const std::string& text : {str(xml), addPrefix(str(xml))}) {
        const TextRead r = toText(text);
        ASSERT_EQ(r.rc, 0) << r.error;
        EXPECT_EQ(r.kind, XmlKeyText::kCertificatePem);
        writeFile(dir.file("c.pem"), r.text);
        // The PEM is turned back into DER and printed as hex without spaces or newlines, the same
        // form as toHex of the original bytes.
        EXPECT_EQ(runCommand("openssl x509 -in " + dir.file("c.pem") +
                             " -outform DER | od -An -tx1 | tr -d ' \\n'"),
                  toHex(bytesOf(der)));
    }
}

TEST(XmlKeys, TextsWithoutAKeyAreRefused) {
    for (const char* xml : {"", "<Other>x</Other>", "<RSAKeyValue></RSAKeyValue>", "<X509Data></X509Data>",
                            "RSAKeyValue", "<DSAKeyValue/>", "<X509Data><Other/></X509Data>"}) {
        // Each text lacks a key element with content, from empty input to an empty or self-closing
        // key element, and each fails with code 280, the same error text and no output.
        const TextRead r = toText(xml);
        EXPECT_EQ(r.rc, 280) << xml;
        EXPECT_EQ(r.error, "Could not read XML certificate.") << xml;
        EXPECT_TRUE(r.text.empty());
    }
}

}  // namespace
