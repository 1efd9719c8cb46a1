#pragma once
// The working number of the long division behind BigInteger's remainder: an unsigned magnitude of 32-bit
// words, most significant first, held as a window (offset, used length) over a word array, so dropping
// leading zero words moves the offset and never copies.
//
// divide is Knuth's Algorithm D in base 2^32 (normalised divisor, two-word quotient estimates corrected by
// the divisor's second word, one add-back when the multiply-subtract goes below zero); divideByWord is the
// one-word loop. Codes: 0, 200 (a word array could not be allocated; the outputs are then zero) and 2001
// (empty divisor). Never throws; one buffer belongs to one thread.

#include <cstdint>

namespace dorvane::components {

inline constexpr int32_t kEmptyDivisor = 2001;

class MagnitudeBuffer {
  public:
    // One zero word, used length 0 (the value zero).
    MagnitudeBuffer() noexcept;
    // Borrows `words` (not released by the buffer) as a window of `count` words; it must outlive the buffer.
    MagnitudeBuffer(uint32_t* words, int32_t count) noexcept;
    virtual ~MagnitudeBuffer();
    MagnitudeBuffer(const MagnitudeBuffer&) = delete;
    MagnitudeBuffer& operator=(const MagnitudeBuffer&) = delete;

    // The words in use, most significant first; usedLength() of them (0 for zero).
    const uint32_t* words() const noexcept { return words_ + offset_; }
    int32_t usedLength() const noexcept { return used_; }
    int32_t capacity() const noexcept { return capacity_; }
    int32_t offset() const noexcept { return offset_; }

    // Becomes a normalised copy of `count` words (most significant first); 0 or 200 (the buffer is zero).
    int32_t assign(const uint32_t* words, int32_t count) noexcept;
    void setZero() noexcept { offset_ = 0, used_ = 0; }
    // Advances the window past leading zero words (offset 0 when nothing is left).
    void normalise() noexcept;

    // this / divisor: the quotient and the remainder into the given buffers (neither may be this or the
    // divisor). 0, 200 or kEmptyDivisor.
    int32_t divide(const MagnitudeBuffer& divisor, MagnitudeBuffer& quotient,
                   MagnitudeBuffer& remainder) const noexcept;
    // this / word (non-zero): the quotient into `quotient` (not this), the remainder word is returned; this
    // is left as it was. When the quotient cannot be allocated it is zero and `*status` (if given) is 200.
    uint32_t divideByWord(uint32_t word, MagnitudeBuffer& quotient, int32_t* status = nullptr) const noexcept;

  private:
    // An owned, zero-filled array of at least `count` words (at least one), window (0, count).
    bool reserve(int32_t count) noexcept;
    void releaseWords() noexcept;

    uint32_t* words_;
    int32_t capacity_;
    int32_t used_;
    int32_t offset_;
    bool owned_;
    uint32_t inlineWord_;
};

// Zero-filled word arrays of the big-integer code: null for count <= 0 past the limit (2^30 words) or when
// memory runs out. freeWords wipes the words before it frees them (they may hold private key numbers).
uint32_t* allocateWords(int32_t count) noexcept;
void freeWords(uint32_t* words, int32_t count) noexcept;

}  // namespace dorvane::components
