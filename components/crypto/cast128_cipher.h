#pragma once
// CAST-128 (RFC 2144) for the cipher engine: 64-bit blocks, keys of 5 to 16 bytes. A shorter key is
// zero-padded to 16 bytes for the schedule, and a key of 10 bytes or less runs 12 rounds instead of 16.
// The block and the key are read as big-endian 32-bit words. One schedule (16 masking and 16 rotation
// subkeys) serves both directions.
//
// Set-up gives 2005 for a key of another length. No allocation; one object, one thread.

#include <cstddef>
#include <cstdint>

namespace dorvane::components {

class Cast128Cipher {
  public:
    static constexpr int32_t kBlockBytes = 8;

    ~Cast128Cipher() { wipe(); }
    int32_t setup(const uint8_t* key, int32_t length) noexcept;
    void encrypt(const uint8_t* in, uint8_t* out) const noexcept;
    void decrypt(const uint8_t* in, uint8_t* out) const noexcept;
    // CBC encryption over whole blocks with the chain kept in registers: `chain` holds the IV on entry and
    // the last ciphertext block on return.
    void cbcEncrypt(uint8_t* chain, const uint8_t* in, uint8_t* out, size_t blocks) const noexcept;
    int32_t rounds() const noexcept { return rounds_; }
    void wipe() noexcept;

  private:
    // The rounds on the two halves; the result comes back in output order.
    void encryptWords(uint32_t& left, uint32_t& right) const noexcept;

    uint32_t masking_[16] = {};
    uint8_t rotation_[16] = {};  // the low five bits of the second sixteen schedule outputs
    int32_t rounds_ = 16;
};

}  // namespace dorvane::components
