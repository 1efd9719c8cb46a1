// The fields of a selected certificate, on certificates made by `openssl req -x509 -addext`, with OpenSSL
// (the command and its library) as the reader to compare with; the private-key chain checked by
// `openssl pkcs8 -nocrypt` against the key OpenSSL generated.
#include "components/security/cert_fields.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <string>

#include "components/runtime/crypt32_binding.h"
#include "components/security/der_toolkit.h"
#include "components/security/key_der.h"
#include "platform/win32/clock.h"
#include "tests/components/security/cert_store_fixture.h"

namespace {

using namespace dorvane::components;
using certtest::Bytes;
using certtest::Made;

const char* const kAltNames =
    "subjectAltName=DNS:host.example,IP:192.0.2.7,IP:2001:db8::1,email:admin@example.com,"
    "URI:https://example.com/x,otherName:1.3.6.1.4.1.311.20.2.3;UTF8:user@corp.example,"
    "otherName:1.2.3.4;UTF8:not shown";

// Deleter that lets a Context free its certificate context when it goes out of scope.
struct ContextFree {
    void operator()(const win32::CERT_CONTEXT* c) const { win32::CertFreeCertificateContext(c); }
};
using Context = std::unique_ptr<const win32::CERT_CONTEXT, ContextFree>;

// The resulting Context is null when the bytes don't parse as a certificate, which each test
// checks before use.
Context contextOf(const Bytes& der) {
    return Context(win32::CertCreateCertificateContext(1, der.data(), uint32_t(der.size())));
}

// Copies exactly length() bytes, so the comparison doesn't depend on a terminator.
std::string text(const StringBuffer& b) { return std::string(b.data(), size_t(b.length())); }

class CertFieldsTest : public securitytest::SecurityCertTest {
  protected:
    // Module passed to the getters that call bound crypt32 functions.
    const Module* m() { return &module(); }

    // A self-signed certificate, so issuer and subject are the same name. It carries serial
    // 0x0201, key usage, extended key usage and every alternative-name kind in kAltNames.
    Made makeFull(const std::string& name, const std::string& keyType = "rsa:2048") {
        return makeCertificate(
            name, "/C=US/O=Velmora/CN=host.example", keyType, nullptr,
            {"-set_serial", "0x0201", "-addext", "keyUsage=digitalSignature,keyEncipherment", "-addext",
             "extendedKeyUsage=serverAuth,clientAuth", "-addext", kAltNames});
    }

    // The hex of `openssl x509 -fingerprint` for a digest, lower case without colons.
    std::string fingerprint(const Made& made, const char* digest) {
        // Returns "" when openssl fails, so a comparison against it fails. The text after '=' is
        // kept with its hex digits only, lower-cased, which drops the colons and the newline; if
        // there is no '=', npos + 1 wraps to 0 and the whole output is scanned.
        if (openssl({"x509", "-in", made.certPem, "-noout", "-fingerprint", digest}) != 0) return "";
        std::string out = output();
        out = out.substr(out.find('=') + 1);
        std::string hex;
        for (char c : out)
            if (std::isxdigit(static_cast<unsigned char>(c))) hex += char(std::tolower(c));
        return hex;
    }

    // Selects the keyed certificate of a PFX made by `openssl pkcs12 -export`; its store is the temporary
    // one.
    win32::PCCERT_CONTEXT selectFromPfx(const Made& made, const std::string& friendlyName = "") {
        // Wraps the certificate and key in a PFX with password "pw", imports it, and returns what
        // the fixture records as selected after the wildcard subject search.
        const Bytes pfx = makePfx(made, {}, "pw", false, friendlyName);
        CertStore stores(*owner_);
        win32::HCERTSTORE store = stores.importPfxBlob(pfx.data(), int32_t(pfx.size()), "pw");
        if (!store) return nullptr;
        stores.findBySubject(store, "*", true);
        return selection().selected;
    }

