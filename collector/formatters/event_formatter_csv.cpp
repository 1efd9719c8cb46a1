#include "collector/formatters/event_formatter_csv.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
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

template <class Word>
Word load(const char* p) {
    Word word;
    std::memcpy(&word, p, sizeof word);
    return word;
}
template <class Word>
void store(char* p, Word word) {
    std::memcpy(p, &word, sizeof word);
}

#if defined(__SSE2__)
// Bit i set for each byte i of `x` that ends a text (NUL), is a quote or a line break, or equals the
// delimiter's first byte.
class SpecialBytes {
  public:
    explicit SpecialBytes(char delimiterStart) : delimiter_(_mm_set1_epi8(delimiterStart)) {}
    unsigned in(__m128i x) const {
        const __m128i hit = _mm_or_si128(
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, _mm_setzero_si128()), _mm_cmpeq_epi8(x, quote_)),
                         _mm_or_si128(_mm_cmpeq_epi8(x, cr_), _mm_cmpeq_epi8(x, lf_))),
            _mm_cmpeq_epi8(x, delimiter_));
        return unsigned(_mm_movemask_epi8(hit));
    }

  private:
    const __m128i quote_ = _mm_set1_epi8('"'), cr_ = _mm_set1_epi8('\r'), lf_ = _mm_set1_epi8('\n');
    const __m128i delimiter_;
};
#endif

#if defined(__x86_64__)
// The same scan over thirty-two bytes a step, for the long texts (the message) on machines with AVX2; n is at
// least 32.
#define VELMORA_AVX2 __attribute__((target("avx2")))
VELMORA_AVX2 inline unsigned wideSpecials(const char* at, char delimiterStart) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    const __m256i hit =
        _mm256_or_si256(_mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(x, _mm256_setzero_si256()),
                                                        _mm256_cmpeq_epi8(x, _mm256_set1_epi8('"'))),
                                        _mm256_or_si256(_mm256_cmpeq_epi8(x, _mm256_set1_epi8('\r')),
                                                        _mm256_cmpeq_epi8(x, _mm256_set1_epi8('\n')))),
                        _mm256_cmpeq_epi8(x, _mm256_set1_epi8(delimiterStart)));
    return unsigned(_mm256_movemask_epi8(hit));
}
VELMORA_AVX2 size_t findSpecialWide(const char* p, size_t n, char delimiterStart) {
    size_t i = 0;
    for (; i + 32 <= n; i += 32)
        if (const unsigned hits = wideSpecials(p + i, delimiterStart)) return i + size_t(__builtin_ctz(hits));
    if (i == n) return n;
    const unsigned hits = wideSpecials(p + n - 32, delimiterStart);
    return hits != 0 ? n - 32 + size_t(__builtin_ctz(hits)) : n;
}
#undef VELMORA_AVX2

// Static initialisers may run before the compiler's own CPU probe: ask for it first.
const bool kWideScan = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}();
#endif

// Position of the first byte in p[0..n) that ends a text (NUL), is a quote or a line break, or equals
// `delimiterStart`; n when there is none. This scan is most of the time a CSV line takes, and most fields
// are shorter than one vector step: where the machine has SSE2 every length is looked at in whole vectors,
// the last one (or a short text's only one) loaded as two halves that overlap, never beyond the text. The
// bytes an overlap looks at twice were clean the first time, so they add no hit.
size_t findSpecial(const char* p, size_t n, char delimiterStart) {
#if defined(__SSE2__)
#if defined(__x86_64__)
    if (n >= 32 && kWideScan) return findSpecialWide(p, n, delimiterStart);
#endif
    const SpecialBytes special(delimiterStart);
    if (n >= 16) {
        size_t i = 0;
        for (; i + 16 <= n; i += 16)
            if (const unsigned hits = special.in(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i))))
                return i + size_t(__builtin_ctz(hits));
        if (i == n) return n;
        const unsigned hits = special.in(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16)));
        return hits != 0 ? n - 16 + size_t(__builtin_ctz(hits)) : n;
    }
    if (n >= 8) {
        const unsigned hits =
            special.in(_mm_set_epi64x(int64_t(load<uint64_t>(p + n - 8)), int64_t(load<uint64_t>(p))));
        if ((hits & 0xffu) != 0) return size_t(__builtin_ctz(hits));
        return hits != 0 ? n - 8 + size_t(__builtin_ctz(hits >> 8)) : n;
    }
    if (n >= 4) {
        // The upper half is zero, which would read as NULs: only the low eight lanes count.
        const unsigned hits =
            special.in(_mm_set_epi32(0, 0, int32_t(load<uint32_t>(p + n - 4)), int32_t(load<uint32_t>(p)))) &
            0xffu;
        if ((hits & 0xfu) != 0) return size_t(__builtin_ctz(hits));
        return hits != 0 ? n - 4 + size_t(__builtin_ctz(hits >> 4)) : n;
    }
#endif
    for (size_t i = 0; i < n; ++i) {
        const char x = p[i];
        if (x == '\0' || x == '"' || x == '\r' || x == '\n' || x == delimiterStart) return i;
    }
    return n;
}

// Copies n bytes, at least one Word and at most two, as two words that overlap.
template <class Word>
void copyOverlapping(char* to, const char* from, size_t n) {
    const Word head = load<Word>(from), tail = load<Word>(from + n - sizeof(Word));
    store(to, head);
    store(to + n - sizeof(Word), tail);
}

