#pragma once
// The fields of one message as the SMTP core sends it: sender, recipients, the header values, the settings
// that shape the envelope and the headers, and what the data phase sends (header text, lead text, body text,
// message file). The fields stay until resetHeaders or until they are set again; a send does not clear them.
// The body text is held ready for the data phase: setBodyText turns every bare CR and bare LF into CR LF and
// doubles every "." that starts a line. One object belongs to one thread.

#include <cstdint>

#include "components/mail/recipient_list.h"
#include "components/runtime/string_buffer.h"

namespace dorvane::components {

struct MailMessage {
    MailMessage() noexcept;

    RecipientList recipients;
    StringBuffer from;
    StringBuffer subject;
    StringBuffer replyTo;
    StringBuffer returnPath;   // envelope sender instead of the From address when set
    StringBuffer messageDate;  // "*": generate at send time
    StringBuffer messageId;    // "*": generate at send time; keeps the generated id with its "*"
    StringBuffer dispositionNotificationTo;
    StringBuffer returnReceiptTo;
    StringBuffer otherHeaders;  // extra header lines, name ":" value, separated by CR LF
    int32_t priority = 0;       // 1 Normal, 2 Urgent, 3 Non-Urgent
    int32_t importance = 0;     // 1 High, 2 Normal, 3 Low
    int32_t sensitivity = 0;    // 1 Personal, 2 Private, 3 Company-Confidential

    // Settings: kept by resetHeaders.
    StringBuffer charset;
    int32_t maxHeaderLength = 72;
    bool allowEmptyTo = false;
    bool stopOnToErrors = true;
    bool stopOnCcErrors = true;
    bool stopOnBccErrors = false;

    // The data phase.
    StringBuffer headerText;   // the serialised header block
    StringBuffer leadText;     // sent between the header block and the body text
    StringBuffer bodyText;     // ready for the data phase (see setBodyText)
    StringBuffer messageFile;  // a file whose contents follow the body text; empty: none

    // Replaces the body text by `text` with CR LF line ends and dot-stuffing. 0 or 200 (the old text then
    // stays). With CharsetMode 1 (Japanese) the text is Shift-JIS and is first converted to ISO-2022-JP.
    int32_t setBodyText(const char* text, int32_t n, int32_t charsetMode = 0) noexcept;

    // Empties the recipients and every message field, sets the numbers back to 0 and the date and id back to
    // "*"; the settings stay. Always 0.
    int32_t resetHeaders() noexcept;
};

}  // namespace dorvane::components