    // `openssl pkey -text` of a key file, for comparing the numbers of two keys.
    std::string keyNumbers(const std::string& pemPath) {
        // Returns "" on failure, so two failed runs would compare equal.
        if (openssl({"pkey", "-in", pemPath, "-noout", "-text"}) != 0) return "";
        return output();
    }
};

TEST_F(CertFieldsTest, FieldsOfACertificateWithEveryExtension) {
    const Made made = makeFull("full");
    Context cert = contextOf(made.der);
    ASSERT_NE(cert, nullptr);
    StringBuffer out;

    // Hex of the DER serial, so -set_serial 0x0201 reads back as "0201" with its leading zero
    // digit.
    serialNumberText(cert.get(), out);
    EXPECT_EQ(text(out), "0201");
    // The name is written as comma-separated RDNs in certificate order.
    issuerText(m(), cert.get(), out);
    EXPECT_EQ(text(out), "C=US, O=Velmora, CN=host.example");
    subjectText(m(), cert.get(), out);
    EXPECT_EQ(text(out), "C=US, O=Velmora, CN=host.example");
    versionText(cert.get(), out);
    EXPECT_EQ(text(out), "V3");
    // These names are oidToName spellings of the algorithm OIDs (see UsageTextAndOidNames).
    EXPECT_STREQ(publicKeyAlgorithmName(cert.get()), "RSA_RSA");
    EXPECT_STREQ(signatureAlgorithmName(cert.get()), "RSA_SHA256RSA");
    EXPECT_EQ(publicKeyLength(m(), cert.get()), 2048);

    // 0xA0 holds the digitalSignature and keyEncipherment bits, which usageText spells out below.
    EXPECT_EQ(usageFlags(m(), cert.get(), 0), 0xA0);
    EXPECT_EQ(usageFlags(m(), cert.get(), 0x05), 0x05);  // a value set by the user wins
    usageText(usageFlags(m(), cert.get(), 0), out);
    EXPECT_EQ(text(out), "Digital Signatures, Key Encryption");

    // With an empty override the two extendedKeyUsage OIDs come out in the order given to -addext.
    // A non-empty override is returned unchanged.
    extendedKeyUsageText(m(), cert.get(), "", out);
    EXPECT_EQ(text(out), "1.3.6.1.5.5.7.3.1, 1.3.6.1.5.5.7.3.2");
    extendedKeyUsageText(m(), cert.get(), "1.2.3", out);
    EXPECT_EQ(text(out), "1.2.3");

    subjectAltNameText(cert.get(), out);
    EXPECT_EQ(
        text(out),
        "host.example, 192.0.2.7, 32.1.13.184, admin@example.com, https://example.com/x, user@corp.example");

    // Compared with openssl's own fingerprints, reduced to lower-case hex.
    thumbprintSha1Text(m(), cert.get(), out);
    EXPECT_EQ(text(out), fingerprint(made, "-sha1"));
    thumbprintMd5Text(m(), cert.get(), out);
    EXPECT_EQ(text(out), fingerprint(made, "-md5"));

    // Extensions as OpenSSL lists them: basic constraints and key identifiers come with req -x509 too.
    const int32_t count = extensionCount(cert.get());
    // Non-owning pointer; cert keeps ownership and frees it.
    Context::pointer raw = cert.get();
    auto x509 = securitytest::parse(made.der);
    // The counts must agree first; then, index by index, the OID in dotted form, the critical flag
    // and the raw value bytes must match OpenSSL's.
    ASSERT_EQ(count, X509_get_ext_count(x509.get()));
    for (int32_t i = 0; i < count; ++i) {
        const win32::CERT_EXTENSION* ours = extensionAt(raw, i);
        X509_EXTENSION* theirs = X509_get_ext(x509.get(), i);
        ASSERT_NE(ours, nullptr);
        char oid[100];
        // The last argument 1 asks for dotted numeric form, the same form pszObjId holds.
        OBJ_obj2txt(oid, sizeof oid, X509_EXTENSION_get_object(theirs), 1);
        EXPECT_STREQ(ours->pszObjId, oid);
        EXPECT_EQ(ours->fCritical, X509_EXTENSION_get_critical(theirs) == 1);
        const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(theirs);
        EXPECT_EQ(Bytes(ours->Value.pbData, ours->Value.pbData + ours->Value.cbData),
                  Bytes(value->data, value->data + value->length));
    }
    // Index count and index -1 are out of range and give null.
    EXPECT_EQ(extensionAt(raw, count), nullptr);
    EXPECT_EQ(extensionAt(raw, -1), nullptr);
    // One OID the certificate carries and one it lacks.
    EXPECT_NE(findExtension(raw, "2.5.29.15"), nullptr);
    EXPECT_EQ(findExtension(raw, "2.5.29.1"), nullptr);

    // A context built from DER alone has no key: no key, an empty container name, and an export
    // that fails and leaves the blob empty.
    EXPECT_EQ(hasPrivateKey(m(), cert.get()), 0);
    keyContainerText(m(), cert.get(), out);
    EXPECT_EQ(text(out), "");
    StringBuffer blob;
    EXPECT_NE(exportPrivateKeyBlob(m(), cert.get(), blob), 0);
    EXPECT_EQ(blob.length(), 0);
}

TEST_F(CertFieldsTest, PublicKeyPemBodyIsOpensslsPublicKey) {
    for (const char* keyType : {"rsa:1024", "dsa", "ec"}) {
        SCOPED_TRACE(keyType);
        // The first letter of the key type gives the file names "pubr", "pubd" and "pube".
        const Made made = makeCertificate(std::string("pub") + keyType[0], "/CN=pub", keyType);
        Context cert = contextOf(made.der);
        ASSERT_NE(cert, nullptr);
        StringBuffer pem;
        publicKeyPem(m(), cert.get(), pem);
        if (std::string(keyType) == "ec") {  // neither RSA nor DSA: no text
            EXPECT_EQ(pem.length(), 0);
            continue;
        }
        // OpenSSL's reference: the public key taken out as PEM, then rewritten as DER.
        ASSERT_EQ(openssl({"x509", "-in", made.certPem, "-noout", "-pubkey", "-out", file("pub.pem")}), 0);
        ASSERT_EQ(
            openssl({"pkey", "-pubin", "-in", file("pub.pem"), "-outform", "DER", "-out", file("pub.der")}),
            0);
        // PEM_read_bio splits the text into its label and decoded body. The body must equal
        // OpenSSL's DER, and the three buffers it allocates are freed with OPENSSL_free.
        BIO* bio = BIO_new_mem_buf(pem.data(), pem.length());
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* body = nullptr;
        long length = 0;
        ASSERT_EQ(PEM_read_bio(bio, &name, &header, &body, &length), 1);
        EXPECT_STREQ(name, keyType[0] == 'r' ? "RSA PUBLIC KEY" : "DSA PUBLIC KEY");
        EXPECT_EQ(Bytes(body, body + length), certtest::readBytes(file("pub.der")));
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(body);
        BIO_free(bio);
    }
}

TEST_F(CertFieldsTest, ValidityTextsInLocalTimeForTwoOffsets) {
    const Made made = makeCertificate("valid", "/CN=valid");
    Context cert = contextOf(made.der);
    ASSERT_NE(cert, nullptr);
    auto x509 = securitytest::parse(made.der);
    // Reference validity times, read in UTC by OpenSSL.
    struct tm notBefore = {}, notAfter = {};
    ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notBefore(x509.get()), &notBefore), 1);
    ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notAfter(x509.get()), &notAfter), 1);
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // timegm reads the struct as UTC, and gmtime_r of the shifted value gives the wall time at
    // that offset without the host's zone. Example: 03:00:00 UTC on 01-Jan with offset -5 h gives
    // 22:00:00 on 31-Dec of the year before.
    auto expected = [&](struct tm utc, int32_t offset) {
        const time_t local = timegm(&utc) + offset;
        struct tm t;
        gmtime_r(&local, &t);
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%02d-%s-%04d %02d:%02d:%02d", t.tm_mday, kMonths[t.tm_mon],
                      t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
        return std::string(buffer);
    };
    // Minus five hours, and plus nine and a half hours, so the minutes must shift too.
    for (int32_t offset : {-5 * 3600, 9 * 3600 + 1800}) {
        SCOPED_TRACE(offset);
        // A clock with a fixed UTC offset, installed by ScopedClock for this iteration so the
        // getters don't use the host's zone.
        win32::ManualClock clock;
        clock.setUtcOffset(offset);
        win32::ScopedClock scoped(clock);
        StringBuffer out;
        validFromText(cert.get(), out);
        EXPECT_EQ(text(out), expected(notBefore, offset));
        validToText(cert.get(), out);
        EXPECT_EQ(text(out), expected(notAfter, offset));
    }
}

