#pragma once
// The component library's signed multi-precision integer, for the key code: big-endian bytes in and out
// (two's complement out), signed addition and subtraction, the remainder of long division and the
// non-negative modulus, which together give RSA's CRT values.
//
// Invariants: sign is -1, 0 or +1 and 0 exactly for zero; the magnitude is 32-bit words, most significant
// first, without leading zero words (none for zero). The bit length and the lowest non-zero word are cached
// on first use; every change resets them and copies carry them. A value owns its words and wipes them when
// it lets them go (they may be private key numbers).
//
// Results go into a BigInteger the caller passes, which may be the operand itself. Every operation returns 0
// or a code: 200 (a word array could not be allocated; the result is then zero), 2003 (modPositive with a
// modulus that is not positive; the result is zero), 2001 (remainder by zero). Never throws; a value
// belongs to one thread; the two constants are read-only after start-up.

#include <cstdint>

#include "components/crypto/magnitude_buffer.h"
#include "components/runtime/string_buffer.h"

namespace dorvane::components {

inline constexpr int32_t kModulusNotPositive = 2003;

class BigInteger {
  public:
    BigInteger() noexcept = default;  // zero
    ~BigInteger() { release(); }
    BigInteger(BigInteger&& other) noexcept;
    BigInteger& operator=(BigInteger&& other) noexcept;
    BigInteger(const BigInteger&) = delete;  // copies can fail: assign reports it
    BigInteger& operator=(const BigInteger&) = delete;

    static const BigInteger zero;
    static const BigInteger one;

    int32_t sign() const noexcept { return sign_; }
    int32_t wordCount() const noexcept { return count_; }
    const uint32_t* magnitude() const noexcept { return words_; }

    // Frees (and wipes) the words; the value is zero afterwards.
    void release() noexcept;
    // Becomes a copy of `other` (words duplicated, caches copied). replaceWith releases first.
    int32_t assign(const BigInteger& other) noexcept;
    int32_t replaceWith(const BigInteger& other) noexcept;

    // The unsigned big-endian number in `bytes` with the given sign (callers pass +1); zero (sign 0) when no
    // non-zero byte is there. A negative length counts as 0.
    int32_t fromBytes(const void* bytes, int32_t length, int32_t sign) noexcept;
    int32_t fromInt64(int64_t value) noexcept;
    // The two's-complement big-endian form in bitLength() / 8 + 1 bytes: 255 gives 00 FF, -1 gives FF, zero
    // gives 00. The buffer's code (200) when it cannot grow.
    int32_t toBytes(StringBuffer& out) const noexcept;

    // Bits of the two's-complement form without its sign bit (0 for zero; 255 -> 8, -256 -> 8).
    int32_t bitLength() const noexcept;
    // Word n (0 the least significant) of the infinite two's-complement form.
    uint32_t wordAt(int32_t n) const noexcept;
    // Index from the least significant end of the lowest non-zero magnitude word (-1 for zero).
    int32_t lowestNonzeroWord() const noexcept;

    // -1, 0 or 1 for magnitudes a (na words) and b (nb words), both without leading zero words.
    static int compareMagnitude(const uint32_t* a, int32_t na, const uint32_t* b, int32_t nb) noexcept;

    int32_t add(const BigInteger& other, BigInteger& result) const noexcept;
    int32_t subtract(const BigInteger& other, BigInteger& result) const noexcept;
    int32_t negate(BigInteger& result) const noexcept;
    // The remainder of |this| / |divisor| with this value's sign (truncated division).
    int32_t remainder(const BigInteger& divisor, BigInteger& result) const noexcept;
    // This value modulo a positive modulus, in 0 .. modulus - 1.
    int32_t modPositive(const BigInteger& modulus, BigInteger& result) const noexcept;

  private:
    // Takes `words` (count words, possibly with leading zeros, which are stripped) as the magnitude.
    int32_t adopt(uint32_t* words, int32_t count, int32_t sign) noexcept;
    int32_t copyWords(const uint32_t* words, int32_t count, int32_t sign) noexcept;
    static int32_t addMagnitudes(const uint32_t* a, int32_t na, const uint32_t* b, int32_t nb, int32_t sign,
                                 BigInteger& result) noexcept;
    // a - b for |a| > |b|.
    static int32_t subtractMagnitudes(const uint32_t* a, int32_t na, const uint32_t* b, int32_t nb,
                                      int32_t sign, BigInteger& result) noexcept;
    void resetCaches() noexcept { bitLength_ = -1, lowestNonzero_ = -2; }

    int32_t sign_ = 0;
    uint32_t* words_ = nullptr;
    int32_t count_ = 0;
    mutable int32_t bitLength_ = -1;
    mutable int32_t lowestNonzero_ = -2;
};

}  // namespace dorvane::components
