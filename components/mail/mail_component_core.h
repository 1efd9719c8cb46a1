#pragma once
// The core of an HTMLMailerS object: the mail core (SMTP client, attachment level) plus what only the
// exported component holds: the OtherHeaders property (the user's extra header lines, handed to the SMTP
// level at every send), the send flag, the TLS certificate settings and the send of the component.
//
// send(true) runs the component's Send: 166 while a send runs (also from inside one of its events), else the
// message is built (MIME when there is HTML or an attachment, else the plain body with the extra headers),
// sent by operation 3 and, whatever happened, the message file is deleted, the builders reset, the built
// flag cleared, the body emptied and operation 0 run, keeping the error of the send. send(false) is
// Interrupt: it closes the connection at once and may be called from an event of a running send, which then
// ends with 301. resetMessageHeaders is ResetHeaders. Methods 8 and 9 (queue files) answer 306 through
// queueFilesNotAvailable until queue files exist.
//
// One object belongs to one thread; events fire on it inside the waits. Never throws.

#include <cstdint>
#include <vector>

#include "components/mail/mail_attachments.h"
#include "components/runtime/string_buffer.h"
#include "platform/win32/crypt.h"

namespace dorvane::components {

class MailComponentCore : public MailAttachments {
  public:
    static constexpr int32_t kMaxImages = 256;
    static constexpr int32_t kCantOpenHtmlFile = 302;

    MailComponentCore() noexcept = default;
    ~MailComponentCore() override;

    // The SMTP client's initialisation, then the defaults of a new object (Timeout 60, MailPort 25, send
    // buffer 262144, certificate store "MY"). 0 or 200.
    int32_t initialiseComponent() noexcept;

    // --- Methods -----------------------------------------------------------------------------------------
    int32_t send(bool sendForm) noexcept;
    int32_t resetMessageHeaders() noexcept;
    int32_t queueFilesNotAvailable() noexcept;
    bool sending() const noexcept { return sending_; }

    // "ImageData"[i] (HTML mailer level) and "ParseSSLServerCert" (TLS client level) before the chain of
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

    // --- The message bodies -------------------------------------------------------------------------------
    // 166 for a non-empty text while the message is built.
    int32_t setMessageText(const char* text, int32_t n) noexcept;
    const char* messageText() const noexcept { return messageText_.data(); }
    int32_t setMessageHtml(const char* text, int32_t n) noexcept;
    const char* messageHtml() const noexcept { return messageHtml_.data(); }
    int32_t setHtmlFile(const char* path) noexcept;
    const char* htmlFile() const noexcept { return htmlFile_.data(); }
    bool parseHtml() const noexcept { return parseHtml_; }
    void setParseHtml(bool on) noexcept { parseHtml_ = on; }

    // --- Images: at most 256 -------------------------------------------------------------------------------
    int32_t imageCount() const noexcept { return int32_t(images_.size()); }
    int32_t setImageCount(int32_t n) noexcept;  // 200 above 256
    // 0 for a valid index, else 432 with "No images available." or "Invalid image index." as the error text.
    int32_t checkImageIndex(int32_t i) noexcept;
    const char* imageFile(int32_t i) const noexcept { return images_[size_t(i)].file.data(); }
    const char* imageId(int32_t i) const noexcept { return images_[size_t(i)].id.data(); }
    const char* imageType(int32_t i) const noexcept { return images_[size_t(i)].type.data(); }
    int32_t setImageFile(int32_t i, const char* t) noexcept {
        return images_[size_t(i)].file.assignString(t);
    }
    int32_t setImageId(int32_t i, const char* t) noexcept { return images_[size_t(i)].id.assignString(t); }
    int32_t setImageType(int32_t i, const char* t) noexcept {
        return images_[size_t(i)].type.assignString(t);
    }

    // --- TLS certificates: stored here, used by the TLS client channel
    // --------------------------------------- SSLAcceptServerCert: a server certificate with exactly these
    // encoded bytes (PEM or DER as given) is accepted without further checks; read back as base64 of the
    // certificate.
    int32_t setAcceptServerCert(const void* data, int32_t n) noexcept;
    win32::PCCERT_CONTEXT acceptedServerCertificate() const noexcept { return acceptedServerCert_; }
    // SSLServerCert: the encoded certificate of the last handshake (the TLS channel fills it).
    StringBuffer& serverCertificate() noexcept { return serverCertificate_; }
    bool parseSslServerCert() const noexcept { return parseSslServerCert_; }
    // The TLS events as the host receives them: SSLServerAuthentication with the certificate's bytes and
    // Accept by reference (what the host leaves in it comes back in *accept), and SSLStatus.
    int32_t fireSslServerAuthentication(const void* certificate, int32_t n, const char* subject,
                                        const char* issuer, const char* status, int32_t* accept) noexcept;
    int32_t fireSslStatus(const char* message) noexcept;

  private:
    struct Image {
        StringBuffer file;
        StringBuffer id;
        StringBuffer type;
        StringBuffer data;
        bool hasData = false;
    };

    int32_t buildMimeMessage() noexcept;
    void releaseAcceptedServerCert() noexcept;

    StringBuffer otherHeaders_;
    StringBuffer messageText_;
    StringBuffer messageHtml_;
    StringBuffer htmlFile_;
    bool parseHtml_ = true;
    std::vector<Image> images_;
    bool sending_ = false;
    bool interruptedSend_ = false;  // Interrupt ran inside the running send
    win32::PCCERT_CONTEXT acceptedServerCert_ = nullptr;
    StringBuffer serverCertificate_;
    bool parseSslServerCert_ = false;
};

}  // namespace dorvane::components
