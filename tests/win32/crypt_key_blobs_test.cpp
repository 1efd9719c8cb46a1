// Private key blobs: the exported fields against the stored key as OpenSSL reads it, the round trip through
// CryptImportKey, keys made by OpenSSL imported from blobs built here, and malformed blobs refused whole.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/dsa.h>
#include <openssl/rsa.h>

#include <cstring>

#include "tests/support/files.h"
#include "tests/win32/crypt_keys_fixture.h"

namespace {

using namespace keytest;
using win32::HCRYPTKEY;
using win32::HCRYPTPROV;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kExportable = win32::CRYPT_EXPORTABLE;

// Reads four bytes starting at `offset` as a little-endian value, folding from the highest byte
// down; the bytes 00 24 00 00 give 0x2400. The caller must keep offset + 4 within the blob.
uint32_t u32At(const Bytes& blob, size_t offset) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | blob[offset + i];
    return value;
}
// Writes `value` as four little-endian bytes, lowest first, so that u32At on the same offset reads
// it back unchanged.
void setU32(Bytes& blob, size_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i) blob[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// A parameter of an OpenSSL key as `width` little-endian bytes: the independent reading of each blob part.
Bytes part(EVP_PKEY* key, const char* name, size_t width) {
    // BN_bn2lebinpad fills the high end with zeros, so a parameter shorter than `width` still
    // takes its full slot, as the fixed-width blob fields need.
    BIGNUM* value = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &value), 1) << name;
    Bytes out(width);
    EXPECT_EQ(BN_bn2lebinpad(value, out.data(), static_cast<int>(width)), static_cast<int>(width)) << name;
    BN_free(value);
    return out;
}

// Copies the next `width` bytes and advances `offset` past them, so consecutive calls walk the
// fields in layout order. Afterwards the caller can compare `offset` with the blob size to show
// that no bytes were left over.
Bytes slice(const Bytes& blob, size_t& offset, size_t width) {
    Bytes out(blob.begin() + offset, blob.begin() + offset + width);
    offset += width;
    return out;
}

// Exports in three calls: a size query with a null buffer, then a buffer one byte short, then the
// real export. The short call must fail with ERROR_MORE_DATA and report the full size back. The
// last call must fill exactly the size the query gave.
Bytes exportBlob(HCRYPTKEY key, uint32_t flags) {
    uint32_t size = 0;
    EXPECT_TRUE(win32::CryptExportKey(key, 0, win32::PRIVATEKEYBLOB, flags, nullptr, &size))
        << hexOf(win32::GetLastError());
    Bytes blob(size);
    if (size > 0) {
        uint32_t shortSize = size - 1;
        EXPECT_FALSE(win32::CryptExportKey(key, 0, win32::PRIVATEKEYBLOB, flags, blob.data(), &shortSize));
        EXPECT_EQ(win32::GetLastError(), win32::ERROR_MORE_DATA);
        EXPECT_EQ(shortSize, size);
    }
    EXPECT_TRUE(win32::CryptExportKey(key, 0, win32::PRIVATEKEYBLOB, flags, blob.data(), &size));
    EXPECT_EQ(size, blob.size());
    return blob;
}

