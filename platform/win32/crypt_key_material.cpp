// Key generation, PKCS #8 and the private key blob layouts on OpenSSL 3; see crypt_key_material.h.
#include "platform/win32/crypt_key_material.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/dsa.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <utility>

namespace win32::keys {

// The shared_ptr does not add a reference; its KeyDeleter releases the caller's reference when the
// last copy goes, so the caller must not free `key` afterwards.
EvpKey adoptKey(EVP_PKEY* key) { return EvpKey(key, KeyDeleter()); }
bool isRsa(EVP_PKEY* key) { return EVP_PKEY_is_a(key, "RSA"); }
bool isDsa(EVP_PKEY* key) { return EVP_PKEY_is_a(key, "DSA"); }

// Any key that is not DSA is treated as RSA, and any spec other than AT_KEYEXCHANGE gives
// CALG_RSA_SIGN.
ALG_ID algorithmOf(EVP_PKEY* key, uint32_t spec) {
    if (isDsa(key)) return CALG_DSS_SIGN;
    return spec == AT_KEYEXCHANGE ? CALG_RSA_KEYX : CALG_RSA_SIGN;
}

// Rounds the bit count up to a whole byte: a 2047-bit modulus gives (2047 + 7) / 8 * 8 = 2048, and
// an exact 1024 stays 1024.
uint32_t keyBits(EVP_PKEY* key) { return (static_cast<uint32_t>(EVP_PKEY_get_bits(key)) + 7) / 8 * 8; }

// The vector's current contents are zeroed before the vector releases its storage.
Secret::~Secret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
SecretText::~SecretText() { OPENSSL_cleanse(text.data(), text.size()); }

namespace {

// Sole owner of one BIGNUM, null until filled. Copying is deleted so the value has one owner, and
// BN_clear_free zeroes it before freeing, which matters for private values.
struct Bn {
    BIGNUM* value = nullptr;
    Bn() = default;
    explicit Bn(BIGNUM* v) : value(v) {}
    Bn(const Bn&) = delete;
    Bn& operator=(const Bn&) = delete;
    ~Bn() { BN_clear_free(value); }
};

struct CtxDeleter {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
using KeyContext = std::unique_ptr<EVP_PKEY_CTX, CtxDeleter>;

// Declared here because generateDsa calls both before the later anonymous namespace defines them.
EvpKey keyFromParameters(const char* algorithm, const std::vector<std::pair<const char*, const Bn*>>& values);
bool getBn(EVP_PKEY* key, const char* name, Bn& out);

}  // namespace

EvpKey generateRsa(uint32_t bits) {
    KeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* key = nullptr;
    // The short-circuit order is required: the bit length can only be set on a context already
    // initialised for key generation. Any failure returns null, and the context frees itself.
    if (!context || EVP_PKEY_keygen_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), static_cast<int>(bits)) != 1 ||
        EVP_PKEY_generate(context.get(), &key) != 1) {
        return nullptr;
    }
    return adoptKey(key);
}

// FIPS 186-2 parameters: the sizes this provider family offers (512 to 1024 bits) with a 160-bit q. OpenSSL's
// own key generation insists on the newer standard's sizes, so x and y are made here: x uniform in [1, q).
EvpKey generateDsa(uint32_t bits) {
    KeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr));
    EVP_PKEY* made = nullptr;
    // Parameter generation yields only the domain values p, q and g with no key pair, which is why
    // x and y are computed below.
    if (!context || EVP_PKEY_paramgen_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_dsa_paramgen_type(context.get(), "fips186_2") != 1 ||
        EVP_PKEY_CTX_set_dsa_paramgen_bits(context.get(), static_cast<int>(bits)) != 1 ||
        EVP_PKEY_CTX_set_dsa_paramgen_q_bits(context.get(), 160) != 1 ||
        EVP_PKEY_paramgen(context.get(), &made) != 1) {
        return nullptr;
    }
    EvpKey parameters = adoptKey(made);
    // x is the private value, so it and the exponentiation context come from OpenSSL's secure
    // heap; y is public and uses the ordinary heap.
    Bn p, q, g, x(BN_secure_new()), y(BN_new());
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> bnContext(BN_CTX_secure_new(), BN_CTX_free);
    if (!getBn(parameters.get(), OSSL_PKEY_PARAM_FFC_P, p) ||
        !getBn(parameters.get(), OSSL_PKEY_PARAM_FFC_Q, q) ||
        !getBn(parameters.get(), OSSL_PKEY_PARAM_FFC_G, g) || x.value == nullptr || y.value == nullptr ||
        !bnContext) {
        return nullptr;
    }
    // BN_priv_rand_range draws from [0, q); redrawing on zero leaves x uniform over [1, q) rather
    // than shifting the range.
    do {
        if (BN_priv_rand_range(x.value, q.value) != 1) return nullptr;
    } while (BN_is_zero(x.value));
    // The public key is y = g^x mod p.
    if (BN_mod_exp(y.value, g.value, x.value, p.value, bnContext.get()) != 1) return nullptr;
    return keyFromParameters("DSA", {{OSSL_PKEY_PARAM_FFC_P, &p},
                                     {OSSL_PKEY_PARAM_FFC_Q, &q},
                                     {OSSL_PKEY_PARAM_FFC_G, &g},
                                     {OSSL_PKEY_PARAM_PUB_KEY, &y},
                                     {OSSL_PKEY_PARAM_PRIV_KEY, &x}});
}

