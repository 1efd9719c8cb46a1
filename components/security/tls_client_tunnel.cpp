// The authentication schemes of the TCP client's proxy tunnel, for the clients of the TLS edition.
#include "components/security/auth_session.h"
#include "components/security/digest_auth.h"
#include "components/security/tls_client.h"

namespace dorvane::components {

int32_t TlsClient::startTunnelAuth(const char* scheme, const char* user, const char* password) noexcept {
    return AuthSession::start(*this, scheme, user, password);
}

int32_t TlsClient::respondTunnelAuth(StringBuffer& out, const char* scheme, const char* target,
                                     const char* challenge) noexcept {
    return AuthSession::respond(*this, out, scheme, target, challenge);
}

int32_t TlsClient::parseDigestChallenge(DigestState& state, const char* text) noexcept {
    return DigestAuth::parseChallenge(state, text);
}

int32_t TlsClient::buildDigestAuthorization(DigestState& state, StringBuffer& out) noexcept {
    return DigestAuth::buildAuthorization(state, out, false);
}

}  // namespace dorvane::components