TEST_F(CertFieldsTest, KeyedCertificateFromAPfx) {
    const Made made = makeFull("keyed");
    // Importing the PFX ties the key to the certificate and carries the friendly name given to
    // makePfx.
    win32::PCCERT_CONTEXT cert = selectFromPfx(made, "Collector certificate");
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(hasPrivateKey(m(), cert), 1);
    StringBuffer out;
    keyContainerText(m(), cert, out);
    EXPECT_GT(out.length(), 0);
    friendlyNameText(m(), cert, out);
    EXPECT_EQ(text(out), "Collector certificate");
}

// The private key chain: the exported blob in PKCS #8 opens with `openssl pkcs8 -nocrypt` and holds the
// numbers of the key OpenSSL made.
TEST_F(CertFieldsTest, PrivateKeyBlobsToPkcs8MatchTheOriginalKeys) {
    struct Case {
        const char* keyType;
        int32_t (*convert)(const void*, int32_t, StringBuffer&);
    };
    // RSA at two sizes and DSA, each with its own blob converter.
    for (const Case& c :
         {Case{"rsa:2048", rsaBlobToPkcs8}, Case{"rsa:1024", rsaBlobToPkcs8}, Case{"dsa", dsaBlobToPkcs8}}) {
        SCOPED_TRACE(c.keyType);
        const Made made = makeCertificate(std::string("key") + c.keyType[0], "/CN=key", c.keyType);
        win32::PCCERT_CONTEXT cert = selectFromPfx(made);
        ASSERT_NE(cert, nullptr);
        StringBuffer blob, pkcs8;
        // Export the key blob, convert it to PKCS #8 DER, and let openssl read it as an
        // unencrypted key. Its printed numbers must equal those of the key OpenSSL generated.
        ASSERT_EQ(exportPrivateKeyBlob(m(), cert, blob), 0);
        ASSERT_EQ(c.convert(blob.data(), blob.length(), pkcs8), 0);
        certtest::writeBytes(file("k.der"), Bytes(pkcs8.bytes(), pkcs8.bytes() + pkcs8.length()));
        ASSERT_EQ(
            openssl({"pkcs8", "-inform", "DER", "-nocrypt", "-in", file("k.der"), "-out", file("k.pem")}), 0);
        EXPECT_EQ(keyNumbers(file("k.pem")), keyNumbers(made.keyPem));
        // The DSA converter refuses a blob that is not of version 3 (the RSA blob is version 2).
        if (c.convert == rsaBlobToPkcs8) {
            StringBuffer wrong;
            // The RSA blob fed to the DSA converter must fail.
            EXPECT_NE(dsaBlobToPkcs8(blob.data(), blob.length(), wrong), 0);
        }
        // Every cut of the blob is refused without a read past it (exact-size copies under ASan).
        for (int32_t n = 0; n < blob.length(); n += 7) {
            // Prefixes of 0, 7, 14, … bytes. Each must fail and leave the output empty.
            std::vector<uint8_t> cut(blob.bytes(), blob.bytes() + n);
            StringBuffer none;
            EXPECT_NE(c.convert(cut.data(), n, none), 0) << n;
            EXPECT_EQ(none.length(), 0);
        }
    }
}

