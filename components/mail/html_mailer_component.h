#pragma once
// The HTMLMailerS component object: the property, method and event tables through which the exports reach
// the mail core (numbers in html_mailer_numbers.h, events in mail_events.h). A text read stays valid until
// the property changes or is read again; the UTF-16 answers of Config and Queue each keep a buffer of
// their own until the same method runs again. One thread per object; never throws.

#include "components/runtime/component_object.h"

namespace dorvane::components {

// A new HTMLMailerS object with the defaults of Create (Timeout 60, MailPort 25, SSLCertStore "MY",
// ParseHTML true, MessageDate and MessageId "*", MaxHeaderLength 72, "MessageTextEncoding" 1,
// "OutBufferSize" 262144, CharsetMode by the ANSI code page). Null when memory runs out.
ComponentObject* createHTMLMailerSObject(ComponentEventSink sink, void* user) noexcept;

}  // namespace dorvane::components
