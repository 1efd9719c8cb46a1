// The session operations on a socket's authentication object; see auth_session.h.
#include "components/security/auth_session.h"

#include "components/runtime/result_codes.h"
#include "components/security/ntlm.h"
#include "components/security/sspi_auth.h"

namespace dorvane::components {

int32_t AuthSession::start(SocketBase& socket, const char* scheme, const char* user,
                           const char* password) noexcept {
    SocketAuth* auth = socket.auth();
    // A missing auth object means it could not be created; errorText reports "Out of memory." for
    // the same case.
    if (!auth) return kOutOfMemory;
    // The flag is read again at each step, so each step runs on the engine its value selects at
    // that moment.
    if (auth->useSystemSspi) return SspiAuth::start(auth->settings, socket.module(), scheme, user, password);
    return Ntlm::start(auth->state, scheme, user, password);
}

int32_t AuthSession::nextToken(SocketBase& socket, StringBuffer& token, const char* scheme,
                               const char* target, const uint8_t* challenge, int32_t length,
                               win32::SecHandle* tlsContext) noexcept {
    SocketAuth* auth = socket.auth();
    if (!auth) return kOutOfMemory;
    // Only the system package receives the TLS context and the channel-bindings flag; the NTLM
    // engine receives the scheme instead.
    if (auth->useSystemSspi)
        return SspiAuth::nextToken(auth->settings, socket.module(), token, target, challenge, length,
                                   tlsContext, auth->channelBindings);
    return Ntlm::nextMessage(auth->state, token, scheme, target, challenge, length);
}

int32_t AuthSession::nextTokenBase64(SocketBase& socket, StringBuffer& out, const char* scheme,
                                     const char* target, const char* challenge) noexcept {
    StringBuffer decoded;
    int32_t rc = decoded.assignString(challenge);
    if (rc == kOk) rc = decoded.decodeBase64();
    // A failed base64 decode returns here, before the socket's error text is touched.
    if (rc != kOk) return rc;
    SecurityHandle& tls = socket.securityContext();
    StringBuffer token;
    rc = nextToken(socket, token, scheme, target, decoded.bytes(), decoded.length(),
                   tls.held() ? tls.get() : nullptr);
    if (rc != kOk) {
        // The error text is read from the active engine after the failing step.
        socket.setErrorText(errorText(socket));
        return rc;
    }
    // An empty token succeeds and leaves `out` unchanged.
    if (token.isEmpty()) return kOk;
    return out.appendBase64(token.data(), token.length(), false, 0);
}

int32_t AuthSession::respond(SocketBase& socket, StringBuffer& out, const char* scheme, const char* target,
                             const char* challenge) noexcept {
    // Clearing first means `out` holds only this step's token, with nothing left from earlier
    // calls.
    out.clear();
    return nextTokenBase64(socket, out, scheme, target, challenge);
}

const char* AuthSession::errorText(const SocketBase& socket) noexcept {
    const SocketAuth* auth = socket.auth();
    if (!auth) return "Out of memory.";  // the object could not be made: nothing else failed
    return auth->useSystemSspi ? auth->settings.errorText.data() : auth->state.errorText.data();
}

}  // namespace dorvane::components