TEST(KeyDer, AppendLittleEndianInteger) {
    struct Case {
        Bytes littleEndian;
        Bytes der;
    };
    // Bytes are reversed into big-endian and high zero bytes are dropped, keeping at least one
    // byte, with a 00 added when the top bit is set. {00,80} becomes 80 00, then 00 80 00 of
    // length 3; {05,00,00} becomes 05; empty becomes 00; {01,7F} becomes 7F 01.
    const Case cases[] = {
        {{0x00, 0x80}, {0x02, 0x03, 0x00, 0x80, 0x00}},
        {{0x05, 0x00, 0x00}, {0x02, 0x01, 0x05}},
        {{0x00, 0x00}, {0x02, 0x01, 0x00}},
        {{}, {0x02, 0x01, 0x00}},
        {{0x01, 0x7F}, {0x02, 0x02, 0x7F, 0x01}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.littleEndian));
        StringBuffer out;
        ASSERT_EQ(appendLittleEndianInteger(out, c.littleEndian.data(), int32_t(c.littleEndian.size())), 0);
        EXPECT_EQ(Bytes(out.bytes(), out.bytes() + out.length()), c.der);
    }
}

TEST(KeyDer, UsageTextAndOidNames) {
    struct Case {
        int32_t flags;
        const char* text;
    };
    // Named bits run from 0x80 down to 0x02 as 0xFE shows, joined by ", ". Bits left over are
    // printed after them as "Other Purposes: 0x…", so 0x109 is Key Agreement (0x08) plus 0x101.
    const Case cases[] = {
        {0xA0, "Digital Signatures, Key Encryption"},
        {0x01, "Other Purposes: 0x1"},
        {0, ""},
        {0xFE,
         "Digital Signatures, Key Authentication, Key Encryption, Data Encryption, Key Agreement, "
         "Certificate "
         "Signing, Key Signing"},
        {0x109, "Key Agreement, Other Purposes: 0x101"},
    };
    for (const Case& c : cases) {
        StringBuffer out;
        usageText(c.flags, out);
        EXPECT_STREQ(out.data(), c.text) << c.flags;
    }
    // Known OIDs map to names, an unknown OID comes back as its own text, and null gives "".
    EXPECT_STREQ(oidToName("1.2.840.113549.1.1.1"), "RSA_RSA");
    EXPECT_STREQ(oidToName("1.2.840.10040.4.1"), "X957_DSA");
    EXPECT_STREQ(oidToName("1.3.14.3.2.29"), "OIWSEC_sha1RSASign");
    EXPECT_STREQ(oidToName("1.3.14.3.2.5"), "1.3.14.3.2.5");  // the gap in the OIW run
    EXPECT_STREQ(oidToName("2.16.840.1.101.2.1.1.21"), "INFOSEC_mosaicUpdatedInteg");
    EXPECT_STREQ(oidToName("1.2.840.113549.1.9.15.1"), "RSA_preferSignedData");
    EXPECT_STREQ(oidToName("1.2.3.4.5"), "1.2.3.4.5");
    EXPECT_STREQ(oidToName(nullptr), "");
    StringBuffer hex;
    const uint8_t bytes[] = {0x01, 0xAB, 0xF0};
    // Hex is appended in lower case; true writes the bytes in reverse order, so 01abf0 is followed
    // by f0ab01.
    hexText(hex, bytes, 3, false);
    hexText(hex, bytes, 3, true);
    EXPECT_STREQ(hex.data(), "01abf0f0ab01");
}

