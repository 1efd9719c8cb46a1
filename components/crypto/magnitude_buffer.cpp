#include "components/crypto/magnitude_buffer.h"

#include <bit>
#include <cstdlib>
#include <cstring>

#include "components/runtime/result_codes.h"

namespace dorvane::components {

namespace {
constexpr int32_t kMaxWords = 1 << 30;
}

uint32_t* allocateWords(int32_t count) noexcept {
    if (count <= 0 || count >= kMaxWords) return nullptr;
    return static_cast<uint32_t*>(std::calloc(size_t(count), sizeof(uint32_t)));
}

void freeWords(uint32_t* words, int32_t count) noexcept {
    if (!words) return;
    // A volatile pointer keeps the compiler from dropping the wipe of memory about to be freed.
    volatile uint32_t* p = words;
    for (int32_t i = 0; i < count; ++i) p[i] = 0;
    std::free(words);
}

MagnitudeBuffer::MagnitudeBuffer() noexcept
    : words_(&inlineWord_), capacity_(1), used_(0), offset_(0), owned_(false), inlineWord_(0) {}

MagnitudeBuffer::MagnitudeBuffer(uint32_t* words, int32_t count) noexcept
    : words_(words), capacity_(count), used_(count), offset_(0), owned_(false), inlineWord_(0) {
    if (!words_ || count <= 0) words_ = &inlineWord_, capacity_ = 1, used_ = 0;
    normalise();
}

MagnitudeBuffer::~MagnitudeBuffer() { releaseWords(); }

void MagnitudeBuffer::releaseWords() noexcept {
    if (owned_) freeWords(words_, capacity_);
    words_ = &inlineWord_;
    inlineWord_ = 0;
    capacity_ = 1;
    used_ = offset_ = 0;
    owned_ = false;
}

bool MagnitudeBuffer::reserve(int32_t count) noexcept {
    if (count < 1) count = 1;
    uint32_t* fresh = allocateWords(count);
    releaseWords();
    if (!fresh) return false;
    words_ = fresh;
    capacity_ = count;
    owned_ = true;
    used_ = count;
    return true;
}

void MagnitudeBuffer::normalise() noexcept {
    while (used_ > 0 && words_[offset_] == 0) ++offset_, --used_;
    if (used_ == 0) offset_ = 0;
}

int32_t MagnitudeBuffer::assign(const uint32_t* words, int32_t count) noexcept {
    while (count > 0 && words[0] == 0) ++words, --count;
    if (count <= 0) {
        setZero();
        return 0;
    }
    if (!reserve(count)) return kOutOfMemory;
    std::memcpy(words_, words, size_t(count) * sizeof(uint32_t));
    return 0;
}

uint32_t MagnitudeBuffer::divideByWord(uint32_t word, MagnitudeBuffer& quotient,
                                       int32_t* status) const noexcept {
    if (status) *status = 0;
    const uint32_t* in = words();
    if (used_ == 0 || word == 0) {
        quotient.setZero();
        return 0;
    }
    if (used_ == 1) {  // the common short case needs no array of its own
        const uint32_t q = in[0] / word;
        if (q == 0) {
            quotient.setZero();
        } else if (quotient.assign(&q, 1) != 0) {
            if (status) *status = kOutOfMemory;
        }
        return in[0] % word;
    }
    if (!quotient.reserve(used_)) {
        if (status) *status = kOutOfMemory;
        return 0;
    }
    uint64_t rest = 0;
    for (int32_t i = 0; i < used_; ++i) {
        const uint64_t value = (rest << 32) | in[i];
        quotient.words_[i] = uint32_t(value / word);
        rest = value % word;
    }
    quotient.normalise();
    return uint32_t(rest);
}

namespace {

// a (n words) compared with b (m words), both normalised.
int compareWords(const uint32_t* a, int32_t n, const uint32_t* b, int32_t m) {
    if (n != m) return n < m ? -1 : 1;
    for (int32_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    }
    return 0;
}

// Shifts `count` words left by 0 < shift < 32 bits in place; returns the bits shifted out of the top.
uint32_t shiftLeft(uint32_t* words, int32_t count, int shift) {
    const uint32_t out = words[0] >> (32 - shift);
    for (int32_t i = 0; i + 1 < count; ++i) words[i] = (words[i] << shift) | (words[i + 1] >> (32 - shift));
    words[count - 1] <<= shift;
    return out;
}

// rem[j .. j+n] -= q * d[0 .. n-1] (rem[j] the top word); returns the borrow out of the top word's position
// (the amount the top word had to give, compared by the caller against its old value).
uint32_t multiplySubtract(uint32_t* rem, const uint32_t* d, int32_t n, uint32_t q) {
    uint64_t carry = 0;
    for (int32_t i = n - 1; i >= 0; --i) {
        const uint64_t product = uint64_t(q) * d[i] + carry;
        const uint32_t low = uint32_t(product);
        carry = product >> 32;
        const uint32_t before = rem[i + 1];
        rem[i + 1] = before - low;
        if (rem[i + 1] > before) ++carry;
    }
    rem[0] -= uint32_t(carry);
    return uint32_t(carry);
}

// rem[0 .. n] += d[0 .. n-1] aligned at rem[1]; the carry out of the top is dropped (it cancels the borrow).
void addBack(uint32_t* rem, const uint32_t* d, int32_t n) {
    uint64_t carry = 0;
    for (int32_t i = n - 1; i >= 0; --i) {
        const uint64_t sum = uint64_t(rem[i + 1]) + d[i] + carry;
        rem[i + 1] = uint32_t(sum);
        carry = sum >> 32;
    }
    rem[0] += uint32_t(carry);
}

}  // namespace

int32_t MagnitudeBuffer::divide(const MagnitudeBuffer& divisor, MagnitudeBuffer& quotient,
                                MagnitudeBuffer& remainder) const noexcept {
    if (divisor.used_ == 0) return kEmptyDivisor;
    quotient.setZero();
    remainder.setZero();
    if (used_ == 0) return 0;
    const uint32_t* a = words();
    const uint32_t* b = divisor.words();
    const int cmp = compareWords(a, used_, b, divisor.used_);
    if (cmp < 0) return remainder.assign(a, used_);
    if (cmp == 0) {
        const uint32_t one = 1;
        return quotient.assign(&one, 1);
    }
    if (divisor.used_ == 1) {
        int32_t status = 0;
        const uint32_t rest = divideByWord(b[0], quotient, &status);
        if (status != 0) return status;
        return remainder.assign(&rest, 1);
    }

    const int32_t n = divisor.used_;
    const int32_t m = used_ - n;  // the quotient has m + 1 words
    uint32_t* d = allocateWords(n);
    if (!d || !remainder.reserve(used_ + 1) || !quotient.reserve(m + 1)) {
        freeWords(d, n);
        remainder.setZero();
        quotient.setZero();
        return kOutOfMemory;
    }
    std::memcpy(d, b, size_t(n) * sizeof(uint32_t));
    uint32_t* rem = remainder.words_;  // rem[0] is the spare leading word
    std::memcpy(rem + 1, a, size_t(used_) * sizeof(uint32_t));
    uint32_t* q = quotient.words_;

    // Normalise so that the divisor's top bit is set; the dividend may grow into the spare word.
    const int shift = std::countl_zero(d[0]);
    if (shift > 0) {
        shiftLeft(d, n, shift);
        rem[0] = shiftLeft(rem + 1, used_, shift);
    }
    const uint32_t dh = d[0], dl = d[1];

    for (int32_t j = 0; j <= m; ++j) {
        const uint32_t nh = rem[j], nm = rem[j + 1];
        uint32_t qhat;
        uint32_t rhat;
        bool correct = true;
        if (nh == dh) {
            qhat = 0xFFFFFFFFu;
            rhat = nh + nm;
            correct = rhat >= nh;  // the sum passed 32 bits: qhat·dl cannot exceed r̂·2^32 + next
        } else {
            const uint64_t top = (uint64_t(nh) << 32) | nm;
            qhat = uint32_t(top / dh);
            rhat = uint32_t(top % dh);
        }
        if (qhat == 0) {
            q[j] = 0;
            continue;
        }
        if (correct) {
            const uint32_t next = rem[j + 2];
            if (uint64_t(dl) * qhat > ((uint64_t(rhat) << 32) | next)) {
                --qhat;
                const uint32_t grown = rhat + dh;
                if (grown >= rhat && uint64_t(dl) * qhat > ((uint64_t(grown) << 32) | next)) --qhat;
            }
        }
        const uint32_t borrow = multiplySubtract(rem + j, d, n, qhat);
        if (borrow > nh) {  // qhat was one too large: the remainder went below zero
            addBack(rem + j, d, n);
            --qhat;
        }
        q[j] = qhat;
    }

    // The remainder is the low n words, shifted back.
    uint32_t* r = rem + m + 1;
    if (shift > 0) {
        for (int32_t i = n - 1; i > 0; --i) r[i] = (r[i] >> shift) | (r[i - 1] << (32 - shift));
        r[0] >>= shift;
    }
    remainder.offset_ = m + 1;
    remainder.used_ = n;
    remainder.normalise();
    quotient.normalise();
    freeWords(d, n);
    return 0;
}

}  // namespace dorvane::components
