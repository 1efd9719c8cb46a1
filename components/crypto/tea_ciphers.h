#pragma once
// TEA, XTEA and XXTEA (Corrected Block TEA) for the cipher engine, with 16-byte keys read as four
// big-endian words k0..k3 and the data as big-endian 32-bit words, stored back big-endian.
//
// TEA and XTEA encrypt 64-bit blocks in 64 cycles (the published reference runs 32), so their results
// differ from the published vectors; XTEA also mixes in the form of round flag 0 unless the published form
// is asked for. XXTEA encrypts a whole buffer of 32-bit words (trailing bytes are neither read nor
// written) in 6 + 52 / n rounds; the engine gives it one 8-byte block, so 32 rounds. XXTEA needs at least
// two words: shorter buffers give 2003; -1 when its word array cannot be allocated (buffers of more than
// 64 words; shorter ones are worked on the stack).
//
// Set-ups give 2005 for a key of another length. One schedule serves both directions; one object, one
// thread.

#include <cstdint>

namespace dorvane::components {

class TeaKey {
  public:
    ~TeaKey() { wipe(); }
    int32_t setup(const uint8_t* key, int32_t length) noexcept;
    void wipe() noexcept;

  protected:
    uint32_t k_[4] = {};
};

class TeaCipher : public TeaKey {
  public:
    static constexpr int32_t kBlockBytes = 8;

    explicit TeaCipher(int32_t cycles = 64) noexcept : cycles_(cycles) {}
    void encrypt(const uint8_t* in, uint8_t* out) const noexcept;
    void decrypt(const uint8_t* in, uint8_t* out) const noexcept;

  private:
    int32_t cycles_;
};

class XteaCipher : public TeaKey {
  public:
    static constexpr int32_t kBlockBytes = 8;

    // `publishedForm` false: L += (sum + k[sum & 3]) ^ (R + (R >> 5)) ^ (R << 4) (and likewise for R);
    // true: the published mixing ((R << 4 ^ R >> 5) + R) ^ (sum + k[sum & 3]).
    explicit XteaCipher(int32_t cycles = 64, bool publishedForm = false) noexcept
        : cycles_(cycles), publishedForm_(publishedForm) {}
    void encrypt(const uint8_t* in, uint8_t* out) const noexcept;
    void decrypt(const uint8_t* in, uint8_t* out) const noexcept;

  private:
    int32_t cycles_;
    bool publishedForm_;
};

class XxteaCipher : public TeaKey {
  public:
    static constexpr int32_t kBlockBytes = 8;

    // The whole buffer of `length` bytes, rounded down to 32-bit words. in and out may be the same.
    int32_t encrypt(const uint8_t* in, int32_t length, uint8_t* out) const noexcept;
    int32_t decrypt(const uint8_t* in, int32_t length, uint8_t* out) const noexcept;

  private:
    int32_t run(const uint8_t* in, int32_t length, uint8_t* out, bool encrypt) const noexcept;
};

}  // namespace dorvane::components