// SSH public key parts become SubjectPublicKeyInfo that OpenSSL reads as the key it came from.
TEST_F(CertFieldsTest, SshPublicKeyPartsReadByOpenssl) {
    const Made made = makeCertificate("ssh", "/CN=ssh", "rsa:1024");
    auto x509 = securitytest::parse(made.der);
    EVP_PKEY* key = X509_get0_pubkey(x509.get());
    BIGNUM *n = nullptr, *e = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(key, "n", &n), 1);
    ASSERT_EQ(EVP_PKEY_get_bn_param(key, "e", &e), 1);
    // Padding to one extra byte always puts a 00 in front, which is dropped unless the next byte
    // has its top bit set. For example 0x010001 gives 01 00 01, while a value starting 0xC3 keeps
    // 00 C3.
    auto mpint = [](const BIGNUM* v) {  // SSH's mpint body: big-endian, a 00 first when the top bit is set
        Bytes out(size_t(BN_num_bytes(v)) + 1);
        BN_bn2binpad(v, out.data(), int(out.size()));
        if (out.size() > 1 && out[1] < 0x80) out.erase(out.begin());
        return out;
    };
    const Bytes nb = mpint(n), eb = mpint(e);
    BN_free(n);
    BN_free(e);
    PublicKeyInfoParts parts;
    // The exponent comes before the modulus.
    ASSERT_EQ(rsaPublicKeyInfoFromSsh(eb.data(), int32_t(eb.size()), nb.data(), int32_t(nb.size()), parts),
              0);
    // SubjectPublicKeyInfo { SEQUENCE { OID, parameters }, BIT STRING keyBits } assembled around the parts.
    StringBuffer algorithm, spki;
    // The algorithm OID and parameters go in a SEQUENCE, the key bits in a BIT STRING, and the
    // whole is wrapped in an outer SEQUENCE. d2i_PUBKEY must read it back as a key equal to the
    // original.
    ASSERT_EQ(der::appendOid(algorithm, kDerOid, parts.algorithm), 0);
    algorithm.appendBuffer(parts.parameters);
    ASSERT_EQ(der::appendElement(spki, kDerSequence, algorithm.data(), algorithm.length()), 0);
    ASSERT_EQ(der::appendBitString(spki, kDerBitString, parts.keyBits.data(), parts.keyBits.length()), 0);
    ASSERT_EQ(der::wrap(spki, kDerSequence), 0);
    const unsigned char* p = spki.bytes();
    EVP_PKEY* back = d2i_PUBKEY(nullptr, &p, spki.length());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(EVP_PKEY_eq(back, key), 1);
    EVP_PKEY_free(back);

    const uint8_t small[] = {0x07};
    // With one-byte parts, the parameters are a SEQUENCE of three INTEGERs of one byte each (0x30,
    // length 9). keyBits is a lone INTEGER, and the algorithm is the OID that oidToName calls
    // X957_DSA.
    ASSERT_EQ(dsaPublicKeyInfoFromSsh(small, 1, small, 1, small, 1, small, 1, parts), 0);
    EXPECT_STREQ(parts.algorithm, "1.2.840.10040.4.1");
    EXPECT_EQ(Bytes(parts.parameters.bytes(), parts.parameters.bytes() + parts.parameters.length()),
              (Bytes{0x30, 0x09, 0x02, 0x01, 0x07, 0x02, 0x01, 0x07, 0x02, 0x01, 0x07}));
    EXPECT_EQ(Bytes(parts.keyBits.bytes(), parts.keyBits.bytes() + parts.keyBits.length()),
              (Bytes{0x02, 0x01, 0x07}));
}

