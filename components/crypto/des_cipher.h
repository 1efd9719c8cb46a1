#pragma once
// DES (FIPS 46-3) and triple DES in the EDE form for the cipher engine, one 8-byte block per call.
// The set-up builds a schedule for one direction (the decryption schedule holds the subkeys in reverse
// order), so one block function serves both directions. Parity bits of the key play no part.
// The rounds use combined tables (each S-box merged with the P permutation) and the initial and final
// permutations run as byte-indexed tables; all of them are computed at compile time from the standard's
// position lists. Triple DES runs the three passes between one initial and one final permutation.
//
// Set-up gives 2005 for a key of another length (DES 8 bytes; triple DES 16 with K3 = K1, or 24). No
// allocation; one object, one thread.

#include <cstdint>

namespace dorvane::components {

class DesCipher {
  public:
    static constexpr int32_t kBlockBytes = 8;

    ~DesCipher() { wipe(); }
    // `forward` true builds the encryption schedule, false the decryption schedule.
    int32_t setup(const uint8_t* key, int32_t length, bool forward) noexcept;
    void process(const uint8_t* in, uint8_t* out) const noexcept;
    void wipe() noexcept;

    // Sixteen rounds on the permuted halves (for triple DES); the halves come back swapped as the
    // standard's last step leaves them.
    void rounds(uint32_t& left, uint32_t& right) const noexcept;

  private:
    uint32_t subkeys_[32] =
        {};  // per round two words: the even and the odd S-box inputs, laid out for the tables
};

class TripleDesCipher {
  public:
    static constexpr int32_t kBlockBytes = 8;

    // Encryption: E(K1), D(K2), E(K3); decryption: D(K3), E(K2), D(K1).
    int32_t setup(const uint8_t* key, int32_t length, bool forward) noexcept;
    void process(const uint8_t* in, uint8_t* out) const noexcept;
    void wipe() noexcept;

  private:
    DesCipher passes_[3];
};

}  // namespace dorvane::components
