/*
 * Sign-magnitude big integers with the magnitude stored as 32-bit words, most significant first
 * and with no leading zero words. adopt enforces that form and takes ownership of every freshly
 * built array. Arithmetic builds its result in a fresh local and then moves it into result, so
 * result may be the same object as an operand. Two lazily filled caches, the bit length and the
 * index of the lowest nonzero word, are cleared whenever the words change. Byte output uses
 * big-endian two's complement.
 */
#include "components/crypto/big_integer.h"

#include <bit>
#include <cstring>
#include <utility>

#include "components/runtime/result_codes.h"

namespace dorvane::components {

namespace {

BigInteger makeConstant(int64_t value) {
    BigInteger constant;
    constant.fromInt64(value);  // one word at start-up; a failure leaves zero, which callers would notice
    return constant;
}

}  // namespace

const BigInteger BigInteger::zero;
const BigInteger BigInteger::one = makeConstant(1);

// The moved-from object becomes zero, without words or caches, so its destructor frees nothing
// twice.
BigInteger::BigInteger(BigInteger&& other) noexcept
    : sign_(other.sign_),
      words_(other.words_),
      count_(other.count_),
      bitLength_(other.bitLength_),
      lowestNonzero_(other.lowestNonzero_) {
    other.words_ = nullptr;
    other.count_ = other.sign_ = 0;
    other.resetCaches();
}

BigInteger& BigInteger::operator=(BigInteger&& other) noexcept {
    if (this != &other) {
        release();
        std::swap(sign_, other.sign_);
        std::swap(words_, other.words_);
        std::swap(count_, other.count_);
        bitLength_ = other.bitLength_;
        lowestNonzero_ = other.lowestNonzero_;
        other.resetCaches();
    }
    return *this;
}

void BigInteger::release() noexcept {
    freeWords(words_, count_);
    words_ = nullptr;
    count_ = sign_ = 0;
    resetCaches();
}

// Owns words from entry, freeing them on every path. All-zero input becomes zero. Leading zero
// words are dropped by copying the rest into an exact-size array, so count_ always equals the
// allocated length that freeWords receives. Any nonzero magnitude gets sign -1 when sign is
// negative and +1 otherwise.
int32_t BigInteger::adopt(uint32_t* words, int32_t count, int32_t sign) noexcept {
    int32_t skip = 0;
    while (skip < count && words[skip] == 0) ++skip;
    if (skip == count) {
        freeWords(words, count);
        release();
        return 0;
    }
    if (skip > 0) {  // an array of exactly the remaining words
        uint32_t* exact = allocateWords(count - skip);
        if (!exact) {
            freeWords(words, count);
            release();
            return kOutOfMemory;
        }
        std::memcpy(exact, words + skip, size_t(count - skip) * sizeof(uint32_t));
        freeWords(words, count);
        words = exact;
        count -= skip;
    }
    release();
    words_ = words;
    count_ = count;
    sign_ = sign < 0 ? -1 : 1;
    return 0;
}

int32_t BigInteger::copyWords(const uint32_t* words, int32_t count, int32_t sign) noexcept {
    if (count <= 0) {
        release();
        return 0;
    }
    uint32_t* fresh = allocateWords(count);
    if (!fresh) {
        release();
        return kOutOfMemory;
    }
    std::memcpy(fresh, words, size_t(count) * sizeof(uint32_t));
    return adopt(fresh, count, sign);
}

int32_t BigInteger::assign(const BigInteger& other) noexcept {
    if (this == &other) return 0;
    // Read before copying, because copyWords resets the caches. They still hold for the copy
    // because its words and sign are the same.
    const int32_t bits = other.bitLength_, lowest = other.lowestNonzero_;
    const int32_t status = copyWords(other.words_, other.count_, other.sign_);
    if (status == 0) bitLength_ = bits, lowestNonzero_ = lowest;
    return status;
}

int32_t BigInteger::replaceWith(const BigInteger& other) noexcept {
    if (this == &other) return 0;
    release();
    return assign(other);
}

int32_t BigInteger::fromBytes(const void* bytes, int32_t length, int32_t sign) noexcept {
    const auto* p = static_cast<const uint8_t*>(bytes);
    if (!p || length < 0) length = 0;
    int32_t start = 0;
    while (start < length && p[start] == 0) ++start;
    // Leading zero bytes are skipped first, so all-zero or empty input gives zero. For example,
    // the five bytes 01 02 03 04 05 give two words, 0x01 and 0x02030405.
    const int32_t remaining = length - start;
    if (remaining == 0) {
        release();
        return 0;
    }
    const int32_t count = (remaining + 3) / 4;
    uint32_t* words = allocateWords(count);
    if (!words) {
        release();
        return kOutOfMemory;
    }
    // From the last byte backwards: each word takes four bytes, the top word the 1 to 3 left over.
    int32_t at = length;
    for (int32_t w = count - 1; w >= 0; --w) {
        uint32_t word = 0;
        for (int shift = 0; shift < 32 && at > start; shift += 8) word |= uint32_t(p[--at]) << shift;
        words[w] = word;
    }
    return adopt(words, count, sign);
}

int32_t BigInteger::fromInt64(int64_t value) noexcept {
    if (value == 0) {
        release();
        return 0;
    }
    // Negating in unsigned arithmetic avoids overflow on the minimum value: -2^63 gives magnitude
    // 2^63, stored as the words 0x80000000 and 0.
    const uint64_t magnitude = value < 0 ? 0 - uint64_t(value) : uint64_t(value);
    const uint32_t words[2] = {uint32_t(magnitude >> 32), uint32_t(magnitude)};
    return magnitude >> 32 ? copyWords(words, 2, value < 0 ? -1 : 1)
                           : copyWords(words + 1, 1, value < 0 ? -1 : 1);
}

// The count is in two's-complement terms without the sign bit. A negative power of two needs one
// bit less, so -8 has length 3 while 8 has length 4. A cached value of -1 or lower means the
// length is not yet computed.
int32_t BigInteger::bitLength() const noexcept {
    if (bitLength_ >= 0) return bitLength_;
    int32_t bits = 0;
    if (count_ > 0) {
        bits = (count_ - 1) * 32 + (32 - std::countl_zero(words_[0]));
        if (sign_ < 0) {
            bool powerOfTwo = std::has_single_bit(words_[0]);
            for (int32_t i = 1; powerOfTwo && i < count_; ++i) powerOfTwo = words_[i] == 0;
            if (powerOfTwo) --bits;
        }
    }
    bitLength_ = bits;
    return bits;
}

// Counts from the least significant end, because only trailing zero words can exist, and answers
// -1 for zero. A cached -2 means the index is not yet computed.
int32_t BigInteger::lowestNonzeroWord() const noexcept {
    if (lowestNonzero_ != -2) return lowestNonzero_;
    int32_t index = -1;
    for (int32_t n = 0; n < count_; ++n) {
        if (words_[count_ - 1 - n] != 0) {
            index = n;
            break;
        }
    }
    lowestNonzero_ = index;
    return index;
}

// Gives word n, counted from the least significant end, of the two's-complement form. Below the
// lowest nonzero word the words stay 0. That word itself is negated, and every word above it is
// inverted. Beyond the magnitude a negative number extends with all-ones words.
uint32_t BigInteger::wordAt(int32_t n) const noexcept {
    if (n < 0) return 0;
    if (n >= count_) return sign_ < 0 ? 0xFFFFFFFFu : 0;
    const uint32_t word = words_[count_ - 1 - n];
    if (sign_ >= 0) return word;
    return n <= lowestNonzeroWord() ? 0 - word : ~word;
}

int32_t BigInteger::toBytes(StringBuffer& out) const noexcept {
    // The extra byte leaves room for the sign bit. 255 gives the two bytes 00 FF, and -128 gives
    // the one byte 80.
    const int32_t length = bitLength() / 8 + 1;
    const int32_t status = out.setLength(length);
    if (status != 0) return status;
    auto* bytes = reinterpret_cast<uint8_t*>(out.data());
    std::memset(bytes, 0, size_t(length));
    uint32_t word = 0;
    for (int32_t i = length - 1, taken = 0; i >= 0; --i, ++taken) {
        if (taken % 4 == 0) word = wordAt(taken / 4);
        bytes[i] = uint8_t(word);
        word >>= 8;
    }
    return 0;
}

// This is only correct for normalized magnitudes, where a longer array is always larger.
int BigInteger::compareMagnitude(const uint32_t* a, int32_t na, const uint32_t* b, int32_t nb) noexcept {
    if (na != nb) return na < nb ? -1 : 1;
    for (int32_t i = 0; i < na; ++i) {
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    }
    return 0;
}

int32_t BigInteger::addMagnitudes(const uint32_t* a, int32_t na, const uint32_t* b, int32_t nb, int32_t sign,
                                  BigInteger& result) noexcept {
    // Swapping makes a the longer operand so the loop runs over a and pads b with zeros. For
    // example, 0xFFFFFFFF + 1 fills sum with {1, 0}, and adopt keeps both words.
    if (na < nb) std::swap(a, b), std::swap(na, nb);
    uint32_t* sum = allocateWords(na + 1);  // the spare leading word takes a carry out of the top
    if (!sum) {
        result.release();
        return kOutOfMemory;
    }
    uint64_t carry = 0;
    for (int32_t i = 1; i <= na; ++i) {
        const uint64_t s = uint64_t(a[na - i]) + (i <= nb ? b[nb - i] : 0) + carry;
        sum[na + 1 - i] = uint32_t(s);
        carry = s >> 32;
    }
    sum[0] = uint32_t(carry);
    BigInteger value;
    const int32_t status = value.adopt(sum, na + 1, sign);
    result = std::move(value);
    return status;
}

// Requires |a| >= |b|, which add and subtract establish with compareMagnitude. A borrow shows as
// the top bit of the wrapped 64-bit difference: 0 - 1 leaves the word 0xFFFFFFFF and a borrow of
// 1.
int32_t BigInteger::subtractMagnitudes(const uint32_t* a, int32_t na, const uint32_t* b, int32_t nb,
                                       int32_t sign, BigInteger& result) noexcept {
    uint32_t* difference = allocateWords(na);
    if (!difference) {
        result.release();
        return kOutOfMemory;
    }
    uint32_t borrow = 0;
    for (int32_t i = 1; i <= na; ++i) {
        const uint32_t x = a[na - i], y = i <= nb ? b[nb - i] : 0;
        const uint64_t d = uint64_t(x) - y - borrow;
        difference[na - i] = uint32_t(d);
        borrow = (d >> 63) ? 1 : 0;
    }
    BigInteger value;
    const int32_t status = value.adopt(difference, na, sign);  // strips the leading zero words
    result = std::move(value);
    return status;
}

int32_t BigInteger::add(const BigInteger& other, BigInteger& result) const noexcept {
    if (other.sign_ == 0) return result.assign(*this);
    if (sign_ == 0) return result.assign(other);
    if (sign_ == other.sign_) return addMagnitudes(words_, count_, other.words_, other.count_, sign_, result);
    const int c = compareMagnitude(words_, count_, other.words_, other.count_);
    if (c == 0) {
        result.release();
        return 0;
    }
    // With opposite signs, sign_ * c takes the sign of the larger magnitude: 5 + (-7) gives c =
    // -1, subtracts 5 from 7 and yields -2.
    return c > 0 ? subtractMagnitudes(words_, count_, other.words_, other.count_, sign_ * c, result)
                 : subtractMagnitudes(other.words_, other.count_, words_, count_, sign_ * c, result);
}

int32_t BigInteger::subtract(const BigInteger& other, BigInteger& result) const noexcept {
    if (other.sign_ == 0) return result.assign(*this);
    if (sign_ == 0) return other.negate(result);
    // With opposite signs, the magnitudes add, keeping this value's sign: 5 - (-3) is 8. With
    // equal signs, 3 - 5 gives c = -1 and a result of -2.
    if (sign_ != other.sign_) return addMagnitudes(words_, count_, other.words_, other.count_, sign_, result);
    const int c = compareMagnitude(words_, count_, other.words_, other.count_);
    if (c == 0) {
        result.release();
        return 0;
    }
    return c > 0 ? subtractMagnitudes(words_, count_, other.words_, other.count_, sign_ * c, result)
                 : subtractMagnitudes(other.words_, other.count_, words_, count_, sign_ * c, result);
}

int32_t BigInteger::negate(BigInteger& result) const noexcept {
    // The sign is read before assign, so result may be *this. The caches are reset because a
    // negative power of two has a different bit length than its positive form.
    const int32_t sign = -sign_;
    const int32_t status = result.assign(*this);
    if (status != 0) return status;
    result.sign_ = sign;
    result.resetCaches();
    return 0;
}

int32_t BigInteger::remainder(const BigInteger& divisor, BigInteger& result) const noexcept {
    MagnitudeBuffer dividend, by, quotient, rest;
    int32_t status = dividend.assign(words_, count_);
    if (status == 0) status = by.assign(divisor.words_, divisor.count_);
    if (status == 0) status = dividend.divide(by, quotient, rest);
    if (status != 0) {
        result.release();
        return status;
    }
    // The remainder takes the dividend's sign, so -7 by 5 gives -2. A zero remainder becomes zero
    // through copyWords.
    return result.copyWords(rest.words(), rest.usedLength(), sign_);
}

int32_t BigInteger::modPositive(const BigInteger& modulus, BigInteger& result) const noexcept {
    if (modulus.sign_ <= 0) {
        result.release();
        return kModulusNotPositive;
    }
    BigInteger value;
    int32_t status = remainder(modulus, value);
    // Lifts a negative remainder into the range 0 to modulus - 1: -7 mod 5 goes from -2 to 3. The
    // sum can be written into value because add builds its result before moving it in.
    if (status == 0 && value.sign_ < 0) status = value.add(modulus, value);
    result = std::move(value);
    return status;
}

}  // namespace dorvane::components