TEST_F(CertFieldsTest, NothingSelectedGivesEmptyFields) {
    StringBuffer out;
    out.append("x", 1);
    // Each output starts as "x", so an empty result shows the getter cleared it. The two lists
    // differ in whether the getter takes the module.
    for (auto getter : {validFromText, validToText, serialNumberText, versionText, subjectAltNameText}) {
        out.assign("x", 1);
        getter(nullptr, out);
        EXPECT_EQ(out.length(), 0);
    }
    for (auto getter : {issuerText, subjectText, thumbprintMd5Text, thumbprintSha1Text, keyContainerText,
                        friendlyNameText, publicKeyPem}) {
        out.assign("x", 1);
        getter(m(), nullptr, out);
        EXPECT_EQ(out.length(), 0);
    }
    out.assign("x", 1);
    extendedKeyUsageText(m(), nullptr, "", out);
    EXPECT_EQ(out.length(), 0);
    EXPECT_EQ(hasPrivateKey(m(), nullptr), 0);
    EXPECT_EQ(publicKeyLength(m(), nullptr), 0);
    EXPECT_EQ(usageFlags(m(), nullptr, 0), 0);
    EXPECT_EQ(extensionCount(nullptr), 0);
    EXPECT_EQ(extensionAt(nullptr, 0), nullptr);
    EXPECT_EQ(findExtension(nullptr, "2.5.29.17"), nullptr);
    EXPECT_STREQ(publicKeyAlgorithmName(nullptr), "");
    EXPECT_STREQ(signatureAlgorithmName(nullptr), "");
    StringBuffer blob;
    EXPECT_NE(exportPrivateKeyBlob(m(), nullptr, blob), 0);
}

