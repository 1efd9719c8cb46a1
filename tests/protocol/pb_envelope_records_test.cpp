// The host and tracking records inside the envelope: single record fields that arrive twice, completeness at
// depth, an optional enum out of range, and list order through parsing, copying and backup records.

#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "libs/protocol/backup_record.h"
#include "pb_main.pb.h"
#include "tests/protocol/record_schema_checks.h"
#include "tests/protocol/wire_fixture.h"

namespace dorvane::velmora {
namespace {

using testing::dateTimeWire;
using testing::Wire;

// Every envelope built in this file starts with these three fields, so the only thing that changes
// between cases is the record placed after them.
Wire header() { return Wire().text(1, "WKS-0042").text(2, "Workstations").varint(4, 77); }

Wire uptimeWire() { return Wire().message(1, dateTimeWire()).varint(2, 86400).varint(3, 172800); }
// Fields 3 to 9 each carry a distinct text, so a merge result shows which value came from which
// copy; field 10 closes the record with 1.
Wire shutdownWire() {
    Wire w = Wire().message(1, dateTimeWire()).varint(2, 3600);
    for (int n = 3; n <= 9; ++n) w.text(n, "text " + std::to_string(n));
    return w.varint(10, 1);
}
Wire printWire() {
    return Wire()
        .varint(1, 1'762'260'100)
        .message(2, dateTimeWire())
        .text(3, "jdoe")
        .text(4, "Printer 4")
        .text(5, "First.docx")
        .varint(6, 31)
        .varint(7, 4096)
        .varint(8, 2);
}
// Field 3 holds 5'000'000'000, above the 32-bit range, so the policy test can check that the event
// number keeps all 64 bits. The category in field 16 carries a nested record in field 7 with
// values 10 and 20, which the merge test overwrites only in part.
Wire policyWire() {
    Wire w =
        Wire().varint(1, 1).message(2, dateTimeWire()).varint(3, 5'000'000'000).varint(4, 4739).varint(5, 0);
    w.varint(6, 1);
    for (int n = 7; n <= 13; ++n) w.text(n, "caller " + std::to_string(n));
    Wire category;
    for (int n = 1; n <= 6; ++n) category.text(n, "category " + std::to_string(n));
    category.message(7, Wire().varint(1, 10).varint(2, 20));
    return w.message(16, category);
}
// Field 2 holds "service n.2", which the list test reads back as the key to tell the two services
// apart.
Wire serviceWire(int n) {
    Wire w = Wire().message(1, dateTimeWire());
    for (int f = 2; f <= 7; ++f) w.text(f, "service " + std::to_string(n) + "." + std::to_string(f));
    return w.varint(8, 0);
}
// Field 3 is 4'294'967'296 + n, which needs more than 32 bits, so for n = 3 the list test expects
// 4'294'967'299; fields 12 and 14 carry negative numbers.
Wire logonFailureWire(int n) {
    Wire w = Wire().varint(1, n).message(2, dateTimeWire()).varint(3, 4'294'967'296 + n).varint(4, 4625);
    for (int f = 5; f <= 11; ++f) w.text(f, "failure " + std::to_string(n));
    return w.varint(12, -1).text(13, "bad password").varint(14, -1073741718);
}
Wire logonAuthWire(int n) {
    Wire w = Wire().varint(1, n).message(2, dateTimeWire()).varint(3, n).varint(4, 4768);
    for (int f = 5; f <= 13; ++f) w.text(f, "auth " + std::to_string(n));
    return w.varint(14, 88).text(15, "krbtgt");
}
// Field 17 is the one the completeness test drops to get trackingLogonByType[0].logonActionFailed
// reported as missing.
Wire logonByTypeWire(int n) {
    Wire w = Wire().varint(1, n).message(2, dateTimeWire()).varint(3, n).varint(4, 4624);
    for (int f = 5; f <= 13; ++f) w.text(f, "type " + std::to_string(n));
    return w.varint(14, 0).text(15, "").varint(16, 1).varint(17, 0);
}

// A singular record field that appears twice is merged as protobuf does: nested records merge
// field by field, scalars and texts take the later value, and fields sent only in the first copy
// stay. Uptime, for example, gets second 59 from the second copy's timestamp, field 2 becomes
// 90000, and field 3 stays 172800.
TEST(EnvelopeRecords, SingleRecordFieldsReceivedTwiceMergeIntoOne) {
    struct Case {
        const char* name;
        int field;
        Wire first;
        Wire second;
        Wire merged;  // the one record written out again
    };
    // For shutdown, the second copy sets field 9 to an empty text and field 10 to 0; both still
    // replace the earlier values because presence, not content, decides, and the merged record
    // writes them back in number order.
    const Case cases[] = {
        {"uptime (23)", 23, uptimeWire(), Wire().message(1, Wire().varint(6, 59)).varint(2, 90000),
         Wire().message(1, dateTimeWire(59)).varint(2, 90000).varint(3, 172800)},
        {"shutdown details (24)", 24, shutdownWire(), Wire().text(9, "").varint(10, 0),
         shutdownWire().without(9).without(10).text(9, "").varint(10, 0)},
        {"print (32)", 32, printWire(),
         Wire().message(2, Wire().varint(6, 59).varint(7, 500)).text(5, "Second.pdf").varint(8, 3),
         Wire()
             .varint(1, 1'762'260'100)
             .message(2, dateTimeWire(59).varint(7, 500))
             .text(3, "jdoe")
             .text(4, "Printer 4")
             .text(5, "Second.pdf")
             .varint(6, 31)
             .varint(7, 4096)
             .varint(8, 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PBData e;
        // The two copies are concatenated under the same field number, which is valid wire input
        // for a singular message field.
        ASSERT_TRUE(e.ParseFromString(header().message(c.field, c.first).message(c.field, c.second).bytes()));
        // Comparing bytes checks both the merged values and that the record is written only once.
        EXPECT_EQ(e.SerializeAsString(), header().message(c.field, c.merged).bytes());
    }
}

// The second copy touches the timestamp, field 5, field 13, field 14 and two levels of the
// category. The checks show the sources: the event number and year stay from the first copy,
// second becomes 1, the domain maximum becomes 99 while the minimum keeps 10, and field 12 of the
// domain record is added as 7.
TEST(EnvelopeRecords, PolicyReceivedTwiceMergesDetailsFieldByField) {
    const Wire second =
        Wire()
            .message(2, Wire().varint(6, 1))
            .varint(5, 3)
            .text(13, "DC02")
            .message(14, Wire().text(1, "a").text(2, "b").text(3, "c").text(4, "d"))
            .message(16, Wire().text(5, "kerberos").message(7, Wire().varint(2, 99).varint(12, 7)));
    PBData e;
    ASSERT_TRUE(e.ParseFromString(header().message(38, policyWire()).message(38, second).bytes()));
    const auto& p = e.trackingpolicy();
    EXPECT_EQ(p.policytype(), TrustRelationshipCategory);
    EXPECT_EQ(p.sourcecomputer(), "DC02");
    EXPECT_EQ(p.sourceip(), "caller 12");
    EXPECT_EQ(p.eventnumber(), 5'000'000'000);
    EXPECT_EQ(p.timestamp().second(), 1);
    EXPECT_EQ(p.timestamp().year(), 2025);
    EXPECT_EQ(p.userlogonright().userlogonrightlong(), "d");
    EXPECT_EQ(p.policycategory().kerbchanges(), "kerberos");
    EXPECT_EQ(p.policycategory().apcategory(), "category 1");
    EXPECT_EQ(p.policycategory().domainpolicy().dpminpasswordage(), 10);
    EXPECT_EQ(p.policycategory().domainpolicy().dpmaxpasswordage(), 99);
    EXPECT_EQ(p.policycategory().domainpolicy().dpdomainbehaviorversion(), 7);
    // Serialised as one record.
    PBData again;
    // A reparse and a second serialisation give the same bytes, so the merged envelope is stable.
    ASSERT_TRUE(again.ParseFromString(e.SerializeAsString()));
    EXPECT_EQ(again.SerializeAsString(), e.SerializeAsString());
    // UnknownFieldSet parses the bytes without the schema and lists every top-level field
    // occurrence, so counting number 38 shows the policy is written as one record rather than two.
    google::protobuf::UnknownFieldSet topLevel;
    ASSERT_TRUE(topLevel.ParseFromString(e.SerializeAsString()));
    int occurrences = 0;
    for (int i = 0; i < topLevel.field_count(); ++i) occurrences += topLevel.field(i).number() == 38;
    EXPECT_EQ(occurrences, 1);
}

// missingFields reports the path of the missing required field in a record nested in the envelope;
// repeated records carry their index, as in service[0], singular ones do not. An enum out of
// range, as in type 7, counts as missing because the value is moved to unknown fields.
TEST(EnvelopeRecords, IncompleteRecordDeepInsideFailsTheEnvelope) {
    struct Case {
        const char* name;
        int field;
        Wire item;
        const char* missing;
    };
    const Case cases[] = {
        {"managed fan without speed", 39, Wire().varint(1, 0).text(2, "Fan").text(3, "Ok").message(5, Wire()),
         "inventoryHardwareManaged[0].fan.speed"},
        {"managed type 7", 39, Wire().varint(1, 7).text(2, "Fan").text(3, "Ok"),
         "inventoryHardwareManaged[0].type"},
        {"service history without executableOld", 16,
         serviceWire(1).message(9, Wire().text(1, "a").text(2, "b").text(3, "c")),
         "service[0].history.executableOld"},
        {"policy category without kerbChanges", 38,
         policyWire().without(16).message(
             16, Wire().text(1, "1").text(2, "2").text(3, "3").text(4, "4").text(6, "6")),
         "trackingPolicy.policyCategory.kerbChanges"},
        {"print timestamp without year", 32, printWire().without(2).message(2, dateTimeWire().without(1)),
         "trackingPrint.timestamp.year"},
        {"logon by type without its failed flag", 33, logonByTypeWire(1).without(17),
         "trackingLogonByType[0].logonActionFailed"},
        {"uptime without current uptime", 23, uptimeWire().without(2), "uptime.uptimeCurrent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(testing::missingFields<PBData>(header().message(c.field, c.item)), c.missing);
    }
}

// The optional change type of a service record: an unknown number leaves the envelope complete and comes out
// again unchanged when the envelope is serialised (the fixture already has it after the declared fields).
TEST(EnvelopeRecords, UnknownServiceChangeTypeTravelsWithTheEnvelope) {
    // Field 11 is a declared field of the service record, while the value 3 in field 10 is outside
    // the change type's range, so the parser sets it aside as unknown.
    const Wire wire = header().message(16, serviceWire(1).varint(11, 7).varint(10, 3));
    testing::expectSurvivesUnchanged<PBData>(wire);
    PBData e;
    ASSERT_TRUE(e.ParseFromString(wire.bytes()));
    // The out-of-range value leaves the field unset, and the only unknown field the service record
    // holds is 10 = 3.
    EXPECT_FALSE(e.service(0).has_statuschangetype());
    testing::expectOnlyUnknownVarint(e.service(0), 10, 3);
}

// Four views of the same data are compared: the parsed envelope, its copy, and each of the two
// read back from a backup stream.
TEST(EnvelopeRecords, ListsKeepTheirOrderThroughCopiesAndBackupRecords) {
    // Interleaved on the wire; each kind keeps its own order, and the other kinds do not disturb it.
    const Wire wire = header()
                          .message(35, logonFailureWire(1))
                          .message(33, logonByTypeWire(1))
                          .message(16, serviceWire(1))
                          .message(35, logonFailureWire(2))
                          .message(34, logonAuthWire(1))
                          .message(33, logonByTypeWire(2))
                          .message(16, serviceWire(2))
                          .message(35, logonFailureWire(3));
    PBData parsed;
    ASSERT_TRUE(parsed.ParseFromString(wire.bytes()));
    PBData copy(parsed);

    std::vector<uint8_t> file;
    // The copy is appended first, so the reader returns it into fromBackup[0]; the third call to
    // next must report End, showing that no extra record was written.
    ASSERT_TRUE(appendBackupRecord(copy, file));
    ASSERT_TRUE(appendBackupRecord(parsed, file));
    // The byte vector becomes a string stream so the reader consumes it as it would a backup file.
    std::istringstream in(std::string(file.begin(), file.end()));
    BackupRecordReader reader(in);
    std::vector<PBData> fromBackup(2);
    ASSERT_EQ(reader.next(fromBackup[0]), BackupRecordStatus::Record);
    ASSERT_EQ(reader.next(fromBackup[1]), BackupRecordStatus::Record);
    PBData end;
    EXPECT_EQ(reader.next(end), BackupRecordStatus::End);

    for (const PBData* e : {&parsed, &copy, &fromBackup[0], &fromBackup[1]}) {
        ASSERT_EQ(e->trackinglogonfailure_size(), 3);
        ASSERT_EQ(e->trackinglogonauth_size(), 1);
        ASSERT_EQ(e->trackinglogonbytype_size(), 2);
        ASSERT_EQ(e->service_size(), 2);
        // Log-on failures were sent with start times 1, 2 and 3, interleaved with other lists, so
        // indices 0 to 2 must hold them in the order they were sent.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(e->trackinglogonfailure(i).startunix(), i + 1);
        EXPECT_EQ(e->trackinglogonfailure(2).eventnumber(), 4'294'967'299);
        EXPECT_EQ(e->trackinglogonbytype(0).startunix(), 1);
        EXPECT_EQ(e->trackinglogonbytype(1).startunix(), 2);
        EXPECT_EQ(e->service(0).key(), "service 1.2");
        EXPECT_EQ(e->service(1).key(), "service 2.2");
        // Serialisation groups each repeated field together in number order, so the output differs
        // from the interleaved input; the check therefore compares against the parsed envelope
        // instead of the wire.
        EXPECT_EQ(e->SerializeAsString(), parsed.SerializeAsString());
    }
}

}  // namespace
}  // namespace dorvane::velmora
