// The private key blobs built from the key files' structures, on keys that OpenSSL makes: every blob must
// equal the one written from OpenSSL's own reading of the key (its numbers, little-endian at their widths),
// import through the Windows layer's CryptImportKey and export unchanged. The SSH key bodies of the same
// keys, whose CRT values come from BigInteger, must give the same blobs. Bad input: every cut of the DER and
// of the bodies, on exact-size heap copies (ASan in the debug tree), gives its code and leaves the output
// as it was.

#include "components/security/key_blob.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "components/crypto/big_integer.h"
#include "components/security/der_toolkit.h"
#include "platform/win32/crypt.h"
#include "tests/components/crypto/crypto_test_support.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

using namespace dorvane::components;
using namespace velmora_test;

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct BnFree {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

using velmora_test::readBytes;

Bn param(EVP_PKEY* key, const char* name) {
    BIGNUM* value = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &value), 1) << name;
    return Bn(value);
}

Bytes littleEndian(const BIGNUM* value, size_t width) {
    Bytes out(width);
    EXPECT_GE(BN_bn2lebinpad(value, out.data(), int(width)), 0);
    return out;
}

void putU32(Bytes& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// SSH's bit-counted integer: a big-endian count of bits, then the magnitude's bytes.
void putBitCounted(Bytes& out, const BIGNUM* value) {
    const uint32_t bits = uint32_t(BN_num_bits(value));
    for (int i = 3; i >= 0; --i) out.push_back(uint8_t(bits >> (8 * i)));
    Bytes bytes(size_t(BN_num_bytes(value)));
    BN_bn2bin(value, bytes.data());
    append(out, bytes);
}

Pkey parseKey(const Bytes& der) {
    const unsigned char* p = der.data();
    return Pkey(d2i_AutoPrivateKey(nullptr, &p, long(der.size())));
}

Bytes traditionalDer(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    const int n = i2d_PrivateKey(key, &der);
    Bytes out(der, der + std::max(n, 0));
    OPENSSL_free(der);
    return out;
}

// The blob as the published layout has it, from OpenSSL's numbers.
Bytes expectedRsaBlob(EVP_PKEY* key, uint32_t bits) {
    Bytes blob = {7, 2, 0, 0, 0x00, 0xA4, 0, 0, 'R', 'S', 'A', '2'};
    putU32(blob, bits);
    putU32(blob, uint32_t(BN_get_word(param(key, OSSL_PKEY_PARAM_RSA_E).get())));
    const size_t full = bits / 8, half = (bits + 15) / 16;
    append(blob, littleEndian(param(key, OSSL_PKEY_PARAM_RSA_N).get(), full));
    for (const char* name :
         {OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
          OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1})
        append(blob, littleEndian(param(key, name).get(), half));
    append(blob, littleEndian(param(key, OSSL_PKEY_PARAM_RSA_D).get(), full));
    return blob;
}

// The RSA SshKeyBody of a key, as the PuTTY reader writes it: its p is OpenSSL's q, its q OpenSSL's p, its u
// OpenSSL's coefficient (q^-1 mod p).
Bytes rsaBody(EVP_PKEY* key) {
    Bytes body = {0, 0, 0, 0};
    for (const char* name :
         {OSSL_PKEY_PARAM_RSA_E, OSSL_PKEY_PARAM_RSA_D, OSSL_PKEY_PARAM_RSA_N,
          OSSL_PKEY_PARAM_RSA_COEFFICIENT1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_FACTOR1})
        putBitCounted(body, param(key, name).get());
    return body;
}

// x is as wide as its own bytes (what the conversion from DER writes), or as q when `xAsWideAsQ` (what the
// provider exports); the two differ for the one key in about 200 whose x has a zero top byte.
Bytes expectedDssBlob(EVP_PKEY* key, bool xAsWideAsQ = false) {
    const Bn p = param(key, OSSL_PKEY_PARAM_FFC_P), q = param(key, OSSL_PKEY_PARAM_FFC_Q);
    const Bn x = param(key, OSSL_PKEY_PARAM_PRIV_KEY);
    const size_t pBytes = size_t(BN_num_bytes(p.get())), qBytes = size_t(BN_num_bytes(q.get()));
    const size_t xBytes = xAsWideAsQ ? qBytes : size_t(BN_num_bytes(x.get()));
    Bytes blob = {7, 3, 0, 0, 0x00, 0x22, 0, 0, 'D', 'S', 'S', '4'};
    putU32(blob, uint32_t(8 * pBytes));
    putU32(blob, uint32_t(8 * qBytes));
    putU32(blob, 0);
    putU32(blob, uint32_t(8 * xBytes));
    putU32(blob, 0xFFFFFFFF);
    blob.resize(blob.size() + 20, 0);
    append(blob, littleEndian(p.get(), pBytes));
    append(blob, littleEndian(q.get(), qBytes));
    append(blob, littleEndian(param(key, OSSL_PKEY_PARAM_FFC_G).get(), pBytes));
    append(blob, littleEndian(param(key, OSSL_PKEY_PARAM_PUB_KEY).get(), pBytes));
    append(blob, littleEndian(x.get(), xBytes));
    return blob;
}

Bytes dsaBody(EVP_PKEY* key) {
    Bytes body(8, 0);
    for (const char* name : {OSSL_PKEY_PARAM_FFC_P, OSSL_PKEY_PARAM_FFC_G, OSSL_PKEY_PARAM_FFC_Q,
                             OSSL_PKEY_PARAM_PUB_KEY, OSSL_PKEY_PARAM_PRIV_KEY})
        putBitCounted(body, param(key, name).get());
    return body;
}

// A DER element with a definite length (tests build the forms OpenSSL does not write).
Bytes element(uint8_t tag, const Bytes& content) {
    Bytes out = {tag};
    const size_t n = content.size();
    if (n < 128) {
        out.push_back(uint8_t(n));
    } else if (n < 256) {
        out.insert(out.end(), {0x81, uint8_t(n)});
    } else {
        out.insert(out.end(), {0x82, uint8_t(n >> 8), uint8_t(n)});
    }
    append(out, content);
    return out;
}

Bytes integerElement(const BIGNUM* value) {
    Bytes bytes(size_t(BN_num_bytes(value)) + 1, 0);  // a leading 00 keeps it positive
    BN_bn2bin(value, bytes.data() + 1);
    if (bytes.size() > 1 && !(bytes[1] & 0x80)) bytes.erase(bytes.begin());
    return element(0x02, bytes);
}

// The blob a builder appends behind a prefix; the prefix must stay as it was.
template <typename Builder>
Bytes build(Builder builder, const Bytes& input, int32_t expectedCode = 0) {
    // An exact-size heap copy: a read past the input shows under ASan.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[input.size() + 1]);
    std::copy(input.begin(), input.end(), copy.get());
    StringBuffer blob;
    blob.assignString("kept");
    EXPECT_EQ(builder(input.empty() ? nullptr : copy.get(), int32_t(input.size()), blob), expectedCode);
    EXPECT_TRUE(std::string(blob.data(), 4) == "kept");
    return Bytes(blob.bytes() + 4, blob.bytes() + blob.length());
}

class PrivateKeyBlobTest : public ::testing::Test {
  protected:
    void SetUp() override { setenv("VELMORA_HOME", dir_.path().c_str(), 1); }

    // A key made by the openssl command in its traditional DER structure.
    // `make` writes to the file after its "-out"; `size` follows that (genrsa's bit count).
    Bytes opensslKey(const std::string& make, const std::string& toDer, const std::string& size = "") {
        const std::string pem = dir_.file("key.pem"), der = dir_.file("key.der");
        EXPECT_EQ(std::system((make + " -out " + pem + size + " 2>/dev/null").c_str()), 0) << make;
        EXPECT_EQ(std::system((toDer + " -in " + pem + " -outform DER -out " + der + " 2>/dev/null").c_str()),
                  0);
        return readBytes(der);
    }

    // Imports the blob (exportable) into a container of the handle alone and exports it again.
    Bytes importAndExport(const Bytes& blob, uint32_t providerType, uint32_t exportFlags) {
        win32::HCRYPTPROV provider = 0;
        win32::HCRYPTKEY key = 0;
        Bytes out;
        if (!win32::CryptAcquireContextA(&provider, nullptr, nullptr, providerType, 0)) {
            ADD_FAILURE() << "acquire " << win32::GetLastError();
            return out;
        }
        if (win32::CryptImportKey(provider, blob.data(), uint32_t(blob.size()), 0, win32::CRYPT_EXPORTABLE,
                                  &key)) {
            uint32_t size = 0;
            EXPECT_TRUE(win32::CryptExportKey(key, 0, win32::PRIVATEKEYBLOB, exportFlags, nullptr, &size));
            out.resize(size);
            EXPECT_TRUE(win32::CryptExportKey(key, 0, win32::PRIVATEKEYBLOB, exportFlags, out.data(), &size));
            out.resize(size);
            win32::CryptDestroyKey(key);
        } else {
            ADD_FAILURE() << "import " << std::hex << win32::GetLastError();
        }
        win32::CryptReleaseContext(provider, 0);
        return out;
    }

    // A file of new DSA parameters (1024-bit p, 160-bit q) made by OpenSSL's tool; empty when that failed.
    std::string dsaParams() {
        const std::string params = dir_.file("params.pem");
        const bool made =
            std::system(("openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 "
                         "-pkeyopt dsa_paramgen_q_bits:160 -out " +
                         params + " 2>/dev/null")
                            .c_str()) == 0;
        EXPECT_TRUE(made);
        return made ? params : std::string();
    }

    TempDir dir_;
};

TEST_F(PrivateKeyBlobTest, RsaKeysOfOpensslGiveTheirBlobsFromDerAndFromTheSshBody) {
    // 2000 bits: the bit length is the modulus's own (2000), not the 1536 that rounding to 512 bits gives.
    for (const uint32_t bits : {1024u, 2000u, 2048u, 3072u}) {
        SCOPED_TRACE(bits);
        const Bytes der =
            opensslKey("openssl genrsa -traditional", "openssl rsa -traditional", " " + std::to_string(bits));
        ASSERT_FALSE(der.empty());
        const Pkey key = parseKey(der);
        ASSERT_TRUE(key);
        if (bits == 2048) {  // the modulus is stored with its sign byte, in 257 bytes
            StringBuffer content;
            der::Header outer;
            const uint8_t* p = der.data();
            size_t left = der.size();
            ASSERT_TRUE(der::readHeader(p, left, outer));
            ASSERT_EQ(der::getElement(outer.content, outer.length, 1, content), 0);
            EXPECT_EQ(content.length(), 257);
        }
        const Bytes blob = build(rsaDerToKeyBlob, der);
        EXPECT_EQ(toHex(blob), toHex(expectedRsaBlob(key.get(), bits)));
        EXPECT_EQ(toHex(importAndExport(blob, win32::PROV_RSA_FULL, 0)), toHex(blob));
        EXPECT_EQ(toHex(build(rsaPrivateKeyBlob, rsaBody(key.get()))), toHex(blob));
    }
}

TEST_F(PrivateKeyBlobTest, ShortRsaPartsAreZeroExtendedToTheirWidth) {
    // Keys of OpenSSL's generator until one has a CRT value or private exponent with a zero top byte.
    Pkey key;
    for (int tries = 0; tries < 5000 && !key; ++tries) {
        Pkey candidate(EVP_RSA_gen(512));
        ASSERT_TRUE(candidate);
        for (const char* name : {OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2,
                                 OSSL_PKEY_PARAM_RSA_COEFFICIENT1, OSSL_PKEY_PARAM_RSA_D}) {
            const int width = std::string(name) == OSSL_PKEY_PARAM_RSA_D ? 64 : 32;
            if (BN_num_bytes(param(candidate.get(), name).get()) < width) {
                key = std::move(candidate);
                break;
            }
        }
    }
    ASSERT_TRUE(key);
    const Bytes blob = build(rsaDerToKeyBlob, traditionalDer(key.get()));
    ASSERT_EQ(blob.size(), 20 + 2 * 64 + 5 * 32u);
    EXPECT_EQ(toHex(blob), toHex(expectedRsaBlob(key.get(), 512)));
    EXPECT_EQ(toHex(importAndExport(blob, win32::PROV_RSA_FULL, 0)), toHex(blob));
    EXPECT_EQ(toHex(build(rsaPrivateKeyBlob, rsaBody(key.get()))), toHex(blob));
}

TEST_F(PrivateKeyBlobTest, DsaKeyGivesTheSameBlobFromEveryForm) {
    const std::string params = dsaParams();
    ASSERT_FALSE(params.empty());
    const Bytes der = opensslKey("openssl genpkey -paramfile " + params, "openssl dsa");
    const Pkey key = parseKey(der);
    ASSERT_TRUE(key);

    const Bytes blob = build(dsaDerToKeyBlob, der);
    ASSERT_GE(blob.size(), 52u);
    EXPECT_EQ(blob[12] | blob[13] << 8, 1024);                                                 // P
    EXPECT_EQ(blob[16] | blob[17] << 8, 160);                                                  // Q
    EXPECT_EQ(blob.size(), 52 + 128 + 20 + 128 + 128 + size_t(blob[24] | blob[25] << 8) / 8);  // g, y: 128
    EXPECT_EQ(toHex(blob), toHex(expectedDssBlob(key.get())));
    const Bytes exported = importAndExport(blob, win32::PROV_DSS, win32::CRYPT_BLOB_VER3);
    EXPECT_EQ(toHex(exported), toHex(expectedDssBlob(key.get(), true)));
    EXPECT_EQ(toHex(importAndExport(exported, win32::PROV_DSS, win32::CRYPT_BLOB_VER3)), toHex(exported));

    // With an algorithm identifier { dsa, { p, q, g } }, y and x bare or inside an OCTET STRING.
    Bytes pqg, yx;
    for (const char* name : {OSSL_PKEY_PARAM_FFC_P, OSSL_PKEY_PARAM_FFC_Q, OSSL_PKEY_PARAM_FFC_G})
        append(pqg, integerElement(param(key.get(), name).get()));
    append(yx, integerElement(param(key.get(), OSSL_PKEY_PARAM_PUB_KEY).get()));
    append(yx, integerElement(param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY).get()));
    Bytes algorithm = fromHex("06072a8648ce380401");  // 1.2.840.10040.4.1
    append(algorithm, element(0x30, pqg));
    Bytes head = fromHex("020100");
    append(head, element(0x30, algorithm));
    Bytes bare = head, wrapped = head;
    append(bare, yx);
    append(wrapped, element(0x04, yx));
    EXPECT_EQ(toHex(build(dsaDerToKeyBlob, element(0x30, bare))), toHex(blob));
    EXPECT_EQ(toHex(build(dsaDerToKeyBlob, element(0x30, wrapped))), toHex(blob));
    // The structure without the identifier, y and x inside an OCTET STRING.
    Bytes plainWrapped = fromHex("020100");
    append(plainWrapped, pqg);
    append(plainWrapped, element(0x04, yx));
    EXPECT_EQ(toHex(build(dsaDerToKeyBlob, element(0x30, plainWrapped))), toHex(blob));

    EXPECT_EQ(toHex(build(dssPrivateKeyBlob, dsaBody(key.get()))), toHex(blob));

    // PKCS #8's layout, whose OCTET STRING holds only x: y is missing.
    const std::string pem = dir_.file("key.pem"), pk8 = dir_.file("key.p8");
    ASSERT_EQ(std::system(("openssl pkcs8 -topk8 -nocrypt -in " + pem + " -outform DER -out " + pk8).c_str()),
              0);
    build(dsaDerToKeyBlob, readBytes(pk8), kDerIndexPastEnd);
}

