// Formatting straight from the agent's record must give the bytes the loose-text setEvent gives, in every
// layout, record after record in one reused buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>

#include "collector/formatters/event_formatter_csv.h"
#include "collector/formatters/event_formatter_html_legacy.h"
#include "collector/formatters/event_formatter_html_modern.h"
#include "collector/formatters/event_formatter_mini.h"
#include "collector/formatters/event_formatter_plaintext.h"
#include "golden.h"

namespace dorvane::velmora {
namespace {

using testing::expectGolden;
using testing::setSampleEvent;

// The record setSampleEvent describes.
PBEventLog sampleRecord() {
    PBEventLog r;
    r.set_severity(2);
    r.set_eventnumber(4711);
    r.set_eventid(7036);
    r.set_opcode("Info");
    r.set_source("Service Control Manager");
    r.set_category("None");
    r.set_log("System");
    r.set_user("NT AUTHORITY\\SYSTEM");
    r.set_computer("srv01.example.local");
    r.set_strdatetime("2024.03.07 09:05:01");
    r.set_message("The Print Spooler service entered the stopped state.\r\nSecond line of the message.\r\n");
    r.set_binary(std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C\x0D\x0E\x0F\x10\x11\x12", 18));
    return r;
}

PBEventLog shortRecord() {
    PBEventLog r;
    r.set_severity(1);
    r.set_eventnumber(-3);
    r.set_eventid(-1);
    r.set_source("S;\"q\"");
    r.set_log("L");
    r.set_computer("c");
    r.set_strdatetime("dt");
    r.set_message("one\ntwo\n");
    return r;
}

struct Layout {
    const char* name;
    std::function<std::unique_ptr<EventFormatter>()> make;
    const char* golden;  // of the sample record, or null
};

TEST(RecordFormatting, SameBytesAsTheLooseTexts) {
    const Layout kLayouts[] = {
        {"csv", [] { return std::make_unique<EventFormatterCSV>(";"); }, "csv_record.csv"},
        {"plain text", [] { return std::make_unique<EventFormatterPlaintext>(false); },
         "plaintext_record.txt"},
        {"legacy html", [] { return std::make_unique<EventFormatterHtmlLegacy>(false); }, nullptr},
        {"modern html", [] { return std::make_unique<EventFormatterHtmlModern>(true); }, nullptr},
        {"mini", [] { return std::make_unique<EventFormatterMini>(false); }, nullptr},
    };
    for (const Layout& layout : kLayouts) {
        SCOPED_TRACE(layout.name);
        auto loose = layout.make();
        auto fromRecord = layout.make();
        for (uint32_t slot = 0; slot < 8; ++slot) {  // the mini layout's slots: every field but the date
            loose->setMiniSlot(slot, uint16_t(slot + 1));
            fromRecord->setMiniSlot(slot, uint16_t(slot + 1));
        }
        setSampleEvent(*loose);
        std::string expected = loose->formatEvent();
        if (layout.golden) expectGolden(layout.golden, expected);
        const PBEventLog second = shortRecord();
        loose->setEvent(second.eventnumber(), 1, second.eventid(), "Error", "", second.source().c_str(), "",
                        "L", "", "c", "dt", second.message().c_str());
        loose->setBinaryData("");
        expected += loose->formatEvent();

        std::string buffer = "kept;";
        fromRecord->setEvent(sampleRecord());
        fromRecord->setNotes("Filter: services stopping");
        fromRecord->appendEvent(buffer);
        fromRecord->setEvent(second);
        fromRecord->appendEvent(buffer);
        EXPECT_EQ(buffer, "kept;" + expected);

        // appendRecord writes the same bytes; a layout that keeps no texts of its own writes them too.
        auto direct = layout.make();
        for (uint32_t slot = 0; slot < 8; ++slot) direct->setMiniSlot(slot, uint16_t(slot + 1));
        direct->setNotes("Filter: services stopping");
        std::string appended = "kept;";
        direct->appendRecord(appended, sampleRecord());
        direct->appendRecord(appended, second);
        EXPECT_EQ(appended, "kept;" + expected);
    }
}

TEST(RecordFormatting, TextsEndAtTheirFirstNulByte) {
    PBEventLog r = shortRecord();
    r.set_source(std::string("ab\0cd", 5));
    r.set_message(std::string("m\0hidden", 8));
    EventFormatterCSV f(";");
    f.setEvent(r);
    EXPECT_EQ(f.formatEvent(), "-3;L;Error;;ab;;-1;;c;dt;m\r\n");
}

// The CSV rules written out the plain way, each step on its own text: every text up to its first NUL, the
// message's CRLF and LF as "#" and one trailing "#" dropped, then a field holding the delimiter, a quote or
// a line break quoted with its quotes doubled.
std::string csvByTheRules(const PBEventLog& r, const std::string& delimiter) {
    auto text = [](const std::string& s) { return s.substr(0, ::strnlen(s.data(), s.size())); };
    auto replaceAll = [](std::string s, const std::string& from, const std::string& to) {
        for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
            s.replace(at, from.size(), to);
        return s;
    };
    std::string message = replaceAll(replaceAll(text(r.message()), "\r\n", "#"), "\n", "#");
    if (!message.empty() && message.back() == '#') message.pop_back();
    const std::string fields[] = {std::to_string(r.eventnumber()),
                                  text(r.log()),
                                  eventTypeName(uint32_t(r.severity())),
                                  text(r.opcode()),
                                  text(r.source()),
                                  text(r.category()),
                                  std::to_string(r.eventid()),
                                  text(r.user()),
                                  text(r.computer()),
                                  text(r.strdatetime()),
                                  message};
    std::string line;
    for (const std::string& field : fields) {
        if (&field != fields) line += delimiter;
        const bool quote = (!delimiter.empty() && field.find(delimiter) != std::string::npos) ||
                           field.find_first_of("\"\r\n") != std::string::npos;
        line += quote ? "\"" + replaceAll(field, "\"", "\"\"") + "\"" : field;
    }
    return line + "\r\n";
}

// The CSV layout copies each field in one pass, quoting it once the pass meets the need: random texts of the
// bytes that matter (quotes, line breaks, NULs, "#", parts of the delimiter), short and across several
// vector steps of sixteen and of thirty-two bytes, in every field, with delimiters that hold such bytes
// themselves. Both ways in (the record, and the loose texts) give the bytes the rules give.
TEST(RecordFormatting, CsvFieldsFollowTheQuotingRulesWhateverTheirBytes) {
    const std::string delimiters[] = {";", ",", "||", "#", "\r\n", "", " ", "\"", std::string(";\0", 2), "a#"};
    const char alphabet[] = {'a', 'b', ';', ',', '|', '#', '"', '\r', '\n', '\0', ' ', 'x'};
    std::mt19937 random(98);
    auto randomText = [&] {
        const size_t length = random() % 3 == 0 ? random() % 4 : random() % 100;
        std::string s;
        for (size_t i = 0; i < length; ++i)
            s += random() % 3 == 0 ? alphabet[random() % sizeof alphabet] : char('c' + random() % 20);
        return s;
    };
    for (const std::string& delimiter : delimiters) {
        SCOPED_TRACE(::testing::PrintToString(delimiter));
        EventFormatterCSV direct(delimiter), loose(delimiter);
        for (int n = 0; n < 2000; ++n) {
            PBEventLog r;
            r.set_eventnumber(int64_t(random()) - 5);
            r.set_eventid(int32_t(random() % 20000) - 10);
            r.set_severity(int32_t(random() % 3 == 0 ? random() % 4 : 1u << (random() % 8)));
            for (std::string* field : {r.mutable_log(), r.mutable_opcode(), r.mutable_source(),
                                       r.mutable_category(), r.mutable_user(), r.mutable_computer(),
                                       r.mutable_strdatetime(), r.mutable_message()})
                *field = randomText();
            const std::string expected = csvByTheRules(r, delimiter);
            std::string appended = "x";
            direct.appendRecord(appended, r);
            ASSERT_EQ(appended, "x" + expected) << ::testing::PrintToString(r.message());
            loose.setEvent(r);
            ASSERT_EQ(loose.formatEvent(), expected) << ::testing::PrintToString(r.message());
        }
    }
}

}  // namespace
}  // namespace dorvane::velmora
