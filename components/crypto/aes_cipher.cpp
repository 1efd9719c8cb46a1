/*
 * Implements single-block AES and CBC over whole blocks. The S-box and round tables are computed
 * at compile time. setup expands a key into one direction's round keys, stored as big-endian words
 * in the first 60 schedule words and as a byte copy in the next 60. The block and CBC calls check
 * a process-wide atomic flag on every call: when it is set they hand the byte copy to the AES
 * instruction routines, and otherwise they run the table rounds on the word copy. Call setup
 * before any block call, with the direction matching the call used.
 */
#include "components/crypto/aes_cipher.h"

#include <cpuid.h>
#include <immintrin.h>

#include <array>
#include <atomic>
#include <cstring>
#include <new>

#include "components/crypto/byte_order.h"
#include "components/crypto/cipher_result_codes.h"

namespace dorvane::components {

namespace {

using crypto_detail::loadBe32;
using crypto_detail::storeBe32;

// The tables are computed at compile time from the field arithmetic of FIPS 197, so no constant is typed in.
constexpr uint8_t xtime(uint8_t a) { return uint8_t((a << 1) ^ ((a & 0x80) ? 0x1b : 0)); }
// Multiplies in GF(2^8) by shift-and-add. For each set bit of b, the current multiple of a is
// added (xor), and a is doubled with xtime for the next bit.
constexpr uint8_t gmul(uint8_t a, uint8_t b) {
    uint8_t p = 0;
    while (b) {
        if (b & 1) p ^= a;
        a = xtime(a);
        b >>= 1;
    }
    return p;
}
// The square-and-multiply walks the exponent bits of 254. Because a^255 is 1 for every nonzero a,
// a^254 is the multiplicative inverse.
constexpr uint8_t ginverse(uint8_t a) {  // a^254; 0 maps to 0
    uint8_t result = 1, base = a;
    for (int e = 254; e; e >>= 1) {
        if (e & 1) result = gmul(result, base);
        base = gmul(base, base);
    }
    return a ? result : 0;
}
constexpr uint8_t rotl8(uint8_t v, int n) { return uint8_t((v << n) | (v >> (8 - n))); }

struct Tables {
    uint8_t sbox[256]{};
    uint8_t inverseSbox[256]{};
    uint32_t enc[4][256]{};
    uint32_t dec[4][256]{};
};

// The first pass builds the S-box from the affine map of each inverse and fills the inverse S-box
// by reversing it. The second pass packs one MixColumns column per byte, {2s, s, s, 3s} for
// encryption and {14i, 9i, 13i, 11i} over the inverse S-box for decryption. Table k holds that
// word rotated right by 8k bits, so each row position needs no shift at run time.
constexpr Tables makeTables() {
    Tables t;
    for (int x = 0; x < 256; ++x) {
        const uint8_t b = ginverse(uint8_t(x));
        const uint8_t s = b ^ rotl8(b, 1) ^ rotl8(b, 2) ^ rotl8(b, 3) ^ rotl8(b, 4) ^ 0x63;
        t.sbox[x] = s;
        t.inverseSbox[s] = uint8_t(x);
    }
    for (int x = 0; x < 256; ++x) {
        const uint8_t s = t.sbox[x], i = t.inverseSbox[x];
        const uint32_t e = uint32_t(gmul(s, 2)) << 24 | uint32_t(s) << 16 | uint32_t(s) << 8 | gmul(s, 3);
        const uint32_t d = uint32_t(gmul(i, 14)) << 24 | uint32_t(gmul(i, 9)) << 16 |
                           uint32_t(gmul(i, 13)) << 8 | gmul(i, 11);
        for (int k = 0; k < 4; ++k) {
            t.enc[k][x] = k ? (e >> (8 * k)) | (e << (32 - 8 * k)) : e;
            t.dec[k][x] = k ? (d >> (8 * k)) | (d << (32 - 8 * k)) : d;
        }
    }
    return t;
}

constexpr Tables kTables = makeTables();
constexpr const auto& S = kTables.sbox;
constexpr const auto& Si = kTables.inverseSbox;
constexpr const auto& Te = kTables.enc;
constexpr const auto& Td = kTables.dec;

static_assert(kTables.sbox[0] == 0x63 && kTables.sbox[0x53] == 0xed, "FIPS 197 S-box");

constexpr uint32_t kScheduleWords = 60;

uint32_t subWord(uint32_t w) {
    return uint32_t(S[w >> 24]) << 24 | uint32_t(S[(w >> 16) & 255]) << 16 |
           uint32_t(S[(w >> 8) & 255]) << 8 | S[w & 255];
}

// Used only by setup for the inner round keys of the decryption schedule. Because Si[S[x]] is x,
// the inverse substitution in Td cancels, and only InvMixColumns is applied to the word.
uint32_t invMixColumn(uint32_t w) {
    // Td applies InvSubBytes first, so feed it S-box outputs to get the bare InvMixColumns.
    return Td[0][S[w >> 24]] ^ Td[1][S[(w >> 16) & 255]] ^ Td[2][S[(w >> 8) & 255]] ^ Td[3][S[w & 255]];
}

bool detect() noexcept {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    return ((c >> 25) & 1) && ((c >> 19) & 1);  // AES-NI and SSE4.1
}
// Probed once during static initialisation; enableInstructions can never turn on the instruction
// path when this is false.
const bool kAvailable = detect();
std::atomic<bool> useInstructions{kAvailable};

// The instruction path reads the same round keys in memory byte order: a byte-swapped copy after the
// table schedule.
__attribute__((target("aes,sse4.1"))) void encryptNi(const uint8_t* keys, int rounds, const uint8_t* in,
                                                     uint8_t* out) noexcept {
    const auto* k = reinterpret_cast<const __m128i*>(keys);
    __m128i s = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), _mm_loadu_si128(k));
    for (int r = 1; r < rounds; ++r) s = _mm_aesenc_si128(s, _mm_loadu_si128(k + r));
    s = _mm_aesenclast_si128(s, _mm_loadu_si128(k + rounds));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), s);
}

