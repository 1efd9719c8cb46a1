#pragma once
// The challenge-response schemes on a system security package (the socket's AuthSettings): outbound
// credentials for the package with the configured user, domain and password or with the process's own,
// the first token, the tokens that answer the server's (with the TLS connection's channel bindings when the
// socket's flag asks for them), message protection with the established context, and the RFC 4752 security
// layer of SASL GSSAPI (smtpSspiAuth: no layer offered back, no size limit, the authorisation identity).
//
// Every platform call goes through the module's copy of the SSPI table; an empty entry gives 270 "The
// security library could not be loaded". A failure leaves its text in the settings' error text: the
// operation, the status as "0x%x" and the platform's description of it (errorText). Codes: 880 credentials,
// 882 first token, 881 later token or the channel bindings, 883 a token above the 4,096-byte buffer, 884
// wrap, 885 unwrap, 306 wrap or unwrap while UseSystemSSPI is off, 200 memory. The password is wiped from
// the settings once the credentials are acquired. Runs on the socket's thread; never throws.

#include <cstdint>

#include "components/net/auth_settings.h"
#include "components/net/socket_base.h"
#include "components/runtime/string_buffer.h"
#include "platform/win32/sspi.h"

namespace dorvane::components {

inline constexpr int32_t kSspiCredentialsFailed = 880;
inline constexpr int32_t kSspiConsumeFailed = 881;
inline constexpr int32_t kSspiInitFailed = 882;
inline constexpr int32_t kSspiTokenTooLarge = 883;
inline constexpr int32_t kSspiEncryptFailed = 884;
inline constexpr int32_t kSspiDecryptFailed = 885;

struct SspiAuth {
    SspiAuth() = delete;

    // Stores package and password, splits the user text (domain\user or user@domain) into user and domain,
    // deletes the context, frees the credentials, then acquires new ones.
    static int32_t start(AuthSettings& s, const Module* module, const char* package, const char* user,
                         const char* password) noexcept;
    // Credentials of the user, domain and password; of the process's own when user and password are empty.
    static int32_t acquireCredentials(AuthSettings& s, const Module* module) noexcept;
    // An empty challenge gives initContext, a non-empty one consumeToken.
    static int32_t nextToken(AuthSettings& s, const Module* module, StringBuffer& token, const char* target,
                             const uint8_t* challenge, int32_t length, win32::SecHandle* tlsContext,
                             bool channelBindings) noexcept;
    // The token replaces `token` (an empty one when the package gives none, or a status other than SEC_E_OK
    // and SEC_I_CONTINUE_NEEDED).
    static int32_t initContext(AuthSettings& s, const Module* module, StringBuffer& token,
                               const char* target) noexcept;
    static int32_t consumeToken(AuthSettings& s, const Module* module, StringBuffer& token,
                                const char* target, const uint8_t* challenge, int32_t length,
                                win32::SecHandle* tlsContext, bool channelBindings) noexcept;
    // Appends the platform's description of a status (or "Unknown error.") to the error text, then strips
    // control bytes and blanks from both ends of the whole text.
    static void errorText(AuthSettings& s, int32_t status) noexcept;

    // `out` becomes the package's message for the bytes (the token, data and padding buffers in order).
    static int32_t wrap(SocketAuth& auth, const Module* module, bool noEncryption, const uint8_t* bytes,
                        int32_t length, uint32_t sequence, StringBuffer& out) noexcept;
    // `out` becomes the message's bytes; notEncrypted tells whether the sender left them unencrypted.
    static int32_t unwrap(SocketAuth& auth, const Module* module, const uint8_t* bytes, int32_t length,
                          uint32_t sequence, StringBuffer& out, bool* notEncrypted) noexcept;
    // The same on the socket's object with base64 on the text side (wrapBase64 appends to `out`); a
    // failure's text goes to the socket's last-error text.
    static int32_t unwrapBase64(SocketBase& socket, StringBuffer& out, const char* text, uint32_t sequence,
                                bool* notEncrypted) noexcept;
    static int32_t wrapBase64(SocketBase& socket, StringBuffer& out, const uint8_t* bytes, int32_t length,
                              uint32_t sequence, bool noEncryption) noexcept;
};

// The last client step of SASL GSSAPI on the socket's established context: unwraps the server's offer (a
// base64 text; its content is not examined), then `out` becomes the base64 of the wrapped answer 01 00 00 00
// followed by the authorisation identity, protected for integrity only.
int32_t smtpSspiAuth(SocketBase& socket, StringBuffer& out, const char* challenge,
                     const char* authorizationIdentity) noexcept;

// The client message of that step before wrapping (for tests): 01 00 00 00 and the identity's bytes.
int32_t saslGssapiSecurityLayer(const char* authorizationIdentity, StringBuffer& out) noexcept;

}  // namespace dorvane::components
