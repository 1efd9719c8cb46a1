// Encoding and decoding records and a certificate's key getters, with OpenSSL (libcrypto and the `openssl`
// command) as the independent judge: key usage and extended key usage values, public key information,
// requests made by `openssl req` (whole, bare, truncated and garbage), the usage getters and key lengths on
// certificates made by `openssl req -x509`, and the size rules of the answers.
#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <random>

#include "crypt_certs_fixture.h"

namespace {

using namespace certtest;

// Result of one encode call: on success `error` is 0 and `bytes` holds the encoding; on failure
// `error` is the thread's last error and `bytes` is empty.
struct Outcome {
    bool ok;
    uint32_t error;
    Bytes bytes;
};

// CryptEncodeObject: size query, then the encoding into a buffer of that size.
Outcome encode(const char* type, const void* info) {
    // The first call passes a null buffer, so it only reports the needed size. The second call
    // writes into a buffer of exactly that size. Every encode in this file uses the encoding type
    // 0x10001.
    uint32_t size = 0;
    // Clears the last error so that the code read after a failed call comes from that call and not
    // from an earlier one.
    win32::SetLastError(0);
    if (!win32::CryptEncodeObject(0x10001, type, info, nullptr, &size))
        return {false, win32::GetLastError(), {}};
    Bytes out(size);
    if (!win32::CryptEncodeObject(0x10001, type, info, out.data(), &size)) {
        return {false, win32::GetLastError(), {}};
    }
    // The second call stores the length it actually wrote in `size`, which may be below the
    // queried bound, so the vector is trimmed to it.
    out.resize(size);
    return {true, 0, out};
}

// The last argument 1 asks OpenSSL for the dotted numeric form and never a short name, so it
// compares directly with the case strings. Text longer than 127 characters would be cut to fit the
// buffer.
std::string oidText(const ASN1_OBJECT* object) {
    char text[128];
    OBJ_obj2txt(text, sizeof(text), object, 1);
    return text;
}

// Copies a blob's bytes. A zero-length blob gives an empty vector without reading `pbData`, which
// may then be null.
Bytes blob(const win32::DATA_BLOB& b) {
    return b.cbData == 0 ? Bytes() : Bytes(b.pbData, b.pbData + b.cbData);
}

class EncodeTest : public CertTest {};

// Each usage list goes through the encoder and is parsed back by OpenSSL. The test checks the OID
// count, each OID's text, that OpenSSL writes identical bytes back, and that both type spellings
// give the same encoding.
TEST_F(EncodeTest, EnhancedKeyUsageListsAsOpenSslReadsThem) {
    struct Case {
        const char* name;
        std::vector<const char*> oids;
    };
    // "large arcs" covers an arc of 18446744073709551615, the largest unsigned 64-bit value, and
    // "0.39", the highest second arc allowed under first arc 0.
    const Case cases[] = {
        {"two usages", {"1.3.6.1.5.5.7.3.1", "1.3.6.1.5.5.7.3.2"}},
        {"none", {}},
        {"large arcs", {"2.25.18446744073709551615", "1.2.840.113549.1.1.1", "0.39"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<char*> texts;
        // The usage structure takes non-const `char*` pointers, so the literals are cast to fit
        // it.
        for (const char* oid : c.oids) texts.push_back(const_cast<char*>(oid));
        // For "none" the count is 0, and `texts.data()` of the empty vector may be null.
        win32::CERT_ENHKEY_USAGE usage{static_cast<uint32_t>(texts.size()), texts.data()};
        Outcome out = encode(win32::szOID_ENHANCED_KEY_USAGE, &usage);
        ASSERT_TRUE(out.ok) << std::hex << out.error;
        const unsigned char* cursor = out.bytes.data();
        EXTENDED_KEY_USAGE* read =
            d2i_EXTENDED_KEY_USAGE(nullptr, &cursor, static_cast<long>(out.bytes.size()));
        ASSERT_NE(read, nullptr);
        // The cursor must stop exactly at the end, so no bytes follow the parsed value.
        EXPECT_EQ(cursor, out.bytes.data() + out.bytes.size());
        ASSERT_EQ(sk_ASN1_OBJECT_num(read), static_cast<int>(c.oids.size()));
        for (size_t i = 0; i < c.oids.size(); ++i)
            EXPECT_EQ(oidText(sk_ASN1_OBJECT_value(read, static_cast<int>(i))), c.oids[i]);
        // OpenSSL writes the same bytes back: the encoding is DER.
        unsigned char* again = nullptr;
        // With `again` null, OpenSSL allocates the output itself, which is why it is released with
        // OPENSSL_free.
        const int length = i2d_EXTENDED_KEY_USAGE(read, &again);
        EXPECT_EQ(Bytes(again, again + length), out.bytes);
        OPENSSL_free(again);
        EXTENDED_KEY_USAGE_free(read);
        // The numeric structure type encodes alike.
        EXPECT_EQ(encode(win32::X509_ENHANCED_KEY_USAGE, &usage).bytes, out.bytes);
    }
}

// A list whose second OID text is malformed must fail with CRYPT_E_OID_FORMAT. This holds both
// when a buffer is given and on a size query. The buffer must be left unwritten.
TEST_F(EncodeTest, UsageThatIsNoOidIsRefusedAndNothingIsWritten) {
    // Pieces of a comma-separated usage list keep their blanks, so " 1.3..." reaches the encoder as it is.
    const char* bad[] = {" 1.3.6.1.5.5.7.3.2",
                         "1.3.6.1.5.5.7.3.2 ",
                         "1..3",
                         "1.3.",
                         ".1.3",
                         "",
                         "abc",
                         "1",
                         "3.1",
                         "1.40",
                         "1.3.-6",
                         "1.3.6x",
                         "1.3.99999999999999999999",
                         "2.18446744073709551600"};
    // Each bad text follows a valid usage, so the failure comes from a later element. "1" has one
    // arc, "3.1" has a first arc above 2, "1.40" has a second arc above 39 under first arc 1, and
    // the long arc overflows 64 bits. "2.18446744073709551600" would need a combined first
    // subidentifier of 80 + 18446744073709551600, which is more than 18446744073709551615.
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        char* texts[] = {const_cast<char*>("1.3.6.1.5.5.7.3.1"), const_cast<char*>(text)};
        win32::CERT_ENHKEY_USAGE usage{2, texts};
        // A 64-byte buffer is offered, so the failure cannot be a short-buffer error. The fill
        // byte 0xAB shows whether anything was written.
        uint32_t size = 64;
        Bytes buffer(64, 0xAB);
        win32::SetLastError(0);
        EXPECT_FALSE(
            win32::CryptEncodeObject(0x10001, win32::szOID_ENHANCED_KEY_USAGE, &usage, buffer.data(), &size));
        EXPECT_EQ(win32::GetLastError(), win32::CRYPT_E_OID_FORMAT);
        EXPECT_EQ(buffer, Bytes(64, 0xAB));
        // A size query with no buffer must also check the OIDs and fail, instead of returning a
        // size.
        EXPECT_FALSE(
            win32::CryptEncodeObject(0x10001, win32::szOID_ENHANCED_KEY_USAGE, &usage, nullptr, &size));
        EXPECT_EQ(win32::GetLastError(), win32::CRYPT_E_OID_FORMAT);
    }
    // The error code must map to its system message text.
    EXPECT_EQ(win32::systemMessageText(win32::CRYPT_E_OID_FORMAT),
              "The object identifier is poorly formatted.");
}

// The key usage value is encoded as a DER BIT STRING of tag 0x03, a length, the unused-bit count
// and the bytes. For example, {0x86} with 1 unused bit gives 03 02 01 86: the bytes are kept as
// given, even a set bit in the unused position, and trailing zero bytes are not trimmed.
TEST_F(EncodeTest, KeyUsageIsTheBitStringAsGiven) {
    struct Case {
        const char* name;
        Bytes bits;
        uint32_t unused;
        Bytes expected;
    };
    const Case cases[] = {
        {"one byte, as the certificate manager passes it", {0xA0}, 0, {0x03, 0x02, 0x00, 0xA0}},
        {"trailing unused bits", {0x86}, 1, {0x03, 0x02, 0x01, 0x86}},
        {"two bytes", {0x80, 0x80}, 7, {0x03, 0x03, 0x07, 0x80, 0x80}},
        {"empty", {}, 0, {0x03, 0x01, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bits = c.bits;
        // An empty bit string is passed with a null data pointer and count 0, which encodes as 03
        // 01 00.
        win32::CRYPT_BIT_BLOB blob{static_cast<uint32_t>(bits.size()), bits.empty() ? nullptr : bits.data(),
                                   c.unused};
        Outcome out = encode(win32::szOID_KEY_USAGE, &blob);
        ASSERT_TRUE(out.ok);
        EXPECT_EQ(out.bytes, c.expected);
        EXPECT_EQ(encode(win32::X509_KEY_USAGE, &blob).bytes, c.expected);
        const unsigned char* cursor = out.bytes.data();
        ASN1_BIT_STRING* read = d2i_ASN1_BIT_STRING(nullptr, &cursor, static_cast<long>(out.bytes.size()));
        ASSERT_NE(read, nullptr);
        // Only the first data byte is compared, and only when there is one.
        if (!c.bits.empty()) {
            EXPECT_EQ(read->data[0], c.bits[0]);
        }
        ASN1_BIT_STRING_free(read);
    }
    // An unused-bit count must be at most 7. A count of 8 for a one-byte string is refused with
    // E_INVALIDARG.
    uint8_t byte = 0xA0;
    win32::CRYPT_BIT_BLOB tooMany{1, &byte, 8};
    Outcome out = encode(win32::szOID_KEY_USAGE, &tooMany);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.error, win32::E_INVALIDARG);
}

// One data byte needs 4 bytes: tag, length, unused count and the byte. A 3-byte buffer gets
// ERROR_MORE_DATA and the needed size back, and none of its bytes change.
TEST_F(EncodeTest, SizeRulesAndUnknownTypes) {
    uint8_t byte = 0xA0;
    win32::CRYPT_BIT_BLOB bits{1, &byte, 0};
    uint32_t size = 0;
    ASSERT_TRUE(win32::CryptEncodeObject(0x10001, win32::szOID_KEY_USAGE, &bits, nullptr, &size));
    EXPECT_EQ(size, 4u);
    Bytes buffer(3, 0xEE);
    size = 3;
    EXPECT_FALSE(win32::CryptEncodeObject(0x10001, win32::szOID_KEY_USAGE, &bits, buffer.data(), &size));
    EXPECT_EQ(win32::GetLastError(), win32::ERROR_MORE_DATA);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(buffer, Bytes(3, 0xEE));

    // An OID with no registered encoder fails with ERROR_FILE_NOT_FOUND. The encoding type
    // PKCS_7_ASN_ENCODING on its own is refused with E_INVALIDARG.
    EXPECT_FALSE(win32::CryptEncodeObject(0x10001, "1.2.3.4", &bits, nullptr, &size));
    EXPECT_EQ(win32::GetLastError(), win32::ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(
        win32::CryptEncodeObject(win32::PKCS_7_ASN_ENCODING, win32::szOID_KEY_USAGE, &bits, nullptr, &size));
    EXPECT_EQ(win32::GetLastError(), win32::E_INVALIDARG);
}

// Each malformed public key info must fail to encode with the listed error, and
// CertGetPublicKeyLength must report 0 for it.
TEST_F(EncodeTest, PublicKeyInfoRefusesMalformedParts) {
    // The key bytes are a small DER INTEGER. `notOneElement` is a complete NULL (05 00) followed
    // by a stray tag byte. Length 3 therefore covers more than one element, length 1 is a tag
    // without its length, and length 2 is a well-formed NULL, so the third case fails only because
    // of its 8 unused bits.
    uint8_t key[] = {0x02, 0x01, 0x05};
    uint8_t notOneElement[] = {0x05, 0x00, 0x05};
    char rsa[] = "1.2.840.113549.1.1.1";
    char bad[] = "1.2.840.113549.1.1.1.";
    struct Case {
        const char* name;
        char* oid;
        win32::DATA_BLOB parameters;
        uint32_t unused;
        uint32_t error;
    };
    const Case cases[] = {
        {"parameters that are not one element", rsa, {3, notOneElement}, 0, win32::E_INVALIDARG},
        {"parameters cut short", rsa, {1, notOneElement}, 0, win32::E_INVALIDARG},
        {"unused bits past a byte", rsa, {2, notOneElement}, 8, win32::E_INVALIDARG},
        {"malformed algorithm", bad, {0, nullptr}, 0, win32::CRYPT_E_OID_FORMAT},
        {"no algorithm", nullptr, {0, nullptr}, 0, win32::E_INVALIDARG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The info is built from the algorithm (OID and parameters) and the key bit string (size,
        // bytes and unused count).
        win32::CERT_PUBLIC_KEY_INFO info{{c.oid, c.parameters}, {sizeof(key), key, c.unused}};
        Outcome out = encode(win32::X509_PUBLIC_KEY_INFO, &info);
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(out.error, c.error);
        EXPECT_EQ(win32::CertGetPublicKeyLength(0x10001, &info), 0u);
    }
}

// ---- Requests
// ------------------------------------------------------------------------------------------------

struct ReqFree {
    // Deleter that lets unique_ptr release an OpenSSL request.
    void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};

// CryptDecodeObject of a request into a buffer of the size it asks for.
bool decodeRequest(const Bytes& der, Bytes& buffer, uint32_t* error = nullptr) {
    // Decodes `der` as a request to be signed, with a size query first and then a second call into
    // a buffer of the reported size. On failure, `*error` receives the last error when the caller
    // asked for it.
    uint32_t size = 0;
    win32::SetLastError(0);
    // The bytes live in a block of exactly their size, so a read past them is caught by the address
    // sanitizer.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[der.size() + (der.empty() ? 1 : 0)]);
    if (!der.empty()) std::memcpy(exact.get(), der.data(), der.size());
    bool ok = win32::CryptDecodeObject(0x10001, win32::X509_CERT_REQUEST_TO_BE_SIGNED, exact.get(),
                                       static_cast<uint32_t>(der.size()), 0, nullptr, &size);
    if (ok) {
        buffer.assign(size, 0);
        ok = win32::CryptDecodeObject(0x10001, win32::X509_CERT_REQUEST_TO_BE_SIGNED, exact.get(),
                                      static_cast<uint32_t>(der.size()), 0, buffer.data(), &size);
    }
    // `*error` is 0 whenever the decode succeeded.
    if (error != nullptr) *error = ok ? 0 : win32::GetLastError();
    return ok;
}

// Before each test, the `openssl` command makes a new request with a 2048-bit RSA key, a fixed
// subject and a subject alternative name. Its DER is kept in `der_` and is also parsed by OpenSSL
// as the reference.
class RequestDecodeTest : public CertTest {
  protected:
    void SetUp() override {
        // `-addext` puts the alternative name into an extension request attribute, which the
        // decode test later expects as the request's only attribute.
        ASSERT_EQ(openssl({"req", "-new", "-nodes", "-newkey", "rsa:2048", "-keyout", file("req.key"),
                           "-subj", "/C=US/O=Velmora/CN=req.example", "-addext",
                           "subjectAltName=DNS:req.example", "-outform", "DER", "-out", file("req.der")}),
                  0);
        der_ = readBytes(file("req.der"));
        const unsigned char* cursor = der_.data();
        request_.reset(d2i_X509_REQ(nullptr, &cursor, static_cast<long>(der_.size())));
        // An assertion failure in SetUp stops the test before its body runs.
        ASSERT_TRUE(request_);
    }
    Bytes der_;
    std::unique_ptr<X509_REQ, ReqFree> request_;
};

// The full signed request and its bare info part (the part under the signature) must decode to the
// same subject, key and attributes as OpenSSL reads them.
TEST_F(RequestDecodeTest, SignedAndBareRequestsGiveSubjectKeyAndAttributes) {
    unsigned char* info = nullptr;
    // `i2d_re_X509_REQ_tbs` re-encodes just the request info, which gives the bare form of the
    // same request.
    const int infoLength = i2d_re_X509_REQ_tbs(request_.get(), &info);
    ASSERT_GT(infoLength, 0);
    const Bytes bare(info, info + infoLength);
    OPENSSL_free(info);

    unsigned char* subject = nullptr;
    // The subject and public key DER from OpenSSL are the expected values for the decoded blobs.
    const int subjectLength = i2d_X509_NAME(X509_REQ_get_subject_name(request_.get()), &subject);
    const Bytes expectedSubject(subject, subject + subjectLength);
    OPENSSL_free(subject);
    unsigned char* key = nullptr;
    const int keyLength = i2d_PUBKEY(X509_REQ_get0_pubkey(request_.get()), &key);
    const Bytes expectedKey(key, key + keyLength);
    OPENSSL_free(key);

    for (const Bytes* input : {static_cast<const Bytes*>(&der_), &bare}) {
        SCOPED_TRACE(input == &der_ ? "signed" : "bare");
        Bytes buffer;
        ASSERT_TRUE(decodeRequest(*input, buffer));
        // The buffer starts with the decoded structure, and its pointers refer to data stored
        // later in the same buffer.
        const auto* decoded = reinterpret_cast<const win32::CERT_REQUEST_INFO*>(buffer.data());
        EXPECT_EQ(decoded->dwVersion, 0u);
        EXPECT_EQ(blob(decoded->Subject), expectedSubject);
        char text[200];
        // With CERT_X500_NAME_STR, the RDNs come out in encoded order, joined by ", ".
        win32::CertNameToStrA(1, &decoded->Subject, win32::CERT_X500_NAME_STR, text, sizeof(text));
        EXPECT_STREQ(text, "C=US, O=Velmora, CN=req.example");
        EXPECT_STREQ(decoded->SubjectPublicKeyInfo.Algorithm.pszObjId, "1.2.840.113549.1.1.1");
        // Re-encoding the decoded key info must reproduce OpenSSL's SubjectPublicKeyInfo byte for
        // byte.
        Outcome reencoded = encode(win32::X509_PUBLIC_KEY_INFO, &decoded->SubjectPublicKeyInfo);
        EXPECT_EQ(reencoded.bytes, expectedKey);
        EXPECT_EQ(win32::CertGetPublicKeyLength(0x10001, &decoded->SubjectPublicKeyInfo), 2048u);
        // The requested extensions are one attribute with one value, a SEQUENCE.
        ASSERT_EQ(decoded->cAttribute, 1u);
        EXPECT_STREQ(decoded->rgAttribute[0].pszObjId, "1.2.840.113549.1.9.14");
        ASSERT_EQ(decoded->rgAttribute[0].cValue, 1u);
        // 0x30 is the SEQUENCE tag.
        EXPECT_EQ(decoded->rgAttribute[0].rgValue[0].pbData[0], 0x30);
        // Every pointer lies inside the buffer.
        const uint8_t* begin = buffer.data();
        const uint8_t* end = begin + buffer.size();
        // Each decoded pointer must fall inside the caller's buffer, so the result uses no memory
        // outside it.
        for (const void* p : {static_cast<const void*>(decoded->Subject.pbData),
                              static_cast<const void*>(decoded->SubjectPublicKeyInfo.PublicKey.pbData),
                              static_cast<const void*>(decoded->rgAttribute[0].rgValue[0].pbData)}) {
            EXPECT_GE(static_cast<const uint8_t*>(p), begin);
            EXPECT_LT(static_cast<const uint8_t*>(p), end);
        }
    }

    // This decode uses encoding type 1 and reads straight from `der_`. A buffer one byte short
    // must fail with ERROR_MORE_DATA, report the full size, and stay untouched.
    uint32_t size = 0;
    ASSERT_TRUE(win32::CryptDecodeObject(1, win32::X509_CERT_REQUEST_TO_BE_SIGNED, der_.data(),
                                         static_cast<uint32_t>(der_.size()), 0, nullptr, &size));
    Bytes shortBuffer(size - 1, 0x5A);
    uint32_t shortSize = size - 1;
    EXPECT_FALSE(win32::CryptDecodeObject(1, win32::X509_CERT_REQUEST_TO_BE_SIGNED, der_.data(),
                                          static_cast<uint32_t>(der_.size()), 0, shortBuffer.data(),
                                          &shortSize));
    EXPECT_EQ(win32::GetLastError(), win32::ERROR_MORE_DATA);
    EXPECT_EQ(shortSize, size);
    EXPECT_EQ(shortBuffer, Bytes(size - 1, 0x5A));
}

// Every prefix of the request must fail with CRYPT_E_ASN1_BADTAG, starting with the empty one.
TEST_F(RequestDecodeTest, TruncatedGarbageAndOtherStructuresAreBadTags) {
    // Every proper prefix of the request.
    for (size_t length = 0; length < der_.size(); ++length) {
        Bytes buffer;
        uint32_t error = 0;
        ASSERT_FALSE(decodeRequest(Bytes(der_.begin(), der_.begin() + static_cast<std::ptrdiff_t>(length)),
                                   buffer, &error))
            << length;
        ASSERT_EQ(error, win32::CRYPT_E_ASN1_BADTAG) << length;
    }
    std::vector<std::pair<std::string, Bytes>> inputs;
    Bytes trailing = der_;
    trailing.push_back(0);
    inputs.emplace_back("a byte after the request", trailing);
    Bytes longer = der_;
    longer[1] = 0x83;  // the outer length claims three length bytes
    inputs.emplace_back("a length past the end", longer);
    // 0x80 is the indefinite-length form, which DER does not allow. It is closed by the 00 00 end
    // marker.
    inputs.emplace_back("indefinite length", Bytes{0x30, 0x80, 0x02, 0x01, 0x00, 0x00, 0x00});
    // Tag byte 0x1F starts the high-tag-number form, with continuation bytes after it.
    inputs.emplace_back("high tag number", Bytes{0x1F, 0x81, 0x01, 0x00});
    // A certificate is also a SEQUENCE, but its contents do not match a request and must be
    // refused.
    inputs.emplace_back("a certificate", makeCertificate("cert", "/CN=not a request").der);
    // The fixed seed 47 makes the garbage the same on every run. Lengths range from 0 to 299, and
    // even-numbered inputs start with the SEQUENCE tag 0x30 so that they get past the first tag
    // check.
    std::mt19937 random(47);
    for (int i = 0; i < 200; ++i) {
        Bytes garbage(random() % 300);
        for (auto& byte : garbage) byte = static_cast<uint8_t>(random());
        if (!garbage.empty() && i % 2 == 0) garbage[0] = 0x30;
        inputs.emplace_back("garbage " + std::to_string(i), garbage);
    }
    // Flipped bytes of a real request: whatever still parses must be a whole request.
    for (size_t at = 0; at < der_.size(); at += 7) {
        Bytes flipped = der_;
        flipped[at] ^= 0xFF;
        inputs.emplace_back("flipped " + std::to_string(at), flipped);
    }
    for (const auto& [name, bytes] : inputs) {
        SCOPED_TRACE(name);
        Bytes buffer;
        uint32_t error = 0;
        // Every failure must be a bad tag. Only flipped inputs are allowed to decode.
        if (!decodeRequest(bytes, buffer, &error)) {
            EXPECT_EQ(error, win32::CRYPT_E_ASN1_BADTAG);
        } else {
            // `rfind(prefix, 0) == 0` is a starts-with test.
            EXPECT_EQ(name.rfind("flipped", 0), 0u);  // only a flip inside a value can still parse
        }
    }
    // No decoder is registered for X509_PUBLIC_KEY_INFO, so decoding with it fails with
    // ERROR_FILE_NOT_FOUND, the same code as an unknown encode type.
    uint32_t size = 0;
    EXPECT_FALSE(win32::CryptDecodeObject(1, win32::X509_PUBLIC_KEY_INFO, der_.data(),
                                          static_cast<uint32_t>(der_.size()), 0, nullptr, &size));
    EXPECT_EQ(win32::GetLastError(), win32::ERROR_FILE_NOT_FOUND);
}

// ---- Usage getters and key lengths on certificates made by openssl
// -------------------------------------------

class UsageTest : public CertTest {
  protected:
    // Creates a context from the certificate's DER and records it so that TearDown releases it,
    // even when the test fails partway.
    win32::PCCERT_CONTEXT context(const Made& made) {
        auto* c =
            win32::CertCreateCertificateContext(1, made.der.data(), static_cast<uint32_t>(made.der.size()));
        contexts_.push_back(c);
        return c;
    }
    void TearDown() override {
        for (auto* c : contexts_) win32::CertFreeCertificateContext(c);
    }
    std::vector<win32::PCCERT_CONTEXT> contexts_;
};

TEST_F(UsageTest, IntendedAndEnhancedKeyUsage) {
    // digitalSignature is bit 0 and keyEncipherment is bit 2. Counting from the top bit of the
    // first byte, this gives 0x80 | 0x20 = 0xA0.
    const Made with =
        makeCertificate("with", "/CN=with", "rsa:1024", nullptr,
                        {"-addext", "keyUsage=digitalSignature,keyEncipherment,decipherOnly", "-addext",
                         "extendedKeyUsage=serverAuth,clientAuth,1.3.6.1.4.1.99999.7"});
    const Made without = makeCertificate("without", "/CN=without");
    win32::PCCERT_CONTEXT withContext = context(with), withoutContext = context(without);
    ASSERT_NE(withContext, nullptr);
    ASSERT_NE(withoutContext, nullptr);

    // decipherOnly is bit 8, the first bit of the second byte.
    uint8_t usage[3] = {0xEE, 0xEE, 0xEE};
    // With room for one byte, only the first byte is written and `usage[1]` keeps its 0xEE fill.
    ASSERT_TRUE(win32::CertGetIntendedKeyUsage(1, withContext->pCertInfo, usage, 1));
    EXPECT_EQ(usage[0], 0xA0);
    EXPECT_EQ(usage[1], 0xEE);
    // With three bytes, the second byte holds decipherOnly (0x80) and the third byte is filled
    // with zero.
    ASSERT_TRUE(win32::CertGetIntendedKeyUsage(1, withContext->pCertInfo, usage, 3));
    EXPECT_EQ(Bytes(usage, usage + 3), (Bytes{0xA0, 0x80, 0x00}));
    // A certificate without a key usage extension gives false and sets the last error to 0, which
    // tells "absent" apart from a decode error.
    win32::SetLastError(99);
    EXPECT_FALSE(win32::CertGetIntendedKeyUsage(1, withoutContext->pCertInfo, usage, 1));
    EXPECT_EQ(win32::GetLastError(), 0u);

    // A key usage value that is no bit string, or one cut short, is refused and nothing is written.
    win32::CERT_INFO forged = *withContext->pCertInfo;
    // The values are an OCTET STRING instead of a BIT STRING, a BIT STRING with one content byte
    // fewer than its length claims, and a one-byte BIT STRING that holds only an unused count of
    // 8.
    for (Bytes value : {Bytes{0x04, 0x02, 0x00, 0xA0}, Bytes{0x03, 0x02, 0x00}, Bytes{0x03, 0x01, 0x08}}) {
        win32::CERT_EXTENSION extension{
            const_cast<char*>("2.5.29.15"), false, {static_cast<uint32_t>(value.size()), value.data()}};
        forged.cExtension = 1;
        forged.rgExtension = &extension;
        uint8_t kept = 0x55;
        EXPECT_FALSE(win32::CertGetIntendedKeyUsage(1, &forged, &kept, 1));
        EXPECT_EQ(win32::GetLastError(), win32::CRYPT_E_ASN1_BADTAG);
        EXPECT_EQ(kept, 0x55);
    }

    uint32_t size = 0;
    // Size query with flag 0. The buffer that follows is sized from this answer.
    ASSERT_TRUE(win32::CertGetEnhancedKeyUsage(withContext, 0, nullptr, &size));
    Bytes buffer(size);
    // One byte short of the answer gives ERROR_MORE_DATA and the needed size.
    uint32_t shortSize = size - 1;
    EXPECT_FALSE(win32::CertGetEnhancedKeyUsage(
        withContext, 0, reinterpret_cast<win32::CERT_ENHKEY_USAGE*>(buffer.data()), &shortSize));
    EXPECT_EQ(win32::GetLastError(), win32::ERROR_MORE_DATA);
    EXPECT_EQ(shortSize, size);
    // With CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG, the list comes from the extension alone, with the
    // three OIDs in their encoded order.
    ASSERT_TRUE(win32::CertGetEnhancedKeyUsage(withContext, win32::CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG,
                                               reinterpret_cast<win32::CERT_ENHKEY_USAGE*>(buffer.data()),
                                               &size));
    const auto* list = reinterpret_cast<const win32::CERT_ENHKEY_USAGE*>(buffer.data());
    ASSERT_EQ(list->cUsageIdentifier, 3u);
    EXPECT_STREQ(list->rgpszUsageIdentifier[0], "1.3.6.1.5.5.7.3.1");
    EXPECT_STREQ(list->rgpszUsageIdentifier[1], "1.3.6.1.5.5.7.3.2");
    EXPECT_STREQ(list->rgpszUsageIdentifier[2], "1.3.6.1.4.1.99999.7");

    // The certificate without the extension gives CRYPT_E_NOT_FOUND. Asking for properties only on
    // the other certificate also gives CRYPT_E_NOT_FOUND, as this test sets no usage property on
    // it.
    EXPECT_FALSE(win32::CertGetEnhancedKeyUsage(withoutContext, 0, nullptr, &size));
    EXPECT_EQ(win32::GetLastError(), win32::CRYPT_E_NOT_FOUND);
    EXPECT_FALSE(win32::CertGetEnhancedKeyUsage(withContext, win32::CERT_FIND_PROP_ONLY_ENHKEY_USAGE_FLAG,
                                                nullptr, &size));
    EXPECT_EQ(win32::GetLastError(), win32::CRYPT_E_NOT_FOUND);
}

// The reported length is the RSA modulus size for RSA keys. For the default DSA and EC keys made
// here it is 1024 and 256 bits.
TEST_F(UsageTest, PublicKeyLengths) {
    struct Case {
        const char* keyType;
        uint32_t bits;
    };
    for (const Case& c :
         {Case{"rsa:1024", 1024}, Case{"rsa:2048", 2048}, Case{"dsa", 1024}, Case{"ec", 256}}) {
        SCOPED_TRACE(c.keyType);
        // The file name takes only the first letter of the key type, so both RSA cases use "key_r"
        // and the later one reuses it.
        const Made made = makeCertificate(std::string("key_") + c.keyType[0], "/CN=length", c.keyType);
        win32::PCCERT_CONTEXT cert = context(made);
        ASSERT_NE(cert, nullptr);
        EXPECT_EQ(win32::CertGetPublicKeyLength(1, &cert->pCertInfo->SubjectPublicKeyInfo), c.bits);
    }
}

}  // namespace
