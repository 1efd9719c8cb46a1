// Certificate contexts: the parsed fields against what OpenSSL reads from the same bytes, the hash
// properties against `openssl x509 -fingerprint`, the property calls' size rules, references, undecodable
// bytes, and the crypt32 module's exports.
#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <ctime>

#include "crypt_certs_fixture.h"
#include "platform/win32/sysinfo.h"

namespace {

using namespace certtest;

// Deleter so the certificate OpenSSL parses from the same bytes is freed at the end of each case.
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};

// Dotted numeric form of an object (the last argument 1 refuses short names), the form `pszObjId`
// holds; OpenSSL truncates text past 127 characters to fit the buffer.
std::string oid(const ASN1_OBJECT* object) {
    char text[128];
    OBJ_obj2txt(text, sizeof(text), object, 1);
    return text;
}

// A zero-length blob gives empty bytes without reading `pbData`, so a null pointer with zero
// length equals an empty expectation.
Bytes blob(const win32::DATA_BLOB& b) {
    return b.cbData == 0 ? Bytes() : Bytes(b.pbData, b.pbData + b.cbData);
}

// Joins the two 32-bit halves into one count of 100-nanosecond ticks.
uint64_t ticks(const win32::FILETIME& t) { return (uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime; }
// Puts an ASN.1 time on the FILETIME scale: UTC seconds since 1970 from `timegm`, plus the
// 11644473600 seconds from 1601 to 1970, times 10^7 ticks per second; so 1970-01-01 00:00:00 gives
// 116444736000000000.
uint64_t ticksOf(const ASN1_TIME* time) {
    struct tm parts {};
    ASN1_TIME_to_tm(time, &parts);
    return (static_cast<uint64_t>(timegm(&parts)) + 11644473600ULL) * 10000000ULL;
}

// "SHA1 Fingerprint=AB:CD:..." → bytes.
Bytes fingerprint(const std::string& line) {
    // Reads two hex digits every three characters after the '='; for "SHA1 Fingerprint=AB:CD\n" it
    // takes AB at index 17 and CD at 20, then stops because index 24 is past the end.
    Bytes out;
    const size_t at = line.find('=');
    for (size_t i = at + 1; i + 1 < line.size(); i += 3) {
        if (!std::isxdigit(static_cast<unsigned char>(line[i]))) break;
        out.push_back(static_cast<uint8_t>(std::stoi(line.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// DER of an algorithm's parameters, as the layer's `Parameters` blob carries them: absent
// parameters give empty bytes, while an explicit NULL gives its two-byte encoding.
Bytes algorithmParameters(const X509_ALGOR* algorithm) {
    const ASN1_OBJECT* object = nullptr;
    int type = 0;
    const void* value = nullptr;
    X509_ALGOR_get0(&object, &type, &value, algorithm);
    if (type == V_ASN1_UNDEF) return {};
    ASN1_TYPE* any = ASN1_TYPE_new();
    ASN1_TYPE_set1(any, type, value);
    unsigned char* der = nullptr;
    const int length = i2d_ASN1_TYPE(any, &der);
    Bytes out(der, der + length);
    OPENSSL_free(der);
    ASN1_TYPE_free(any);
    return out;
}

// The shared fixture, unchanged, under its own name for these tests.
class CertContextTest : public CertTest {};

TEST_F(CertContextTest, FieldsEqualWhatOpenSslReads) {
    const Made ca = makeCertificate("ca", "/CN=Test CA/O=Velmora", "rsa:2048", nullptr,
                                    {"-addext", "basicConstraints=critical,CA:TRUE"});
    // `issued` chooses signing by the CA, so the issuer differs from the subject; otherwise the
    // certificate is self-signed.
    struct Case {
        std::string name, subject, keyType, serial;
        std::vector<std::string> extra;
        bool issued;
    };
    const Case cases[] = {
        // A serial with its top bit set keeps its leading zero byte, as encoded.
        {"rsa",
         "/C=US/O=Example/CN=host.example",
         "rsa:1024",
         "0x80F1E2",
         {"-addext", "subjectAltName=DNS:a.example"},
         true},
        {"dsa", "/CN=dsa host", "dsa", "7", {}, false},
        {"ec",
         "/CN=ec host/OU=Unit",
         "ec",
         "0x0102",
         {"-addext", "keyUsage=critical,digitalSignature"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> extra = c.extra;
        // A fixed serial per case, so the serial's encoding and byte order are known in advance.
        extra.insert(extra.end(), {"-set_serial", c.serial});
        const Made made = makeCertificate(c.name, c.subject, c.keyType, c.issued ? &ca : nullptr, extra);
        ASSERT_FALSE(made.der.empty());
        // An exact-size copy, so ASan sees any read past the end.
        auto copy = std::make_unique<uint8_t[]>(made.der.size());
        std::memcpy(copy.get(), made.der.data(), made.der.size());
        win32::PCCERT_CONTEXT context =
            win32::CertCreateCertificateContext(0x10001, copy.get(), static_cast<uint32_t>(made.der.size()));
        ASSERT_NE(context, nullptr) << std::hex << win32::GetLastError();
        // The input buffer is freed before any field is read, so reading `pbCertEncoded` below
        // only works if the context keeps bytes of its own; ASan would report a read of the freed
        // copy.
        copy.reset();

        // `d2i_X509` advances the pointer it is given, so it gets a separate pointer and not
        // `made.der.data()` itself.
        const unsigned char* p = made.der.data();
        std::unique_ptr<X509, X509Free> x(d2i_X509(nullptr, &p, static_cast<long>(made.der.size())));
        ASSERT_TRUE(x);
        const win32::CERT_INFO* info = context->pCertInfo;
        EXPECT_EQ(context->dwCertEncodingType, 0x10001u);
        EXPECT_EQ(Bytes(context->pbCertEncoded, context->pbCertEncoded + context->cbCertEncoded), made.der);
        // A context made from bytes belongs to no store.
        EXPECT_EQ(context->hCertStore, nullptr);
        // Both sides count versions from zero, so a v3 certificate is 2 on each.
        EXPECT_EQ(info->dwVersion, static_cast<uint32_t>(X509_get_version(x.get())));

        // Serial: the DER content octets reversed.
        unsigned char* serialDer = nullptr;
        // `i2d` gives tag, length and content; skipping two bytes needs a one-byte length, which
        // these short serials have. For 0x80F1E2 the DER is 02 04 00 80 F1 E2, and reversed the
        // content is E2 F1 80 00, with the leading zero as the top byte.
        const int serialLength = i2d_ASN1_INTEGER(X509_get0_serialNumber(x.get()), &serialDer);
        Bytes expectedSerial(serialDer + 2, serialDer + serialLength);
        OPENSSL_free(serialDer);
        std::reverse(expectedSerial.begin(), expectedSerial.end());
        EXPECT_EQ(blob(info->SerialNumber), expectedSerial);

        const X509_ALGOR* signature = X509_get0_tbs_sigalg(x.get());
        const ASN1_OBJECT* signatureObject = nullptr;
        X509_ALGOR_get0(&signatureObject, nullptr, nullptr, signature);
        EXPECT_STREQ(info->SignatureAlgorithm.pszObjId, oid(signatureObject).c_str());
        EXPECT_EQ(blob(info->SignatureAlgorithm.Parameters), algorithmParameters(signature));

        unsigned char* nameDer = nullptr;
        // Each `i2d` call starts with a null pointer so OpenSSL allocates a fresh buffer; a
        // non-null one would be written into.
        int nameLength = i2d_X509_NAME(X509_get_subject_name(x.get()), &nameDer);
        EXPECT_EQ(blob(info->Subject), Bytes(nameDer, nameDer + nameLength));
        OPENSSL_free(nameDer);
        // Reset because `i2d` with a non-null pointer writes into that buffer, which has just been
        // freed.
        nameDer = nullptr;
        nameLength = i2d_X509_NAME(X509_get_issuer_name(x.get()), &nameDer);
        EXPECT_EQ(blob(info->Issuer), Bytes(nameDer, nameDer + nameLength));
        OPENSSL_free(nameDer);

        EXPECT_EQ(ticks(info->NotBefore), ticksOf(X509_get0_notBefore(x.get())));
        EXPECT_EQ(ticks(info->NotAfter), ticksOf(X509_get0_notAfter(x.get())));

        ASN1_OBJECT* keyObject = nullptr;
        const unsigned char* keyBits = nullptr;
        int keyLength = 0;
        X509_ALGOR* keyAlgorithm = nullptr;
        // `keyBits` is the bit string's content without its unused-bits count, so the blob must
        // hold the key bits alone and report zero unused bits.
        X509_PUBKEY_get0_param(&keyObject, &keyBits, &keyLength, &keyAlgorithm,
                               X509_get_X509_PUBKEY(x.get()));
        EXPECT_STREQ(info->SubjectPublicKeyInfo.Algorithm.pszObjId, oid(keyObject).c_str());
        EXPECT_EQ(blob(info->SubjectPublicKeyInfo.Algorithm.Parameters), algorithmParameters(keyAlgorithm));
        EXPECT_EQ(
            Bytes(info->SubjectPublicKeyInfo.PublicKey.pbData,
                  info->SubjectPublicKeyInfo.PublicKey.pbData + info->SubjectPublicKeyInfo.PublicKey.cbData),
            Bytes(keyBits, keyBits + keyLength));
        EXPECT_EQ(info->SubjectPublicKeyInfo.PublicKey.cUnusedBits, 0u);

        // An assertion, not an expectation: the loop below indexes both lists in step and must not
        // run past the shorter one.
        ASSERT_EQ(info->cExtension, static_cast<uint32_t>(X509_get_ext_count(x.get())));
        for (uint32_t i = 0; i < info->cExtension; ++i) {
            X509_EXTENSION* extension = X509_get_ext(x.get(), static_cast<int>(i));
            EXPECT_STREQ(info->rgExtension[i].pszObjId, oid(X509_EXTENSION_get_object(extension)).c_str());
            // `> 0` turns OpenSSL's integer flag into the bool that `fCritical` is compared with.
            EXPECT_EQ(info->rgExtension[i].fCritical, X509_EXTENSION_get_critical(extension) > 0);
            const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(extension);
            EXPECT_EQ(blob(info->rgExtension[i].Value), Bytes(value->data, value->data + value->length));
        }

        // Properties 3 and 4 against the openssl command.
        ASSERT_EQ(openssl({"x509", "-in", made.certPem, "-noout", "-fingerprint", "-sha1"}), 0);
        // The hash properties are digests of the whole DER, 20 bytes for SHA-1 and 16 for MD5, the
        // same bytes the fingerprint line prints.
        EXPECT_EQ(property(context, win32::CERT_SHA1_HASH_PROP_ID), fingerprint(output()));
        ASSERT_EQ(openssl({"x509", "-in", made.certPem, "-noout", "-fingerprint", "-md5"}), 0);
        EXPECT_EQ(property(context, win32::CERT_MD5_HASH_PROP_ID), fingerprint(output()));
        win32::CertFreeCertificateContext(context);
    }
}

TEST_F(CertContextTest, PropertiesFollowTheSizeRulesAndAreSharedByDuplicates) {
    const Made made = makeCertificate("leaf", "/CN=props");
    // Encoding type 1 alone is accepted here, as 0x10001 was in the test above.
    win32::PCCERT_CONTEXT context =
        win32::CertCreateCertificateContext(1, made.der.data(), static_cast<uint32_t>(made.der.size()));
    ASSERT_NE(context, nullptr);

    // Missing properties.
    for (uint32_t id : {win32::CERT_KEY_PROV_INFO_PROP_ID, win32::CERT_KEY_SPEC_PROP_ID,
                        win32::CERT_FRIENDLY_NAME_PROP_ID, 99u}) {
        // 77 is only a sentinel; for a missing property only the result and the error code are
        // checked.
        uint32_t size = 77;
        EXPECT_FALSE(win32::CertGetCertificateContextProperty(context, id, nullptr, &size)) << id;
        EXPECT_EQ(win32::GetLastError(), win32::CRYPT_E_NOT_FOUND) << id;
    }

    // Size query, short buffer, exact buffer for the SHA-1 hash.
    uint32_t size = 0;
    ASSERT_TRUE(
        win32::CertGetCertificateContextProperty(context, win32::CERT_SHA1_HASH_PROP_ID, nullptr, &size));
    EXPECT_EQ(size, 20u);
    uint8_t digest[20];
    // One byte short: the call fails with ERROR_MORE_DATA and writes back the size it needs.
    size = 19;
    EXPECT_FALSE(
        win32::CertGetCertificateContextProperty(context, win32::CERT_SHA1_HASH_PROP_ID, digest, &size));
    EXPECT_EQ(win32::GetLastError(), win32::ERROR_MORE_DATA);
    EXPECT_EQ(size, 20u);

    // The key link, and the key spec that comes with it.
    std::u16string container = u"my container", provider = wide(win32::MS_ENHANCED_PROV_A);
    // Positional fields: container, provider, provider type 1, flags, no provider parameters, key
    // spec 1.
    win32::CRYPT_KEY_PROV_INFO info{
        container.data(), provider.data(), 1, win32::CRYPT_MACHINE_KEYSET, 0, nullptr, 1};
    ASSERT_TRUE(
        win32::CertSetCertificateContextProperty(context, win32::CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
    win32::PCCERT_CONTEXT duplicate = win32::CertDuplicateCertificateContext(context);
    // Duplicating returns the same pointer with one more reference, so a property set through
    // either is read through both.
    EXPECT_EQ(duplicate, context);
    Link link;
    ASSERT_TRUE(keyLink(duplicate, link));
    EXPECT_EQ(link.container, "my container");
    EXPECT_EQ(link.provider, win32::MS_ENHANCED_PROV_A);
    EXPECT_EQ(link.type, 1u);
    EXPECT_EQ(link.flags, win32::CRYPT_MACHINE_KEYSET);
    EXPECT_EQ(link.spec, 1u);
    size = 0;
    ASSERT_TRUE(
        win32::CertGetCertificateContextProperty(context, win32::CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
    // The same short-buffer rule holds for the variable-length link structure as for the fixed
    // 20-byte hash.
    Bytes shortBuffer(size - 1);
    uint32_t shortSize = size - 1;
    EXPECT_FALSE(win32::CertGetCertificateContextProperty(context, win32::CERT_KEY_PROV_INFO_PROP_ID,
                                                          shortBuffer.data(), &shortSize));
    EXPECT_EQ(win32::GetLastError(), win32::ERROR_MORE_DATA);
    EXPECT_EQ(shortSize, size);
    Bytes spec = property(context, win32::CERT_KEY_SPEC_PROP_ID);
    ASSERT_EQ(spec.size(), 4u);
    // Setting the link also sets the key spec as a 4-byte value; its first byte holds the spec 1
    // on a little-endian machine.
    EXPECT_EQ(spec[0], 1);

    // Friendly name as UTF-16 with its NUL.
    std::u16string name = u"Velmora – host";
    // The size counts the terminating NUL: 14 UTF-16 units plus one, times 2, is 30 bytes. The en
    // dash checks that text outside ASCII is stored byte for byte.
    win32::CRYPT_DATA_BLOB nameBlob{static_cast<uint32_t>((name.size() + 1) * 2),
                                    reinterpret_cast<uint8_t*>(name.data())};
    ASSERT_TRUE(
        win32::CertSetCertificateContextProperty(context, win32::CERT_FRIENDLY_NAME_PROP_ID, 0, &nameBlob));
    Bytes stored = property(duplicate, win32::CERT_FRIENDLY_NAME_PROP_ID);
    EXPECT_EQ(stored, Bytes(nameBlob.pbData, nameBlob.pbData + nameBlob.cbData));

    // Null removes; the spec goes with the link.
    ASSERT_TRUE(
        win32::CertSetCertificateContextProperty(context, win32::CERT_KEY_PROV_INFO_PROP_ID, 0, nullptr));
    bool ok = true;
    // Removing the link with null also removes the key spec that came with it.
    property(context, win32::CERT_KEY_SPEC_PROP_ID, &ok);
    EXPECT_FALSE(ok);
    // An unknown id is refused on set with E_INVALIDARG; on get, id 99 was only not found.
    EXPECT_FALSE(win32::CertSetCertificateContextProperty(context, 1234, 0, &nameBlob));
    EXPECT_EQ(win32::GetLastError(), win32::E_INVALIDARG);

    // Two references: the first free leaves the context usable.
    EXPECT_TRUE(win32::CertFreeCertificateContext(duplicate));
    EXPECT_EQ(property(context, win32::CERT_FRIENDLY_NAME_PROP_ID), stored);
    EXPECT_TRUE(win32::CertFreeCertificateContext(context));
    // Freeing null still reports success.
    EXPECT_TRUE(win32::CertFreeCertificateContext(nullptr));
}

TEST_F(CertContextTest, UndecodableBytesAreRefused) {
    const Made made = makeCertificate("leaf", "/CN=bad input");
    std::vector<Bytes> inputs = {{0x00}, {0x30, 0x03, 0x02, 0x01, 0x01}, Bytes(100, 0xFF)};
    // The step grows with the cut, so every short prefix is tried and longer ones more sparsely: 1
    // to 8, then 10, 12, 14, 16, 19, 22.
    for (size_t cut = 1; cut < made.der.size(); cut += 1 + cut / 8)
        inputs.emplace_back(made.der.begin(), made.der.begin() + cut);
    // One extra byte after a whole certificate must also be refused, so the decoder must end
    // exactly at the buffer's end.
    Bytes trailing = made.der;
    trailing.push_back(0);
    inputs.push_back(trailing);
    Bytes badTag = made.der;
    // 0x31 (SET) replaces the outer SEQUENCE tag 0x30.
    badTag[0] = 0x31;
    inputs.push_back(badTag);
    for (const Bytes& input : inputs) {
        auto copy = std::make_unique<uint8_t[]>(input.size());
        std::memcpy(copy.get(), input.data(), input.size());
        // Cleared first, so a code left by an earlier call cannot pass the check.
        win32::SetLastError(0);
        EXPECT_EQ(win32::CertCreateCertificateContext(1, copy.get(), static_cast<uint32_t>(input.size())),
                  nullptr)
            << input.size();
        // Each kind of bad input gets this same error code.
        EXPECT_EQ(win32::GetLastError(), win32::CRYPT_E_ASN1_BADTAG) << input.size();
    }
    EXPECT_EQ(win32::CertCreateCertificateContext(1, nullptr, 0), nullptr);
    EXPECT_EQ(win32::GetLastError(), win32::CRYPT_E_ASN1_BADTAG);
    // The bytes are valid, so the refusal and E_INVALIDARG come from encoding type 2 alone.
    EXPECT_EQ(win32::CertCreateCertificateContext(2, made.der.data(), static_cast<uint32_t>(made.der.size())),
              nullptr);
    EXPECT_EQ(win32::GetLastError(), win32::E_INVALIDARG);
    char text[128];
    // The system message table must know the decoder's code, down to its exact text and the
    // trailing CRLF.
    ASSERT_GT(win32::FormatMessageA(win32::FORMAT_MESSAGE_FROM_SYSTEM, nullptr, win32::CRYPT_E_ASN1_BADTAG, 0,
                                    text, sizeof(text), nullptr),
              0u);
    EXPECT_STREQ(text, "ASN1 bad tag value met.\r\n");
}

TEST(Crypt32Module, ExportsTheCertificateCalls) {
    // The module is registered before the load, and the test expects `LoadLibraryA` to return a
    // handle for that name.
    win32::registerCrypt32Module();
    win32::HMODULE module = win32::LoadLibraryA("crypt32.dll");
    ASSERT_NE(module, nullptr);
    for (const char* name :
         {"CryptProtectData", "CryptUnprotectData", "CertNameToStrA", "CertStrToNameA", "CryptFindOIDInfo",
          "CertCreateCertificateContext", "CertDuplicateCertificateContext", "CertFreeCertificateContext",
          "CertGetCertificateContextProperty", "CertSetCertificateContextProperty", "CertOpenStore",
          "CertCloseStore", "CertFindCertificateInStore", "CertAddEncodedCertificateToStore",
          "CertAddCertificateContextToStore", "CertDeleteCertificateFromStore", "CertEnumSystemStore",
          "PFXImportCertStore", "PFXExportCertStore"}) {
        EXPECT_NE(win32::GetProcAddress(module, name), nullptr) << name;
    }
    // The exported address is the very function the other tests call directly.
    EXPECT_EQ(reinterpret_cast<void*>(win32::GetProcAddress(module, "CertOpenStore")),
              reinterpret_cast<void*>(&win32::CertOpenStore));
    win32::FreeLibrary(module);
}

}  // namespace
