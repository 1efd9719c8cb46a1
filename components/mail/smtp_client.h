#pragma once
// The SMTP core of the mail component: one session over the command client, run as numbered operations under
// a busy state (0 interrupt, 1 connect and authenticate, 2 disconnect, 3 send the message, 4 reset the
// headers, 10 send the free command). Every wait runs the socket layer's wait loop, so the component's events
// (mail_events.h) fire from inside the operations, on the caller's thread; from an event only operation 0
// (Interrupt) may start, any other answers 166.
//
// Recipients: a permanently refused one (a 5xx reply) that the StopOn...Errors settings forgive fires the
// Error event (161) and the transaction goes on; the Config query "RefusedRecipients" answers those of the
// last transaction as "address (error text)" joined by ", " ("" when the server took them all). A temporary
// refusal (4xx) is never forgiven: the transaction ends before DATA, so a retry reaches every recipient once.
// Without an accepted recipient there is no DATA: 161 ("The server accepted none of the recipients."), or
// 165 when no recipient had an address. The Config query "RefusedCommand" answers the command whose refusal
// (161) ended the last transaction: "RSET", "MAIL", "RCPT" (a recipient, or none accepted), "DATA" or "."
// (the message's text); "" when none did.
//
// Commands: sendCommand sends one line and reads its reply (continuation lines and "1xx" lines are read on;
// a final "2xx" or "3xx" passes, anything else is 161 "SMTP protocol error. <reply>."). A command line that
// holds CR, LF or NUL is refused with 161 before anything is sent, so no value can add commands. The Trace
// event shows every line sent with its credentials masked as the RecordToFile trace masks them.
//
// The message (mail_message.h) stays as it is after a send, whether it succeeded or failed. TLS follows
// SSLStartMode (0: STARTTLS on port 25, TLS from the connect on any other; 1: from the connect; 2: STARTTLS;
// 3: none). A STARTTLS whose handshake fails closes the connection, which is never used in clear text after
// it; so does a STARTTLS that the server refuses, with or without credentials: the connect fails with 161 and
// a text that says "the server offers no STARTTLS" with its reply. No mechanism authenticates while TLS is
// asked for and missing (161).
// Replies are bounded: more than 1000 lines, or longer than the Timeout in all, end the operation with 301,
// a text that says so, and the connection closed. A 301 keeps the text of its cause (a timeout, a closed
// connection); only an Interrupt, or a cause without text, gives "Interrupted.". An interrupt from another
// thread (socket_base.h) ends the operation under way at any stage, the name look-up, the connect, the TLS
// handshake, a command or the message's data, and starts no further command (a Disconnect then closes the
// connection without QUIT, and succeeds).
// NTLM and GSSAPI run on the socket's authentication object (AuthSession): NTLM on the system's package or,
// with UseSystemSSPI off, the library's own; GSSAPI needs the system's Kerberos package (306 with
// UseSystemSSPI off) for the service KerberosSPN, else "SMTP/" and the MailServer text. Single-threaded but
// for the interrupt from another thread; never throws.

#include <cstdint>

#include "components/mail/command_client.h"
#include "components/mail/mail_headers.h"
#include "components/mail/mail_message.h"
#include "components/runtime/file_handle.h"
#include "components/runtime/string_buffer.h"

namespace dorvane::components {

inline constexpr int32_t kSmtpProtocolError = 161;
inline constexpr int32_t kSmtpConnectionEvent = 162;
inline constexpr int32_t kNoSender = 164;
inline constexpr int32_t kNoRecipient = 165;
inline constexpr int32_t kBusy = 166;
inline constexpr const char* kBusyText = "Busy performing current action.";  // the text of kBusy

// How a connection of SSLStartMode `mode` to `port` starts TLS: from the connect, with STARTTLS, not at all,
// or as the TLS mode already stands (unknown modes).
enum class TlsStart : int32_t { FromConnect, StartTls, None, Unchanged };
TlsStart tlsStartFor(int32_t mode, int32_t port) noexcept;

class SmtpClient : public CommandClient {
  public:
    enum Operation : int32_t {
        kInterrupt = 0,
        kConnect = 1,
        kDisconnect = 2,
        kSend = 3,
        kResetHeaders = 4,
        kFreeCommand = 10
    };
    enum Mechanism : int32_t { kLogin = 0, kCramMd5 = 1, kNtlm = 2, kPlain = 4, kGssapi = 6, kXoauth2 = 7 };