// Uses two passes: the first i2d call with a null pointer only measures the DER, and the second
// writes it and advances `p`. The result counts only if both give the same length. On failure
// `out` may hold a partial buffer.
bool toPkcs8(EVP_PKEY* key, Secret& out) {
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
    if (info == nullptr) return false;
    int size = i2d_PKCS8_PRIV_KEY_INFO(info, nullptr);
    bool ok = size > 0;
    if (ok) {
        out.bytes.resize(static_cast<size_t>(size));
        unsigned char* p = out.bytes.data();
        ok = i2d_PKCS8_PRIV_KEY_INFO(info, &p) == size;
    }
    PKCS8_PRIV_KEY_INFO_free(info);
    return ok;
}

EvpKey fromPkcs8(const uint8_t* data, size_t size) {
    const unsigned char* p = data;
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(size));
    if (info == nullptr) return nullptr;
    // Trailing bytes are refused: DER followed by even one extra byte leaves `p` short of the end
    // and yields null.
    const bool whole = p == data + size;
    EVP_PKEY* key = whole ? EVP_PKCS82PKEY(info) : nullptr;
    PKCS8_PRIV_KEY_INFO_free(info);
    if (key == nullptr) return nullptr;
    // A valid PKCS #8 key of any other type is freed and rejected.
    if (!isRsa(key) && !isDsa(key)) {
        EVP_PKEY_free(key);
        return nullptr;
    }
    return adoptKey(key);
}

