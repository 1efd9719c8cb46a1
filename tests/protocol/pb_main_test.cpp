/*
 * Tests the top-level envelope PBData in five areas: its file layout and field numbering, and
 * header fields parsed from a hand-built fixture. Further tests check that an incomplete item at
 * any depth fails the whole envelope, a round trip through the V1 frame codec with and without
 * deflate, and copy, clear and merge behaviour. Item kinds are found by reflection as every
 * message-typed field of PBData. The agent's filler populates them from a fixed seed and time, so
 * the tests reach each kind without naming it. envelopeOfEveryKind also adds unknown fields at
 * three depths, which the round-trip test looks for.
 */
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libs/protocol/packet_encoder_decoder_v1.h"
#include "pb_main.pb.h"
#include "tests/protocol/wire_fixture.h"
#include "tools/vl_agent/envelope_builder.h"
#include "tools/vl_agent/item_filler.h"

namespace dorvane::velmora {
namespace {

namespace gp = google::protobuf;
using gp::util::MessageDifferencer;
using testing::Wire;

constexpr int64_t kTime = 1717243200;  // 2024-06-01 12:00:00 UTC

// Sets hostname, group and sequenceNr, the three header fields (1, 2 and 4) that the header test
// finds required.
void setHeader(PBData& e) {
    e.set_hostname("WKS-0042");
    e.set_group("Workstations");
    e.set_sequencenr(77);
}

// Collects the item kinds; FileLayout expects 32 of them.
std::vector<const gp::FieldDescriptor*> itemFields() {
    std::vector<const gp::FieldDescriptor*> out;
    const auto* d = PBData::descriptor();
    for (int i = 0; i < d->field_count(); ++i)
        if (d->field(i)->cpp_type() == gp::FieldDescriptor::CPPTYPE_MESSAGE) out.push_back(d->field(i));
    return out;
}

// A repeated item gets a new element appended; a singular one is created, or returned if already
// set.
gp::Message& addItem(PBData& e, const gp::FieldDescriptor* f) {
    const auto* r = e.GetReflection();
    return f->is_repeated() ? *r->AddMessage(&e, f) : *r->MutableMessage(&e, f);
}

// The first (or only) item of kind `f`.
const gp::Message& itemOf(const PBData& e, const gp::FieldDescriptor* f) {
    const auto* r = e.GetReflection();
    return f->is_repeated() ? r->GetRepeatedMessage(e, f, 0) : r->GetMessage(e, f);
}
// For repeated kinds, element 0 must already exist.
gp::Message& mutableItemOf(PBData& e, const gp::FieldDescriptor* f) {
    const auto* r = e.GetReflection();
    return f->is_repeated() ? *r->MutableRepeatedMessage(&e, f, 0) : *r->MutableMessage(&e, f);
}

// Every kind of item once, event-log records included, with unknown fields on the envelope, on items and on
// messages nested inside items.
PBData envelopeOfEveryKind() {
    PBData e;
    setHeader(e);
    e.set_hostnamefqdn("wks-0042.corp.example");
    e.add_action("0b5e3c4a-1d2f-4a6b-9c8d-7e6f5a4b3c2d");
    e.set_timestampexpire(kTime + 1800);
    vlagent::AgentRandom random(5);
    for (const auto* f : itemFields()) vlagent::fillMessage(addItem(e, f), random, kTime);
    // One processed flag per event-log entry keeps the two lists parallel. Only the first flag is
    // true.
    for (int i = 0; i < e.eventlog_size(); ++i) e.add_processed(i == 0);
    // Numbers 1000 and 1001 are not declared, so they land in the unknown set that the round-trip
    // test counts.
    e.GetReflection()->MutableUnknownFields(&e)->AddVarint(1000, 1);
    e.GetReflection()->MutableUnknownFields(&e)->AddLengthDelimited(1001, "future header");
    // mutable_eventlog(0) and mutable_physicaldisks(0) need at least one entry already present.
    auto* ev = e.mutable_eventlog(0);
    ev->GetReflection()->MutableUnknownFields(ev)->AddFixed32(900, 0xDEADBEEF);
    auto* when = ev->mutable_datetimeutc();
    when->GetReflection()->MutableUnknownFields(when)->AddVarint(50, 3);
    auto* disk = e.mutable_inventoryhardware()->mutable_physicaldisks(0);
    disk->GetReflection()->MutableUnknownFields(disk)->AddFixed64(77, 42);
    return e;
}

void expectSame(const PBData& expected, const PBData& actual) {
    // The byte comparison adds a check on serialized field order on top of structural equality.
    EXPECT_TRUE(MessageDifferencer::Equals(expected, actual));
    EXPECT_EQ(expected.SerializeAsString(), actual.SerializeAsString());
}

TEST(PBDataSchema, FileLayout) {
    const auto* file = PBData::descriptor()->file();
    EXPECT_EQ(file->package(), "dorvane.velmora");
    const char* imports[] = {"pb_dataitem_generic.proto",
                             "pb_dataitem_eventlog.proto",
                             "pb_dataitem_logfile.proto",
                             "pb_dataitem_tracking.proto",
                             "pb_dataitem_tracking_logon.proto",
                             "pb_dataitem_tracking_account.proto",
                             "pb_dataitem_service.proto",
                             "pb_dataitem_diskspace.proto",
                             "pb_dataitem_performance.proto",
                             "pb_dataitem_filemon.proto",
                             "pb_dataitem_inventory.proto",
                             "pb_dataitem_inventory_managed.proto",
                             "pb_dataitem_uptime.proto",
                             "pb_dataitem_scheduledtasks.proto",
                             "pb_dataitem_actiontrigger.proto",
                             "pb_dataitem_environment.proto",
                             "pb_dataitem_tracking_fileaccess.proto",
                             "pb_dataitem_tracking_policy.proto"};
    // Imports are checked in declared order, not as a set.
    ASSERT_EQ(file->dependency_count(), 18);
    for (int i = 0; i < 18; ++i) EXPECT_EQ(file->dependency(i)->name(), imports[i]);
    const auto* d = PBData::descriptor();
    ASSERT_EQ(d->field_count(), 47);
    // Descriptor indexes 0 to 14 follow this declared order. Indexes 15 to 46 hold numbers 10 to
    // 41, so index 15 is field 10.
    const int declared[] = {1, 46, 47, 42, 43, 44, 2, 3, 4, 5, 6, 7, 45, 8, 9};
    for (int i = 0; i < 15; ++i) EXPECT_EQ(d->field(i)->number(), declared[i]) << i;
    for (int i = 15; i < 47; ++i) EXPECT_EQ(d->field(i)->number(), i - 5) << i;
    EXPECT_EQ(d->FindFieldByNumber(34)->name(), "trackingLogonAuth");
    EXPECT_EQ(d->FindFieldByNumber(34)->message_type()->full_name(),
              "dorvane.velmora.PBTrackingLogonAuthentication");
    // Field 11's message type has no package in its full name, unlike field 34's.
    EXPECT_EQ(d->FindFieldByNumber(11)->message_type()->full_name(), "PBPerformanceControl");
    EXPECT_EQ(itemFields().size(), 32u);
}

// Fields are in number order, with two actions and two processed flags so the repeats are checked.
// 123456789012 needs more than 32 bits, which makes sequenceNr a 64-bit field.
Wire headerWire() {
    return Wire()
        .text(1, "WKS-0042")
        .text(2, "Workstations")
        .text(3, "0b5e3c4a-1d2f-4a6b-9c8d-7e6f5a4b3c2d")
        .text(3, "1c6f4d5b-2e3a-4b7c-8d9e-0f1a2b3c4d5e")
        .varint(4, 123456789012ull)
        .text(5, "agent")
        .varint(6, 0)
        .varint(6, 1)
        .varint(7, 1717245000)
        .varint(8, 1)
        .varint(9, 0)
        .text(42, "192.0.2.7")
        .text(43, "9.4.1")
        .text(44, "running")
        .varint(45, 1)
        .text(46, "wks-0042.corp.example")
        .text(47, "reception");
}

TEST(PBDataSchema, HeaderWireFixture) {
    PBData e;
    ASSERT_TRUE(e.ParseFromString(headerWire().bytes()));
    EXPECT_EQ(e.hostname(), "WKS-0042");
    EXPECT_EQ(e.group(), "Workstations");
    ASSERT_EQ(e.action_size(), 2);
    EXPECT_EQ(e.action(1), "1c6f4d5b-2e3a-4b7c-8d9e-0f1a2b3c4d5e");
    EXPECT_EQ(e.sequencenr(), 123456789012);
    EXPECT_EQ(e.producttype(), "agent");
    ASSERT_EQ(e.processed_size(), 2);
    EXPECT_TRUE(e.processed(1));
    EXPECT_EQ(e.timestampexpire(), 1717245000);
    EXPECT_TRUE(e.clearstatus());
    EXPECT_TRUE(e.has_supportsbatch());
    EXPECT_EQ(e.ipaddress(), "192.0.2.7");
    EXPECT_EQ(e.agentversion(), "9.4.1");
    EXPECT_EQ(e.agentstatus(), "running");
    EXPECT_TRUE(e.isretry());
    EXPECT_EQ(e.hostnamefqdn(), "wks-0042.corp.example");
    EXPECT_EQ(e.hostnamealias(), "reception");
    EXPECT_EQ(e.SerializeAsString(), headerWire().bytes());
    // Only hostname, group and sequenceNr are required in the header.
    testing::expectRequiredFields<PBData>(headerWire(), {1, 2, 4},
                                          {3, 5, 6, 7, 8, 9, 42, 43, 44, 45, 46, 47});
    // Agents may send the flags packed; proto2 parsers accept either form.
    ASSERT_TRUE(e.ParseFromString(headerWire().without(6).packed(6, {1, 0, 1}).bytes()));
    // ParseFromString clears e first, so the count is 3 from the packed run, not 5.
    EXPECT_EQ(e.processed_size(), 3);
}

TEST(PBDataSchema, AbsentFlagsReadFalse) {
    PBData e;
    // Optional flags and the expiry timestamp read as unset and false when absent.
    ASSERT_TRUE(e.ParseFromString(headerWire().without(7).without(8).without(9).without(45).bytes()));
    EXPECT_FALSE(e.has_clearstatus());
    EXPECT_FALSE(e.clearstatus());
    EXPECT_FALSE(e.supportsbatch());
    EXPECT_FALSE(e.isretry());
    EXPECT_FALSE(e.has_timestampexpire());
}

// Finds a message set somewhere below `m` (m itself excluded) that has a required field, and clears that
// field.
bool clearNestedRequired(gp::Message& m) {
    const auto* d = m.GetDescriptor();
    const auto* r = m.GetReflection();
    for (int i = 0; i < d->field_count(); ++i) {
        const auto* f = d->field(i);
        if (f->cpp_type() != gp::FieldDescriptor::CPPTYPE_MESSAGE) continue;
        // Skips unset singular and empty repeated fields, so a cleared field always belongs to a
        // message that will be serialized. For lists, only element 0 is examined.
        if (f->is_repeated() ? r->FieldSize(m, f) == 0 : !r->HasField(m, f)) continue;
        gp::Message& child =
            f->is_repeated() ? *r->MutableRepeatedMessage(&m, f, 0) : *r->MutableMessage(&m, f);
        // Depth first: the deepest match is cleared, and the first success stops the search.
        if (clearNestedRequired(child)) return true;
        const auto* cd = child.GetDescriptor();
        for (int j = 0; j < cd->field_count(); ++j) {
            if (cd->field(j)->is_required()) {
                child.GetReflection()->ClearField(&child, cd->field(j));
                return true;
            }
        }
    }
    return false;
}

TEST(PBDataCompleteness, OneIncompleteItemAnywhereFailsTheEnvelope) {
    int deepCases = 0, enumCases = 0;
    // For every item kind, a base envelope holds one complete item. The test clears each required
    // field of that item, then one deeper required field, then replaces each singular enum with an
    // unknown number. SerializePartialAsString writes incomplete messages without the
    // initialization check. Reusing parsed is fine because each parse clears it.
    for (const auto* f : itemFields()) {
        SCOPED_TRACE(f->name());
        const auto* itemType = f->message_type();
        vlagent::AgentRandom random(11);
        PBData base;
        setHeader(base);
        vlagent::fillMessage(addItem(base, f), random, kTime);
        PBData parsed;
        ASSERT_TRUE(parsed.ParseFromString(base.SerializeAsString()));

        // A required field of the item itself.
        for (int j = 0; j < itemType->field_count(); ++j) {
            const auto* rf = itemType->field(j);
            if (!rf->is_required()) continue;
            PBData broken = base;
            // In a list, a second, incomplete item beside the complete one.
            gp::Message& item = f->is_repeated() ? addItem(broken, f) : mutableItemOf(broken, f);
            item.CopyFrom(itemOf(base, f));
            item.GetReflection()->ClearField(&item, rf);
            EXPECT_FALSE(parsed.ParseFromString(broken.SerializePartialAsString()))
                << "without " << rf->name();
        }
        // A required field deeper down (a timestamp, a nested list entry).
        {
            PBData broken = base;
            if (clearNestedRequired(mutableItemOf(broken, f))) {
                ++deepCases;
                EXPECT_FALSE(parsed.ParseFromString(broken.SerializePartialAsString()));
            }
        }
        // An enum number outside its enum: absent for a required field, an unknown field for an optional one.
        for (int j = 0; j < itemType->field_count(); ++j) {
            const auto* ef = itemType->field(j);
            // Only singular enums are tried. The enum field is cleared, and its number is written
            // as an unknown varint.
            if (ef->cpp_type() != gp::FieldDescriptor::CPPTYPE_ENUM || ef->is_repeated()) continue;
            ++enumCases;
            PBData odd = base;
            gp::Message& item = mutableItemOf(odd, f);
            item.GetReflection()->ClearField(&item, ef);
            item.GetReflection()->MutableUnknownFields(&item)->AddVarint(ef->number(), 12345);
            const std::string bytes = odd.SerializePartialAsString();
            // The parser moves the value to the unknown fields, so a required enum reads as absent
            // and fails. An optional one parses and reserializes to the same bytes.
            if (ef->is_required()) {
                EXPECT_FALSE(parsed.ParseFromString(bytes)) << ef->name() << " = 12345";
            } else {
                ASSERT_TRUE(parsed.ParseFromString(bytes)) << ef->name() << " = 12345";
                EXPECT_EQ(parsed.SerializeAsString(), bytes);
            }
        }
    }
    // Minimum counts make the test fail if the loops above stop reaching enough cases.
    EXPECT_GE(deepCases, 20);
    EXPECT_GE(enumCases, 8);
}

// The builder puts three events in each envelope. Clearing computer on the third one, or a nested
// timestamp field in a second envelope, must fail the parse.
TEST(PBDataCompleteness, EventWithoutComputerFailsACompleteEnvelope) {
    vlagent::EnvelopeDescription description;
    description.eventsPerEnvelope = 3;
    vlagent::EnvelopeBuilder builder(description);
    PBData e;
    builder.next(e);
    PBData parsed;
    ASSERT_TRUE(parsed.ParseFromString(e.SerializeAsString()));
    e.mutable_eventlog(2)->clear_computer();
    EXPECT_FALSE(parsed.ParseFromString(e.SerializePartialAsString()));
    // A timestamp inside an event that lacks its second.
    builder.next(e);
    e.mutable_eventlog(0)->mutable_datetimeutc()->clear_second();
    EXPECT_FALSE(parsed.ParseFromString(e.SerializePartialAsString()));
}

struct FrameCase {
    const char* name;
    uint8_t flags;
};

// Serialize, encode into a frame, decode the header, extract the payload and parse it, once plain
// and once deflated.
TEST(PBDataRoundTrip, EveryKindThroughTheFrameCodec) {
    const PBData original = envelopeOfEveryKind();
    ASSERT_TRUE(original.IsInitialized());
    std::string bytes = original.SerializeAsString();
    const std::vector<uint8_t> payload(bytes.begin(), bytes.end());
    for (const FrameCase c :
         {FrameCase{"plain", 0}, FrameCase{"deflated", PacketEncoderDecoderV1::kFlagDeflated}}) {
        SCOPED_TRACE(c.name);
        PacketEncoderDecoderV1 encoder;
        ASSERT_TRUE(encoder.encode(payload, c.flags));
        const std::vector<uint8_t> frame = encoder.packet_;
        PacketEncoderDecoderV1 decoder;
        // The decoder's frame state is reset before decodeHeader reads the new frame.
        decoder.resetFrameState();
        ASSERT_TRUE(decoder.decodeHeader(frame.data(), int32_t(frame.size()), true)) << decoder.errorText_;
        // The whole frame length is the header length plus the payload length reported by
        // decodeHeader.
        decoder.extractPayload(frame.data(), decoder.headerLength_ + int32_t(decoder.payloadLength_));
        PBData parsed;
        ASSERT_TRUE(parsed.ParseFromArray(decoder.payload_.data(), int(decoder.payload_.size())));
        expectSame(original, parsed);
        // The unknown fields came through at every depth.
        EXPECT_EQ(parsed.GetReflection()->GetUnknownFields(parsed).field_count(), 2);
        EXPECT_EQ(parsed.eventlog(0)
                      .datetimeutc()
                      .GetReflection()
                      ->GetUnknownFields(parsed.eventlog(0).datetimeutc())
                      .field_count(),
                  1);
        const auto& disk = parsed.inventoryhardware().physicaldisks(0);
        EXPECT_EQ(disk.GetReflection()->GetUnknownFields(disk).field(0).number(), 77);
    }
}

TEST(PBDataCopyClearMerge, CopyIsIndependent) {
    const PBData original = envelopeOfEveryKind();
    // The copy is deep: changing flags, a header field or a nested event leaves the original as it
    // was.
    PBData copy(original);
    expectSame(original, copy);
    copy.set_processed(0, false);
    copy.set_isretry(true);
    copy.mutable_eventlog(0)->set_message("changed");
    EXPECT_TRUE(original.processed(0));
    EXPECT_FALSE(original.has_isretry());
    EXPECT_NE(original.eventlog(0).message(), "changed");
}

TEST(PBDataCopyClearMerge, ClearEmptiesEverything) {
    PBData e = envelopeOfEveryKind();
    e.Clear();
    EXPECT_EQ(e.ByteSizeLong(), 0u);
    // Required header fields are gone, so the envelope is incomplete. Clear also drops the unknown
    // fields.
    EXPECT_FALSE(e.IsInitialized());
    EXPECT_FALSE(e.has_hostname());
    EXPECT_EQ(e.eventlog_size(), 0);
    EXPECT_FALSE(e.has_inventoryhardware());
    EXPECT_TRUE(e.GetReflection()->GetUnknownFields(e).empty());
    EXPECT_FALSE(e.clearstatus());
    // The e-mail action's per-host copy: clear, then merge the host's envelope in.
    const PBData host = envelopeOfEveryKind();
    // Merging into a cleared envelope reproduces the source exactly.
    e.MergeFrom(host);
    expectSame(host, e);
}

// Set scalars overwrite and repeated fields append. Singular messages merge field by field, and
// unknown fields append, so the two on into plus one from from give 3.
TEST(PBDataCopyClearMerge, MergeAppendsListsAndOverwritesSetValues) {
    PBData into = envelopeOfEveryKind();
    PBData from;
    from.set_group("Servers");
    from.add_action("1c6f4d5b-2e3a-4b7c-8d9e-0f1a2b3c4d5e");
    from.add_processed(false);
    vlagent::AgentRandom random(3);
    vlagent::fillMessage(*from.add_eventlog(), random, kTime);
    from.mutable_uptime();  // present but empty: merges nothing into the existing record's fields
    // Only agentVersion is set on this hardware record, so that field changes and the disk list
    // keeps its length.
    from.mutable_inventoryhardware()->set_agentversion("10.0");
    from.GetReflection()->MutableUnknownFields(&from)->AddVarint(1002, 9);
    const PBData before = into;
    into.MergeFrom(from);

    const struct {
        const char* name;
        bool holds;
    } checks[] = {
        {"hostname kept when not set in the source", into.hostname() == before.hostname()},
        {"group overwritten", into.group() == "Servers"},
        {"sequence number kept", into.sequencenr() == before.sequencenr()},
        {"actions appended", into.action_size() == 2 && into.action(1) == from.action(0)},
        {"events appended", into.eventlog_size() == before.eventlog_size() + 1},
        {"flags appended, still parallel to events", into.processed_size() == into.eventlog_size()},
        {"singular item merged field by field", into.inventoryhardware().agentversion() == "10.0" &&
                                                    into.inventoryhardware().physicaldisks_size() ==
                                                        before.inventoryhardware().physicaldisks_size()},
        {"empty singular item changes nothing",
         into.uptime().SerializeAsString() == before.uptime().SerializeAsString()},
        {"unknown fields appended", into.GetReflection()->GetUnknownFields(into).field_count() == 3},
    };
    for (const auto& c : checks) EXPECT_TRUE(c.holds) << c.name;
    // The appended event came from the filler and the header stayed set, so the merged envelope is
    // still complete.
    EXPECT_TRUE(into.IsInitialized());
}

}  // namespace
}  // namespace dorvane::velmora