    SmtpClient() noexcept;
    ~SmtpClient() override;  // wipes the password and the token
    // The command client's initialisation, then CR LF as the end of a reply line. 1, or 0 when it fails.
    int32_t initialize() noexcept;

    int32_t runOperation(int32_t code) noexcept;
    // One command line and its reply; a null or empty command only reads a reply. With a queue file the line
    // goes to the file instead and no reply is read.
    int32_t sendCommand(const char* command, const char* argument, FileHandle* queue = nullptr) noexcept;
    int32_t hello() noexcept;
    int32_t sendMessage(const char* verb, FileHandle* queue = nullptr) noexcept;
    int32_t sendRecipients(FileHandle* queue = nullptr) noexcept;
    int32_t writeHeaders() noexcept;
    int32_t resetHeaders() noexcept { return message_.resetHeaders(); }
    // The Message-Id value of the next header block (generates one for "*").
    int32_t messageId(StringBuffer& out) noexcept;
    // Interrupt: close at once, empty the body text, operation 0. Allowed while an operation runs.
    int32_t interruptSession() noexcept;

    // Queue files (smtp_queue.h). queueMessage writes the transaction into a new file of `folder` (mode
    // 0600) instead of sending it, and answers its path; 166 while an operation runs. While it writes, it
    // counts as operation 3 (operations started from its events answer 166); an Interrupt from before it
    // does not count, one given during it ends it (301, no file). processQueue replays every "*.queued"
    // file of a folder in name order over one connection (operations 1 and 2) and stops at the first
    // failure. sendQueuedFile replays one file on the open connection: renamed "sending" while it
    // runs, then deleted or, with KeepQueue, renamed "sent"; "failed" when it fails after that rename.
    int32_t queueMessage(const char* folder, StringBuffer& path) noexcept;
    int32_t processQueue(const char* folder) noexcept;
    int32_t sendQueuedFile(const char* path) noexcept;

    int32_t configure(const ConfigRequest& request, const char** answer) noexcept override;

    // --- Properties --------------------------------------------------------------------------------------
    MailMessage& message() noexcept { return message_; }
    int32_t busyOperation() const noexcept { return busy_; }
    const char* lastReply() const noexcept { return lastReply_.data(); }
    int32_t setMailServer(const char* host) noexcept { return setRemoteHost(host); }
    int32_t setMailPort(int32_t port) noexcept { return setRemotePort(port); }
    int32_t mailPort() const noexcept { return remotePort(); }
    void setSslStartMode(int32_t mode) noexcept { sslStartMode_ = mode; }
    int32_t sslStartMode() const noexcept { return sslStartMode_; }
    int32_t setUser(const char* text) noexcept { return user_.assignString(text); }
    const char* user() const noexcept { return user_.data(); }
    int32_t setPassword(const char* text) noexcept;
    const char* password() const noexcept { return password_.data(); }
    void setAuthMechanism(int32_t mechanism) noexcept { authMechanism_ = mechanism; }
    int32_t authMechanism() const noexcept { return authMechanism_; }
    int32_t setAuthorizationIdentity(const char* text) noexcept;
    const char* authorizationIdentity() const noexcept { return authorizationIdentity_.data(); }
    int32_t setHelloName(const char* text) noexcept { return helloName_.assignString(text); }
    const char* helloName() const noexcept { return helloName_.data(); }
    int32_t setCommand(const char* text) noexcept { return command_.assignString(text); }
    bool keepQueue() const noexcept { return keepQueue_; }
    uint32_t identity() const noexcept { return identity_; }

