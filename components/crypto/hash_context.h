#pragma once
// A message digest chosen by algorithm id, the one object HMAC and PBKDF2 compute through:
//   0 SHA-1 (20 bytes)   1 MD5 (16)          2 SHA-256 (32)   3 SHA-224 (28)   4 SHA-512 (64)
//   5 SHA-384 (48)       6 RIPEMD-160 (20)   7 MD4 (16)       8 MD2 (16)       9 MD5 then SHA-1 (36)
//   10..13 Keccak-224, -256, -384, -512 (28, 32, 48, 64; sha3_context.h)
// A new object computes SHA-1 at once. setAlgorithm starts every message (it is the only way to start a
// second one): it gives the id a fresh context, releasing another id's (the same id's is built again in
// its own memory, so a run of messages allocates once). Then update any number of times
// and finish once; the digest stays in digestBuffer until the next finish or until the owner clears it.
//
// Results: 0; 2001 from update/finish for an id outside 0..13 (nothing changes); 200 when the id's context
// could not be allocated or digestBuffer cannot grow. setAlgorithm never fails: digestBits is 0 for an
// unknown id. One object belongs to one thread at a time; no exceptions.

#include <cstdint>
#include <memory>

#include "components/crypto/crypto_result_codes.h"
#include "components/crypto/hash_pair.h"
#include "components/crypto/md2.h"
#include "components/crypto/md4.h"
#include "components/crypto/md5.h"
#include "components/crypto/ripemd160.h"
#include "components/crypto/sha1.h"
#include "components/crypto/sha256.h"
#include "components/crypto/sha3_context.h"
#include "components/crypto/sha512.h"
#include "components/runtime/string_buffer.h"

namespace dorvane::components {

enum HashId : int32_t {
    kHashSha1 = 0,
    kHashMd5 = 1,
    kHashSha256 = 2,
    kHashSha224 = 3,
    kHashSha512 = 4,
    kHashSha384 = 5,
    kHashRipemd160 = 6,
    kHashMd4 = 7,
    kHashMd2 = 8,
    kHashMd5Sha1 = 9,
    kHashKeccak224 = 10,
    kHashKeccak256 = 11,
    kHashKeccak384 = 12,
    kHashKeccak512 = 13,
};
inline constexpr int32_t kHashIdCount = 14;

class HashContext {
  public:
    HashContext() noexcept;
    ~HashContext() = default;
    HashContext(const HashContext&) = delete;
    HashContext& operator=(const HashContext&) = delete;

    // Stores the id, releases the other ids' slots and puts the id's context in its initial state; always 0.
    int32_t setAlgorithm(int32_t id) noexcept;
    // Feeds the bytes (nothing for null or length <= 0). 2001, 200 or 0.
    int32_t update(const void* bytes, int32_t length) noexcept;
    // Runs the final operation and replaces digestBuffer's content by the digest. 2001, 200 or 0.
    int32_t finish() noexcept;
    // Digest length in bits for the current id; 0 for an unknown id.
    int32_t digestBits() const noexcept;
    // Frees every filled slot; the id and digestBuffer stay.
    void release() noexcept;

    int32_t algorithm() const noexcept { return id_; }
    StringBuffer& digestBuffer() noexcept { return digestBuffer_; }
    const StringBuffer& digestBuffer() const noexcept { return digestBuffer_; }

    // Digest bits of an id, 0 for an unknown one.
    static int32_t digestBitsOf(int32_t id) noexcept;

  private:
    int32_t id_ = 0;
    StringBuffer digestBuffer_;
    // One slot per algorithm; at most the current id's is filled.
    std::unique_ptr<Md5Context> md5_;
    std::unique_ptr<Sha1Context> sha1_;
    std::unique_ptr<Sha256Context> sha256_;
    std::unique_ptr<Sha224Context> sha224_;
    std::unique_ptr<Sha512Context> sha512_;
    std::unique_ptr<Sha384Context> sha384_;
    std::unique_ptr<Ripemd160Context> ripemd160_;
    std::unique_ptr<Md4Context> md4_;
    std::unique_ptr<Md2Context> md2_;
    std::unique_ptr<HashPair> pair_;
    std::unique_ptr<Sha3Context> keccak224_;
    std::unique_ptr<Sha3Context> keccak256_;
    std::unique_ptr<Sha3Context> keccak384_;
    std::unique_ptr<Sha3Context> keccak512_;
};

}  // namespace dorvane::components