__attribute__((target("aes,sse4.1"))) void decryptNi(const uint8_t* keys, int rounds, const uint8_t* in,
                                                     uint8_t* out) noexcept {
    const auto* k = reinterpret_cast<const __m128i*>(keys);
    __m128i s = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), _mm_loadu_si128(k));
    for (int r = 1; r < rounds; ++r) s = _mm_aesdec_si128(s, _mm_loadu_si128(k + r));
    s = _mm_aesdeclast_si128(s, _mm_loadu_si128(k + rounds));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), s);
}

// Every block's input depends on the ciphertext before it, so the blocks run one after another.
// All round keys are loaded into registers once, and 15 slots cover the 14 rounds of a 256-bit
// key.
__attribute__((target("aes,sse4.1"))) void cbcEncryptNi(const uint8_t* keys, int rounds, uint8_t* chain,
                                                        const uint8_t* in, uint8_t* out,
                                                        size_t blocks) noexcept {
    const auto* k = reinterpret_cast<const __m128i*>(keys);
    __m128i key[15];
    for (int r = 0; r <= rounds; ++r) key[r] = _mm_loadu_si128(k + r);
    __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chain));
    for (size_t b = 0; b < blocks; ++b, in += 16, out += 16) {
        s = _mm_xor_si128(s, _mm_loadu_si128(reinterpret_cast<const __m128i*>(in)));
        s = _mm_xor_si128(s, key[0]);
        for (int r = 1; r < rounds; ++r) s = _mm_aesenc_si128(s, key[r]);
        s = _mm_aesenclast_si128(s, key[rounds]);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), s);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(chain), s);
}

