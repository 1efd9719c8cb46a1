// The string buffer's digest helpers (declared in components/runtime/string_buffer.h). They live here, with
// the hash code, so that the runtime library does not depend on the crypto library.

#include "components/crypto/md4.h"
#include "components/crypto/md5.h"
#include "components/crypto/sha256.h"
#include "components/runtime/string_buffer.h"

namespace dorvane::components {

// The digest is computed into the context before the buffer is touched, so the bytes may be its own.
template <int N>
int32_t BasicStringBuffer<N>::md4Of(const void* bytes, int32_t n) noexcept {
    Md4Context context;
    md4Init(context);
    if (n > 0) md4Update(context, bytes, size_t(n));
    return assign(md4Final(context), kMd4DigestBytes);
}

template <int N>
int32_t BasicStringBuffer<N>::sha256Of(const void* bytes, int32_t n) noexcept {
    Sha256Context context;
    if (n > 0) sha256Update(context, bytes, size_t(n));
    return assign(sha256Final(context), kSha256DigestBytes);
}

template <int N>
int32_t BasicStringBuffer<N>::assignMd5Digest(const void* bytes, int32_t n) noexcept {
    Md5Context context;
    md5Init(context);
    if (n > 0) md5Update(context, bytes, size_t(n));
    return assign(md5Final(context), kMd5DigestBytes);
}

template <int N>
int32_t BasicStringBuffer<N>::md5OfSelf() noexcept {
    return assignMd5Digest(data(), length());
}

template int32_t BasicStringBuffer<99>::md4Of(const void*, int32_t) noexcept;
template int32_t BasicStringBuffer<99>::sha256Of(const void*, int32_t) noexcept;
template int32_t BasicStringBuffer<99>::assignMd5Digest(const void*, int32_t) noexcept;
template int32_t BasicStringBuffer<99>::md5OfSelf() noexcept;
template int32_t BasicStringBuffer<20>::md4Of(const void*, int32_t) noexcept;
template int32_t BasicStringBuffer<20>::sha256Of(const void*, int32_t) noexcept;
template int32_t BasicStringBuffer<20>::assignMd5Digest(const void*, int32_t) noexcept;
template int32_t BasicStringBuffer<20>::md5OfSelf() noexcept;

}  // namespace dorvane::components
