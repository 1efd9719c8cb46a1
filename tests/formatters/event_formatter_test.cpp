/*
 * Checks the shared formatting helpers and the plain-text, mini and CSV layouts. Each test sets an
 * event with setEvent, and optionally binary data, notes, field visibility or mini slots, then
 * compares the output of formatEvent or getFooter with exact strings or golden files. A formatter
 * holds the last values it was given, so one instance can be reused across cases, with each call
 * overwriting what came before. CSV output is also parsed by Python's csv module through popen,
 * which needs python3 on the PATH.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "collector/formatters/event_formatter_csv.h"
#include "collector/formatters/event_formatter_mini.h"
#include "collector/formatters/event_formatter_plaintext.h"
#include "golden.h"

namespace dorvane::velmora {
namespace {

using testing::expectGolden;
using testing::setSampleEvent;

// Types 1, 2, 8, 16 and 128 each get their own class, colour and name. The other listed types, 0,
// 4 and 77, all fall back to the blue Information entry, which uses colour index 2.
TEST(EventFormatter, SetEventChoosesClassAndFallbackName) {
    struct Case {
        uint32_t type;
        const char* rowClass;
        int colour;
        const char* typeText;
    };
    const Case kCases[] = {
        {1, "red", 0, "Error"},          {2, "orange", 1, "Warning"},
        {8, "blue", 2, "Audit Success"}, {16, "black", 3, "Audit Failure"},
        {128, "red", 0, "Critical"},     {0, "blue", 2, "Information"},
        {4, "blue", 2, "Information"},   {77, "blue", 2, "Information"},
    };
    EventFormatterPlaintext f(false);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.type);
        // The fourth argument is empty, so typeText_ comes from the type's built-in name rather
        // than a supplied one.
        f.setEvent(1, c.type, 1, "", "", "", "", "", "", "", "", "m");
        EXPECT_EQ(f.rowClass_, c.rowClass);
        EXPECT_EQ(f.colourIndex_, c.colour);
        EXPECT_EQ(f.typeText_, c.typeText);
    }
    // A non-empty fourth argument overrides the built-in name "Error" for type 1.
    f.setEvent(1, 1, 1, "Fehler", "", "", "", "", "", "", "", nullptr);
    EXPECT_EQ(f.typeText_, "Fehler");
    EXPECT_EQ(f.message_, "m") << "a null message keeps the former one";
}

// Bytes are written as "XX " with an extra space after every group of four, sixteen to a line, and
// each line starts with a four-digit hex offset. Five bytes give "0000: 01 02 03 04  05 ". A full
// line opens the next offset even with no bytes left. Mode 0 indents that offset by fourteen
// spaces after CR LF, mode 1 puts "<br>" before CR LF, and mode 2 yields nothing.
TEST(EventFormatter, HexDump) {
    EXPECT_EQ(hexDump(std::string(), 0), "");
    EXPECT_EQ(hexDump(std::string("\x01\x02\x03\x04\x05", 5), 0), "0000: 01 02 03 04  05 ");
    std::string sixteen;
    for (int i = 0; i < 16; ++i) sixteen += char(i);
    EXPECT_EQ(hexDump(sixteen, 0),
              "0000: 00 01 02 03  04 05 06 07  08 09 0A 0B  0C 0D 0E 0F \r\n              0010: ");
    EXPECT_EQ(hexDump(sixteen, 1), "0000: 00 01 02 03  04 05 06 07  08 09 0A 0B  0C 0D 0E 0F <br>\r\n0010: ");
    EXPECT_EQ(hexDump(sixteen, 2), "");

    // The dump stops at 65535 bytes: 4095 full lines plus 15 bytes on line FFF0. No five-digit
    // offset is ever written.
    const std::string big(70000, '\xAB');
    const std::string dump = hexDump(big, 0);
    size_t shown = 0;
    // The search steps past each match by three, so every dumped byte counts exactly once.
    for (size_t at = dump.find("AB "); at != std::string::npos; at = dump.find("AB ", at + 3)) ++shown;
    EXPECT_EQ(shown, 65535u);
    EXPECT_NE(dump.find("              FFF0: "), std::string::npos);
    EXPECT_EQ(dump.find("10000: "), std::string::npos);
}

TEST(EventFormatter, PlainHelpers) {
    // A period just before a line break is dropped and CR LF becomes LF. The final "c." has no
    // break after it, so its period stays.
    EXPECT_EQ(plainMessage("a.\nb.\r\nc."), "a\nb\nc.");
    EXPECT_EQ(plainField("X", "v"), "X: v\n");
    // A line feed is appended only when the value lacks one, so a value already ending in "\n" is
    // not doubled.
    EXPECT_EQ(plainField("X", "v\n"), "X: v\n");
    EXPECT_EQ(plainTextHeader(""), std::string(64, '=') + "\n");
    EXPECT_EQ(plainTextHeader("Head"), "Head\n" + std::string(64, '=') + "\n");
}

TEST(EventFormatterPlaintext, GoldenRecord) {
    EventFormatterPlaintext f(false);
    setSampleEvent(f);
    expectGolden("plaintext_record.txt", f.formatEvent());
}

// Type 4 falls back to "Information". Empty opcode, category, user, notes and binary data give no
// row, but SOURCE and COMPUTER are printed even when empty. A message with no line feed gets one
// added.
TEST(EventFormatterPlaintext, EmptyOptionalFieldsGiveNoRow) {
    EventFormatterPlaintext f(false);
    f.setEvent(5, 4, 100, "", "", "", "", "Application", "", "", "now", "no line feed");
    f.setBinaryData("");
    const std::string text = f.formatEvent();
    EXPECT_EQ(text,
              "EVENT #     : 5\nEVENT LOG   : Application\nEVENT TYPE  : Information\nSOURCE      : \n"
              "EVENT ID    : 100\nCOMPUTER    : \nDATE / TIME : now\nMESSAGE     : no line feed\n" +
                  std::string(64, '=') + "\n");
}

TEST(EventFormatterPlaintext, HiddenFieldsAreLeftOut) {
    EventFormatterPlaintext f(false);
    setSampleEvent(f);
    // The loop treats the field keys as one contiguous range. The closing line of 64 '=' is
    // printed even when a single field is left.
    for (uint32_t key = kFieldLog; key <= kFieldNotes; ++key) f.setFieldVisible(key, 0);
    f.setFieldVisible(kFieldEventId, 1);
    EXPECT_EQ(f.formatEvent(), "EVENT ID    : 7036\n" + std::string(64, '=') + "\n");
}

// With no agent entries, the given text comes back unchanged. With a single host, only its status
// and version lines are printed, without its name.
TEST(EventFormatterPlaintext, Footer) {
    EventFormatterPlaintext f(false);
    EXPECT_EQ(f.getFooter("text"), "text");
    f.agentStatuses_["pc1"] = "OK";
    f.agentVersions_["pc1"] = "5.2";
    EXPECT_EQ(f.getFooter(""), "OK\nVelmora v5.2\r\n");
    f.agentStatuses_["pc2"] = "Disk low";
    // Once two hosts exist, each block starts with the host name. pc2 has no version, so it gets
    // no "Velmora v" line.
    EXPECT_EQ(f.getFooter(""), "pc1\nOK\nVelmora v5.2\r\n\r\npc2\nDisk low\r\n\r\n");
    // Only a and b appear afterwards, so clearHostFooter empties both the status map and the
    // version map.
    f.clearHostFooter();
    f.agentVersions_["a"] = "1";
    f.agentVersions_["b"] = "2";
    EXPECT_EQ(f.getFooter(""), "a\r\nVelmora v1\r\n\r\n\r\nb\r\nVelmora v2\r\n\r\n\r\n");
}

TEST(EventFormatterMini, SlotsAndSeparators) {
    EventFormatterMini f(false);
    f.setEvent(1, 1, 42, "", "", "Src", "Cat", "System", "", "pc7", "dt", "msg.\n");
    // Slot numbers traced from the expectation: 0 is the computer, 3 the source with "S=", 5 the
    // id with "ID=", 6 the user (empty here, so only its ':' shows) and 7 the message. Slot 255
    // adds nothing, and the message's trailing period is dropped before its line feed.
    const uint16_t slots[] = {0, 3, 5, 6, 7, 255, 255, 255};
    for (uint32_t i = 0; i < 8; ++i) f.setMiniSlot(i, slots[i]);
    EXPECT_EQ(f.formatEvent(), "pc7:S=Src:ID=42::msg\n");

    f.setEvent(1, 1, 42, "", "", "Src", "Cat", "System", "bob", "pc7", "dt", "m");
    f.setBinaryData(std::string("\x0F", 1));
    // 1 is the log, 2 the type name, 4 the category with "C=", 6 the user with "USR=", 8 the hex
    // dump with "BIN=" and 9 the date with "DATE=". The unknown 99 adds an empty field, which
    // gives the trailing colon.
    const uint16_t all[] = {1, 2, 4, 6, 8, 9, 99, 255};
    for (uint32_t i = 0; i < 8; ++i) f.setMiniSlot(i, all[i]);
    EXPECT_EQ(f.formatEvent(), "System:Error:C=Cat:USR=bob:BIN=0000: 0F :DATE=dt:");
}

// Runs Python's csv reader over `line` and returns the fields it reads, one per line.
std::string readWithPythonCsv(const std::string& line, const std::string& delimiter) {
    // mkstemp needs a writable array ending in XXXXXX and replaces those characters in place.
    char path[] = "/tmp/velmora_csv_XXXXXX";
    const int fd = mkstemp(path);
    // The returned text can never match an expected field list, so the test fails and shows this
    // reason.
    if (fd < 0) return "mkstemp failed";
    // Only the unique path is needed, because the line is written again through ofstream by name.
    close(fd);
    std::ofstream(path, std::ios::binary) << line;
    // newline="" lets the csv reader handle CR LF inside quoted fields itself. Each field is
    // printed on its own line, so fields are compared in order.
    const std::string command =
        "python3 -c 'import csv,sys\nfor row in csv.reader(open(sys.argv[1], newline=\"\"), "
        "delimiter=sys.argv[2]):\n    print(\"\\n\".join(row))' " +
        std::string(path) + " '" + delimiter + "'";
    // pclose is the deleter. If popen fails, the pointer is null, the read loop never runs, and
    // the function returns an empty string.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::string out;
    char buf[256];
    while (pipe && fgets(buf, sizeof buf, pipe.get())) out += buf;
    // The temporary file is removed whatever Python printed.
    std::remove(path);
    return out;
}

// Fields are written in this order: number, log, type, opcode, source, category, id, user,
// computer, date, message. They are joined by the delimiter and the line ends in CR LF. For the
// message "a;b\r\nc\r\n", each break becomes '#' to give "a;b#c#", the last '#' is dropped, and
// the ';' forces quotes.
TEST(EventFormatterCSV, LineLayout) {
    EventFormatterCSV f(";");
    f.setEvent(12, 1, 1000, "", "", "Src", "", "Application", "", "pc1", "dt", "a;b\r\nc\r\n");
    EXPECT_EQ(f.formatEvent(), "12;Application;Error;;Src;;1000;;pc1;dt;\"a;b#c\"\r\n");
    // The message's own trailing '#' is dropped as well, so "plain#" is printed as "plain".
    f.setEvent(12, 1, 1000, "", "", "Src", "", "Application", "", "pc1", "dt", "plain#");
    // A hidden field is left out together with its delimiter, not written as an empty column.
    f.setFieldVisible(kFieldDateTime, 0);
    EXPECT_EQ(f.formatEvent(), "12;Application;Error;;Src;;1000;;pc1;plain\r\n");
    f.setFieldVisible(kFieldMessage, 0);
    EXPECT_EQ(f.formatEvent(), "12;Application;Error;;Src;;1000;;pc1\r\n");
}

// A standard reader must get back the doubled quotes, the delimiters inside fields and the
// backslash unchanged. The message's CR LF becomes "#", and its final LF is dropped.
TEST(EventFormatterCSV, PythonReadsBackTheMeantValues) {
    for (const char* delimiter : {";", ","}) {
        SCOPED_TRACE(delimiter);
        EventFormatterCSV f(delimiter);
        f.setEvent(7, 2, 33, "", "op", std::string("say \"hi\"").c_str(), std::string("c;a,t").c_str(), "Sys",
                   "dom\\u", "pc", "dt", "x;y, \"z\"\r\nnext line\n");
        const std::string line = f.formatEvent();
        EXPECT_EQ(readWithPythonCsv(line, delimiter),
                  "7\nSys\nWarning\nop\nsay \"hi\"\nc;a,t\n33\ndom\\u\npc\ndt\nx;y, \"z\"#next line\n");
    }
}

TEST(EventFormatterCSV, GoldenRecord) {
    EventFormatterCSV f(";");
    setSampleEvent(f);
    expectGolden("csv_record.csv", f.formatEvent());
}

// Quoting and the message's line breaks, field by field: only the source and the message are shown.
TEST(EventFormatterCSV, QuotingAndLineBreaks) {
    struct Case {
        const char* name;
        std::string delimiter, source, message, expected;
    };
    // A CR that is not part of CR LF stays and forces quotes. In "a\r\r\nb", only the CR LF turns
    // into '#'. A '#' made from a line break counts as a delimiter when deciding on quotes, but a
    // dropped trailing one does not. A multi-byte delimiter quotes a field only when the whole
    // delimiter appears inside that field.
    const Case kCases[] = {
        {"nothing to quote", ";", "src", "msg", "src;msg\r\n"},
        {"delimiter in a field", ";", "a;b", "x", "\"a;b\";x\r\n"},
        {"quotes doubled", ";", "q", "say \"hi\"", "q;\"say \"\"hi\"\"\"\r\n"},
        {"a lone CR quotes", ";", "s", "a\rb", "s;\"a\rb\"\r\n"},
        {"CR in the source quotes", ";", "a\rb", "m", "\"a\rb\";m\r\n"},
        {"LF in the source quotes", ";", "a\nb", "m", "\"a\nb\";m\r\n"},
        {"line breaks become #, one trailing # dropped", ";", "s", "a\r\nb\nc\r\n", "s;a#b#c\r\n"},
        {"only one trailing # dropped", ";", "s", "ends##", "s;ends#\r\n"},
        {"CR CR LF", ";", "s", "a\r\r\nb", "s;\"a\r#b\"\r\n"},
        {"empty fields", ";", "", "", ";\r\n"},
        {"the # made from a line break is a delimiter too", "#", "s", "x\ny", "s#\"x#y\"\r\n"},
        {"a dropped trailing # needs no quotes", "#", "s", "x\n", "s#x\r\n"},
        {"multi-byte delimiter", "||", "a|b", "c||d", "a|b||\"c||d\"\r\n"},
        {"multi-byte delimiter split across fields", "||", "a|", "|b", "a||||b\r\n"},
        {"delimiter prefix at the end of a field", "||", "ab|", "x", "ab|||x\r\n"},
        {"no delimiter", "", "a\"b", "c", "\"a\"\"b\"c\r\n"},
        {"blank as delimiter", " ", "a b", "c d", "\"a b\" \"c d\"\r\n"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EventFormatterCSV f(c.delimiter);
        f.setEvent(1, 4, 1, "", "", c.source.c_str(), "", "", "", "", "", c.message.c_str());
        // Only the source and the message stay visible, so each expected line is the source, the
        // delimiter, the message and CR LF.
        for (uint32_t key = kFieldLog; key <= kFieldNotes; ++key) f.setFieldVisible(key, 0);
        f.setFieldVisible(kFieldSource, 1);
        f.setFieldVisible(kFieldMessage, 1);
        EXPECT_EQ(f.formatEvent(), c.expected);
    }
}

}  // namespace
}  // namespace dorvane::velmora