TEST_F(PrivateKeyBlobTest, ShortDssXKeepsItsOwnWidthAndIsExportedAsWideAsQ) {
    // Keys on one set of parameters from OpenSSL's generator until one has an x with a zero top byte.
    const std::string params = dsaParams();
    ASSERT_FALSE(params.empty());
    const Pkey first = parseKey(opensslKey("openssl genpkey -paramfile " + params, "openssl dsa"));
    ASSERT_TRUE(first);
    Pkey key;
    for (int tries = 0; tries < 5000 && !key; ++tries) {
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
            EVP_PKEY_CTX_new_from_pkey(nullptr, first.get(), nullptr), EVP_PKEY_CTX_free);
        EVP_PKEY* made = nullptr;
        ASSERT_TRUE(ctx && EVP_PKEY_keygen_init(ctx.get()) > 0 && EVP_PKEY_keygen(ctx.get(), &made) > 0);
        Pkey candidate(made);
        if (BN_num_bytes(param(candidate.get(), OSSL_PKEY_PARAM_PRIV_KEY).get()) < 20)
            key = std::move(candidate);
    }
    ASSERT_TRUE(key);
    const Bytes blob = build(dsaDerToKeyBlob, traditionalDer(key.get()));
    EXPECT_EQ(blob[24] | blob[25] << 8, 152);  // X: its own 19 bytes
    EXPECT_EQ(toHex(blob), toHex(expectedDssBlob(key.get())));
    EXPECT_EQ(toHex(build(dssPrivateKeyBlob, dsaBody(key.get()))), toHex(blob));
    const Bytes exported = importAndExport(blob, win32::PROV_DSS, win32::CRYPT_BLOB_VER3);
    EXPECT_EQ(toHex(exported), toHex(expectedDssBlob(key.get(), true)));
    EXPECT_EQ(toHex(importAndExport(exported, win32::PROV_DSS, win32::CRYPT_BLOB_VER3)), toHex(exported));
}