// The RSA2 blob layout: header, magic, bit length, exponent, then n, p, q, dp, dq, qinv, d.
Bytes rsaBlobFromOpenssl(EVP_PKEY* key, uint32_t algorithm) {
    // Each field width comes from the modulus size: n and d take bits/8 bytes and the five CRT
    // parts take bits/16. For 2048 bits that is 256 and 128 bytes, and the blob totals 20 + 2·256
    // + 5·128 = 1172 bytes.
    const uint32_t bits = static_cast<uint32_t>(EVP_PKEY_get_bits(key));
    const size_t full = bits / 8, half = bits / 16;
    Bytes blob(20);
    blob[0] = 7;
    blob[1] = 2;
    setU32(blob, 4, algorithm);
    std::memcpy(blob.data() + 8, "RSA2", 4);
    setU32(blob, 12, bits);
    BIGNUM* e = nullptr;
    // The exponent goes in a single 32-bit header field, not in a byte-array slot like the other
    // parts.
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e);
    setU32(blob, 16, static_cast<uint32_t>(BN_get_word(e)));
    BN_free(e);
    for (auto [name, width] : {std::pair{OSSL_PKEY_PARAM_RSA_N, full},
                               {OSSL_PKEY_PARAM_RSA_FACTOR1, half},
                               {OSSL_PKEY_PARAM_RSA_FACTOR2, half},
                               {OSSL_PKEY_PARAM_RSA_EXPONENT1, half},
                               {OSSL_PKEY_PARAM_RSA_EXPONENT2, half},
                               {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, half},
                               {OSSL_PKEY_PARAM_RSA_D, full}}) {
        Bytes bytes = part(key, name, width);
        blob.insert(blob.end(), bytes.begin(), bytes.end());
    }
    return blob;
}

// The DSS4 blob layout: header, magic, bit lengths of p, q, j (0) and x, seed counter and seed, then p, q,
// g, y, x.
Bytes dssBlobFromOpenssl(EVP_PKEY* key) {
    // Both q and x are written as 20-byte fields, which matches the 160-bit q requested in
    // opensslDsa.
    const uint32_t pBits = static_cast<uint32_t>(EVP_PKEY_get_bits(key));
    Bytes blob(52, 0);
    blob[0] = 7;
    blob[1] = 3;
    setU32(blob, 4, 0x2200);
    std::memcpy(blob.data() + 8, "DSS4", 4);
    setU32(blob, 12, pBits);
    setU32(blob, 16, 160);
    setU32(blob, 24, 160);
    setU32(blob, 28, 0xFFFFFFFF);
    for (auto [name, width] : {std::pair{OSSL_PKEY_PARAM_FFC_P, size_t{pBits / 8}},
                               {OSSL_PKEY_PARAM_FFC_Q, 20},
                               {OSSL_PKEY_PARAM_FFC_G, pBits / 8},
                               {OSSL_PKEY_PARAM_PUB_KEY, pBits / 8},
                               {OSSL_PKEY_PARAM_PRIV_KEY, 20}}) {
        Bytes bytes = part(key, name, width);
        blob.insert(blob.end(), bytes.begin(), bytes.end());
    }
    return blob;
}

Key opensslDsa(int bits) {
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
    EVP_PKEY* parameters = nullptr;
    EVP_PKEY* key = nullptr;
    // q is pinned at 160 bits because the DSS4 layout built above holds q and x in 20 bytes. If
    // any step fails, `key` stays null and the caller's ASSERT reports it.
    if (EVP_PKEY_paramgen_init(context) == 1 && EVP_PKEY_CTX_set_dsa_paramgen_bits(context, bits) == 1 &&
        EVP_PKEY_CTX_set_dsa_paramgen_q_bits(context, 160) == 1 &&
        EVP_PKEY_CTX_set_dsa_paramgen_md_props(context, "SHA1", nullptr) == 1 &&
        EVP_PKEY_paramgen(context, &parameters) == 1) {
        EVP_PKEY_CTX* keyContext = EVP_PKEY_CTX_new_from_pkey(nullptr, parameters, nullptr);
        if (EVP_PKEY_keygen_init(keyContext) == 1) EVP_PKEY_generate(keyContext, &key);
        EVP_PKEY_CTX_free(keyContext);
    }
    // The parameters and the parameter context are freed on both paths; only the finished key is
    // handed to the caller's Key.
    EVP_PKEY_free(parameters);
    EVP_PKEY_CTX_free(context);
    return Key(key);
}

// Adds nothing to the fixture. Each test gets its own home and its own key folders, and handles
// taken through mustAcquire are released in TearDown.
class KeyBlobTest : public KeyContainerTest {};