// A certificate without key usage, enhanced key usage or alternative names, and getters whose crypt32
// function is not bound: empty fields, never a failure.
TEST_F(CertFieldsTest, MissingExtensionsAndUnboundFunctions) {
    const Made made = makeCertificate("plain", "/CN=plain");
    Context cert = contextOf(made.der);
    ASSERT_NE(cert, nullptr);
    StringBuffer out;
    // Without key usage, usageFlags gives 0 when no override is given.
    EXPECT_EQ(usageFlags(m(), cert.get(), 0), 0);
    extendedKeyUsageText(m(), cert.get(), nullptr, out);
    EXPECT_EQ(out.length(), 0);
    subjectAltNameText(cert.get(), out);
    EXPECT_EQ(out.length(), 0);

    // With these four crypt32 functions unbound, the getters below give empty text and a zero
    // length.
    auto names = ScopedCrypt32Slot::empty(module(), Crypt32Fn::CertNameToStrA);
    auto property = ScopedCrypt32Slot::empty(module(), Crypt32Fn::CertGetCertificateContextProperty);
    auto encode = ScopedCrypt32Slot::empty(module(), Crypt32Fn::CryptEncodeObject);
    auto length = ScopedCrypt32Slot::empty(module(), Crypt32Fn::CertGetPublicKeyLength);
    subjectText(m(), cert.get(), out);
    EXPECT_EQ(out.length(), 0);
    thumbprintSha1Text(m(), cert.get(), out);
    EXPECT_EQ(out.length(), 0);
    publicKeyPem(m(), cert.get(), out);
    EXPECT_EQ(out.length(), 0);
    EXPECT_EQ(publicKeyLength(m(), cert.get()), 0);
}

// A cut alternative-name extension reads as no names; entries cut inside a well-formed outer sequence end
// the walk there.
TEST_F(CertFieldsTest, TruncatedAlternativeNamesGiveNothing) {
    const Made made = makeFull("cut");
    Context cert = contextOf(made.der);
    ASSERT_NE(cert, nullptr);
    // The extension's value pointer and size are swapped in place to feed subjectAltNameText other
    // bytes. The originals are saved here and restored at the end.
    win32::CERT_EXTENSION* san = const_cast<win32::CERT_EXTENSION*>(findExtension(cert.get(), "2.5.29.17"));
    ASSERT_NE(san, nullptr);
    const Bytes whole(san->Value.pbData, san->Value.pbData + san->Value.cbData);
    uint8_t* saved = san->Value.pbData;
    const uint32_t savedSize = san->Value.cbData;
    StringBuffer out;
    // Every prefix shorter than the whole extension must give no names.
    for (size_t n = 0; n < whole.size(); ++n) {
        SCOPED_TRACE(n);
        std::vector<uint8_t> cut(whole.begin(), whole.begin() + ptrdiff_t(n));  // exact size for ASan
        san->Value.pbData = cut.data();
        san->Value.cbData = uint32_t(n);
        subjectAltNameText(cert.get(), out);
        EXPECT_EQ(out.length(), 0);
    }
    // Inside a whole outer sequence: an IP address of three bytes and a cut other name add nothing.
    const Bytes odd = {0x30, 0x0C, 0x87, 0x03, 10, 0, 0, 0x82, 0x01, 'a', 0xA0, 0x02, 0x06, 0x05};
    std::vector<uint8_t> copy(odd);
    san->Value.pbData = copy.data();
    san->Value.cbData = uint32_t(copy.size());
    subjectAltNameText(cert.get(), out);
    EXPECT_EQ(text(out), "a");
    // The original pointer and size go back before cert is freed, since cut and copy end with this
    // scope.
    san->Value.pbData = saved;
    san->Value.cbData = savedSize;
}

}  // namespace
