#include "components/security/key_blob.h"

#include <cstring>

#include "components/crypto/big_integer.h"
#include "components/runtime/result_codes.h"
#include "components/security/der_toolkit.h"

namespace dorvane::components {

namespace {

constexpr uint8_t kPrivateKeyBlob = 7;
constexpr uint32_t kRsaKeyExchange = 0x0000A400;
constexpr uint32_t kDssSignature = 0x00002200;
constexpr size_t kRsaFixed = 20;  // header, magic, bit length, public exponent
constexpr size_t kDssFixed = 52;  // header, magic, four bit lengths, seed counter, 20-byte seed

// A big-endian magnitude inside the input (or a wiped buffer of ours).
struct Part {
    const uint8_t* bytes = nullptr;
    size_t length = 0;
};

// A buffer that holds private key numbers: zeroed before it goes.
struct SecretBuffer {
    StringBuffer bytes;
    ~SecretBuffer() { bytes.wipe(); }
    Part part() const { return {bytes.bytes(), size_t(bytes.length())}; }
};

void putU32(uint8_t* out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = uint8_t(value >> (8 * i));
}

uint32_t bigEndianU32(const uint8_t* p, size_t n) {
    uint32_t value = 0;
    for (size_t i = 0; i < n && i < 4; ++i) value = value << 8 | p[i];
    return value;
}

// Writes `part` little-endian into `width` bytes (the output is zero-filled, so a short part stands
// zero-extended). Bytes beyond the width must be zero: a dropped non-zero byte would store another key.
bool putPart(uint8_t*& out, Part part, size_t width) {
    const uint8_t* p = part.bytes;
    size_t n = part.length;
    for (; n > width; ++p, --n) {
        if (*p != 0) return false;
    }
    for (size_t i = 0; i < n; ++i) out[i] = p[n - 1 - i];
    out += width;
    return true;
}

void putHeader(uint8_t* out, uint8_t version, uint32_t algorithm, const char* magic) {
    out[0] = kPrivateKeyBlob;
    out[1] = version;
    out[2] = out[3] = 0;
    putU32(out + 4, algorithm);
    std::memcpy(out + 8, magic, 4);
}

// Sizes the zero-filled work buffer for a blob; false when the size passes what a buffer holds.
int32_t startBlob(SecretBuffer& work, size_t total) {
    if (total > size_t(INT32_MAX) / 2) return kDerMalformed;
    if (work.bytes.setLength(int32_t(total)) != 0) return kOutOfMemory;
    std::memset(work.bytes.data(), 0, total);
    return 0;
}

int32_t finishBlob(const SecretBuffer& work, StringBuffer& blob) {
    return blob.append(work.bytes.data(), work.bytes.length()) != 0 ? kOutOfMemory : 0;
}

// n, prime1, prime2, exponent1, exponent2, coefficient, private exponent.
int32_t writeRsaBlob(uint32_t exponent, const Part (&parts)[7], StringBuffer& blob) {
    Part modulus = parts[0];
    while (modulus.length > 0 && modulus.bytes[0] == 0) ++modulus.bytes, --modulus.length;
    if (modulus.length == 0 || modulus.length > size_t(INT32_MAX) / 8) return kDerMalformed;
    const size_t full = modulus.length, half = (8 * full + 15) / 16;
    SecretBuffer work;
    if (const int32_t rc = startBlob(work, kRsaFixed + 2 * full + 5 * half); rc != 0) return rc;
    auto* out = reinterpret_cast<uint8_t*>(work.bytes.data());
    putHeader(out, 2, kRsaKeyExchange, "RSA2");
    putU32(out + 12, uint32_t(8 * full));
    putU32(out + 16, exponent);
    out += kRsaFixed;
    const size_t widths[7] = {full, half, half, half, half, half, full};
    for (int i = 0; i < 7; ++i) {
        if (!putPart(out, parts[i], widths[i])) return kDerMalformed;
    }
    return finishBlob(work, blob);
}

// The bit length of a DSS part: 8 x its bytes, less 8 when the first is a zero byte (then skipped).
Part dssPart(Part part, uint32_t& bits) {
    if (part.length > 0 && part.bytes[0] == 0) ++part.bytes, --part.length;
    bits = uint32_t(8 * part.length);
    return part;
}

int32_t writeDssBlob(Part pStored, Part q, Part g, Part y, Part x, StringBuffer& blob) {
    if (pStored.length > size_t(INT32_MAX) / 16 || q.length > size_t(INT32_MAX) / 16 ||
        x.length > size_t(INT32_MAX) / 16) {
        return kDerMalformed;
    }
    uint32_t pBits, qBits, xBits;
    const Part p = dssPart(pStored, pBits);
    q = dssPart(q, qBits);
    x = dssPart(x, xBits);
    if (pBits == 0 || qBits == 0 || xBits == 0) return kDerMalformed;
    // g and y take the width of p rounded to 64 bits from its stored length (sign byte included).
    const size_t wide = (pStored.length * 8 + 8) / 64 * 64 / 8;
    SecretBuffer work;
    if (const int32_t rc = startBlob(work, kDssFixed + p.length + q.length + 2 * wide + x.length); rc != 0) {
        return rc;
    }
    auto* out = reinterpret_cast<uint8_t*>(work.bytes.data());
    putHeader(out, 3, kDssSignature, "DSS4");
    putU32(out + 12, pBits);
    putU32(out + 16, qBits);
    putU32(out + 20, 0);  // no j
    putU32(out + 24, xBits);
    putU32(out + 28, 0xFFFFFFFF);  // no seed; the 20 seed bytes stay zero
    out += kDssFixed;
    if (!putPart(out, p, p.length) || !putPart(out, q, q.length) || !putPart(out, g, wide) ||
        !putPart(out, y, wide) || !putPart(out, x, x.length)) {
        return kDerMalformed;
    }
    return finishBlob(work, blob);
}

// --- DER: the elements of a sequence's content, read in place.

struct Elements {
    const uint8_t* data = nullptr;
    size_t length = 0;
};

// The content of the outer element (its tag is not checked).
int32_t outerContent(const void* der, int32_t length, Elements& out) {
    const auto* p = static_cast<const uint8_t*>(der);
    size_t remaining = p && length > 0 ? size_t(length) : 0;
    if (remaining == 0) return kDerIndexPastEnd;
    der::Header header;
    if (!der::readHeader(p, remaining, header)) return kDerMalformed;
    out = {header.content, header.length};
    return 0;
}

// The element at `index`: 447 when fewer are there, 446 when one on the way is malformed or cut short.
// `start` (when given) receives where the element's tag stands.
int32_t elementAt(const Elements& in, int32_t index, der::Header& out, const uint8_t** start = nullptr) {
    const uint8_t* p = in.data;
    size_t remaining = in.data ? in.length : 0;
    for (int32_t i = 0;; ++i) {
        if (remaining == 0) return kDerIndexPastEnd;
        const uint8_t* tag = p;
        if (!der::readHeader(p, remaining, out)) return kDerMalformed;
        if (i == index) {
            if (start) *start = tag;
            return 0;
        }
        p += out.length;
        remaining -= out.length;
    }
}

int32_t partAt(const Elements& in, int32_t index, Part& out) {
    der::Header header;
    if (const int32_t rc = elementAt(in, index, header); rc != 0) return rc;
    out = {header.content, header.length};
    return 0;
}

Elements contentOf(const der::Header& header) { return {header.content, header.length}; }

// --- SSH key bodies: big-endian words and bit-counted integers.

struct BodyReader {
    const uint8_t* at;
    size_t left;

