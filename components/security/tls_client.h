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
// The client channel (tls_client_channel.cpp: connect, handshake, certificate; tls_client_records.cpp:
// records in and out, shutdown, alerts, close) runs Schannel's client side over the TCP client in TLS mode
// (setSslMode): implicit TLS from the connect, or TLS on an open connection (negotiateOnConnection, which
// first drops every byte received in clear text, so nothing a third party slipped in before the handshake
// is read as if it came through TLS). A server's close_notify leaves the connection in clear text; what
// arrived behind it in the same read is dropped for the same reason. The server certificate is checked
// against the host name as the owner set it; the owner may overrule through fireSslServerAuthentication. A
// certificate that stays refused ends the handshake with 276 and "Server certificate verification failed: "
// followed by the check's reason (see verifyServerCertificate) and ". Connection aborted."; the reason is
// left out when the check passed and the owner refused all the same.
// Encrypted records that the socket does not take wait in the TCP client's send queue (the only copy); a send
// during the handshake answers 10035, one without a session 10057; one that went out whole ends with the
// ready-to-send hook before it returns (an owner that sends from the hook nests in the send). A renegotiation
// the server asks for runs on the established session: its records are read whether the owner reads or not
// (as during the first handshake), so a send that waits for its end goes as soon as the server's new
// handshake is through. Its end is reported as the first one's (the certificate check, the parameters, "SSL
// handshake complete.", the connected and ready-to-send hooks), so an owner must take a second connected
// notice on a live session. Data the server still sends before its new hello (as TLS 1.2 lets it) is read
// and delivered as data, the handshake going on with the records behind it. Events fire on the socket's
// thread inside its wait passes; a handler may close the client, and the steps stop when it did. Never
// throws.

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
// Every InitializeSecurityContextA of the client channel: replay and sequence detection, confidentiality,
// allocated output, extended errors, stream.
inline constexpr uint32_t kClientRequestFlags = 0xC11C;
inline constexpr int32_t kAlreadyConnected = 104;
inline constexpr int32_t kTlsChannelHandshakeFailed = 276;
inline constexpr int32_t kServerCertificateRefused = 280;
inline constexpr int32_t kServerCertificateMissing = 281;
inline constexpr int32_t kTlsChannelEncryptFailed = 283;
inline constexpr int32_t kTlsChannelDecryptFailed = 284;

// The first certificate of the first Certificate handshake message in TLS records (bytes as received):
// its subject and issuer (CertNameToStrA's X.500 form) and its DER as base64 with CR LF after every 64
// characters. Every record and message length is checked against what remains. 0, or 281 when the bytes
// hold none or it does not parse.
int32_t parseServerCertificate(const Module* module, const uint8_t* records, int32_t length,
                               StringBuffer& subject, StringBuffer& issuer, StringBuffer& certificateText,
                               StringBuffer* der = nullptr) noexcept;
// A certificate name as CertNameToStrA writes it (X.500 form), or "" when that fails.
void certificateNameText(const Module* module, const win32::CERT_NAME_BLOB* name, StringBuffer& out) noexcept;

class TlsClient : public TcpClient {
  public:
    // The socket's and the TCP client's initialisation in the TLS edition (set the module first). 1, or 0
    // when a buffer cannot be allocated.
    int32_t initialise() noexcept;
    // The Connected setter and the internal close. true: in TLS mode 104 while a TLS state exists, else the
    // credentials (their failure is the result), "Attempting to connect to server." and the plain connect;
    // the outcome arrives with the connected event. false: ends the session (a close_notify for an
    // established one unless `code` is an error) and closes; 10035 when Linger holds queued records.
    int32_t connect(bool on, int32_t code = 0) noexcept;
    // TLS on an open connection (or a connect when none is open), waiting in the socket's wait passes until
    // the session is up or failed: 0, the connected event's code with its text, or 301 when the wait was
    // interrupted or timed out (the connection is then closed).
    int32_t negotiateOnConnection() noexcept;
    // The send of a secured client with the TLS send path on: records of at most cbMaximumMessage bytes.
    // 0, 10035 (a record waits in the send queue, or a handshake runs), 10057, 270, 283 or a socket error;
    // lastSent() counts the plaintext bytes taken. Otherwise the plain send.
    int32_t send(const void* data, int32_t length, bool checkTunnel = true) noexcept override;
    // close_notify (while the TLS send path is on); release also ends the session and leaves TLS mode.
    int32_t shutdown(bool release) noexcept;

