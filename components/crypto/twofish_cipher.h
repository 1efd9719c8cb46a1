#pragma once
// Twofish for the cipher engine: 128-bit blocks, keys of 16 to 32 bytes. A key whose length is not a
// multiple of 8 bytes is zero-padded to the next of 16, 24 or 32 bytes first (so a 20-byte key equals
// that key with four zero bytes appended). Block and key are read as little-endian 32-bit words.
// The set-up builds the 40 round subkeys and folds the key-dependent S-boxes and the MDS matrix into four
// keyed 256-entry tables, so each g function is four table lookups. One schedule serves both directions.
//
// The keyed tables (4 KB) are allocated when the cipher is constructed; when that failed the set-up gives
// 200 and the block calls must not be made. Set-up gives 2005 for a key of another length. One object,
// one thread.

#include <cstdint>
#include <memory>

namespace dorvane::components {

class TwofishCipher {
  public:
    static constexpr int32_t kBlockBytes = 16;

    TwofishCipher() noexcept;
    ~TwofishCipher();
    TwofishCipher(const TwofishCipher&) = delete;
    TwofishCipher& operator=(const TwofishCipher&) = delete;

    int32_t setup(const uint8_t* key, int32_t length) noexcept;
    void encrypt(const uint8_t* in, uint8_t* out) const noexcept;
    void decrypt(const uint8_t* in, uint8_t* out) const noexcept;
    bool hasMemory() const noexcept { return tables_ != nullptr; }
    void wipe() noexcept;

  private:
    uint32_t subkeys_[40] = {};
    std::unique_ptr<uint32_t[]> tables_;  // four keyed tables of 256 words, one after the other
};

}  // namespace dorvane::components