// The blocks are independent, so eight go through each round key together. Each ciphertext is kept
// in c[] before out is written, because it is the next block's xor value. For example, 20 blocks
// run as two groups of eight and then four single blocks. chain ends holding the last ciphertext.
__attribute__((target("aes,sse4.1"))) void cbcDecryptNi(const uint8_t* keys, int rounds, uint8_t* chain,
                                                        const uint8_t* in, uint8_t* out,
                                                        size_t blocks) noexcept {
    const auto* k = reinterpret_cast<const __m128i*>(keys);
    const auto* src = reinterpret_cast<const __m128i*>(in);
    auto* dst = reinterpret_cast<__m128i*>(out);
    __m128i previous = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chain));
    constexpr size_t kLanes = 8;
    size_t b = 0;
    for (; b + kLanes <= blocks; b += kLanes) {
        __m128i c[kLanes], s[kLanes];
        const __m128i first = _mm_loadu_si128(k);
        for (size_t i = 0; i < kLanes; ++i) {
            c[i] = _mm_loadu_si128(src + b + i);
            s[i] = _mm_xor_si128(c[i], first);
        }
        for (int r = 1; r < rounds; ++r) {
            const __m128i key = _mm_loadu_si128(k + r);
            for (size_t i = 0; i < kLanes; ++i) s[i] = _mm_aesdec_si128(s[i], key);
        }
        const __m128i last = _mm_loadu_si128(k + rounds);
        for (size_t i = 0; i < kLanes; ++i) {
            s[i] = _mm_xor_si128(_mm_aesdeclast_si128(s[i], last), previous);
            previous = c[i];
            _mm_storeu_si128(dst + b + i, s[i]);
        }
    }
    for (; b < blocks; ++b) {
        const __m128i c = _mm_loadu_si128(src + b);
        __m128i s = _mm_xor_si128(c, _mm_loadu_si128(k));
        for (int r = 1; r < rounds; ++r) s = _mm_aesdec_si128(s, _mm_loadu_si128(k + r));
        s = _mm_xor_si128(_mm_aesdeclast_si128(s, _mm_loadu_si128(k + rounds)), previous);
        previous = c;
        _mm_storeu_si128(dst + b, s);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(chain), previous);
}

}  // namespace

// A null schedule or zero blocks returns with chain untouched. In the table path, feedback points
// at the previous output block, starting at the IV, and it is copied back into chain at the end.
void AesCipher::cbcEncrypt(uint8_t* chain, const uint8_t* in, uint8_t* out, size_t blocks) const noexcept {
    if (!schedule_ || blocks == 0) return;
    if (instructionsEnabled()) {
        cbcEncryptNi(reinterpret_cast<const uint8_t*>(schedule_.get() + kScheduleWords), rounds_, chain, in,
                     out, blocks);
        return;
    }
    const uint8_t* feedback = chain;
    for (size_t b = 0; b < blocks; ++b, in += 16, out += 16) {
        uint8_t x[16];
        for (int i = 0; i < 16; ++i) x[i] = uint8_t(in[i] ^ feedback[i]);
        encrypt(x, out);
        feedback = out;
    }
    std::memcpy(chain, feedback, 16);
}

// Each block is decrypted and then xored with the previous ciphertext, which is read from in. The
// in and out buffers must therefore stay separate, so that the ciphertext is still there when the
// next block needs it.
void AesCipher::cbcDecrypt(uint8_t* chain, const uint8_t* in, uint8_t* out, size_t blocks) const noexcept {
    if (!schedule_ || blocks == 0) return;
    if (instructionsEnabled()) {
        cbcDecryptNi(reinterpret_cast<const uint8_t*>(schedule_.get() + kScheduleWords), rounds_, chain, in,
                     out, blocks);
        return;
    }
    const uint8_t* feedback = chain;
    for (size_t b = 0; b < blocks; ++b, in += 16, out += 16) {
        decrypt(in, out);
        for (int i = 0; i < 16; ++i) out[i] ^= feedback[i];
        feedback = in;
    }
    std::memcpy(chain, feedback, 16);
}

// Reserves 120 zeroed words: 60 schedule words and the 60-word byte copy. nothrow leaves schedule_
// null on failure, and every later call checks for that.
AesCipher::AesCipher() noexcept : schedule_(new (std::nothrow) uint32_t[2 * kScheduleWords]()) {}

AesCipher::~AesCipher() { wipe(); }

