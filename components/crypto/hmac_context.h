#pragma once
// HMAC (RFC 2104) over any HashContext id. Calling order: init (id and key), one or more update (an update of
// 0 bytes is enough), finish; the HMAC is then digest() (HashContext::digestBits / 8 bytes). For a further
// message, init again. The key is applied at the first update after init or finish: a key longer than the
// block is hashed first, one of exactly the block is used as it is. The block is 128 bytes for SHA-512 and
// SHA-384 (ids 4, 5) and 64 for every other id, MD2, the MD5 + SHA-1 pair and the Keccak ids included.
//
// Results: 0; 200 when a buffer cannot grow; 2001 for an unknown id (from the hash). The key and the pads
// are wiped when replaced, released or destroyed. One object belongs to one thread at a time.

#include <cstdint>

#include "components/crypto/hash_context.h"
#include "components/runtime/string_buffer.h"

namespace dorvane::components {

class HmacContext {
  public:
    static constexpr int32_t kMaxBlock = 128;

    HmacContext() noexcept = default;  // empty key, SHA-1 hash context, id 0, key pending, pad zeroed
    ~HmacContext();
    HmacContext(const HmacContext&) = delete;
    HmacContext& operator=(const HmacContext&) = delete;

    // Sets the id, starts its hash and stores the key (null: an empty key). 0 or 200.
    int32_t init(int32_t id, const void* key, int32_t keyLength) noexcept;
    // Applies a pending key, then feeds the bytes (nothing for null or length <= 0) to the inner hash.
    int32_t update(const void* bytes, int32_t length) noexcept;
    // Completes the outer pass; the key is pending again. A pending key is applied first, so init then
    // finish gives the HMAC of the empty message.
    int32_t finish() noexcept;
    int32_t blockSize() const noexcept;
    // Frees the hash contexts and clears the digest and the key.
    void release() noexcept;

    int32_t hashId() const noexcept { return id_; }
    bool keyPending() const noexcept { return keyPending_ != 0; }
    const StringBuffer& digest() const noexcept { return hash_.digestBuffer(); }
    HashContext& hashContext() noexcept { return hash_; }

  private:
    int32_t applyKey() noexcept;

    int32_t id_ = 0;
    StringBuffer key_;
    HashContext hash_;
    int32_t keyPending_ = 1;
    uint8_t outerPad_[kMaxBlock] = {};
};

}  // namespace dorvane::components
