// CertNameToStrA and CertStrToNameA: one table of names checked against OpenSSL's reading of our encodings,
// names that `openssl req` encodes, malformed texts and blobs, and the size paths of both calls.
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "platform/win32/crypt.h"
#include "platform/win32/errors.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Both encoding flags together. SizeQueryAndMoreData and ShortBufferGetsTheTextCutWithItsNul also
// pass X509_ASN_ENCODING alone and expect the same results. PKCS_7_ASN_ENCODING alone is refused
// by both calls.
constexpr uint32_t kEncoding = win32::X509_ASN_ENCODING | win32::PKCS_7_ASN_ENCODING;
constexpr uint32_t kX500 = win32::CERT_X500_NAME_STR;
// With CERT_NAME_STR_NO_PLUS_FLAG, writing puts ", " between the attributes of a multi-valued RDN
// instead of " + ". Parsing then takes an unquoted + as part of the value.
constexpr uint32_t kX500NoPlus = win32::CERT_X500_NAME_STR | win32::CERT_NAME_STR_NO_PLUS_FLAG;
// Used here as a parse type, as the store search uses it. As a writing type for CertNameToStrA it
// is refused and gives "" (see the end of UndecodableNamesGiveTheEmptyText).
constexpr uint32_t kOid = win32::CERT_OID_NAME_STR;

// Dotted forms, because readWithOpenSsl asks OBJ_obj2txt for numbers only, so expected Attr values
// must be dotted too.
constexpr const char* kEmail = "1.2.840.113549.1.9.1";
constexpr const char* kDc = "0.9.2342.19200300.100.1.25";
// OpenSSL tag numbers as returned by ASN1_STRING_type, which Attr::type is compared against.
constexpr int kPrintable = V_ASN1_PRINTABLESTRING;
constexpr int kUtf8 = V_ASN1_UTF8STRING;
constexpr int kIa5 = V_ASN1_IA5STRING;

// One attribute as OpenSSL reads it from the encoding: the RDN it belongs to (counted from 0), its dotted
// OID, its string type and its value bytes.
struct Attr {
    // Taken from X509_NAME_ENTRY_set, so all attributes of one multi-valued RDN share the same
    // number.
    int rdn;
    std::string oid;
    int type;
    std::string value;
    // The defaulted equality lets EXPECT_EQ compare whole vectors of Attr, and the printer below
    // lets gtest show them on failure.
    bool operator==(const Attr&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Attr& a) {
    return out << "{rdn " << a.rdn << ", " << a.oid << ", type " << a.type << ", \"" << a.value << "\"}";
}

// Encodes with CertStrToNameA, asking for the size first as the callers do.
Bytes encode(const std::string& text, uint32_t type) {
    uint32_t size = 0;
    const char* error = nullptr;
    // First call has a null output, so only the size is filled in. On failure the error pointer,
    // if set, gives the offset of the offending character.
    if (!win32::CertStrToNameA(kEncoding, text.c_str(), type, nullptr, nullptr, &size, &error)) {
        ADD_FAILURE() << "size query failed for \"" << text << "\": 0x" << std::hex << win32::GetLastError()
                      << " at offset " << std::dec << (error ? error - text.c_str() : -1);
        // An empty result makes the caller's checks fail too, for example readWithOpenSsl's parse
        // of zero bytes.
        return {};
    }
    Bytes der(size);
    // The second call gets exactly the size the first reported and must report the same count
    // back.
    uint32_t written = size;
    EXPECT_TRUE(win32::CertStrToNameA(kEncoding, text.c_str(), type, nullptr, der.data(), &written, &error));
    EXPECT_EQ(written, size);
    return der;
}

// Text of an encoded name; the blob is copied into a buffer of exactly its size so that ASan sees any read
// past its end. Checks that the return value counts the text and its NUL.
std::string text(const Bytes& der, uint32_t type) {
    std::unique_ptr<uint8_t[]> exact(new uint8_t[der.size()]);
    // memcpy is skipped for an empty blob, and the blob then gets a null pointer with size 0, the
    // case UndecodableNamesGiveTheEmptyText expects to give "".
    if (!der.empty()) std::memcpy(exact.get(), der.data(), der.size());
    win32::CERT_NAME_BLOB blob{static_cast<uint32_t>(der.size()), der.empty() ? nullptr : exact.get()};
    // A null buffer with size 0 asks only for the needed count, NUL included.
    const uint32_t needed = win32::CertNameToStrA(kEncoding, &blob, type, nullptr, 0);
    // The buffer is prefilled with 'x' so that the strlen check below depends on where the call
    // put its NUL. 2000 bytes exceeds every text these tests write.
    std::vector<char> buffer(2000, 'x');
    const uint32_t written = win32::CertNameToStrA(kEncoding, &blob, type, buffer.data(), 2000);
    EXPECT_EQ(written, needed);
    // For example, "CN=Ab" must come back as 6: five characters plus the NUL.
    EXPECT_EQ(written, std::strlen(buffer.data()) + 1);
    return buffer.data();
}

// The attributes of a DER name as OpenSSL reads them.
std::vector<Attr> readWithOpenSsl(const Bytes& der) {
    const unsigned char* p = der.data();
    // d2i advances p past what it parsed.
    X509_NAME* name = d2i_X509_NAME(nullptr, &p, static_cast<long>(der.size()));
    EXPECT_NE(name, nullptr);
    if (name == nullptr) return {};
    // p must end exactly at the end of the blob, so trailing bytes in our encoding fail here.
    EXPECT_EQ(p, der.data() + der.size());
    std::vector<Attr> attrs;
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        char oid[128];
        OBJ_obj2txt(oid, sizeof(oid), X509_NAME_ENTRY_get_object(entry), 1);
        const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
        // Value bytes are taken raw, without conversion, so the string type and the bytes are both
        // checked exactly as encoded.
        attrs.push_back({X509_NAME_ENTRY_set(entry), oid, ASN1_STRING_type(value),
                         std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                                     static_cast<size_t>(ASN1_STRING_length(value)))});
    }
    X509_NAME_free(name);
    return attrs;
}