void AesCipher::wipe() noexcept {
    // Zeroes both halves of the schedule. explicit_bzero is used because the compiler may not
    // remove it as a dead store before the memory is freed.
    if (schedule_) explicit_bzero(schedule_.get(), 2 * kScheduleWords * sizeof(uint32_t));
}

bool AesCipher::instructionsEnabled() noexcept { return useInstructions.load(std::memory_order_relaxed); }

bool AesCipher::enableInstructions(bool enable) noexcept {
    // Relaxed ordering is enough because the flag publishes no other data. A request to enable the
    // instructions still gives false on a processor without them.
    useInstructions.store(enable && kAvailable, std::memory_order_relaxed);
    return enable && kAvailable;
}

// nk is the key length in words, and the round count is nk + 6, so 16, 24 or 32 bytes give 10, 12
// or 14 rounds and 44, 52 or 60 schedule words. A bad key or length returns before anything is
// written, so the previous schedule stays usable.
int32_t AesCipher::setup(const uint8_t* key, int32_t length, bool forward) noexcept {
    if (!schedule_) return kOutOfMemory;
    if (key == nullptr || (length != 16 && length != 24 && length != 32)) return kCipherBadKeyLength;
    uint32_t* w = schedule_.get();
    const int nk = length / 4;
    rounds_ = nk + 6;
    const int total = 4 * (rounds_ + 1);
    for (int i = 0; i < nk; ++i) w[i] = loadBe32(key + 4 * i);
    uint32_t rcon = 1;
    for (int i = nk; i < total; ++i) {
        uint32_t temp = w[i - 1];
        // Every nk-th word is rotated left by one byte, substituted and xored with the round
        // constant, which is then doubled in the field. Only 256-bit keys (nk = 8) also substitute
        // the word four places after that.
        if (i % nk == 0) {
            temp = subWord(temp << 8 | temp >> 24) ^ (rcon << 24);
            rcon = xtime(uint8_t(rcon));
        } else if (nk > 6 && i % nk == 4) {
            temp = subWord(temp);
        }
        w[i] = w[i - nk] ^ temp;
    }
    if (!forward) {
        // Equivalent inverse cipher: round keys in reverse order, the inner ones through InvMixColumns.
        for (int i = 0, j = total - 4; i < j; i += 4, j -= 4) {
            for (int k = 0; k < 4; ++k) {
                const uint32_t t = w[i + k];
                w[i + k] = w[j + k];
                w[j + k] = t;
            }
        }
        for (int i = 4; i < total - 4; ++i) w[i] = invMixColumn(w[i]);
    }
    // The byte copy puts each word in memory in block byte order, so the instruction routines can
    // load round keys straight with 128-bit loads.
    auto* bytes = reinterpret_cast<uint8_t*>(w + kScheduleWords);
    for (int i = 0; i < total; ++i) storeBe32(bytes + 4 * i, w[i]);
    return kOk;
}

