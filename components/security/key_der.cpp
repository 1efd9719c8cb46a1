/*
 * Turns CryptoAPI private key blobs into DER: a PKCS #1 RSAPrivateKey, a PKCS #8 PrivateKeyInfo
 * for RSA or DSA, and the DSA SEQUENCE { 0, p, q, g, y, x }. It also builds the algorithm,
 * parameters and key bits of a public key info from SSH-style big-endian numbers.
 * exportPrivateKeyBlob pulls the blob from a certificate's private key. The readers walk the
 * blob's little-endian fields through BlobFields, and appendLittleEndianInteger turns each field
 * into a DER INTEGER. Buffers that hold private numbers on the way are SecretBuffers, wiped when
 * they go; on failure each output is cleared.
 */
#include "components/security/key_der.h"

#include <cstring>

#include "components/runtime/crypt32_binding.h"
#include "components/runtime/result_codes.h"
#include "components/security/der_toolkit.h"

namespace dorvane::components {

namespace {

constexpr const char* kRsaOid = "1.2.840.113549.1.1.1";
constexpr const char* kDsaOid = "1.2.840.10040.4.1";
// The fixed room for an exported blob; an export that needs more fails under both flag values and
// ends as kDerMalformed.
constexpr int32_t kBlobRoom = 12000;
constexpr size_t kBlobHeader = 8;                    // type, version, reserved, algorithm
constexpr size_t kRsaFixed = kBlobHeader + 12;       // magic, bit length, public exponent
// 8 + 20 + 24 = 52: magic (4) and four bit lengths (16), then the seed counter (4) and a 20-byte
// seed.
constexpr size_t kDssFixed = kBlobHeader + 20 + 24;  // magic, four bit lengths, seed counter and seed

uint32_t u32At(const uint8_t* p) noexcept {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// A buffer that may hold private key material: zeroed before it goes.
struct SecretBuffer {
    StringBuffer bytes;
    ~SecretBuffer() { bytes.wipe(); }
};

// Reads little-endian fields one after another, never past the blob.
class BlobFields {
  public:
    BlobFields(const uint8_t* at, size_t left) noexcept : at_(at), left_(left) {}
    // The next `width` bytes, or null when fewer are left.
    const uint8_t* take(size_t width) noexcept {
        if (width > left_) return nullptr;
        const uint8_t* p = at_;
        at_ += width;
        left_ -= width;
        return p;
    }

  private:
    const uint8_t* at_;
    size_t left_;
};

// `inner` as one element appended to `out`.
int32_t appendNested(StringBuffer& out, uint8_t tag, const StringBuffer& inner) noexcept {
    return der::appendElement(out, tag, inner.data(), inner.length());
}

// AlgorithmIdentifier SEQUENCE { OID, parameters }: the parameters are appended as already-encoded
// DER, or a NULL element when none are given.
int32_t appendAlgorithm(StringBuffer& out, const char* oid, const StringBuffer* parameters) noexcept {
    StringBuffer algorithm;
    int32_t rc = der::appendOid(algorithm, kDerOid, oid);
    if (rc == 0) {
        rc = parameters ? algorithm.appendBuffer(*parameters) : der::appendEmpty(algorithm, kDerNull);
    }
    return rc != 0 ? rc : appendNested(out, kDerSequence, algorithm);
}

// PrivateKeyInfo { INTEGER 0, algorithm, [OCTET STRING key] } into `out` (emptied on failure).
int32_t writePrivateKeyInfo(StringBuffer& out, const char* oid, const StringBuffer* parameters,
                            const StringBuffer* key) noexcept {
    // The whole PrivateKeyInfo is wiped before `out` is; a null `key` leaves out the OCTET STRING,
    // as dsaBlobToPkcs8 does for an empty x.
    SecretBuffer info;
    int32_t rc = der::appendInteger(info.bytes, kDerInteger, 0);
    if (rc == 0) rc = appendAlgorithm(info.bytes, oid, parameters);
    if (rc == 0 && key) rc = appendNested(info.bytes, kDerOctetString, *key);
    // Wiped as well as cleared, since `out` may still hold earlier key material.
    out.wipe();
    out.clear();
    if (rc == 0) rc = appendNested(out, kDerSequence, info.bytes);
    if (rc != 0) out.clear();
    return rc;
}

// The magnitude is used as given for the INTEGER content; a null pointer or a length of 0 or less
// encodes INTEGER 0.
int32_t appendBigEndianInteger(StringBuffer& out, const void* bytes, int32_t length) noexcept {
    if (!bytes || length <= 0) return der::appendInteger(out, kDerInteger, 0);
    return der::appendElement(out, kDerInteger, bytes, length);
}

}  // namespace

// Trims the most significant (trailing) zero bytes, reverses the rest, and adds a 00 sign byte
// when the top byte is 0x80 or more. Example: 01 00 80 00 trims to three bytes with top 0x80,
// giving the content 00 80 00 01.
int32_t appendLittleEndianInteger(StringBuffer& out, const void* bytes, int32_t length) noexcept {
    const uint8_t* b = static_cast<const uint8_t*>(bytes);
    int32_t n = b ? length : 0;
    while (n > 0 && b[n - 1] == 0) --n;
    if (n <= 0) return der::appendInteger(out, kDerInteger, 0);
    // One byte short of the maximum, which leaves room for the sign byte.
    if (n > int32_t(kDerMaxContent) - 1) return kDerNoRoom;
    SecretBuffer content;
    const bool pad = b[n - 1] >= 0x80;
    if (content.bytes.setLength(n + (pad ? 1 : 0)) != 0) return kOutOfMemory;
    uint8_t* p = reinterpret_cast<uint8_t*>(content.bytes.data());
    if (pad) *p++ = 0;
    for (int32_t i = n - 1; i >= 0; --i) *p++ = b[i];
    return der::appendElement(out, kDerInteger, content.bytes.data(), content.bytes.length());
}

// `blob` is emptied first and left empty on any failure. The provider is acquired with the cache
// flag, and callerFrees reports whether this code must release it.
int32_t exportPrivateKeyBlob(const Module* module, win32::PCCERT_CONTEXT cert, StringBuffer& blob) noexcept {
    blob.wipe();
    blob.clear();
    if (!cert) return kDerMalformed;
    win32::HCRYPTPROV provider = 0;
    uint32_t keySpec = 0;
    bool callerFrees = false;
    if (!callBoundFunction<Crypt32Fn::CryptAcquireCertificatePrivateKey>(
            module, cert, uint32_t(win32::CRYPT_ACQUIRE_CACHE_FLAG), static_cast<void*>(nullptr), &provider,
            &keySpec, &callerFrees)) {
        return kDerMalformed;
    }
    win32::HCRYPTKEY key = 0;
    bool exported = false;
    if (win32::CryptGetUserKey(provider, keySpec, &key)) {
        if (blob.setLength(kBlobRoom) == 0) {
            // First asks for a version-3 blob, the only form readDssFields accepts, then falls
            // back to flags 0.
            for (uint32_t flags : {win32::CRYPT_BLOB_VER3, 0u}) {
                uint32_t size = kBlobRoom;
                if (win32::CryptExportKey(key, 0, win32::PRIVATEKEYBLOB, flags,
                                          reinterpret_cast<uint8_t*>(blob.data()), &size) &&
                    size <= uint32_t(kBlobRoom)) {
                    // Shrinks the buffer from the reserved room to what the export wrote.
                    blob.setLength(int32_t(size));
                    exported = true;
                    break;
                }
            }
        }
        win32::CryptDestroyKey(key);
    }
    if (callerFrees) win32::CryptReleaseContext(provider, 0);
    if (!exported) {
        blob.wipe();
        blob.clear();
        return kDerMalformed;
    }
    return 0;
}

// Expects an RSA2 layout after the 20 fixed bytes: the modulus and the private exponent at bits /
// 8 bytes, and five CRT parts at (bits + 15) / 16 bytes. Example: 2048 bits gives 256 and 128
// bytes, so it needs 20 + 512 + 640 = 1172 bytes. The cap of 65535 * 8 bits keeps each width well
// inside an int32_t.
int32_t rsaBlobToPkcs1(const void* blob, int32_t length, StringBuffer& out) noexcept {
    out.clear();
    const uint8_t* b = static_cast<const uint8_t*>(blob);
    if (!b || length < int32_t(kRsaFixed)) return kDerMalformed;
    const uint32_t bits = u32At(b + 12);
    if (bits == 0 || bits > 65535 * 8) return kDerMalformed;
    const size_t full = bits / 8, half = (bits + 15) / 16;
    BlobFields fields(b + kRsaFixed, size_t(length) - kRsaFixed);
    const uint8_t* modulus = fields.take(full);
    const uint8_t* prime1 = fields.take(half);
    const uint8_t* prime2 = fields.take(half);
    const uint8_t* exponent1 = fields.take(half);
    const uint8_t* exponent2 = fields.take(half);
    const uint8_t* coefficient = fields.take(half);
    const uint8_t* privateExponent = fields.take(full);
    if (!privateExponent) return kDerMalformed;  // the last field is missing whenever any is

    SecretBuffer key;
    int32_t rc = der::appendInteger(key.bytes, kDerInteger, 0);
    if (rc == 0) rc = appendLittleEndianInteger(key.bytes, modulus, int32_t(full));
    if (rc == 0) {
        // The public exponent as an unsigned number (65537 and the like; a 32-bit value past 2^31 stays
        // positive).
        rc = appendLittleEndianInteger(key.bytes, b + 16, 4);
    }
    // After version, n and e come d, p, q, dp, dq and qinv, the RSAPrivateKey order, read from the
    // blob's own order.
    const uint8_t* rest[] = {privateExponent, prime1, prime2, exponent1, exponent2, coefficient};
    const size_t widths[] = {full, half, half, half, half, half};
    for (int i = 0; rc == 0 && i < 6; ++i)
        rc = appendLittleEndianInteger(key.bytes, rest[i], int32_t(widths[i]));
    if (rc == 0) rc = appendNested(out, kDerSequence, key.bytes);
    if (rc != 0) {
        out.wipe();
        out.clear();
    }
    return rc;
}

// Wraps the PKCS #1 sequence as the OCTET STRING of a PrivateKeyInfo; no parameters are passed, so
// the algorithm carries NULL.
int32_t rsaBlobToPkcs8(const void* blob, int32_t length, StringBuffer& out) noexcept {
    out.clear();
    SecretBuffer sequence;
    int32_t rc = rsaBlobToPkcs1(blob, length, sequence.bytes);
    if (rc == 0) rc = writePrivateKeyInfo(out, kRsaOid, nullptr, &sequence.bytes);
    if (rc != 0) out.clear();
    return rc;
}

namespace {

// The p, q, g, y and x fields of a version-3 DSS blob (j skipped), each little-endian at its width.
struct DssFields {
    const uint8_t* p = nullptr;
    const uint8_t* q = nullptr;
    const uint8_t* g = nullptr;
    const uint8_t* y = nullptr;
    const uint8_t* x = nullptr;
    size_t pBytes = 0, qBytes = 0, xBytes = 0;
};

// Accepts only blob version 3 (byte 1). Fields follow in the order p, q, g, j, y, x; g and y take
// p's width, and j is read only to step past it. Example: 1024-bit p and 160-bit q give 128 and 20
// bytes.
int32_t readDssFields(const void* blob, int32_t length, DssFields& f) noexcept {
    const uint8_t* b = static_cast<const uint8_t*>(blob);
    if (!b || length < int32_t(kDssFixed) || b[1] != 3) return kDerMalformed;
    const uint32_t pBits = u32At(b + 12), qBits = u32At(b + 16), jBits = u32At(b + 20), xBits = u32At(b + 24);
    const uint32_t limit = 65535 * 8;
    if (pBits > limit || qBits > limit || jBits > limit || xBits > limit) return kDerMalformed;
    f.pBytes = (pBits + 7) / 8;
    f.qBytes = (qBits + 7) / 8;
    f.xBytes = (xBits + 7) / 8;
    const size_t jBytes = (jBits + 7) / 8;
    BlobFields fields(b + kDssFixed, size_t(length) - kDssFixed);
    f.p = fields.take(f.pBytes);
    f.q = fields.take(f.qBytes);
    f.g = fields.take(f.pBytes);
    const uint8_t* j = fields.take(jBytes);
    f.y = fields.take(f.pBytes);
    f.x = fields.take(f.xBytes);
    if (!f.p || !f.q || !f.g || !j || !f.y || !f.x) return kDerMalformed;
    return 0;
}

}  // namespace

// The parameters are SEQUENCE { p, q, g }; the private key is INTEGER x inside the OCTET STRING. y
// is not written.
int32_t dsaBlobToPkcs8(const void* blob, int32_t length, StringBuffer& out) noexcept {
    out.clear();
    DssFields f;
    if (int32_t rc = readDssFields(blob, length, f)) return rc;
    StringBuffer parameters, inner;
    int32_t rc = appendLittleEndianInteger(inner, f.p, int32_t(f.pBytes));
    if (rc == 0) rc = appendLittleEndianInteger(inner, f.q, int32_t(f.qBytes));
    if (rc == 0) rc = appendLittleEndianInteger(inner, f.g, int32_t(f.pBytes));
    if (rc == 0) rc = appendNested(parameters, kDerSequence, inner);
    SecretBuffer key;
    if (rc == 0 && f.xBytes > 0) rc = appendLittleEndianInteger(key.bytes, f.x, int32_t(f.xBytes));
    if (rc == 0) rc = writePrivateKeyInfo(out, kDsaOid, &parameters, f.xBytes > 0 ? &key.bytes : nullptr);
    if (rc != 0) out.clear();
    return rc;
}

// All five numbers follow version 0 in one SEQUENCE, the plain form that dsaDerToKeyBlob reads.
int32_t dsaBlobToDer(const void* blob, int32_t length, StringBuffer& out) noexcept {
    out.clear();
    DssFields f;
    if (int32_t rc = readDssFields(blob, length, f)) return rc;
    SecretBuffer key;
    int32_t rc = der::appendInteger(key.bytes, kDerInteger, 0);
    if (rc == 0) rc = appendLittleEndianInteger(key.bytes, f.p, int32_t(f.pBytes));
    if (rc == 0) rc = appendLittleEndianInteger(key.bytes, f.q, int32_t(f.qBytes));
    if (rc == 0) rc = appendLittleEndianInteger(key.bytes, f.g, int32_t(f.pBytes));
    if (rc == 0) rc = appendLittleEndianInteger(key.bytes, f.y, int32_t(f.pBytes));
    if (rc == 0) rc = appendLittleEndianInteger(key.bytes, f.x, int32_t(f.xBytes));
    if (rc == 0) rc = appendNested(out, kDerSequence, key.bytes);
    if (rc != 0) {
        out.wipe();
        out.clear();
    }
    return rc;
}

// For RSA the parameters are NULL and the key bits are SEQUENCE { n, e }. `algorithm` is set even
// when a later step fails.
int32_t rsaPublicKeyInfoFromSsh(const void* e, int32_t eLength, const void* n, int32_t nLength,
                                PublicKeyInfoParts& out) noexcept {
    out.algorithm = kRsaOid;
    out.parameters.clear();
    out.keyBits.clear();
    StringBuffer integers;
    int32_t rc = der::appendEmpty(out.parameters, kDerNull);
    if (rc == 0) rc = appendBigEndianInteger(integers, n, nLength);
    if (rc == 0) rc = appendBigEndianInteger(integers, e, eLength);
    if (rc == 0) rc = appendNested(out.keyBits, kDerSequence, integers);
    if (rc != 0) {
        out.parameters.clear();
        out.keyBits.clear();
    }
    return rc;
}

// For DSA the parameters are SEQUENCE { p, q, g } and the key bits are the bare INTEGER y.
int32_t dsaPublicKeyInfoFromSsh(const void* p, int32_t pLength, const void* q, int32_t qLength, const void* g,
                                int32_t gLength, const void* y, int32_t yLength,
                                PublicKeyInfoParts& out) noexcept {
    out.algorithm = kDsaOid;
    out.parameters.clear();
    out.keyBits.clear();
    StringBuffer integers;
    int32_t rc = appendBigEndianInteger(integers, p, pLength);
    if (rc == 0) rc = appendBigEndianInteger(integers, q, qLength);
    if (rc == 0) rc = appendBigEndianInteger(integers, g, gLength);
    if (rc == 0) rc = appendNested(out.parameters, kDerSequence, integers);
    if (rc == 0) rc = appendBigEndianInteger(out.keyBits, y, yLength);
    if (rc != 0) {
        out.parameters.clear();
        out.keyBits.clear();
    }
    return rc;
}

}  // namespace dorvane::components
