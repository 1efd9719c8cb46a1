/*
 * Computes a message digest for one of fourteen algorithm ids, keeping one heap-allocated context
 * slot per algorithm. setAlgorithm empties the other slots and puts the chosen id's context into
 * its initial state through renew, which reuses the slot's memory when it is already filled.
 * update and finish check the id, then each dispatches to that algorithm's context through a small
 * lambda, reporting 200 when the slot is empty. finish copies the algorithm's digest into
 * digestBuffer, using the byte count from kDigestBits.
 */
#include "components/crypto/hash_context.h"

#include <new>

namespace dorvane::components {

namespace {

// Indexed by HashId. finish divides the entry by 8 for the byte count, e.g. id 9 gives 288 bits,
// which is 36 bytes.
constexpr int32_t kDigestBits[kHashIdCount] = {160, 128, 256, 224, 512, 384, 160,
                                               128, 128, 288, 224, 256, 384, 512};

// A fresh context in its initial state, or an empty slot when memory runs out.
template <typename Context, typename Init>
std::unique_ptr<Context> make(Init init) noexcept {
    std::unique_ptr<Context> context(new (std::nothrow) Context);
    // The initialiser runs only when the allocation succeeded. An empty pointer later shows up as
    // 200 from update or finish.
    if (context) init(*context);
    return context;
}

// Puts a fresh context in its initial state into `slot`: constructed again in the slot's memory when the
// slot is filled (one message after another costs no allocation), else allocated as by make.
template <typename Context, typename Init>
void renew(std::unique_ptr<Context>& slot, Init init) noexcept {
    if (!slot) {
        slot = make<Context>(init);
        return;
    }
    Context* context = slot.get();
    // The old context is destroyed and a new one is constructed in the same storage, so the
    // unique_ptr keeps owning the same memory.
    context->~Context();
    new (context) Context;
    init(*context);
}

}  // namespace

// id_ starts at 0, so a new object is ready for SHA-1 without calling setAlgorithm.
HashContext::HashContext() noexcept { renew(sha1_, sha1Init); }

// Any id outside 0..13 gives 0 without indexing the table.
int32_t HashContext::digestBitsOf(int32_t id) noexcept {
    return id >= 0 && id < kHashIdCount ? kDigestBits[id] : 0;
}

int32_t HashContext::digestBits() const noexcept { return digestBitsOf(id_); }

void HashContext::release() noexcept {
    md5_.reset();
    sha1_.reset();
    sha256_.reset();
    sha224_.reset();
    sha512_.reset();
    sha384_.reset();
    ripemd160_.reset();
    md4_.reset();
    md2_.reset();
    pair_.reset();
    keccak224_.reset();
    keccak256_.reset();
    keccak384_.reset();
    keccak512_.reset();
}

int32_t HashContext::setAlgorithm(int32_t id) noexcept {
    // Only the current id's slot can be filled: it is kept for the same id and renewed below.
    if (id != id_) release();
    // An unknown id is stored as well, so update and finish then return 2001.
    id_ = id;
    // The SHA-224 and SHA-384 constructors run the base initialisation and then their own.
    const auto none = [](auto&) {};
    switch (id) {
        case kHashSha1:
            renew(sha1_, sha1Init);
            break;
        case kHashMd5:
            renew(md5_, md5Init);
            break;
        case kHashSha256:
            renew(sha256_, none);
            break;
        case kHashSha224:
            renew(sha224_, none);
            break;
        case kHashSha512:
            renew(sha512_, none);
            break;
        case kHashSha384:
            renew(sha384_, none);
            break;
        case kHashRipemd160:
            renew(ripemd160_, ripemd160Init);
            break;
        case kHashMd4:
            renew(md4_, md4Init);
            break;
        case kHashMd2:
            renew(md2_, md2Init);
            break;
        case kHashMd5Sha1:
            renew(pair_, md5Sha1Init);
            break;
        case kHashKeccak224:
            renew(keccak224_, [](Sha3Context& c) { c.initSha3_224(); });
            break;
        case kHashKeccak256:
            renew(keccak256_, [](Sha3Context& c) { c.initSha3_256(); });
            break;
        case kHashKeccak384:
            renew(keccak384_, [](Sha3Context& c) { c.initSha3_384(); });
            break;
        case kHashKeccak512:
            // Keccak-512 calls init rather than a named initSha3_ method, unlike the other three
            // sizes.
            renew(keccak512_, [](Sha3Context& c) { c.init(); });
            break;
        default:
            break;  // unknown: every slot stays empty
    }
    return kOk;
}

int32_t HashContext::update(const void* bytes, int32_t length) noexcept {
    // Runs `feed` on the slot's context: 200 when the slot is empty.
    const auto with = [](auto& slot, auto feed) -> int32_t {
        // The slot can only be empty when allocation failed in setAlgorithm or the constructor, or
        // after release.
        if (!slot) return kOutOfMemory;
        feed(*slot);
        return kOk;
    };
    // With the range checked here, the default branch below is reached only for id 13.
    if (id_ < 0 || id_ >= kHashIdCount) return kUnknownHashId;
    const bool nothing = bytes == nullptr || length <= 0;
    // A null source or non-positive length still calls the update, but with zero bytes.
    const size_t n = nothing ? 0 : size_t(length);
    switch (id_) {
        case kHashSha1:
            return with(sha1_, [&](Sha1Context& c) { sha1Update(c, bytes, n); });
        case kHashMd5:
            return with(md5_, [&](Md5Context& c) { md5Update(c, bytes, n); });
        case kHashSha256:
            return with(sha256_, [&](Sha256Context& c) { sha256Update(c, bytes, n); });
        case kHashSha224:
            return with(sha224_, [&](Sha256Context& c) { sha256Update(c, bytes, n); });
        case kHashSha512:
            return with(sha512_, [&](Sha512Context& c) { sha512Update(c, bytes, n); });
        case kHashSha384:
            return with(sha384_, [&](Sha512Context& c) { sha512Update(c, bytes, n); });
        case kHashRipemd160:
            return with(ripemd160_, [&](Ripemd160Context& c) { ripemd160Update(c, bytes, n); });
        case kHashMd4:
            return with(md4_, [&](Md4Context& c) { md4Update(c, bytes, n); });
        case kHashMd2:
            return with(md2_, [&](Md2Context& c) { md2Update(c, bytes, n); });
        case kHashMd5Sha1:
            // n came from an int32_t, so the cast back cannot overflow.
            return with(pair_, [&](HashPair& c) { c.update(bytes, int32_t(n)); });
        case kHashKeccak224:
            return with(keccak224_, [&](Sha3Context& c) { c.absorb(bytes, n); });
        case kHashKeccak256:
            return with(keccak256_, [&](Sha3Context& c) { c.absorb(bytes, n); });
        case kHashKeccak384:
            return with(keccak384_, [&](Sha3Context& c) { c.absorb(bytes, n); });
        default:
            return with(keccak512_, [&](Sha3Context& c) { c.absorb(bytes, n); });
    }
}

int32_t HashContext::finish() noexcept {
    if (id_ < 0 || id_ >= kHashIdCount) return kUnknownHashId;
    const uint8_t* digest = nullptr;
    bool missing = false;
    // Runs the final operation on the slot's context; an empty slot is reported as missing.
    const auto final = [&](auto& slot, auto finalOf) {
        if (slot) {
            // The returned pointer refers to storage inside the context and is copied out below.
            digest = finalOf(*slot);
        } else {
            missing = true;
        }
    };
    switch (id_) {
        case kHashSha1:
            final(sha1_, sha1Final);
            break;
        case kHashMd5:
            final(md5_, md5Final);
            break;
        case kHashSha256:
            final(sha256_, [](Sha256Context& c) { return sha256Final(c); });
            break;
        case kHashSha224:
            final(sha224_, [](Sha256Context& c) { return sha256Final(c); });
            break;
        case kHashSha512:
            final(sha512_, [](Sha512Context& c) { return sha512Final(c); });
            break;
        case kHashSha384:
            final(sha384_, [](Sha512Context& c) { return sha512Final(c); });
            break;
        case kHashRipemd160:
            final(ripemd160_, ripemd160Final);
            break;
        case kHashMd4:
            final(md4_, md4Final);
            break;
        case kHashMd2:
            final(md2_, md2Final);
            break;
        case kHashMd5Sha1:
            final(pair_, md5Sha1Final);
            break;
        case kHashKeccak224:
            final(keccak224_, [](Sha3Context& c) { return c.sha3Final(); });
            break;
        case kHashKeccak256:
            final(keccak256_, [](Sha3Context& c) { return c.sha3Final(); });
            break;
        case kHashKeccak384:
            final(keccak384_, [](Sha3Context& c) { return c.sha3Final(); });
            break;
        default:
            final(keccak512_, [](Sha3Context& c) { return c.sha3Final(); });
            break;
    }
    if (missing || digest == nullptr) return kOutOfMemory;  // no context, or Keccak's buffer could not grow
    // On success, digestBuffer's earlier content is replaced by exactly the digest bytes.
    return digestBuffer_.assign(digest, kDigestBits[id_] / 8);
}

}  // namespace dorvane::components