TEST_F(KeyBlobTest, ExportedFieldsAndRoundTrip) {
    struct Case {
        const char* name;
        uint32_t type;
        uint32_t spec;
        uint32_t bits;
    };
    const Case kCases[] = {
        {"rsa1024", win32::PROV_RSA_FULL, win32::AT_KEYEXCHANGE, 1024},
        {"rsa2048", win32::PROV_RSA_AES, win32::AT_SIGNATURE, 2048},
        {"dsa1024", win32::PROV_DSS, win32::AT_SIGNATURE, 1024},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const bool dss = c.type == win32::PROV_DSS;
        HCRYPTPROV provider = mustAcquire(c.name, win32::CRYPT_NEWKEYSET, nullptr, c.type);
        HCRYPTKEY key = 0;
        // The upper 16 bits of the flags carry the key length: 1024 << 16 is 0x04000000, ORed with
        // the exportable flag.
        ASSERT_TRUE(win32::CryptGenKey(provider, c.spec, c.bits << 16 | kExportable, &key));
        // The container entry is read back by OpenSSL, giving an independent reference that each
        // exported field is compared with.
        Key stored = storedKey(userKeys() / c.name, c.spec);
        ASSERT_TRUE(stored);
        EXPECT_EQ(EVP_PKEY_get_bits(stored.get()), static_cast<int>(c.bits));

        Bytes blob = exportBlob(key, win32::CRYPT_BLOB_VER3);
        ASSERT_GE(blob.size(), 52u);
        EXPECT_EQ(blob[0], 7);
        // Bytes 2 and 3 of the header must both be zero.
        EXPECT_EQ(blob[2] | blob[3], 0);
        size_t offset = 0;
        if (!dss) {
            const size_t full = c.bits / 8, half = c.bits / 16;
            // For 1024 bits, full is 128 and half is 64, so an RSA blob must be 20 + 256 + 320 =
            // 596 bytes.
            ASSERT_EQ(blob.size(), 20 + 2 * full + 5 * half);
            EXPECT_EQ(blob[1], 2);
            // The algorithm field depends only on the key spec: 0xA400 for AT_KEYEXCHANGE and
            // 0x2400 for AT_SIGNATURE, as rsaBlobFromOpenssl also writes them.
            EXPECT_EQ(u32At(blob, 4), c.spec == win32::AT_KEYEXCHANGE ? 0xA400u : 0x2400u);
            EXPECT_EQ(std::memcmp(blob.data() + 8, "RSA2", 4), 0);
            EXPECT_EQ(u32At(blob, 12), c.bits);
            EXPECT_EQ(u32At(blob, 16), 65537u);
            offset = 20;
            EXPECT_EQ(slice(blob, offset, full), part(stored.get(), OSSL_PKEY_PARAM_RSA_N, full));
            EXPECT_EQ(slice(blob, offset, half), part(stored.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, half));
            EXPECT_EQ(slice(blob, offset, half), part(stored.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, half));
            EXPECT_EQ(slice(blob, offset, half), part(stored.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, half));
            EXPECT_EQ(slice(blob, offset, half), part(stored.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, half));
            EXPECT_EQ(slice(blob, offset, half), part(stored.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, half));
            EXPECT_EQ(slice(blob, offset, full), part(stored.get(), OSSL_PKEY_PARAM_RSA_D, full));
            // Both flag values give the same blob.
            EXPECT_EQ(exportBlob(key, 0), blob);
        } else {
            const size_t p = c.bits / 8;
            // For 1024-bit p, the 52-byte header is followed by p, g and y at 128 bytes each and
            // by q and x at 20 bytes each, making 476 bytes.
            ASSERT_EQ(blob.size(), 52 + 3 * p + 2 * 20);
            EXPECT_EQ(blob[1], 3);
            EXPECT_EQ(u32At(blob, 4), 0x2200u);
            EXPECT_EQ(std::memcmp(blob.data() + 8, "DSS4", 4), 0);
            EXPECT_EQ(u32At(blob, 12), c.bits);
            EXPECT_EQ(u32At(blob, 16), 160u);
            // Per the layout comment above dssBlobFromOpenssl, the j bit length must be 0 and the
            // 20-byte seed that follows must be all zero.
            EXPECT_EQ(u32At(blob, 20), 0u);
            EXPECT_EQ(u32At(blob, 24), 160u);
            EXPECT_EQ(u32At(blob, 28), 0xFFFFFFFFu);
            EXPECT_EQ(Bytes(blob.begin() + 32, blob.begin() + 52), Bytes(20, 0));
            offset = 52;
            EXPECT_EQ(slice(blob, offset, p), part(stored.get(), OSSL_PKEY_PARAM_FFC_P, p));
            EXPECT_EQ(slice(blob, offset, 20), part(stored.get(), OSSL_PKEY_PARAM_FFC_Q, 20));
            EXPECT_EQ(slice(blob, offset, p), part(stored.get(), OSSL_PKEY_PARAM_FFC_G, p));
            EXPECT_EQ(slice(blob, offset, p), part(stored.get(), OSSL_PKEY_PARAM_PUB_KEY, p));
            EXPECT_EQ(slice(blob, offset, 20), part(stored.get(), OSSL_PKEY_PARAM_PRIV_KEY, 20));
            // Only the version-3 layout exists for DSS keys.
            uint32_t size = 0;
            EXPECT_FALSE(win32::CryptExportKey(key, 0, win32::PRIVATEKEYBLOB, 0, nullptr, &size));
            EXPECT_EQ(win32::GetLastError(), win32::NTE_BAD_FLAGS);
        }
        // Holds for both families: after the last slice, the fields must have covered the blob
        // exactly, with no trailing bytes.
        EXPECT_EQ(offset, blob.size());
        win32::CryptDestroyKey(key);

        // Importing the blob gives the same key, stored, with the spec the blob names.
        const std::string copy = std::string(c.name) + "-copy";
        // The blob is imported into a fresh container, so the stored copy can be told apart from
        // the original entry.
        HCRYPTPROV target = mustAcquire(copy.c_str(), win32::CRYPT_NEWKEYSET, nullptr, c.type);
        ASSERT_TRUE(win32::CryptImportKey(target, blob.data(), static_cast<uint32_t>(blob.size()), 0,
                                          kExportable, &key))
            << hexOf(win32::GetLastError());
        bool exportable = false;
        Key imported = storedKey(userKeys() / copy, c.spec, &exportable);
        ASSERT_TRUE(imported);
        EXPECT_TRUE(exportable);
        // Both the stored copy and the original are read through OpenSSL, so the comparison covers
        // the key material itself and not just the blob bytes.
        EXPECT_EQ(EVP_PKEY_eq(imported.get(), stored.get()), 1);
        // Exporting again after import must reproduce the blob byte for byte.
        EXPECT_EQ(exportBlob(key, win32::CRYPT_BLOB_VER3), blob);
        win32::CryptDestroyKey(key);

        // A key made or imported without CRYPT_EXPORTABLE does not leave.
        for (bool generated : {true, false}) {
            // The generated key is 512 bits and the imported one reuses the blob. Neither is given
            // the exportable flag, and both land under the same spec in the copy container.
            const bool ok = generated ? win32::CryptGenKey(target, c.spec, 512u << 16, &key)
                                      : win32::CryptImportKey(target, blob.data(),
                                                              static_cast<uint32_t>(blob.size()), 0, 0, &key);
            ASSERT_TRUE(ok);
            uint32_t size = 0;
            EXPECT_FALSE(
                win32::CryptExportKey(key, 0, win32::PRIVATEKEYBLOB, win32::CRYPT_BLOB_VER3, nullptr, &size));
            EXPECT_EQ(win32::GetLastError(), win32::NTE_BAD_KEY_STATE);
            // Only the exportable flag written into the entry is checked here; the returned key is
            // ignored.
            storedKey(userKeys() / copy, c.spec, &exportable);
            EXPECT_FALSE(exportable);
            win32::CryptDestroyKey(key);
        }
    }
}

