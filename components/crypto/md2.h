#pragma once
// MD2 (RFC 1319) as init / update / final on a caller-owned context: a 16-byte block with its count, the
// 16-byte checksum and the 48-byte state (platform/win32/crypt_md2.h computes it), then the digest area that
// final fills. Final appends n bytes of value n (n = 16 minus the buffered count), compresses that block and
// then the checksum; the digest is the first 16 bytes of the state. Never fails.

#include <cstddef>
#include <cstdint>

#include "platform/win32/crypt_md2.h"

namespace dorvane::components {

struct Md2Context {
    win32::md2::Context running;
    uint8_t digest[16];
};

inline constexpr int32_t kMd2DigestBytes = 16;

inline void md2Init(Md2Context& context) noexcept { win32::md2::init(context.running); }
inline void md2Update(Md2Context& context, const void* bytes, size_t length) noexcept {
    win32::md2::update(context.running, bytes, length);
}
inline const uint8_t* md2Final(Md2Context& context) noexcept {
    win32::md2::final(context.running, context.digest);
    return context.digest;
}

}  // namespace dorvane::components