int32_t AesCipher::encrypt(const uint8_t* in, uint8_t* out) const noexcept {
    if (!schedule_) return kOutOfMemory;
    const uint32_t* rk = schedule_.get();
    if (instructionsEnabled()) {
        encryptNi(reinterpret_cast<const uint8_t*>(rk + kScheduleWords), rounds_, in, out);
        return kOk;
    }
    // All 16 input bytes are read before out is written, which lets in and out be the same block.
    uint32_t s0 = loadBe32(in) ^ rk[0], s1 = loadBe32(in + 4) ^ rk[1];
    uint32_t s2 = loadBe32(in + 8) ^ rk[2], s3 = loadBe32(in + 12) ^ rk[3];
    for (int r = 1; r < rounds_; ++r) {
        rk += 4;
        // The column offsets of s1, s2 and s3 perform ShiftRows. The xor of four table words
        // performs SubBytes and MixColumns for one output column.
        const uint32_t t0 =
            Te[0][s0 >> 24] ^ Te[1][(s1 >> 16) & 255] ^ Te[2][(s2 >> 8) & 255] ^ Te[3][s3 & 255];
        const uint32_t t1 =
            Te[0][s1 >> 24] ^ Te[1][(s2 >> 16) & 255] ^ Te[2][(s3 >> 8) & 255] ^ Te[3][s0 & 255];
        const uint32_t t2 =
            Te[0][s2 >> 24] ^ Te[1][(s3 >> 16) & 255] ^ Te[2][(s0 >> 8) & 255] ^ Te[3][s1 & 255];
        const uint32_t t3 =
            Te[0][s3 >> 24] ^ Te[1][(s0 >> 16) & 255] ^ Te[2][(s1 >> 8) & 255] ^ Te[3][s2 & 255];
        s0 = t0 ^ rk[0];
        s1 = t1 ^ rk[1];
        s2 = t2 ^ rk[2];
        s3 = t3 ^ rk[3];
    }
    rk += 4;
    // The last round has no MixColumns, so it takes plain S-box bytes with the same ShiftRows
    // offsets.
    auto last = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
        return uint32_t(S[a >> 24]) << 24 | uint32_t(S[(b >> 16) & 255]) << 16 |
               uint32_t(S[(c >> 8) & 255]) << 8 | S[d & 255];
    };
    storeBe32(out, last(s0, s1, s2, s3) ^ rk[0]);
    storeBe32(out + 4, last(s1, s2, s3, s0) ^ rk[1]);
    storeBe32(out + 8, last(s2, s3, s0, s1) ^ rk[2]);
    storeBe32(out + 12, last(s3, s0, s1, s2) ^ rk[3]);
    return kOk;
}

int32_t AesCipher::decrypt(const uint8_t* in, uint8_t* out) const noexcept {
    if (!schedule_) return kOutOfMemory;
    const uint32_t* rk = schedule_.get();
    if (instructionsEnabled()) {
        decryptNi(reinterpret_cast<const uint8_t*>(rk + kScheduleWords), rounds_, in, out);
        return kOk;
    }
    uint32_t s0 = loadBe32(in) ^ rk[0], s1 = loadBe32(in + 4) ^ rk[1];
    uint32_t s2 = loadBe32(in + 8) ^ rk[2], s3 = loadBe32(in + 12) ^ rk[3];
    for (int r = 1; r < rounds_; ++r) {
        rk += 4;
        // The offsets run s3, s2, s1, the reverse of encryption, which performs InvShiftRows. Td
        // applies InvSubBytes and InvMixColumns, matching the key words that setup passed through
        // InvMixColumn.
        const uint32_t t0 =
            Td[0][s0 >> 24] ^ Td[1][(s3 >> 16) & 255] ^ Td[2][(s2 >> 8) & 255] ^ Td[3][s1 & 255];
        const uint32_t t1 =
            Td[0][s1 >> 24] ^ Td[1][(s0 >> 16) & 255] ^ Td[2][(s3 >> 8) & 255] ^ Td[3][s2 & 255];
        const uint32_t t2 =
            Td[0][s2 >> 24] ^ Td[1][(s1 >> 16) & 255] ^ Td[2][(s0 >> 8) & 255] ^ Td[3][s3 & 255];
        const uint32_t t3 =
            Td[0][s3 >> 24] ^ Td[1][(s2 >> 16) & 255] ^ Td[2][(s1 >> 8) & 255] ^ Td[3][s0 & 255];
        s0 = t0 ^ rk[0];
        s1 = t1 ^ rk[1];
        s2 = t2 ^ rk[2];
        s3 = t3 ^ rk[3];
    }
    rk += 4;
    auto last = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
        return uint32_t(Si[a >> 24]) << 24 | uint32_t(Si[(b >> 16) & 255]) << 16 |
               uint32_t(Si[(c >> 8) & 255]) << 8 | Si[d & 255];
    };
    storeBe32(out, last(s0, s3, s2, s1) ^ rk[0]);
    storeBe32(out + 4, last(s1, s0, s3, s2) ^ rk[1]);
    storeBe32(out + 8, last(s2, s1, s0, s3) ^ rk[2]);
    storeBe32(out + 12, last(s3, s2, s1, s0) ^ rk[3]);
    return kOk;
}

}  // namespace dorvane::components
