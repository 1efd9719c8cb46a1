// libFuzzer target for the event formatters and the variable expansion, fed the texts an agent sends in an
// event-log record (and the host names, statuses and versions of the mail footers). Checks:
//   - CSV: the line appendRecord writes, the one setEvent and appendEvent write, and the one of the visible
//     fields only, are each the line of a short reference of the CSV rule below (any delimiter, also one
//     that holds "#", a line break or a NUL byte; every field length, for the vector scan);
//   - legacy and modern HTML, with their footers: no agent text adds markup. The same record with every "<",
//     ">" and double quote of the agent's texts spelt otherwise gives as many of those characters;
//   - plain text, mini (any slot codes), the footers and the variable expansion only run (the sanitizers
//     watch them).
// Input: an options byte (bits 0-2 the delimiter, bit 3 keepSpaces), two bytes of visible fields (bit = field
// key), eight mini slot codes, the severity, four bytes of event id and eight of event number (big-endian),
// then the texts, each a length byte (255: two more bytes of length, big-endian) and its bytes, in the order
// of kTexts; texts the input does not reach are empty.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "collector/formatters/event_formatter_csv.h"
#include "collector/formatters/event_formatter_html_legacy.h"
#include "collector/formatters/event_formatter_html_modern.h"
#include "collector/formatters/event_formatter_mini.h"
#include "collector/formatters/event_formatter_plaintext.h"
#include "collector/formatters/variable_expansion.h"
#include "pb_dataitem_eventlog.pb.h"

using namespace dorvane::velmora;

namespace {

enum Text {
    kLog,
    kSource,
    kCategory,
    kUser,
    kComputer,
    kDateTime,
    kOpcode,
    kMessage,
    kNotes,
    kBinary,
    kInsertion1,
    kInsertion2,
    kInsertion3,
    kHost,
    kOtherHost,
    kStatus,
    kVersion,
    kGroup,
    kTemplate,  // a configured text with variables (a subject, a file name)
    kTextCount,
};

const std::string kDelimiters[] = {",", ";", "\t", "||", "#", "\r\n", std::string("a\0b", 3), ""};

void check(bool holds) {
    if (!holds) std::abort();
}

// --- The CSV rule, written out plainly -------------------------------------------------------------------
// Each text ends at its first NUL byte. In the message every CR LF and every other LF becomes "#" and then
// one trailing "#" goes. A field that holds a double quote, a CR, a LF or the delimiter (one without a NUL
// byte and not empty) is put in double quotes with its own quotes doubled. The fields are joined by the
// delimiter; the line ends with CR LF.
std::string referenceField(std::string_view text, const std::string& delimiter, bool message) {
    std::string value(text.substr(0, text.find('\0')));
    if (message) {
        std::string turned;
        for (size_t i = 0; i < value.size(); ++i) {
            if (value[i] == '\r' && i + 1 < value.size() && value[i + 1] == '\n') continue;
            turned += value[i] == '\n' ? '#' : value[i];
        }
        if (!turned.empty() && turned.back() == '#') turned.pop_back();
        value = turned;
    }
    const bool delimiterCounts = !delimiter.empty() && delimiter.find('\0') == std::string::npos;
    if (value.find_first_of("\"\r\n") == std::string::npos &&
        !(delimiterCounts && value.find(delimiter) != std::string::npos))
        return value;
    std::string quoted = "\"";
    for (char c : value) {
        quoted += c;
        if (c == '"') quoted += '"';
    }
    return quoted + "\"";
}

// The record's line with the fields whose keys are in `visible` (bit = key).
std::string referenceLine(const PBEventLog& r, const std::string& delimiter, uint32_t visible) {
    const std::string number = std::to_string(r.eventnumber()), id = std::to_string(r.eventid());
    const std::string type = eventTypeName(uint32_t(r.severity()));
    const std::pair<uint32_t, std::string_view> fields[] = {
        {kFieldEventNumber, number},
        {kFieldLog, r.log()},
        {kFieldType, type},
        {kFieldOpcode, r.opcode()},
        {kFieldSource, r.source()},
        {kFieldCategory, r.category()},
        {kFieldEventId, id},
        {kFieldUser, r.user()},
        {kFieldComputer, r.computer()},
        {kFieldDateTime, r.strdatetime()},
        {kFieldMessage, r.message()},
    };
    std::string line;
    bool first = true;
    for (const auto& [key, text] : fields) {
        if (!(visible & (1u << key))) continue;
        if (!first) line += delimiter;
        first = false;
        line += referenceField(text, delimiter, key == kFieldMessage);
    }
    return line + "\r\n";
}

// --- HTML: what an agent's text may not add --------------------------------------------------------------
// Each "<", ">" and double quote spelt as a marker byte and a letter (the marker itself doubled, so no two
// texts become one: host names stay apart as keys of the footer's maps).
std::string withoutMarkup(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '\x01':
                out += "\x01\x01";
                break;
            case '<':
                out += "\x01L";
                break;
            case '>':
                out += "\x01G";
                break;
            case '"':
                out += "\x01Q";
                break;
            default:
                out += c;
        }
    }
    return out;
}

size_t markupCharacters(const std::string& html) {
    size_t n = 0;
    for (char c : html) n += c == '<' || c == '>' || c == '"';
    return n;
}

struct Input {
    uint8_t options = 0;
    uint32_t visible = 0;
    uint8_t slots[8] = {};
    std::string texts[kTextCount];
    PBEventLog record;
};

