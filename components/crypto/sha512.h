#pragma once
// SHA-512 and SHA-384 (FIPS 180-4), in the shape of sha256.h: the SHA-512 context's one virtual operation is
// its initialisation, which the SHA-384 context overrides. sha512Update compresses each complete 128-byte
// block; sha512Final returns the 64-byte output held in the context, of which SHA-384's digest is the first
// 48 bytes. Constructing a context initialises it. Never fails.

#include <cstddef>
#include <cstdint>

namespace dorvane::components {

class Sha512Context {
  public:
    Sha512Context() noexcept;
    virtual ~Sha512Context() = default;
    virtual void initialise() noexcept;

    uint64_t state[8];
    uint64_t bitCount[2];  // message length in bits, 128 bits: low, high
    uint8_t block[128];
    uint8_t digest[64];
};

class Sha384Context : public Sha512Context {
  public:
    Sha384Context() noexcept;
    void initialise() noexcept override;
};

inline constexpr int32_t kSha512DigestBytes = 64;
inline constexpr int32_t kSha384DigestBytes = 48;

void sha512Init(Sha512Context& context) noexcept;
void sha384Init(Sha512Context& context) noexcept;  // sha512Init, then the SHA-384 initial words
void sha512Update(Sha512Context& context, const void* bytes, size_t length) noexcept;
const uint8_t* sha512Final(Sha512Context& context) noexcept;

}  // namespace dorvane::components