namespace {

// Worked out, kRsaFixed is 8 + 12 = 20 bytes and kDssFixed is 8 + 44 = 52 bytes. In both, the
// 4-byte magic sits at bytes 8 to 11, just after the header.
constexpr size_t kRsaFixed = kBlobHeader + 12;  // magic, bit length, public exponent
constexpr size_t kDssFixed = kBlobHeader + 44;  // magic, four bit lengths, seed counter, 20-byte seed

// Writes least significant byte first, so 0x00000800 becomes 00 08 00 00.
void putU32(uint8_t* out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}
uint32_t getU32(const uint8_t* in) {
    return uint32_t{in[0]} | uint32_t{in[1]} << 8 | uint32_t{in[2]} << 16 | uint32_t{in[3]} << 24;
}

// Header layout: byte 0 is the blob type, byte 1 the version, bytes 2 and 3 are zero, bytes 4 to 7
// hold the algorithm, and bytes 8 to 11 the magic.
void putHeader(uint8_t* out, uint8_t version, ALG_ID algorithm, const char* magic) {
    out[0] = PRIVATEKEYBLOB;
    out[1] = version;
    out[2] = out[3] = 0;
    putU32(out + 4, algorithm);
    std::memcpy(out + 8, magic, 4);
}

// Fills `out.value`; once filled, the BIGNUM belongs to `out` and is freed with it.
bool getBn(EVP_PKEY* key, const char* name, Bn& out) {
    return EVP_PKEY_get_bn_param(key, name, &out.value) == 1;
}

// Writes `value` little-endian into `width` bytes at `out`; false when it does not fit.
bool putLittleEndian(const Bn& value, uint8_t*& out, size_t width) {
    // Zero-pads on the high end to exactly `width` bytes. A negative return means the value is
    // wider than `width`, and `out` then stays where it was.
    if (BN_bn2lebinpad(value.value, out, static_cast<int>(width)) < 0) return false;
    out += width;
    return true;
}

// Writes n, p, q, dp, dq, qinv and d in that order, with n and d full width and the rest half
// width. For 2048 bits, full = 256 and half = 128, so the blob is 20 + 512 + 640 = 1172 bytes.
bool exportRsa(EVP_PKEY* key, ALG_ID algorithm, Secret& blob) {
    Bn n, e, d, p, q, dp, dq, qinv;
    // The public exponent must fit the blob's 32-bit field, so a longer e is refused rather than
    // truncated.
    if (!getBn(key, OSSL_PKEY_PARAM_RSA_N, n) || !getBn(key, OSSL_PKEY_PARAM_RSA_E, e) ||
        !getBn(key, OSSL_PKEY_PARAM_RSA_D, d) || !getBn(key, OSSL_PKEY_PARAM_RSA_FACTOR1, p) ||
        !getBn(key, OSSL_PKEY_PARAM_RSA_FACTOR2, q) || !getBn(key, OSSL_PKEY_PARAM_RSA_EXPONENT1, dp) ||
        !getBn(key, OSSL_PKEY_PARAM_RSA_EXPONENT2, dq) ||
        !getBn(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv) || BN_num_bits(e.value) > 32) {
        return false;
    }
    const uint32_t bits = keyBits(key);
    // Half width rounds up, so (2048 + 15) / 16 = 128.
    const size_t full = bits / 8, half = (bits + 15) / 16;
    // assign zero-fills the buffer, so any padding left by shorter values is already zero.
    blob.bytes.assign(kRsaFixed + 2 * full + 5 * half, 0);
    putHeader(blob.bytes.data(), 2, algorithm, "RSA2");
    putU32(blob.bytes.data() + 12, bits);
    putU32(blob.bytes.data() + 16, static_cast<uint32_t>(BN_get_word(e.value)));
    uint8_t* out = blob.bytes.data() + kRsaFixed;
    return putLittleEndian(n, out, full) && putLittleEndian(p, out, half) && putLittleEndian(q, out, half) &&
           putLittleEndian(dp, out, half) && putLittleEndian(dq, out, half) &&
           putLittleEndian(qinv, out, half) && putLittleEndian(d, out, full);
}

// Each width is the value's bit length rounded up to bytes. For a 1024-bit p and a 160-bit q,
// pBytes = 128 and qBytes = 20, giving 52 + 384 + 40 = 476 bytes with no j written.
bool exportDss(EVP_PKEY* key, Secret& blob) {
    Bn p, q, g, y, x;
    if (!getBn(key, OSSL_PKEY_PARAM_FFC_P, p) || !getBn(key, OSSL_PKEY_PARAM_FFC_Q, q) ||
        !getBn(key, OSSL_PKEY_PARAM_FFC_G, g) || !getBn(key, OSSL_PKEY_PARAM_PUB_KEY, y) ||
        !getBn(key, OSSL_PKEY_PARAM_PRIV_KEY, x)) {
        return false;
    }
    const uint32_t pBits = (static_cast<uint32_t>(BN_num_bits(p.value)) + 7) / 8 * 8;
    const uint32_t qBits = (static_cast<uint32_t>(BN_num_bits(q.value)) + 7) / 8 * 8;
    const size_t pBytes = pBits / 8, qBytes = qBits / 8;
    blob.bytes.assign(kDssFixed + 3 * pBytes + 2 * qBytes, 0);
    uint8_t* header = blob.bytes.data();
    putHeader(header, 3, CALG_DSS_SIGN, "DSS4");
    putU32(header + 12, pBits);
    putU32(header + 16, qBits);
    putU32(header + 20, 0);           // no j
    putU32(header + 24, qBits);       // x takes q's width
    putU32(header + 28, 0xFFFFFFFF);  // no seed; the 20 seed bytes stay zero
    uint8_t* out = header + kDssFixed;
    return putLittleEndian(p, out, pBytes) && putLittleEndian(q, out, qBytes) &&
           putLittleEndian(g, out, pBytes) && putLittleEndian(y, out, pBytes) &&
           putLittleEndian(x, out, qBytes);
}

// Reads `width` little-endian bytes at `*in` (the caller has checked they lie inside the blob).
bool takeLittleEndian(const uint8_t*& in, size_t width, Bn& out) {
    // Allocates a new BIGNUM for `out`. The pointer advances even on failure, but callers stop at
    // the first false.
    out.value = BN_lebin2bn(in, static_cast<int>(width), nullptr);
    in += width;
    return out.value != nullptr;
}

struct ParamBuildDeleter {
    void operator()(OSSL_PARAM_BLD* build) const { OSSL_PARAM_BLD_free(build); }
};
struct ParamsDeleter {
    void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
};

// Each pair becomes a named BIGNUM parameter. Importing with EVP_PKEY_KEYPAIR takes both the
// public and private parts, and any failing step returns null with the builder, parameters and
// context freed.
EvpKey keyFromParameters(const char* algorithm,
                         const std::vector<std::pair<const char*, const Bn*>>& values) {
    std::unique_ptr<OSSL_PARAM_BLD, ParamBuildDeleter> build(OSSL_PARAM_BLD_new());
    if (!build) return nullptr;
    for (const auto& [name, value] : values) {
        if (OSSL_PARAM_BLD_push_BN(build.get(), name, value->value) != 1) return nullptr;
    }
    std::unique_ptr<OSSL_PARAM, ParamsDeleter> params(OSSL_PARAM_BLD_to_param(build.get()));
    KeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, algorithm, nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
        EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_KEYPAIR, params.get()) != 1) {
        return nullptr;
    }
    return adoptKey(key);
}