TEST_F(KeyBlobTest, KeysMadeByOpensslImportFromBlobs) {
    struct Case {
        const char* name;
        Key key;
        Bytes blob;
        uint32_t type;
        uint32_t spec;
    };
    // All three keys are made by OpenSSL, not by the layer, so importing them checks that the blob
    // builders in this file agree with the layer's parser.
    Key rsa(EVP_RSA_gen(2048)), rsaSign(EVP_RSA_gen(1024)), dsa = opensslDsa(1024);
    ASSERT_TRUE(rsa && rsaSign && dsa);
    Case cases[] = {
        {"rsa", std::move(rsa), {}, win32::PROV_RSA_FULL, win32::AT_KEYEXCHANGE},
        {"rsa-sign", std::move(rsaSign), {}, win32::PROV_RSA_FULL, win32::AT_SIGNATURE},
        {"dsa", std::move(dsa), {}, win32::PROV_DSS_DH, win32::AT_SIGNATURE},
    };
    // The algorithm field passed here follows the key spec of each case, just as the layer writes
    // it on export.
    cases[0].blob = rsaBlobFromOpenssl(cases[0].key.get(), 0xA400);
    cases[1].blob = rsaBlobFromOpenssl(cases[1].key.get(), 0x2400);
    cases[2].blob = dssBlobFromOpenssl(cases[2].key.get());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HCRYPTPROV provider = mustAcquire(c.name, win32::CRYPT_NEWKEYSET, nullptr, c.type);
        HCRYPTKEY key = 0;
        ASSERT_TRUE(win32::CryptImportKey(provider, c.blob.data(), static_cast<uint32_t>(c.blob.size()), 0,
                                          kExportable, &key))
            << hexOf(win32::GetLastError());
        Key stored = storedKey(userKeys() / c.name, c.spec);
        ASSERT_TRUE(stored);
        // The key the layer stored must equal the OpenSSL key the blob came from.
        EXPECT_EQ(EVP_PKEY_eq(stored.get(), c.key.get()), 1);
        // Exporting must give back the hand-built blob exactly, which confirms the field order and
        // widths on both sides.
        EXPECT_EQ(exportBlob(key, win32::CRYPT_BLOB_VER3), c.blob);
        win32::CryptDestroyKey(key);
    }
}

