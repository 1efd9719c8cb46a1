#pragma once
// Blowfish for the cipher engine: 64-bit blocks, keys of 1 to 56 bytes. The P-array and the S-boxes start
// from the digits of pi; the key bytes, taken cyclically as big-endian words, are folded into the P-array,
// and 521 encryptions of a running block replace P and then the S-boxes. Blocks are read as big-endian
// words. One schedule serves both directions (decryption runs the P-array backwards).
//
// The S-box area (4 KB) is allocated when the cipher is constructed; when that failed the set-up gives
// 200 and the block calls must not be made. Set-up gives 2005 for a key of another length. One object,
// one thread.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace dorvane::components {

class BlowfishCipher {
  public:
    static constexpr int32_t kBlockBytes = 8;

    BlowfishCipher() noexcept;
    ~BlowfishCipher();
    BlowfishCipher(const BlowfishCipher&) = delete;
    BlowfishCipher& operator=(const BlowfishCipher&) = delete;

    int32_t setup(const uint8_t* key, int32_t length) noexcept;
    void encrypt(const uint8_t* in, uint8_t* out) const noexcept;
    void decrypt(const uint8_t* in, uint8_t* out) const noexcept;
    // CBC encryption over whole blocks with the chain kept in registers: `chain` holds the IV on entry and
    // the last ciphertext block on return.
    void cbcEncrypt(uint8_t* chain, const uint8_t* in, uint8_t* out, size_t blocks) const noexcept;
    bool hasMemory() const noexcept { return s_ != nullptr; }
    void wipe() noexcept;

  private:
    void encryptWords(uint32_t& left, uint32_t& right) const noexcept;

    uint32_t p_[18] = {};
    std::unique_ptr<uint32_t[]> s_;  // four S-boxes of 256 words, one after the other
};

}  // namespace dorvane::components
