#pragma once
// RC2 (RFC 2268) for the cipher engine: 64-bit blocks, keys of 1 to 16 bytes, with as many effective key
// bits as the key has (8 × its length). The block is read as four little-endian 16-bit words; the 64
// subkeys are the expanded key bytes in little-endian pairs. One schedule serves both directions.
//
// Set-up gives 2005 for a key of another length. No allocation; one object, one thread.

#include <cstdint>

namespace dorvane::components {

class Rc2Cipher {
  public:
    static constexpr int32_t kBlockBytes = 8;

    ~Rc2Cipher() { wipe(); }
    int32_t setup(const uint8_t* key, int32_t length) noexcept;
    void encrypt(const uint8_t* in, uint8_t* out) const noexcept;
    void decrypt(const uint8_t* in, uint8_t* out) const noexcept;
    void wipe() noexcept;

  private:
    uint16_t k_[64] = {};
};

}  // namespace dorvane::components
