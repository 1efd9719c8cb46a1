#pragma once
// RIPEMD-160 (ISO/IEC 10118-3, as its authors published it) as init / update / final on a caller-owned
// context, in the shape of md5.h. Final returns a pointer to the 20-byte digest held in the context. Never
// fails.

#include <cstddef>
#include <cstdint>

namespace dorvane::components {

struct Ripemd160Context {
    uint32_t state[5];
    uint32_t byteCount[2];  // message length in bytes: low word, high word
    uint8_t block[64];
    uint8_t digest[20];
};

inline constexpr int32_t kRipemd160DigestBytes = 20;

void ripemd160Init(Ripemd160Context& context) noexcept;
void ripemd160Update(Ripemd160Context& context, const void* bytes, size_t length) noexcept;
const uint8_t* ripemd160Final(Ripemd160Context& context) noexcept;

}  // namespace dorvane::components
