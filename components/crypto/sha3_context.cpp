#include "components/crypto/sha3_context.h"

#include <cstring>

#include "components/crypto/byte_order.h"

namespace dorvane::components {

using namespace crypto_detail;

namespace {

constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001, 0x0000000000008082, 0x800000000000808a, 0x8000000080008000, 0x000000000000808b,
    0x0000000080000001, 0x8000000080008081, 0x8000000000008009, 0x000000000000008a, 0x0000000000000088,
    0x0000000080008009, 0x000000008000000a, 0x000000008000808b, 0x800000000000008b, 0x8000000000008089,
    0x8000000000008003, 0x8000000000008002, 0x8000000000000080, 0x000000000000800a, 0x800000008000000a,
    0x8000000080008081, 0x8000000000008080, 0x0000000080000001, 0x8000000080008008};

// rho and pi walked together: lane kPiLane[i] receives the previous lane of the walk rotated by kRho[i].
constexpr int kRho[24] = {1,  3,  6,  10, 15, 21, 28, 36, 45, 55, 2,  14,
                          27, 41, 56, 8,  25, 43, 62, 18, 39, 61, 20, 44};
constexpr int kPiLane[24] = {10, 7,  11, 17, 18, 3, 5,  16, 8,  21, 24, 4,
                             15, 23, 19, 13, 12, 2, 20, 14, 22, 9,  6,  1};

void keccakF1600(uint64_t* a) noexcept {
    for (int round = 0; round < 24; ++round) {
        uint64_t c[5];
        for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
        for (int x = 0; x < 5; ++x) {
            const uint64_t d = c[(x + 4) % 5] ^ rotl64(c[(x + 1) % 5], 1);
            for (int y = 0; y < 25; y += 5) a[y + x] ^= d;
        }
        uint64_t carried = a[1];
        for (int i = 0; i < 24; ++i) {
            const uint64_t next = a[kPiLane[i]];
            a[kPiLane[i]] = rotl64(carried, kRho[i]);
            carried = next;
        }
        for (int y = 0; y < 25; y += 5) {
            const uint64_t row[5] = {a[y], a[y + 1], a[y + 2], a[y + 3], a[y + 4]};
            for (int x = 0; x < 5; ++x) a[y + x] = row[x] ^ (~row[(x + 1) % 5] & row[(x + 2) % 5]);
        }
        a[0] ^= kRoundConstants[round];
    }
}

}  // namespace

void Sha3Context::init() noexcept {
    digest_.clear();
    setSize(512);
    clearState();
}

void Sha3Context::initSha3_224() noexcept {
    init();
    setSize(224);
    clearState();
}

void Sha3Context::initSha3_256() noexcept {
    init();
    setSize(256);
    clearState();
}

void Sha3Context::initSha3_384() noexcept {
    init();
    setSize(384);
    clearState();
}

void Sha3Context::setSize(int32_t outputBits) noexcept {
    outputBits_ = outputBits;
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
    if (length < rate - buffered) {
        std::memcpy(block_ + buffered, in, length);
        buffered_ += int32_t(length);
        return;
    }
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
    uint8_t out[64] = {};
    for (int32_t i = 0; i < n; ++i) out[i] = uint8_t(state_[i / 8] >> (8 * (i % 8)));
    std::memcpy(digest_.data(), out, size_t(n));
    return digest_.bytes();
}

}  // namespace dorvane::components
