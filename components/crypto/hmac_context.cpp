/*
 * Computes an HMAC over one HashContext. init stores the key and marks it pending, and the first
 * update or finish after that runs applyKey, which restarts the hash with the inner pad. finish
 * then closes the inner hash, restarts it, and hashes the outer pad (kept in the object) followed
 * by the inner digest.
 */
#include "components/crypto/hmac_context.h"

#include <cstring>

namespace dorvane::components {

namespace {

// Overwrites secrets in a way the compiler may not drop as a dead store.
void wipe(void* p, size_t n) noexcept {
    std::memset(p, 0, n);
    // The empty asm takes p as an input and clobbers memory, so the compiler must treat the zeroed
    // bytes as read and keeps the memset.
    asm volatile("" : : "r"(p) : "memory");
}

}  // namespace

HmacContext::~HmacContext() {
    key_.wipe();
    wipe(outerPad_, sizeof outerPad_);
}

int32_t HmacContext::blockSize() const noexcept {
    // For example, SHA-384 gets 128, and an unknown id gets 64.
    return id_ == kHashSha512 || id_ == kHashSha384 ? 128 : 64;
}

int32_t HmacContext::init(int32_t id, const void* key, int32_t keyLength) noexcept {
    keyPending_ = 1;
    id_ = id;
    hash_.setAlgorithm(id);
    key_.wipe();
    // A null key stores an empty key whatever keyLength says, and applyKey then pads it to a block
    // of zeros.
    return key_.assign(key, key ? keyLength : 0);
}

int32_t HmacContext::applyKey() noexcept {
    const int32_t block = blockSize();
    uint8_t innerPad[kMaxBlock] = {};
    wipe(outerPad_, sizeof outerPad_);
    const uint8_t* key = key_.bytes();
    int32_t keyLength = key_.length();
    // hash_ was started for id_ by init or finish, so the key is digested with the same algorithm
    // before setAlgorithm restarts it.
    if (keyLength > block) {  // hashed with the id's own hash; the digest is never longer than the block
        int32_t code = hash_.update(key, keyLength);
        if (code == 0) code = hash_.finish();
        if (code != 0) return code;
        key = hash_.digestBuffer().bytes();
        keyLength = hash_.digestBuffer().length();
    }
    std::memcpy(innerPad, key, size_t(keyLength));
    std::memcpy(outerPad_, key, size_t(keyLength));
    for (int32_t i = 0; i < block; ++i) {
        innerPad[i] ^= 0x36;
        outerPad_[i] ^= 0x5c;
    }
    hash_.setAlgorithm(id_);
    const int32_t code = hash_.update(innerPad, block);
    wipe(innerPad, sizeof innerPad);
    if (code != 0) return code;
    keyPending_ = 0;
    return kOk;
}

int32_t HmacContext::update(const void* bytes, int32_t length) noexcept {
    if (keyPending_ != 0) {
        const int32_t code = applyKey();
        if (code != 0) return code;
    }
    return hash_.update(bytes, length);
}

int32_t HmacContext::finish() noexcept {
    if (keyPending_ != 0) {  // no update since init: the message is empty
        const int32_t code = applyKey();
        if (code != 0) return code;
    }
    int32_t code = hash_.finish();
    if (code != 0) return code;
    uint8_t inner[64];
    const int32_t innerLength = hash_.digestBuffer().length();
    // Copied out of hash_ before setAlgorithm restarts it for the outer pass.
    std::memcpy(inner, hash_.digestBuffer().bytes(), size_t(innerLength));
    hash_.setAlgorithm(id_);
    code = hash_.update(outerPad_, blockSize());
    if (code == 0) code = hash_.update(inner, innerLength);
    if (code == 0) code = hash_.finish();
    // Set even when a step failed, so the next update or finish applies the key again.
    keyPending_ = 1;
    return code;
}

void HmacContext::release() noexcept {
    hash_.release();
    hash_.digestBuffer().clear();
    key_.wipe();
    key_.clear();
    wipe(outerPad_, sizeof outerPad_);
}

}  // namespace dorvane::components
