#include "collector/formatters/event_formatter_csv.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace dorvane::velmora {
namespace {

// Appends `message` with every CRLF and every other LF as "#".
void appendCsvMessage(std::string& out, std::string_view message) {
    const char* at = message.data();
    const char* const end = at + message.size();
    while (at < end) {
        const auto* lf = static_cast<const char*>(std::memchr(at, '\n', size_t(end - at)));
        if (lf == nullptr) {
            out.append(at, size_t(end - at));
            break;
        }
        const char* lineEnd = lf > at && lf[-1] == '\r' ? lf - 1 : lf;
        out.append(at, size_t(lineEnd - at));
        out += '#';
        at = lf + 1;
    }
}

// Position of the first byte in p[0..n) that ends a text (NUL), is a quote or a line break, or equals
// `delimiterStart`; n when there is none. Sixteen bytes per step where the machine has SSE2: this scan is
// most of the time a CSV line takes.
size_t findSpecial(const char* p, size_t n, char delimiterStart) {
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i nul = _mm_setzero_si128(), quote = _mm_set1_epi8('"'), cr = _mm_set1_epi8('\r'),
                  lf = _mm_set1_epi8('\n'), delimiter = _mm_set1_epi8(delimiterStart);
    for (; i + 16 <= n; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i hit = _mm_or_si128(
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, nul), _mm_cmpeq_epi8(x, quote)),
                         _mm_or_si128(_mm_cmpeq_epi8(x, cr), _mm_cmpeq_epi8(x, lf))),
            _mm_cmpeq_epi8(x, delimiter));
        if (const int mask = _mm_movemask_epi8(hit); mask != 0)
            return i + size_t(__builtin_ctz(unsigned(mask)));
    }
#endif
    for (; i < n; ++i) {
        const char x = p[i];
        if (x == '\0' || x == '"' || x == '\r' || x == '\n' || x == delimiterStart) return i;
    }
    return n;
}

// The delimiter as the field scan uses it, worked out once per line.
struct Delimiter {
    explicit Delimiter(std::string_view d)
        : text(d),
          // A delimiter with a NUL byte never matches a text that ends at its first NUL.
          matches(!d.empty() && d.find('\0') == std::string_view::npos),
          start(matches ? d[0] : '"'),
          // One with a "#" or a line break may match where a line break became "#", or not where the one
          // trailing "#" was dropped: with it the message is turned first and then written as it stands.
          turnsMessageFirst(d.find_first_of("#\r\n") != std::string_view::npos) {}
    std::string_view text;
    bool matches;
    char start;
    bool turnsMessageFirst;
};

// Appends `value` up to its first NUL as one field, quoted when it holds a quote, a line break or the
// delimiter. For the message (`message`), CRLF and LF become "#" and one trailing "#" is dropped; the
// delimiter then holds no "#", CR or LF, so it matches the text with its line breaks turned exactly where it
// matches the text as it came. One pass: the bytes between those that matter are copied as they are; the
// opening quote goes in front once the field turns out to need it (no quote came before it).
void appendCsvField(std::string& out, std::string_view value, const Delimiter& delimiter, bool message) {
    const char* const p = value.data();
    const size_t n = value.size();
    const size_t start = out.size();
    bool quoted = false;
    for (size_t at = 0;;) {
        const size_t i = at + findSpecial(p + at, n - at, delimiter.start);
        out.append(p + at, i - at);
        if (i == n || p[i] == '\0') break;
        const char c = p[i];
        at = i + 1;
        if (message && (c == '\n' || (c == '\r' && at < n && p[at] == '\n'))) {
            out += '#';
            if (c == '\r') ++at;
            continue;
        }
        const bool needsQuotes = c == '"' || c == '\r' || c == '\n' ||
                                 (delimiter.matches && value.compare(i, delimiter.text.size(), delimiter.text) == 0);
        if (needsQuotes && !quoted) {
            out.insert(start, 1, '"');
            quoted = true;
        }
        out += c;
        if (c == '"') out += '"';
    }
    if (message && out.size() > start + (quoted ? 1 : 0) && out.back() == '#') out.pop_back();
    if (quoted) out += '"';
}

// The message field: its line breaks turned as it is copied, or first into `scratch` for a delimiter that
// may match where they were.
void appendCsvMessage(std::string& out, std::string_view message, const Delimiter& delimiter,
                      std::string& scratch) {
    if (!delimiter.turnsMessageFirst) {
        appendCsvField(out, message, delimiter, true);
        return;
    }
    scratch.clear();
    appendCsvMessage(scratch, message.substr(0, std::min(message.find('\0'), message.size())));
    if (!scratch.empty() && scratch.back() == '#') scratch.pop_back();
    appendCsvField(out, scratch, delimiter, false);
}

}  // namespace

std::string csvMessage(const std::string& message) {
    std::string out;
    out.reserve(message.size());
    appendCsvMessage(out, message);
    return out;
}

void EventFormatterCSV::appendEvent(std::string& out) {
    char number[24];
    const std::string_view numberText(
        number, size_t(std::to_chars(number, number + sizeof number, eventNumber_).ptr - number));
    const std::pair<uint32_t, std::string_view> fields[] = {
        {kFieldEventNumber, numberText}, {kFieldLog, log_},
        {kFieldType, typeText_},         {kFieldOpcode, opcode_},
        {kFieldSource, source_},         {kFieldCategory, category_},
        {kFieldEventId, eventId_},       {kFieldUser, user_},
        {kFieldComputer, computer_},     {kFieldDateTime, dateTime_},
        {kFieldMessage, message_},
    };
    const Delimiter delimiter(delimiter_);
    bool first = true;
    for (const auto& [key, value] : fields) {
        if (!visible(key)) continue;
        if (!first) out += delimiter_;
        first = false;
        if (key == kFieldMessage)
            appendCsvMessage(out, value, delimiter, messageLine_);
        else
            appendCsvField(out, value, delimiter, false);
    }
    out += "\r\n";
}

void EventFormatterCSV::appendRecord(std::string& out, const PBEventLog& record) {
    // Every field is shown, as after setEvent; the texts go from the record straight into `out`.
    char number[24], eventId[16];
    const std::string_view numberText(
        number, size_t(std::to_chars(number, number + sizeof number, record.eventnumber()).ptr - number));
    const std::string_view eventIdText(
        eventId, size_t(std::to_chars(eventId, eventId + sizeof eventId, record.eventid()).ptr - eventId));
    const std::string_view fields[] = {
        numberText,      record.log(),      eventTypeName(uint32_t(record.severity())),
        record.opcode(), record.source(),   record.category(),
        eventIdText,     record.user(),     record.computer(),
        record.strdatetime(),
    };
    const Delimiter delimiter(delimiter_);
    for (const std::string_view value : fields) {
        appendCsvField(out, value, delimiter, false);
        out += delimiter_;
    }
    appendCsvMessage(out, record.message(), delimiter, messageLine_);
    out += "\r\n";
}

std::string EventFormatterCSV::formatEvent() {
    std::string out;
    appendEvent(out);
    return out;
}

}  // namespace dorvane::velmora
