#pragma once
// MD2 (RFC 1319), the one implementation for every layer: the provider's md2WithRSAEncryption signatures
// (OpenSSL 3 has none, and Windows' providers still sign with it) and the component library's MD2 hash
// (components/crypto/md2.h). Init / update / final on a caller-owned context, and a one-shot digest. Never
// fails.
//
// Final appends n bytes of value n (n = 16 minus the buffered count, so 1 to 16), compresses that block and
// then the checksum; the digest is the first 16 bytes of the state.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace win32::md2 {

inline constexpr size_t kDigestBytes = 16;

// A 16-byte block with its count, the 16-byte checksum and the 48-byte state.
struct Context {
    uint8_t block[16];
    int32_t count;  // bytes buffered in `block`, 0..15
    uint8_t checksum[16];
    uint8_t state[48];
};

void init(Context& context) noexcept;
// Null bytes add nothing.
void update(Context& context, const void* bytes, size_t length) noexcept;
// Writes the digest; the context then needs init before it is used again.
void final(Context& context, uint8_t out[kDigestBytes]) noexcept;

void digest(const uint8_t* data, size_t length, uint8_t out[kDigestBytes]) noexcept;
// The DigestInfo an RSA PKCS #1 v1.5 signature carries: the MD2 OID (1.2.840.113549.2.2), NULL parameters
// and the digest.
std::vector<uint8_t> digestInfo(const uint8_t* data, size_t length);

}  // namespace win32::md2
