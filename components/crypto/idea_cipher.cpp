#include "components/crypto/idea_cipher.h"

#include <cstring>

#include "components/crypto/cipher_result_codes.h"

namespace dorvane::components {

namespace {

inline uint16_t loadBe16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline void storeBe16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

// a × b modulo 65537, where 0 stands for 65536 (= -1).
inline uint16_t mul(uint16_t a, uint16_t b) {
    if (a == 0) return uint16_t(1 - b);
    if (b == 0) return uint16_t(1 - a);
    const uint32_t p = uint32_t(a) * b;
    const uint16_t lo = uint16_t(p), hi = uint16_t(p >> 16);
    return uint16_t(lo - hi + (lo < hi ? 1 : 0));
}

// The multiplicative inverse modulo 65537 (0 and 1 are their own inverses): x^65535 by squaring.
uint16_t inverse(uint16_t x) {
    if (x <= 1) return x;
    uint64_t result = 1, base = x;
    for (uint32_t e = 65535; e; e >>= 1) {
        if (e & 1) result = result * base % 65537;
        base = base * base % 65537;
    }
    return uint16_t(result);
}

}  // namespace

int32_t IdeaCipher::setup(const uint8_t* key, int32_t length, bool forward) noexcept {
    if (key == nullptr || length != 16) return kCipherBadKeyLength;
    uint16_t ek[52];
    // Each group of eight subkeys is the 128-bit key rotated left by another 25 bits.
    uint64_t hi = 0, lo = 0;
    for (int i = 0; i < 8; ++i) (i < 4 ? hi : lo) = (i < 4 ? hi : lo) << 16 | loadBe16(key + 2 * i);
    for (int i = 0; i < 52; ++i) {
        const int w = i % 8;
        if (w == 0 && i > 0) {
            const uint64_t h = hi << 25 | lo >> 39, l = lo << 25 | hi >> 39;
            hi = h;
            lo = l;
        }
        ek[i] = uint16_t((w < 4 ? hi : lo) >> (48 - 16 * (w % 4)));
    }
    if (forward) {
        std::memcpy(subkeys_, ek, sizeof ek);
    } else {
        // Round r of decryption undoes encryption round 8 - r: inverses of its multiplicative keys, the
        // negatives of its additive keys (swapped for the inner rounds), then the previous round's
        // multiply-add keys.
        for (int r = 0; r <= 8; ++r) {
            const uint16_t* e = ek + 48 - 6 * r;
            uint16_t* d = subkeys_ + 6 * r;
            const bool inner = r > 0 && r < 8;
            d[0] = inverse(e[0]);
            d[1] = uint16_t(-e[inner ? 2 : 1]);
            d[2] = uint16_t(-e[inner ? 1 : 2]);
            d[3] = inverse(e[3]);
            if (r < 8) {
                d[4] = e[-2];
                d[5] = e[-1];
            }
        }
    }
    explicit_bzero(ek, sizeof ek);
    hi = lo = 0;
    return kOk;
}

void IdeaCipher::process(const uint8_t* in, uint8_t* out) const noexcept {
    uint16_t x1 = loadBe16(in), x2 = loadBe16(in + 2), x3 = loadBe16(in + 4), x4 = loadBe16(in + 6);
    const uint16_t* k = subkeys_;
    for (int round = 0; round < 8; ++round, k += 6) {
        x1 = mul(x1, k[0]);
        x2 = uint16_t(x2 + k[1]);
        x3 = uint16_t(x3 + k[2]);
        x4 = mul(x4, k[3]);
        const uint16_t t0 = mul(uint16_t(x1 ^ x3), k[4]);
        const uint16_t t1 = mul(uint16_t(t0 + (x2 ^ x4)), k[5]);
        const uint16_t t2 = uint16_t(t0 + t1);
        x1 ^= t1;
        x4 ^= t2;
        const uint16_t a = uint16_t(x2 ^ t2);
        x2 = uint16_t(x3 ^ t1);
        x3 = a;
    }
    storeBe16(out, mul(x1, k[0]));
    storeBe16(out + 2, uint16_t(x3 + k[1]));
    storeBe16(out + 4, uint16_t(x2 + k[2]));
    storeBe16(out + 6, mul(x4, k[3]));
}

void IdeaCipher::wipe() noexcept { explicit_bzero(subkeys_, sizeof subkeys_); }

}  // namespace dorvane::components
