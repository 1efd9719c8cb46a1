// The component-level state of the mail core and the component's Send, Interrupt and ResetHeaders.
#include "components/mail/mail_component_core.h"

#include <cstring>

#include "components/mail/header_words.h"
#include "components/runtime/config_request.h"
#include "components/runtime/crypt32_binding.h"
#include "components/runtime/result_codes.h"
#include "components/security/cert_files.h"

namespace dorvane::components {
namespace {

constexpr int32_t kDefaultTimeout = 60;
constexpr int32_t kDefaultMailPort = 25;
constexpr int32_t kSendBufferSize = 262144;

}  // namespace

MailComponentCore::~MailComponentCore() { releaseAcceptedServerCert(); }

int32_t MailComponentCore::initialiseComponent() noexcept {
    if (!initialize()) return kOutOfMemory;
    setTimeout(kDefaultTimeout);
    setMailPort(kDefaultMailPort);
    setOutBufferSize(kSendBufferSize);
    clearError();
    return kOk;
}

// --- Methods ----------------------------------------------------------------------------------------------

int32_t MailComponentCore::send(bool sendForm) noexcept {
    if (!sendForm) {
        // Interrupt. Inside a running send its own final step clears the send and built flags once the
        // interrupted operation has returned; clearing them here would let a second send start over the
        // first one's message file.
        if (sending_ || queueing_) {
            interruptedSend_ = true;
        } else {
            cleanUpHtmlMessage();
        }
        return interruptSession();
    }
    clearError();
    // Refused before anything is touched: the clean-up of a refused send would interrupt the running
    // operation and reset the message of a running queue.
    if (sending_ || queueing_ || busyOperation() != 0) {
        setErrorText(kBusyText);
        setLastErrorCode(kBusy);
        return kBusy;
    }
    sending_ = true;
    interruptedSend_ = false;
    const int32_t savedCharsetMode = charsetMode_;
    int32_t rc = prepareMessage(false);
    if (rc == kOk) rc = runOperation(kSend);
    return endMessageRun(rc, savedCharsetMode, true);
}

int32_t MailComponentCore::prepareMessage(bool imagesToo) noexcept {
    if (const int32_t rc = message().otherHeaders.copyFrom(otherHeaders_); rc != kOk) return rc;
    if (needsMimeMessage() || (imagesToo && imageCount() > 0)) return buildHtmlMessage();
    const StringBuffer& text = messageTextBuffer();
    return message().setBodyText(text.data(), text.length(), charsetMode_);
}

int32_t MailComponentCore::resetMessageHeaders() noexcept {
    clearError();
    otherHeaders_.clear();
    if (!built()) setAttachmentCount(0);  // refused while built: the attachments stay, silently
    clearError();
    return runOperation(kResetHeaders);
}

int32_t MailComponentCore::queue(const char* folder) noexcept {
    clearError();
    queuePath_.clear();
    if (sending_ || queueing_ || busyOperation() != 0) {
        // The message of the running send or queue is the one this would rebuild.
        setErrorText(kBusyText);
        setLastErrorCode(kBusy);
        return kBusy;
    }
    queueing_ = true;
    interruptedSend_ = false;
    const int32_t savedCharsetMode = charsetMode_;
    int32_t rc = prepareMessage(true);
    if (rc == kOk) rc = queueMessage(folder, queuePath_);
    return endMessageRun(rc, savedCharsetMode, false);
}

int32_t MailComponentCore::endMessageRun(int32_t rc, int32_t savedCharsetMode,
                                         bool closeConnection) noexcept {
    if (rc != kOk && interruptedSend_) {
        // Whatever the closed connection made the running step answer (a queue's writer stops at the
        // Interrupt and leaves no file), the run ended by Interrupt.
        rc = kInterrupted;
        clearError();
        setErrorText("Interrupted.");
    }

    // Always afterwards; the run's error text and code survive the clean-up.
    StringBuffer keptText;
    const bool textKept = keptText.copyFrom(lastErrorText_) == kOk;
    charsetMode_ = savedCharsetMode;
    sending_ = false;
    queueing_ = false;
    cleanUpHtmlMessage();  // the file, the extra headers, the built flag, the body and the HTML builders
    builder().build(MimeBuilder::kReset);
    if (closeConnection) {
        runOperation(kInterrupt);
        clearError();
    }
    if (textKept) setErrorText(keptText.data());
    setLastErrorCode(rc);
    return rc;
}

// --- Config -----------------------------------------------------------------------------------------------

int32_t MailComponentCore::configure(const ConfigRequest& r, const char** answer) noexcept {
    if (r.nameIs("ParseSSLServerCert")) return TlsClient::configure(r, answer);  // the TLS client's key
    return HtmlMailer::configure(r, answer);
}

// --- Properties -------------------------------------------------------------------------------------------

int32_t MailComponentCore::setFrom(const char* text, int32_t n) noexcept {
    return encodeAddressHeader(message().from, text, n, message().maxHeaderLength, charsetMode_, "");
}

int32_t MailComponentCore::setReplyTo(const char* text, int32_t n) noexcept {
    return encodeAddressHeader(message().replyTo, text, n, message().maxHeaderLength, charsetMode_, "");
}

int32_t MailComponentCore::setSubject(const char* text, int32_t n) noexcept {
    return encodeSubjectHeader(message().subject, text, n, message().maxHeaderLength, charsetMode_, "");
}

int32_t MailComponentCore::setMessageDate(const char* text, int32_t n) noexcept {
    return encodeHeaderText(message().messageDate, text, n, message().maxHeaderLength, nullptr);
}

int32_t MailComponentCore::setOtherHeaders(const char* text) noexcept {
    if (const int32_t rc = otherHeaders_.assignString(text); rc != kOk) return rc;
    if (otherHeaders_.isEmpty() || otherHeaders_.endsWith("\r\n")) return kOk;
    return otherHeaders_.appendString("\r\n");
}

int32_t MailComponentCore::setAcceptServerCert(const void* data, int32_t n) noexcept {
    releaseAcceptedServerCert();
    setAcceptedServerCertificate(nullptr, 0);
    if (const int32_t rc = loadPemCertificate(*this, acceptedServerCert_, data, data ? n : 0, false);
        rc != kOk)
        return rc;
    if (!acceptedServerCert_) return kOk;
    return setAcceptedServerCertificate(acceptedServerCert_->pbCertEncoded,
                                        int32_t(acceptedServerCert_->cbCertEncoded));
}

void MailComponentCore::releaseAcceptedServerCert() noexcept {
    if (acceptedServerCert_)
        callBoundFunction<Crypt32Fn::CertFreeCertificateContext>(module(), acceptedServerCert_);
    acceptedServerCert_ = nullptr;
}

}  // namespace dorvane::components
