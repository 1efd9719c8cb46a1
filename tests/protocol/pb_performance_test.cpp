/*
 * Checks the generated performance classes against their descriptors, then against wire bytes
 * built by hand. Each builder writes its fields in ascending number order. The tests parse those
 * bytes, drop single fields, push enum fields out of range and pass whole records to
 * expectSurvivesUnchanged. baseWire nests mappingUpdateWire and trendDataWire, so a change to a
 * nested builder reaches every test that uses the base record. Float fields go onto the wire as
 * fixed32 bit patterns from floatBits.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <type_traits>

#include "pb_dataitem_performance.pb.h"
#include "tests/protocol/record_schema_checks.h"
#include "tests/protocol/wire_fixture.h"

namespace dorvane::velmora {
namespace {

using testing::dateTimeWire;
using testing::Wire;

// Gives the raw bit pattern of a float, so fixed32 can write it as the field's four bytes. The
// test values -0.125 and 92.5 are exact in binary, which is why the parse checks can compare them
// with EXPECT_EQ.
uint32_t floatBits(float f) { return std::bit_cast<uint32_t>(f); }

// The default ClearTrend (1) gives a complete record. Passing 2 or -1 puts a number outside
// PerformanceControlTypes into field 1, which the out-of-range test relies on.
Wire controlWire(int controlType = ClearTrend) {
    return Wire()
        .varint(1, controlType)
        .text(2, "perf_cpu")
        .text(3, "Processor")
        .text(4, "_Total")
        .text(5, "% Idle");
}
// An updateType of 2 lies outside PerformanceMappingTypes; OutOfRangeRequiredEnumsFail passes it
// to leave update_type unset.
Wire mappingUpdateWire(int updateType = MappingUpdate) {
    return Wire()
        .varint(1, updateType)
        .varint(2, 3)
        .fixed32(3, floatBits(92.5f))
        .varint(4, 90)
        .text(5, "CPU busy above 90 %");
}
// Writes all five trend fields; useFloat (5) is 1, so usefloat() reads true.
Wire trendDataWire() { return Wire().varint(1, 6).varint(2, 23).varint(3, 15).varint(4, 240).varint(5, 1); }
// Field 1 carries the shared timestamp fixture, whose minute the parse test expects to be 45.
// Fields 7 and 8 come last, so tests can swap them with without() followed by message() and keep
// ascending order.
Wire baseWire() {
    return Wire()
        .message(1, dateTimeWire())
        .text(2, "Processor")
        .text(3, "% Processor Time")
        .text(4, "_Total")
        .varint(5, -5'000'000'000)  // int64 beyond 32 bits, negative
        .fixed32(6, floatBits(-0.125f))
        .message(7, mappingUpdateWire())
        .message(8, trendDataWire());
}

// Pins names, numbering, nesting and the dependency exactly as the descriptors report them, so a
// renamed or renumbered field fails here before any wire test.
TEST(PerformanceSchema, FileShapeAsDeclared) {
    const auto* file = PBPerformanceBase::descriptor()->file();
    EXPECT_EQ(file->name(), "pb_dataitem_performance.proto");
    testing::expectFileHeader(file, "", "pb_datetime.proto");
    EXPECT_EQ(
        testing::fileContents(file),
        "PBPerformanceControl PBPerformanceBase enum PerformanceControlTypes enum PerformanceMappingTypes");
    EXPECT_EQ(testing::valueList(PerformanceControlTypes_descriptor()), "ClearMapping=0 ClearTrend=1");
    EXPECT_EQ(testing::valueList(PerformanceMappingTypes_descriptor()), "MappingInsert=0 MappingUpdate=1");
    EXPECT_EQ(testing::fieldList(PBPerformanceControl::descriptor()),
              "controlType=1 table=2 name=3 instance=4 counter=5");
    EXPECT_EQ(testing::nestedList(PBPerformanceBase::descriptor()), "PBMappingUpdate PBTrendData");
    EXPECT_EQ(testing::fieldList(PBPerformanceBase::descriptor()),
              "timestamp=1 name=2 counter=3 instance=4 dataInt=5 dataFloat=6 mappingUpdate=7 trendData=8");
    EXPECT_EQ(testing::fieldList(PBPerformanceBase::PBMappingUpdate::descriptor()),
              "update_type=1 alert_type=2 alert_limit_float=3 alert_limit_int=4 description=5");
    EXPECT_EQ(testing::fieldList(PBPerformanceBase::PBTrendData::descriptor()),
              "weekday=1 hour=2 hour_period=3 data_points=4 useFloat=5");
    // No package: the classes and enum values live in the global scope.
    EXPECT_EQ(PBPerformanceBase::PBMappingUpdate::descriptor()->full_name(),
              "PBPerformanceBase.PBMappingUpdate");
    static_assert(std::is_same_v<decltype(::ClearMapping), ::PerformanceControlTypes>);
    static_assert(std::is_same_v<decltype(::MappingInsert), ::PerformanceMappingTypes>);
    // Both enums give their second value the number 1. These are unscoped global constants of
    // distinct enum types, so only their names keep them apart.
    static_assert(::MappingUpdate == 1 && ::ClearTrend == 1);
    // The nested spelling is an alias of the flattened generated class, so code may use either
    // name.
    static_assert(std::is_same_v<::PBPerformanceBase::PBTrendData, ::PBPerformanceBase_PBTrendData>);
    const auto* base = PBPerformanceBase::descriptor();
    // dataFloat must stay float because the fixture writes it as fixed32, and dataInt must stay
    // 64-bit for the -5,000,000,000 fixture value to parse.
    EXPECT_EQ(base->FindFieldByName("dataFloat")->type(), google::protobuf::FieldDescriptor::TYPE_FLOAT);
    EXPECT_EQ(base->FindFieldByName("dataInt")->type(), google::protobuf::FieldDescriptor::TYPE_INT64);
}

// ParseFromString fails when a required field is missing, so each ASSERT also proves that the
// fixture is complete.
TEST(PerformanceSchema, WireFixturesParseToFields) {
    PBPerformanceControl control;
    ASSERT_TRUE(control.ParseFromString(controlWire().bytes()));
    EXPECT_EQ(control.controltype(), ClearTrend);
    EXPECT_EQ(control.table(), "perf_cpu");
    EXPECT_EQ(control.name(), "Processor");
    EXPECT_EQ(control.instance(), "_Total");
    EXPECT_EQ(control.counter(), "% Idle");

    PBPerformanceBase base;
    ASSERT_TRUE(base.ParseFromString(baseWire().bytes()));
    EXPECT_EQ(base.timestamp().minute(), 45);
    EXPECT_EQ(base.name(), "Processor");
    EXPECT_EQ(base.counter(), "% Processor Time");
    EXPECT_EQ(base.instance(), "_Total");
    // -5,000,000,000 is below the 32-bit minimum of -2,147,483,648, so this check fails if the
    // value is narrowed anywhere on the way.
    EXPECT_EQ(base.dataint(), -5'000'000'000);
    EXPECT_EQ(base.datafloat(), -0.125f);
    EXPECT_EQ(base.mappingupdate().update_type(), MappingUpdate);
    EXPECT_EQ(base.mappingupdate().alert_type(), 3);
    EXPECT_EQ(base.mappingupdate().alert_limit_float(), 92.5f);
    EXPECT_EQ(base.mappingupdate().alert_limit_int(), 90);
    EXPECT_EQ(base.mappingupdate().description(), "CPU busy above 90 %");
    EXPECT_EQ(base.trenddata().weekday(), 6);
    EXPECT_EQ(base.trenddata().hour(), 23);
    EXPECT_EQ(base.trenddata().hour_period(), 15);
    EXPECT_EQ(base.trenddata().data_points(), 240);
    EXPECT_TRUE(base.trenddata().usefloat());
}

// Each call gets the field numbers its builder writes, split into two lists. The first list holds
// the numbers the test drops as required (1 to 3 here), and the second holds the rest. A field
// added to a builder needs its number added here too.
TEST(PerformanceSchema, EachRequiredFieldDropped) {
    {
        SCOPED_TRACE("PBPerformanceControl");
        testing::expectRequiredFields<PBPerformanceControl>(controlWire(), {1, 2, 3}, {4, 5});
    }
    {
        SCOPED_TRACE("PBPerformanceBase");
        testing::expectRequiredFields<PBPerformanceBase>(baseWire(), {1, 2, 3}, {4, 5, 6, 7, 8});
    }
    {
        SCOPED_TRACE("PBMappingUpdate");
        // The nested messages have no optional fields, so their second list is empty.
        testing::expectRequiredFields<PBPerformanceBase::PBMappingUpdate>(mappingUpdateWire(),
                                                                          {1, 2, 3, 4, 5}, {});
    }
    {
        SCOPED_TRACE("PBTrendData");
        testing::expectRequiredFields<PBPerformanceBase::PBTrendData>(trendDataWire(), {1, 2, 3, 4, 5}, {});
    }
}

// A proto2 enum is closed: the parser sets an undeclared number aside as an unknown field, so the
// required field stays unset. missingFields then names it by its dotted path from the outer
// message.
TEST(PerformanceSchema, OutOfRangeRequiredEnumsFail) {
    EXPECT_EQ(testing::missingFields<PBPerformanceControl>(controlWire(2)), "controlType");
    EXPECT_EQ(testing::missingFields<PBPerformanceControl>(controlWire(-1)), "controlType");
    EXPECT_EQ(
        testing::missingFields<PBPerformanceBase>(baseWire().without(7).message(7, mappingUpdateWire(2))),
        "mappingUpdate.update_type");
    // useFloat is a plain required bool and is dropped outright. This shows that a missing nested
    // field is reported with the same dotted path.
    EXPECT_EQ(testing::missingFields<PBPerformanceBase>(
                  baseWire().without(8).message(8, trendDataWire().without(5))),
              "trendData.useFloat");

    // controlType 2 is stored as an unknown varint field 1 and written out again.
    PBPerformanceControl control;
    // The partial parse skips the required-field check, so the record loads even though
    // controlType is unset.
    ASSERT_TRUE(control.ParsePartialFromString(controlWire(2).bytes()));
    EXPECT_FALSE(control.has_controltype());
    // An unset enum reads as its first value, ClearMapping (0), not as the 2 on the wire.
    EXPECT_EQ(control.controltype(), ClearMapping);
    testing::expectOnlyUnknownVarint(control, 1, 2);
    // Serialization writes declared fields first and unknown ones after them, so the varint for
    // field 1 moves behind fields 2 to 5. The expected bytes rebuild the fixture in that order.
    EXPECT_EQ(control.SerializePartialAsString(), controlWire(2).without(1).varint(1, 2).bytes());
}

// Every case lists its fields in ascending number, with any undeclared numbers last. That is the
// order the library writes them back in.
TEST(PerformanceSchema, RecordsSurviveUnchanged) {
    struct Case {
        const char* name;
        Wire wire;
    };
    const Case controls[] = {
        {"control without instance and counter", controlWire(ClearMapping).without(4).without(5)},
        {"control with every field and an undeclared one", controlWire().text(6, "extra")},
    };
    for (const auto& c : controls) {
        SCOPED_TRACE(c.name);
        testing::expectSurvivesUnchanged<PBPerformanceControl>(c.wire);
    }
    // The first case drops every optional base field, 4 to 8, and keeps only 1 to 3. The last case
    // adds undeclared field 9 to the mapping, 6 to the trend data and 100 to the base, so each
    // nesting level holds its own unknown field.
    const Case bases[] = {
        {"value without data, mapping or trend",
         baseWire().without(4).without(5).without(6).without(7).without(8)},
        {"every field", baseWire()},
        {"undeclared fields at each level", baseWire()
                                                .without(7)
                                                .without(8)
                                                .message(7, mappingUpdateWire(MappingInsert).fixed64(9, 1))
                                                .message(8, trendDataWire().varint(6, 0))
                                                .text(100, "future")},
    };
    for (const auto& c : bases) {
        SCOPED_TRACE(c.name);
        testing::expectSurvivesUnchanged<PBPerformanceBase>(c.wire);
    }
}

}  // namespace
}  // namespace dorvane::velmora
