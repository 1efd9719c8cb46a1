#pragma once
// The header block of a message: the generated Date and Message-Id values, the header list in its fixed
// order with the extra headers, and its serialisation (name ": " value CR LF per header, then CR LF).
// Every value written is cleaned first: a CR or LF that is not part of a fold (CR LF followed by a blank or
// tab) becomes a blank, so no value can start a header line of its own or end the block. Results: 0 or 200.
// One object per thread; the Message-Id counter is process-wide and atomic.

#include <cstdint>

#include "components/mail/mail_message.h"
#include "components/runtime/string_buffer.h"
#include "components/runtime/string_list.h"

namespace dorvane::components {

// Name/value pairs in the order they were added; no deduplication.
class HeaderList {
  public:
    int32_t count() const noexcept { return names_.count(); }
    const char* name(int32_t i) const noexcept { return names_.at(i); }
    const char* value(int32_t i) const noexcept { return values_.at(i); }
    // Adds the pair with the value cleaned; an empty value adds nothing. With an encoding charset set, a
    // value holding bytes outside printable ASCII, tab, CR and LF is first encoded into words (addHeader).
    int32_t add(const char* name, const char* value, int32_t valueLength) noexcept;
    int32_t add(const char* name, const char* value) noexcept;
    // True when a name or a value equals `text` exactly.
    bool holds(const char* text) const noexcept;
    // Adds the extra header lines: name, ":", value (one blank after the ":" skipped, the value ends at CR);
    // a line without ":" continues the last value (CR LF, a blank unless the line starts with one or a tab,
    // and the line); an empty line is dropped.
    int32_t addExtraHeaders(const char* text) noexcept;
    int32_t clear() noexcept;  // the pairs only; the encoding charset stays
    // The charset of the encoded words (the Charset setting); null or empty: values are added as they stand.
    int32_t setEncodingCharset(const char* charset) noexcept { return charset_.assignString(charset); }
    // Without an encoding charset: the charset the texts are in; a value with bytes of 0x80 or above is
    // encoded into words of it, so that its reader gets the text back. Null or empty: such values go as
    // they are.
    int32_t setTextCharset(const char* charset) noexcept { return textCharset_.assignString(charset); }
    // Without an encoding charset, values with high bytes are folded at this length (0: not folded).
    void setLineLength(int32_t length) noexcept { lineLength_ = length; }
    // `out` becomes the header block.
    int32_t serialize(StringBuffer& out) const noexcept;

  private:
    StringList names_;
    StringList values_;
    StringBuffer charset_;
    StringBuffer textCharset_;
    int32_t lineLength_ = 0;
};

// `out` becomes the value with every CR and LF outside a fold turned into a blank.
int32_t cleanHeaderValue(const char* value, int32_t n, StringBuffer& out) noexcept;

// The Date value: a field of exactly "*" gets the present UTC time (through the clock seam) appended as
// "Sun, 5 Jan 2025 09:03:07 GMT"; the result is the field without a leading "*".
int32_t formatMailDate(StringBuffer& field, StringBuffer& out) noexcept;

// The Message-Id value from the field and the sender: "*" generates "<Nl.NlNlNl@domain>" from the object's
// identity, the tick count, a random per-call number and a process-wide counter (the field keeps it with its
// "*" until the next send); other values get the angle brackets and the domain of `from` they lack.
// An empty field gives an empty result.
int32_t formatMessageId(StringBuffer& field, const char* from, uint32_t identity, StringBuffer& out) noexcept;

// A random 32-bit number for an object's identity and the per-call part of a Message-Id.
uint32_t randomMessageIdNumber() noexcept;

// Fills `headers` and the message's header text from its fields, in the fixed order (To, From, Subject,
// Reply-To, Date, Message-Id, Cc, Disposition-Notification-To, Return-Receipt-To, Priority, Importance,
// Sensitivity, the extra headers, Content-Type). Extra headers that start with CR LF replace them all.
// The joined To and Cc texts go through the address conversion (header_words.h) with the message's
// MaxHeaderLength and `charsetMode`; with the message's Charset set, values with non-ASCII bytes are encoded
// into words. Without it (and outside Japanese mode), values with bytes of 0x80 or above become words of the
// charset of `textCodePage`, the code page the texts are in (0: the system's), when it has a name; ASCII
// values stay as they are. `charsetMode` 1 asks for the iso-2022-jp Content-Type.
int32_t writeHeaders(MailMessage& message, HeaderList& headers, uint32_t identity, int32_t charsetMode,
                     int32_t textCodePage = -1) noexcept;

}  // namespace dorvane::components
