/*
 * Checks the log-file record: its descriptor shape, parsing of a hand-built wire fixture, the
 * required fields at each nesting level, the path reported for an incomplete entry, and byte-exact
 * round trips of complete records. The descriptor shape covers the file name, imports, nested
 * types, field names and numbers. Fixtures come from small Wire builders. Descriptor listings and
 * round-trip checks come from helpers in record_schema_checks.h.
 */
#include <gtest/gtest.h>

#include <type_traits>

#include "pb_dataitem_logfile.pb.h"
#include "tests/protocol/record_schema_checks.h"
#include "tests/protocol/wire_fixture.h"

namespace dorvane::velmora {
namespace {

using testing::dateTimeWire;
using testing::Wire;

// One list entry: key as field 1, value as field 2. An int value of -1 is written as a
// sign-extended varint and reads back as -1.
Wire intField(int key, int value) { return Wire().varint(1, key).varint(2, value); }
Wire textField(int key, const char* value) { return Wire().varint(1, key).text(2, value); }
// Two integer entries, two text entries and one lookup entry, so both list sizes and entry order
// are checked.
Wire delimitedWire() {
    return Wire()
        .text(1, "IIS W3C")
        .varint(2, 4)
        .message(3, intField(7, 200))
        .message(3, intField(8, -1))
        .message(4, textField(1, "GET"))
        .message(4, textField(2, "/index.html"))
        .message(5, textField(3, "Mozilla/5.0"));
}
// The six required fields only.
Wire logFileWire() {
    return Wire()
        .message(1, dateTimeWire())
        .text(2, "u_ex*.log")
        .text(3, "C:\\inetpub\\logs\\LogFiles\\W3SVC1")
        .text(4, "u_ex251104.log")
        .text(5, "C:\\inetpub\\logs\\LogFiles\\W3SVC1")
        .text(6, "IIS web log");
}
// Adds both optional text forms to the six required fields.
Wire fullLogFileWire() {
    return logFileWire().text(7, "2025-11-04 13:45:30 GET /index.html 200").message(8, delimitedWire());
}

TEST(LogFileSchema, FileShapeAsDeclared) {
    const auto* file = PBLogFile::descriptor()->file();
    EXPECT_EQ(file->name(), "pb_dataitem_logfile.proto");
    testing::expectFileHeader(file, "dorvane.velmora", "pb_datetime.proto");
    EXPECT_EQ(testing::fileContents(file), "PBLogFile");
    EXPECT_EQ(testing::nestedList(PBLogFile::descriptor()), "MapFieldInteger MapFieldString Delimited");
    // Lists name=number pairs in declaration order. The names keep their declared case, while the
    // generated getters are lower case.
    EXPECT_EQ(testing::fieldList(PBLogFile::descriptor()),
              "timestamp=1 filename=2 filepath=3 filenameActual=4 filepathActual=5 filenameDescription=6 "
              "textSimple=7 textDelimited=8");
    EXPECT_EQ(testing::fieldList(PBLogFile::MapFieldInteger::descriptor()), "key=1 value=2");
    EXPECT_EQ(testing::fieldList(PBLogFile::MapFieldString::descriptor()), "key=1 value=2");
    EXPECT_EQ(testing::fieldList(PBLogFile::Delimited::descriptor()),
              "fileDefinitionName=1 revision=2 fieldsInteger=3 fieldsString=4 fieldsStringLookup=5");
    // Lists of pairs, not protocol-buffers maps.
    for (int i = 2; i < 5; ++i) {
        // Descriptor indexes 2 to 4 are fields 3, 4 and 5. Because they are repeated messages
        // rather than maps, duplicate keys and wire order survive.
        const auto* f = PBLogFile::Delimited::descriptor()->field(i);
        EXPECT_TRUE(f->is_repeated()) << f->name();
        EXPECT_FALSE(f->is_map()) << f->name();
    }
    // The nested-type names and the flat generated names denote the same class.
    static_assert(std::is_same_v<PBLogFile::Delimited, PBLogFile_Delimited>);
    static_assert(std::is_same_v<PBLogFile::MapFieldString, PBLogFile_MapFieldString>);
}

TEST(LogFileSchema, WireFixtureParsesToFields) {
    PBLogFile m;
    ASSERT_TRUE(m.ParseFromString(fullLogFileWire().bytes()));
    EXPECT_EQ(m.timestamp().year(), 2025);
    EXPECT_EQ(m.filename(), "u_ex*.log");
    EXPECT_EQ(m.filepath(), "C:\\inetpub\\logs\\LogFiles\\W3SVC1");
    EXPECT_EQ(m.filenameactual(), "u_ex251104.log");
    EXPECT_EQ(m.filepathactual(), "C:\\inetpub\\logs\\LogFiles\\W3SVC1");
    EXPECT_EQ(m.filenamedescription(), "IIS web log");
    EXPECT_EQ(m.textsimple(), "2025-11-04 13:45:30 GET /index.html 200");
    const auto& d = m.textdelimited();
    EXPECT_EQ(d.filedefinitionname(), "IIS W3C");
    EXPECT_EQ(d.revision(), 4);
    ASSERT_EQ(d.fieldsinteger_size(), 2);
    EXPECT_EQ(d.fieldsinteger(0).key(), 7);
    EXPECT_EQ(d.fieldsinteger(0).value(), 200);
    EXPECT_EQ(d.fieldsinteger(1).key(), 8);
    EXPECT_EQ(d.fieldsinteger(1).value(), -1);
    ASSERT_EQ(d.fieldsstring_size(), 2);
    EXPECT_EQ(d.fieldsstring(0).key(), 1);
    EXPECT_EQ(d.fieldsstring(0).value(), "GET");
    EXPECT_EQ(d.fieldsstring(1).value(), "/index.html");
    ASSERT_EQ(d.fieldsstringlookup_size(), 1);
    EXPECT_EQ(d.fieldsstringlookup(0).key(), 3);
    EXPECT_EQ(d.fieldsstringlookup(0).value(), "Mozilla/5.0");
}

TEST(LogFileSchema, EachRequiredFieldDropped) {
    {
        SCOPED_TRACE("PBLogFile");
        // The required lists here and below have the same shape as the required and optional lists
        // used at the other levels.
        testing::expectRequiredFields<PBLogFile>(fullLogFileWire(), {1, 2, 3, 4, 5, 6}, {7, 8});
    }
    {
        SCOPED_TRACE("Delimited");
        testing::expectRequiredFields<PBLogFile::Delimited>(delimitedWire(), {1, 2}, {3, 4, 5});
    }
    {
        SCOPED_TRACE("MapFieldInteger");
        // Both key and value are required in each entry type.
        testing::expectRequiredFields<PBLogFile::MapFieldInteger>(intField(1, 2), {1, 2}, {});
    }
    {
        SCOPED_TRACE("MapFieldString");
        testing::expectRequiredFields<PBLogFile::MapFieldString>(textField(1, "x"), {1, 2}, {});
    }
}

// missingFields names the absent field by its path, with list indexes counted from 0. For example,
// a third integer entry carrying only key 9 is reported as fieldsInteger[2].value. The lookup list
// had one entry, so the added one is [1].
TEST(LogFileSchema, IncompleteListEntryFailsTheRecord) {
    struct Case {
        const char* name;
        Wire delimited;
        const char* missing;
    };
    const Case cases[] = {
        {"integer entry without value", delimitedWire().message(3, Wire().varint(1, 9)),
         "textDelimited.fieldsInteger[2].value"},
        {"text entry without key", delimitedWire().message(4, Wire().text(2, "v")),
         "textDelimited.fieldsString[2].key"},
        {"lookup entry without value", delimitedWire().message(5, Wire().varint(1, 4)),
         "textDelimited.fieldsStringLookup[1].value"},
        {"no revision", delimitedWire().without(2), "textDelimited.revision"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(testing::missingFields<PBLogFile>(logFileWire().message(8, c.delimited)), c.missing);
    }
}

TEST(LogFileSchema, CompleteCasesSurviveUnchanged) {
    struct Case {
        const char* name;
        Wire wire;
    };
    const Case cases[] = {
        {"neither text form", logFileWire()},
        {"both text forms", fullLogFileWire()},
        {"delimited with three empty lists", logFileWire().message(8, Wire().text(1, "CSV").varint(2, 0))},
        // Keys are not unique: both entries stay, in wire order.
        {"same key twice", logFileWire().message(8, Wire()
                                                        .text(1, "CSV")
                                                        .varint(2, 1)
                                                        .message(4, textField(5, "second"))
                                                        .message(4, textField(5, "first")))},
        {"undeclared fields at each level",
         logFileWire()
             .message(
                 8,
                 Wire().text(1, "CSV").varint(2, 2).message(4, textField(9, "v").varint(3, 1)).text(6, "d"))
             .varint(9, 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::expectSurvivesUnchanged<PBLogFile>(c.wire);
    }
    PBLogFile m;
    // Parsed again to show both entries with key 5 are kept in wire order, where a map would keep
    // only one.
    ASSERT_TRUE(m.ParseFromString(cases[3].wire.bytes()));
    ASSERT_EQ(m.textdelimited().fieldsstring_size(), 2);
    EXPECT_EQ(m.textdelimited().fieldsstring(0).value(), "second");
    EXPECT_EQ(m.textdelimited().fieldsstring(1).value(), "first");
}

}  // namespace
}  // namespace dorvane::velmora
