#pragma once
// MD4 (RFC 1320) as init / update / final on a caller-owned context, in the shape of md5.h; kept for the NT
// password hash. Final returns a pointer to the 16-byte digest held in the context. Never fails.

#include <cstddef>
#include <cstdint>

namespace dorvane::components {

struct Md4Context {
    uint32_t state[4];
    uint64_t byteCount;  // message length in bytes
    uint8_t block[64];
    uint8_t digest[16];
};

inline constexpr int32_t kMd4DigestBytes = 16;

void md4Init(Md4Context& context) noexcept;
void md4Update(Md4Context& context, const void* bytes, size_t length) noexcept;
const uint8_t* md4Final(Md4Context& context) noexcept;

}  // namespace dorvane::components
