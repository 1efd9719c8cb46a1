#pragma once
// RC4 for the cipher engine: a stream cipher with keys of 1 to 256 bytes. The set-up resets i and j and
// runs the standard key scheduling; `process` XORs the next `length` keystream bytes into the output, so
// the keystream goes on across calls until the next set-up. One function serves both directions.
//
// The 256-entry state is allocated when the cipher is constructed; when that failed the set-up and
// `process` give 200. Set-up gives 2005 for a key of another length. in and out may be the same bytes.
// One object, one thread.

#include <cstdint>
#include <memory>

namespace dorvane::components {

class Rc4Cipher {
  public:
    Rc4Cipher() noexcept;
    ~Rc4Cipher();
    Rc4Cipher(const Rc4Cipher&) = delete;
    Rc4Cipher& operator=(const Rc4Cipher&) = delete;

    int32_t setup(const uint8_t* key, int32_t length) noexcept;
    int32_t process(const uint8_t* in, int32_t length, uint8_t* out) noexcept;
    bool hasMemory() const noexcept { return state_ != nullptr; }
    void wipe() noexcept;

  private:
    std::unique_ptr<uint8_t[]> state_;  // the permutation of 0..255, a byte per entry
    uint8_t i_ = 0;
    uint8_t j_ = 0;
};

}  // namespace dorvane::components