    int32_t configure(const ConfigRequest& request, const char** answer) noexcept override;

    // The server certificate accepted without a check (DER); empty for none.
    int32_t setAcceptedServerCertificate(const void* der, int32_t length) noexcept {
        return acceptedServerCertificate_.assign(der, length);
    }
    const StringBuffer& acceptedServerCertificate() const noexcept { return acceptedServerCertificate_; }
    // The DER certificate the server presented in the last handshake of this connection (empty before one,
    // and again when a new connection starts).
    const StringBuffer& serverCertificate() const noexcept { return serverCertificate_; }
    void setParseServerCertificate(bool on) noexcept { parseServerCertificate_ = on; }
    // Why the TLS layer itself ended this connection: the text of the first error it reported before it
    // closed (a record that did not decrypt, a failed or refused handshake, a buffer that could not grow).
    // Empty while the channel stands, when the peer or the owner ended it, and again when a new one starts.
    const StringBuffer& channelFailure() const noexcept { return channelFailure_; }
    bool handshaking() const noexcept { return handshaking_; }
    int32_t lastTlsError() const noexcept { return lastTlsError_; }

    static int32_t acquireCredentials(SocketBase& socket, uint32_t direction) noexcept;
    static int32_t reportParameters(SocketBase& socket, win32::SecHandle* context,
                                    StringBuffer& text) noexcept;
    // authenticationType: 2 when a client checks a server, 1 when a server checks a client; host null for
    // none. 0, the policy's status code (0x800B0109 ...), 274, 275 or 285; the chain is always freed. When
    // the policy refuses the chain, `cause` (when given) says why in a few words, from the verdict and the
    // certificate at fault: "certificate expired on 2021-01-01", "certificate is for mail.test", "key of
    // 1024 bits refused", "signature with SHA-1 refused" (PKCS #1 or RSASSA-PSS; a self-signed certificate's
    // own signature is never the cause), "certificate not issued by a trusted authority", or the status
    // code's text.
    static int32_t verifyServerCertificate(SocketBase& socket, win32::PCCERT_CONTEXT certificate,
                                           const char* host, uint32_t authenticationType,
                                           StringBuffer& status, StringBuffer& subject, StringBuffer& issuer,
                                           StringBuffer& certificateText,
                                           StringBuffer* cause = nullptr) noexcept;

  protected:
    // Owner hooks of the TLS client: progress texts, and the decision on the server certificate (accept is
    // read back; it comes in true when the check passed).
    virtual int32_t fireSslStatus(const char*) noexcept { return 0; }
    virtual int32_t fireSslServerAuthentication(const char* /*certificate*/, int32_t /*length*/,
                                                const char* /*subject*/, const char* /*issuer*/,
                                                const char* /*status*/, int32_t* /*accept*/) noexcept {
        return 0;
    }

