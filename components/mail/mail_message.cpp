/*
 * Sets up and clears the fields of one message. Construction and resetHeaders both set the date
 * and id to "*", so each is generated at send time. setBodyText can first convert Japanese text,
 * then runs the data-phase encoder into a local buffer. Only a successful encode replaces
 * bodyText, so any error leaves the old body text in place.
 */
#include "components/mail/mail_message.h"

#include "components/mail/data_phase.h"
#include "components/mail/jis_text.h"
#include "components/runtime/result_codes.h"

namespace dorvane::components {

MailMessage::MailMessage() noexcept {
    messageDate.assignString("*");
    messageId.assignString("*");
}

int32_t MailMessage::setBodyText(const char* text, int32_t n, int32_t charsetMode) noexcept {
    StringBuffer jis;
    if (charsetMode == 1) {
        // A null text goes in with length 0, so the conversion reads no bytes from it; any failure
        // code is returned before bodyText is touched.
        if (const int32_t code = sjisTextToJis(text, text ? n : 0, jis); code != kOk) return code;
        text = jis.data();
        n = jis.length();
    }
    StringBuffer ready;
    DataPhaseEncoder encoder;
    if (const int32_t code = encoder.encode(text, n, ready); code != kOk) return code;
    // The move happens only after the encoder succeeded; on a failure the early return above keeps
    // the previous body text.
    bodyText = static_cast<StringBuffer&&>(ready);
    return kOk;
}

int32_t MailMessage::resetHeaders() noexcept {
    recipients.clear();
    from.clear();
    replyTo.clear();
    returnPath.clear();
    subject.clear();
    otherHeaders.clear();
    leadText.clear();
    bodyText.clear();
    messageFile.clear();
    headerText.clear();
    dispositionNotificationTo.clear();
    returnReceiptTo.clear();
    priority = 0;
    importance = 0;
    sensitivity = 0;
    messageDate.assignString("*");
    messageId.assignString("*");
    return kOk;
}

}  // namespace dorvane::components