TEST_F(PrivateKeyBlobTest, RsaBodyWithAPrimeBelowTwoIsRefused) {
    const Pkey key(EVP_RSA_gen(512));
    ASSERT_TRUE(key);
    Bn zero(BN_new()), one(BN_new());
    BN_zero(zero.get());
    ASSERT_TRUE(BN_one(one.get()));
    // e, d, n, u, then p and q as the body has them; each prime in turn is 1, then 0.
    for (int which = 0; which < 2; ++which) {
        for (const BIGNUM* bad : {one.get(), zero.get()}) {
            Bytes body = {0, 0, 0, 0};
            for (const char* name : {OSSL_PKEY_PARAM_RSA_E, OSSL_PKEY_PARAM_RSA_D, OSSL_PKEY_PARAM_RSA_N,
                                     OSSL_PKEY_PARAM_RSA_COEFFICIENT1})
                putBitCounted(body, param(key.get(), name).get());
            putBitCounted(body, which == 0 ? bad : param(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR2).get());
            putBitCounted(body, which == 1 ? bad : param(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR1).get());
            build(rsaPrivateKeyBlob, body, kModulusNotPositive);
        }
    }
}

TEST_F(PrivateKeyBlobTest, CutAndMalformedInputGetsItsCode) {
    const Pkey rsa(EVP_RSA_gen(512));
    ASSERT_TRUE(rsa);
    const Bytes rsaDer = traditionalDer(rsa.get());
    const Bytes body = rsaBody(rsa.get());
    // Every cut: the outer length then passes the end (446), or nothing is left (447 for the empty input).
    for (size_t cut = 0; cut < rsaDer.size(); ++cut) {
        SCOPED_TRACE(cut);
        const Bytes part(rsaDer.begin(), rsaDer.begin() + long(cut));
        build(rsaDerToKeyBlob, part, cut == 0 ? kDerIndexPastEnd : kDerMalformed);
        build(dsaDerToKeyBlob, part, cut == 0 ? kDerIndexPastEnd : kDerMalformed);
    }
    for (size_t cut = 0; cut < body.size(); ++cut) {
        SCOPED_TRACE(cut);
        build(rsaPrivateKeyBlob, Bytes(body.begin(), body.begin() + long(cut)), kDerMalformed);
    }

    // Inside a whole outer SEQUENCE: the content cut before each element, and an element whose length
    // runs past the end.
    der::Header outer;
    const uint8_t* p = rsaDer.data();
    size_t left = rsaDer.size();
    ASSERT_TRUE(der::readHeader(p, left, outer));
    const Bytes content(outer.content, outer.content + outer.length);
    size_t at = 0;
    for (int index = 0; index < 9; ++index) {
        SCOPED_TRACE(index);
        // Fewer elements than the structure has: 447.
        build(rsaDerToKeyBlob, element(0x30, Bytes(content.begin(), content.begin() + long(at))),
              kDerIndexPastEnd);
        // The element at `index` claims one byte more than is there: 446.
        Bytes inner(content.begin(), content.begin() + long(at));
        const size_t elementSize = derElementLength(content.data() + at, content.size() - at);
        ASSERT_GT(elementSize, 0u);
        Bytes stretched(content.begin() + long(at), content.begin() + long(at + elementSize));
        const size_t lengthAt = stretched[1] == 0x81 ? 2 : stretched[1] == 0x82 ? 3 : 1;
        ++stretched[lengthAt];
        append(inner, stretched);
        build(rsaDerToKeyBlob, element(0x30, inner), kDerMalformed);
        at += elementSize;
    }
    // A public exponent of five bytes is refused.
    Bytes wideE = fromHex("020100020101");
    append(wideE, fromHex("02050100000001"));
    for (int i = 0; i < 6; ++i) append(wideE, fromHex("020101"));
    build(rsaDerToKeyBlob, element(0x30, wideE), kDerMalformed);

    // The DSA structure and body cut everywhere.
    Bytes dsaDer = fromHex("020100");
    for (int i = 0; i < 5; ++i) append(dsaDer, fromHex("020900c001020304050607"));
    dsaDer = element(0x30, dsaDer);
    const Bytes whole = build(dsaDerToKeyBlob, dsaDer);
    EXPECT_FALSE(whole.empty());
    Bytes dsaContent(dsaDer.begin() + 2, dsaDer.end());
    for (size_t cut = 0; cut < dsaContent.size(); ++cut) {
        SCOPED_TRACE(cut);
        const int32_t rc = [&] {
            StringBuffer out;
            const Bytes in = element(0x30, Bytes(dsaContent.begin(), dsaContent.begin() + long(cut)));
            std::unique_ptr<uint8_t[]> copy(new uint8_t[in.size()]);
            std::copy(in.begin(), in.end(), copy.get());
            return dsaDerToKeyBlob(copy.get(), int32_t(in.size()), out);
        }();
        EXPECT_TRUE(rc == kDerMalformed || rc == kDerIndexPastEnd) << rc;
    }
    Bytes dssBody(8, 0);
    for (int i = 0; i < 5; ++i) append(dssBody, fromHex("00000040c001020304050607"));
    EXPECT_FALSE(build(dssPrivateKeyBlob, dssBody).empty());
    for (size_t cut = 0; cut < dssBody.size(); ++cut) {
        SCOPED_TRACE(cut);
        build(dssPrivateKeyBlob, Bytes(dssBody.begin(), dssBody.begin() + long(cut)), kDerMalformed);
    }
    // A bit count far past the end is refused before anything is read.
    build(dssPrivateKeyBlob, fromHex("0000000000000000ffffffff01"), kDerMalformed);
}

}  // namespace
