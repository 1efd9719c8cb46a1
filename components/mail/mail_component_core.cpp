// The component-level state of the mail core and the component's Send, Interrupt and ResetHeaders.
#include "components/mail/mail_component_core.h"

#include <cstring>
#include <new>

#include "components/mail/header_words.h"
#include "components/mail/mail_events.h"
#include "components/runtime/config_request.h"
#include "components/runtime/crypt32_binding.h"
#include "components/runtime/result_codes.h"
#include "components/runtime/text_codec.h"
#include "components/security/cert_files.h"

namespace dorvane::components {
namespace {

constexpr const char* kBusyText = "Busy performing current action.";
constexpr const char* kNotAvailableText = "This functionality is not currently available.";
constexpr int32_t kDefaultTimeout = 60;
constexpr int32_t kDefaultMailPort = 25;
constexpr int32_t kSendBufferSize = 262144;

// Hex digit pairs into bytes; a pair that is not two digits gives 0xFF, as "AttachmentText" reads them.
int32_t bytesFromHex(StringBuffer& out, const StringBuffer& hex) noexcept {
    out.clear();
    for (int32_t i = 0; i < hex.length(); i += 2) {
        const int high = hexDigitValue(hex.charAt(i));
        const int low = i + 1 < hex.length() ? hexDigitValue(hex.charAt(i + 1)) : -1;
        const char byte = static_cast<char>(high < 0 || low < 0 ? 0xFF : high * 16 + low);
        if (out.append(&byte, 1) != kOk) return kOutOfMemory;
    }
    return kOk;
}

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

// --- Methods
// -------------------------------------------------------------------------------------------------

int32_t MailComponentCore::send(bool sendForm) noexcept {
    if (!sendForm) {
        // Interrupt. Inside a running send its own final step clears the send and built flags once the
        // interrupted operation has returned; clearing them here would let a second send start over the
        // first one's message file.
        if (sending_) {
            interruptedSend_ = true;
        } else {
            cleanUpMessage();
        }
        return interruptSession();
    }
    clearError();
    if (sending_) {
        setErrorText(kBusyText);
        setLastErrorCode(kBusy);
        return kBusy;
    }
    sending_ = true;
    interruptedSend_ = false;
    const int32_t savedCharsetMode = charsetMode_;
    int32_t rc = message().otherHeaders.copyFrom(otherHeaders_);
    if (rc == kOk) {
        if (!messageHtml_.isEmpty() || attachmentCount() > 0) {
            rc = buildMimeMessage();
        } else {
            rc = message().setBodyText(messageText_.data(), messageText_.length(), charsetMode_);
        }
    }
    if (rc == kOk) rc = runOperation(kSend);
    if (rc != kOk && interruptedSend_) {
        // Whatever the closed connection made the running step answer, the send ended by Interrupt.
        rc = kInterrupted;
        clearError();
        setErrorText("Interrupted.");
    }

    // Always afterwards; the send's error text and code survive the clean-up.
    StringBuffer keptText;
    const bool textKept = keptText.copyFrom(lastErrorText_) == kOk;
    cleanUpMessage();
    charsetMode_ = savedCharsetMode;
    sending_ = false;
    builder().build(5);
    message().bodyText.clear();
    runOperation(kInterrupt);
    clearError();
    if (textKept) setErrorText(keptText.data());
    setLastErrorCode(rc);
    return rc;
}

int32_t MailComponentCore::buildMimeMessage() noexcept {
    if (!messageHtml_.isEmpty()) {
        // HTML bodies are built by the HTML mailer, which this build does not have yet.
        setErrorText(kNotAvailableText);
        return kNotAvailable;
    }
    return buildPlainMessage(messageText_.data(), messageText_.length(), nullptr);
}

int32_t MailComponentCore::resetMessageHeaders() noexcept {
    clearError();
    otherHeaders_.clear();
    if (!built()) setAttachmentCount(0);  // refused while built: the attachments stay, silently
    clearError();
    return runOperation(kResetHeaders);
}

int32_t MailComponentCore::queueFilesNotAvailable() noexcept {
    clearError();
    setErrorText(kNotAvailableText);
    return kNotAvailable;
}

// --- Config
// ----------------------------------------------------------------------------------------------------

int32_t MailComponentCore::configure(const ConfigRequest& r, const char** answer) noexcept {
    if (r.nameIs("ImageData")) {
        if (r.index < 0 || r.index >= imageCount()) return 169;
        Image& image = images_[size_t(r.index)];
        if (r.query) {
            StringBuffer hex;
            if (hex.appendHexBytes(image.data.data(), image.data.length()) != kOk) return kOutOfMemory;
            return answerString(hex.data(), answer);
        }
        if (const int32_t rc = bytesFromHex(image.data, r.value); rc != kOk) return rc;
        image.hasData = true;
        return kOk;
    }
    if (r.nameIs("ParseSSLServerCert")) return boolSetting(r, parseSslServerCert_, answer);
    return MailAttachments::configure(r, answer);
}

// --- Properties
// --------------------------------------------------------------------------------------------------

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

int32_t MailComponentCore::setMessageText(const char* text, int32_t n) noexcept {
    if (built() && text && n > 0) {
        setErrorText(kBusyText);
        return kBusy;
    }
    return messageText_.assign(text, text ? n : 0);
}

int32_t MailComponentCore::setMessageHtml(const char* text, int32_t n) noexcept {
    return messageHtml_.assign(text, text ? n : 0);
}

int32_t MailComponentCore::setHtmlFile(const char* path) noexcept { return htmlFile_.assignString(path); }

int32_t MailComponentCore::setImageCount(int32_t n) noexcept {
    if (n > kMaxImages) return kOutOfMemory;
    try {
        images_.resize(size_t(n < 0 ? 0 : n));
    } catch (const std::bad_alloc&) {
        return kOutOfMemory;
    }
    return kOk;
}

int32_t MailComponentCore::checkImageIndex(int32_t i) noexcept {
    if (i >= 0 && i < imageCount()) return kOk;
    setErrorText(imageCount() == 0 ? "No images available." : "Invalid image index.");
    return kIndexOutOfRange;
}

int32_t MailComponentCore::setAcceptServerCert(const void* data, int32_t n) noexcept {
    releaseAcceptedServerCert();
    return loadPemCertificate(*this, acceptedServerCert_, data, data ? n : 0, false);
}

void MailComponentCore::releaseAcceptedServerCert() noexcept {
    if (acceptedServerCert_)
        callBoundFunction<Crypt32Fn::CertFreeCertificateContext>(module(), acceptedServerCert_);
    acceptedServerCert_ = nullptr;
}

int32_t MailComponentCore::fireSslServerAuthentication(const void* certificate, int32_t n,
                                                       const char* subject, const char* issuer,
                                                       const char* status, int32_t* accept) noexcept {
    EventArg args[5] = {EventArg::bytes(certificate, n), EventArg::text(subject), EventArg::text(issuer),
                        EventArg::text(status), EventArg::flag(accept)};
    return raiseEvent(mail_events::kSslServerAuthentication, args, 5);
}

int32_t MailComponentCore::fireSslStatus(const char* message) noexcept {
    EventArg args[1] = {EventArg::text(message)};
    return raiseEvent(mail_events::kSslStatus, args, 1);
}

}  // namespace dorvane::components