    int32_t onSocketConnected(int32_t code) noexcept override;
    // The proxy tunnel's schemes (tls_client_tunnel.cpp): NTLM and Negotiate on the socket's authentication
    // object, Digest on its Digest state.
    int32_t startTunnelAuth(const char* scheme, const char* user, const char* password) noexcept override;
    int32_t respondTunnelAuth(StringBuffer& out, const char* scheme, const char* target,
                              const char* challenge) noexcept override;
    int32_t parseDigestChallenge(DigestState& state, const char* text) noexcept override;
    int32_t buildDigestAuthorization(DigestState& state, StringBuffer& out) noexcept override;
    int32_t onSocketClosed(int32_t code) noexcept override;
    int32_t onSocketWritable() noexcept override;
    int32_t onRecords(const char* data, int32_t length) noexcept override {
        return onHandshakeData(data, length);
    }
    void deliverPlaintext() noexcept override { pumpLineBuffer(nullptr, 0); }
    int32_t tlsShutdown() noexcept override { return shutdown(false); }
    void endTlsSession() noexcept override { endSession(); }
    // The first handshake, or a renegotiation the server asked for: the TLS state stays 2 while it runs.
    bool handshakeRunning() const noexcept override { return handshaking_ || TcpClient::handshakeRunning(); }

  private:
    // --- Channel (tls_client_channel.cpp) ---
    int32_t beginTls() noexcept;
    int32_t startHandshake() noexcept;
    int32_t continueHandshake() noexcept;  // 1 to run another step
    void completeHandshake() noexcept;
    // A failed handshake call: the context goes, 276 with "error during handshake[2]: 0x..." and the close.
    void handshakeFailed(int32_t status) noexcept;
    bool serverCertificateAccepted() noexcept;
    int32_t queryStreamSizes() noexcept;
    // The connected event, remembered for negotiateOnConnection.
    int32_t reportConnected(int32_t code) noexcept;
    // The session this step runs for is still there after an event (the owner may have closed).
    bool sessionAlive() const noexcept {
        return socket_ != win32::INVALID_SOCKET && !closePending_ && secured_;
    }

    // --- Records (tls_client_records.cpp) ---
    int32_t onHandshakeData(const char* data, int32_t length) noexcept;
    int32_t decryptReceived() noexcept;  // 1 when more records wait
    // During a renegotiation, the server's application data in front of its new hello: the record buffer
    // starts with such a record, which the decryption takes.
    bool dataFirstInRenegotiation() const noexcept;
    // The bytes at the front of the record buffer that the handshake step takes: all of them, but during a
    // renegotiation only the whole records in front of the first application data record.
    int32_t handshakeRecordsLength() const noexcept;
    void pumpLineBuffer(const char* data, int32_t length) noexcept;
    int32_t encryptAndSend(const void* data, int32_t length) noexcept;
    int32_t sendRaw(const void* bytes, int32_t length) noexcept;
    int32_t sendAlert(uint32_t level, uint32_t description) noexcept;
    // A control token, then InitializeSecurityContextA for the bytes it makes, which are sent.
    int32_t applyAndSend(void* token, uint32_t tokenLength, bool alert) noexcept;
    void endSession() noexcept;  // context deleted, seal buffer freed, records dropped
    // Keeps the first failure that ends the channel, for the owner's text once the connection is gone.
    void noteChannelFailure(const char* text) noexcept {
        if (channelFailure_.isEmpty()) channelFailure_.assignString(text);
    }
    // The channel fails on this side: the failure is kept, raised as `error` with `text`, and the connection
    // closed with `closeCode` unless a handler closed it already.
    void failChannel(int32_t error, const char* text, int32_t closeCode) noexcept {
        noteChannelFailure(text);
        onError(error, text);
        if (sessionAlive()) connect(false, closeCode);
    }

    StringBuffer recordBuffer_;
    StringBuffer overflow_;
    StringBuffer sealBuffer_;
    uint32_t cbHeader_ = 0;
    uint32_t cbMaximumMessage_ = 0;
    uint32_t cbTrailer_ = 0;
    bool handshaking_ = false;
    int32_t lastTlsError_ = 0;
    bool parseServerCertificate_ = false;
    StringBuffer acceptedServerCertificate_;
    StringBuffer serverCertificate_;
    // Why the last check refused the server's certificate ("certificate expired on ..."); empty when it
    // passed.
    StringBuffer refusalCause_;
    StringBuffer channelFailure_;
    bool connectedReported_ = false;
    int32_t connectedCode_ = 0;
    StringBuffer connectedText_;
};

}  // namespace dorvane::components
