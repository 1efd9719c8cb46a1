// Formatting straight from the agent's record must give the bytes the loose-text setEvent gives, in every
// layout, record after record in one reused buffer.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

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

}  // namespace
}  // namespace dorvane::velmora