  protected:
    int32_t onConnectedStatus(int32_t code, const char* text) noexcept override;
    int32_t onDisconnectedStatus(int32_t code, const char* text) noexcept override;
    int32_t onStatus(const char* text, int32_t code) noexcept override;
    int32_t onError(int32_t code, const char* text) noexcept override;
    int32_t onReadyToSend() noexcept override { return 0; }
    int32_t fireSslStatus(const char* text) noexcept override;
    int32_t fireSslServerAuthentication(const char* certificate, int32_t length, const char* subject,
                                        const char* issuer, const char* status,
                                        int32_t* accept) noexcept override;

    int32_t fireTrace(int32_t direction, const char* text) noexcept;
    int32_t fireError(int32_t code, const char* text) noexcept;
    int32_t fireTransfer(int32_t id, const int64_t* bytes = nullptr, int32_t percent = 0) noexcept;

  private:
    // The text after the first blank of a reply line ("334 <text>"), or "": the challenge of a SASL step.
    static const char* afterFirstBlank(const char* line) noexcept;

    int32_t connectAndAuthenticate() noexcept;
    int32_t connectionSequence() noexcept;
    int32_t authenticate() noexcept;
    int32_t authXoauth2() noexcept;
    // NTLM and GSSAPI on the socket's authentication object (smtp_sspi_auth.cpp).
    int32_t startAuthObject(const char* scheme) noexcept;
    int32_t authNtlm() noexcept;
    int32_t authGssapi() noexcept;
    int32_t disconnect() noexcept;
    int32_t sendOperation() noexcept;
    int32_t freeCommand() noexcept;
    int32_t startTls() noexcept;
    // SSLStartMode asks for TLS (or left it on) and the connection is not encrypted.
    bool tlsRequiredButMissing() const noexcept;
    // The mechanism would send something to the server (credentials, a token, a logon).
    bool authenticationRuns() const noexcept;
    // Adds `address` with the error text of its refusal to refusedRecipients_.
    void noteRefusal(const char* address) noexcept;
    // Reads reply lines after a command until a final one; with `judge` its class decides (2 and 3 pass,
    // anything else is 161), without it any final line ends the reply with 0.
    int32_t readReply(bool judge = true) noexcept;
    // Sends raw bytes of the data phase (through the queue file when given).
    int32_t sendRaw(const char* data, int32_t length, FileHandle* queue) noexcept;
    int32_t flushData() noexcept;
    // CR LF and the final "." line (in one write with what is still gathered), then its reply.
    int32_t endData(FileHandle* queue) noexcept;
    int32_t sendMessageFile(FileHandle& file, int64_t size, FileHandle* queue, int64_t before) noexcept;

    MailMessage message_;
    HeaderList headers_;
    StringBuffer lastReply_;
    StringBuffer refusedRecipients_;   // the forgiven refusals of the last transaction ("RefusedRecipients")
    const char* refusedCommand_ = "";  // the command whose refusal ended it ("RefusedCommand")
    StringBuffer commandLine_;
    StringBuffer dataPending_;  // data-phase bytes gathered for the next write
    StringBuffer helloName_;
    StringBuffer user_;
    StringBuffer password_;
    StringBuffer authorizationIdentity_;
    StringBuffer command_;
    int32_t busy_ = 0;
    int32_t sslStartMode_ = 0;
    int32_t authMechanism_ = 0;
    bool extendedHello_ = true;
    bool sendingData_ = false;
    bool interruptFlag_ = false;  // set by operation 0; the next command or data block ends with 301
    bool keepQueue_ = false;
    bool afterChallenge_ = false;  // the last reply was a "334": the next line sent is a credential
    int64_t transferTotal_ = 0;
    uint32_t identity_ = 0;
};

}  // namespace dorvane::components
