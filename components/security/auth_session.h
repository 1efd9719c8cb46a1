#pragma once
// The session operations on a socket's authentication object: the callers (the SMTP session's NTLM and
// GSSAPI mechanisms, the proxy tunnel's NTLM and Negotiate) start an exchange and then trade base64 tokens.
// Every step runs on the system's security package (SspiAuth) while UseSystemSSPI is on, else on the
// library's own NTLM engine (Ntlm); a step with a challenge passes the socket's TLS context (none on a
// clear-text connection) and the channel-bindings flag, so the package can bind the exchange to the TLS
// channel. A failed step leaves the output text as it was and copies the object's error text to the socket's
// last-error text. Runs on the socket's thread; never throws.

#include <cstdint>

#include "components/net/socket_base.h"
#include "components/runtime/string_buffer.h"

namespace dorvane::components {

struct AuthSession {
    AuthSession() = delete;

    // Prepares the scheme with the credentials ("domain\user" or "user@domain"; empty user and password: the
    // process's own credentials on the system's package). The codes of SspiAuth::start or Ntlm::start.
    static int32_t start(SocketBase& socket, const char* scheme, const char* user,
                         const char* password) noexcept;
    // The next raw token of the scheme for the target: the first one for an empty challenge.
    static int32_t nextToken(SocketBase& socket, StringBuffer& token, const char* scheme, const char* target,
                             const uint8_t* challenge, int32_t length, win32::SecHandle* tlsContext) noexcept;
    // The step with base64 on both sides: the challenge text is decoded, the token appended to `out` as
    // base64 without line breaks (nothing for an empty token).
    static int32_t nextTokenBase64(SocketBase& socket, StringBuffer& out, const char* scheme,
                                   const char* target, const char* challenge) noexcept;
    // Empties `out`, then nextTokenBase64.
    static int32_t respond(SocketBase& socket, StringBuffer& out, const char* scheme, const char* target,
                           const char* challenge) noexcept;
    // The active engine's error text.
    static const char* errorText(const SocketBase& socket) noexcept;
};

}  // namespace dorvane::components
