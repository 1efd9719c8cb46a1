// The HTMLMailerS properties: Get, Set and CheckIndex over the mail core.
#include <cstring>

#include "components/mail/html_mailer_object.h"
#include "components/runtime/result_codes.h"
#include "components/security/cert_files.h"
#include "components/security/cert_store.h"

namespace dorvane::components {
namespace {

// Set as the error text when an attachment index fails checkListIndex.
constexpr const char* kAttachmentIndexText = "Invalid attachment index (out of range).";
// CheckIndex answers with this code, while Get and Set answer a bad index with kIndexOutOfRange.
constexpr int32_t kIndexErrorForCheckIndex = 280;

// The list tests rely on the numbering staying contiguous: attachments 2 and 3, images 20 to 22,
// recipients 32 to 35. The count properties (1, 19, 31) are not lists.
bool isAttachmentList(int32_t id) {
    return id == HtmlMailerNumbers::kAttachmentFile || id == HtmlMailerNumbers::kAttachmentName;
}
bool isImageList(int32_t id) {
    return id >= HtmlMailerNumbers::kImageFile && id <= HtmlMailerNumbers::kImageType;
}
bool isRecipientList(int32_t id) {
    return id >= HtmlMailerNumbers::kRecipientAddress && id <= HtmlMailerNumbers::kRecipientType;
}

// A null text counts as length 0 instead of being passed to strlen.
int32_t textLength(const char* text) { return text ? int32_t(std::strlen(text)) : 0; }

// MessageDate and MessageId read without the leading "*" of a generated value.
const char* withoutStar(const char* text) { return text[0] == '*' && text[1] != 0 ? text + 1 : text; }

}  // namespace

// Error text differs by list. Attachments set kAttachmentIndexText, and images leave whatever text
// checkImageIndex set ("No images available." or "Invalid image index."). Recipients set none. Ids
// outside the three lists always pass.
int32_t HtmlMailerObject::checkListIndex(int32_t id, int32_t index) noexcept {
    if (isAttachmentList(id)) {
        if (index >= 0 && index < core_.attachmentCount()) return kOk;
        core_.setErrorText(kAttachmentIndexText);
        return kIndexOutOfRange;
    }
    // The core's 169 is turned into kIndexOutOfRange, while its error text stays. Example: with 0
    // images, index 0 fails with "No images available.".
    if (isImageList(id)) return core_.checkImageIndex(index) == kOk ? kOk : kIndexOutOfRange;
    if (isRecipientList(id)) {
        return index >= 0 && index < core_.message().recipients.count() ? kOk : kIndexOutOfRange;
    }
    return kOk;
}

int32_t HtmlMailerObject::checkPropertyIndex(int32_t id, int32_t index) noexcept {
    // Only the answer: the error state stays as it was.
    if (!isAttachmentList(id) && !isImageList(id) && !isRecipientList(id)) return kOk;
    // The counts are read directly rather than through checkListIndex, which would write error
    // text. Example: with 2 recipients, index 2 answers 280.
    const int32_t count = isAttachmentList(id) ? core_.attachmentCount()
                          : isImageList(id)    ? core_.imageCount()
                                               : core_.message().recipients.count();
    return index >= 0 && index < count ? kOk : kIndexErrorForCheckIndex;
}

int32_t HtmlMailerObject::getProperty(int32_t id, int32_t index, PropertyValue& out) noexcept {
    MailMessage& m = core_.message();
    CertSelection& selection = *core_.certSelection();
    // The client's tunnel record is made when a proxy property is first read.
    const Firewall* firewall = nullptr;
    // The proxy record is fetched only for ids 10 to 15. If it cannot be made, the read fails with
    // kOutOfMemory before any index check.
    if (id >= kFirewallAutoDetect && id <= kFirewallUser) {
        firewall = core_.firewall();
        if (!firewall) return kOutOfMemory;
    }
    // Text answers carry no length; the reader takes the NUL-terminated text.
    const auto text = [&out](const char* t) {
        out.kind = PropertyValue::Kind::Text;
        out.data = t;
        return kOk;
    };
    // Byte answers carry an explicit length, used for the certificate store name and the server
    // certificate, whose contents need not end at a NUL.
    const auto bytes = [&out](const char* b, int32_t n) {
        out.kind = PropertyValue::Kind::Bytes;
        out.data = b;
        out.length = n;
        return kOk;
    };
    // Only the number field is set; the kind stays as the caller initialised it.
    const auto number = [&out](intptr_t n) {
        out.number = n;
        return kOk;
    };
    // Each of SendTo, Cc and BCc composes into its own texts_[id] buffer, so reading one does not
    // overwrite another. A failed composition answers "" rather than an error.
    const auto recipientsOf = [&](int32_t type) {
        StringBuffer& cache = texts_[id];
        if (m.recipients.headerText(type, cache) != kOk) cache.clear();
        return text(cache.data());
    };
    // On an encoding failure the read still returns kOk. The failure travels inside the value as
    // out.failure with kind Bytes, and the host sees it there.
    const auto certificateText = [&](win32::PCCERT_CONTEXT certificate) {
        const char* t = "";
        int32_t n = 0;
        if (encodeBase64Property(certificate, texts_[id], &t, &n) != kOk) {
            out.kind = PropertyValue::Kind::Bytes;
            out.failure = kOutOfMemory;
            return kOk;
        }
        return bytes(t, n);
    };
    // RecipientType is exempt from the list check, and its index goes straight to recipients.type.
    // Every other id is checked, and non-list ids always pass.
    if (const int32_t rc = id == kRecipientType ? kOk : checkListIndex(id, index); rc != kOk) return rc;
    switch (id) {
        case kAttachmentCount:
            return number(core_.attachmentCount());
        case kAttachmentFile:
            return text(core_.attachmentFile(index));
        case kAttachmentName:
            return text(core_.attachmentName(index));
        case kAuthMechanism:
            return number(core_.authMechanism());
        case kBCc:
            return recipientsOf(RecipientList::kBcc);
        case kCc:
            return recipientsOf(RecipientList::kCc);
        case kCommand:
            // Command is write-only in effect: every read answers 0.
            return number(0);
        case kConnected:
            return number(core_.isConnected() ? 1 : 0);
        case kReturnReceiptTo:
            return text(m.returnReceiptTo.data());
        case kFirewallAutoDetect:
            return number(firewall->autoDetect() ? 1 : 0);
        case kFirewallType:
            return number(firewall->type());
        case kFirewallHost:
            return text(firewall->hostText(firewallHost_));
        case kFirewallPassword:
            return text(firewall->password().data());
        case kFirewallPort:
            return number(firewall->port());
        case kFirewallUser:
            return text(firewall->user().data());
        case kFrom:
            return text(m.from.data());
        case kHTMLFile:
            return text(core_.htmlFile());
        case kIdle:
            // Idle is 1 exactly when the core reports no operation in progress (busyOperation() ==
            // 0).
            return number(core_.busyOperation() == 0 ? 1 : 0);
        case kImageCount:
            return number(core_.imageCount());
        case kImageFile:
            return text(core_.imageFile(index));
        case kImageId:
            return text(core_.imageId(index));
        case kImageType:
            return text(core_.imageType(index));
        case kImportance:
            return number(m.importance);
        case kLastReply:
            return text(core_.lastReply());
        case kLocalHost:
            return text(core_.localHostName());
        case kMailPort:
            return number(core_.mailPort());
        case kMailServer:
            return text(core_.remoteHost());
        case kMessageDate:
            // A generated value such as "*abc" reads as "abc". A lone "*" is returned unchanged,
            // because the star is dropped only when a character follows it.
            return text(withoutStar(m.messageDate.data()));
        case kMessageHTML:
            return text(core_.messageHtml());
        case kMessageId:
            return text(withoutStar(m.messageId.data()));
        case kRecipientCount:
            return number(m.recipients.count());
        case kRecipientAddress:
            return text(m.recipients.address(index));
        case kRecipientName:
            return text(m.recipients.name(index));
        case kRecipientOptions:
            return text(m.recipients.options(index));
        case kRecipientType:
            return number(m.recipients.type(index));
        case kMessageText:
            return text(core_.messageText());
        case kOtherHeaders:
            return text(core_.otherHeaders());
        case kParseHTML:
            return number(core_.parseHtml() ? 1 : 0);
        case kPassword:
            return text(core_.password());
        case kPriority:
            return number(m.priority);
        case kDispositionNotificationTo:
            return text(m.dispositionNotificationTo.data());
        case kReplyTo:
            return text(m.replyTo.data());
        case kSendTo:
            return recipientsOf(RecipientList::kTo);
        case kSensitivity:
            return number(m.sensitivity);
        case kSSLAcceptServerCert:
            return certificateText(core_.acceptedServerCertificate());
        case kSSLCertEncoded:
            return certificateText(selection.selected);
        case kSSLCertStore:
            // The store name is answered as bytes with its stored length, matching how
            // setTlsProperty stores it from raw data and length.
            return bytes(selection.store.data(), selection.store.length());
        case kSSLCertStorePassword:
            return text(selection.password.data());
        case kSSLCertStoreType:
            return number(selection.kind);
        case kSSLCertSubject:
            return text(selection.requestedSubject.data());
        case kSSLServerCert:
            return bytes(core_.serverCertificate().data(), core_.serverCertificate().length());
        case kSSLStartMode:
            return number(core_.sslStartMode());
        case kSubject:
            return text(m.subject.data());
        case kTimeout:
            return number(core_.timeout());
        case kUser:
            return text(core_.user());
    }
    // Ids with no case here, including out-of-range ones, answer kUnknownId.
    return kUnknownId;
}

// Reached only for ids that setProperty's switch does not handle. data may be null here; the store
// name and the PEM certificate treat null as length 0.
int32_t HtmlMailerObject::setTlsProperty(int32_t id, const char* data, int32_t length,
                                         intptr_t value) noexcept {
    CertSelection& selection = *core_.certSelection();
    switch (id) {
        case kSSLAcceptServerCert:
            return core_.setAcceptServerCert(data, length);
        case kSSLCertEncoded:
            // The PEM text is loaded into the selected-certificate slot first. A load failure
            // returns its code before findCertificate runs.
            if (const int32_t rc =
                    loadPemCertificate(core_, selection.selected, data, data ? length : 0, false))
                return rc;
            return CertStore(core_).findCertificate(true);
        case kSSLCertStore:
            // Changing the store name or the requested subject reopens the store at once. The
            // password and the store type are only stored, without reopening.
            if (const int32_t rc = selection.store.assign(data, data ? length : 0); rc != kOk) return rc;
            return CertStore(core_).open(true);
        case kSSLCertStorePassword:
            return selection.password.assignString(data);
        case kSSLCertStoreType:
            selection.kind = int32_t(value);
            return kOk;
        case kSSLCertSubject:
            if (const int32_t rc = selection.requestedSubject.assignString(data); rc != kOk) return rc;
            return CertStore(core_).open(true);
    }
    return kUnknownId;
}

int32_t HtmlMailerObject::setProperty(int32_t id, int32_t index, intptr_t value, int32_t length) noexcept {
    // Ids 1 to 54 are settable except Idle, LastReply and SSLServerCert.
    if (id < kAttachmentCount || id > kUser || id == kIdle || id == kLastReply || id == kSSLServerCert)
        return kUnknownId;  // read-only and unknown ids leave the error state alone
    const auto* data = reinterpret_cast<const char*>(value);
    // t is never null; the raw data is kept for setTlsProperty, which needs the length and the
    // null case.
    const char* t = data ? data : "";
    MailMessage& m = core_.message();
    // The error state is cleared only after the read-only check, so each accepted set starts from
    // a clean state and its own failure text.
    core_.clearError();
    Firewall* firewall = nullptr;
    if (id >= kFirewallAutoDetect && id <= kFirewallUser) {
        firewall = core_.firewall();
        if (!firewall) return kOutOfMemory;
    }
    // Unlike Get, RecipientType is index-checked here along with the other list properties.
    if (const int32_t rc = checkListIndex(id, index); rc != kOk) return rc;
    switch (id) {
        case kAttachmentCount:
            return core_.setAttachmentCount(int32_t(value));
        case kAttachmentFile:
            return core_.setAttachmentFile(index, t);
        case kAttachmentName:
            return core_.setAttachmentName(index, t);
        case kAuthMechanism:
            core_.setAuthMechanism(int32_t(value));
            return kOk;
        case kBCc:
            return m.recipients.setFromAddressList(RecipientList::kBcc, t);
        case kCc:
            return m.recipients.setFromAddressList(RecipientList::kCc, t);
        case kSendTo:
            return m.recipients.setFromAddressList(RecipientList::kTo, t);
        case kCommand:
            // The command text is stored first, and a storage failure returns before the
            // free-command operation runs.
            if (const int32_t rc = core_.setCommand(t); rc != kOk) return rc;
            return core_.runOperation(SmtpClient::kFreeCommand);
        case kConnected:
            // Any nonzero value connects, and zero closes the connection with argument 0.
            return value != 0 ? core_.runOperation(SmtpClient::kConnect) : core_.close(0);
        case kReturnReceiptTo:
            return m.returnReceiptTo.assignString(t);
        case kFirewallAutoDetect:
            return firewall->setAutoDetect(value != 0);
        case kFirewallType:
            return core_.setFirewallType(int32_t(value));
        case kFirewallHost:
            return firewall->setHost(t);
        case kFirewallPassword:
            return firewall->setPassword(t);
        case kFirewallPort:
            firewall->setPort(int32_t(value));
            return kOk;
        case kFirewallUser:
            return firewall->setUser(t);
        case kFrom:
            // The length comes from the text itself; a null value becomes "" with length 0.
            return core_.setFrom(t, textLength(t));
        case kHTMLFile:
            return core_.setHtmlFile(t);
        case kImageCount:
            return core_.setImageCount(int32_t(value));
        case kImageFile:
            return core_.setImageFile(index, t);
        case kImageId:
            return core_.setImageId(index, t);
        case kImageType:
            return core_.setImageType(index, t);
        case kImportance:
            m.importance = int32_t(value);
            return kOk;
        case kLocalHost:
            return core_.setLocalHost(t);
        case kMailPort:
            return core_.setMailPort(int32_t(value));
        case kMailServer:
            return core_.setMailServer(t);
        case kMessageDate:
            return core_.setMessageDate(t, textLength(t));
        case kMessageHTML:
            return core_.setMessageHtml(t, textLength(t));
        case kMessageId:
            return m.messageId.assignString(t);
        case kRecipientCount:
            // RecipientCount resizes the list. Later indexed sets are checked against the new
            // count by checkListIndex.
            return m.recipients.resize(int32_t(value));
        case kRecipientAddress:
            return m.recipients.setAddress(index, t);
        case kRecipientName:
            return m.recipients.setName(index, t);
        case kRecipientOptions:
            return m.recipients.setOptions(index, t);
        case kRecipientType:
            return m.recipients.setType(index, int32_t(value));
        case kMessageText:
            return core_.setMessageText(t);
        case kOtherHeaders:
            return core_.setOtherHeaders(t);
        case kParseHTML:
            core_.setParseHtml(value != 0);
            return kOk;
        case kPassword:
            return core_.setPassword(t);
        case kPriority:
            m.priority = int32_t(value);
            return kOk;
        case kDispositionNotificationTo:
            return m.dispositionNotificationTo.assignString(t);
        case kReplyTo:
            return core_.setReplyTo(t, textLength(t));
        case kSensitivity:
            m.sensitivity = int32_t(value);
            return kOk;
        case kSSLStartMode:
            core_.setSslStartMode(int32_t(value));
            return kOk;
        case kSubject:
            return core_.setSubject(t, textLength(t));
        case kTimeout:
            return core_.setTimeout(int32_t(value));
        case kUser:
            return core_.setUser(t);
    }
    // Only the certificate properties (ids 45 to 50) reach this call. They receive the raw pointer
    // and the caller's length, not the "" fallback.
    return setTlsProperty(id, data, length, value);
}

}  // namespace dorvane::components
