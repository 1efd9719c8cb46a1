#pragma once
// The TLS edition's TCP client and the TLS operations that both channels share. The operations take the
// socket whose TLS settings, handles and module they use, so the TLS server runs them on its daemon's socket
// too:
//   acquireCredentials  Schannel credentials for a direction (2 client, 1 or 3 server), kept when
//                       ReuseSSLSession is on and nothing they were acquired with has changed; 0, 270 or 273.
//   reportParameters    the "Negotiated SSL parameters: " text of an established context; 0, 1 or 270.
//   verifyServerCertificate  the subject and issuer texts, the chain through crypt32's chain engine, its SSL
//                       policy under SSLSecurityFlags, the status text and the certificate text
//                       (tls_certificate_check.cpp). 0 only when the policy passes the chain.
// Every SSPI call goes through the socket module's table copy; an empty entry gives 270 "The security library
// could not be loaded". Single-threaded like the socket; never throws.
//
// The client itself, until its TLS channel exists: initialise makes it an object of the TLS edition (the TLS
// settings with their defaults, a plaintext buffer of 2048 bytes); connect(true) is the plain connect and
// answers 306 "This functionality is not currently available." in TLS mode, opening no socket, so nothing
// ever goes out in clear text where TLS was asked for; connect(false) closes. The connect notification
// reports "Remote host connection complete." or "Remote host connection failed." through onStatus before
// the connected event.

#include <cstdint>

#include "components/net/socket_base.h"
#include "components/net/tcp_client.h"
#include "components/runtime/string_buffer.h"
#include "platform/win32/crypt.h"
#include "platform/win32/sspi.h"

namespace dorvane::components {

inline constexpr int32_t kCredentialsFailed = 273;
inline constexpr int32_t kCertificateChainFailed = 274;
inline constexpr int32_t kCertificatePolicyFailed = 275;
inline constexpr int32_t kServerNameMismatch = 285;

// The ALG_IDs of a ";"-separated list of CALG_ names (blanks around a name ignored, case ignored, unknown and
// empty names skipped), at most kMaxAlgorithms: names after that are dropped. Always 0.
inline constexpr uint32_t kMaxAlgorithms = 32;
int32_t parseAlgorithmList(const char* list, win32::ALG_ID (&values)[kMaxAlgorithms],
                           uint32_t* count) noexcept;

inline constexpr int32_t kNotAvailable = 306;

class TlsClient : public TcpClient {
  public:
    // The socket's and the TCP client's initialisation in the TLS edition (set the module first). 1, or 0
    // when a buffer cannot be allocated.
    int32_t initialise() noexcept;
    // The Connected setter: true connects (0, 306 in TLS mode, or the plain connect's result; the outcome
    // arrives with the connected event), false closes (the close's result).
    int32_t connect(bool on) noexcept;

    static int32_t acquireCredentials(SocketBase& socket, uint32_t direction) noexcept;
    static int32_t reportParameters(SocketBase& socket, win32::SecHandle* context,
                                    StringBuffer& text) noexcept;
    // authenticationType: 2 when a client checks a server, 1 when a server checks a client; host null for
    // none. 0, the policy's status code (0x800B0109 ...), 274, 275 or 285; the chain is always freed.
    static int32_t verifyServerCertificate(SocketBase& socket, win32::PCCERT_CONTEXT certificate,
                                           const char* host, uint32_t authenticationType,
                                           StringBuffer& status, StringBuffer& subject, StringBuffer& issuer,
                                           StringBuffer& certificateText) noexcept;

  protected:
    int32_t onSocketConnected(int32_t code) noexcept override;
    // The proxy tunnel's Digest (tls_client_tunnel.cpp).
    int32_t parseDigestChallenge(DigestState& state, const char* text) noexcept override;
    int32_t buildDigestAuthorization(DigestState& state, StringBuffer& out) noexcept override;
};

}  // namespace dorvane::components
