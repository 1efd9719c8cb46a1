// The DER toolkit: fixed byte tables from X.690, the readers on cut and hostile input (exact-size heap
// copies, so ASan sees any read past the end in the debug tree), and OpenSSL (`openssl asn1parse`, its OID
// reader) as the independent reader of what we write.
#include "components/security/der_toolkit.h"

#include <gtest/gtest.h>
#include <openssl/objects.h>

#include <memory>
#include <string>
#include <vector>

#include "components/runtime/crypt32_binding.h"
#include "tests/components/security/cert_store_fixture.h"

namespace {

using namespace dorvane::components;
using Bytes = std::vector<uint8_t>;

// Copies the buffer's bytes out by its length, so embedded zeros count.
Bytes bytesOf(const StringBuffer& b) { return Bytes(b.bytes(), b.bytes() + b.length()); }

// An exact-size heap copy: one byte past it is outside the allocation.
std::unique_ptr<uint8_t[]> heapCopy(const Bytes& bytes) {
    // An empty input still gets one byte, so the reader receives a real pointer together with size
    // 0.
    auto copy = std::make_unique<uint8_t[]>(bytes.size() ? bytes.size() : 1);
    std::copy(bytes.begin(), bytes.end(), copy.get());
    return copy;
}

// derWriteLength uses the short form up to 127 and the fewest long-form bytes above it.
// derWriteHeader writes the two-byte long form from 128 on, so 128 and 255 come out as 82 00 xx.
TEST(DerWriters, LengthsAndHeaders) {
    struct Case {
        uint32_t length;
        Bytes lengthOctets;
        Bytes header;  // derWriteHeader with tag 30
    };
    const Case cases[] = {
        {0, {0x00}, {0x30, 0x00}},
        {127, {0x7F}, {0x30, 0x7F}},
        {128, {0x81, 0x80}, {0x30, 0x82, 0x00, 0x80}},
        {255, {0x81, 0xFF}, {0x30, 0x82, 0x00, 0xFF}},
        {256, {0x82, 0x01, 0x00}, {0x30, 0x82, 0x01, 0x00}},
        {65535, {0x82, 0xFF, 0xFF}, {0x30, 0x82, 0xFF, 0xFF}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        uint8_t out[8] = {};
        int32_t free = 8;
        // The length writer returns the end of what it wrote and lowers free by the bytes used.
        uint8_t* end = derWriteLength(out, free, c.length);
        ASSERT_NE(end, nullptr);
        EXPECT_EQ(Bytes(out, end), c.lengthOctets);
        EXPECT_EQ(free, 8 - int32_t(c.lengthOctets.size()));
        free = 8;
        end = derWriteHeader(out, free, 0x30, c.length);
        ASSERT_NE(end, nullptr);
        EXPECT_EQ(Bytes(out, end), c.header);

        // One byte short of room: refused, nothing counted.
        free = int32_t(c.lengthOctets.size()) - 1;
        EXPECT_EQ(derWriteLength(out, free, c.length), nullptr);
        EXPECT_EQ(free, int32_t(c.lengthOctets.size()) - 1);
    }
    // 65,536 bytes cannot be said in two length bytes.
    uint8_t out[8];
    int32_t free = 8;
    // Neither writer goes beyond two length bytes; both refuse 65536 and leave free at 8.
    EXPECT_EQ(derWriteLength(out, free, 65536), nullptr);
    EXPECT_EQ(derWriteHeader(out, free, 0x04, 65536), nullptr);
    EXPECT_EQ(free, 8);
}

TEST(DerWriters, BitStringContentRefusesEmptyAndTooManyUnusedBits) {
    uint8_t out[16];
    int32_t free = 16;
    const uint8_t good[] = {0x05, 0xA0};
    // The content's first byte counts the unused bits of the last byte. Writing it gives the tag,
    // length 2, and the two bytes.
    uint8_t* end = der::writeBitStringContent(out, free, 0x03, good, 2);
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(Bytes(out, end), (Bytes{0x03, 0x02, 0x05, 0xA0}));
    const uint8_t bad[] = {0x08, 0xA0};
    // An unused-bit count of 8 is refused, and so is content of zero bytes, which lacks even the
    // count byte.
    EXPECT_EQ(der::writeBitStringContent(out, free, 0x03, bad, 2), nullptr);
    EXPECT_EQ(der::writeBitStringContent(out, free, 0x03, good, 0), nullptr);
}

TEST(DerAppenders, ByteTable) {
    struct Case {
        const char* name;
        int32_t (*append)(StringBuffer&);
        Bytes expected;
    };
    // Worked examples. 128 needs a leading zero to stay positive, and -129 is FF 7F. For 2.999.3
    // the first two arcs join as 2*40+999 = 1079, written base 128 as 88 37. The any-separator
    // text reads arcs 1, 3, 6, an empty arc as 0, then 1, giving 2B 06 00 01. appendIntegerBytes
    // writes the low three bytes of its value, highest first, with no tag or length.
    const Case cases[] = {
        {"integer 0", [](StringBuffer& b) { return der::appendInteger(b, 2, 0); }, {0x02, 0x01, 0x00}},
        {"integer 128",
         [](StringBuffer& b) { return der::appendInteger(b, 2, 128); },
         {0x02, 0x02, 0x00, 0x80}},
        {"integer -1", [](StringBuffer& b) { return der::appendInteger(b, 2, -1); }, {0x02, 0x01, 0xFF}},
        {"integer -129",
         [](StringBuffer& b) { return der::appendInteger(b, 2, -129); },
         {0x02, 0x02, 0xFF, 0x7F}},
        {"integer max",
         [](StringBuffer& b) { return der::appendInteger(b, 2, 0x7FFFFFFF); },
         {0x02, 0x04, 0x7F, 0xFF, 0xFF, 0xFF}},
        {"integer min",
         [](StringBuffer& b) { return der::appendInteger(b, 2, INT32_MIN); },
         {0x02, 0x04, 0x80, 0x00, 0x00, 0x00}},
        {"oid rsa",
         [](StringBuffer& b) { return der::appendOid(b, 6, "1.2.840.113549.1.1.1"); },
         {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01}},
        {"oid key usage",
         [](StringBuffer& b) { return der::appendOid(b, 6, "2.5.29.15"); },
         {0x06, 0x03, 0x55, 0x1D, 0x0F}},
        {"oid 2.999.3",
         [](StringBuffer& b) { return der::appendOid(b, 6, "2.999.3"); },
         {0x06, 0x03, 0x88, 0x37, 0x03}},
        {"oid empty text", [](StringBuffer& b) { return der::appendOid(b, 6, ""); }, {0x06, 0x01, 0x00}},
        {"oid any separator",
         [](StringBuffer& b) { return der::appendOid(b, 6, "1 3,6..1"); },
         {0x06, 0x04, 0x2B, 0x06, 0x00, 0x01}},
        {"null", [](StringBuffer& b) { return der::appendEmpty(b, 5); }, {0x05, 0x00}},
        {"element text",
         [](StringBuffer& b) { return der::appendElement(b, 0x0C, "abc", -1); },
         {0x0C, 0x03, 'a', 'b', 'c'}},
        {"bit string",
         [](StringBuffer& b) { return der::appendBitString(b, 3, "\x01\x02", 2); },
         {0x03, 0x03, 0x00, 0x01, 0x02}},
        {"integer bytes",
         [](StringBuffer& b) { return der::appendIntegerBytes(b, 0x01020304, 3); },
         {0x02, 0x03, 0x04}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StringBuffer b;
        b.append("\xAA", 1);  // appenders add behind what is there
        ASSERT_EQ(c.append(b), 0);
        Bytes expected{0xAA};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(bytesOf(b), expected);
    }
}

// Each refusal returns kDerNoRoom and leaves "xy" untouched. The refused inputs are an arc of
// 2^32, 257 arcs, 65536 bytes of element content, and a bit string whose 65535 bytes plus its
// unused-bit byte make 65536.
TEST(DerAppenders, RefusalsLeaveTheBufferAsItWas) {
    StringBuffer b;
    b.append("xy", 2);
    EXPECT_EQ(der::appendOid(b, 6, "1.2.4294967296"), kDerNoRoom);  // an arc past 32 bits
    std::string manyArcs = "1.2";
    for (int i = 0; i < 255; ++i) manyArcs += ".1";
    EXPECT_EQ(der::appendOid(b, 6, manyArcs.c_str()), kDerNoRoom);
    std::vector<char> big(65536, 'a');
    EXPECT_EQ(der::appendElement(b, 4, big.data(), 65536), kDerNoRoom);
    EXPECT_EQ(der::appendBitString(b, 3, big.data(), 65535), kDerNoRoom);
    EXPECT_EQ(bytesOf(b), (Bytes{'x', 'y'}));
    // The largest content that fits still goes.
    StringBuffer ok;
    // 65535 bytes of content take a four-byte header (tag, 82 and two length bytes), so the buffer
    // ends at 65539.
    ASSERT_EQ(der::appendElement(ok, 4, big.data(), 65535), 0);
    EXPECT_EQ(ok.length(), 65535 + 4);
}

// wrap keeps a four-byte header for 128 to 255 bytes of content; OpenSSL reads that non-minimal form.
TEST(DerAppenders, WrapAndUnwrapAndOpensslReadsTheLongHeader) {
    // The sizes straddle the 128 switch, and 200 is also checked byte by byte.
    for (int32_t n : {0, 5, 127, 128, 200, 300}) {
        SCOPED_TRACE(n);
        StringBuffer b;
        ASSERT_EQ(b.assign(std::string(size_t(n), '\x05').data(), n), 0);
        ASSERT_EQ(der::wrap(b, 0x04), 0);
        // wrap adds two header bytes below 128 and four from 128 on, like derWriteHeader.
        ASSERT_EQ(b.length(), n + (n < 128 ? 2 : 4));
        if (n == 200) {
            EXPECT_EQ(Bytes(b.bytes(), b.bytes() + 4), (Bytes{0x04, 0x82, 0x00, 0xC8}));
        }
        const unsigned char* p = b.bytes();
        // OpenSSL must accept the header and find n content bytes behind it.
        ASN1_OCTET_STRING* s = d2i_ASN1_OCTET_STRING(nullptr, &p, b.length());
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(ASN1_STRING_length(s), n);
        ASN1_OCTET_STRING_free(s);
        uint8_t tag = 0;
        // unwrap strips the header back to the original content and returns the tag.
        ASSERT_EQ(der::unwrap(b, &tag), 0);
        EXPECT_EQ(tag, 0x04);
        EXPECT_EQ(b.length(), n);
    }
    StringBuffer bad;
    bad.append("\x30\x05\x01", 3);
    // A header claiming 5 bytes with only 1 behind it is refused, and the buffer keeps its 3
    // bytes.
    EXPECT_EQ(der::unwrap(bad, nullptr), kDerMalformed);
    EXPECT_EQ(bad.length(), 3);
}

class DerOpensslTest : public securitytest::SecurityCertTest {};

TEST_F(DerOpensslTest, WrappedSequenceOf200BytesParsesWithAsn1parse) {
    StringBuffer b;
    // Each element is 5 bytes (tag, length and "abc"), so 40 of them make 200 bytes of content,
    // and wrap uses the four-byte header.
    for (int i = 0; i < 40; ++i) ASSERT_EQ(der::appendElement(b, 4, "abc", 3), 0);  // 200 bytes
    ASSERT_EQ(der::wrap(b, 0x30), 0);
    EXPECT_EQ(Bytes(b.bytes(), b.bytes() + 4), (Bytes{0x30, 0x82, 0x00, 0xC8}));
    certtest::writeBytes(file("wrapped.der"), bytesOf(b));
    ASSERT_EQ(openssl({"asn1parse", "-inform", "DER", "-in", file("wrapped.der")}), 0);
    // asn1parse prints the length it read. Finding 200 on a SEQUENCE shows it took the non-minimal
    // header as meant.
    EXPECT_NE(output().find("l= 200 cons: SEQUENCE"), std::string::npos) << output();
}

// OIDs with a joined first value of 128 or more (2.48 and up) round-trip and read as OpenSSL reads them.
TEST_F(DerOpensslTest, LargeSecondArcsRoundTripAndMatchOpenssl) {
    // 2.48 is the first text whose joined value, 128, needs two bytes. 2.4294967295.7 joins to
    // more than 32 bits and still round-trips. 0.39 and 1.39 are the largest second arcs under
    // those roots.
    for (const char* text : {"2.999.3", "2.48", "2.47.1", "2.4294967295.7", "0.39", "1.39.4294967295",
                             "1.2.840.113549.1.1.11"}) {
        SCOPED_TRACE(text);
        StringBuffer b;
        ASSERT_EQ(der::appendOid(b, 6, text), 0);
        StringBuffer back;
        // getOid reads element 0 back as dotted text, which must equal the input exactly.
        ASSERT_EQ(der::getOid(b.bytes(), size_t(b.length()), 0, back), 0);
        EXPECT_STREQ(back.data(), text);

        const unsigned char* p = b.bytes();
        ASN1_OBJECT* object = d2i_ASN1_OBJECT(nullptr, &p, b.length());
        ASSERT_NE(object, nullptr);
        char openssl[200] = {};
        // With its last argument 1, OBJ_obj2txt prints numbers rather than names, so the texts
        // compare directly.
        OBJ_obj2txt(openssl, sizeof openssl, object, 1);
        ASN1_OBJECT_free(object);
        EXPECT_STREQ(openssl, text);
    }
    // The byte form of 2.999.3 from the table above, read by asn1parse on its own.
    certtest::writeBytes(file("oid.der"), {0x06, 0x03, 0x88, 0x37, 0x03});
    ASSERT_EQ(openssl({"asn1parse", "-inform", "DER", "-in", file("oid.der")}), 0);
    EXPECT_NE(output().find(":2.999.3"), std::string::npos) << output();
}

// A first byte of 0x80 and more than four length bytes are refused. Four length bytes reach
// 0xFFFFFFFF, and next must point just past the length octets.
TEST(DerReaders, ReadLength) {
    struct Case {
        Bytes bytes;
        bool ok;
        uint32_t value;
        size_t consumed;
    };
    const Case cases[] = {
        {{0x05}, true, 5, 1},
        {{0x80}, false, 0, 0},
        {{0x81, 0x80}, true, 128, 2},
        {{0x82, 0x01, 0x00}, true, 256, 3},
        {{0x84, 0x01, 0x02, 0x03, 0x04}, true, 0x01020304, 5},
        {{0x84, 0xFF, 0xFF, 0xFF, 0xFF}, true, 0xFFFFFFFF, 5},
        {{0x84, 0x01, 0x02, 0x03}, false, 0, 0},  // length octets cut short
        {{0x85, 0, 0, 0, 0, 1}, false, 0, 0},
        {{0xFF}, false, 0, 0},
        {{}, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        auto copy = heapCopy(c.bytes);
        der::Length length;
        ASSERT_EQ(derReadLength(copy.get(), c.bytes.size(), length), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(length.value, c.value);
        // consumed counts the first byte plus the length octets, measured from where next points.
        EXPECT_EQ(size_t(length.next - copy.get()), c.consumed);
    }
}

// derElementLength gives the whole element's size, or 0 when refused. readHeader refuses high tag
// numbers even when the length adds up. readSmallInteger takes up to four content bytes, or five
// when the first is 0 and dropped, so 00 FF FF FF FF reads as -1.
TEST(DerReaders, ElementLengthHeaderAndSmallInteger) {
    struct Case {
        const char* name;
        Bytes bytes;
        size_t elementLength;  // 0: refused
        bool header;
        bool smallInteger;
        int32_t value;
    };
    const Case cases[] = {
        {"integer 1", {0x02, 0x01, 0x01}, 3, true, true, 1},
        {"integer -2", {0x02, 0x01, 0xFE}, 3, true, true, -2},
        {"integer 4 bytes", {0x02, 0x04, 0x80, 0, 0, 0}, 6, true, true, INT32_MIN},
        {"integer 5 bytes, zero first", {0x02, 0x05, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}, 7, true, true, -1},
        {"integer 5 bytes", {0x02, 0x05, 0x01, 0, 0, 0, 0}, 7, true, false, 0},
        {"integer empty", {0x02, 0x00}, 2, true, false, 0},
        {"one byte", {0x02}, 0, false, false, 0},
        {"content past the end", {0x04, 0x05, 1, 2}, 0, false, false, 0},
        {"four length bytes past the end", {0x04, 0x84, 0xFF, 0xFF, 0xFF, 0xF0, 1}, 0, false, false, 0},
        {"high tag number", {0x1F, 0x01, 0x00}, 3, false, false, 0},
        {"context high tag", {0xBF, 0x01, 0x00}, 3, false, false, 0},
        {"indefinite length", {0x30, 0x80, 0, 0}, 0, false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto copy = heapCopy(c.bytes);
        EXPECT_EQ(derElementLength(copy.get(), c.bytes.size()), c.elementLength);
        const uint8_t* p = copy.get();
        size_t remaining = c.bytes.size();
        der::Header header;
        EXPECT_EQ(der::readHeader(p, remaining, header), c.header);
        // The readers advance p and remaining, so both are reset before the next reader.
        p = copy.get();
        remaining = c.bytes.size();
        int32_t value = 0;
        ASSERT_EQ(der::readSmallInteger(p, remaining, value), c.smallInteger);
        if (c.smallInteger) {
            EXPECT_EQ(value, c.value);
            // A small integer consumes the whole element, so nothing remains.
            EXPECT_EQ(remaining, 0u);
        }
    }
}

// Content ending on a byte with the high bit set is cut. An arc past 32 bits is refused, and so is
// a joined first value beyond a 32-bit second arc plus 80.
TEST(DerReaders, DecodeOidRefusesCutAndOversizedArcs) {
    struct Case {
        const char* name;
        Bytes content;
    };
    const Case cases[] = {
        {"empty", {}},
        {"more follows at the end", {0x2A, 0x86}},
        {"arc past 32 bits", {0x2A, 0x90, 0x80, 0x80, 0x80, 0x00}},
        {"first value past 32 bits + 80", {0x90, 0x80, 0x80, 0x80, 0x80, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto copy = heapCopy(c.content);
        uint32_t arcs[kDerMaxArcs];
        int32_t count = 0;
        EXPECT_FALSE(der::decodeOid(copy.get(), c.content.size(), arcs, count));
    }
    // 256 arcs read, 257 refused.
    Bytes content(254, 0x01);
    content.insert(content.begin(), 0x2A);
    uint32_t arcs[kDerMaxArcs];
    int32_t count = 0;
    ASSERT_TRUE(der::decodeOid(content.data(), content.size(), arcs, count));
    EXPECT_EQ(count, 256);
    content.push_back(0x01);
    EXPECT_FALSE(der::decodeOid(content.data(), content.size(), arcs, count));
}

// The walker counts elements by index within the content, and the tag of the element read comes
// back through the optional last argument.
TEST(DerWalker, GetElementIntegerAndOid) {
    // The content of SEQUENCE { OID 2.5.29.17, INTEGER 300, OCTET STRING "hi" }.
    const Bytes content = {0x06, 0x03, 0x55, 0x1D, 0x11, 0x02, 0x02, 0x01, 0x2C, 0x04, 0x02, 'h', 'i'};
    auto copy = heapCopy(content);
    StringBuffer text;
    uint8_t tag = 0;
    ASSERT_EQ(der::getOid(copy.get(), content.size(), 0, text, &tag), 0);
    EXPECT_STREQ(text.data(), "2.5.29.17");
    EXPECT_EQ(tag, 6);
    int32_t value = 0;
    ASSERT_EQ(der::getInteger(copy.get(), content.size(), 1, value, &tag), 0);
    EXPECT_EQ(value, 300);
    EXPECT_EQ(tag, 2);
    StringBuffer element;
    ASSERT_EQ(der::getElement(copy.get(), content.size(), 2, element, &tag), 0);
    EXPECT_EQ(bytesOf(element), (Bytes{'h', 'i'}));
    EXPECT_EQ(tag, 4);

    // An index at or past the count, a negative index and a null buffer all give kDerIndexPastEnd
    // rather than kDerMalformed.
    EXPECT_EQ(der::getElement(copy.get(), content.size(), 3, element), kDerIndexPastEnd);
    EXPECT_EQ(der::getElement(copy.get(), content.size(), -1, element), kDerIndexPastEnd);
    EXPECT_EQ(der::getElement(nullptr, 0, 0, element), kDerIndexPastEnd);
    // The walker reads the element at the index whatever its tag; the tag comes back for the caller to check.
    ASSERT_EQ(der::getInteger(copy.get(), content.size(), 0, value, &tag), 0);
    // The OID's content bytes 55 1D 11 read as a big-endian integer.
    EXPECT_EQ(value, 0x551D11);
    EXPECT_EQ(tag, 6);

    // Leading "." bytes before the first element are skipped by getOid only.
    Bytes dotted = {'.', '.'};
    dotted.insert(dotted.end(), content.begin(), content.end());
    auto dottedCopy = heapCopy(dotted);
    // getOid skips the two dots and still finds the OID at index 0.
    ASSERT_EQ(der::getOid(dottedCopy.get(), dotted.size(), 0, text), 0);
    EXPECT_STREQ(text.data(), "2.5.29.17");
    const Bytes onlyDots = {'.', '.', '.'};
    auto dotsCopy = heapCopy(onlyDots);
    // Content made only of dots holds no element at all.
    EXPECT_EQ(der::getOid(dotsCopy.get(), onlyDots.size(), 0, text), kDerIndexPastEnd);
}

// getElement and getInteger walk every element up to the index. An element that overruns the data
// is therefore malformed even when the index lies past it, and only a walk that ends cleanly gives
// kDerIndexPastEnd.
TEST(DerWalker, ElementsThatClaimMoreThanIsThere) {
    struct Case {
        const char* name;
        Bytes bytes;
        int32_t index;
        int32_t result;
    };
    const Case cases[] = {
        {"first claims more", {0x04, 0x05, 1, 2}, 0, kDerMalformed},
        {"first claims more, skipped", {0x04, 0x05, 1, 2}, 1, kDerMalformed},
        {"second cut short", {0x05, 0x00, 0x04, 0x03, 1}, 1, kDerMalformed},
        {"four-byte length far past the end",
         {0x05, 0x00, 0x04, 0x84, 0x7F, 0xFF, 0xFF, 0xFF},
         1,
         kDerMalformed},
        {"lone tag byte after one element", {0x05, 0x00, 0x04}, 1, kDerMalformed},
        {"high tag at the index", {0x1F, 0x00}, 0, kDerMalformed},
        {"index equal to the count", {0x05, 0x00, 0x05, 0x00}, 2, kDerIndexPastEnd},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto copy = heapCopy(c.bytes);
        StringBuffer out;
        int32_t value = 0;
        EXPECT_EQ(der::getElement(copy.get(), c.bytes.size(), c.index, out), c.result);
        EXPECT_EQ(der::getInteger(copy.get(), c.bytes.size(), c.index, value), c.result);
    }
}

// encodeX500Name goes through the module's bound CertStrToNameA: the same bytes as the call itself, and an
// emptied slot fails as the call would.
TEST_F(DerOpensslTest, EncodeX500NameThroughTheBinding) {
    // The collector's own subject text: no blanks, an empty organisation.
    const char* subject = "C=US,O=,OU=Velmora,CN=collector.example";
    StringBuffer name;
    // The module's binding must give the same bytes as calling CertStrToNameA directly with the
    // same arguments.
    ASSERT_EQ(encodeX500Name(&module(), subject, name), 0);
    uint8_t direct[500];
    uint32_t size = sizeof direct;
    ASSERT_TRUE(win32::CertStrToNameA(0x10001, subject, 3, nullptr, direct, &size, nullptr));
    EXPECT_EQ(bytesOf(name), Bytes(direct, direct + size));
    // OpenSSL reads it as the same name.
    const unsigned char* p = name.bytes();
    X509_NAME* parsed = d2i_X509_NAME(nullptr, &p, name.length());
    ASSERT_NE(parsed, nullptr);
    char line[300] = {};
    X509_NAME_oneline(parsed, line, sizeof line);
    X509_NAME_free(parsed);
    // The empty organisation survives the round trip as O=.
    EXPECT_STREQ(line, "/C=US/O=/OU=Velmora/CN=collector.example");

    StringBuffer bad;
    bad.append("old", 3);
    // A quote left open makes encoding fail, and the buffer is emptied rather than left holding
    // its old bytes.
    EXPECT_EQ(encodeX500Name(&module(), "CN=\"unterminated", bad), kX500NameNotEncoded);
    EXPECT_EQ(bad.length(), 0);
    {
        // With the slot emptied the call fails the same way and empties the buffer. It leaves
        // ERROR_PROC_NOT_FOUND as the last error.
        auto emptied = ScopedCrypt32Slot::empty(module(), Crypt32Fn::CertStrToNameA);
        StringBuffer none;
        none.append("old", 3);
        EXPECT_EQ(encodeX500Name(&module(), subject, none), kX500NameNotEncoded);
        EXPECT_EQ(none.length(), 0);
        EXPECT_EQ(win32::GetLastError(), win32::ERROR_PROC_NOT_FOUND);
    }
}

}  // namespace
