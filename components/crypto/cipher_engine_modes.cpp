// CipherEngine: the whole-buffer operation, paddings and the five modes. Each step writes straight into
// the output's new tail (grown once per call), so per block nothing is allocated.
#include <cstdint>
#include <cstring>

#include "components/crypto/cipher_engine.h"
#include "platform/win32/system_random.h"

namespace dorvane::components {

namespace {

// Writes a[i] ^ b[i] into out for n bytes; out may be the same array as a, as cbcBlocks uses it,
// because each byte is read before it is written.
inline void xorInto(uint8_t* out, const uint8_t* a, const uint8_t* b, int32_t n) {
    for (int32_t i = 0; i < n; ++i) out[i] = uint8_t(a[i] ^ b[i]);
}

// Grows the output by n bytes and returns where they start, or null when it cannot grow.
uint8_t* growTail(StringBuffer& output, int32_t n) {
    const int32_t start = output.length();
    // Refuses a length that would pass INT32_MAX. For example, start INT32_MAX - 3 and n 5 give
    // null instead of a wrapped, negative length.
    if (n > INT32_MAX - start) return nullptr;
    if (output.setLength(start + n) != kOk) return nullptr;
    return reinterpret_cast<uint8_t*>(output.data()) + start;
}

bool insideOf(const uint8_t* p, int32_t n, const StringBuffer& buffer) {
    const auto begin = reinterpret_cast<uintptr_t>(buffer.data());
    const auto at = reinterpret_cast<uintptr_t>(p);
    // True when the n input bytes touch the output's storage anywhere up to its capacity, not just
    // its length. Input sitting in the output's spare room also moves if growing reallocates.
    return n > 0 && at + uintptr_t(n) > begin && at <= begin + uintptr_t(buffer.capacity());
}

bool chainedMode(int32_t mode) { return mode == kModeOfb || mode == kModeCfb; }

}  // namespace

void CipherEngine::primeWorkingIv() noexcept {
    const int32_t have = workingIv_.length(), bs = blockBytes();
    // A stored IV of a block or more is used as is, and every step reads only its first block
    // bytes. An 8-byte IV under AES is extended to 16.
    if (have >= bs) return;
    // Bytes beyond a shorter IV (none is stored in ECB mode) count as zeros. The inline area holds a block,
    // so this never allocates.
    workingIv_.setLength(bs);
    std::memset(workingIv_.data() + have, 0, size_t(bs - have));
}

int32_t CipherEngine::process(const void* input, int32_t offset, int32_t length,
                              StringBuffer& output) noexcept {
    // Argument checks come before the id check and before any key state is looked at, so a bad
    // range gives 432 even with no key set.
    if (offset < 0 || length < 0 || (length > 0 && input == nullptr)) return kIndexOutOfRange;
    if (id_ < 0 || id_ >= kCipherIdCount) return kCipherUnknownAlgorithm;
    const uint8_t* in = length > 0 ? static_cast<const uint8_t*>(input) + offset : nullptr;
    StringBuffer copy;  // input that lies inside the output would move when the output grows
    if (insideOf(in, length, output)) {
        if (copy.assign(in, length) != kOk) return kOutOfMemory;
        in = copy.bytes();
    }
    // Returns the stored set-up failure, or 2005 without a key, before any mode, padding or output
    // is touched.
    int32_t code = ensureSchedule();
    if (code == kOk) {
        // RC4 ignores mode and padding. CTS is chosen before padding because it handles a tail
        // without padding. Only ECB and CBC reach the padding code; encryptPadded and
        // decryptUnpadded pass OFB and CFB straight to their steps.
        if (stream_)
            code = streamStep(in, length, output);
        else if (mode_ == kModeCts)
            code = ctsStep(in, length, output);
        else
            code = encrypt_ ? encryptPadded(in, length, output) : decryptUnpadded(in, length, output);
    }
    copy.wipe();
    return code;
}

int32_t CipherEngine::processByMode(const void* input, int32_t offset, int32_t length,
                                    StringBuffer& output) noexcept {
    if (offset < 0 || length < 0 || (length > 0 && input == nullptr)) return kIndexOutOfRange;
    // The mode is checked before the whole-block test, and that test comes before the schedule.
    // AES CBC with 20 bytes gives 2003 even when no key is set.
    if (mode_ < kModeCbc || mode_ > kModeCts) return kCipherUnknownMode;
    const uint8_t* in = length > 0 ? static_cast<const uint8_t*>(input) + offset : nullptr;
    if ((mode_ == kModeCbc || mode_ == kModeEcb) && length % blockBytes() != 0) return kCipherNotWholeBlocks;
    StringBuffer copy;
    if (insideOf(in, length, output)) {
        if (copy.assign(in, length) != kOk) return kOutOfMemory;
        in = copy.bytes();
    }
    int32_t code = ensureSchedule();
    if (code == kOk) code = stepByMode(in, length, output);
    copy.wipe();
    return code;
}

int32_t CipherEngine::stepByMode(const uint8_t* in, int32_t length, StringBuffer& output) noexcept {
    switch (mode_) {
        case kModeCbc:
            return cbcStep(in, length, output);
        case kModeEcb:
            return ecbStep(in, length, output);
        case kModeOfb:
            return ofbStep(in, length, output);
        case kModeCfb:
            return cfbStep(in, length, output);
        case kModeCts:
            return ctsStep(in, length, output);
        default:
            return kCipherUnknownMode;
    }
}

int32_t CipherEngine::encryptPadded(const uint8_t* in, int32_t length, StringBuffer& output) noexcept {
    // OFB and CFB take any length, so the padding setting is not read or checked for them.
    if (chainedMode(mode_)) return stepByMode(in, length, output);
    if (mode_ != kModeCbc && mode_ != kModeEcb) return kCipherUnknownMode;
    if (padding_ < kPaddingNone || padding_ > kPaddingIso10126) return kCipherUnknownMode;
    const int32_t bs = blockBytes(), rest = length % bs, whole = length - rest;
    // Example with bs 16 and length 20: rest 4, whole 16. Without padding this is 2003. With
    // padding, 16 bytes are processed here and 4 go into the last block.
    if (rest > 0 && padding_ == kPaddingNone) return kCipherNotWholeBlocks;
    int32_t code = stepByMode(in, whole, output);
    if (code != kOk || padding_ == kPaddingNone) return code;
    // The last block: the remaining bytes and n = bs - rest padding bytes (a whole block when none remain).
    uint8_t last[kMaxBlockBytes];
    const int32_t n = bs - rest;
    if (rest > 0) std::memcpy(last, in + whole, size_t(rest));
    uint8_t* pad = last + rest;
    switch (padding_) {
        case kPaddingPkcs7:
            // PKCS #7 fills all n bytes with n; for bs 16 and rest 4, that is twelve bytes of 12.
            std::memset(pad, n, size_t(n));
            break;
        case kPaddingZeros:
            std::memset(pad, 0, size_t(n));
            break;
        case kPaddingAnsiX923:
            std::memset(pad, 0, size_t(n - 1));
            break;
        default:
            // ISO 10126 fills n - 1 bytes from the system random source. If that fails, the result
            // is 200 and the last block is not written, but the whole blocks stay appended.
            if (!win32::fillSystemRandom(pad, size_t(n - 1))) code = kOutOfMemory;
            break;
    }
    // ANSI X9.23 and ISO 10126 end with the count byte n, which decryption reads back. Zeros
    // padding has no count.
    if (padding_ != kPaddingZeros && padding_ != kPaddingPkcs7) pad[n - 1] = uint8_t(n);
    // The padded block goes through the same mode, so in CBC it continues the chain left by the
    // whole blocks.
    if (code == kOk) code = stepByMode(last, bs, output);
    explicit_bzero(last, sizeof last);
    return code;
}

int32_t CipherEngine::decryptUnpadded(const uint8_t* in, int32_t length, StringBuffer& output) noexcept {
    if (chainedMode(mode_)) return stepByMode(in, length, output);
    if (mode_ != kModeCbc && mode_ != kModeEcb) return kCipherUnknownMode;
    if (padding_ < kPaddingNone || padding_ > kPaddingIso10126) return kCipherUnknownMode;
    if (length % blockBytes() != 0) return kCipherNotWholeBlocks;
    const int32_t start = output.length();
    const int32_t code = stepByMode(in, length, output);
    if (code != kOk) return code;
    // Only the bytes this call decrypted can be padding: what the output held before is the caller's.
    const int32_t decrypted = output.length() - start;
    const uint8_t* plain = output.bytes() + start;
    int32_t count = 0;
    // Zeros padding strips every trailing zero byte, including zeros that belonged to the
    // plaintext. The other paddings take the last byte as the count: a final byte 5 drops five
    // bytes. Without padding, nothing is dropped.
    if (padding_ == kPaddingZeros) {
        while (count < decrypted && plain[decrypted - 1 - count] == 0) ++count;
    } else if (padding_ != kPaddingNone && decrypted > 0) {
        count = plain[decrypted - 1];
    }
    if (count > decrypted) return kCipherBadPadding;  // the decrypted bytes stay
    if (count > 0) output.setLength(output.length() - count);
    return kOk;
}

int32_t CipherEngine::streamStep(const uint8_t* in, int32_t length, StringBuffer& output) noexcept {
    if (length == 0) return kOk;
    uint8_t* out = growTail(output, length);
    if (out == nullptr) return kOutOfMemory;
    // The output has already grown by length when RC4 reports its result, so a failure code here
    // comes with the tail still appended.
    return rc4_.process(in, length, out);
}

int32_t CipherEngine::ecbStep(const uint8_t* in, int32_t length, StringBuffer& output) noexcept {
    if (length == 0) return kOk;
    uint8_t* out = growTail(output, length);
    if (out == nullptr) return kOutOfMemory;
    const int32_t bs = blockBytes();
    // Callers pass whole blocks only: processByMode checks this, encryptPadded passes the whole
    // part, and decryptUnpadded checks first.
    for (int32_t at = 0; at + bs <= length; at += bs) {
        if (encrypt_)
            forward(in + at, out + at);
        else
            backward(in + at, out + at);
    }
    return kOk;
}

int32_t CipherEngine::cbcBlocks(const uint8_t* in, int32_t length, uint8_t* out) noexcept {
    primeWorkingIv();
    const int32_t bs = blockBytes();
    auto* iv = reinterpret_cast<uint8_t*>(workingIv_.data());
    // These chained routines get the working IV pointer and the block count. The generic loops
    // below are used for every other id and direction.
    if (id_ == kCipherAes) {  // AES runs the whole chain in one call (several blocks at once when decrypting)
        if (encrypt_)
            aes_.cbcEncrypt(iv, in, out, size_t(length / bs));
        else
            aes_.cbcDecrypt(iv, in, out, size_t(length / bs));
        return kOk;
    }
    // Blowfish and CAST-128 keep an encryption chain in registers (their rounds are short, so passing the
    // chain through memory would cost a good part of a block).
    if (encrypt_ && (id_ == kCipherBlowfish || id_ == kCipherCast128)) {
        if (id_ == kCipherBlowfish)
            blowfish_.cbcEncrypt(iv, in, out, size_t(length / bs));
        else
            cast128_.cbcEncrypt(iv, in, out, size_t(length / bs));
        return kOk;
    }
    if (encrypt_) {
        std::memcpy(scratchA_, iv, size_t(bs));
        for (int32_t at = 0; at + bs <= length; at += bs) {
            xorInto(scratchA_, scratchA_, in + at, bs);
            forward(scratchA_, scratchB_);
            std::memcpy(scratchA_, scratchB_, size_t(bs));
            std::memcpy(out + at, scratchB_, size_t(bs));
        }
        // scratchA_ holds the last ciphertext block, which becomes the chain value for the next
        // call.
        if (length >= bs) std::memcpy(iv, scratchA_, size_t(bs));
    } else {
        for (int32_t at = 0; at + bs <= length; at += bs) {
            // The ciphertext block is copied before out is written so that it can become the next
            // chain value after the XOR.
            std::memcpy(scratchA_, in + at, size_t(bs));
            backward(scratchA_, scratchB_);
            // The plaintext is the block cipher's output XOR the previous ciphertext, or the
            // working IV for the first block.
            xorInto(out + at, scratchB_, iv, bs);
            std::memcpy(iv, scratchA_, size_t(bs));
        }
    }
    return kOk;
}

int32_t CipherEngine::cbcStep(const uint8_t* in, int32_t length, StringBuffer& output) noexcept {
    if (length == 0) return kOk;
    uint8_t* out = growTail(output, length);
    if (out == nullptr) return kOutOfMemory;
    return cbcBlocks(in, length, out);
}

int32_t CipherEngine::ofbStep(const uint8_t* in, int32_t length, StringBuffer& output) noexcept {
    if (length == 0) return kOk;  // no keystream block was made: the chain stays
    uint8_t* out = growTail(output, length);
    if (out == nullptr) return kOutOfMemory;
    primeWorkingIv();
    const int32_t bs = blockBytes();
    auto* iv = reinterpret_cast<uint8_t*>(workingIv_.data());
    std::memcpy(scratchA_, iv, size_t(bs));
    for (int32_t at = 0; at < length; at += bs) {
        // Each keystream block is the forward cipher of the previous one. Encryption and
        // decryption are the same XOR, so the direction is not read.
        forward(scratchA_, scratchB_);
        xorInto(out + at, in + at, scratchB_, length - at < bs ? length - at : bs);
        std::memcpy(scratchA_, scratchB_, size_t(bs));
    }
    // The last keystream block becomes the chain value. After a partial last block, its unused
    // bytes are dropped and the next call starts from the following block.
    std::memcpy(iv, scratchB_, size_t(bs));
    return kOk;
}

int32_t CipherEngine::cfbStep(const uint8_t* in, int32_t length, StringBuffer& output) noexcept {
    if (length == 0) return kOk;
    uint8_t* out = growTail(output, length);
    if (out == nullptr) return kOutOfMemory;
    primeWorkingIv();
    const int32_t bs = blockBytes();
    auto* iv = reinterpret_cast<uint8_t*>(workingIv_.data());
    std::memcpy(scratchA_, iv, size_t(bs));
    for (int32_t at = 0; at < length; at += bs) {
        forward(scratchA_, scratchB_);
        const int32_t m = length - at < bs ? length - at : bs;
        for (int32_t j = 0; j < m; ++j) {
            const uint8_t c = uint8_t(in[at + j] ^ scratchB_[j]);
            // Feedback is always the ciphertext byte: the computed byte when encrypting, the input
            // byte when decrypting. Both directions therefore use the forward cipher.
            const uint8_t cipherByte = encrypt_ ? c : in[at + j];
            out[at + j] = c;
            scratchA_[j] = cipherByte;
            scratchB_[j] = cipherByte;
        }
    }
    // After a partial last block: its ciphertext bytes, then the unused keystream bytes.
    std::memcpy(iv, scratchB_, size_t(bs));
    return kOk;
}

int32_t CipherEngine::ctsStep(const uint8_t* in, int32_t length, StringBuffer& output) noexcept {
    const int32_t bs = blockBytes();
    const int64_t total = int64_t(pending_.length()) + length;
    // Everything but the last one to two blocks goes through plain CBC.
    const int32_t k = total > 2 * bs ? int32_t((total - 2 * bs + bs - 1) / bs * bs) : 0;
    StringBuffer head;
    int32_t code = kOk;
    if (k > 0) {
        StringBuffer joined;
        // joined puts the pending bytes before this call's input. The first k bytes are
        // CBC-chained into head and the rest become pending for the stealing step.
        code = joined.copyFrom(pending_);
        if (code == kOk) code = joined.append(in, length);
        if (code == kOk) code = cbcStep(joined.bytes(), k, head);
        if (code == kOk) code = pending_.assign(joined.bytes() + k, joined.length() - k);
        joined.wipe();
    } else {
        code = pending_.append(in, length);
    }
    // One block or less cannot be stolen from, so the result is 2007. pending_ is still emptied
    // below, and nothing is appended.
    if (code == kOk && pending_.length() <= bs) code = kCipherCtsTooShort;
    uint8_t first[kMaxBlockBytes], second[kMaxBlockBytes] = {}, tail[kMaxBlockBytes] = {};
    if (code == kOk) {
        const int32_t r = pending_.length() - bs;
        const uint8_t* p = pending_.bytes();
        primeWorkingIv();
        if (encrypt_) {
            // cbcBlocks moves the working IV to X, so Z below is chained from X. Y's zero filler
            // lets decryption recover the bytes of X that are left out.
            cbcBlocks(p, bs, first);               // X
            std::memcpy(tail, p + bs, size_t(r));  // Y: the last r bytes and zeros
            cbcBlocks(tail, bs, second);           // Z
        } else {
            uint8_t saved[kMaxBlockBytes];
            auto* iv = reinterpret_cast<uint8_t*>(workingIv_.data());
            std::memcpy(saved, iv, size_t(bs));
            // The chain value is set to the r trailing ciphertext bytes followed by zeros.
            // CBC-decrypting the full last block then yields the plaintext tail, plus X's omitted
            // bytes where the zeros were.
            std::memset(iv, 0, size_t(bs));
            std::memcpy(iv, p + bs, size_t(r));
            cbcBlocks(p, bs, first);  // W: the last plaintext bytes, then the stolen ciphertext bytes
            // The saved chain value is restored, because the penultimate block chains from the
            // value before the last two blocks, not from the block just decrypted.
            std::memcpy(iv, saved, size_t(bs));
            std::memcpy(tail, p + bs, size_t(r));
            std::memcpy(tail + r, first + r, size_t(bs - r));  // V
            cbcBlocks(tail, bs, second);
        }
        // The output is head, then the full last block, then the first r bytes of the other: the
        // final two blocks are swapped and the shorter one is cut to r.
        code = output.appendBuffer(head);
        if (code == kOk) code = output.append(second, bs);
        if (code == kOk) code = output.append(first, r);
    }
    // One message per call: whatever it ended with, the next call starts a new one.
    pending_.wipe();
    pending_.clear();
    head.wipe();
    explicit_bzero(first, sizeof first);
    explicit_bzero(second, sizeof second);
    explicit_bzero(tail, sizeof tail);
    return code;
}

}  // namespace dorvane::components
