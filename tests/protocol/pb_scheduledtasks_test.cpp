/*
 * Checks the scheduled-task schema, whose package puts the generated classes in dorvane::velmora
 * beside these tests. detailsWire fills all sixteen detail fields and changeWire fills the three
 * change fields. taskWire writes only task fields 1 to 3, and fullTaskWire adds the optional
 * fields 4 to 7 on top of it. The tests parse these bytes, report missing fields by dotted path,
 * round-trip complete records and measure the key size at field 16.
 */
#include <gtest/gtest.h>

#include <type_traits>

#include "pb_dataitem_scheduledtasks.pb.h"
#include "tests/protocol/record_schema_checks.h"
#include "tests/protocol/wire_fixture.h"

namespace dorvane::velmora {
namespace {

using testing::dateTimeWire;
using testing::Wire;
using Task = PBHealthScheduledTask;

// All sixteen fields are required, so leaving any line out makes the record incomplete. Field 4 is
// negative and field 5 is above 2^32, so both numeric fields must stay signed and 64-bit wide.
Wire detailsWire() {
    return Wire()
        .varint(1, 1)
        .text(2, "The operation completed successfully.")
        .text(3, "2025-11-04 02:00:00")
        .varint(4, -2147020576)  // an HRESULT-style negative code
        .varint(5, 133'750'440'000'000'000)
        .varint(6, 1)
        .text(7, "C:\\Scripts\\backup.cmd")
        .varint(8, 2)
        .text(9, "Daily 02:00; At logon")
        .text(10, "Ready")
        .varint(11, 1)
        .varint(12, 0)
        .varint(13, 1)
        .varint(14, 0)
        .varint(15, 0)
        .varint(16, 1);
}
// All three change texts are required. A later round-trip case appends undeclared field 4 to this
// record.
Wire changeWire() { return Wire().text(1, "Triggers").text(2, "Daily 01:00").text(3, "Daily 02:00"); }
// The default TaskChanged (2) keeps the record complete. The tests pass 3 and -1 because both fall
// outside ScheduledTaskChangeType.
Wire taskWire(int changeType = TaskChanged) {
    return Wire().message(1, dateTimeWire()).varint(2, changeType).text(3, "\\Backup\\Nightly");
}
// Appends fields 4 to 7 in ascending order after the 1 to 3 that taskWire wrote.
Wire fullTaskWire() {
    return taskWire().text(4, "SYSTEM").varint(5, 1).message(6, detailsWire()).message(7, changeWire());
}

TEST(ScheduledTaskSchema, FileShapeAsDeclared) {
    const auto* file = Task::descriptor()->file();
    EXPECT_EQ(file->name(), "pb_dataitem_scheduledtasks.proto");
    testing::expectFileHeader(file, "dorvane.velmora", "pb_datetime.proto");
    EXPECT_EQ(testing::fileContents(file), "PBHealthScheduledTask enum ScheduledTaskChangeType");
    EXPECT_EQ(testing::valueList(ScheduledTaskChangeType_descriptor()),
              "TaskAdded=0 TaskRemoved=1 TaskChanged=2");
    EXPECT_EQ(testing::nestedList(Task::descriptor()), "TaskDetails TaskChangeDetails");
    EXPECT_EQ(testing::fieldList(Task::descriptor()),
              "timestamp=1 changeType=2 taskName=3 taskUser=4 logHistory=5 details=6 detailsChange=7");
    EXPECT_EQ(
        testing::fieldList(Task::TaskDetails::descriptor()),
        "enabled=1 strLastRunResult=2 strLastRunTime=3 numLastRunResult=4 numLastRunTime=5 actionCount=6 "
        "actions=7 triggerCount=8 triggers=9 state=10 hasLogonTrigger=11 hasEventTrigger=12 "
        "hasTimeTrigger=13 hasBootTrigger=14 hasSessionStateChangeTrigger=15 hasOtherTriggers=16");
    EXPECT_EQ(testing::fieldList(Task::TaskChangeDetails::descriptor()),
              "fieldChanged=1 valueOld=2 valueNew=3");
    static_assert(std::is_same_v<Task::TaskDetails, PBHealthScheduledTask_TaskDetails>);
    static_assert(std::is_same_v<Task::TaskChangeDetails, PBHealthScheduledTask_TaskChangeDetails>);
}

TEST(ScheduledTaskSchema, WireFixtureParsesToFields) {
    Task m;
    ASSERT_TRUE(m.ParseFromString(fullTaskWire().bytes()));
    // Day 4 comes from the shared timestamp fixture.
    EXPECT_EQ(m.timestamp().day(), 4);
    EXPECT_EQ(m.changetype(), TaskChanged);
    EXPECT_EQ(m.taskname(), "\\Backup\\Nightly");
    EXPECT_EQ(m.taskuser(), "SYSTEM");
    EXPECT_TRUE(m.loghistory());
    const auto& d = m.details();
    EXPECT_TRUE(d.enabled());
    EXPECT_EQ(d.strlastrunresult(), "The operation completed successfully.");
    EXPECT_EQ(d.strlastruntime(), "2025-11-04 02:00:00");
    // The negative code must read back unchanged, so numLastRunResult must stay a signed type.
    EXPECT_EQ(d.numlastrunresult(), -2147020576);
    // This value is far above 2^32, so numLastRunTime is checked as a 64-bit field.
    EXPECT_EQ(d.numlastruntime(), 133'750'440'000'000'000);
    EXPECT_EQ(d.actioncount(), 1);
    EXPECT_EQ(d.actions(), "C:\\Scripts\\backup.cmd");
    EXPECT_EQ(d.triggercount(), 2);
    EXPECT_EQ(d.triggers(), "Daily 02:00; At logon");
    EXPECT_EQ(d.state(), "Ready");
    EXPECT_TRUE(d.haslogontrigger());
    EXPECT_FALSE(d.haseventtrigger());
    EXPECT_TRUE(d.hastimetrigger());
    EXPECT_FALSE(d.hasboottrigger());
    EXPECT_FALSE(d.hassessionstatechangetrigger());
    EXPECT_TRUE(d.hasothertriggers());
    EXPECT_EQ(m.detailschange().fieldchanged(), "Triggers");
    EXPECT_EQ(m.detailschange().valueold(), "Daily 01:00");
    EXPECT_EQ(m.detailschange().valuenew(), "Daily 02:00");
}

TEST(ScheduledTaskSchema, EachRequiredFieldDropped) {
    {
        SCOPED_TRACE("PBHealthScheduledTask");
        // Task fields 1 to 3 are dropped as required, and 4 to 7 stay optional.
        testing::expectRequiredFields<Task>(fullTaskWire(), {1, 2, 3}, {4, 5, 6, 7});
    }
    {
        SCOPED_TRACE("TaskDetails");
        testing::expectRequiredFields<Task::TaskDetails>(
            detailsWire(), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, {});
    }
    {
        SCOPED_TRACE("TaskChangeDetails");
        testing::expectRequiredFields<Task::TaskChangeDetails>(changeWire(), {1, 2, 3}, {});
    }
}

// Each case leaves exactly one required field unset, either at the top level or one level down,
// and expects its dotted path. The two out-of-range change types count as unset because the closed
// enum sets the number aside.
TEST(ScheduledTaskSchema, IncompleteCases) {
    struct Case {
        const char* name;
        Wire wire;
        const char* missing;
    };
    const Case cases[] = {
        {"details with fifteen of sixteen fields", taskWire().message(6, detailsWire().without(16)),
         "details.hasOtherTriggers"},
        {"change without its new value", taskWire().message(7, changeWire().without(3)),
         "detailsChange.valueNew"},
        {"change type 3", taskWire(3), "changeType"},
        {"negative change type", taskWire(-1), "changeType"},
        {"timestamp without month", taskWire().without(1).message(1, dateTimeWire().without(2)),
         "timestamp.month"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(testing::missingFields<Task>(c.wire), c.missing);
    }
    Task m;
    // The partial parse accepts the record despite the unset required field. changeType then reads
    // TaskAdded (0), and the 3 survives only as an unknown varint on field 2.
    ASSERT_TRUE(m.ParsePartialFromString(taskWire(3).bytes()));
    EXPECT_FALSE(m.has_changetype());
    EXPECT_EQ(m.changetype(), TaskAdded);
    testing::expectOnlyUnknownVarint(m, 2, 3);
}

// A removal that carries both detail records is still complete, so the schema does not tie the
// optional sections to the change type.
TEST(ScheduledTaskSchema, CompleteCasesSurviveUnchanged) {
    struct Case {
        const char* name;
        Wire wire;
    };
    // The last case appends undeclared numbers after the declared ones at every level: 17 in the
    // details, 4 in the change and 8 in the task.
    const Case cases[] = {
        {"name, type and timestamp only", taskWire(TaskAdded)},
        {"both detail records on a removal",
         taskWire(TaskRemoved).message(6, detailsWire()).message(7, changeWire())},
        {"every field", fullTaskWire()},
        {"undeclared fields at each level", taskWire()
                                                .message(6, detailsWire().varint(17, 1))
                                                .message(7, changeWire().text(4, "x"))
                                                .text(8, "y")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::expectSurvivesUnchanged<Task>(c.wire);
    }
}

// Keys of fields 1 to 15 fit one byte; field 16's key (16 << 3 = 128) takes two: 0x80 0x01.
TEST(ScheduledTaskSchema, SixteenthFieldTakesATwoByteKey) {
    // SerializePartialAsString writes only what is set, without checking the fifteen required
    // fields that stay unset here.
    Task::TaskDetails d;
    d.set_hasothertriggers(true);
    EXPECT_EQ(d.SerializePartialAsString(), std::string("\x80\x01\x01", 3));
    // Clear drops the first flag, so the second output holds field 15 alone.
    d.Clear();
    d.set_hassessionstatechangetrigger(true);
    // Field 15 is the highest number whose key still fits one byte. Its record is therefore two
    // bytes, against three for field 16.
    EXPECT_EQ(d.SerializePartialAsString(), std::string("\x78\x01", 2));
}

}  // namespace
}  // namespace dorvane::velmora
