#pragma once
// The component library's symmetric cipher object: one of twelve ciphers by id, a block mode and a padding,
// the key and the IV, and a whole input range turned into output appended to a StringBuffer.
//
//   ids: 0 AES, 1 DES, 2 triple DES (EDE), 3 CAST-128, 4 Blowfish, 5 Twofish, 6 IDEA, 7 RC4, 8 RC2,
//        9 TEA, 10 XTEA, 11 XXTEA; RC4 is a stream cipher (mode and padding play no part, the keystream goes
//        on across process calls), XXTEA works on one 8-byte block here
//   modes: 1 CBC (default), 2 ECB, 3 OFB, 4 CFB (whole-block feedback), 5 CTS
//   paddings: 1 none (default), 2 PKCS #7, 3 zeros, 4 ANSI X9.23, 5 ISO 10126 (random filler)
//
// Life cycle: selectAlgorithm (mode and padding back to their defaults), set mode and padding, setKeyAndIv
// (stores both, builds the schedule, primes the working IV and selects decryption), setDirection(true) to
// encrypt, then process any number of times: CBC, OFB and CFB continue one chain through the working IV.
// A CTS message ends within one process call. The schedule always matches the id, direction and mode in
// use: a change of any of them after the key set-up rebuilds it from the stored key on the next call.
//
// Results: 0 or 200 (memory), -1 (XXTEA's word array), 2001..2007 (cipher_result_codes.h), 432 for a negative
// offset or length or a missing input. After a refused key or IV every run gives that code until a key set-up
// succeeds; without any key a run gives 2005. After a failure the key and schedule stay, the working IV
// reflects the blocks processed before it, and the output keeps what earlier calls appended (nothing
// half-written of the failed call, except a 2004 decryption, which keeps its decrypted bytes). Per block
// nothing is allocated: two fixed scratch blocks, the cipher memory allocated with the engine. One engine,
// one thread. No exceptions.

#include <cstdint>

#include "components/crypto/aes_cipher.h"
#include "components/crypto/blowfish_cipher.h"
#include "components/crypto/cast128_cipher.h"
#include "components/crypto/cipher_result_codes.h"
#include "components/crypto/des_cipher.h"
#include "components/crypto/idea_cipher.h"
#include "components/crypto/rc2_cipher.h"
#include "components/crypto/rc4_cipher.h"
#include "components/crypto/tea_ciphers.h"
#include "components/crypto/twofish_cipher.h"
#include "components/runtime/string_buffer.h"

namespace dorvane::components {

enum CipherId : int32_t {
    kCipherAes = 0,
    kCipherDes = 1,
    kCipherTripleDes = 2,
    kCipherCast128 = 3,
    kCipherBlowfish = 4,
    kCipherTwofish = 5,
    kCipherIdea = 6,
    kCipherRc4 = 7,
    kCipherRc2 = 8,
    kCipherTea = 9,
    kCipherXtea = 10,
    kCipherXxtea = 11,
};
inline constexpr int32_t kCipherIdCount = 12;

enum CipherMode : int32_t { kModeCbc = 1, kModeEcb = 2, kModeOfb = 3, kModeCfb = 4, kModeCts = 5 };
enum CipherPadding : int32_t {
    kPaddingNone = 1,
    kPaddingPkcs7 = 2,
    kPaddingZeros = 3,
    kPaddingAnsiX923 = 4,
    kPaddingIso10126 = 5,
};

class CipherEngine {
  public:
    static constexpr int32_t kMaxBlockBytes = 16;

    // AES, CBC, no padding, encrypt, no key; the ciphers' memory is allocated here.
    CipherEngine() noexcept;
    ~CipherEngine();
    CipherEngine(const CipherEngine&) = delete;
    CipherEngine& operator=(const CipherEngine&) = delete;

    // Stores the id; 2001 outside 0..11 (the id stays stored). RC4 sets the stream flag and keeps block
    // size, mode and padding; the other ids set their block size, CBC and no padding.
    int32_t selectAlgorithm(int32_t id) noexcept;
    // Plain settings, read when processing: processByMode gives 2002 for a mode outside 1..5, process gives
    // 2002 for a padding outside 1..5 where padding applies.
    void setMode(int32_t mode) noexcept { mode_ = mode; }
    void setPadding(int32_t padding) noexcept { padding_ = padding; }

    // setKey, setIv, buildKeySchedule; the first failure is returned and the later steps are not run.
    int32_t setKeyAndIv(const void* key, int32_t keyLength, const void* iv, int32_t ivLength) noexcept;
    // 2005 unless length × 8 passes the id's key rule; else the key is stored (the old one wiped).
    int32_t setKey(const void* key, int32_t length) noexcept;
    // ECB: 0 at once, nothing stored. Else 2006 unless length × 8 passes the id's IV rule; else stored.
    int32_t setIv(const void* iv, int32_t length) noexcept;
    // Selects decryption, copies the IV into the working IV, empties pending and builds the schedule from
    // the stored key (RC4: its keystream starts again): 2005 when the stored key does not fit the id, 200
    // when the cipher's memory is missing.
    int32_t buildKeySchedule() noexcept;
    // true selects encryption, false decryption. The chain starts again from the IV (pending emptied, RC4's
    // keystream from its start) and a stored key's schedule is rebuilt for the direction; its failure is
    // returned.
    int32_t setDirection(bool encrypt) noexcept;

