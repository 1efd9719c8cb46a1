// Signing with a container's key, judged by OpenSSL and Python: self-signed certificates built from a
// record (read by `openssl x509`, verified by `openssl verify`, loaded by Python's ssl), requests checked by
// `openssl req -verify`, the signature algorithm table, the size rules, the exported public key against
// `openssl pkey -pubout`, and the private key of a certificate through its link (stored, PFX-imported,
// missing).
#include <openssl/x509.h>

#include "crypt_certs_fixture.h"
#include "platform/win32/clock.h"
#include "platform/win32/sysinfo.h"

namespace {

using namespace certtest;

// The empty O= must survive encoding: openssl prints it as "O = " and Python as
// ('organizationName', '').
constexpr const char* kSubject = "C=US,O=,OU=Velmora,CN=host.example";
constexpr int64_t kNotBefore = 1796113800;  // 2026-12-01 08:30:00 UTC
// 86,400 seconds × 10,000,000 ticks per second = 864,000,000,000 ticks.
constexpr uint64_t kDay = 864000000000ULL;  // in 100-ns units

// Lets unique_ptr release a parsed X509 with X509_free.
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};

// A zero-length blob gives an empty vector without touching pbData, which may then be null.
Bytes blob(const win32::DATA_BLOB& b) {
    return b.cbData == 0 ? Bytes() : Bytes(b.pbData, b.pbData + b.cbData);
}

// The blob does not own its bytes: it points into the vector, which must outlive it and must not
// be resized while the blob is in use.
win32::DATA_BLOB blobOf(Bytes& bytes) { return {static_cast<uint32_t>(bytes.size()), bytes.data()}; }