// Turns pairs of hex digits into bytes. An odd trailing digit is ignored because of the i + 1
// bound, and a non-hex pair makes std::stoi throw.
Bytes hex(const std::string& digits) {
    Bytes out;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(std::stoi(digits.substr(i, 2), nullptr, 16));
    return out;
}

// One row of the round-trip table: text in, the attributes OpenSSL must see, and the texts both
// writing modes must produce.
struct NameCase {
    const char* name;
    std::string input;
    // Type flags passed to CertStrToNameA when encoding `input`.
    uint32_t parseType;
    std::vector<Attr> attrs;      // in encoded order
    std::string text;             // CERT_X500_NAME_STR
    std::string noPlusText = {};  // with CERT_NAME_STR_NO_PLUS_FLAG; empty: the same as `text`
};

const NameCase kNames[] = {
    {"the collector's own subject",
     "C=US,O=,OU=Velmora,CN=host.example",
     kX500,
     {{0, "2.5.4.6", kPrintable, "US"},
      {1, "2.5.4.10", kPrintable, ""},
      {2, "2.5.4.11", kPrintable, "Velmora"},
      {3, "2.5.4.3", kPrintable, "host.example"}},
     "C=US, O=, OU=Velmora, CN=host.example"},
    {"every key, in any case, and ST read as S",
     "cn=c, L=l, o=o, OU=ou, C=DE, S=s, st=st, STREET=Main St 1, T=t, G=g, I=i, SN=sn",
     kX500,
     {{0, "2.5.4.3", kPrintable, "c"},
      {1, "2.5.4.7", kPrintable, "l"},
      {2, "2.5.4.10", kPrintable, "o"},
      {3, "2.5.4.11", kPrintable, "ou"},
      {4, "2.5.4.6", kPrintable, "DE"},
      {5, "2.5.4.8", kPrintable, "s"},
      {6, "2.5.4.8", kPrintable, "st"},
      {7, "2.5.4.9", kPrintable, "Main St 1"},
      {8, "2.5.4.12", kPrintable, "t"},
      {9, "2.5.4.42", kPrintable, "g"},
      {10, "2.5.4.43", kPrintable, "i"},
      {11, "2.5.4.4", kPrintable, "sn"}},
     "CN=c, L=l, O=o, OU=ou, C=DE, S=s, S=st, STREET=Main St 1, T=t, G=g, I=i, SN=sn"},
    {"quotes doubled inside a quoted value",
     R"(CN="say ""hi""", O="""")",
     kX500,
     {{0, "2.5.4.3", kUtf8, R"(say "hi")"}, {1, "2.5.4.10", kUtf8, R"(")"}},
     R"(CN="say ""hi""", O="""")"},
    {"commas, equals, angle brackets, hash and semicolon are quoted",
     R"(O="Example, Inc.", CN="a=b", OU="<x>", L="#1", STREET="semi;colon")",
     kX500,
     {{0, "2.5.4.10", kPrintable, "Example, Inc."},
      {1, "2.5.4.3", kPrintable, "a=b"},
      {2, "2.5.4.11", kUtf8, "<x>"},
      {3, "2.5.4.7", kUtf8, "#1"},
      {4, "2.5.4.9", kUtf8, "semi;colon"}},
     R"(O="Example, Inc.", CN="a=b", OU="<x>", L="#1", STREET="semi;colon")"},
    {"a quoted + is part of the value",
     R"(CN="a+b", O=x)",
     kX500,
     {{0, "2.5.4.3", kPrintable, "a+b"}, {1, "2.5.4.10", kPrintable, "x"}},
     R"(CN="a+b", O=x)"},
    {"with CERT_NAME_STR_NO_PLUS_FLAG an unquoted + is part of the value",
     "CN=a+b, O=x",
     kX500NoPlus,
     {{0, "2.5.4.3", kPrintable, "a+b"}, {1, "2.5.4.10", kPrintable, "x"}},
     R"(CN="a+b", O=x)"},
    {"leading and trailing blanks kept in quotes, dropped around unquoted values",
     "  CN = \" padded \" ;O=  trimmed value  , OU=\"tail \"",
     kX500,
     {{0, "2.5.4.3", kPrintable, " padded "},
      {1, "2.5.4.10", kPrintable, "trimmed value"},
      {2, "2.5.4.11", kPrintable, "tail "}},
     R"(CN=" padded ", O=trimmed value, OU="tail ")"},
    {"a line break is quoted",
     "CN=\"line one\nline two\", O=\"\r\"",
     kX500,
     {{0, "2.5.4.3", kUtf8, "line one\nline two"}, {1, "2.5.4.10", kUtf8, "\r"}},
     "CN=\"line one\nline two\", O=\"\r\""},
    {"non-ASCII UTF-8 and characters outside PrintableString",
     "CN=Jürgen Müller, L=Zürich, O=日本, OU=a_b, T=x@y",
     kX500,
     {{0, "2.5.4.3", kUtf8, "Jürgen Müller"},
      {1, "2.5.4.7", kUtf8, "Zürich"},
      {2, "2.5.4.10", kUtf8, "日本"},
      {3, "2.5.4.11", kUtf8, "a_b"},
      {4, "2.5.4.12", kUtf8, "x@y"}},
     "CN=Jürgen Müller, L=Zürich, O=日本, OU=a_b, T=x@y"},
    {"E and DC as IA5String, UTF8String beyond ASCII",
     "E=admin@example.com, DC=example, DC=com, E=jörg@example.com",
     kX500,
     {{0, kEmail, kIa5, "admin@example.com"},
      {1, kDc, kIa5, "example"},
      {2, kDc, kIa5, "com"},
      {3, kEmail, kUtf8, "jörg@example.com"}},
     "E=admin@example.com, DC=example, DC=com, E=jörg@example.com"},
    {"OID. prefix and bare dotted OIDs with keys",
     "OID.2.5.4.3=server, 2.5.4.10=Org, oid.2.5.4.11=Unit",
     kX500,
     {{0, "2.5.4.3", kPrintable, "server"},
      {1, "2.5.4.10", kPrintable, "Org"},
      {2, "2.5.4.11", kPrintable, "Unit"}},
     "CN=server, O=Org, OU=Unit"},
    {"dotted OIDs without a key are written as such",
     "2.5.4.5=1234, OID.1.3.6.1.4.1.311.60.2.1.3=DE, CN=x",
     kOid,
     {{0, "2.5.4.5", kPrintable, "1234"},
      {1, "1.3.6.1.4.1.311.60.2.1.3", kPrintable, "DE"},
      {2, "2.5.4.3", kPrintable, "x"}},
     "2.5.4.5=1234, 1.3.6.1.4.1.311.60.2.1.3=DE, CN=x"},
    {"multi-valued RDN",
     "CN=host + O=Example, C=US",
     kX500,
     {{0, "2.5.4.3", kPrintable, "host"},
      {0, "2.5.4.10", kPrintable, "Example"},
      {1, "2.5.4.6", kPrintable, "US"}},
     "CN=host + O=Example, C=US",
     "CN=host, O=Example, C=US"},
    {"multi-valued RDN in DER order (shorter entry first)",
     "C=US, CN=longer-host+O=Ex",
     kX500,
     {{0, "2.5.4.6", kPrintable, "US"},
      {1, "2.5.4.10", kPrintable, "Ex"},
      {1, "2.5.4.3", kPrintable, "longer-host"}},
     "C=US, O=Ex + CN=longer-host",
     "C=US, O=Ex, CN=longer-host"},
    {"the empty name", "", kX500, {}, ""},
    {"blanks only", " \t ", kOid, {}, ""},
};

// Each row goes text to DER to OpenSSL's attributes, then DER to both text forms, then each text
// through another encode and write, which must return it unchanged.
TEST(CryptNames, NameTable) {
    for (const NameCase& c : kNames) {
        SCOPED_TRACE(c.name);
        // A failed encode gives an empty blob, which the attribute check then reports under this
        // row's trace.
        const Bytes der = encode(c.input, c.parseType);
        EXPECT_EQ(readWithOpenSsl(der), c.attrs);

        const std::string written = text(der, kX500);
        EXPECT_EQ(written, c.text);
        // An empty noPlusText means the flag changes nothing for the row, which holds whenever no
        // RDN has more than one attribute.
        const std::string noPlus = c.noPlusText.empty() ? c.text : c.noPlusText;
        EXPECT_EQ(text(der, kX500NoPlus), noPlus);

        // Selection compares subject texts exactly: what was written must come back the same, both as
        // CertMgr's encodeX500Name reads it and as the store search (CERT_OID_NAME_STR) does.
        EXPECT_EQ(text(encode(written, kX500), kX500), written);
        // The no-plus text separates a multi-valued RDN's attributes with commas, so parsing it
        // makes separate RDNs. Writing those with the flag gives the same commas back, for example
        // "CN=host, O=Example, C=US".
        EXPECT_EQ(text(encode(noPlus, kOid), kX500NoPlus), noPlus);
    }
}

// The attributes of a name as (RDN, OID, value in UTF-8), each RDN's attributes sorted: what a name says,
// whatever string types and DER order it was written with.
std::vector<std::tuple<int, std::string, std::string>> contentOf(const Bytes& der) {
    // Unlike readWithOpenSsl, this ignores string type and converts values to UTF-8, so a
    // BMPString and a UTF8String with the same characters compare equal.
    const unsigned char* p = der.data();
    X509_NAME* name = d2i_X509_NAME(nullptr, &p, static_cast<long>(der.size()));
    EXPECT_NE(name, nullptr);
    if (name == nullptr) return {};
    std::vector<std::tuple<int, std::string, std::string>> content;
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        char oid[128];
        OBJ_obj2txt(oid, sizeof(oid), X509_NAME_ENTRY_get_object(entry), 1);
        unsigned char* utf8 = nullptr;
        // ASN1_STRING_to_UTF8 allocates the converted copy and returns its length, or a negative
        // value on failure.
        const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
        EXPECT_GE(length, 0);
        content.emplace_back(
            X509_NAME_ENTRY_set(entry), oid,
            std::string(reinterpret_cast<char*>(utf8), static_cast<size_t>(std::max(length, 0))));
        OPENSSL_free(utf8);
    }
    X509_NAME_free(name);
    // Tuples sort by RDN number first, so RDN order stays fixed and only the attributes inside
    // each RDN get reordered. That is the order DER set sorting is free to change.
    std::sort(content.begin(), content.end());
    return content;
}

// Names built by OpenSSL from random values full of the characters that need quoting, in string types we
// never write (BMPString among them), with multi-valued RDNs: every text written reads back to a name with
// the same content and the same text.
TEST(CryptNames, EveryWrittenTextReadsBackToTheSameText) {
    // Every character that forces quoting, the blanks and line breaks that quoting must keep, and
    // multi-byte UTF-8 characters.
    const std::vector<std::string> pieces = {"a", "Z",  "0",  " ",  ",", "+",  "=", "\"", "<", ">", "#",
                                             ";", "\r", "\n", "\t", "ü", "日", "'", "-",  "_", "@", "."};
    // The last OID has no key, so it must be written and read back in dotted form.
    const char* oids[] = {"2.5.4.3", "2.5.4.10", "2.5.4.11", kEmail, kDc, "2.5.4.5", "1.3.6.1.4.1.99999.7"};
    const int types[] = {kUtf8, V_ASN1_BMPSTRING, kPrintable, kIa5};
    // A fixed seed makes every run build the same 400 names, so a failure repeats.
    std::mt19937 random(41);
    // Uniform over [0, n - 1]; n must not be 0.
    auto pick = [&random](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random); };

    for (int round = 0; round < 400; ++round) {
        X509_NAME* name = X509_NAME_new();
        const size_t rdns = 1 + pick(4);
        for (size_t r = 0; r < rdns; ++r) {
            // About one RDN in three gets two or three attributes; the rest get one.
            const size_t attributes = pick(3) == 0 ? 2 + pick(2) : 1;
            for (size_t a = 0; a < attributes; ++a) {
                std::string value;
                // Between zero and six pieces, so empty values are covered too.
                for (size_t n = pick(7); n > 0; --n) value += pieces[pick(pieces.size())];
                ASN1_STRING* string = nullptr;
                const int type = types[pick(std::size(types))];
                // For PrintableString and IA5String, UTF8String is also allowed in the mask, so a
                // value with characters outside the narrower type gets a wider type instead of
                // failing the copy.
                const unsigned long mask = type == kUtf8              ? B_ASN1_UTF8STRING
                                           : type == V_ASN1_BMPSTRING ? B_ASN1_BMPSTRING
                                           : type == kPrintable ? B_ASN1_PRINTABLESTRING | B_ASN1_UTF8STRING
                                                                : B_ASN1_IA5STRING | B_ASN1_UTF8STRING;
                // ASN1_mbstring_copy returns the chosen type tag, or -1 when no type in the mask
                // fits.
                ASSERT_GT(ASN1_mbstring_copy(&string, reinterpret_cast<const unsigned char*>(value.data()),
                                             static_cast<int>(value.size()), MBSTRING_UTF8, mask),
                          0);
                // The 1 makes OBJ_txt2obj accept only numeric text, as every entry in `oids` is.
                ASN1_OBJECT* object = OBJ_txt2obj(oids[pick(std::size(oids))], 1);
                // Location -1 appends. Set 0 starts a new RDN for the first attribute, and set -1
                // adds each later one to that same RDN.
                ASSERT_EQ(X509_NAME_add_entry_by_OBJ(name, object, ASN1_STRING_type(string),
                                                     ASN1_STRING_get0_data(string),
                                                     ASN1_STRING_length(string), -1, a == 0 ? 0 : -1),
                          1);
                ASN1_OBJECT_free(object);
                ASN1_STRING_free(string);
            }
        }
        // A null output pointer makes i2d return only the length. The second call writes and
        // advances `out`.
        const int size = i2d_X509_NAME(name, nullptr);
        Bytes der(static_cast<size_t>(size));
        unsigned char* out = der.data();
        i2d_X509_NAME(name, &out);
        X509_NAME_free(name);

        // The text is traced so that a failing round shows the name that caused it.
        const std::string written = text(der, kX500);
        SCOPED_TRACE(written);
        const Bytes again = encode(written, kX500);
        // Content is compared rather than bytes, because re-encoding never writes BMPString and
        // may choose other types.
        EXPECT_EQ(contentOf(again), contentOf(der));
        // The text of the re-encoded name must match the first text exactly, which selection by
        // subject text depends on.
        EXPECT_EQ(text(again, kX500), written);
        const std::string noPlus = text(der, kX500NoPlus);
        // The no-plus text must also survive the parse that the store search uses.
        EXPECT_EQ(text(encode(noPlus, kOid), kX500NoPlus), noPlus);
    }
}