    // The whole-buffer operation: input[offset .. offset + length) in, output appended.
    int32_t process(const void* input, int32_t offset, int32_t length, StringBuffer& output) noexcept;
    // The processing step of the current mode alone (no padding); ECB and CBC take whole blocks only.
    int32_t processByMode(const void* input, int32_t offset, int32_t length, StringBuffer& output) noexcept;
    // One block of the selected cipher; `length` counts only for RC4 (the bytes to process) and XXTEA (the
    // bytes of the buffer, at least 8, else 2003). decryptBlock runs the forward cipher in OFB and CFB.
    int32_t encryptBlock(const void* in, void* out, int32_t length) noexcept;
    int32_t decryptBlock(const void* in, void* out, int32_t length) noexcept;

    int32_t algorithm() const noexcept { return id_; }
    int32_t blockBits() const noexcept { return blockBits_; }
    int32_t mode() const noexcept { return mode_; }
    int32_t padding() const noexcept { return padding_; }
    bool encrypting() const noexcept { return encrypt_; }
    bool streaming() const noexcept { return stream_; }
    const StringBuffer& iv() const noexcept { return iv_; }
    const StringBuffer& workingIv() const noexcept { return workingIv_; }
    int32_t pendingLength() const noexcept { return pending_.length(); }

    // The key and IV rules of the id, checked in bits (length × 8).
    static bool keyLengthAccepted(int32_t id, int32_t bytes) noexcept;
    static bool ivLengthAccepted(int32_t id, int32_t bytes) noexcept;

  private:
    int32_t blockBytes() const noexcept { return blockBits_ / 8; }
    bool forwardSchedule() const noexcept { return encrypt_ || mode_ == kModeOfb || mode_ == kModeCfb; }
    // AES, DES, triple DES and IDEA build a schedule for one direction; the others serve both with one.
    static bool directional(int32_t id) noexcept {
        return id == kCipherAes || id == kCipherDes || id == kCipherTripleDes || id == kCipherIdea;
    }
    int32_t runSetup() noexcept;
    int32_t ensureSchedule() noexcept;
    // One block (RC4: block bytes of keystream) with the schedule in use (no checks: ensureSchedule ran).
    void forward(const uint8_t* in, uint8_t* out) noexcept;
    void backward(const uint8_t* in, uint8_t* out) noexcept;
    // The stream step of RC4: the whole range through the keystream.
    int32_t streamStep(const uint8_t* in, int32_t length, StringBuffer& output) noexcept;
    void primeWorkingIv() noexcept;

    // CBC over whole blocks into raw memory that does not overlap the input.
    int32_t cbcBlocks(const uint8_t* in, int32_t length, uint8_t* out) noexcept;
    int32_t ecbStep(const uint8_t* in, int32_t length, StringBuffer& output) noexcept;
    int32_t cbcStep(const uint8_t* in, int32_t length, StringBuffer& output) noexcept;
    int32_t ofbStep(const uint8_t* in, int32_t length, StringBuffer& output) noexcept;
    int32_t cfbStep(const uint8_t* in, int32_t length, StringBuffer& output) noexcept;
    int32_t ctsStep(const uint8_t* in, int32_t length, StringBuffer& output) noexcept;
    int32_t stepByMode(const uint8_t* in, int32_t length, StringBuffer& output) noexcept;
    int32_t encryptPadded(const uint8_t* in, int32_t length, StringBuffer& output) noexcept;
    int32_t decryptUnpadded(const uint8_t* in, int32_t length, StringBuffer& output) noexcept;

    int32_t id_ = kCipherAes;
    int32_t blockBits_ = 128;
    int32_t mode_ = kModeCbc;
    int32_t padding_ = kPaddingNone;
    bool encrypt_ = true;
    bool stream_ = false;
    StringBuffer iv_;
    StringBuffer key_;
    StringBuffer workingIv_;
    AesCipher aes_;
    DesCipher des_;
    TripleDesCipher tripleDes_;
    Cast128Cipher cast128_;
    BlowfishCipher blowfish_;
    TwofishCipher twofish_;
    IdeaCipher idea_;
    Rc4Cipher rc4_;
    Rc2Cipher rc2_;
    TeaCipher tea_;
    XteaCipher xtea_;
    XxteaCipher xxtea_;
    uint8_t scratchA_[kMaxBlockBytes] = {};
    uint8_t scratchB_[kMaxBlockBytes] = {};
    StringBuffer pending_;
    // The code of the last failed setKey, setIv or buildKeySchedule: runs give it back until a key set-up
    // succeeds, so a refused key or IV never processes with what was there before.
    int32_t setupFailure_ = kOk;
    // Which schedule the ciphers hold: the id it was built for (-1: none) and its direction.
    int32_t scheduleId_ = -1;
    bool scheduleForward_ = false;
};

}  // namespace dorvane::components
