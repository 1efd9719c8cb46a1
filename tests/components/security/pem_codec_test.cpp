// PEM armour: the block reader (DER passed through, the label search, the end line, header lines with
// DEK-Info and continuations, scans that stop at the end of the data), the armour
// writers (exact text, and read back by `openssl x509`), and certificates loaded from PEM or DER bytes.
#include "components/security/pem_codec.h"

#include <gtest/gtest.h>

#include <string>

#include "cert_store_fixture.h"
#include "components/security/cert_files.h"

namespace securitytest {
namespace {

using dorvane::components::encodeBase64Property;
using dorvane::components::loadPemCertificate;
using dorvane::components::pemDecode;
using dorvane::components::PemHeaderInfo;
using dorvane::components::pemWriteArmour;
using dorvane::components::StringBuffer;
using dorvane::components::writeArmourLines;

std::string text(const StringBuffer& b) { return std::string(b.data(), size_t(b.length())); }

std::string hex(const StringBuffer& b) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (int32_t i = 0; i < b.length(); ++i) {
        out += digits[b.bytes()[i] >> 4];
        out += digits[b.bytes()[i] & 15];
    }
    return out;
}

struct DecodeCase {
    const char* name;
    std::string input;
    const char* label;
    bool mustFind;
    int32_t result;
    std::string output;  // compared when result is 0
    const char* cipher;
    const char* iv;  // hex
};

const std::string kDer("\x30\x82\x01\x0a\x02\x01\x00", 7);
const DecodeCase kDecodeCases[] = {
    {"DER passes through, label or not", kDer, "CERTIFICATE", true, 0, kDer, "", ""},
    {"DER under another label", kDer, "RSA PRIVATE KEY", true, 0, kDer, "", ""},
    {"bare base64 without the label", "TWFu\r\nTWFu", "CERTIFICATE", false, 0, "ManMan", "", ""},
    {"missing label with must-find", "TWFu", "CERTIFICATE", true, 1424, "", "", ""},
    {"a longer label holds the one searched",
     "-----BEGIN NEW CERTIFICATE REQUEST-----\r\nTWFu\r\n-----END NEW CERTIFICATE REQUEST-----\r\n",
     "CERTIFICATE REQUEST", true, 0, "Man", "", ""},
    {"text before the block", "Subject: x\n-----BEGIN CERTIFICATE-----\nTWFu\n-----END CERTIFICATE-----\n",
     "CERTIFICATE", true, 0, "Man", "", ""},
    {"end line with another label", "-----BEGIN CERTIFICATE-----\nTWFu\n-----END X509 CRL-----\n",
     "CERTIFICATE", true, 1424, "", "", ""},
    {"no dashes after the begin line", "-----BEGIN CERTIFICATE-----\nTWFu\n", "CERTIFICATE", true, 1424, "",
     "", ""},
    {"begin line without an end", "-----BEGIN CERTIFICATE-----", "CERTIFICATE", true, 1424, "", "", ""},
    {"lone carriage returns end lines", "-----BEGIN CERTIFICATE-----\rTWFu\r-----END CERTIFICATE-----\r",
     "CERTIFICATE", true, 0, "Man", "", ""},
    // Encrypted bodies are decrypted (pem_keys_test.cpp checks the bytes against OpenSSL); a body that is no
    // whole number of cipher blocks is refused by the engine.
    {"AES-128 DEK-Info: a 16-byte IV",
     "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: "
     "AES-128-CBC,00112233445566778899AABBCCDDEEFF\n\n"
     "TWFu\n-----END RSA PRIVATE KEY-----\n",
     "RSA PRIVATE KEY", true, 2003, "", "AES-128-CBC", "00112233445566778899aabbccddeeff"},
    {"triple-DES DEK-Info: an 8-byte IV",
     "-----BEGIN RSA PRIVATE KEY-----\r\nProc-Type: 4,ENCRYPTED\r\nDEK-Info: "
     "DES-EDE3-CBC,0102030405060708\r\n\r\n"
     "TWFu\r\n-----END RSA PRIVATE KEY-----\r\n",
     "RSA PRIVATE KEY", true, 2003, "", "DES-EDE3-CBC", "0102030405060708"},
    {"an IV the cipher does not take",
     "-----BEGIN X-----\nDEK-Info: AES-128-CBC,0102030405060708\n\nAAAAAAAAAAAAAAAAAAAAAA==\n-----END "
     "X-----\n",
     "X", true, 2006, "", "AES-128-CBC", "0102030405060708"},
    {"another cipher: the bytes as they are",
     "-----BEGIN X-----\nDEK-Info: DES-CBC,0102030405060708\n\nTWFu\n-----END X-----\n", "X", true, 0, "Man",
     "DES-CBC", "0102030405060708"},
    {"a continued header value joins its lines",
     "-----BEGIN X-----\nDEK-Info:  RC2-CBC,01020304\\ignored\n05060708\nComment: a\n\nTWFu\n-----END "
     "X-----\n",
     "X", true, 0, "Man", "RC2-CBC", "0102030405060708"},
    {"headers with an empty last name stay in the body", "-----BEGIN X-----\n: TWFu\nTWFu\n-----END X-----\n",
     "X", true, 0, "ManMan", "", ""},
    {"a header line running to the end of the data", "Proc-Type: 4,ENCRYPTED", "X", false, 0, "", "", ""},
    {"a continuation running to the end of the data", "DEK-Info: AES-128-CBC,0011\\", "X", false, 2006, "",
     "AES-128-CBC", "0011"},
    {"a continuation whose line feed lies past the block",
     "-----BEGIN X-----\nDEK-Info: DES-CBC,01\\-----END X-----\nTWFu\n", "X", true, 0, "", "DES-CBC", "01"},
};

TEST(PemDecode, Cases) {
    for (const DecodeCase& c : kDecodeCases) {
        SCOPED_TRACE(c.name);
        // An exact-size heap copy, so that a read past the end shows under AddressSanitizer.
        std::unique_ptr<char[]> input(new char[c.input.size()]);
        std::memcpy(input.get(), c.input.data(), c.input.size());
        StringBuffer out;
        PemHeaderInfo info;
        EXPECT_EQ(pemDecode(out, c.label, input.get(), int32_t(c.input.size()), "", c.mustFind, &info),
                  c.result);
        if (c.result == 0) {
            EXPECT_EQ(text(out), c.output);
        }
        EXPECT_EQ(text(info.cipher), c.cipher);
        EXPECT_EQ(hex(info.iv), c.iv);
    }
}

class PemCertificateTest : public SecurityCertTest {};

TEST_F(PemCertificateTest, DecodesWhatOpensslWritesAndWritesWhatOpensslReads) {
    Made cert = makeCertificate("cert", "/CN=pem.example");
    const std::string pem = "Bag Attributes: none\n" + readFile(cert.certPem);
    StringBuffer der;
    ASSERT_EQ(pemDecode(der, "CERTIFICATE", pem.data(), int32_t(pem.size()), "", true), 0);
    EXPECT_EQ(Bytes(der.bytes(), der.bytes() + der.length()), cert.der);

    StringBuffer armour;
    ASSERT_EQ(pemWriteArmour(armour, "CERTIFICATE", cert.der.data(), int32_t(cert.der.size())), 0);
    writeBytes(file("ours.pem"), Bytes(armour.bytes(), armour.bytes() + armour.length()));
    ASSERT_EQ(openssl({"x509", "-in", file("ours.pem"), "-outform", "DER", "-out", file("back.der")}), 0);
    EXPECT_EQ(readBytes(file("back.der")), cert.der);
}

TEST(PemArmour, ExactText) {
    std::string bytes48(48, '\0');
    for (int i = 0; i < 48; ++i) bytes48[size_t(i)] = char(i * 5);
    StringBuffer out;
    ASSERT_EQ(pemWriteArmour(out, "CERTIFICATE", bytes48.data(), 48), 0);
    const std::string s = text(out);
    ASSERT_EQ(s.rfind("-----BEGIN CERTIFICATE-----\r\n", 0), 0u);
    const std::string body = s.substr(29, s.size() - 29 - std::strlen("\r\n-----END CERTIFICATE-----\r\n"));
    EXPECT_EQ(body.size(), 64u);
    EXPECT_EQ(body.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(s.substr(29 + 64), "\r\n-----END CERTIFICATE-----\r\n");

    // 49 bytes: a second line, no break after it.
    std::string bytes49 = bytes48 + "A";
    ASSERT_EQ(pemWriteArmour(out, "X", bytes49.data(), 49), 0);
    EXPECT_EQ(text(out).substr(19 + 64, 2), "\r\n");
    EXPECT_EQ(text(out).substr(19 + 66), "QQ==\r\n-----END X-----\r\n");
}

TEST(PemArmour, ArmourLinesWithDashesWidthAndHeader) {
    const std::string key(200, 'k');
    struct Case {
        int32_t dashes;
        int32_t width;
        const char* header;
        const char* begin;
        const char* end;
        size_t line;
    };
    const Case cases[] = {
        {4, 72, nullptr, "---- BEGIN SSH2 PUBLIC KEY ----\r\n", "---- END SSH2 PUBLIC KEY ----\r\n", 72},
        {4, 70, nullptr, "---- BEGIN SSH2 PUBLIC KEY ----\r\n", "---- END SSH2 PUBLIC KEY ----\r\n", 64},
        {9, 64, nullptr, "-----BEGIN SSH2 PUBLIC KEY-----\r\n", "-----END SSH2 PUBLIC KEY-----\r\n", 64},
        {4, 72, "Comment: \"k\"\r\n\n", "---- BEGIN SSH2 PUBLIC KEY ----\r\nComment: \"k\"\r\n",
         "---- END SSH2 PUBLIC KEY ----\r\n", 72},
        {4, 72, "", "---- BEGIN SSH2 PUBLIC KEY ----\r\n", "---- END SSH2 PUBLIC KEY ----\r\n", 72},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.dashes) + "/" + std::to_string(c.width));
        StringBuffer out;
        ASSERT_EQ(writeArmourLines(out, "SSH2 PUBLIC KEY", key.data(), int32_t(key.size()), c.dashes, c.width,
                                   c.header),
                  0);
        const std::string s = text(out);
        ASSERT_EQ(s.rfind(c.begin, 0), 0u) << s;
        ASSERT_GE(s.size(), std::strlen(c.end));
        EXPECT_EQ(s.substr(s.size() - std::strlen(c.end)), c.end);
        const std::string body =
            s.substr(std::strlen(c.begin), s.size() - std::strlen(c.begin) - std::strlen(c.end));
        EXPECT_EQ(body.substr(0, c.line + 2).substr(c.line), "\r\n");
        EXPECT_EQ(body.substr(body.size() - 2), "\r\n");
        StringBuffer decoded;
        ASSERT_EQ(decoded.assign(body.data(), int32_t(body.size())), 0);
        decoded.decodeBase64();
        EXPECT_EQ(text(decoded), key);
    }
    StringBuffer out;
    out.assignString("stale");
    EXPECT_EQ(writeArmourLines(out, "X", key.data(), 0, 5, 64, nullptr), 0);
    EXPECT_EQ(out.length(), 0);
}

