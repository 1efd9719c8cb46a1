#pragma once
// MD2 (RFC 1319) as init / update / final on a caller-owned context: a 16-byte block with its count, the
// 16-byte checksum and the 48-byte state. Final appends n bytes of value n (n = 16 minus the buffered count),
// compresses that block and then the checksum; the digest is the first 16 bytes of the state, copied into the
// context's digest area. Never fails.

#include <cstddef>
#include <cstdint>

namespace dorvane::components {

struct Md2Context {
    uint8_t block[16];
    int32_t count;  // bytes buffered in `block`, 0..15
    uint8_t checksum[16];
    uint8_t state[48];
    uint8_t digest[16];
};

inline constexpr int32_t kMd2DigestBytes = 16;

void md2Init(Md2Context& context) noexcept;
void md2Update(Md2Context& context, const void* bytes, size_t length) noexcept;
const uint8_t* md2Final(Md2Context& context) noexcept;

}  // namespace dorvane::components
