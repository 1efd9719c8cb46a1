#pragma once
// IDEA for the cipher engine: 64-bit blocks, 16-byte keys, blocks and key read as big-endian 16-bit
// words. The set-up builds the 52 subkeys of one direction (the decryption schedule inverts and reverses
// the encryption subkeys), so one block function serves both directions. Multiplication is modulo 65537
// with 0 standing for 65536.
//
// Set-up gives 2005 for a key of another length. No allocation; one object, one thread.

#include <cstdint>

namespace dorvane::components {

class IdeaCipher {
  public:
    static constexpr int32_t kBlockBytes = 8;

    ~IdeaCipher() { wipe(); }
    // `forward` true builds the encryption schedule, false the decryption schedule.
    int32_t setup(const uint8_t* key, int32_t length, bool forward) noexcept;
    void process(const uint8_t* in, uint8_t* out) const noexcept;
    void wipe() noexcept;

  private:
    uint16_t subkeys_[52] = {};
};

}  // namespace dorvane::components