TEST_F(PemCertificateTest, LoadFromPemOrDerAndTheBase64Property) {
    Made cert = makeCertificate("cert", "/CN=load.example");
    const std::string pem = readFile(cert.certPem);
    win32::PCCERT_CONTEXT slot = nullptr;
    ASSERT_EQ(loadPemCertificate(*owner_, slot, pem.data(), int32_t(pem.size()), true), 0);
    EXPECT_EQ(bytesOf(slot), cert.der);
    ASSERT_EQ(loadPemCertificate(*owner_, slot, cert.der.data(), int32_t(cert.der.size()), true), 0);
    EXPECT_EQ(bytesOf(slot), cert.der);

    StringBuffer buffer;
    const char* property = nullptr;
    int32_t length = -1;
    ASSERT_EQ(encodeBase64Property(slot, buffer, &property, &length), 0);
    const std::string armoured =
        pem.substr(28, pem.size() - 28 - std::strlen("-----END CERTIFICATE-----\n") - 1);
    std::string expected;
    for (char ch : armoured) expected += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    EXPECT_EQ(std::string(property, size_t(length)), expected);
    EXPECT_EQ(encodeBase64Property(nullptr, buffer, &property, &length), 0);
    EXPECT_STREQ(property, "");
    EXPECT_EQ(length, 0);

    // Empty data empties the slot and says nothing.
    EXPECT_EQ(loadPemCertificate(*owner_, slot, pem.data(), 0, true), 0);
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(errorText(), "");
}