TEST_F(KeyBlobTest, MalformedBlobsChangeNothing) {
    // Small keys keep the thousands of refused imports quick.
    HCRYPTPROV rsaProvider = mustAcquire("rsa-target", win32::CRYPT_NEWKEYSET);
    HCRYPTPROV dssProvider = mustAcquire("dss-target", win32::CRYPT_NEWKEYSET, nullptr, win32::PROV_DSS);
    HCRYPTKEY rsaKey = 0, dssKey = 0;
    ASSERT_TRUE(win32::CryptGenKey(rsaProvider, win32::AT_KEYEXCHANGE, 512u << 16 | kExportable, &rsaKey));
    ASSERT_TRUE(win32::CryptGenKey(dssProvider, win32::AT_SIGNATURE, 512u << 16 | kExportable, &dssKey));
    // The RSA blob is exported with flags 0 and the DSS blob with CRYPT_BLOB_VER3, since DSS
    // export refuses flags 0.
    const Bytes rsaBlob = exportBlob(rsaKey, 0);
    const Bytes dssBlob = exportBlob(dssKey, win32::CRYPT_BLOB_VER3);
    win32::CryptDestroyKey(rsaKey);
    win32::CryptDestroyKey(dssKey);
    // What the containers hold before: their entries, byte for byte.
    auto readFile = [](const fs::path& path) { return velmora_test::readFile(path.string()); };
    // These snapshots of the container entries are compared at the end, to show that no refused
    // import changed the files.
    const std::string rsaEntry = readFile(userKeys() / "rsa-target");
    const std::string dssEntry = readFile(userKeys() / "dss-target");

    struct Bad {
        std::string what;
        bool dss;
        Bytes blob;
    };
    std::vector<Bad> bads;
    for (bool dss : {false, true}) {
        const Bytes& good = dss ? dssBlob : rsaBlob;
        const std::string kind = dss ? "dss " : "rsa ";
        // Every prefix of the good blob is tried, from empty up to one byte short. A 512-bit RSA
        // blob is 20 + 128 + 160 = 308 bytes, so that alone gives 308 cases.
        for (size_t length = 0; length < good.size(); ++length) {
            bads.push_back(
                {kind + "cut to " + std::to_string(length), dss, Bytes(good.begin(), good.begin() + length)});
        }
        Bytes longer = good;
        longer.push_back(0);
        bads.push_back({kind + "one byte more", dss, longer});
        // Each length field raised past the end, and far past it.
        const std::vector<size_t> fields =
            dss ? std::vector<size_t>{12, 16, 20, 24} : std::vector<size_t>{12};
        for (size_t field : fields) {
            for (uint32_t raise : {8u, 16u, 64u, 0x10000u, 0x7FFFFFF8u, 0xFFFFFFF8u}) {
                Bytes raised = good;
                // The sum wraps in 32 bits. A 512-bit length plus 0xFFFFFFF8 becomes 504, a value
                // smaller than the real one, which must also be refused.
                setU32(raised, field, u32At(good, field) + raise);
                bads.push_back(
                    {kind + "field " + std::to_string(field) + " + " + std::to_string(raise), dss, raised});
            }
        }
        struct Patch {
            const char* what;
            size_t offset;
            uint8_t value;
        };
        // Each patch replaces one byte: the blob type, the version, a reserved byte, the second
        // byte of the algorithm field, the last magic letter, or the first magic letter in lower
        // case.
        const Patch kPatches[] = {
            {"blob type", 0, 6}, {"version", 1, 9},
            {"reserved", 2, 1},  {"algorithm", 5, 0x66},
            {"magic", 11, '1'},  {"magic case", 8, static_cast<uint8_t>(dss ? 'd' : 'r')},
        };
        for (const Patch& patch : kPatches) {
            Bytes patched = good;
            patched[patch.offset] = patch.value;
            bads.push_back({kind + patch.what, dss, patched});
        }
        // A key that does not hang together: a flipped byte in a prime or in the private part.
        Bytes flipped = good;
        // In a 512-bit RSA blob, p starts right after the 64-byte modulus, at offset 84, so index
        // 87 is its fourth byte. For DSS, index 62 is the eleventh byte of p.
        flipped[dss ? 52 + 10 : 20 + 64 + 3] ^= 0x40;  // p
        bads.push_back({kind + "p altered", dss, flipped});
        flipped = good;
        // The last field is d for RSA (64 bytes) and x for DSS (20 bytes), so the fifth byte from
        // the end always lies inside it.
        flipped[good.size() - 5] ^= 0x01;  // d or x
        bads.push_back({kind + "private part altered", dss, flipped});
    }
    Bytes swapped = rsaBlob;  // an RSA blob that says DSS
    // The blob keeps the RSA2 magic and layout but carries the algorithm value that DSS blobs use,
    // and it is sent to the DSS provider.
    setU32(swapped, 4, 0x2200);
    bads.push_back({"rsa blob named dss", true, swapped});
    Bytes zeroExponent = rsaBlob;
    setU32(zeroExponent, 16, 0);
    bads.push_back({"rsa exponent 0", false, zeroExponent});

    for (const Bad& bad : bads) {
        SCOPED_TRACE(bad.what);
        // An exactly sized heap copy, so that a read past its end shows under ASan.
        std::unique_ptr<uint8_t[]> copy(new uint8_t[bad.blob.size() + (bad.blob.empty() ? 1 : 0)]);
        if (!bad.blob.empty()) std::memcpy(copy.get(), bad.blob.data(), bad.blob.size());
        // The handle is preset to a nonzero value so that the check below shows that a failed
        // import writes 0.
        HCRYPTKEY key = 0xdead;
        // Clearing the error first makes sure the NTE_BAD_DATA check sees the error from this call
        // and not one left over.
        win32::SetLastError(0);
        EXPECT_FALSE(win32::CryptImportKey(bad.dss ? dssProvider : rsaProvider, copy.get(),
                                           static_cast<uint32_t>(bad.blob.size()), 0, kExportable, &key));
        EXPECT_EQ(win32::GetLastError(), win32::NTE_BAD_DATA) << hexOf(win32::GetLastError());
        EXPECT_EQ(key, 0u);
    }
    // A null data pointer with a nonzero length, and a null output handle, must also be refused as
    // bad data.
    EXPECT_FALSE(win32::CryptImportKey(rsaProvider, nullptr, 100, 0, 0, nullptr));
    EXPECT_EQ(win32::GetLastError(), win32::NTE_BAD_DATA);

    // A good blob for the other family, or with flags or an import key this layer does not take.
    struct Refusal {
        const char* what;
        HCRYPTPROV provider;
        const Bytes* blob;
        HCRYPTKEY importKey;
        uint32_t flags;
        uint32_t error;
    };
    const Refusal kRefusals[] = {
        {"rsa into dss", dssProvider, &rsaBlob, 0, 0, win32::NTE_BAD_ALGID},
        {"dss into rsa", rsaProvider, &dssBlob, 0, 0, win32::NTE_BAD_ALGID},
        {"unknown flag", rsaProvider, &rsaBlob, 0, 0x40, win32::NTE_BAD_FLAGS},
        {"encrypted blob", rsaProvider, &rsaBlob, 0x1234, 0, win32::NTE_BAD_KEY},
    };
    for (const Refusal& r : kRefusals) {
        SCOPED_TRACE(r.what);
        // These are valid blobs, so each error here comes from the provider family, the flags or
        // the import key, not from parsing.
        EXPECT_FALSE(win32::CryptImportKey(r.provider, r.blob->data(), static_cast<uint32_t>(r.blob->size()),
                                           r.importKey, r.flags, nullptr));
        EXPECT_EQ(win32::GetLastError(), r.error) << hexOf(win32::GetLastError());
    }

    // Export refusals.
    ASSERT_TRUE(win32::CryptGetUserKey(rsaProvider, win32::AT_KEYEXCHANGE, &rsaKey));
    uint32_t size = 0;
    // Blob type 6 differs from the 7 that every blob in this file carries in its first byte, and
    // the export must be refused as a bad type.
    EXPECT_FALSE(win32::CryptExportKey(rsaKey, 0, 6, 0, nullptr, &size));
    EXPECT_EQ(win32::GetLastError(), win32::NTE_BAD_TYPE);
    EXPECT_FALSE(win32::CryptExportKey(rsaKey, 0, 7, 0x40, nullptr, &size));
    EXPECT_EQ(win32::GetLastError(), win32::NTE_BAD_FLAGS);
    win32::CryptDestroyKey(rsaKey);

    // After all the refused imports and exports, both entries must match their earlier snapshots
    // byte for byte.
    EXPECT_EQ(readFile(userKeys() / "rsa-target"), rsaEntry);
    EXPECT_EQ(readFile(userKeys() / "dss-target"), dssEntry);
    // The folder must hold only the lock file and the two containers, so no refused import left a
    // new or partial entry behind.
    EXPECT_EQ(filesIn(userKeys()), (std::vector<std::string>{".lock", "dss-target", "rsa-target"}));
}

}  // namespace
