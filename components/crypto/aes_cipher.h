#pragma once
// AES (FIPS 197) for the cipher engine: 128-, 192- and 256-bit keys (10, 12, 14 rounds), one 16-byte block
// per call. The key set-up builds the schedule of one direction: the encryption schedule for encrypting and
// for the modes that run the cipher forward both ways (OFB, CFB), else the decryption schedule of the
// equivalent inverse cipher (round keys reversed, the inner ones through InvMixColumns). The rounds are
// table-driven (four 1 KB tables per direction and the S-box for the last round); where the processor has
// the AES instructions the same schedules feed them instead.
//
// The schedule area is allocated when the cipher is constructed; when that failed every call gives 200.
// Set-up gives 2005 for a key of another length. No allocation per block; one object, one thread.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace dorvane::components {

class AesCipher {
  public:
    static constexpr int32_t kBlockBytes = 16;

    AesCipher() noexcept;
    ~AesCipher();
    AesCipher(const AesCipher&) = delete;
    AesCipher& operator=(const AesCipher&) = delete;

    // Builds the schedule of the direction: `forward` true for the encryption schedule.
    int32_t setup(const uint8_t* key, int32_t length, bool forward) noexcept;
    // One block with the encryption schedule (encrypt) or the decryption schedule (decrypt); in and out
    // may be the same 16 bytes.
    int32_t encrypt(const uint8_t* in, uint8_t* out) const noexcept;
    int32_t decrypt(const uint8_t* in, uint8_t* out) const noexcept;

    // CBC over whole blocks with the schedule of its direction: `chain` holds the IV on entry and the last
    // ciphertext block on return. in and out must not overlap. Decryption works on eight blocks at a time
    // with the AES instructions (CBC decryption has no chain between the block calls).
    void cbcEncrypt(uint8_t* chain, const uint8_t* in, uint8_t* out, size_t blocks) const noexcept;
    void cbcDecrypt(uint8_t* chain, const uint8_t* in, uint8_t* out, size_t blocks) const noexcept;

    bool hasMemory() const noexcept { return schedule_ != nullptr; }
    int32_t rounds() const noexcept { return rounds_; }
    // Overwrites the schedule with zeros (the round count stays).
    void wipe() noexcept;

    // Whether the block calls use the processor's AES instructions; tests switch them off to check the
    // tables. Returns whether they are now used.
    static bool instructionsEnabled() noexcept;
    static bool enableInstructions(bool enable) noexcept;

  private:
    std::unique_ptr<uint32_t[]> schedule_;  // 4 × (rounds + 1) words, 60 at most
    int32_t rounds_ = 14;
};

}  // namespace dorvane::components
