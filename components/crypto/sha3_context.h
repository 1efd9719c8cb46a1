#pragma once
// Keccak-224, -256, -384 and -512 as submitted to the SHA-3 competition: the sponge over Keccak-f[1600] with
// the multi-rate padding 0x01 .. 0x80 (0x81 alone when one byte of the block is left), without FIPS 202's
// domain bits, so the digests differ from SHA3-xxx for every input.
//
// Construction gives the Keccak-512 sponge; initSha3_224/256/384 switch to the other sizes (rate = 200 minus
// twice the digest bytes). absorb any number of times, sha3Final once; the digest then stays in the context's
// buffer. Whole blocks are absorbed straight from the caller's bytes; only a completing prefix and the
// remainder are copied. The state is not reset by sha3Final: start a new message with a fresh context.

#include <cstddef>
#include <cstdint>

#include "components/runtime/string_buffer.h"

namespace dorvane::components {

class Sha3Context {
  public:
    static constexpr int32_t kMaxRate = 144;

    Sha3Context() noexcept { init(); }
    ~Sha3Context() { digest_.clear(); }
    Sha3Context(const Sha3Context&) = delete;
    Sha3Context& operator=(const Sha3Context&) = delete;

    // Empties the digest, sets Keccak-512 (rate 72, 512 bits) and clears the sponge.
    void init() noexcept;
    void initSha3_224() noexcept;
    void initSha3_256() noexcept;
    void initSha3_384() noexcept;
    // Buffered count 0, digest emptied, every lane zero; the result of emptying the digest.
    int32_t clearState() noexcept;
    // Appends message bytes; nothing for a null source or length 0.
    void absorb(const void* bytes, size_t length) noexcept;
    // Builds the padded last block of `rate` bytes from the `count` (< rate) buffered bytes into `out`.
    void pad(const uint8_t* bytes, int32_t count, uint8_t* out) const noexcept;
    // Pads, absorbs the last block and fills the digest buffer with outputBits / 8 bytes; a pointer to them,
    // or null when the buffer cannot grow (out of memory).
    const uint8_t* sha3Final() noexcept;

    int32_t rate() const noexcept { return rate_; }
    int32_t outputBits() const noexcept { return outputBits_; }
    int32_t buffered() const noexcept { return buffered_; }  // bytes of the partial block, below the rate
    const StringBuffer& digest() const noexcept { return digest_; }

  private:
    void setSize(int32_t outputBits) noexcept;
    void absorbBlocks(const uint8_t* in, size_t blocks) noexcept;

    int32_t rate_ = 0;
    int32_t outputBits_ = 0;
    uint64_t state_[25];  // lane (x, y) at x + 5y
    uint8_t block_[kMaxRate];
    int32_t buffered_ = 0;
    StringBuffer digest_;
};

}  // namespace dorvane::components
