// The authentication schemes of the TCP client's proxy tunnel, for the clients of the TLS edition.
#include "components/security/digest_auth.h"
#include "components/security/tls_client.h"

namespace dorvane::components {

int32_t TlsClient::parseDigestChallenge(DigestState& state, const char* text) noexcept {
    return DigestAuth::parseChallenge(state, text);
}

int32_t TlsClient::buildDigestAuthorization(DigestState& state, StringBuffer& out) noexcept {
    return DigestAuth::buildAuthorization(state, out, false);
}

}  // namespace dorvane::components
