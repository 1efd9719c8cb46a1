/*
 * Drives an SMTP session on top of CommandClient. Each public operation passes through
 * runOperation, which refuses a second operation while busy_ is set, starts the deadline and turns
 * an interrupted result into its error text. Connecting reads the greeting, sends EHLO or HELO,
 * optionally STARTTLS, then authenticates. Sending issues RSET, MAIL, one RCPT per recipient and
 * DATA, then streams headers, body text and the message file through dataPending_, ending with the
 * "." line. sendCommand and readReply share lastReply_, afterChallenge_ and the error text, which
 * later steps read to judge refusals and mask credentials in the trace; with a FileHandle queue,
 * the same lines go to the file and no reply is read.
 */
#include "components/mail/smtp_client.h"

#include <unistd.h>

#include <cstring>

#include "components/mail/data_phase.h"
#include "components/mail/mail_events.h"
#include "components/net/credential_mask.h"
#include "components/runtime/result_codes.h"
#include "components/security/sasl.h"
#include "platform/win32/clock.h"

namespace dorvane::components {
namespace {

// The body text goes out in slices of this size so that a Transfer event follows each one.
constexpr int32_t kBodyBlock = 8192;
// Bytes read from the message file per step, each step encoded before it is sent.
constexpr int32_t kFileBlock = 16384;
constexpr int32_t kDataWrite = 65536;  // bytes of the data phase gathered into one write
// Result for a message file that cannot be opened, sized or read.
constexpr int32_t kCannotOpenFile = 302;
// A reply may have continuation lines, but not without end: an EHLO reply has a few dozen at most.
constexpr int32_t kMaxReplyLines = 1000;

// True when the line holds CR, LF or a NUL byte anywhere within its length, any of which would end
// or cut the line on the wire; for example "TO:<a@b>\r\nRSET" gives true.
bool holdsLineBreak(const StringBuffer& line) {
    for (int32_t i = 0; i < line.length(); ++i) {
        const char c = line.data()[i];
        if (c == '\r' || c == '\n' || c == 0) return true;
    }
    return false;
}

}  // namespace

// Mode 0 chooses by port: port 25 gets STARTTLS and any other port TLS from the connect, so 465
// and 587 both give FromConnect. Mode 1 is always FromConnect, 2 StartTls, 3 None, and any other
// value leaves the SSL mode as it is.
TlsStart tlsStartFor(int32_t mode, int32_t port) noexcept {
    switch (mode) {
        case 0:
            return port == 25 ? TlsStart::StartTls : TlsStart::FromConnect;
        case 1:
            return TlsStart::FromConnect;
        case 2:
            return TlsStart::StartTls;
        case 3:
            return TlsStart::None;
        default:
            return TlsStart::Unchanged;
    }
}

// Used to take the CRAM-MD5 challenge from its 334 reply; "334 abc" gives "abc", and a line
// without a space gives "".
const char* SmtpClient::afterFirstBlank(const char* line) noexcept {
    const char* blank = std::strchr(line, ' ');
    return blank ? blank + 1 : "";
}

// identity_ is fixed for the object's life and goes into both the message id and the written
// headers.
SmtpClient::SmtpClient() noexcept : identity_(randomMessageIdNumber()) {}

// Both secrets are wiped before their buffers go away.
SmtpClient::~SmtpClient() {
    password_.wipe();
    authorizationIdentity_.wipe();
}

// Returns 1 or 0 rather than a result code; SMTP lines end with CR LF, so the base client is set
// to that end of line.
int32_t SmtpClient::initialize() noexcept {
    if (!CommandClient::initialize()) return 0;
    return setEol("\r\n", 2) == kOk ? 1 : 0;
}

// The old value is wiped before the new one is stored, so a shorter password does not leave part
// of the previous one in the buffer.
int32_t SmtpClient::setPassword(const char* text) noexcept {
    password_.wipe();
    return password_.assignString(text);
}

int32_t SmtpClient::setAuthorizationIdentity(const char* text) noexcept {
    authorizationIdentity_.wipe();
    return authorizationIdentity_.assignString(text);
}

// --- Events ----------------------------------------------------------------------------------------------

int32_t SmtpClient::fireTrace(int32_t direction, const char* text) noexcept {
    // direction is one of the mail_events trace kinds (info, sent, received).
    EventArg args[] = {EventArg::integer(direction), EventArg::text(text)};
    return raiseEvent(mail_events::kTrace, args, 2);
}

int32_t SmtpClient::fireError(int32_t code, const char* text) noexcept {
    EventArg args[] = {EventArg::integer(code), EventArg::text(text)};
    return raiseEvent(mail_events::kError, args, 2);
}

// Start and end events carry only a zero; the Transfer event adds the byte count and the
// percentage.
int32_t SmtpClient::fireTransfer(int32_t id, const int64_t* bytes, int32_t percent) noexcept {
    if (id != mail_events::kTransfer) {
        EventArg args[] = {EventArg::integer(0)};
        return raiseEvent(id, args, 1);
    }
    EventArg args[] = {EventArg::integer(0), EventArg::int64(bytes), EventArg::integer(percent)};
    return raiseEvent(id, args, 3);
}

// Code 0 is a plain trace; any other code becomes an Error event under kSmtpConnectionEvent with
// the reason after "Failed to connect: ".
int32_t SmtpClient::onConnectedStatus(int32_t code, const char* text) noexcept {
    if (code == 0) return fireTrace(mail_events::kTraceInfo, "Connected.");
    StringBuffer message;
    message.appendString("Failed to connect: ");
    message.appendString(text);
    return fireError(kSmtpConnectionEvent, message.data());
}

int32_t SmtpClient::onDisconnectedStatus(int32_t code, const char* text) noexcept {
    if (code == 0) return fireTrace(mail_events::kTraceInfo, "Disconnected.");
    StringBuffer message;
    message.appendString("Disconnected ");
    message.appendString(text);
    return fireError(kSmtpConnectionEvent, message.data());
}

int32_t SmtpClient::onStatus(const char* text, int32_t code) noexcept {
    // A failure is described by the error text, or by the code's own text when none is set yet.
    StringBuffer description;
    if (code == 0) {
        description.assignString("OK");
    } else if (*lastErrorText() != 0) {
        description.assignString(lastErrorText());
    } else {
        // winsockDescription may give nothing, so the text is "[code] " followed by its
        // description or a placeholder, e.g. "[10060] ...".
        const char* known = winsockDescription(code);
        description.appendString("[");
        description.appendInt(code);
        description.appendString("] ");
        description.appendString(known ? known : "(no description available)");
    }
    EventArg args[] = {EventArg::text(text), EventArg::integer(code), EventArg::text(description.data())};
    return raiseEvent(mail_events::kConnectionStatus, args, 3);
}

int32_t SmtpClient::onError(int32_t code, const char* text) noexcept { return fireError(code, text); }

int32_t SmtpClient::fireSslStatus(const char* text) noexcept {
    EventArg args[] = {EventArg::text(text)};
    return raiseEvent(mail_events::kSslStatus, args, 1);
}

// The certificate goes as raw bytes with its length; accept is handed to the event as a pointer so
// the handler's decision can be read back.
int32_t SmtpClient::fireSslServerAuthentication(const char* certificate, int32_t length, const char* subject,
                                                const char* issuer, const char* status,
                                                int32_t* accept) noexcept {
    EventArg args[] = {EventArg::bytes(certificate, length), EventArg::text(subject), EventArg::text(issuer),
                       EventArg::text(status), EventArg::flag(accept)};
    return raiseEvent(mail_events::kSslServerAuthentication, args, 5);
}

// --- Operations ------------------------------------------------------------------------------------------

int32_t SmtpClient::runOperation(int32_t code) noexcept {
    // The error is cleared first so a kBusy refusal reports only itself; while another operation
    // runs, only Interrupt may enter.
    clearError();
    if (busy_ != 0 && code != kInterrupt) {
        setErrorText(kBusyText);
        setLastErrorCode(kBusy);
        return kBusy;
    }
    // interruptFlag_ is reset so an earlier Interrupt does not cancel the operation that starts
    // now.
    startDeadline();
    interruptFlag_ = false;
    int32_t result = kOk;
    switch (code) {
        case kInterrupt:
            // The flag set here is checked by sendCommand, sendRaw, endData and sendMessageFile
            // between their steps.
            busy_ = 0;
            interruptFlag_ = true;
            interrupt();  // a wait under way ends with "Interrupted."
            break;
        case kConnect:
            result = connectAndAuthenticate();
            break;
        case kDisconnect:
            result = disconnect();
            break;
        case kSend:
            result = sendOperation();
            break;
        case kResetHeaders:
            busy_ = kResetHeaders;
            result = resetHeaders();
            break;
        case kFreeCommand:
            result = freeCommand();
            break;
        default:
            break;
    }
    // busy_ is cleared after every operation, whatever its result, so the next call is never
    // refused as busy.
    busy_ = 0;
    if (result == kInterrupted) {
        // An Interrupt says so; a timeout, a closed connection or a bounded reply keep their own text.
        if (interruptFlag_ || *lastErrorText() == 0) setErrorText("Interrupted.");
    }
    // Only a failure records a last error code.
    if (result != kOk) setLastErrorCode(result);
    return result;
}

// Closing first ends any wait under way, and the body text is dropped so an interrupted message is
// not kept for the next send.
int32_t SmtpClient::interruptSession() noexcept {
    close(0);
    message_.bodyText.clear();
    return runOperation(kInterrupt);
}

// Authentication runs whether or not a connection already existed, so Connect on a live session
// sends AUTH again.
int32_t SmtpClient::connectAndAuthenticate() noexcept {
    busy_ = kConnect;
    if (!isConnected()) {
        fireTrace(mail_events::kTraceInfo, "Connecting to mail server.");
        if (const int32_t code = connectionSequence(); code != kOk) return code;
    }
    return authenticate();
}

// Steps run in order: hello name, TLS mode, connect, greeting, hello, then STARTTLS and a second
// hello; the first failure returns its code.
int32_t SmtpClient::connectionSequence() noexcept {
    // Without a Hello name the local host name is used; gethostname gets one byte less than the
    // buffer and the last byte is forced to 0, so even a cut name is terminated. If gethostname
    // fails the name stays empty and EHLO goes without argument.
    if (helloName_.isEmpty()) {
        char name[100] = {};
        if (::gethostname(name, sizeof name - 1) == 0) {
            name[99] = 0;
            if (const int32_t code = helloName_.assignString(name); code != kOk) return code;
        }
    }
    // The SSL mode must be set before connectAndWait, since FromConnect negotiates as the
    // connection opens.
    const TlsStart start = tlsStartFor(sslStartMode_, remotePort());
    const bool starttls = start == TlsStart::StartTls;
    if (start != TlsStart::Unchanged) {
        if (const int32_t code = setSslMode(start == TlsStart::FromConnect); code != kOk) return code;
    }
    if (const int32_t code = connectAndWait(); code != kOk) return code;
    // A call without a command writes no command of its own and reads the server's greeting as a
    // reply.
    if (const int32_t code = sendCommand(nullptr, nullptr); code != kOk) return code;
    if (const int32_t code = hello(); code != kOk) return code;
    if (starttls) {
        if (const int32_t code = sendCommand("STARTTLS", nullptr); code != kOk) {
            // Only a refused STARTTLS closes the connection; a timeout or lost connection returns
            // as it is.
            if (code != kSmtpProtocolError) return code;
            // TLS was asked for: a server that will not secure the connection gets nothing on it, neither
            // credentials nor mail (anyone on the way could have struck STARTTLS from its reply). A relay
            // without TLS is configured without it.
            StringBuffer reason;
            // The refusal reply is copied so that it can stand in the error text, e.g. "(502
            // ...)".
            reason.copyFrom(lastReply_);
            close(0);
            setErrorTextParts("TLS is required and the server offers no STARTTLS (", reason.data(),
                              "); the connection was closed.", nullptr);
            return code;
        }
        if (const int32_t code = startTls(); code != kOk) return code;
        // The session state from before TLS no longer holds, so the server is greeted again over
        // the secured connection.
        return hello();
    }
    return kOk;
}

// On failure the negotiation's error text is saved across close and set again, so the caller sees
// why TLS failed.
int32_t SmtpClient::startTls() noexcept {
    const int32_t code = negotiateOnConnection();
    // The server expects TLS now: a connection without it never goes on in clear text.
    if (code != kOk && isConnected()) {
        StringBuffer kept;
        kept.copyFrom(lastErrorText_);
        close(0);
        setErrorText(kept.data());
    }
    return code;
}

// EHLO comes first when extendedHello_ is set; a refused EHLO on a connection still open falls
// back to HELO.
int32_t SmtpClient::hello() noexcept {
    if (extendedHello_) {
        const int32_t code = sendCommand("EHLO", helloName_.data());
        // A failure that ended the session (a reply past its bounds, a lost connection) keeps its reason: a
        // HELO on the closed connection would only replace it with "not connected".
        if (code == kOk || !isConnected()) return code;
    }
    return sendCommand("HELO", helloName_.data());
}

// TLS counts as asked when the mode requests it, or when the mode leaves things unchanged and the
// connection is already secured; it is missing unless secured and tlsState is kTlsEstablished.
// Mode 3 gives None, so it is never missing.
bool SmtpClient::tlsRequiredButMissing() const noexcept {
    const TlsStart start = tlsStartFor(sslStartMode_, remotePort());
    const bool asked = start == TlsStart::FromConnect || start == TlsStart::StartTls ||
                       (start == TlsStart::Unchanged && secured());
    return asked && !(secured() && tlsState() == kTlsEstablished);
}

// NTLM, PLAIN, GSSAPI and XOAUTH2 run whatever the credentials; LOGIN and CRAM-MD5 run only with
// both user and password set. Any other mechanism value means no authentication.
bool SmtpClient::authenticationRuns() const noexcept {
    const int32_t mechanism = authMechanism_;
    const bool credentials = !user_.isEmpty() && !password_.isEmpty();
    return mechanism == kNtlm || mechanism == kPlain || mechanism == kGssapi || mechanism == kXoauth2 ||
           ((mechanism == kLogin || mechanism == kCramMd5) && credentials);
}

int32_t SmtpClient::authenticate() noexcept {
    const int32_t mechanism = authMechanism_;
    const bool credentials = !user_.isEmpty() && !password_.isEmpty();
    // The check comes before any AUTH command, so no credential is written to a connection that
    // should be encrypted and is not.
    if (authenticationRuns() && tlsRequiredButMissing()) {
        setErrorText(
            "Authentication refused: SSLStartMode asks for TLS and the connection is not encrypted.");
        return kSmtpProtocolError;
    }
    StringBuffer response;
    int32_t code = kOk;
    switch (mechanism) {
        // LOGIN sends the user and then the password, each base64 encoded, as separate lines
        // answering the server's challenges.
        case kLogin:
            if (!credentials) return kOk;
            code = sendCommand("AUTH", "LOGIN");
            if (code == kOk) code = response.appendBase64(user_.data(), user_.length(), false, 0);
            if (code == kOk) code = sendCommand(response.data(), nullptr);
            // The buffer holding the encoded user is wiped and emptied before it is reused for the
            // password.
            response.wipe();
            response.clear();
            if (code == kOk) code = response.appendBase64(password_.data(), password_.length(), false, 0);
            if (code == kOk) code = sendCommand(response.data(), nullptr);
            break;
        case kCramMd5:
            if (!credentials) return kOk;
            // The challenge is the text after "334 " in the reply to AUTH CRAM-MD5.
            code = sendCommand("AUTH", "CRAM-MD5");
            if (code == kOk)
                code = cramMd5Response(afterFirstBlank(lastReply_.data()), user_.data(), password_.data(),
                                       response);
            if (code == kOk) code = sendCommand(response.data(), nullptr);
            break;
        case kPlain:
            // PLAIN carries its initial response in the AUTH command itself: "AUTH PLAIN "
            // followed by the encoded response.
            code = response.assignString("PLAIN ");
            if (code == kOk) {
                StringBuffer initial;
                code = saslPlain(user_.data(), password_.data(), authorizationIdentity_.data(), initial);
                if (code == kOk) code = response.appendBuffer(initial);
                initial.wipe();
            }
            if (code == kOk) code = sendCommand("AUTH", response.data());
            break;
        case kXoauth2:
            return authXoauth2();
        case kNtlm:
            return authNtlm();
        case kGssapi:
            return authGssapi();
        default:
            return kOk;
    }
    // Reached by LOGIN, CRAM-MD5 and PLAIN, whether they succeeded or not, so the encoded secret
    // never outlives the call.
    response.wipe();
    return code;
}

// A 334 reply to AUTH XOAUTH2 is a refusal carrying a base64 reason; any other reply is judged by
// sendCommand as usual.
int32_t SmtpClient::authXoauth2() noexcept {
    StringBuffer response, initial;
    int32_t code = response.assignString("XOAUTH2 ");
    if (code == kOk) code = saslXoauth2(user_.data(), authorizationIdentity_.data(), initial);
    if (code == kOk) code = response.appendBuffer(initial);
    initial.wipe();
    if (code == kOk) code = sendCommand("AUTH", response.data());
    response.wipe();
    if (code != kOk || !lastReply_.startsWith("334 ")) return code;
    // The server refused: its reason is base64 after "334 "; an empty line ends the exchange.
    StringBuffer reason;
    code = reason.assignString(lastReply_.data() + 4);
    if (code == kOk) code = reason.trim();
    if (code == kOk) code = reason.decodeBase64();
    if (code != kOk) return code;
    // sendAndWaitReply bypasses sendCommand, so the empty line is traced here by hand.
    fireTrace(mail_events::kTraceSent, "");
    // The 334 set afterChallenge_; it is reset because the empty line holds no credential to mask.
    afterChallenge_ = false;
    code = sendAndWaitReply("\r\n", 2);
    if (code == kOk) code = readReply(false);  // the server's closing reply; the reason is the 334's
    if (code != kOk) return code;
    setErrorTextParts("SMTP protocol error. Invalid SASL XOAUTH2 credentials. ", reason.data(), ".", nullptr);
    return kSmtpProtocolError;
}

// QUIT is sent only on a usable connection; an interrupted QUIT counts as success with its error
// cleared, and the connection is closed in every case. drainEvents runs even when nothing was
// connected.
int32_t SmtpClient::disconnect() noexcept {
    busy_ = kDisconnect;
    int32_t result = kOk;
    if (isConnected() || isConnecting()) {
        if (isUsable()) {
            result = sendCommand("QUIT", nullptr);
            if (result == kInterrupted) {
                result = kOk;
                clearError();
            } else if (result != kOk) {
                fireTrace(mail_events::kTraceInfo, "Forcing disconnection from mail server.");
            }
        }
        close(0);
    }
    drainEvents();
    return result;
}

// A connection opened here is closed after a successful send, while one already open stays open. A
// failed send returns before the disconnect, so a connection opened here stays open too.
int32_t SmtpClient::sendOperation() noexcept {
    refusedCommand_ = "";
    bool connectedHere = false;
    if (!isConnected()) {
        if (const int32_t code = connectAndAuthenticate(); code != kOk) return code;
        connectedHere = true;
    }
    busy_ = kSend;
    if (const int32_t code = sendMessage("MAIL"); code != kOk) return code;
    if (!connectedHere) return kOk;
    // busy_ is cleared first because runOperation refuses any operation but Interrupt while it is
    // set.
    busy_ = 0;
    return runOperation(kDisconnect);
}

int32_t SmtpClient::freeCommand() noexcept {
    if (!isConnected()) {
        if (const int32_t code = connectAndAuthenticate(); code != kOk) return code;
    }
    busy_ = kFreeCommand;
    // The free command goes out as it is and its reply is judged like any other.
    return sendCommand(command_.data(), nullptr);
}

// --- Commands --------------------------------------------------------------------------------------------

int32_t SmtpClient::sendCommand(const char* command, const char* argument, FileHandle* queue) noexcept {
    // An interrupt is seen before anything is written; the error is cleared so that any text set
    // later belongs to this command.
    if (interruptFlag_ || interruptFromAnyThreadDue()) return kInterrupted;
    clearError();
    // Without a command nothing of its own is written, but the reply is still read; the greeting
    // uses this.
    const bool hasCommand = command != nullptr && *command != 0;
    if (hasCommand) {
        int32_t code = commandLine_.assignString(command);
        if (code == kOk && argument != nullptr && *argument != 0) {
            code = commandLine_.appendString(" ");
            if (code == kOk) code = commandLine_.appendString(argument);
        }
        if (code != kOk) return code;
        if (holdsLineBreak(commandLine_)) {
            // A value that would end the line here and start a command of its own.
            commandLine_.clear();
            setErrorText("SMTP protocol error. Invalid character in command line.");
            return kSmtpProtocolError;
        }
        StringBuffer shown;
        // The trace shows the masked line; afterChallenge_ tells the masking whether this line
        // answers a credential challenge. If masking fails, nothing is traced.
        if (maskCredentialLine(commandLine_.data(), commandLine_.length(), afterChallenge_, shown) == kOk)
            fireTrace(mail_events::kTraceSent, shown.data());
        afterChallenge_ = false;
        // With a queue the line and its CR LF go to the file and no reply is read.
        if (queue != nullptr) {
            code = queue->write(commandLine_.data(), commandLine_.length());
            if (code == kOk) code = queue->write("\r\n", 2);
            return code;
        }
    }
    if (queue != nullptr) return kOk;
    const int32_t code = CommandClient::sendCommand(hasCommand ? commandLine_.data() : "", "", "\r\n");
    if (code != kOk) return code;
    return readReply();
}

// Reads reply lines until a final one: a line with '-' after its three-digit code, or one starting
// with '1', is followed by more. "250-SIZE" continues and "250 OK" ends. With judge, a final 2xx
// or 3xx succeeds and anything else becomes a protocol error quoting the reply.
int32_t SmtpClient::readReply(bool judge) noexcept {
    // One start time serves the whole reply, so a server trickling continuation lines cannot keep
    // it open past the Timeout.
    const uint64_t started = win32::GetTickCount64();
    for (int32_t lines = 1;; ++lines) {
        if (const int32_t code = lastReply_.copyFrom(reply()); code != kOk) return code;
        fireTrace(mail_events::kTraceReceived, lastReply_.data());
        // afterChallenge_ follows the last line read, so the next command line is masked when that
        // line was a credential challenge.
        afterChallenge_ = isCredentialChallenge(lastReply_.data(), lastReply_.length());
        const char first = lastReply_.charAt(0);
        if (lastReply_.charAt(3) == '-' || (first == '1')) {
            // Each line waits within the Timeout; the whole reply must end within it too.
            const char* overrun = nullptr;
            // Lines count from 1, so the 1000th continuation line closes the connection instead of
            // waiting for another.
            if (lines >= kMaxReplyLines)
                overrun = "The server's reply has more than 1000 lines; the connection was closed.";
            else if (timeoutMs_ != 0 && win32::GetTickCount64() - started > timeoutMs_)
                overrun =
                    "Timeout. The server's reply did not end within the Timeout; the connection was closed.";
            if (overrun != nullptr) {
                close(0);
                setErrorText(overrun);
                return kInterrupted;
            }
            if (const int32_t code = waitForReply(); code != kOk) return code;
            continue;
        }
        if (!judge || first == '2' || first == '3') return kOk;
        setErrorTextParts("SMTP protocol error. ", lastReply_.data(), ".", nullptr);
        return kSmtpProtocolError;
    }
}

// --- The mail transaction --------------------------------------------------------------------------------

int32_t SmtpClient::messageId(StringBuffer& out) noexcept {
    return formatMessageId(message_.messageId, message_.from.data(), identity_, out);
}

int32_t SmtpClient::writeHeaders() noexcept {
    return components::writeHeaders(message_, headers_, identity_, charsetMode(), codePage());
}

// One RCPT per recipient with an address, as "TO:<address>" plus its options. With a queue every
// written line counts as accepted, and refusedRecipients_ is neither cleared nor filled. Example:
// three recipients, one Cc refused with 550 while stopOnCcErrors is false, gives two accepted, one
// refused and kOk.
int32_t SmtpClient::sendRecipients(FileHandle* queue) noexcept {
    const RecipientList& list = message_.recipients;
    if (queue == nullptr) refusedRecipients_.clear();
    int32_t accepted = 0;
    int32_t refused = 0;
    for (int32_t i = 0; i < list.count(); ++i) {
        // An empty address is skipped, counting neither as accepted nor refused; a list holding
        // only empty ones ends with kNoRecipient.
        if (*list.address(i) == 0) continue;
        StringBuffer argument;
        int32_t code = argument.assignString("TO:<");
        if (code == kOk) code = argument.appendString(list.address(i));
        if (code == kOk) code = argument.appendString(">");
        if (code == kOk && *list.options(i) != 0) {
            code = argument.appendString(" ");
            if (code == kOk) code = argument.appendString(list.options(i));
        }
        if (code == kOk) code = sendCommand("RCPT", argument.data(), queue);
        if (code == kOk) {
            ++accepted;
            continue;
        }
        // A temporary refusal (a 4xx reply, such as a greylisting 450) is never forgiven: it ends the
        // transaction before DATA, so that the mail is tried again whole and no recipient gets it twice. A
        // permanent one (5xx, or an address that cannot be sent) may be.
        if (code == kSmtpProtocolError && lastReply_.charAt(0) != '4') {
            const int32_t type = list.type(i);
            const bool forgiven = (type == RecipientList::kTo && !message_.stopOnToErrors) ||
                                  (type == RecipientList::kCc && !message_.stopOnCcErrors) ||
                                  (type == RecipientList::kBcc && !message_.stopOnBccErrors);
            if (forgiven) {
                fireError(kSmtpProtocolError, lastErrorText());
                if (queue == nullptr) noteRefusal(list.address(i));
                ++refused;
                continue;
            }
        }
        return code;
    }
    if (accepted > 0) return kOk;
    // No DATA without a recipient: a server may answer it with 354 all the same (RFC 5321), and the mail
    // would go to no one while it counts as sent.
    if (refused == 0) {
        setErrorText("Please specify a recipient (To).");
        return kNoRecipient;
    }
    setErrorText("SMTP protocol error. The server accepted none of the recipients.");
    return kSmtpProtocolError;
}

// Entries read "address (error text)", joined by ", ".
void SmtpClient::noteRefusal(const char* address) noexcept {
    // Best effort: a recipient that does not fit in memory is left out of the list, not the send.
    StringBuffer entry;
    if (entry.assignString(refusedRecipients_.isEmpty() ? "" : ", ") == kOk &&
        entry.appendString(address) == kOk && entry.appendString(" (") == kOk &&
        entry.appendString(lastErrorText()) == kOk && entry.appendString(")") == kOk)
        refusedRecipients_.appendBuffer(entry);
}

// A length of zero or less writes nothing; a queue takes the bytes at once, while the connection
// gathers them.
int32_t SmtpClient::sendRaw(const char* data, int32_t length, FileHandle* queue) noexcept {
    if (length <= 0) return kOk;
    if (queue != nullptr) return queue->write(data, length);
    if (interruptFlag_) return kInterrupted;
    // The data phase goes out in large writes: small ones would each wait for the server's delayed
    // acknowledgement of the one before.
    if (const int32_t code = dataPending_.append(data, length); code != kOk) return code;
    // With 8192-byte body slices, the eighth one brings the pending data to 65536 bytes and
    // triggers a write.
    return dataPending_.length() >= kDataWrite ? flushData() : kOk;
}

// Pending data is cleared even when the write fails, so it is never sent twice.
int32_t SmtpClient::flushData() noexcept {
    if (dataPending_.isEmpty()) return kOk;
    const int32_t code = sendBytes(dataPending_.data(), dataPending_.length(), true, false);
    dataPending_.clear();
    return code;
}

// A CR LF is always written first, so the "." starts a line of its own whatever the data ended
// with.
int32_t SmtpClient::endData(FileHandle* queue) noexcept {
    if (const int32_t code = sendRaw("\r\n", 2, queue); code != kOk) return code;
    if (queue != nullptr) return sendCommand(".", nullptr, queue);
    if (interruptFlag_) return kInterrupted;
    // The final "." travels in the same write as the end of the data.
    clearError();
    fireTrace(mail_events::kTraceSent, ".");
    afterChallenge_ = false;
    // sendAndWaitReply bypasses sendCommand, so the trace and afterChallenge_ were set by hand
    // above.
    int32_t code = dataPending_.appendString(".\r\n");
    if (code == kOk) code = sendAndWaitReply(dataPending_.data(), dataPending_.length());
    dataPending_.clear();
    return code == kOk ? readReply() : code;
}

// Sender and a To recipient (unless allowEmptyTo) are checked before anything is sent; verb is the
// command that opens the envelope.
int32_t SmtpClient::sendMessage(const char* verb, FileHandle* queue) noexcept {
    sendingData_ = false;
    refusedCommand_ = "";
    clearError();
    MailMessage& m = message_;
    if (m.from.isEmpty()) {
        setErrorText("Please specify a sender (From).");
        return kNoSender;
    }
    if (!m.allowEmptyTo && !m.recipients.hasType(RecipientList::kTo)) {
        setErrorText("Please specify a recipient (To).");
        return kNoRecipient;
    }
    // The message file opens before any command, so a missing file leaves the session as it was.
    int64_t fileSize = 0;
    FileHandle file;
    if (!m.messageFile.isEmpty()) {
        // A size below zero counts as a file that cannot be opened.
        if (file.openRead(m.messageFile.data()) != kOk || (fileSize = file.size()) < 0) {
            setErrorText("Can't open file for reading.");
            return kCannotOpenFile;
        }
    }
    dataPending_.clear();
    bool inData = false;
    // Every exit after this point goes through fail, which clears the pending data and, on a live
    // connection, closes it when the failure came after DATA was accepted.
    auto fail = [this, &inData, queue](int32_t code) {
        sendingData_ = false;
        dataPending_.clear();
        // Once the server takes message text, whatever came next on this connection would become part of
        // the message: a transaction that cannot end with its "." line ends with the connection.
        if (code != kOk && inData && queue == nullptr) close(0);
        return code;
    };
    // The command whose refusal ends the transaction (RefusedCommand).
    const auto refusedAt = [this](int32_t code, const char* command) {
        if (code == kSmtpProtocolError) refusedCommand_ = command;
        return code;
    };
    // RSET runs only on a live connection, so any earlier transaction on it is cleared before
    // MAIL.
    if (queue == nullptr)
        if (const int32_t code = refusedAt(sendCommand("RSET", nullptr), "RSET"); code != kOk)
            return fail(code);

    // The envelope sender.
    StringBuffer from, argument;
    int32_t code = from.copyFrom(m.from);
    if (code == kOk && from.startsWith("<")) code = from.removeFront(1);
    if (code == kOk && from.endsWith(">")) code = from.chop();
    // A From starting with '\x07' after stripping is sent without that character and without added
    // brackets.
    if (code == kOk && from.charAt(0) == '\x07') {
        code = argument.assignString("FROM: ");
        if (code == kOk) code = argument.append(from.data() + 1, from.length() - 1);
    } else if (code == kOk) {
        StringBuffer address;
        if (!m.returnPath.isEmpty()) {
            code = address.copyFrom(m.returnPath);
        } else {
            const int32_t open = from.indexOfChar('<', 0);
            if (open < 0) {
                code = address.copyFrom(from);
            } else {
                const int32_t close = from.indexOfChar('>', open + 1);
                code = address.assign(from.data() + open + 1, (close < 0 ? from.length() : close) - open - 1);
            }
        }
        if (code == kOk) code = argument.assignString("FROM: <");
        if (code == kOk) code = argument.appendBuffer(address);
        if (code == kOk) code = argument.appendString(">");
    }
    if (code == kOk) code = refusedAt(sendCommand(verb, argument.data(), queue), "MAIL");
    if (code == kOk) code = refusedAt(sendRecipients(queue), "RCPT");
    if (code == kOk) code = refusedAt(sendCommand("DATA", nullptr, queue), "DATA");
    // inData holds from the accepted DATA on, so a later failure closes the connection rather than
    // leave the server reading message text.
    inData = code == kOk;
    if (code == kOk) code = writeHeaders();
    if (m.messageDate.startsWith("*")) m.messageDate.setLength(1);
    if (code == kOk) code = sendRaw(m.headerText.data(), m.headerText.length(), queue);
    if (code != kOk) return fail(code);

    // The body text and the message file.
    transferTotal_ = fileSize;
    sendingData_ = true;
    int64_t sent = 0;
    if (!m.bodyText.isEmpty()) {
        if (queue == nullptr) fireTransfer(mail_events::kStartTransfer);
        code = sendRaw(m.leadText.data(), m.leadText.length(), queue);
        if (code != kOk) return fail(code);
        sent = m.leadText.length();
        transferTotal_ += m.leadText.length() + m.bodyText.length();
        if (transferTotal_ == 0) transferTotal_ = 1;
        for (int32_t offset = 0; offset < m.bodyText.length(); offset += kBodyBlock) {
            const int32_t n = std::min(kBodyBlock, m.bodyText.length() - offset);
            if ((code = sendRaw(m.bodyText.data() + offset, n, queue)) != kOk) return fail(code);
            sent += n;
            if (queue == nullptr)
                fireTransfer(mail_events::kTransfer, &sent, int32_t(sent * 100 / transferTotal_));
        }
        if (queue == nullptr) fireTransfer(mail_events::kEndTransfer);
    }
    // Covers a message without body text, where only the file size was counted.
    if (transferTotal_ == 0) transferTotal_ = 1;
    if (file.isOpen()) {
        if (queue == nullptr) fireTransfer(mail_events::kStartTransfer);
        // The file's progress is counted after the lead and body text, so the percentage continues
        // from where the body left it.
        if ((code = sendMessageFile(file, fileSize, queue, m.leadText.length() + m.bodyText.length())) != kOk)
            return fail(code);
        if (queue == nullptr) fireTransfer(mail_events::kEndTransfer);
    }
    sendingData_ = false;
    // The "." result is recorded under RefusedCommand "." and passes through fail, which closes a
    // live connection when the end of data failed.
    return fail(refusedAt(endData(queue), "."));
}

// The whole file is read in blocks and each block goes through the same encoder before sendRaw; an
// interrupt is seen after each block is sent.
int32_t SmtpClient::sendMessageFile(FileHandle& file, int64_t size, FileHandle* queue,
                                    int64_t before) noexcept {
    DataPhaseEncoder encoder;
    StringBuffer block, encoded;
    // The buffer is sized once; each read takes a full block or the remainder, so 40000 bytes read
    // as 16384, 16384 and 7232.
    if (const int32_t code = block.setLength(kFileBlock); code != kOk) return code;
    int64_t done = 0;
    while (done < size) {
        const int32_t n = int32_t(std::min<int64_t>(kFileBlock, size - done));
        if (file.read(block.data(), n) != kOk) {
            setErrorText("Can't read from file.");
            return kCannotOpenFile;
        }
        encoded.clear();
        if (const int32_t code = encoder.encode(block.data(), n, encoded); code != kOk) return code;
        if (const int32_t code = sendRaw(encoded.data(), encoded.length(), queue); code != kOk) return code;
        done += n;
        if (queue == nullptr && sendingData_) {
            int64_t total = done + before;
            fireTransfer(mail_events::kTransfer, &total, int32_t(total * 100 / transferTotal_));
        }
        if (interruptFlag_) return kInterrupted;
    }
    return kOk;
}

// --- Config ----------------------------------------------------------------------------------------------

int32_t SmtpClient::configure(const ConfigRequest& r, const char** answer) noexcept {
    MailMessage& m = message_;
    if (r.nameIs("KeepQueue")) return boolSetting(r, keepQueue_, answer);
    if (r.nameIs("AllowEmptyTo")) return boolSetting(r, m.allowEmptyTo, answer);
    if (r.nameIs("AuthorizationIdentity")) {
        if (r.query) return answerString(authorizationIdentity_.data(), answer);
        return setAuthorizationIdentity(r.value.data());
    }
    if (r.nameIs("MaxHeaderLength")) return intSetting(r, m.maxHeaderLength, answer);
    if (r.nameIs("Hello")) {
        if (r.query) return answerString(helloName_.data(), answer);
        return helloName_.copyFrom(r.value);
    }
    if (r.nameIs("ReturnPath")) {
        if (r.query) return answerString(m.returnPath.data(), answer);
        return m.returnPath.copyFrom(r.value);
    }
    if (r.nameIs("OtherHeaders")) {
        if (r.query) return answerString(m.otherHeaders.data(), answer);
        return m.otherHeaders.copyFrom(r.value);
    }
    if (r.nameIs("Charset")) {
        if (r.query) return answerString(m.charset.data(), answer);
        return m.charset.copyFrom(r.value);
    }
    if (r.nameIs("StopOnBCCErrors")) return boolSetting(r, m.stopOnBccErrors, answer);
    if (r.nameIs("StopOnCcErrors")) return boolSetting(r, m.stopOnCcErrors, answer);
    if (r.nameIs("StopOnToErrors")) return boolSetting(r, m.stopOnToErrors, answer);
    if (r.nameIs("RefusedRecipients") && r.query) return answerString(refusedRecipients_.data(), answer);
    if (r.nameIs("RefusedCommand") && r.query) return answerString(refusedCommand_, answer);
    // CharsetMode and everything else go on down the chain (ComponentBase keeps CharsetMode).
    return CommandClient::configure(r, answer);
}

}  // namespace dorvane::components