TEST_F(PemCertificateTest, BadCertificatesLeaveNothingLoaded) {
    Made cert = makeCertificate("cert", "/CN=load.example");
    win32::PCCERT_CONTEXT slot = nullptr;
    ASSERT_EQ(loadPemCertificate(*owner_, slot, cert.der.data(), int32_t(cert.der.size()), true), 0);

    const std::string garbage =
        "-----BEGIN CERTIFICATE-----\nZ2FyYmFnZSBieXRlcw==\n-----END CERTIFICATE-----\n";
    EXPECT_EQ(loadPemCertificate(*owner_, slot, garbage.data(), int32_t(garbage.size()), true), 280);
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(errorText(), "The certificate could not be decoded (error 0x8009310b).");

    owner_->clearError();
    const std::string other = "-----BEGIN RSA PRIVATE KEY-----\nTWFu\n-----END RSA PRIVATE KEY-----\n";
    EXPECT_EQ(loadPemCertificate(*owner_, slot, other.data(), int32_t(other.size()), true), 1424);
    EXPECT_EQ(errorText(), "Failed to decode PEM file.");
    EXPECT_EQ(slot, nullptr);

    // Through the selection: a garbage certificate selects nothing.
    EXPECT_EQ(
        loadPemCertificate(*owner_, selection().selected, garbage.data(), int32_t(garbage.size()), false),
        280);
    EXPECT_EQ(selection().selected, nullptr);
}

}  // namespace
}  // namespace securitytest