// An "RSA2" blob of exactly `size` bytes; the key must pass OpenSSL's full key check (primes, n = pq,
// the exponents and the coefficient).
EvpKey importRsa(const uint8_t* blob, size_t size) {
    // Checking the size first keeps the reads of the version, magic, bit length and exponent,
    // which end at byte 19, inside the blob.
    if (size < kRsaFixed || blob[1] != 2 || std::memcmp(blob + 8, "RSA2", 4) != 0) return nullptr;
    const uint32_t bits = getU32(blob + 12);
    // These bounds cap a full-width field at 2048 bytes, which keeps the int casts in
    // takeLittleEndian in range. Requiring whole bytes matches the way export rounds.
    if (bits < 384 || bits > 16384 || bits % 8 != 0) return nullptr;
    const size_t full = bits / 8, half = (bits + 15) / 16;
    // The exact size is what guarantees every later read stays inside the blob. For 1024 bits,
    // full = 128 and half = 64, so only a 596-byte blob is accepted.
    if (size != kRsaFixed + 2 * full + 5 * half) return nullptr;
    Bn e(BN_new());
    if (e.value == nullptr || BN_set_word(e.value, getU32(blob + 16)) != 1) return nullptr;
    Bn n, p, q, dp, dq, qinv, d;
    const uint8_t* in = blob + kRsaFixed;
    if (!takeLittleEndian(in, full, n) || !takeLittleEndian(in, half, p) || !takeLittleEndian(in, half, q) ||
        !takeLittleEndian(in, half, dp) || !takeLittleEndian(in, half, dq) ||
        !takeLittleEndian(in, half, qinv) || !takeLittleEndian(in, full, d)) {
        return nullptr;
    }
    // These are cheap rejections before OpenSSL sees the values: zero components, an even e and e
    // = 1 all fail here.
    if (BN_is_zero(n.value) || BN_is_zero(p.value) || BN_is_zero(q.value) || BN_is_zero(d.value) ||
        !BN_is_odd(e.value) || BN_is_one(e.value)) {
        return nullptr;
    }
    EvpKey key = keyFromParameters("RSA", {{OSSL_PKEY_PARAM_RSA_N, &n},
                                           {OSSL_PKEY_PARAM_RSA_E, &e},
                                           {OSSL_PKEY_PARAM_RSA_D, &d},
                                           {OSSL_PKEY_PARAM_RSA_FACTOR1, &p},
                                           {OSSL_PKEY_PARAM_RSA_FACTOR2, &q},
                                           {OSSL_PKEY_PARAM_RSA_EXPONENT1, &dp},
                                           {OSSL_PKEY_PARAM_RSA_EXPONENT2, &dq},
                                           {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, &qinv}});
    if (!key) return nullptr;
    // If the check fails, returning null drops `key`, whose deleter frees it.
    KeyContext check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!check || EVP_PKEY_pairwise_check(check.get()) != 1) return nullptr;
    return key;
}