void fillRecord(Input& in, bool cleanMarkup) {
    const auto t = [&](Text k) { return cleanMarkup ? withoutMarkup(in.texts[k]) : in.texts[k]; };
    PBEventLog& r = in.record;
    r.set_log(t(kLog));
    r.set_source(t(kSource));
    r.set_category(t(kCategory));
    r.set_user(t(kUser));
    r.set_computer(t(kComputer));
    r.set_strdatetime(t(kDateTime));
    r.set_opcode(t(kOpcode));
    r.set_message(t(kMessage));
    r.set_notes(t(kNotes));
    r.set_binary(in.texts[kBinary]);
    r.clear_insertionstrings();
    for (Text k : {kInsertion1, kInsertion2, kInsertion3})
        if (!in.texts[k].empty()) r.add_insertionstrings(t(k));
}

// One record, with its notes and footer, through an HTML layout; the document's text.
template <class Html>
std::string html(const Input& in, bool cleanMarkup) {
    const auto t = [&](Text k) { return cleanMarkup ? withoutMarkup(in.texts[k]) : in.texts[k]; };
    Html f((in.options & 8) != 0);
    f.setEvent(in.record);
    f.setNotes(t(kNotes).c_str());
    for (uint32_t key = 0; key < kFieldCount; ++key) f.setFieldVisible(key, (in.visible >> key) & 1);
    f.agentStatuses_[t(kHost)] = t(kStatus);
    f.agentVersions_[t(kOtherHost)] = t(kVersion);
    std::string out = f.getRowPrefix() + f.formatEvent() + f.getRowSuffix();
    out += f.getFooter("Sent by the collector\r\nsecond line");
    f.clearHostFooter();
    f.agentVersions_[t(kHost)] = t(kVersion);
    return out + f.getFooter("");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr size_t kFixed = 1 + 2 + 8 + 1 + 4 + 8;
    if (size < kFixed || size > (1 << 17)) return 0;
    Input in;
    in.options = data[0];
    in.visible = uint32_t(data[1]) | uint32_t(data[2]) << 8;
    for (int i = 0; i < 8; ++i) in.slots[i] = data[3 + i];
    const auto severity = int32_t(int8_t(data[11]));
    uint32_t id = 0;
    uint64_t number = 0;
    for (int i = 0; i < 4; ++i) id = id << 8 | data[12 + i];
    for (int i = 0; i < 8; ++i) number = number << 8 | data[16 + i];
    size_t at = kFixed;
    for (std::string& text : in.texts) {
        if (at >= size) break;
        size_t n = data[at++];
        if (n == 255 && at + 2 <= size) {
            n = size_t(data[at]) << 8 | data[at + 1];
            at += 2;
        }
        n = std::min(n, size - at);
        text.assign(reinterpret_cast<const char*>(data + at), n);
        at += n;
    }
    PBEventLog& r = in.record;
    r.set_severity(severity);
    r.set_eventid(int32_t(id));
    r.set_eventnumber(int64_t(number));
    fillRecord(in, false);

    // CSV against the reference, for the whole record and for the visible fields.
    const std::string& delimiter = kDelimiters[in.options & 7];
    EventFormatterCSV csv(delimiter);
    std::string straight, viaFields;
    csv.appendRecord(straight, r);
    csv.setEvent(r);
    csv.appendEvent(viaFields);
    const std::string all = referenceLine(r, delimiter, (1u << kFieldCount) - 1);
    check(straight == all && viaFields == all);
    for (uint32_t key = 0; key < kFieldCount; ++key) csv.setFieldVisible(key, (in.visible >> key) & 1);
    check(csv.formatEvent() == referenceLine(r, delimiter, in.visible));

    // Plain text and mini, with their footers.
    EventFormatterPlaintext plain((in.options & 8) != 0);
    plain.setEvent(r);
    plain.setNotes(in.texts[kNotes].c_str());
    for (uint32_t key = 0; key < kFieldCount; ++key) plain.setFieldVisible(key, (in.visible >> key) & 1);
    plain.agentStatuses_[in.texts[kHost]] = in.texts[kStatus];
    plain.agentStatuses_[in.texts[kOtherHost]] = in.texts[kStatus];
    plain.agentVersions_[in.texts[kHost]] = in.texts[kVersion];
    std::string text = plain.formatEvent() + plain.getFooter(in.texts[kGroup]);
    plain.agentStatuses_.clear();
    text += plain.getFooter("");
    EventFormatterMini mini((in.options & 8) != 0);
    mini.setEvent(r);
    for (uint32_t slot = 0; slot < 8; ++slot)
        mini.setMiniSlot(slot, in.slots[slot] < 12 ? in.slots[slot] : 255);
    text += mini.formatEvent();

    // HTML: the agent's texts add no markup.
    const std::string legacy = html<EventFormatterHtmlLegacy>(in, false);
    const std::string modern = html<EventFormatterHtmlModern>(in, false);
    Input clean = in;
    fillRecord(clean, true);
    check(markupCharacters(legacy) == markupCharacters(html<EventFormatterHtmlLegacy>(clean, true)));
    check(markupCharacters(modern) == markupCharacters(html<EventFormatterHtmlModern>(clean, true)));

    // The variables of a configured text from the record.
    text += expandEventVariables(r, in.texts[kTemplate], in.texts[kGroup], "192.0.2.7");
    text += expandInsertionStrings(r, in.texts[kTemplate]);
    static volatile size_t written = 0;  // keeps the texts from being optimised away
    written = written + text.size() + legacy.size() + modern.size();
    return 0;
}