// Copies n bytes; the short lengths most fields have take two fixed-size moves instead of a call.
void copyBytes(char* to, const char* from, size_t n) {
    if (n >= 16)
        std::memcpy(to, from, n);
    else if (n >= 8)
        copyOverlapping<uint64_t>(to, from, n);
    else if (n >= 4)
        copyOverlapping<uint32_t>(to, from, n);
    else
        for (size_t i = 0; i < n; ++i) to[i] = from[i];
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

// What a field of `bytes` bytes takes at most: every byte a doubled quote, and the two quotes around it.
constexpr size_t mostBytesOf(size_t bytes) { return 2 * bytes + 2; }

// Writes `value` up to its first NUL at `to` as one field, quoted when it holds a quote, a line break or
// the delimiter, and returns the end of what it wrote (at most mostBytesOf(value.size()) bytes). For the
// message (`message`), CRLF and LF become "#" and one trailing "#" is dropped; the delimiter then holds no
// "#", CR or LF, so it matches the text with its line breaks turned exactly where it matches the text as it
// came. One pass: the bytes between those that matter are copied as they are; the opening quote goes in
// front once the field turns out to need it (no quote came before it).
char* writeCsvField(char* to, std::string_view value, const Delimiter& delimiter, bool message) {
    const char* const p = value.data();
    const size_t n = value.size();
    char* const start = to;
    bool quoted = false;
    for (size_t at = 0;;) {
        const size_t i = at + findSpecial(p + at, n - at, delimiter.start);
        copyBytes(to, p + at, i - at);
        to += i - at;
        if (i == n || p[i] == '\0') break;
        const char c = p[i];
        at = i + 1;
        if (message && (c == '\n' || (c == '\r' && at < n && p[at] == '\n'))) {
            *to++ = '#';
            if (c == '\r') ++at;
            continue;
        }
        const bool needsQuotes =
            c == '"' || c == '\r' || c == '\n' ||
            (delimiter.matches && value.compare(i, delimiter.text.size(), delimiter.text) == 0);
        if (needsQuotes && !quoted) {
            std::memmove(start + 1, start, size_t(to - start));
            *start = '"';
            ++to;
            quoted = true;
        }
        *to++ = c;
        if (c == '"') *to++ = '"';
    }
    if (message && to > start + (quoted ? 1 : 0) && to[-1] == '#') --to;
    if (quoted) *to++ = '"';
    return to;
}

// Appends the fields, delimited, and the line end; fields[messageAt] is the message (none when messageAt is
// past them). The line is written into a buffer of the thread's that holds the worst case, then appended
// at once: the fields then cost no growth checks of their own. `scratch` takes the message with its line
// breaks turned, for a delimiter that may match where they were.
void appendCsvLine(std::string& out, const std::string_view* fields, size_t count, size_t messageAt,
                   const std::string& delimiterText, std::string& scratch) {
    const Delimiter delimiter(delimiterText);
    size_t most = 2 + (count > 0 ? count - 1 : 0) * delimiterText.size();
    for (size_t k = 0; k < count; ++k) most += mostBytesOf(fields[k].size());
    // Kept for the thread's next lines unless a giant message made it large.
    constexpr size_t kKeptLineBytes = size_t(64) << 10;
    thread_local std::string kept;
    std::string giant;
    std::string& line = most <= kKeptLineBytes ? kept : giant;
    if (line.size() < most) line.resize(most);
    char* const begin = line.data();
    char* to = begin;
    for (size_t k = 0; k < count; ++k) {
        if (k > 0) {
            copyBytes(to, delimiterText.data(), delimiterText.size());
            to += delimiterText.size();
        }
        if (k != messageAt) {
            to = writeCsvField(to, fields[k], delimiter, false);
        } else if (!delimiter.turnsMessageFirst) {
            to = writeCsvField(to, fields[k], delimiter, true);
        } else {
            const std::string_view message = fields[k];
            scratch.clear();
            appendCsvMessage(scratch, message.substr(0, std::min(message.find('\0'), message.size())));
            if (!scratch.empty() && scratch.back() == '#') scratch.pop_back();
            to = writeCsvField(to, scratch, delimiter, false);
        }
    }
    *to++ = '\r';
    *to++ = '\n';
    out.append(begin, size_t(to - begin));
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
    const std::pair<uint32_t, std::string_view> all[] = {
        {kFieldEventNumber, numberText}, {kFieldLog, log_},         {kFieldType, typeText_},
        {kFieldOpcode, opcode_},         {kFieldSource, source_},   {kFieldCategory, category_},
        {kFieldEventId, eventId_},       {kFieldUser, user_},       {kFieldComputer, computer_},
        {kFieldDateTime, dateTime_},     {kFieldMessage, message_},
    };
    std::string_view fields[std::size(all)];
    size_t count = 0, messageAt = std::size(all);
    for (const auto& [key, value] : all) {
        if (!visible(key)) continue;
        if (key == kFieldMessage) messageAt = count;
        fields[count++] = value;
    }
    appendCsvLine(out, fields, count, messageAt, delimiter_, messageLine_);
}

void EventFormatterCSV::appendRecord(std::string& out, const PBEventLog& record) {
    // Every field is shown, as after setEvent; the texts go from the record straight into `out`.
    char number[24], eventId[16];
    const std::string_view numberText(
        number, size_t(std::to_chars(number, number + sizeof number, record.eventnumber()).ptr - number));
    const std::string_view eventIdText(
        eventId, size_t(std::to_chars(eventId, eventId + sizeof eventId, record.eventid()).ptr - eventId));
    const std::string_view fields[] = {
        numberText,           record.log(),     eventTypeName(uint32_t(record.severity())),
        record.opcode(),      record.source(),  record.category(),
        eventIdText,          record.user(),    record.computer(),
        record.strdatetime(), record.message(),
    };
    appendCsvLine(out, fields, std::size(fields), std::size(fields) - 1, delimiter_, messageLine_);
}

std::string EventFormatterCSV::formatEvent() {
    std::string out;
    appendEvent(out);
    return out;
}

}  // namespace dorvane::velmora