// A version-3 "DSS4" blob of exactly `size` bytes: p, q, g, j, y, x; g and y as wide as p. The parameters
// must hang together (q divides p - 1, g of order q) and y must be g^x mod p.
EvpKey importDss(const uint8_t* blob, size_t size) {
    // Checking the size first keeps the four length fields at bytes 12 to 27 readable.
    if (size < kDssFixed || blob[1] != 3 || std::memcmp(blob + 8, "DSS4", 4) != 0) return nullptr;
    const uint32_t pBits = getU32(blob + 12), qBits = getU32(blob + 16);
    const uint32_t jBits = getU32(blob + 20), xBits = getU32(blob + 24);
    // j may be 0 and may have any bit length up to p's, because its byte count rounds up. x may be
    // narrower than q but must be whole bytes.
    if (pBits < 512 || pBits > 3072 || pBits % 8 != 0 || qBits < 160 || qBits > 256 || qBits % 8 != 0 ||
        jBits > pBits || xBits == 0 || xBits > qBits || xBits % 8 != 0) {
        return nullptr;
    }
    const size_t pBytes = pBits / 8, qBytes = qBits / 8, jBytes = (jBits + 7) / 8, xBytes = xBits / 8;
    // Example: p of 1024 bits, q and x of 160 bits and j of 0 give 52 + 384 + 20 + 0 + 20 = 476
    // bytes, the size exportDss produces.
    if (size != kDssFixed + 3 * pBytes + qBytes + jBytes + xBytes) return nullptr;
    Bn p, q, g, y, x;
    const uint8_t* in = blob + kDssFixed;
    if (!takeLittleEndian(in, pBytes, p) || !takeLittleEndian(in, qBytes, q) ||
        !takeLittleEndian(in, pBytes, g)) {
        return nullptr;
    }
    in += jBytes;  // j = (p - 1) / q is implied by p and q
    if (!takeLittleEndian(in, pBytes, y) || !takeLittleEndian(in, xBytes, x)) return nullptr;

    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> context(BN_CTX_new(), BN_CTX_free);
    Bn pMinusOne(BN_dup(p.value)), remainder(BN_new()), check(BN_new());
    if (!context || pMinusOne.value == nullptr || remainder.value == nullptr || check.value == nullptr) {
        return nullptr;
    }
    // Range checks: p odd, q at least 2 bits and below p, 0 < x < q, 1 < g < p and 0 < y < p.
    if (!BN_is_odd(p.value) || BN_num_bits(q.value) < 2 || BN_cmp(q.value, p.value) >= 0 ||
        BN_is_zero(x.value) || BN_cmp(x.value, q.value) >= 0 || BN_is_zero(g.value) || BN_is_one(g.value) ||
        BN_cmp(g.value, p.value) >= 0 || BN_is_zero(y.value) || BN_cmp(y.value, p.value) >= 0) {
        return nullptr;
    }
    // Three checks in order: q must divide p - 1, then g^q mod p must be 1, then `check` is reused
    // to hold g^x mod p, which must equal y.
    if (BN_sub_word(pMinusOne.value, 1) != 1 ||
        BN_mod(remainder.value, pMinusOne.value, q.value, context.get()) != 1 ||
        !BN_is_zero(remainder.value) ||
        BN_mod_exp(check.value, g.value, q.value, p.value, context.get()) != 1 || !BN_is_one(check.value) ||
        BN_mod_exp(check.value, g.value, x.value, p.value, context.get()) != 1 ||
        BN_cmp(check.value, y.value) != 0) {
        return nullptr;
    }
    return keyFromParameters("DSA", {{OSSL_PKEY_PARAM_FFC_P, &p},
                                     {OSSL_PKEY_PARAM_FFC_Q, &q},
                                     {OSSL_PKEY_PARAM_FFC_G, &g},
                                     {OSSL_PKEY_PARAM_PUB_KEY, &y},
                                     {OSSL_PKEY_PARAM_PRIV_KEY, &x}});
}
}  // namespace

// Returns 0 on success. RSA keys ignore `flags`, and any key that is not RSA goes to the DSS path,
// where a missing FFC parameter yields NTE_BAD_KEY.
uint32_t exportPrivateKeyBlob(EVP_PKEY* key, ALG_ID algorithm, uint32_t flags, Secret& blob) {
    if (isRsa(key)) return exportRsa(key, algorithm, blob) ? 0 : NTE_BAD_KEY;
    // Only the version-3 layout is written for DSS keys.
    if (flags != CRYPT_BLOB_VER3) return NTE_BAD_FLAGS;
    return exportDss(key, blob) ? 0 : NTE_BAD_KEY;
}

// Only the header's type and zero bytes are checked here; each importer checks its own version and
// magic. `algorithm` is set before import, so it is written even when the result is null.
EvpKey importPrivateKeyBlob(const uint8_t* blob, size_t size, ALG_ID& algorithm) {
    if (blob == nullptr || size < kBlobHeader || blob[0] != PRIVATEKEYBLOB || blob[2] != 0 || blob[3] != 0) {
        return nullptr;
    }
    algorithm = getU32(blob + 4);
    if (algorithm == CALG_RSA_KEYX || algorithm == CALG_RSA_SIGN) return importRsa(blob, size);
    if (algorithm == CALG_DSS_SIGN) return importDss(blob, size);
    return nullptr;
}

}  // namespace win32::keys
