#pragma once
// SHA-256 and SHA-224 (FIPS 180-4). The SHA-256 context has one virtual operation, its initialisation; the
// SHA-224 context derives from it and overrides only that, replacing the eight initial words. Both are fed by
// sha256Update and finished by sha256Final, which returns the 32-byte output held in the context; SHA-224's
// digest is its first 28 bytes. Constructing a context initialises it. Never fails.

#include <cstddef>
#include <cstdint>

namespace dorvane::components {

class Sha256Context {
  public:
    Sha256Context() noexcept;
    virtual ~Sha256Context() = default;
    // Starts a new message with this type's initial words.
    virtual void initialise() noexcept;

    uint32_t state[8];
    uint32_t bitCount[2];  // message length in bits: low word, high word
    uint8_t block[64];
    uint8_t digest[32];
};

class Sha224Context : public Sha256Context {
  public:
    Sha224Context() noexcept;
    void initialise() noexcept override;
};

inline constexpr int32_t kSha256DigestBytes = 32;
inline constexpr int32_t kSha224DigestBytes = 28;

void sha256Init(Sha256Context& context) noexcept;
void sha224Init(Sha256Context& context) noexcept;  // sha256Init, then the SHA-224 initial words
void sha256Update(Sha256Context& context, const void* bytes, size_t length) noexcept;
const uint8_t* sha256Final(Sha256Context& context) noexcept;

}  // namespace dorvane::components