    bool skip(size_t n) {
        if (n > left) return false;
        at += n, left -= n;
        return true;
    }
    // A uint32 count of bits, then (count + 7) / 8 bytes of magnitude.
    bool bitCounted(Part& out) {
        if (left < 4) return false;
        const size_t bytes = (size_t(bigEndianU32(at, 4)) + 7) / 8;
        at += 4, left -= 4;
        if (bytes > left) return false;
        out = {at, bytes};
        return skip(bytes);
    }
};

BodyReader bodyReader(const void* body, int32_t length) {
    const auto* p = static_cast<const uint8_t*>(body);
    return {p, p && length > 0 ? size_t(length) : 0};
}

int32_t toSecretBytes(const BigInteger& value, SecretBuffer& out) {
    return value.toBytes(out.bytes) != 0 ? kOutOfMemory : 0;
}

// value mod (prime - 1) into `out` as big-endian bytes; 2003 when prime - 1 is not positive.
int32_t reduceByPrimeLessOne(const BigInteger& value, const BigInteger& prime, SecretBuffer& out) {
    BigInteger lessOne, reduced;
    int32_t rc = prime.subtract(BigInteger::one, lessOne);
    if (rc == 0) rc = value.modPositive(lessOne, reduced);
    if (rc == 0) rc = toSecretBytes(reduced, out);
    return rc;
}

}  // namespace

int32_t rsaDerToKeyBlob(const void* der, int32_t length, StringBuffer& blob) noexcept {
    Elements key;
    if (const int32_t rc = outerContent(der, length, key); rc != 0) return rc;
    // 0 version, 1 n, 2 e, 3 d, 4 p, 5 q, 6 dp, 7 dq, 8 qinv
    Part n, d, p, q, dp, dq, qinv;
    const struct {
        int32_t index;
        Part* part;
    } kFields[] = {{1, &n}, {3, &d}, {4, &p}, {5, &q}, {6, &dp}, {7, &dq}, {8, &qinv}};
    for (const auto& field : kFields) {
        if (const int32_t rc = partAt(key, field.index, *field.part); rc != 0) return rc;
    }
    // e as a whole INTEGER element of at most 4 bytes (5 with a sign byte).
    der::Header header;
    const uint8_t* at = nullptr;
    if (const int32_t rc = elementAt(key, 2, header, &at); rc != 0) return rc;
    size_t remaining = size_t(key.data + key.length - at);
    int32_t exponent = 0;
    if (!der::readSmallInteger(at, remaining, exponent)) return kDerMalformed;
    return writeRsaBlob(uint32_t(exponent), {n, p, q, dp, dq, qinv, d}, blob);
}

int32_t dsaDerToKeyBlob(const void* der, int32_t length, StringBuffer& blob) noexcept {
    Elements key;
    if (const int32_t rc = outerContent(der, length, key); rc != 0) return rc;
    der::Header element;
    if (const int32_t rc = elementAt(key, 0, element); rc != 0) return rc;  // version, ignored
    if (const int32_t rc = elementAt(key, 1, element); rc != 0) return rc;
    Part p, q, g, y, x;
    int32_t next = 4;
    if (element.tag == kDerSequence) {  // an algorithm identifier { oid, { p, q, g } }
        der::Header parameters;
        if (const int32_t rc = elementAt(contentOf(element), 1, parameters); rc != 0) return rc;
        const Elements pqg = contentOf(parameters);
        for (int32_t i = 0; i < 3; ++i) {
            if (const int32_t rc = partAt(pqg, i, i == 0 ? p : i == 1 ? q : g); rc != 0) return rc;
        }
        next = 2;
    } else {
        for (int32_t i = 0; i < 3; ++i) {
            if (const int32_t rc = partAt(key, 1 + i, i == 0 ? p : i == 1 ? q : g); rc != 0) return rc;
        }
    }
    if (const int32_t rc = elementAt(key, next, element); rc != 0) return rc;
    if (element.tag & kDerOctetString) {  // y and x inside an OCTET STRING
        const Elements inner = contentOf(element);
        if (const int32_t rc = partAt(inner, 0, y); rc != 0) return rc;
        if (const int32_t rc = partAt(inner, 1, x); rc != 0) return rc;
    } else {
        y = {element.content, element.length};
        if (const int32_t rc = partAt(key, next + 1, x); rc != 0) return rc;
    }
    return writeDssBlob(p, q, g, y, x, blob);
}

int32_t rsaPrivateKeyBlob(const void* body, int32_t length, StringBuffer& blob) noexcept {
    BodyReader reader = bodyReader(body, length);
    Part e, d, n, u, p, q;
    if (!reader.skip(4) || !reader.bitCounted(e) || !reader.bitCounted(d) || !reader.bitCounted(n) ||
        !reader.bitCounted(u) || !reader.bitCounted(p) || !reader.bitCounted(q)) {
        return kDerMalformed;
    }
    // The body's q is the blob's prime1 and its p prime2, so u = p^-1 mod q is the blob's coefficient.
    BigInteger prime1, prime2, exponent, inverse, coefficient;
    int32_t rc = prime1.fromBytes(q.bytes, int32_t(q.length), 1);
    if (rc == 0) rc = prime2.fromBytes(p.bytes, int32_t(p.length), 1);
    if (rc == 0) rc = exponent.fromBytes(d.bytes, int32_t(d.length), 1);
    if (rc == 0) rc = inverse.fromBytes(u.bytes, int32_t(u.length), 1);
    if (rc != 0) return rc;
    SecretBuffer exponent1, exponent2, coefficientBytes;
    rc = reduceByPrimeLessOne(exponent, prime1, exponent1);
    if (rc == 0) rc = reduceByPrimeLessOne(exponent, prime2, exponent2);
    if (rc == 0) rc = inverse.modPositive(prime1, coefficient);
    if (rc == 0) rc = toSecretBytes(coefficient, coefficientBytes);
    if (rc != 0) return rc;
    return writeRsaBlob(bigEndianU32(e.bytes, e.length),
                        {n, q, p, exponent1.part(), exponent2.part(), coefficientBytes.part(), d}, blob);
}

int32_t dssPrivateKeyBlob(const void* body, int32_t length, StringBuffer& blob) noexcept {
    BodyReader reader = bodyReader(body, length);
    Part p, g, q, y, x;
    if (!reader.skip(8) || !reader.bitCounted(p) || !reader.bitCounted(g) || !reader.bitCounted(q) ||
        !reader.bitCounted(y) || !reader.bitCounted(x)) {
        return kDerMalformed;
    }
    return writeDssBlob(p, q, g, y, x, blob);
}

}  // namespace dorvane::components
