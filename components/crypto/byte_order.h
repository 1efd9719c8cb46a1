#pragma once
// Loads and stores of 32- and 64-bit words in either byte order, and rotations, for the hash code. memcpy
// keeps unaligned input legal; the compiler turns these into single moves (and byte swaps).

#include <bit>
#include <cstdint>
#include <cstring>

namespace dorvane::components::crypto_detail {

static_assert(std::endian::native == std::endian::little, "the hash code assumes a little-endian host");

inline uint32_t loadLe32(const uint8_t* p) noexcept {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline uint64_t loadLe64(const uint8_t* p) noexcept {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline uint32_t loadBe32(const uint8_t* p) noexcept { return __builtin_bswap32(loadLe32(p)); }
inline uint64_t loadBe64(const uint8_t* p) noexcept { return __builtin_bswap64(loadLe64(p)); }
inline void storeLe32(uint8_t* p, uint32_t v) noexcept { std::memcpy(p, &v, 4); }
inline void storeLe64(uint8_t* p, uint64_t v) noexcept { std::memcpy(p, &v, 8); }
inline void storeBe32(uint8_t* p, uint32_t v) noexcept { storeLe32(p, __builtin_bswap32(v)); }
inline void storeBe64(uint8_t* p, uint64_t v) noexcept { storeLe64(p, __builtin_bswap64(v)); }

inline uint32_t rotl32(uint32_t v, int n) noexcept { return std::rotl(v, n); }
inline uint32_t rotr32(uint32_t v, int n) noexcept { return std::rotr(v, n); }
inline uint64_t rotl64(uint64_t v, int n) noexcept { return std::rotl(v, n); }
inline uint64_t rotr64(uint64_t v, int n) noexcept { return std::rotr(v, n); }

// Feeds `n` bytes into a context with a `block` of B bytes, `buffered` of them used, calling `compress`
// (pointer, number of whole blocks) straight on the caller's bytes for every whole block and copying only a
// completing prefix and the remainder. Returns the new buffered count.
template <size_t B, typename Compress>
inline size_t feedBlocks(uint8_t (&block)[B], size_t buffered, const uint8_t* in, size_t n,
                         Compress compress) noexcept {
    if (buffered > 0) {
        const size_t take = n < B - buffered ? n : B - buffered;
        std::memcpy(block + buffered, in, take);
        buffered += take;
        in += take;
        n -= take;
        if (buffered < B) return buffered;
        compress(block, 1);
        buffered = 0;
    }
    if (n >= B) {
        compress(in, n / B);
        in += n / B * B;
        n %= B;
    }
    if (n > 0) std::memcpy(block, in, n);
    return n;
}

// Adds a compression's working variables back into its chaining state: state[k] += the k-th variable.
template <typename Word, typename... Words>
inline void addIntoState(Word* state, Words... words) noexcept {
    size_t k = 0;
    ((state[k++] += words), ...);
}

// Adds `n` to a 64-bit count kept as two 32-bit words, low word first (the layout of the hash contexts).
inline void addToSplitCount(uint32_t (&count)[2], uint64_t n) noexcept {
    const uint64_t sum = (uint64_t(count[1]) << 32 | count[0]) + n;
    count[0] = uint32_t(sum);
    count[1] = uint32_t(sum >> 32);
}

// The closing padding of the hashes with 64-byte blocks: 0x80, zeros up to 56 bytes into a block, then the
// eight bytes of the message length, fed through the hash's own update; `buffered` is the block's fill.
template <typename Update>
inline void padWithLength(size_t buffered, const uint8_t (&lengthBytes)[8], Update update) noexcept {
    static const uint8_t kPadding[64] = {0x80};
    update(kPadding, buffered < 56 ? 56 - buffered : 120 - buffered);
    update(lengthBytes, 8);
}

}  // namespace dorvane::components::crypto_detail