// Joining both halves into one 64-bit count before adding lets a carry out of the low half reach
// the high half: a low half of 0xFFFFFFFF plus 1 tick gives 0 and a high half one larger.
win32::FILETIME plus(win32::FILETIME time, uint64_t ticks) {
    const uint64_t value = ((uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime) + ticks;
    return {static_cast<uint32_t>(value), static_cast<uint32_t>(value >> 32)};
}

// Sizes the output with a null buffer, then encodes and trims to the size the second call reports;
// a failure shows as a failed expectation, not in the return value.
Bytes encodeObject(const char* type, const void* info) {
    uint32_t size = 0;
    EXPECT_TRUE(win32::CryptEncodeObject(0x10001, type, info, nullptr, &size));
    Bytes out(size);
    EXPECT_TRUE(win32::CryptEncodeObject(0x10001, type, info, out.data(), &size));
    out.resize(size);
    return out;
}

// The pieces a certificate record points into.
struct Record {
    // Each buffer is owned here because info's blobs point into them, so a Record must stay where
    // fillRecord filled it: a copy's info would still point into the original.
    Bytes name, keyInfoBuffer, keyUsage, enhancedKeyUsage, custom;
    // The four bytes encode as the single byte 0xFF, which openssl prints as serial=-01 and the
    // layer's reader gives back as one byte.
    uint8_t serial[4] = {0xFF, 0xFF, 0xFF, 0xFF};  // the collector's -1, least significant byte first
    std::string signatureOid;
    std::vector<win32::CERT_EXTENSION> extensions;
    // Value-initialized, so every field fillRecord does not set stays zero.
    win32::CERT_INFO info{};
};

// Creates key containers and certificate contexts for each test and releases them all in TearDown;
// the helpers wrap the sizing-then-writing call pattern and run openssl and Python.
class SignTest : public CertTest {
  protected:
    // TearDown runs after a failed ASSERT too, so every provider from newKey and every context
    // passed to keep is released on every path.
    void TearDown() override {
        for (win32::HCRYPTPROV provider : providers_) win32::CryptReleaseContext(provider, 0);
        for (auto* context : contexts_) win32::CertFreeCertificateContext(context);
    }

    // CRYPT_NEWKEYSET makes the container under the given name, so each test uses names of its
    // own; the handle is kept for TearDown.
    win32::HCRYPTPROV newKey(const char* container, uint32_t type, uint32_t spec, uint32_t bits) {
        win32::HCRYPTPROV provider = 0;
        EXPECT_TRUE(win32::CryptAcquireContextA(&provider, container, nullptr, type, win32::CRYPT_NEWKEYSET))
            << std::hex << win32::GetLastError();
        providers_.push_back(provider);
        // The key length sits in the upper 16 bits of the flags: 2048 << 16 is 0x08000000,
        // combined with CRYPT_EXPORTABLE.
        EXPECT_TRUE(win32::CryptGenKey(provider, spec, bits << 16 | win32::CRYPT_EXPORTABLE, nullptr));
        return provider;
    }

    // The buffer holds a CERT_PUBLIC_KEY_INFO followed by the data its pointers refer to, so the
    // buffer must stay alive and unmoved while the struct is used.
    static Bytes exportKeyInfo(win32::HCRYPTPROV provider, uint32_t spec) {
        uint32_t size = 0;
        EXPECT_TRUE(win32::CryptExportPublicKeyInfo(provider, spec, 0x10001, nullptr, &size));
        Bytes buffer(size);
        EXPECT_TRUE(win32::CryptExportPublicKeyInfo(
            provider, spec, 0x10001, reinterpret_cast<win32::CERT_PUBLIC_KEY_INFO*>(buffer.data()), &size));
        return buffer;
    }
    // Encodes the exported struct as DER, in the form openssl pkey reads and writes.
    static Bytes keyInfoDer(const Bytes& buffer) {
        return encodeObject(win32::X509_PUBLIC_KEY_INFO, buffer.data());
    }

    // Turns an X.500 string into DER, sizing first and trimming to the length the second call
    // reports.
    static Bytes name(const char* text) {
        uint32_t size = 0;
        EXPECT_TRUE(
            win32::CertStrToNameA(1, text, win32::CERT_X500_NAME_STR, nullptr, nullptr, &size, nullptr));
        Bytes out(size);
        EXPECT_TRUE(
            win32::CertStrToNameA(1, text, win32::CERT_X500_NAME_STR, nullptr, out.data(), &size, nullptr));
        out.resize(size);
        return out;
    }

    // A self-signed certificate's record as the certificate manager fills it: serial -1, validity from the
    // clock, a custom extension, key usage 0xA0 and two extended key usages.
    static void fillRecord(Record& r, win32::HCRYPTPROV provider, uint32_t spec, const std::string& oid) {
        r.name = name(kSubject);
        r.keyInfoBuffer = exportKeyInfo(provider, spec);
        // One byte of key-usage bits, which openssl shows as "Digital Signature, Key
        // Encipherment".
        uint8_t usage = 0xA0;
        // One byte long, with no unused bits.
        win32::CRYPT_BIT_BLOB bits{1, &usage, 0};
        r.keyUsage = encodeObject(win32::szOID_KEY_USAGE, &bits);
        char* usages[] = {const_cast<char*>("1.3.6.1.5.5.7.3.1"), const_cast<char*>("1.3.6.1.5.5.7.3.2")};
        win32::CERT_ENHKEY_USAGE list{2, usages};
        r.enhancedKeyUsage = encodeObject(win32::szOID_ENHANCED_KEY_USAGE, &list);
        const std::string text = "velmora custom";
        // A UTF8String built by hand: tag 0x0C, a one-byte length, then the text; that short
        // length form holds at most 127 bytes, and the text here has 14.
        r.custom = {0x0C, static_cast<uint8_t>(text.size())};
        r.custom.insert(r.custom.end(), text.begin(), text.end());
        r.signatureOid = oid;
        // None of the three is marked critical; the self-signed test checks that openssl prints no
        // "critical".
        r.extensions = {{const_cast<char*>("1.3.6.1.4.1.99999.1"), false, blobOf(r.custom)},
                        {const_cast<char*>("2.5.29.15"), false, blobOf(r.keyUsage)},
                        {const_cast<char*>("2.5.29.37"), false, blobOf(r.enhancedKeyUsage)}};
        win32::CERT_INFO& info = r.info;
        // The value 2 is version 3, as openssl prints "Version: 3 (0x2)".
        info.dwVersion = 2;
        info.SerialNumber = {4, r.serial};
        // The record names its signature algorithm; an empty OID string leaves it to the signing
        // call (see SignatureAlgorithmTableAndSizes).
        info.SignatureAlgorithm = {r.signatureOid.data(), {0, nullptr}};
        info.Issuer = blobOf(r.name);
        info.Subject = blobOf(r.name);
        // Under the test's ManualClock, this is kNotBefore.
        win32::GetSystemTimeAsFileTime(&info.NotBefore);
        // 365 days from 2026-12-01 08:30:00 gives 2027-12-01 08:30:00, as no 29 February lies in
        // between.
        info.NotAfter = plus(info.NotBefore, 365 * kDay);
        // A shallow copy: the struct's pointers still refer into keyInfoBuffer.
        info.SubjectPublicKeyInfo =
            *reinterpret_cast<const win32::CERT_PUBLIC_KEY_INFO*>(r.keyInfoBuffer.data());
        info.cExtension = static_cast<uint32_t>(r.extensions.size());
        info.rgExtension = r.extensions.data();
    }

    // ok and error report how the signing ended; der is filled only on success.
    struct Signed {
        bool ok;
        uint32_t error;
        Bytes der;
    };
    // Sizes with a null buffer, then signs into a buffer of that size; either call failing returns
    // its last error, and error 0 goes with success.
    static Signed sign(win32::HCRYPTPROV provider, uint32_t spec, const char* type, const void* info,
                       const char* oid) {
        win32::CRYPT_ALGORITHM_IDENTIFIER algorithm{const_cast<char*>(oid), {0, nullptr}};
        uint32_t size = 0;
        // Clearing the error first means a failure's code comes from this call and not from an
        // earlier one.
        win32::SetLastError(0);
        if (!win32::CryptSignAndEncodeCertificate(provider, spec, 1, type, info, &algorithm, nullptr, nullptr,
                                                  &size)) {
            return {false, win32::GetLastError(), {}};
        }
        Bytes out(size);
        if (!win32::CryptSignAndEncodeCertificate(provider, spec, 1, type, info, &algorithm, nullptr,
                                                  out.data(), &size)) {
            return {false, win32::GetLastError(), {}};
        }
        // The signature written may be shorter than the size first asked for, never longer.
        EXPECT_LE(size, out.size());
        out.resize(size);
        return {true, 0, out};
    }

    // Runs openssl and answers its standard output and error together.
    std::string opensslText(const std::vector<std::string>& args) {
        // The exit status is ignored; callers judge by the text, which includes stderr as written
        // to err.txt.
        openssl(args);
        return output() + readFile(file("err.txt"));
    }

    // Runs a Python script given inline with its arguments, fails the test on a non-zero exit and
    // returns what the script printed.
    std::string python(const std::string& script, const std::vector<std::string>& args) {
        std::vector<std::string> command = {"/usr/bin/python3", "-c", script};
        command.insert(command.end(), args.begin(), args.end());
        const pid_t pid = velmora_test::spawn(command, {}, file("py.out"), file("py.err"));
        EXPECT_GT(pid, 0);
        EXPECT_EQ(velmora_test::waitExit(pid), 0) << readFile(file("py.err"));
        return readFile(file("py.out"));
    }

    // Records the context for release in TearDown and passes it on, so callers can keep the value
    // inline.
    win32::PCCERT_CONTEXT keep(win32::PCCERT_CONTEXT context) {
        contexts_.push_back(context);
        return context;
    }

    std::vector<win32::HCRYPTPROV> providers_;
    std::vector<win32::PCCERT_CONTEXT> contexts_;
};

// For each key type, a record is signed into a self-signed certificate, and openssl and Python
// must read back every field and accept the signature.
TEST_F(SignTest, SelfSignedCertificatesReadAndVerifyInOpenSslAndPython) {
    // A fixed clock makes the validity dates exact, so the Not Before and Not After lines can be
    // matched as text.
    win32::ManualClock clock(kNotBefore);
    win32::ScopedClock scoped(clock);
    struct Case {
        const char* name;
        uint32_t providerType, spec, bits;
        const char* oid;
        const char* algorithmName;
        bool weak;  // below OpenSSL's default security level
    };
    // rsa-sha256 signs with an exchange key; the other two cases use a signature key.
    const Case cases[] = {
        {"rsa-sha256", win32::PROV_RSA_FULL, win32::AT_KEYEXCHANGE, 2048, "1.2.840.113549.1.1.11",
         "sha256WithRSAEncryption", false},
        {"rsa-sha1", win32::PROV_RSA_AES, win32::AT_SIGNATURE, 2048, "1.2.840.113549.1.1.5",
         "sha1WithRSAEncryption", true},
        {"dsa-sha1", win32::PROV_DSS, win32::AT_SIGNATURE, 1024, "1.2.840.10040.4.3", "dsaWithSHA1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case name doubles as the container name, so every case gets a container of its own.
        win32::HCRYPTPROV provider = newKey(c.name, c.providerType, c.spec, c.bits);
        Record record;
        fillRecord(record, provider, c.spec, c.oid);
        Signed made = sign(provider, c.spec, win32::X509_CERT_TO_BE_SIGNED, &record.info, c.oid);
        ASSERT_TRUE(made.ok) << std::hex << made.error;
        const std::string der = file(std::string(c.name) + ".der"), pem = file(std::string(c.name) + ".pem");
        writeBytes(der, made.der);

        const std::string text =
            opensslText({"x509", "-inform", "DER", "-in", der, "-noout", "-text", "-serial"});
        // Every listed line must appear in openssl's text dump.
        for (const std::string& expected :
             {std::string("serial=-01"), std::string("Version: 3 (0x2)"),
              std::string("Signature Algorithm: ") + c.algorithmName,
              std::string("Issuer: C = US, O = , OU = Velmora, CN = host.example"),
              std::string("Subject: C = US, O = , OU = Velmora, CN = host.example"),
              std::string("Not Before: Dec  1 08:30:00 2026 GMT"),
              std::string("Not After : Dec  1 08:30:00 2027 GMT"),
              std::string("Digital Signature, Key Encipherment"),
              std::string("TLS Web Server Authentication, TLS Web Client Authentication"),
              std::string("1.3.6.1.4.1.99999.1:"), std::string("velmora custom"),
              std::string(c.bits == 2048 ? "Public-Key: (2048 bit)" : "Public-Key: (1024 bit)")}) {
            EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
        }
        // The extensions that were not marked critical are not.
        EXPECT_EQ(text.find("critical"), std::string::npos);

        ASSERT_EQ(openssl({"x509", "-inform", "DER", "-in", der, "-out", pem}), 0);
        // Verification happens one day after Not Before, inside the validity window, with the
        // certificate as its own trust anchor.
        std::vector<std::string> verify = {"verify", "-CAfile", pem, "-attime",
                                           std::to_string(kNotBefore + 86400)};
        // SHA-1 and 1024-bit DSA are below OpenSSL's default level, so those cases verify at level
        // 0.
        if (c.weak) verify.insert(verify.end(), {"-auth_level", "0"});
        verify.push_back(pem);
        EXPECT_EQ(openssl(verify), 0);
        // openssl verify prints the file name followed by ": OK" when it accepts.
        EXPECT_NE(output().find(": OK"), std::string::npos) << output();

        // The certificate goes in as DER trust data, whose count must be 1, and Python's decoder
        // reads the PEM copy.
        const std::string loaded = python(
            "import ssl, sys\n"
            "der = open(sys.argv[1], 'rb').read()\n"
            "context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)\n"
            "context.load_verify_locations(cadata=der)\n"
            "print(context.cert_store_stats()['x509'])\n"
            "print(ssl._ssl._test_decode_cert(sys.argv[2]))\n",
            {der, pem});
        // The output must begin with "1\n": exactly one certificate was loaded.
        EXPECT_EQ(loaded.rfind("1\n", 0), 0u) << loaded;
        EXPECT_NE(loaded.find("'serialNumber': '-01'"), std::string::npos) << loaded;
        EXPECT_NE(loaded.find("('commonName', 'host.example')"), std::string::npos) << loaded;
        EXPECT_NE(loaded.find("('organizationName', '')"), std::string::npos) << loaded;

        // The layer's own certificate reader sees the serial as the bytes it was given.
        win32::PCCERT_CONTEXT context = keep(
            win32::CertCreateCertificateContext(1, made.der.data(), static_cast<uint32_t>(made.der.size())));
        ASSERT_NE(context, nullptr);
        // The layer's reader returns the serial as the single encoded byte 0xFF, not the four
        // given.
        EXPECT_EQ(blob(context->pCertInfo->SerialNumber), Bytes{0xFF});
    }
}

// Certificate requests, with and without one attribute, must verify in openssl with their subject
// and algorithm intact.
TEST_F(SignTest, RequestsVerifyInOpenSsl) {
    win32::HCRYPTPROV provider = newKey("request", win32::PROV_RSA_FULL, win32::AT_KEYEXCHANGE, 2048);
    Bytes subject = name("C=US, O=Velmora, CN=request.example");
    Bytes keyInfo = exportKeyInfo(provider, win32::AT_KEYEXCHANGE);
    const std::string text = "velmora agent";
    // A UTF8String value built as in fillRecord: tag, one-byte length, text.
    Bytes value{0x0C, static_cast<uint8_t>(text.size())};
    value.insert(value.end(), text.begin(), text.end());
    win32::CRYPT_ATTR_BLOB values[] = {blobOf(value)};
    // A single attribute with one value, which openssl must show as unstructuredName.
    win32::CRYPT_ATTRIBUTE attribute{const_cast<char*>("1.2.840.113549.1.9.2"), 1, values};
    struct Case {
        const char* name;
        uint32_t attributes;
    };
    // A count of 0 must encode no attributes, even though the attribute pointer is still passed.
    for (const Case& c : {Case{"no attributes", 0}, Case{"unstructured name", 1}}) {
        SCOPED_TRACE(c.name);
        // Version 0, with the subject and the exported key info of the same container.
        win32::CERT_REQUEST_INFO request{0, blobOf(subject),
                                         *reinterpret_cast<win32::CERT_PUBLIC_KEY_INFO*>(keyInfo.data()),
                                         c.attributes, &attribute};
        Signed made = sign(provider, win32::AT_KEYEXCHANGE, win32::X509_CERT_REQUEST_TO_BE_SIGNED, &request,
                           "1.2.840.113549.1.1.11");
        ASSERT_TRUE(made.ok) << std::hex << made.error;
        writeBytes(file("request.der"), made.der);
        const std::string out =
            opensslText({"req", "-inform", "DER", "-in", file("request.der"), "-verify", "-noout", "-text"});
        EXPECT_NE(out.find("verify OK"), std::string::npos) << out;
        EXPECT_NE(out.find("Subject: C = US, O = Velmora, CN = request.example"), std::string::npos) << out;
        EXPECT_NE(out.find("sha256WithRSAEncryption"), std::string::npos) << out;
        if (c.attributes == 1) {
            EXPECT_NE(out.find("unstructuredName"), std::string::npos) << out;
            EXPECT_NE(out.find("velmora agent"), std::string::npos) << out;
        }
    }
}

// OpenSSL 3 has no MD2, so the signature is judged in two steps: `openssl pkeyutl -verifyrecover` takes the
// PKCS #1 padding off with the public key, and pycryptodome's MD2 of the signed part must be what the
// recovered DigestInfo holds. `openssl asn1parse` shows the algorithm the structure names.
TEST_F(SignTest, Md2SignaturesHoldTheDigestInfoOfTheSignedPart) {
    // MD2 signatures, for a certificate and for a request, are checked without OpenSSL verifying
    // MD2.
    win32::HCRYPTPROV provider = newKey("md2", win32::PROV_RSA_FULL, win32::AT_KEYEXCHANGE, 2048);
    Record record;
    fillRecord(record, provider, win32::AT_KEYEXCHANGE, "1.2.840.113549.1.1.2");
    Signed certificate = sign(provider, win32::AT_KEYEXCHANGE, win32::X509_CERT_TO_BE_SIGNED, &record.info,
                              "1.2.840.113549.1.1.2");
    ASSERT_TRUE(certificate.ok) << std::hex << certificate.error;
    Bytes subject = name("CN=md2.example");
    // The request reuses the certificate's public key info, so both are checked against one key
    // file.
    win32::CERT_REQUEST_INFO request{0, blobOf(subject), record.info.SubjectPublicKeyInfo, 0, nullptr};
    Signed csr = sign(provider, win32::AT_KEYEXCHANGE, win32::X509_CERT_REQUEST_TO_BE_SIGNED, &request,
                      "1.2.840.113549.1.1.2");
    ASSERT_TRUE(csr.ok) << std::hex << csr.error;
    // The exported key is written as DER and then converted to PEM for pkeyutl.
    writeBytes(file("key.der"), keyInfoDer(record.keyInfoBuffer));
    ASSERT_EQ(openssl({"pkey", "-pubin", "-inform", "DER", "-in", file("key.der"), "-out", file("key.pem")}),
              0);

    struct Case {
        const char* name;
        const Signed& made;
        size_t algorithmNames;  // the TBS certificate names its algorithm too; a request does not
    };
    // made is a reference to the Signed results above, which live until the test ends.
    for (const Case& c : {Case{"certificate", certificate, 2}, Case{"request", csr, 1}}) {
        SCOPED_TRACE(c.name);
        const std::string der = file(std::string(c.name) + ".der");
        writeBytes(der, c.made.der);
        const std::string parsed = opensslText({"asn1parse", "-inform", "DER", "-in", der});
        size_t names = 0;
        // Counts every mention of the algorithm in the parsed dump.
        for (size_t at = parsed.find("md2WithRSAEncryption"); at != std::string::npos;
             at = parsed.find("md2WithRSAEncryption", at + 1))
            ++names;
        EXPECT_EQ(names, c.algorithmNames) << parsed;

        // The signed part and the signature, as pycryptodome's DER reader splits the structure.
        const std::string digestInfo = python(
            "import sys\n"
            "from Cryptodome.Hash import MD2\n"
            "from Cryptodome.Util.asn1 import DerSequence, DerBitString\n"
            "outer = DerSequence().decode(open(sys.argv[1], 'rb').read())\n"
            "open(sys.argv[2], 'wb').write(DerBitString().decode(outer[2]).value)\n"
            "prefix = bytes.fromhex('3020300c06082a864886f70d020205000410')\n"
            "print((prefix + MD2.new(outer[0]).digest()).hex())\n",
            {der, file("signature.bin")});
        // Taking off the PKCS #1 padding with the public key leaves the DigestInfo that was signed
        // in recovered.bin.
        ASSERT_EQ(
            openssl({"pkeyutl", "-verifyrecover", "-pubin", "-inkey", file("key.pem"), "-pkeyopt",
                     "rsa_padding_mode:pkcs1", "-in", file("signature.bin"), "-out", file("recovered.bin")}),
            0)
            << readFile(file("err.txt"));
        const std::string recovered = readFile(file("recovered.bin"));
        // Lowercase hex, two digits per byte, matches Python's .hex().
        std::string hex;
        for (unsigned char byte : recovered) {
            char two[3];
            std::snprintf(two, sizeof two, "%02x", byte);
            hex += two;
        }
        // Python's print adds a newline, so one is appended before comparing.
        EXPECT_EQ(hex + "\n", digestInfo);
    }
}

// Checks which signature OIDs are accepted with which key, the need for the record's algorithm to
// match the signing one, the buffer-size protocol, and the errors for a missing key, a bad handle
// and a broken name.
TEST_F(SignTest, SignatureAlgorithmTableAndSizes) {
    win32::HCRYPTPROV rsa = newKey("table-rsa", win32::PROV_RSA_FULL, win32::AT_KEYEXCHANGE, 2048);
    win32::HCRYPTPROV dsa = newKey("table-dsa", win32::PROV_DSS, win32::AT_SIGNATURE, 1024);
    Record rsaRecord, dsaRecord;
    // Both records name no algorithm, so each case below may sign them with its own OID.
    fillRecord(rsaRecord, rsa, win32::AT_KEYEXCHANGE, "");
    fillRecord(dsaRecord, dsa, win32::AT_SIGNATURE, "");
    struct Case {
        const char* oid;
        bool dsaKey;
        const char* openSslName;  // null: refused with NTE_BAD_ALGID
    };
    // A null openSslName marks a refused case: an unknown OID, a bare name that is not an OID, and
    // each key with the other key's algorithm.
    const Case cases[] = {
        {"1.2.840.113549.1.1.4", false, "md5WithRSAEncryption"},
        {"1.2.840.113549.1.1.5", false, "sha1WithRSAEncryption"},
        {"1.2.840.113549.1.1.14", false, "sha224WithRSAEncryption"},
        {"1.2.840.113549.1.1.11", false, "sha256WithRSAEncryption"},
        {"1.2.840.113549.1.1.12", false, "sha384WithRSAEncryption"},
        {"1.2.840.113549.1.1.13", false, "sha512WithRSAEncryption"},
        {"1.2.840.10040.4.3", true, "dsaWithSHA1"},
        {"1.2.840.113549.1.1.2", false, "md2WithRSAEncryption"},  // OpenSSL cannot verify it (below)
        {"1.2.3.4", false, nullptr},
        {"SHA256", false, nullptr},
        {"1.2.840.10040.4.3", false, nullptr},  // DSA with an RSA key
        {"1.2.840.113549.1.1.11", true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.oid) + (c.dsaKey ? " dsa" : " rsa"));
        Record& record = c.dsaKey ? dsaRecord : rsaRecord;
        Signed made = sign(c.dsaKey ? dsa : rsa, c.dsaKey ? win32::AT_SIGNATURE : win32::AT_KEYEXCHANGE,
                           win32::X509_CERT_TO_BE_SIGNED, &record.info, c.oid);
        // Every refused case must fail with NTE_BAD_ALGID.
        if (c.openSslName == nullptr) {
            EXPECT_FALSE(made.ok);
            EXPECT_EQ(made.error, win32::NTE_BAD_ALGID);
            continue;
        }
        ASSERT_TRUE(made.ok) << std::hex << made.error;
        const unsigned char* cursor = made.der.data();
        std::unique_ptr<X509, X509Free> certificate(
            d2i_X509(nullptr, &cursor, static_cast<long>(made.der.size())));
        ASSERT_TRUE(certificate);
        // OpenSSL must read the algorithm back under the expected long name.
        EXPECT_EQ(OBJ_nid2ln(X509_get_signature_nid(certificate.get())), std::string(c.openSslName));
        // MD2 is skipped here because the OpenSSL in use cannot verify it.
        if (std::strcmp(c.oid, "1.2.840.113549.1.1.2") != 0) {
            EXPECT_EQ(X509_verify(certificate.get(), X509_get0_pubkey(certificate.get())), 1);
        }
    }

    // A record naming another algorithm than the one it is signed with could never verify.
    rsaRecord.signatureOid = "1.2.840.113549.1.1.5";
    // The pointer is taken again after the assignment, which may move the string's buffer and
    // leave the old pointer dangling.
    rsaRecord.info.SignatureAlgorithm.pszObjId = rsaRecord.signatureOid.data();
    Signed mismatch = sign(rsa, win32::AT_KEYEXCHANGE, win32::X509_CERT_TO_BE_SIGNED, &rsaRecord.info,
                           "1.2.840.113549.1.1.11");
    // Signing with SHA-256 a record that names SHA-1 is refused with NTE_BAD_ALGID.
    EXPECT_FALSE(mismatch.ok);
    EXPECT_EQ(mismatch.error, win32::NTE_BAD_ALGID);

    // A buffer short of the certificate (a 2048-bit one with these extensions takes some 850 bytes) gets
    // ERROR_MORE_DATA with the size needed and stays untouched; a second call with that size succeeds.
    win32::CRYPT_ALGORITHM_IDENTIFIER sha1{const_cast<char*>("1.2.840.113549.1.1.5"), {0, nullptr}};
    uint32_t needed = 0;
    // The first round tries 500 bytes, which is too few; the second tries one byte less than the
    // size the first round reported.
    for (uint32_t room : {500u, 0u}) {
        SCOPED_TRACE(room);
        // needed holds the size reported by the 500-byte round.
        if (room == 0) room = needed - 1;
        Bytes buffer(room, 0x77);
        uint32_t size = room;
        EXPECT_FALSE(win32::CryptSignAndEncodeCertificate(rsa, win32::AT_KEYEXCHANGE, 1,
                                                          win32::X509_CERT_TO_BE_SIGNED, &rsaRecord.info,
                                                          &sha1, nullptr, buffer.data(), &size));
        EXPECT_EQ(win32::GetLastError(), win32::ERROR_MORE_DATA);
        EXPECT_GT(size, room);
        // A failed call must leave the 0x77 fill untouched.
        EXPECT_EQ(buffer, Bytes(room, 0x77));
        needed = size;
    }
    Bytes buffer(needed, 0);
    uint32_t size = needed;
    ASSERT_TRUE(win32::CryptSignAndEncodeCertificate(rsa, win32::AT_KEYEXCHANGE, 1,
                                                     win32::X509_CERT_TO_BE_SIGNED, &rsaRecord.info, &sha1,
                                                     nullptr, buffer.data(), &size));
    // Here the record names SHA-1, matching the signing algorithm, so this call succeeds.
    EXPECT_EQ(size, needed);  // exact for RSA

    // A DSA signature's length varies; the size asked for always suffices.
    for (int i = 0; i < 20; ++i) {
        // Each DSA signature comes out with a different length, so 20 signings cover many lengths,
        // and sign() checks each against the size asked for.
        Signed made = sign(dsa, win32::AT_SIGNATURE, win32::X509_CERT_TO_BE_SIGNED, &dsaRecord.info,
                           "1.2.840.10040.4.3");
        ASSERT_TRUE(made.ok) << i;
    }

    // No key of that spec, a bad handle.
    Signed noKey = sign(rsa, win32::AT_SIGNATURE, win32::X509_CERT_TO_BE_SIGNED, &rsaRecord.info,
                        "1.2.840.113549.1.1.5");
    // The rsa container holds only an exchange key, so asking for a signature key fails with
    // NTE_NO_KEY.
    EXPECT_EQ(noKey.error, win32::NTE_NO_KEY);
    Signed badHandle = sign(0x12345, win32::AT_SIGNATURE, win32::X509_CERT_TO_BE_SIGNED, &rsaRecord.info,
                            "1.2.840.113549.1.1.5");
    // 0x12345 was never returned by an acquire, so it must be rejected as a handle.
    EXPECT_EQ(badHandle.error, win32::ERROR_INVALID_HANDLE);
    // A name that is not one DER element is refused, not signed.
    Bytes broken = rsaRecord.name;
    // Dropping the last byte leaves a name that is not a single complete DER element.
    broken.pop_back();
    rsaRecord.info.Subject = blobOf(broken);
    Signed badName = sign(rsa, win32::AT_KEYEXCHANGE, win32::X509_CERT_TO_BE_SIGNED, &rsaRecord.info,
                          "1.2.840.113549.1.1.5");
    // The signer refuses the record with E_INVALIDARG rather than signing it.
    EXPECT_EQ(badName.error, win32::E_INVALIDARG);
}

// ---- Public keys and private keys through certificates
// -------------------------------------------------------

TEST_F(SignTest, ExportedPublicKeyEqualsOpenSslsAndPfxKeysAreAcquired) {
    // For an RSA and a DSA key, the key linked by a PFX import must export the same public key as
    // openssl and as the certificate.
    for (const char* keyType : {"rsa:2048", "dsa"}) {
        SCOPED_TRACE(keyType);
        const Made made =
            makeCertificate(keyType[0] == 'r' ? "pfx-rsa" : "pfx-dsa", "/CN=pfx.example", keyType);
        Bytes pfx = makePfx(made, {}, "pw");
        ASSERT_FALSE(pfx.empty());
        // The blob points into pfx, which lives until the end of the loop body.
        win32::CRYPT_DATA_BLOB data = blobOf(pfx);
        win32::HCERTSTORE store = win32::PFXImportCertStore(&data, u"pw", win32::CRYPT_EXPORTABLE);
        ASSERT_NE(store, nullptr);
        win32::PCCERT_CONTEXT context =
            keep(win32::CertFindCertificateInStore(store, 1, 0, win32::CERT_FIND_ANY, nullptr, nullptr));
        // The context outlives the store it came from; keep releases it in TearDown.
        win32::CertCloseStore(store, 0);
        ASSERT_NE(context, nullptr);

        win32::HCRYPTPROV provider = 0;
        uint32_t spec = 0;
        bool mustFree = true;
        // With the cache flag, the handle stays with the certificate context, so mustFree must
        // come back false.
        ASSERT_TRUE(win32::CryptAcquireCertificatePrivateKey(context, win32::CRYPT_ACQUIRE_CACHE_FLAG,
                                                             nullptr, &provider, &spec, &mustFree))
            << std::hex << win32::GetLastError();
        EXPECT_FALSE(mustFree);

        ASSERT_EQ(
            openssl({"pkey", "-in", made.keyPem, "-pubout", "-outform", "DER", "-out", file("pub.der")}), 0);
        // The public key exported from the acquired handle must equal openssl's DER byte for byte.
        const Bytes exported = keyInfoDer(exportKeyInfo(provider, spec));
        EXPECT_EQ(exported, readBytes(file("pub.der")));
        const Bytes fromCertificate =
            encodeObject(win32::X509_PUBLIC_KEY_INFO, &context->pCertInfo->SubjectPublicKeyInfo);
        // It must also equal the certificate's own key info, encoded the same way.
        EXPECT_EQ(exported, fromCertificate);
    }
}

// A certificate's link decides which container and key spec CryptAcquireCertificatePrivateKey
// opens, with and without caching, and what happens when the container or the key spec is missing.
TEST_F(SignTest, PrivateKeyThroughTheCertificatesLink) {
    win32::ManualClock clock(kNotBefore);
    win32::ScopedClock scoped(clock);
    win32::HCRYPTPROV provider = newKey("linked", win32::PROV_RSA_FULL, win32::AT_KEYEXCHANGE, 1024);
    // A second container with a signature key, for the relinking step below.
    newKey("other", win32::PROV_RSA_FULL, win32::AT_SIGNATURE, 1024);
    Record record;
    fillRecord(record, provider, win32::AT_KEYEXCHANGE, "1.2.840.113549.1.1.11");
    Signed made = sign(provider, win32::AT_KEYEXCHANGE, win32::X509_CERT_TO_BE_SIGNED, &record.info,
                       "1.2.840.113549.1.1.11");
    ASSERT_TRUE(made.ok);

    win32::HCERTSTORE my = openSystem("MY", win32::CERT_SYSTEM_STORE_CURRENT_USER);
    ASSERT_NE(my, nullptr);
    win32::PCCERT_CONTEXT stored = nullptr;
    ASSERT_TRUE(win32::CertAddEncodedCertificateToStore(my, 1, made.der.data(),
                                                        static_cast<uint32_t>(made.der.size()),
                                                        win32::CERT_STORE_ADD_REPLACE_EXISTING, &stored));
    keep(stored);
    win32::CertCloseStore(my, 0);

    // Without the link there is no key.
    win32::HCRYPTPROV handle = 0;
    uint32_t spec = 0;
    bool mustFree = false;
    // The certificate in MY was added from DER alone and carries no link yet.
    EXPECT_FALSE(win32::CryptAcquireCertificatePrivateKey(stored, win32::CRYPT_ACQUIRE_CACHE_FLAG, nullptr,
                                                          &handle, &spec, &mustFree));
    EXPECT_EQ(win32::GetLastError(), win32::CRYPT_E_NO_KEY_PROPERTY);
    // The error code must also have system message text.
    EXPECT_FALSE(win32::systemMessageText(win32::CRYPT_E_NO_KEY_PROPERTY).empty());

    std::u16string container = u"linked";
    // Points at the "linked" container, with the RSA full provider and the exchange key.
    win32::CRYPT_KEY_PROV_INFO link{container.data(),     nullptr, win32::PROV_RSA_FULL, 0, 0, nullptr,
                                    win32::AT_KEYEXCHANGE};
    ASSERT_TRUE(
        win32::CertSetCertificateContextProperty(stored, win32::CERT_KEY_PROV_INFO_PROP_ID, 0, &link));

    ASSERT_TRUE(win32::CryptAcquireCertificatePrivateKey(stored, win32::CRYPT_ACQUIRE_CACHE_FLAG, nullptr,
                                                         &handle, &spec, &mustFree));
    EXPECT_EQ(spec, win32::AT_KEYEXCHANGE);
    EXPECT_FALSE(mustFree);
    win32::HCRYPTPROV again = 0;
    ASSERT_TRUE(win32::CryptAcquireCertificatePrivateKey(stored, win32::CRYPT_ACQUIRE_CACHE_FLAG, nullptr,
                                                         &again, &spec, &mustFree));
    // With the cache flag, a second acquire returns the same handle.
    EXPECT_EQ(again, handle);  // the cached handle

    // The handle signs with the certificate's own key: a request made with it verifies against the
    // certificate's public key in OpenSSL.
    win32::CERT_REQUEST_INFO request{0, record.info.Subject, record.info.SubjectPublicKeyInfo, 0, nullptr};
    // The handle signs as the linked key: the request carries the certificate's public key, so
    // openssl can verify it only if the two match.
    Signed csr = sign(handle, spec, win32::X509_CERT_REQUEST_TO_BE_SIGNED, &request, "1.2.840.113549.1.1.11");
    ASSERT_TRUE(csr.ok);
    writeBytes(file("linked.csr"), csr.der);
    EXPECT_NE(opensslText({"req", "-inform", "DER", "-in", file("linked.csr"), "-verify", "-noout"})
                  .find("verify OK"),
              std::string::npos);

    // Without the cache flag each call opens a handle for the caller.
    win32::HCRYPTPROV own = 0;
    // Without the cache flag, the caller gets a new handle to release, so mustFree is true.
    ASSERT_TRUE(win32::CryptAcquireCertificatePrivateKey(stored, 0, nullptr, &own, &spec, &mustFree));
    EXPECT_TRUE(mustFree);
    EXPECT_NE(own, handle);
    EXPECT_TRUE(win32::CryptReleaseContext(own, 0));

    // A new link is followed: the next acquire opens the other container.
    std::u16string other = u"other";
    // Relinking to the other container, with the signature key spec.
    win32::CRYPT_KEY_PROV_INFO otherLink{other.data(),       nullptr, win32::PROV_RSA_FULL, 0, 0, nullptr,
                                         win32::AT_SIGNATURE};
    ASSERT_TRUE(
        win32::CertSetCertificateContextProperty(stored, win32::CERT_KEY_PROV_INFO_PROP_ID, 0, &otherLink));
    ASSERT_TRUE(win32::CryptAcquireCertificatePrivateKey(stored, win32::CRYPT_ACQUIRE_CACHE_FLAG, nullptr,
                                                         &again, &spec, &mustFree));
    // A new link means a new handle, even though a handle for the old link is cached.
    EXPECT_NE(again, handle);
    EXPECT_EQ(spec, win32::AT_SIGNATURE);

    // A link to a container that is gone, or to a spec the container lacks.
    ASSERT_TRUE(
        win32::CryptAcquireContextA(&own, "other", nullptr, win32::PROV_RSA_FULL, win32::CRYPT_DELETEKEYSET));
    // A new context without a cached handle, so the acquire below has to open the linked container
    // itself.
    win32::PCCERT_CONTEXT fresh =
        keep(win32::CertCreateCertificateContext(1, made.der.data(), static_cast<uint32_t>(made.der.size())));
    ASSERT_TRUE(
        win32::CertSetCertificateContextProperty(fresh, win32::CERT_KEY_PROV_INFO_PROP_ID, 0, &otherLink));
    EXPECT_FALSE(win32::CryptAcquireCertificatePrivateKey(fresh, win32::CRYPT_ACQUIRE_CACHE_FLAG, nullptr,
                                                          &own, &spec, &mustFree));
    // The "other" container was deleted just above, so the link leads nowhere and the acquire
    // fails with NTE_BAD_KEYSET.
    EXPECT_EQ(win32::GetLastError(), win32::NTE_BAD_KEYSET);
    // "linked" holds only an exchange key, so a link asking for a signature key finds none.
    link.dwKeySpec = win32::AT_SIGNATURE;
    ASSERT_TRUE(win32::CertSetCertificateContextProperty(fresh, win32::CERT_KEY_PROV_INFO_PROP_ID, 0, &link));
    EXPECT_FALSE(win32::CryptAcquireCertificatePrivateKey(fresh, win32::CRYPT_ACQUIRE_CACHE_FLAG, nullptr,
                                                          &own, &spec, &mustFree));
    // The container exists but lacks that key, so the error is NTE_NO_KEY rather than
    // NTE_BAD_KEYSET.
    EXPECT_EQ(win32::GetLastError(), win32::NTE_NO_KEY);
}

// The encoding and key calls must be reachable through GetProcAddress on crypt32.dll, just as a
// caller would look them up.
TEST_F(SignTest, EncodingCallsAreExportedByCrypt32) {
    // The module is registered before LoadLibraryA, so the load can find crypt32.dll.
    win32::registerCrypt32Module();
    win32::HMODULE module = win32::LoadLibraryA("crypt32.dll");
    ASSERT_NE(module, nullptr);
    for (const char* name :
         {"CryptEncodeObject", "CryptDecodeObject", "CryptExportPublicKeyInfo",
          "CryptSignAndEncodeCertificate", "CryptAcquireCertificatePrivateKey", "CertGetPublicKeyLength",
          "CertGetIntendedKeyUsage", "CertGetEnhancedKeyUsage"}) {
        EXPECT_NE(win32::GetProcAddress(module, name), nullptr) << name;
    }
    // The exported address must be the layer's own function, not a separate copy.
    EXPECT_EQ(
        reinterpret_cast<win32::CryptEncodeObjectFn>(win32::GetProcAddress(module, "CryptEncodeObject")),
        &win32::CryptEncodeObject);
    win32::FreeLibrary(module);
}

}  // namespace
