// CipherEngine: settings, key and IV rules, schedules and the block adaptors. The modes and the
// whole-buffer operation are in cipher_engine_modes.cpp.
#include "components/crypto/cipher_engine.h"

#include <cstring>

namespace dorvane::components {

namespace {

// A length passes when it lies between minimum and maximum inclusive and differs from minimum by a
// multiple of step.
struct LengthRule {
    int64_t minimum, maximum, step;  // bits; maximum < 0: any length
};

// Key rules of ids 0..11 in bits (a length in bytes times 8).
constexpr LengthRule kKeyRules[kCipherIdCount] = {
    {128, 256, 64}, {64, 64, 1},  {128, 192, 64}, {40, 128, 8},  {1, 448, 1},   {128, 256, 8},
    {128, 128, 1},  {8, 2048, 8}, {8, 128, 8},    {128, 128, 1}, {128, 128, 1}, {128, 128, 1},
};
// IV rules in bits, in the same order. Entry 7 accepts any length, including none. Entry 11 takes
// 64 bits or more in steps of 32, i.e. 8, 12, 16, ... bytes.
constexpr LengthRule kIvRules[kCipherIdCount] = {
    {128, 128, 1}, {64, 64, 1}, {64, 64, 1}, {64, 64, 1}, {64, 64, 1}, {128, 128, 1},
    {64, 64, 1},   {0, -1, 1},  {64, 64, 1}, {64, 64, 1}, {64, 64, 1}, {64, 2147483647, 32},
};

// The byte count is widened to 64 bits before multiplying, so a length near INT32_MAX cannot
// overflow. Example: rule {128, 256, 64} passes 24 bytes (192 bits, 64 past the minimum) and
// rejects 20 bytes (160 bits, 32 past it). Outside the table only an empty length passes.
bool passes(const LengthRule (&rules)[kCipherIdCount], int32_t id, int32_t bytes) {
    if (bytes < 0) return false;
    if (id < 0 || id >= kCipherIdCount) return bytes == 0;
    const LengthRule& rule = rules[id];
    if (rule.maximum < 0) return true;
    const int64_t bits = int64_t(bytes) * 8;
    return bits >= rule.minimum && bits <= rule.maximum && (bits - rule.minimum) % rule.step == 0;
}

}  // namespace

// Every engine starts as AES with CBC, no padding and 128-bit blocks.
CipherEngine::CipherEngine() noexcept { selectAlgorithm(kCipherAes); }

CipherEngine::~CipherEngine() {
    key_.wipe();
    pending_.wipe();
    explicit_bzero(scratchA_, sizeof scratchA_);
    explicit_bzero(scratchB_, sizeof scratchB_);
}

bool CipherEngine::keyLengthAccepted(int32_t id, int32_t bytes) noexcept {
    return passes(kKeyRules, id, bytes);
}
bool CipherEngine::ivLengthAccepted(int32_t id, int32_t bytes) noexcept {
    return passes(kIvRules, id, bytes);
}

// id_ is stored even when unknown, so the next ensureSchedule reports kCipherUnknownAlgorithm. RC4
// returns before blockBits_, mode_ and padding_ are set, so they keep their previous values; a
// block cipher resets them to CBC and no padding. scheduleId_ is left alone: ensureSchedule sees
// it differ from the new id_ and rebuilds.
int32_t CipherEngine::selectAlgorithm(int32_t id) noexcept {
    stream_ = false;
    id_ = id;
    if (id < 0 || id >= kCipherIdCount) return kCipherUnknownAlgorithm;
    if (id == kCipherRc4) {
        stream_ = true;
        return kOk;
    }
    blockBits_ = (id == kCipherAes || id == kCipherTwofish) ? 128 : 64;
    mode_ = kModeCbc;
    padding_ = kPaddingNone;
    return kOk;
}

int32_t CipherEngine::setKeyAndIv(const void* key, int32_t keyLength, const void* iv,
                                  int32_t ivLength) noexcept {
    // Stops at the first failure. The IV is checked against the same id_ as the key, and the
    // schedule is built only once both are stored.
    int32_t code = setKey(key, keyLength);
    if (code == kOk) code = setIv(iv, ivLength);
    if (code == kOk) code = buildKeySchedule();
    return code;
}

int32_t CipherEngine::setKey(const void* key, int32_t length) noexcept {
    // This failure sets setupFailure_, which blocks every block call through ensureSchedule until
    // buildKeySchedule succeeds; a later successful setKey alone does not clear it.
    if (!keyLengthAccepted(id_, length) || (key == nullptr && length > 0)) {
        setupFailure_ = kCipherBadKeyLength;
        return setupFailure_;
    }
    key_.wipe();
    scheduleId_ = -1;  // the schedule no longer belongs to the stored key
    const int32_t code = key_.assign(key, length);
    if (code != kOk) setupFailure_ = code;
    return code;
}

int32_t CipherEngine::setIv(const void* iv, int32_t length) noexcept {
    // In ECB the IV is neither checked nor stored, so any length and a null pointer pass.
    if (mode_ == kModeEcb) return kOk;
    if (!ivLengthAccepted(id_, length) || (iv == nullptr && length > 0)) {
        setupFailure_ = kCipherBadIvLength;
        return setupFailure_;
    }
    const int32_t code = iv_.assign(iv, length);
    if (code != kOk) setupFailure_ = code;
    return code;
}

int32_t CipherEngine::buildKeySchedule() noexcept {
    // The direction flag is reset before runSetup reads it through forwardSchedule(); setDirection
    // chooses the direction afterwards.
    encrypt_ = false;
    int32_t code = workingIv_.copyFrom(iv_);
    pending_.wipe();
    pending_.clear();
    if (code == kOk) code = runSetup();
    // Assigned on success as well, which clears a failure left by setKey or setIv.
    setupFailure_ = code;
    return code;
}

int32_t CipherEngine::setDirection(bool encrypt) noexcept {
    encrypt_ = encrypt;
    const int32_t code = workingIv_.copyFrom(iv_);
    pending_.wipe();
    pending_.clear();
    if (code != kOk) return code;
    // This forces runSetup in ensureSchedule even when the cached schedule would fit, so for RC4
    // this call restarts the keystream. With no key stored nothing is built yet, and the first
    // block call builds the schedule.
    scheduleId_ = -1;
    return key_.isEmpty() ? kOk : ensureSchedule();
}

int32_t CipherEngine::runSetup() noexcept {
    // Cleared first so that a failing setup never leaves an earlier schedule marked current. Only
    // AES, DES, Triple DES and IDEA receive the direction.
    scheduleId_ = -1;
    const bool forward = forwardSchedule();
    const auto* key = key_.bytes();
    const int32_t length = key_.length();
    int32_t code;
    switch (id_) {
        case kCipherAes:
            code = aes_.setup(key, length, forward);
            break;
        case kCipherDes:
            code = des_.setup(key, length, forward);
            break;
        case kCipherTripleDes:
            code = tripleDes_.setup(key, length, forward);
            break;
        case kCipherCast128:
            code = cast128_.setup(key, length);
            break;
        case kCipherBlowfish:
            code = blowfish_.setup(key, length);
            break;
        case kCipherTwofish:
            code = twofish_.setup(key, length);
            break;
        case kCipherIdea:
            code = idea_.setup(key, length, forward);
            break;
        case kCipherRc4:
            code = rc4_.setup(key, length);
            break;
        case kCipherRc2:
            code = rc2_.setup(key, length);
            break;
        case kCipherTea:
            code = tea_.setup(key, length);
            break;
        case kCipherXtea:
            code = xtea_.setup(key, length);
            break;
        case kCipherXxtea:
            code = xxtea_.setup(key, length);
            break;
        default:
            return kCipherUnknownAlgorithm;
    }
    if (code == kOk) {
        scheduleId_ = id_;
        scheduleForward_ = forward;
    }
    return code;
}

int32_t CipherEngine::ensureSchedule() noexcept {
    if (id_ < 0 || id_ >= kCipherIdCount) return kCipherUnknownAlgorithm;
    // A failure recorded by setKey, setIv or buildKeySchedule is returned before any schedule is
    // reused or rebuilt.
    if (setupFailure_ != kOk) return setupFailure_;
    // A schedule that serves both directions stays (for RC4 a rebuild would restart the keystream).
    if (scheduleId_ == id_ && (!directional(id_) || scheduleForward_ == forwardSchedule())) return kOk;
    return runSetup();
}

// DES, Triple DES and IDEA call process in both forward and backward, because their direction
// lives in the schedule built for forwardSchedule(). The default branch is XXTEA, the one known id
// without a case.
void CipherEngine::forward(const uint8_t* in, uint8_t* out) noexcept {
    switch (id_) {
        case kCipherAes:
            aes_.encrypt(in, out);
            break;
        case kCipherDes:
            des_.process(in, out);
            break;
        case kCipherTripleDes:
            tripleDes_.process(in, out);
            break;
        case kCipherCast128:
            cast128_.encrypt(in, out);
            break;
        case kCipherBlowfish:
            blowfish_.encrypt(in, out);
            break;
        case kCipherTwofish:
            twofish_.encrypt(in, out);
            break;
        case kCipherIdea:
            idea_.process(in, out);
            break;
        case kCipherRc4:
            rc4_.process(in, blockBytes(), out);
            break;
        case kCipherRc2:
            rc2_.encrypt(in, out);
            break;
        case kCipherTea:
            tea_.encrypt(in, out);
            break;
        case kCipherXtea:
            xtea_.encrypt(in, out);
            break;
        default:
            xxtea_.encrypt(in, XxteaCipher::kBlockBytes, out);  // one block: no allocation, cannot fail
            break;
    }
}

void CipherEngine::backward(const uint8_t* in, uint8_t* out) noexcept {
    switch (id_) {
        case kCipherAes:
            aes_.decrypt(in, out);
            break;
        case kCipherDes:
            des_.process(in, out);
            break;
        case kCipherTripleDes:
            tripleDes_.process(in, out);
            break;
        case kCipherCast128:
            cast128_.decrypt(in, out);
            break;
        case kCipherBlowfish:
            blowfish_.decrypt(in, out);
            break;
        case kCipherTwofish:
            twofish_.decrypt(in, out);
            break;
        case kCipherIdea:
            idea_.process(in, out);
            break;
        case kCipherRc4:
            rc4_.process(in, blockBytes(), out);
            break;
        case kCipherRc2:
            rc2_.decrypt(in, out);
            break;
        case kCipherTea:
            tea_.decrypt(in, out);
            break;
        case kCipherXtea:
            xtea_.decrypt(in, out);
            break;
        default:
            xxtea_.decrypt(in, XxteaCipher::kBlockBytes, out);
            break;
    }
}

// The schedule is checked first, so an unknown algorithm or an earlier set-up failure is reported
// before the null-buffer check. RC4 and XXTEA take length bytes; every other cipher processes
// exactly one block and ignores length.
int32_t CipherEngine::encryptBlock(const void* in, void* out, int32_t length) noexcept {
    const int32_t code = ensureSchedule();
    if (code != kOk) return code;
    const auto* from = static_cast<const uint8_t*>(in);
    auto* to = static_cast<uint8_t*>(out);
    if (id_ == kCipherRc4) return rc4_.process(from, length, to);
    if (id_ == kCipherXxtea) return xxtea_.encrypt(from, length, to);
    if (in == nullptr || out == nullptr) return kIndexOutOfRange;
    forward(from, to);
    return kOk;
}

int32_t CipherEngine::decryptBlock(const void* in, void* out, int32_t length) noexcept {
    // OFB and CFB decrypt by running the cipher forwards, so these modes go straight to
    // encryptBlock.
    if (mode_ == kModeOfb || mode_ == kModeCfb) return encryptBlock(in, out, length);
    const int32_t code = ensureSchedule();
    if (code != kOk) return code;
    const auto* from = static_cast<const uint8_t*>(in);
    auto* to = static_cast<uint8_t*>(out);
    if (id_ == kCipherRc4) return rc4_.process(from, length, to);
    if (id_ == kCipherXxtea) return xxtea_.decrypt(from, length, to);
    if (in == nullptr || out == nullptr) return kIndexOutOfRange;
    backward(from, to);
    return kOk;
}

}  // namespace dorvane::components
