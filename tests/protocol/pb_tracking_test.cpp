/*
 * Checks the tracking data-item schema against its generated descriptors and against
 * protocol-buffers bytes built by hand. Each builder function returns one complete record of a
 * kind, with every declared field in field-number order. The tests derive their variants from
 * those records: they drop a field with without, append fields with then, or replace a timestamp
 * with an incomplete one. Together the tests pin down the declared names and numbers, which fields
 * are required, how an incomplete record is reported, byte-exact round trips with unknown fields
 * kept, and how a repeated record merges on parse.
 */
#include <gtest/gtest.h>

#include "pb_dataitem_tracking.pb.h"
#include "tests/protocol/record_schema_checks.h"
#include "tests/protocol/wire_fixture.h"

namespace dorvane::velmora {
namespace {

using testing::dateTimeWire;
using testing::Wire;

// Complete process-start record. pid2 is -1, so the ten-byte varint path is exercised. eventnumber
// is 2^33 + 5 = 8,589,934,592 + 5, and it only reads back intact if the field is 64 bits wide.
Wire processStartWire() {
    return Wire()
        .varint(1, 4412)
        .varint(2, -1)
        .varint(3, 704)
        .varint(4, 0)
        .text(5, "WS-0142")
        .text(6, "CORP\\jdoe")
        .text(7, "notepad.exe")
        .text(8, "C:\\Windows\\System32")
        .varint(9, 1'762'260'330)
        .message(10, dateTimeWire())
        .text(11, "0x3e7")
        .varint(12, 8'589'934'597)  // above 2^33
        .text(13, "notepad.exe C:\\notes.txt")
        .varint(14, 2);
}
// Complete process-end record. Its eventnumber is 2^33 + 8, which again needs a 64-bit field.
Wire processEndWire() {
    return Wire()
        .varint(1, 4412)
        .varint(2, 0)
        .text(3, "WS-0142")
        .varint(4, 1'762'260'400)
        .varint(5, 70)
        .text(6, "CORP\\jdoe")
        .varint(7, 8'589'934'600);
}
// Complete orphaned-end record. Duration is an explicit 0, so the tests can check presence apart
// from value.
Wire orphanedWire() {
    return Wire()
        .text(1, "WS-0142")
        .varint(2, 0)
        .varint(3, 4412)
        .varint(4, 0)
        .text(5, "0x3e7")
        .text(6, "jdoe")
        .varint(7, 1);
}
// The action is a parameter so that IncompleteCases can send values outside the enum. An int of -1
// widens to a ten-byte varint here. eventNumber is exactly 2^32.
Wire logonConsoleWire(int action = LogonEnd) {
    return Wire()
        .varint(1, action)
        .varint(2, 1'762'260'000)
        .text(3, "jdoe")
        .text(4, "0x1a2b3c")
        .message(5, dateTimeWire())
        .text(6, "192.0.2.44")
        .varint(7, 10)
        .varint(8, 3389)
        .varint(9, 1)
        .varint(10, 0)
        .varint(11, 3600)
        .varint(12, 4'294'967'296)
        .text(13, "0x1a2b3d")
        .varint(14, 1'762'263'600);
}
// remoteDesktopState is -3, another negative int32 sent as a ten-byte varint.
Wire sessionWire() {
    return Wire()
        .varint(1, 1'762'260'000)
        .message(2, dateTimeWire())
        .text(3, "0x1a2b3c")
        .text(4, "jdoe")
        .text(5, "LAPTOP-77")
        .text(6, "192.0.2.44")
        .text(7, "RDP")
        .varint(8, 77)
        .varint(9, -3)
        .text(10, "0x1a2b3e");
}
// Complete print record. Every field from 1 to 8 is set, which matches the print descriptor's full
// field list.
Wire printWire() {
    return Wire()
        .varint(1, 1'762'260'100)
        .message(2, dateTimeWire())
        .text(3, "jdoe")
        .text(4, "HP LaserJet 4th floor")
        .text(5, "Quarterly report.docx")
        .varint(6, 31)
        .varint(7, 1'048'576)
        .varint(8, 12);
}

// Compares the schema's shape through descriptors only: the file name, the header, the top-level
// order, and each message's fields as name=number in declaration order.
TEST(TrackingSchema, FileShapeAsDeclared) {
    const auto* file = PBTrackingPrint::descriptor()->file();
    EXPECT_EQ(file->name(), "pb_dataitem_tracking.proto");
    // Requires proto2 syntax, the package, and exactly one import. It also requires that no option
    // or explicit default appears at any level.
    testing::expectFileHeader(file, "dorvane.velmora", "pb_datetime.proto");
    EXPECT_EQ(
        testing::fileContents(file),
        "PBTrackingProcessStart PBTrackingProcessEnd PBTrackingProcessEndOrphaned PBTrackingLogonConsole "
        "PBTrackingLogonConsoleSession PBTrackingPrint enum TrackingLogonAction");
    // Enum values are listed in declaration order with their numbers, so renumbering or reordering
    // any of them fails here.
    EXPECT_EQ(testing::valueList(TrackingLogonAction_descriptor()),
              "LogonStart=0 LogonEnd=1 LogonEndOrphaned=2 LogonClearOrphaned=3 LogonUpdateLogonID=4");
    EXPECT_EQ(
        testing::fieldList(PBTrackingProcessStart::descriptor()),
        "pid1=1 pid2=2 pidCreator1=3 pidCreator2=4 computer=5 user=6 filename=7 filepath=8 timestampLocal=9 "
        "timestampUTC=10 logonid=11 eventnumber=12 commandLine=13 tokenElevation=14");
    EXPECT_EQ(testing::fieldList(PBTrackingProcessEnd::descriptor()),
              "pid1=1 pid2=2 computer=3 timestampLocal=4 duration=5 userExit=6 eventnumber=7");
    EXPECT_EQ(testing::fieldList(PBTrackingProcessEndOrphaned::descriptor()),
              "computer=1 duration=2 pid1=3 pid2=4 logonid=5 username=6 incomplete=7");
    EXPECT_EQ(
        testing::fieldList(PBTrackingLogonConsole::descriptor()),
        "action=1 startUnix=2 username=3 logonID=4 timestamp=5 ipaddress=6 logonType=7 port=8 isAdmin=9 "
        "incomplete=10 duration=11 eventNumber=12 logonIDNew=13 endUnix=14");
    EXPECT_EQ(testing::fieldList(PBTrackingLogonConsoleSession::descriptor()),
              "startUnix=1 timestamp=2 logonID=3 username=4 sourceComputer=5 sourceIPaddress=6 hostType=7 "
              "eventNumber=8 remoteDesktopState=9 logonIDsecondary=10");
    EXPECT_EQ(testing::fieldList(PBTrackingPrint::descriptor()),
              "startUnix=1 timestamp=2 username=3 printer=4 documentName=5 documentId=6 bytesPrinted=7 "
              "pagesPrinted=8");
    using FD = google::protobuf::FieldDescriptor;
    // The two fields named incomplete differ in type. It is int32 on the orphaned end and bool on
    // the console logon, so the two cannot be treated alike.
    EXPECT_EQ(PBTrackingProcessEndOrphaned::descriptor()->FindFieldByName("incomplete")->type(),
              FD::TYPE_INT32);
    EXPECT_EQ(PBTrackingLogonConsole::descriptor()->FindFieldByName("incomplete")->type(), FD::TYPE_BOOL);
    // The full name has no package prefix, so the imported timestamp type lives outside this
    // file's package.
    EXPECT_EQ(
        PBTrackingProcessStart::descriptor()->FindFieldByName("timestampUTC")->message_type()->full_name(),
        "PBDateTime");
    // None of the file's messages declares a nested type.
    for (int i = 0; i < file->message_type_count(); ++i)
        EXPECT_EQ(file->message_type(i)->nested_type_count(), 0);
}

// Parses each complete fixture and reads back every field, so a wrong number or type in the schema
// shows up as a wrong value.
TEST(TrackingSchema, WireFixturesParseToFields) {
    PBTrackingProcessStart start;
    ASSERT_TRUE(start.ParseFromString(processStartWire().bytes()));
    EXPECT_EQ(start.pid1(), 4412);
    // A negative int32 sent as a ten-byte varint reads back as -1.
    EXPECT_EQ(start.pid2(), -1);
    EXPECT_EQ(start.pidcreator1(), 704);
    EXPECT_EQ(start.pidcreator2(), 0);
    EXPECT_EQ(start.computer(), "WS-0142");
    EXPECT_EQ(start.user(), "CORP\\jdoe");
    EXPECT_EQ(start.filename(), "notepad.exe");
    EXPECT_EQ(start.filepath(), "C:\\Windows\\System32");
    EXPECT_EQ(start.timestamplocal(), 1'762'260'330);
    // Field 5 of the timestamp fixture carries the minute, 45.
    EXPECT_EQ(start.timestamputc().minute(), 45);
    EXPECT_EQ(start.logonid(), "0x3e7");
    EXPECT_EQ(start.eventnumber(), 8'589'934'597);
    EXPECT_EQ(start.commandline(), "notepad.exe C:\\notes.txt");
    EXPECT_EQ(start.tokenelevation(), 2);

    PBTrackingProcessEnd end;
    ASSERT_TRUE(end.ParseFromString(processEndWire().bytes()));
    EXPECT_EQ(end.pid1(), 4412);
    EXPECT_EQ(end.pid2(), 0);
    EXPECT_EQ(end.computer(), "WS-0142");
    EXPECT_EQ(end.timestamplocal(), 1'762'260'400);
    EXPECT_EQ(end.duration(), 70);
    EXPECT_EQ(end.userexit(), "CORP\\jdoe");
    EXPECT_EQ(end.eventnumber(), 8'589'934'600);

    PBTrackingProcessEndOrphaned orphan;
    ASSERT_TRUE(orphan.ParseFromString(orphanedWire().bytes()));
    EXPECT_EQ(orphan.computer(), "WS-0142");
    // has_duration is true even though the value is zero, because proto2 keeps presence for an
    // explicit default.
    EXPECT_TRUE(orphan.has_duration());
    EXPECT_EQ(orphan.duration(), 0);
    EXPECT_EQ(orphan.pid1(), 4412);
    EXPECT_EQ(orphan.logonid(), "0x3e7");
    EXPECT_EQ(orphan.username(), "jdoe");
    EXPECT_EQ(orphan.incomplete(), 1);

    PBTrackingLogonConsole console;
    ASSERT_TRUE(console.ParseFromString(logonConsoleWire().bytes()));
    // The varint 1 maps to the enum value LogonEnd.
    EXPECT_EQ(console.action(), LogonEnd);
    EXPECT_EQ(console.startunix(), 1'762'260'000);
    EXPECT_EQ(console.username(), "jdoe");
    EXPECT_EQ(console.logonid(), "0x1a2b3c");
    EXPECT_EQ(console.timestamp().day(), 4);
    EXPECT_EQ(console.ipaddress(), "192.0.2.44");
    EXPECT_EQ(console.logontype(), 10);
    EXPECT_EQ(console.port(), 3389);
    EXPECT_TRUE(console.isadmin());
    // An explicit false still counts as present.
    EXPECT_TRUE(console.has_incomplete());
    EXPECT_FALSE(console.incomplete());
    EXPECT_EQ(console.duration(), 3600);
    EXPECT_EQ(console.eventnumber(), 4'294'967'296);
    EXPECT_EQ(console.logonidnew(), "0x1a2b3d");
    EXPECT_EQ(console.endunix(), 1'762'263'600);

    PBTrackingLogonConsoleSession session;
    ASSERT_TRUE(session.ParseFromString(sessionWire().bytes()));
    EXPECT_EQ(session.startunix(), 1'762'260'000);
    EXPECT_EQ(session.timestamp().month(), 11);
    EXPECT_EQ(session.logonid(), "0x1a2b3c");
    EXPECT_EQ(session.username(), "jdoe");
    EXPECT_EQ(session.sourcecomputer(), "LAPTOP-77");
    EXPECT_EQ(session.sourceipaddress(), "192.0.2.44");
    EXPECT_EQ(session.hosttype(), "RDP");
    EXPECT_EQ(session.eventnumber(), 77);
    EXPECT_EQ(session.remotedesktopstate(), -3);
    EXPECT_EQ(session.logonidsecondary(), "0x1a2b3e");

    PBTrackingPrint print;
    ASSERT_TRUE(print.ParseFromString(printWire().bytes()));
    EXPECT_EQ(print.startunix(), 1'762'260'100);
    EXPECT_EQ(print.timestamp().year(), 2025);
    EXPECT_EQ(print.username(), "jdoe");
    EXPECT_EQ(print.printer(), "HP LaserJet 4th floor");
    EXPECT_EQ(print.documentname(), "Quarterly report.docx");
    EXPECT_EQ(print.documentid(), 31);
    EXPECT_EQ(print.bytesprinted(), 1'048'576);
    EXPECT_EQ(print.pagesprinted(), 12);
}

// For each record kind, lists which field numbers make a parse fail when dropped. The optional
// fields are the rest of the fixture.
TEST(TrackingSchema, EachRequiredFieldDropped) {
    {
        SCOPED_TRACE("PBTrackingProcessStart");
        // commandLine is the only optional field of a process start. All thirteen other fields are
        // required.
        testing::expectRequiredFields<PBTrackingProcessStart>(
            processStartWire(), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14}, {13});
    }
    {
        SCOPED_TRACE("PBTrackingProcessEnd");
        testing::expectRequiredFields<PBTrackingProcessEnd>(processEndWire(), {1, 2, 3, 4, 5, 6, 7}, {});
    }
    {
        SCOPED_TRACE("PBTrackingProcessEndOrphaned");
        // An orphaned end only needs computer and duration.
        testing::expectRequiredFields<PBTrackingProcessEndOrphaned>(orphanedWire(), {1, 2}, {3, 4, 5, 6, 7});
    }
    {
        SCOPED_TRACE("PBTrackingLogonConsole");
        // A console logon needs only its action. Every other field may be left out.
        testing::expectRequiredFields<PBTrackingLogonConsole>(logonConsoleWire(), {1},
                                                              {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14});
    }
    {
        SCOPED_TRACE("PBTrackingLogonConsoleSession");
        testing::expectRequiredFields<PBTrackingLogonConsoleSession>(sessionWire(),
                                                                     {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {});
    }
    {
        SCOPED_TRACE("PBTrackingPrint");
        testing::expectRequiredFields<PBTrackingPrint>(printWire(), {1, 2, 3, 4, 5, 6, 7, 8}, {});
    }
}

// Shows how the library names what is missing, including fields inside a nested timestamp, and
// what happens to an enum value it does not know.
TEST(TrackingSchema, IncompleteCases) {
    // Action 5 lies outside the enum. A proto2 parse moves it to the unknown fields, so the
    // required action counts as missing.
    EXPECT_EQ(testing::missingFields<PBTrackingLogonConsole>(logonConsoleWire(5)), "action");
    // -1 is not an enum value either, and it takes the same path as 5.
    EXPECT_EQ(testing::missingFields<PBTrackingLogonConsole>(logonConsoleWire(-1)), "action");
    // The timestamp is removed and appended again without its year. Field order does not matter
    // for parsing, so only the missing year is reported, as a dotted path.
    EXPECT_EQ(testing::missingFields<PBTrackingLogonConsole>(
                  logonConsoleWire().without(5).message(5, dateTimeWire().without(1))),
              "timestamp.year");
    EXPECT_EQ(
        testing::missingFields<PBTrackingPrint>(printWire().without(2).message(2, dateTimeWire().without(5))),
        "timestamp.minute");
    // The path carries the field's own name, timestampUTC, followed by the missing second.
    EXPECT_EQ(testing::missingFields<PBTrackingProcessStart>(
                  processStartWire().without(10).message(10, dateTimeWire().without(6))),
              "timestampUTC.second");

    PBTrackingLogonConsole console;
    // A partial parse accepts the bytes even though the required action ends up absent.
    ASSERT_TRUE(console.ParsePartialFromString(Wire().varint(1, 5).bytes()));
    EXPECT_FALSE(console.has_action());
    // With no action present, the getter returns the enum's first value.
    EXPECT_EQ(console.action(), LogonStart);
    // The rejected 5 is not lost. It is kept as the only unknown field, a varint under number 1.
    testing::expectOnlyUnknownVarint(console, 1, 5);
}

// Each wire given here must come back byte for byte after a parse, a copy, a merge and a second
// round. That is why every wire is built in field-number order with undeclared fields last.
TEST(TrackingSchema, CompleteCasesSurviveUnchanged) {
    {
        SCOPED_TRACE("console logon with only its action");
        // The smallest complete console logon: only field 1, with the value LogonUpdateLogonID
        // (4).
        testing::expectSurvivesUnchanged<PBTrackingLogonConsole>(Wire().varint(1, LogonUpdateLogonID));
    }
    {
        SCOPED_TRACE("process start without command line");
        testing::expectSurvivesUnchanged<PBTrackingProcessStart>(processStartWire().without(13));
    }
    {
        SCOPED_TRACE("orphaned end with computer and a zero duration only");
        // Both required fields of an orphaned end and nothing else. The zero duration must still
        // be written out again.
        const Wire wire = Wire().text(1, "WS-0142").varint(2, 0);
        testing::expectSurvivesUnchanged<PBTrackingProcessEndOrphaned>(wire);
    }
    {
        // Negative int32 values travel as ten-byte varints; event numbers above 2^32.
        SCOPED_TRACE("every field of every kind, with undeclared fields");
        // Number 15 is one past the last declared field, so it is kept as an unknown field and
        // written after the declared ones.
        testing::expectSurvivesUnchanged<PBTrackingProcessStart>(processStartWire().text(15, "extra"));
        testing::expectSurvivesUnchanged<PBTrackingProcessEnd>(processEndWire().varint(8, 1));
        // A fixed32 unknown field checks that wire types other than varint and length-delimited
        // survive as well.
        testing::expectSurvivesUnchanged<PBTrackingProcessEndOrphaned>(orphanedWire().fixed32(8, 7));
        testing::expectSurvivesUnchanged<PBTrackingLogonConsole>(logonConsoleWire().varint(30, 1));
        testing::expectSurvivesUnchanged<PBTrackingLogonConsoleSession>(sessionWire().text(11, "x"));
        // Built in pieces so field 2 carries a timestamp with its own unknown field 9 while number
        // order is kept. The record starts with field 1, then this timestamp, then the fixture's
        // fields 3 to 8, and finally an unknown field 9 at the top level.
        testing::expectSurvivesUnchanged<PBTrackingPrint>(
            Wire()
                .varint(1, 5)
                .message(2, dateTimeWire().text(9, "in timestamp"))
                .then(printWire().without(1).without(2))
                .text(9, "in print"));
    }
}

// A single print record that arrives twice is read as one: the second occurrence merges into the first.
TEST(TrackingSchema, SecondPrintOccurrenceMergesIntoFirst) {
    // On its own, this second record lacks the year and other required timestamp fields. It only
    // parses because the required check runs on the merged result.
    const Wire second =
        Wire().message(2, Wire().varint(6, 59).varint(7, 500)).text(5, "Second.pdf").varint(8, 3);
    PBTrackingPrint print;
    // Scalars from the second record replace the first record's values. The timestamps merge field
    // by field.
    ASSERT_TRUE(print.ParseFromString(printWire().then(second).bytes()));
    EXPECT_EQ(print.documentname(), "Second.pdf");
    EXPECT_EQ(print.pagesprinted(), 3);
    EXPECT_EQ(print.printer(), "HP LaserJet 4th floor");  // set only in the first
    EXPECT_EQ(print.documentid(), 31);
    EXPECT_EQ(print.timestamp().year(), 2025);
    // Second and msec come from the second timestamp, while the year from the first one stays.
    EXPECT_EQ(print.timestamp().second(), 59);
    EXPECT_EQ(print.timestamp().msec(), 500);
}

}  // namespace
}  // namespace dorvane::velmora
