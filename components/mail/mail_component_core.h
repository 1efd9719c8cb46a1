#pragma once
// The core of an HTMLMailerS object: the mail core (HTML mailer, attachment level, SMTP client) plus what
// only the exported component holds: the OtherHeaders property (the user's extra header lines, handed to the
// SMTP level at every send), the send flag, the TLS certificate settings and the send of the component.
//
// send(true) runs the component's Send: 166 while a send, a queue or an operation runs (also from inside one
// of its events; nothing is touched then), else the message is built (MIME when there is HTML output or an
// attachment, else the plain body with the extra headers), sent by operation 3 and, whatever happened, the
// message file is deleted, the builders reset, the built flag cleared, the body emptied and operation 0 run,
// keeping the error of the send. send(false) is Interrupt: it closes the connection at once and may be called
// from an event of a running send, which then ends with 301. resetMessageHeaders is ResetHeaders. queue is
// Queue (method 9): the message prepared as send prepares it (also as MIME when only images are set), written
// into a new queue file of the folder by SmtpClient::queueMessage, whose path stays in queuePath() until the
// next Queue; afterwards the message file is deleted, the builders reset, the built flag cleared, the body
// emptied and CharsetMode restored, keeping the error; 166 while a send, a queue or an operation runs. Send
// and the operations from an event of a running Queue answer 166; Interrupt from one ends it with 301 and no
// file. ProcessQueue (method 8) is SmtpClient::processQueue as it stands.
//
// One object belongs to one thread; events fire on it inside the waits. Never throws.

#include <cstdint>

#include "components/mail/html_mailer.h"
#include "components/runtime/string_buffer.h"
#include "platform/win32/crypt.h"

namespace dorvane::components {

class MailComponentCore : public HtmlMailer {
  public:
    MailComponentCore() noexcept = default;
    ~MailComponentCore() override;

    // The SMTP client's initialisation, then the defaults of a new object (Timeout 60, MailPort 25, send
    // buffer 262144, certificate store "MY"). 0 or 200.
    int32_t initialiseComponent() noexcept;

    // --- Methods -----------------------------------------------------------------------------------------
    int32_t send(bool sendForm) noexcept;
    int32_t resetMessageHeaders() noexcept;
    int32_t queue(const char* folder) noexcept;
    const char* queuePath() const noexcept { return queuePath_.data(); }
    bool sending() const noexcept { return sending_; }

    // "ParseSSLServerCert" (TLS client level, the only key of that level), then the chain of the HTML mailer,
    // the attachment level, the SMTP client, the command client, the TCP client, the socket and the base.
    int32_t configure(const ConfigRequest& request, const char** answer) noexcept override;

    // --- Texts set at set time ---------------------------------------------------------------------------
    // From, Reply-To and Subject are converted for the header (CharsetMode, MaxHeaderLength); the Date value
    // is folded.
    int32_t setFrom(const char* text, int32_t n) noexcept;
    int32_t setReplyTo(const char* text, int32_t n) noexcept;
    int32_t setSubject(const char* text, int32_t n) noexcept;
    int32_t setMessageDate(const char* text, int32_t n) noexcept;
    // CR LF is appended when the text does not end with one.
    int32_t setOtherHeaders(const char* text) noexcept;
    const char* otherHeaders() const noexcept { return otherHeaders_.data(); }

    // --- TLS certificates ---------------------------------------------------------------------------------
    // SSLAcceptServerCert: a server certificate with exactly these encoded bytes (PEM or DER as given) is
    // accepted without further checks; read back as base64 of the certificate.
    int32_t setAcceptServerCert(const void* data, int32_t n) noexcept;
    // (The TLS client channel compares the certificate's encoded bytes.)
    win32::PCCERT_CONTEXT acceptedServerCertificate() const noexcept { return acceptedServerCert_; }
    // SSLServerCert is the TLS client's serverCertificate(): the encoded certificate of the last handshake.
    // The TLS events as the host receives them, raised by the SMTP client's overrides (public here so the
    // host's side can be driven without a handshake): SSLServerAuthentication with the certificate's bytes
    // and Accept by reference (what the host leaves in it comes back in *accept), and SSLStatus.
    using SmtpClient::fireSslServerAuthentication;
    using SmtpClient::fireSslStatus;

  private:
    // The body and headers of the message for its SMTP transaction: the extra headers from the property,
    // then the MIME message (HTML output, attachments or, with `imagesToo`, images) or the plain body text.
    int32_t prepareMessage(bool imagesToo) noexcept;
    // Ends a send or queue that answered `rc`: an interrupted run answers "Interrupted."; the message and the
    // charset mode are reset (with `closeConnection`, the connection too) and the run's error survives that.
    int32_t endMessageRun(int32_t rc, int32_t savedCharsetMode, bool closeConnection) noexcept;
    void releaseAcceptedServerCert() noexcept;

    StringBuffer otherHeaders_;
    bool sending_ = false;
    bool queueing_ = false;
    bool interruptedSend_ = false;  // Interrupt ran inside the running send or queue
    StringBuffer queuePath_;        // the file the last Queue wrote
    win32::PCCERT_CONTEXT acceptedServerCert_ = nullptr;
};

}  // namespace dorvane::components
