/*
 * Builds the header block of a mail message. HeaderList keeps two parallel lists, names_ and
 * values_, whose entries pair up by index. Each value is turned into encoded words when a Charset
 * is set, or when only a text charset is known and the value has high-bit bytes, and is then
 * flattened by cleanHeaderValue. writeHeaders sets the list's encoding charset, text charset and
 * line length before any add, because add reads them. It then adds the standard headers, the
 * user's extra lines and a default Content-Type, and serializes the result into
 * message.headerText. formatMailDate and formatMessageId expand a leading "*" in their field,
 * store the expansion back into the field and hand out the value without the star.
 */
#include "components/mail/mail_headers.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "components/mail/charset_names.h"
#include "components/mail/header_words.h"
#include "components/runtime/result_codes.h"
#include "components/runtime/text_codec.h"
#include "components/security/random_source.h"
#include "platform/win32/clock.h"
#include "platform/win32/codepage.h"

namespace dorvane::components {
namespace {

// Shared by all objects and atomic, so ids made on different threads get distinct numbers; it
// starts at 1 and wraps at 2^32.
std::atomic<uint32_t> messageIdCounter{1};

bool isBlankOrTab(char c) { return c == ' ' || c == '\t'; }

// The end of a header line: CR, LF or the end of the text.
const char* lineEnd(const char* p) {
    while (*p != 0 && *p != '\r' && *p != '\n') ++p;
    return p;
}

}  // namespace

// Turns each CR or LF into a space, except a CR LF followed by a blank or tab, which is kept as a
// fold. For example "a\r\nb" becomes "a  b" while "a\r\n b" is unchanged. A null or empty value
// leaves out empty and answers kOk.
int32_t cleanHeaderValue(const char* value, int32_t n, StringBuffer& out) noexcept {
    out.clear();
    if (value == nullptr || n <= 0) return kOk;
    if (const int32_t code = out.assign(value, n); code != kOk) return code;
    char* p = out.data();
    for (int32_t i = 0; i < n; ++i) {
        if (p[i] == '\r' && i + 2 < n && p[i + 1] == '\n' && isBlankOrTab(p[i + 2])) {
            // Skips the LF; the loop's own ++i then steps onto the blank, so the whole fold is
            // left alone.
            i += 1;  // a fold stays as it is
        } else if (p[i] == '\r' || p[i] == '\n') {
            p[i] = ' ';
        }
    }
    return kOk;
}

int32_t HeaderList::add(const char* name, const char* value, int32_t valueLength) noexcept {
    // A null or empty value adds no header at all, which is how unset optional headers such as
    // Reply-To are left out.
    if (value == nullptr || valueLength <= 0) return kOk;
    StringBuffer encoded;
    if (!charset_.isEmpty() && headerNeedsEncoding(value, valueLength)) {
        if (const int32_t code = addHeader(encoded, value, valueLength, charset_.data(), name); code != kOk)
            return code;
        value = encoded.data();
        valueLength = encoded.length();
    } else if (charset_.isEmpty() && !textCharset_.isEmpty() && hasHighBitChars(value, valueLength)) {
        // No Charset set: words of the charset the texts are in, or a reader takes the bytes for another.
        if (const int32_t code = addHeader(encoded, value, valueLength, textCharset_.data(), name);
            code != kOk)
            return code;
        value = encoded.data();
        valueLength = encoded.length();
    } else if (hasHighBitChars(value, valueLength)) {
        // Without a charset the bytes go as they are, folded at the line length as an ASCII value is when
        // it is set.
        if (const int32_t code = encoded.appendWrapped(value, valueLength, lineLength_); code != kOk)
            return code;
        value = encoded.data();
        valueLength = encoded.length();
    }
    // Cleaning runs after encoding, so any line breaks the encoder produced go through the same
    // fold rule.
    StringBuffer clean;
    int32_t code = cleanHeaderValue(value, valueLength, clean);
    if (code == kOk) code = names_.addString(name);
    if (code == kOk) {
        code = values_.addBytes(clean.data(), clean.length());
        // Removes the name just added, so names_ and values_ keep the same count that serialize
        // relies on.
        if (code != kOk) names_.removeAt(names_.count() - 1);
    }
    return code;
}

int32_t HeaderList::add(const char* name, const char* value) noexcept {
    return add(name, value, value ? int32_t(std::strlen(value)) : 0);
}

// A match among the values counts as much as one among the names.
bool HeaderList::holds(const char* text) const noexcept {
    return names_.indexOf(text, 0) >= 0 || values_.indexOf(text, 0) >= 0;
}

// Parses the user's lines. Text before the first colon becomes the name, and a single space after
// the colon is dropped. A non-empty line without a colon is appended to the last value in the
// list, even one added before this call. For example "X-A: 1\r\nmore" gives X-A the value "1\r\n
// more".
int32_t HeaderList::addExtraHeaders(const char* text) noexcept {
    if (text == nullptr) return kOk;
    // The encoding pass at the end touches only the values this call added.
    const int32_t first = values_.count();
    const char* p = text;
    while (*p != 0) {
        const char* end = lineEnd(p);
        const char* colon = static_cast<const char*>(std::memchr(p, ':', size_t(end - p)));
        if (colon != nullptr) {
            StringBuffer name;
            int32_t code = name.assign(p, int32_t(colon - p));
            const char* value = colon + 1;
            // Only one space is dropped, so "X:  v" keeps a leading space in its value.
            if (value < end && *value == ' ') ++value;
            if (code == kOk) code = names_.addString(name.data());
            if (code == kOk) {
                StringBuffer clean;
                code = cleanHeaderValue(value, int32_t(end - value), clean);
                if (code == kOk) code = values_.addBytes(clean.data(), clean.length());
                if (code != kOk) names_.removeAt(names_.count() - 1);
            }
            if (code != kOk) return code;
        } else if (end > p && values_.count() > 0) {
            // A continuation: it must start with a blank or tab to stay part of the value.
            StringBuffer continued;
            int32_t code =
                continued.assign(values_.at(values_.count() - 1), values_.lengthAt(values_.count() - 1));
            // A line that does not start with a blank or tab gets one inserted, so the
            // continuation stays a fold.
            if (code == kOk) code = continued.appendString(isBlankOrTab(*p) ? "\r\n" : "\r\n ");
            if (code == kOk) code = continued.append(p, int32_t(end - p));
            if (code == kOk) code = values_.setAt(values_.count() - 1, continued.data(), continued.length());
            if (code != kOk) return code;
        }
        p = end;
        // A CR LF, a lone CR or a lone LF each ends one line.
        if (*p == '\r') ++p;
        if (*p == '\n') ++p;
    }
    // The encoding comes last, once each value has its continuation lines.
    const bool textWords = charset_.isEmpty() && !textCharset_.isEmpty();
    // The loop runs only when one of the two charsets is set, with the same choice between them
    // that add makes.
    for (int32_t i = first; i < values_.count() && (!charset_.isEmpty() || textWords); ++i) {
        if (textWords ? !hasHighBitChars(values_.at(i), values_.lengthAt(i))
                      : !headerNeedsEncoding(values_.at(i), values_.lengthAt(i)))
            continue;
        StringBuffer encoded;
        StringBuffer clean;
        int32_t code = addHeader(encoded, values_.at(i), values_.lengthAt(i),
                                 textWords ? textCharset_.data() : charset_.data(), names_.at(i));
        // The encoded words are cleaned again, so any breaks other than folds become spaces.
        if (code == kOk) code = cleanHeaderValue(encoded.data(), encoded.length(), clean);
        if (code == kOk) code = values_.setAt(i, clean.data(), clean.length());
        if (code != kOk) return code;
    }
    return kOk;
}

int32_t HeaderList::clear() noexcept {
    names_.clear();
    values_.clear();
    return kOk;
}

// Writes "Name: value" plus CR LF for each pair, then the blank line that ends the block; an empty
// list gives just CR LF. On a failure out keeps the partial text.
int32_t HeaderList::serialize(StringBuffer& out) const noexcept {
    out.clear();
    for (int32_t i = 0; i < count(); ++i) {
        int32_t code = out.appendString(names_.at(i));
        if (code == kOk) code = out.appendString(": ");
        if (code == kOk) code = out.append(values_.at(i), values_.lengthAt(i));
        if (code == kOk) code = out.appendString("\r\n");
        if (code != kOk) return code;
    }
    return out.appendString("\r\n");
}

int32_t formatMailDate(StringBuffer& field, StringBuffer& out) noexcept {
    // Only a field that is exactly "*" gets a date. The date is appended after the star, so a
    // later call finds "*date" and reuses it.
    if (field.equals("*")) {
        static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
        static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        std::tm t{};
        // Out is left as the caller had it, cleared in writeHeaders, so add then skips the Date
        // header.
        if (!win32::utcTime(win32::time64(), t)) return kOk;  // no date: the header is left out
        char date[64];
        // The % 7 and % 12 keep the table indexes in range whatever tm holds.
        std::snprintf(date, sizeof date, "%s, %d %s %d %02d:%02d:%02d GMT", kDays[t.tm_wday % 7], t.tm_mday,
                      kMonths[t.tm_mon % 12], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
        if (const int32_t code = field.appendString(date); code != kOk) return code;
    }
    return out.assignString(field.startsWith("*") ? field.data() + 1 : field.data());
}

uint32_t randomMessageIdNumber() noexcept {
    uint32_t value = 0;
    // Used when systemRandom fails: a number derived from the tick count instead.
    if (!systemRandom(reinterpret_cast<uint8_t*>(&value), sizeof value))
        value = uint32_t(win32::GetTickCount64() * 2654435761u);  // unique enough with the counter beside it
    return value;
}

int32_t formatMessageId(StringBuffer& field, const char* from, uint32_t identity,
                        StringBuffer& out) noexcept {
    out.clear();
    // An empty field gives an empty id, so no Message-Id header is written.
    if (field.isEmpty()) return kOk;
    bool appendDomain = false;
    int32_t code = kOk;
    if (field.startsWith("*")) {
        char generated[64];
        std::snprintf(generated, sizeof generated, "<%ul.%ul%ul%ul", identity, win32::GetTickCount(),
                      randomMessageIdNumber(), messageIdCounter.fetch_add(1));
        // Cuts the field back to its star before appending, so each call generates a new id
        // instead of extending the last one.
        code = field.setLength(1);
        if (code == kOk) code = field.appendString(generated);
        appendDomain = true;
    } else if (field.indexOfChar('@', 0) >= 0 && field.startsWith("<") && field.indexOfChar('>', 0) >= 0) {
        // complete as it stands
    } else {
        if (!field.startsWith("<")) {
            StringBuffer bracketed;
            code = bracketed.assignString("<");
            if (code == kOk) code = bracketed.appendBuffer(field);
            if (code == kOk) field = static_cast<StringBuffer&&>(bracketed);
        }
        if (code == kOk && field.indexOfChar('@', 0) >= 0) {
            if (!field.endsWith(">")) code = field.appendString(">");
        } else {
            appendDomain = true;
        }
    }
    if (code == kOk && appendDomain) {
        const char* at = from ? std::strchr(from, '@') : nullptr;
        if (at != nullptr) {
            const char* end = at;
            while (*end != 0) {
                const auto b = uint8_t(*end);
                if (b <= 0x20 || b == 0x7F || b >= 0x80 || b == '>') break;
                ++end;
            }
            code = field.append(at, int32_t(end - at));
        }
        if (code == kOk) code = field.appendString(">");
    }
    if (code != kOk) return code;
    return out.assignString(field.startsWith("*") ? field.data() + 1 : field.data());
}

int32_t writeHeaders(MailMessage& message, HeaderList& headers, uint32_t identity, int32_t charsetMode,
                     int32_t textCodePage) noexcept {
    message.headerText.clear();
    headers.clear();
    if (const int32_t code = headers.setEncodingCharset(message.charset.data()); code != kOk) return code;
    // The code pages that stand for the local ANSI or OEM page are all named through GetACP's
    // page.
    const bool local = textCodePage == int32_t(win32::CP_ACP) || textCodePage == int32_t(win32::CP_OEMCP) ||
                       textCodePage == int32_t(win32::CP_THREAD_ACP);
    const int32_t codePage = local ? int32_t(win32::GetACP()) : textCodePage;
    // CharsetMode 1 sets no text charset, so it turns off the words in the text charset.
    const char* textCharset = charsetMode == 1 ? nullptr : charsetNameByCodePage(codePage);
    if (const int32_t code = headers.setTextCharset(textCharset); code != kOk) return code;
    headers.setLineLength(message.maxHeaderLength);
    const StringBuffer& extra = message.otherHeaders;
    // Extra headers that start with CR LF, for example "\r\nX-A: 1", are written alone: no
    // standard headers and no default Content-Type.
    const bool extraOnly = extra.length() > 1 && extra.startsWith("\r\n");
    int32_t code = kOk;
    if (!extraOnly) {
        static const char* const kPriorities[] = {"Normal", "Urgent", "Non-Urgent"};
        static const char* const kImportances[] = {"High", "Normal", "Low"};
        static const char* const kSensitivities[] = {"Personal", "Private", "Company-Confidential"};
        auto pick = [](const char* const* names, int32_t value) {
            // Values 1 to 3 pick a name, so priority 2 gives "Urgent"; any other value gives "",
            // which add leaves out.
            return value >= 1 && value <= 3 ? names[value - 1] : "";
        };
        StringBuffer value;
        StringBuffer converted;
        auto addAddresses = [&](const char* name, int32_t type) {
            int32_t rc = message.recipients.headerText(type, value);
            if (rc == kOk)
                rc = encodeAddressHeader(converted, value.data(), value.length(), message.maxHeaderLength,
                                         charsetMode, "");
            return rc == kOk ? headers.add(name, converted.data(), converted.length()) : rc;
        };
        code = addAddresses("To", RecipientList::kTo);
        if (code == kOk) code = headers.add("From", message.from.data(), message.from.length());
        if (code == kOk) code = headers.add("Subject", message.subject.data(), message.subject.length());
        if (code == kOk) code = headers.add("Reply-To", message.replyTo.data(), message.replyTo.length());
        // Reused across headers, so it is cleared to keep an unset date from writing a Date
        // header.
        value.clear();
        if (code == kOk && !message.messageDate.isEmpty()) code = formatMailDate(message.messageDate, value);
        if (code == kOk) code = headers.add("Date", value.data(), value.length());
        value.clear();
        if (code == kOk) code = formatMessageId(message.messageId, message.from.data(), identity, value);
        if (code == kOk) code = headers.add("Message-Id", value.data(), value.length());
        if (code == kOk) code = addAddresses("Cc", RecipientList::kCc);
        if (code == kOk)
            code = headers.add("Disposition-Notification-To", message.dispositionNotificationTo.data(),
                               message.dispositionNotificationTo.length());
        if (code == kOk)
            code = headers.add("Return-Receipt-To", message.returnReceiptTo.data(),
                               message.returnReceiptTo.length());
        if (code == kOk) code = headers.add("Priority", pick(kPriorities, message.priority));
        if (code == kOk) code = headers.add("Importance", pick(kImportances, message.importance));
        if (code == kOk) code = headers.add("Sensitivity", pick(kSensitivities, message.sensitivity));
    }
    if (code == kOk && !extra.isEmpty()) {
        // The extra headers end in exactly one CR LF; a leading CR LF is not a header line.
        StringBuffer normalised;
        code = normalised.assign(extra.data(), extra.length());
        while (code == kOk && (normalised.endsWith("\r") || normalised.endsWith("\n"))) normalised.chop();
        if (code == kOk) code = normalised.appendString("\r\n");
        // The normalised text is written back, so message.otherHeaders ends with exactly one CR
        // LF.
        if (code == kOk) code = message.otherHeaders.copyFrom(normalised);
        const char* lines = normalised.data();
        if (normalised.startsWith("\r\n")) lines += 2;
        if (code == kOk) code = headers.addExtraHeaders(lines);
    }
    // CharsetMode 1 yields iso-2022-jp; otherwise the message's Charset is used; with neither, no
    // Content-Type is written.
    if (code == kOk && !extraOnly && !headers.holds("Content-Type")) {
        if (charsetMode == 1) {
            code = headers.add("Content-Type", "text/plain; charset=iso-2022-jp");
        } else if (!message.charset.isEmpty()) {
            StringBuffer type;
            code = type.assignString("text/plain; charset=\"");
            if (code == kOk) code = type.appendBuffer(message.charset);
            if (code == kOk) code = type.appendString("\"");
            if (code == kOk) code = headers.add("Content-Type", type.data(), type.length());
        }
    }
    if (code == kOk) code = headers.serialize(message.headerText);
    return code;
}

}  // namespace dorvane::components
