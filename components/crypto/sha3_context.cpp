/*
 * Runs the Keccak sponge for Sha3Context. setSize derives the rate from the digest size. absorb
 * XORs rate-byte blocks into the 25 lanes and permutes after each block, keeping any partial block
 * in block_. sha3Final pads that remainder, permutes once more and copies the leading state bytes
 * out as the digest. The permutation used is picked on each call by whether bit instructions are
 * enabled.
 */
#include "components/crypto/sha3_context.h"

#include <cstring>

#include "components/crypto/bit_instructions.h"
#include "components/crypto/byte_order.h"
#include "components/crypto/keccak_f1600.h"

namespace dorvane::components {

using namespace crypto_detail;

namespace {

void keccakF1600(uint64_t* s) noexcept {
    if (bitInstructionsEnabled()) return keccakF1600Bmi(s);
    keccakF1600Rounds(s);
}

}  // namespace

void Sha3Context::init() noexcept {
    digest_.clear();
    setSize(512);
    clearState();
}

void Sha3Context::initSha3_224() noexcept {
    setSize(224);
    clearState();
}

void Sha3Context::initSha3_256() noexcept {
    setSize(256);
    clearState();
}

void Sha3Context::initSha3_384() noexcept {
    setSize(384);
    clearState();
}

void Sha3Context::setSize(int32_t outputBits) noexcept {
    outputBits_ = outputBits;
    // The rate is the 200-byte state minus twice the digest bytes: 512 bits gives 200 - 128 = 72,
    // 384 gives 104, 256 gives 136 and 224 gives 144, the kMaxRate that sizes block_.
    rate_ = 200 - 2 * (outputBits / 8);
}

int32_t Sha3Context::clearState() noexcept {
    buffered_ = 0;
    std::memset(state_, 0, sizeof state_);
    std::memset(block_, 0, sizeof block_);
    return digest_.clear();
}

void Sha3Context::absorbBlocks(const uint8_t* in, size_t blocks) noexcept {
    const int lanes = rate_ / 8;
    for (; blocks > 0; --blocks, in += rate_) {
        for (int i = 0; i < lanes; ++i) state_[i] ^= loadLe64(in + 8 * i);
        keccakF1600(state_);
    }
}

void Sha3Context::absorb(const void* bytes, size_t length) noexcept {
    if (bytes == nullptr || length == 0) return;
    const uint8_t* in = static_cast<const uint8_t*>(bytes);
    const size_t rate = size_t(rate_);
    size_t buffered = size_t(buffered_);
    // The test is strictly less, so input that exactly completes a block is absorbed at once and
    // buffered_ stays below the rate.
    if (length < rate - buffered) {
        std::memcpy(block_ + buffered, in, length);
        buffered_ += int32_t(length);
        return;
    }
    // Example at rate 136, with 100 bytes buffered and 200 new ones: 36 bytes complete the
    // buffered block, one whole block of the remaining 164 is absorbed straight from the input,
    // and the last 28 bytes become the new buffer.
    if (buffered > 0) {
        const size_t take = rate - buffered;
        std::memcpy(block_ + buffered, in, take);
        absorbBlocks(block_, 1);
        in += take;
        length -= take;
    }
    absorbBlocks(in, length / rate);
    in += length / rate * rate;
    length %= rate;
    std::memcpy(block_, in, length);
    buffered_ = int32_t(length);
}

void Sha3Context::pad(const uint8_t* bytes, int32_t count, uint8_t* out) const noexcept {
    std::memset(out, 0, size_t(rate_));
    std::memcpy(out, bytes, size_t(count));
    // With only one byte left, both padding bits share it.
    if (count == rate_ - 1) {
        out[count] = 0x81;
    } else {
        out[count] = 0x01;
        out[rate_ - 1] = 0x80;
    }
}

const uint8_t* Sha3Context::sha3Final() noexcept {
    uint8_t last[kMaxRate];
    pad(block_, buffered_, last);
    absorbBlocks(last, 1);
    const int32_t n = outputBits_ / 8;
    if (digest_.setLength(n) != 0) return nullptr;
    std::memcpy(digest_.data(), state_, size_t(n));  // the lanes' bytes in order (little-endian host)
    return digest_.bytes();
}

}  // namespace dorvane::components
