#pragma once
// HTTP Digest (RFC 2617) for the proxy tunnel: parses a challenge into a DigestState, and builds the
// Authorization value with MD5 or MD5-sess and the qualities of protection auth and auth-int. The cnonce is 8
// lower-case hex digits of four bytes from the random source, drawn anew by every parse; each header after a
// parse counts the nonce up by one. Values go between double quotes as they are, unescaped. Functions on one
// state run on that state's thread; they never throw.

#include <cstdint>

#include "components/net/digest_state.h"
#include "components/runtime/string_buffer.h"
#include "components/security/random_source.h"

namespace dorvane::components {

struct DigestAuth {
    DigestAuth() = delete;

    // The challenge after the scheme word (null reads as ""). Resets the parameters (algorithm "md5"), reads
    // name=value pairs (realm, qop, algorithm, nonce, opaque; names without regard to case; later ones win),
    // narrows qop to one value and draws the cnonce when qop is set. 0, 200, or 1 with an error text when the
    // random source fails.
    static int32_t parseChallenge(DigestState& state, const char* text,
                                  RandomSource random = systemRandom) noexcept;

    // Appends the header value ("Digest username=..., ...") to `out`. 0 without writing anything when nonce
    // or user is empty; 1 with "Digest authentication error: unknown qop value." or "... unknown algorithm."
    // (an algorithm other than MD5 and MD5-sess); 200. With `withAlgorithm` the algorithm is written too.
    static int32_t buildAuthorization(DigestState& state, StringBuffer& out, bool withAlgorithm) noexcept;

    // `out` becomes the 32-digit response for the state's present nonce count. 0 or 200.
    static int32_t computeResponse(DigestState& state, StringBuffer& out) noexcept;

    // `out` becomes the lower-case hex MD5 of the bytes, or of a ":" b. 0 or 200.
    static int32_t md5Hex(const void* bytes, int32_t length, StringBuffer& out) noexcept;
    static int32_t md5Hex(const StringBuffer& a, const StringBuffer& b, StringBuffer& out) noexcept;
};

}  // namespace dorvane::components