// Names that OpenSSL itself encodes (UTF8String by default) read as the texts we expect.
TEST(CryptNames, NamesEncodedByOpenSsl) {
    struct Case {
        std::string subject;
        bool multiValued;
        std::string text;
        std::string noPlusText;
    };
    // Subjects use the slash syntax of `openssl req -subj`, where + joins attributes only with
    // -multivalue-rdn and \+ is a literal plus. The expected texts show serialNumber written as
    // its dotted OID, which has no key, and emailAddress written as E.
    const Case cases[] = {
        {"/C=US/O=Example, Inc./OU=Velmora/CN=host.example", false,
         R"(C=US, O="Example, Inc.", OU=Velmora, CN=host.example)", ""},
        {"/CN=Jürgen/emailAddress=a@b.example/DC=example/DC=com", false,
         "CN=Jürgen, E=a@b.example, DC=example, DC=com", ""},
        {"/CN=host+O=Example/C=US", true, "CN=host + O=Example, C=US", "CN=host, O=Example, C=US"},
        {"/serialNumber=1234/ST=Bavaria/L=Munich/street=Main St 1", false,
         "2.5.4.5=1234, S=Bavaria, L=Munich, STREET=Main St 1", ""},
        {"/CN=say \"hi\"/O= padded /OU=a\\+b", false, R"(CN="say ""hi""", O=" padded ", OU="a+b")", ""},
        {"/title=Dr/GN=Ada/initials=AL/SN=Lovelace", false, "T=Dr, G=Ada, I=AL, SN=Lovelace", ""},
    };
    // All cases reuse the same file names in one directory, and each run of openssl overwrites
    // them.
    velmora_test::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.subject);
        // A throwaway P-256 key and a one-day self-signed certificate. Only its subject name is
        // used. -utf8 makes openssl read the subject as UTF-8.
        std::vector<std::string> args = {"/usr/bin/openssl",
                                         "req",
                                         "-x509",
                                         "-new",
                                         "-newkey",
                                         "ec",
                                         "-pkeyopt",
                                         "ec_paramgen_curve:prime256v1",
                                         "-nodes",
                                         "-keyout",
                                         dir.file("key.pem"),
                                         "-days",
                                         "1",
                                         "-utf8",
                                         "-subj",
                                         c.subject,
                                         "-outform",
                                         "DER",
                                         "-out",
                                         dir.file("cert.der")};
        if (c.multiValued) args.push_back("-multivalue-rdn");
        const pid_t pid = velmora_test::spawn(args, {}, dir.file("out.txt"), dir.file("err.txt"));
        ASSERT_GT(pid, 0);
        // A nonzero exit means openssl refused the subject. Its messages are in err.txt.
        ASSERT_EQ(velmora_test::waitExit(pid), 0);

        std::ifstream file(dir.file("cert.der"), std::ios::binary);
        // Reads the whole certificate into memory, since d2i_X509 needs it contiguous.
        const Bytes certificate((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        const unsigned char* p = certificate.data();
        X509* x509 = d2i_X509(nullptr, &p, static_cast<long>(certificate.size()));
        ASSERT_NE(x509, nullptr);
        const unsigned char* nameDer = nullptr;
        size_t nameSize = 0;
        // X509_NAME_get0_der gives the subject's DER still owned by the certificate, so it is
        // copied before X509_free.
        ASSERT_EQ(X509_NAME_get0_der(X509_get_subject_name(x509), &nameDer, &nameSize), 1);
        const Bytes der(nameDer, nameDer + nameSize);
        X509_free(x509);

        EXPECT_EQ(text(der, kX500), c.text);
        const std::string noPlus = c.noPlusText.empty() ? c.text : c.noPlusText;
        EXPECT_EQ(text(der, kX500NoPlus), noPlus);
        // Only the no-plus text is re-parsed here, under the store search's parse flags.
        EXPECT_EQ(text(encode(noPlus, kOid), kX500NoPlus), noPlus);
    }
}

// String types we never write still read: BMPString and T61String (taken as Latin-1).
TEST(CryptNames, ReadsOtherStringTypes) {
    // These blobs are written by hand because encode never produces these string types.
    EXPECT_EQ(text(hex("300f310d300b06035504031e0400410062"), kX500), "CN=Ab");
    EXPECT_EQ(text(hex("300e310c300a06035504031403e97465"), kX500), "CN=éte");
}

TEST(CryptNames, MalformedTextsAreRefusedAtTheOffendingCharacter) {
    // errorAt is the offset the error pointer must point to. Reading the rows: at the end of the
    // text when an = is missing ("CN" gives 2), at the first character of a bad key or OID, at the
    // opening quote of an unterminated value, and at the first byte of a bad UTF-8 sequence
    // ("CN=caf\xc3" gives 6).
    struct Case {
        const char* name;
        std::string text;
        uint32_t type;
        size_t errorAt;
    };
    // The two "CN=\"a\"+b" rows differ: without the flag, + joins an attribute "b" that ends
    // without =, so 8 is the end of the text. With the flag, + itself is the stray text after the
    // closing quote, at 6.
    const Case cases[] = {
        {"key without =", "CN", kX500, 2},
        {"last key without =", "CN=a, O", kX500, 7},
        {"blank inside a key", "CN x=y", kX500, 3},
        {"unknown key", "FOO=bar", kX500, 0},
        {"unknown later key", "CN=a, XX=b", kX500, 6},
        {"empty key", "=value", kX500, 0},
        {"empty RDN", "CN=a,,O=b", kX500, 5},
        {"trailing separator", "CN=a, ", kX500, 6},
        {"not a key character", "CN=a, @=b", kX500, 6},
        {"unterminated quote", "CN=\"unterminated", kX500, 3},
        {"unterminated after a doubled quote", "O=x, CN=\"a\"\"", kOid, 8},
        {"text after the closing quote", "CN=\"a\"b", kX500, 6},
        {"+ starts an attribute without =", "CN=a+b", kX500, 6},
        {"+ after a quote joins an attribute without =", "CN=\"a\"+b", kX500, 8},
        {"+ after a quote with the flag", "CN=\"a\"+b", kX500NoPlus, 6},
        {"empty OID after OID.", "OID.=x", kX500, 0},
        {"OID. with a key", "OID.CN=x", kX500, 0},
        {"OID with an empty arc", "2.5..4=x", kX500, 0},
        {"OID with a trailing dot", "OID.2.5.4.3.=x", kX500, 0},
        {"OID of one arc", "2=x", kX500, 0},
        {"OID with a first arc above 2", "3.1=x", kX500, 0},
        {"OID with a second arc above 39", "CN=a, 1.40=x", kX500, 6},
        {"OID with a leading zero", "2.5.4.03=x", kX500, 0},
        {"byte that is not UTF-8", "CN=\xff", kX500, 3},
        {"truncated UTF-8 sequence", "CN=caf\xc3", kX500, 6},
        {"overlong UTF-8", "CN=\xc0\xaf", kX500, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t output[64];
        // A sentinel fill shows that a refused text writes no output bytes.
        std::memset(output, 0xAA, sizeof(output));
        uint32_t size = sizeof(output);
        const char* error = nullptr;
        // Cleared first, so the check below sees a code set by this call rather than by an earlier
        // one.
        win32::SetLastError(0);
        EXPECT_FALSE(
            win32::CertStrToNameA(kEncoding, c.text.c_str(), c.type, nullptr, output, &size, &error));
        EXPECT_EQ(win32::GetLastError(), win32::CRYPT_E_INVALID_X500_STRING);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(static_cast<size_t>(error - c.text.c_str()), c.errorAt);
        // On failure the caller's size is left as it was, unlike the ERROR_MORE_DATA path, which
        // reports the size needed.
        EXPECT_EQ(size, sizeof(output));
        EXPECT_TRUE(std::all_of(std::begin(output), std::end(output), [](uint8_t b) { return b == 0xAA; }));

        // The size query fails alike.
        size = 0;
        // The size query must refuse the same texts, and a null error pointer must be accepted.
        EXPECT_FALSE(
            win32::CertStrToNameA(kEncoding, c.text.c_str(), c.type, nullptr, nullptr, &size, nullptr));
        EXPECT_EQ(win32::GetLastError(), win32::CRYPT_E_INVALID_X500_STRING);
    }
    char message[256];
    // The error code must have a system message text as well as a value.
    ASSERT_GT(win32::FormatMessageA(win32::FORMAT_MESSAGE_FROM_SYSTEM | win32::FORMAT_MESSAGE_IGNORE_INSERTS,
                                    nullptr, win32::CRYPT_E_INVALID_X500_STRING, 0, message, sizeof(message),
                                    nullptr),
              0u);
    EXPECT_STREQ(message,
                 "The string contains an invalid X500 name attribute key, oid, value or delimiter.\r\n");
}

// Each row breaks exactly one argument of an otherwise valid call. Every one must fail with
// ERROR_INVALID_PARAMETER before any parsing.
TEST(CryptNames, BadArgumentsOfCertStrToName) {
    struct Case {
        const char* name;
        uint32_t encoding;
        const char* text;
        uint32_t type;
        bool reserved;
        bool size;
    };
    const Case cases[] = {
        {"PKCS #7 only", win32::PKCS_7_ASN_ENCODING, "CN=a", kX500, false, true},
        {"simple name type", kEncoding, "CN=a", 1, false, true},
        {"unknown flag", kEncoding, "CN=a", kX500 | 0x40000, false, true},
        {"null text", kEncoding, nullptr, kX500, false, true},
        {"reserved set", kEncoding, "CN=a", kX500, true, true},
        {"null size", kEncoding, "CN=a", kX500, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int reserved = 0;
        // A nonzero starting size, so the rows that pass it check that a bad argument alone causes
        // the failure.
        uint32_t size = 100;
        // Preset to a non-null pointer, so the check below proves the call sets the error pointer
        // to null itself.
        const char* error = "stale";
        EXPECT_FALSE(win32::CertStrToNameA(c.encoding, c.text, c.type, c.reserved ? &reserved : nullptr,
                                           nullptr, c.size ? &size : nullptr, &error));
        EXPECT_EQ(win32::GetLastError(), win32::ERROR_INVALID_PARAMETER);
        EXPECT_EQ(error, nullptr);
    }
}

TEST(CryptNames, SizeQueryAndMoreData) {
    const std::string text = "C=US, O=, OU=Velmora, CN=host.example";
    uint32_t needed = 0;
    // The size is asked for with X509_ASN_ENCODING alone. The writes below use both flags and must
    // need the same size.
    ASSERT_TRUE(win32::CertStrToNameA(win32::X509_ASN_ENCODING, text.c_str(), kX500, nullptr, nullptr,
                                      &needed, nullptr));
    ASSERT_GT(needed, 0u);

    // Eight extra sentinel bytes show whether the successful write stops at `needed`.
    Bytes output(needed + 8, 0xAA);
    // One byte short, so the call must fail with ERROR_MORE_DATA, report the full size and leave
    // the buffer untouched.
    uint32_t size = needed - 1;
    win32::SetLastError(0);
    EXPECT_FALSE(
        win32::CertStrToNameA(kEncoding, text.c_str(), kX500, nullptr, output.data(), &size, nullptr));
    EXPECT_EQ(win32::GetLastError(), win32::ERROR_MORE_DATA);
    EXPECT_EQ(size, needed);
    EXPECT_TRUE(std::all_of(output.begin(), output.end(), [](uint8_t b) { return b == 0xAA; }));

    // Given more room than needed, the call must shrink size to the bytes actually written.
    size = static_cast<uint32_t>(output.size());
    EXPECT_TRUE(
        win32::CertStrToNameA(kEncoding, text.c_str(), kX500, nullptr, output.data(), &size, nullptr));
    EXPECT_EQ(size, needed);
    EXPECT_EQ(output[needed], 0xAA);
    output.resize(needed);
    // Same bytes as the two-step encode helper produces.
    EXPECT_EQ(output, encode(text, kX500));
}

TEST(CryptNames, ShortBufferGetsTheTextCutWithItsNul) {
    // The encoded text "CN=Jürgen, O=x" is 15 bytes, so the full count is 16.
    const Bytes der = encode("CN=Jürgen, O=x", kX500);  // "ü" is two bytes
    win32::CERT_NAME_BLOB blob{static_cast<uint32_t>(der.size()), const_cast<uint8_t*>(der.data())};
    EXPECT_EQ(win32::CertNameToStrA(kEncoding, &blob, kX500, nullptr, 0), std::strlen("CN=Jürgen, O=x") + 1);

    char buffer[32];
    std::memset(buffer, 'x', sizeof(buffer));
    // A non-null buffer with size 0 still only returns the count and writes nothing.
    EXPECT_EQ(win32::CertNameToStrA(win32::X509_ASN_ENCODING, &blob, kX500, buffer, 0), 16u);
    EXPECT_EQ(buffer[0], 'x');  // size 0 only asks

    // Size 4 fits three characters and the NUL, and the count returned is what was written, not
    // what was needed.
    EXPECT_EQ(win32::CertNameToStrA(kEncoding, &blob, kX500, buffer, 4), 4u);
    EXPECT_STREQ(buffer, "CN=");
    // Size 6 would fit "CN=J" plus the first byte of "ü". The cut backs off to the character
    // boundary, giving four characters and the NUL, so 5.
    EXPECT_EQ(win32::CertNameToStrA(kEncoding, &blob, kX500, buffer, 6), 5u);  // not inside "ü"
    EXPECT_STREQ(buffer, "CN=J");
    // Size 1 holds only the NUL.
    EXPECT_EQ(win32::CertNameToStrA(kEncoding, &blob, kX500, buffer, 1), 1u);
    EXPECT_STREQ(buffer, "");
}

// Undecodable names give "" and 1; every blob is read within its bounds (the debug build runs under ASan).
TEST(CryptNames, UndecodableNamesGiveTheEmptyText) {
    // A good name with a multi-valued RDN, an IA5String and a UTF8String value. Its truncations
    // and byte changes below form most of the bad inputs.
    const Bytes good = encode("C=US, O=Example + CN=host, E=a@b.example, CN=Jürgen", kX500);
    std::vector<std::pair<std::string, Bytes>> bad = {
        {"no bytes", {}},
        {"not a sequence", hex("0400")},
        {"an integer inside", hex("30030201"
                                  "01")},
        {"a value that is no string", hex("300c310a300806035504030201"
                                          "05")},
        {"a value holding a NUL", hex("300d310b300906035504030c026100")},
        {"length past the end", hex("3081ff3100")},
        {"trailing byte",
         [&] {
             Bytes b = good;
             b.push_back(0);
             return b;
         }()},
    };
    // Every proper prefix of the good name, from 0 bytes up to one short of the whole.
    for (size_t n = 0; n < good.size(); ++n)
        bad.emplace_back("truncated", Bytes(good.begin(), good.begin() + n));

    for (const auto& [name, der] : bad) {
        SCOPED_TRACE(name + " (" + std::to_string(der.size()) + " bytes)");
        // Copied into a buffer of exactly its size, so ASan flags any read past the end of the
        // blob.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[der.size()]);
        if (!der.empty()) std::memcpy(exact.get(), der.data(), der.size());
        win32::CERT_NAME_BLOB blob{static_cast<uint32_t>(der.size()), der.empty() ? nullptr : exact.get()};
        char buffer[64];
        std::memset(buffer, 'x', sizeof(buffer));
        // A name that cannot be decoded gives an empty text and a count of 1, both when writing
        // and in the size query below.
        EXPECT_EQ(win32::CertNameToStrA(kEncoding, &blob, kX500NoPlus, buffer, sizeof(buffer)), 1u);
        EXPECT_STREQ(buffer, "");
        EXPECT_EQ(win32::CertNameToStrA(kEncoding, &blob, kX500NoPlus, nullptr, 0), 1u);
    }

    // Every single-byte change of a good name either decodes to some text or gives "", never more.
    for (size_t i = 0; i < good.size(); ++i) {
        for (uint8_t value : {0x00, 0x01, 0x7F, 0x80, 0x81, 0xFF}) {
            Bytes changed = good;
            changed[i] = value;
            std::unique_ptr<uint8_t[]> exact(new uint8_t[changed.size()]);
            std::memcpy(exact.get(), changed.data(), changed.size());
            win32::CERT_NAME_BLOB blob{static_cast<uint32_t>(changed.size()), exact.get()};
            char buffer[256];
            const uint32_t written = win32::CertNameToStrA(kEncoding, &blob, kX500, buffer, sizeof(buffer));
            // A changed name may still decode. The test only requires the count to match the NUL
            // written, whatever the text is.
            EXPECT_EQ(written, std::strlen(buffer) + 1);
        }
    }

    // Bad arguments give "" as well.
    win32::CERT_NAME_BLOB blob{static_cast<uint32_t>(good.size()), const_cast<uint8_t*>(good.data())};
    char buffer[8] = "x";
    // A null blob pointer gives "" with ERROR_INVALID_PARAMETER.
    EXPECT_EQ(win32::CertNameToStrA(kEncoding, nullptr, kX500, buffer, sizeof(buffer)), 1u);
    EXPECT_EQ(win32::GetLastError(), win32::ERROR_INVALID_PARAMETER);
    EXPECT_EQ(win32::CertNameToStrA(win32::PKCS_7_ASN_ENCODING, &blob, kX500, buffer, sizeof(buffer)), 1u);
    // CERT_OID_NAME_STR is accepted for parsing but refused as a writing type here.
    EXPECT_EQ(win32::CertNameToStrA(kEncoding, &blob, kOid, buffer, sizeof(buffer)), 1u);
    EXPECT_STREQ(buffer, "");
    // A nonzero size with a null data pointer must give "" without reading through the pointer.
    win32::CERT_NAME_BLOB dangling{4, nullptr};
    EXPECT_EQ(win32::CertNameToStrA(kEncoding, &dangling, kX500, buffer, sizeof(buffer)), 1u);
}

}  // namespace
