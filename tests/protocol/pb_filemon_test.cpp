/*
 * Checks the file monitoring record through reflection and a full wire fixture, and pins which
 * fields are required in the record and in its nested history. It also covers how an out-of-range
 * change type is handled. Serialisation is shown to follow field numbers rather than declaration
 * order. Unknown fields and false flags survive copying and re-serialisation.
 */
#include <gtest/gtest.h>

#include <type_traits>

#include "pb_dataitem_filemon.pb.h"
#include "tests/protocol/record_schema_checks.h"
#include "tests/protocol/wire_fixture.h"

namespace dorvane::velmora {
namespace {

using testing::dateTimeWire;
using testing::Wire;

Wire historyWire() {
    return Wire().varint(1, 1800).text(2, "KB").text(3, "9a0364b9e99bb480dd25e1f0284c8555");
}
// The eight required fields only.
Wire filemonWire(int changeType = FilemonSizeInc) {
    // The change type is an int so that cases can pass values outside the enum, such as 5 or -2.
    return Wire()
        .message(1, dateTimeWire())
        .text(2, "C:\\inetpub\\logs")
        .text(3, "u_ex251104.log")
        .varint(4, 2048)
        .text(5, "KB")
        .text(6, "e4d909c290d0fb1ca068ffaddf22cbd0")
        .varint(7, 0)
        .varint(8, changeType);
}
// Every field, in field-number order.
Wire fullFilemonWire() { return filemonWire().varint(9, 1).message(10, historyWire()).varint(11, 1); }

TEST(FilemonSchema, FileShapeAsDeclared) {
    const auto* file = PBFilemon::descriptor()->file();
    EXPECT_EQ(file->name(), "pb_dataitem_filemon.proto");
    testing::expectFileHeader(file, "dorvane.velmora", "pb_datetime.proto");
    EXPECT_EQ(testing::fileContents(file), "PBFilemon enum FilemonChangeType");
    EXPECT_EQ(testing::valueList(FilemonChangeType_descriptor()),
              "FilemonAdd=0 FilemonDelete=1 FilemonSizeInc=2 FilemonSizeDec=3 FilemonChangeChecksum=4");
    EXPECT_EQ(testing::nestedList(PBFilemon::descriptor()), "PBHistory");
    // updateStatus (11) is declared before history (10): reflection shows that order.
    EXPECT_EQ(testing::fieldList(PBFilemon::descriptor()),
              "timestamp=1 filepath=2 filename=3 filesize=4 filesizeType=5 hash=6 isStream=7 changeType=8 "
              "logHistory=9 updateStatus=11 history=10");
    // field(i) indexes declaration order, not field numbers: index 9 is updateStatus (number 11)
    // and index 10 is history (number 10).
    EXPECT_EQ(PBFilemon::descriptor()->field(9)->name(), "updateStatus");
    EXPECT_EQ(PBFilemon::descriptor()->field(10)->name(), "history");
    EXPECT_EQ(testing::fieldList(PBFilemon::PBHistory::descriptor()),
              "filesizeOld=1 filesizeTypeOld=2 hashOld=3");
    // The nested type and its flattened generated name are the same class.
    static_assert(std::is_same_v<PBFilemon::PBHistory, PBFilemon_PBHistory>);
    // Valid change types run from 0 to 4.
    EXPECT_TRUE(FilemonChangeType_IsValid(4));
    EXPECT_FALSE(FilemonChangeType_IsValid(5));
}

TEST(FilemonSchema, WireFixtureParsesToFields) {
    PBFilemon m;
    ASSERT_TRUE(m.ParseFromString(fullFilemonWire().bytes()));
    EXPECT_EQ(m.timestamp().hour(), 13);
    EXPECT_EQ(m.filepath(), "C:\\inetpub\\logs");
    EXPECT_EQ(m.filename(), "u_ex251104.log");
    EXPECT_EQ(m.filesize(), 2048);
    EXPECT_EQ(m.filesizetype(), "KB");
    EXPECT_EQ(m.hash(), "e4d909c290d0fb1ca068ffaddf22cbd0");
    // Field 7 arrived as 0, so isStream is present though false.
    EXPECT_TRUE(m.has_isstream());
    EXPECT_FALSE(m.isstream());
    EXPECT_EQ(m.changetype(), FilemonSizeInc);
    EXPECT_TRUE(m.loghistory());
    EXPECT_TRUE(m.updatestatus());
    EXPECT_EQ(m.history().filesizeold(), 1800);
    EXPECT_EQ(m.history().filesizetypeold(), "KB");
    EXPECT_EQ(m.history().hashold(), "9a0364b9e99bb480dd25e1f0284c8555");
}

TEST(FilemonSchema, EachRequiredFieldDropped) {
    {
        SCOPED_TRACE("PBFilemon");
        testing::expectRequiredFields<PBFilemon>(fullFilemonWire(), {1, 2, 3, 4, 5, 6, 7, 8}, {9, 10, 11});
    }
    {
        SCOPED_TRACE("PBHistory");
        testing::expectRequiredFields<PBFilemon::PBHistory>(historyWire(), {1, 2, 3}, {});
    }
}

TEST(FilemonSchema, IncompleteCases) {
    struct Case {
        const char* name;
        Wire wire;
        const char* missing;
    };
    // An out-of-range change type, 5 or -2, is set aside as unknown, so the required field counts
    // as missing; a gap inside a nested record is reported as a dotted path.
    const Case cases[] = {
        {"change type 5", filemonWire(5), "changeType"},
        {"negative change type", filemonWire(-2), "changeType"},
        {"history without hashOld", filemonWire().message(10, historyWire().without(3)), "history.hashOld"},
        {"timestamp without second", filemonWire().without(1).message(1, dateTimeWire().without(6)),
         "timestamp.second"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(testing::missingFields<PBFilemon>(c.wire), c.missing);
    }
    PBFilemon m;
    // ParsePartialFromString skips the completeness check, so the incomplete record can be
    // inspected: the field stays unset and its value sits in unknown fields as 8 = 5.
    ASSERT_TRUE(m.ParsePartialFromString(filemonWire(5).bytes()));
    EXPECT_FALSE(m.has_changetype());
    testing::expectOnlyUnknownVarint(m, 8, 5);
}

TEST(FilemonSchema, CompleteCasesSurviveUnchanged) {
    struct Case {
        const char* name;
        Wire wire;
    };
    // An empty hashOld still counts as present. The last case places undeclared field 4 inside
    // history and field 15 at the top level, each after the declared fields, which is where
    // serialisation writes unknown fields.
    const Case cases[] = {
        {"required fields only", filemonWire()},
        {"history with an empty hashOld", filemonWire().message(10, historyWire().without(3).text(3, ""))},
        // The fixture is in number order 9, 10, 11, so an unchanged result proves history is written before
        // updateStatus although it is declared after it.
        {"every field", fullFilemonWire()},
        {"undeclared fields in record and history", filemonWire()
                                                        .varint(9, 0)
                                                        .message(10, historyWire().text(4, "old extra"))
                                                        .varint(11, 0)
                                                        .text(15, "x")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::expectSurvivesUnchanged<PBFilemon>(c.wire);
    }
}

TEST(FilemonSchema, SerialisesOptionalFieldsInNumberOrder) {
    PBFilemon m;
    ASSERT_TRUE(m.ParseFromString(filemonWire().bytes()));
    // Set in the reverse of number order; the output still follows the numbers.
    m.set_updatestatus(true);
    *m.mutable_history() = PBFilemon::PBHistory();
    m.mutable_history()->set_filesizeold(1800);
    m.mutable_history()->set_filesizetypeold("KB");
    m.mutable_history()->set_hashold("9a0364b9e99bb480dd25e1f0284c8555");
    m.set_loghistory(true);
    EXPECT_EQ(m.SerializeAsString(), fullFilemonWire().bytes());
}

// A flag sent as 0 stays present and a flag never sent stays absent, through copy, merge and a
// serialise-parse round trip. History was never sent, so it is absent in all of them.
TEST(FilemonSchema, FalseFlagsStayPresent) {
    PBFilemon setFalse;
    ASSERT_TRUE(setFalse.ParseFromString(filemonWire().varint(9, 0).varint(11, 0).bytes()));
    PBFilemon unset;
    ASSERT_TRUE(unset.ParseFromString(filemonWire().bytes()));
    for (const PBFilemon* m : {&setFalse, &unset}) {
        PBFilemon copy(*m);
        PBFilemon merged;
        merged.MergeFrom(*m);
        PBFilemon parsed;
        ASSERT_TRUE(parsed.ParseFromString(m->SerializeAsString()));
        for (const PBFilemon* x : {&copy, &merged, &parsed}) {
            // m == &setFalse picks the expectation: present for the record parsed with 0 flags,
            // absent for the other.
            EXPECT_EQ(x->has_loghistory(), m == &setFalse);
            EXPECT_EQ(x->has_updatestatus(), m == &setFalse);
            EXPECT_FALSE(x->has_history());
        }
    }
}

}  // namespace
}  // namespace dorvane::velmora
