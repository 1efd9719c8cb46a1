#include "collector/formatters/event_formatter_csv.h"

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

// Position of the first byte in p[0..n) equal to a, b, c or d; n when there is none. Sixteen bytes per step
// where the machine has SSE2: this scan is most of the time a CSV line takes.
size_t findAnyOf4(const char* p, size_t n, char a, char b, char c, char d) {
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i va = _mm_set1_epi8(a), vb = _mm_set1_epi8(b), vc = _mm_set1_epi8(c), vd = _mm_set1_epi8(d);
    for (; i + 16 <= n; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, va), _mm_cmpeq_epi8(x, vb)),
                                         _mm_or_si128(_mm_cmpeq_epi8(x, vc), _mm_cmpeq_epi8(x, vd)));
        if (const int mask = _mm_movemask_epi8(hit); mask != 0)
            return i + size_t(__builtin_ctz(unsigned(mask)));
    }
#endif
    for (; i < n; ++i) {
        const char x = p[i];
        if (x == a || x == b || x == c || x == d) return i;
    }
    return n;
}

}  // namespace

std::string csvMessage(const std::string& message) {
    std::string out;
    out.reserve(message.size());
    appendCsvMessage(out, message);
    return out;
}

bool EventFormatterCSV::needsQuotes(std::string_view value) const {
    // One scan for a quote, a line break or the delimiter's first byte; only there is the whole delimiter
    // compared.
    const char first = delimiter_.empty() ? '"' : delimiter_[0];
    const size_t n = value.size();
    for (size_t i = findAnyOf4(value.data(), n, '"', '\r', '\n', first); i < n;
         i += 1 + findAnyOf4(value.data() + i + 1, n - i - 1, '"', '\r', '\n', first)) {
        const char c = value[i];
        if (c == '"' || c == '\r' || c == '\n') return true;
        if (value.compare(i, delimiter_.size(), delimiter_) == 0) return true;
    }
    return false;
}

void EventFormatterCSV::appendField(std::string& out, std::string_view value) const {
    if (!needsQuotes(value)) {
        out.append(value);
        return;
    }
    out += '"';
    for (size_t at = 0;;) {
        const size_t quote = value.find('"', at);
        if (quote == std::string_view::npos) {
            out.append(value.substr(at));
            break;
        }
        out.append(value.substr(at, quote + 1 - at));
        out += '"';
        at = quote + 1;
    }
    out += '"';
}

void EventFormatterCSV::appendEvent(std::string& out) {
    messageLine_.clear();
    appendCsvMessage(messageLine_, message_);
    if (!messageLine_.empty() && messageLine_.back() == '#') messageLine_.pop_back();
    char number[24];
    const std::string_view numberText(
        number, size_t(std::to_chars(number, number + sizeof number, eventNumber_).ptr - number));
    const std::pair<uint32_t, std::string_view> fields[] = {
        {kFieldEventNumber, numberText}, {kFieldLog, log_},
        {kFieldType, typeText_},         {kFieldOpcode, opcode_},
        {kFieldSource, source_},         {kFieldCategory, category_},
        {kFieldEventId, eventId_},       {kFieldUser, user_},
        {kFieldComputer, computer_},     {kFieldDateTime, dateTime_},
        {kFieldMessage, messageLine_},
    };
    bool first = true;
    for (const auto& [key, value] : fields) {
        if (!visible(key)) continue;
        if (!first) out += delimiter_;
        first = false;
        appendField(out, value);
    }
    out += "\r\n";
}

std::string EventFormatterCSV::formatEvent() {
    std::string out;
    appendEvent(out);
    return out;
}

}  // namespace dorvane::velmora
