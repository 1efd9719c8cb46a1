/*
 * Tests the backup record format, in which each record is a 4-byte little-endian length followed
 * by a serialized PBData envelope, appended to a byte buffer. Records are written with
 * appendBackupRecord and read back from a stream by BackupRecordReader, whose next call reports
 * Record, End, Truncated or Unparsable for each step. The envelopes come from the agent's envelope
 * builder. The last test covers the processed-flag helpers, which read and set one flag per index
 * of an envelope.
 */
#include "libs/protocol/backup_record.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "libs/protocol/processed_flags.h"
#include "tools/vl_agent/envelope_builder.h"

namespace dorvane::velmora {
namespace {

using google::protobuf::util::MessageDifferencer;

// All n envelopes come in turn from one builder, with four events each, so callers get distinct
// envelopes from a single call.
std::vector<PBData> envelopes(int n, bool allKinds) {
    vlagent::EnvelopeDescription d;
    d.eventsPerEnvelope = 4;
    d.allKinds = allKinds;
    d.actions = {"0b5e3c4a-1d2f-4a6b-9c8d-7e6f5a4b3c2d"};
    vlagent::EnvelopeBuilder b(d);
    std::vector<PBData> out(n);
    for (auto& e : out) b.next(e);
    return out;
}

std::string toString(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(BackupRecord, LayoutIsLittleEndianLengthThenEnvelope) {
    PBData e = envelopes(1, false)[0];
    std::vector<uint8_t> file = {0xAA};  // appending keeps what is there
    ASSERT_TRUE(appendBackupRecord(e, file));
    const std::string body = e.SerializeAsString();
    ASSERT_EQ(file.size(), 1 + 4 + body.size());
    EXPECT_EQ(file[0], 0xAA);
    // The length is stored low byte first. For a body of 300 bytes, bytes 1 to 4 hold 0x2C, 0x01,
    // 0x00, 0x00.
    EXPECT_EQ(backupRecordLength(file.data() + 1), body.size());
    EXPECT_EQ(file[1], uint8_t(body.size()));
    EXPECT_EQ(file[2], uint8_t(body.size() >> 8));
    EXPECT_EQ(std::string(file.begin() + 5, file.end()), body);
    // The top byte 0x81 has its high bit set, so this checks that the length is read as an
    // unsigned 32-bit value.
    const uint8_t big[4] = {0x04, 0x03, 0x02, 0x81};
    EXPECT_EQ(backupRecordLength(big), 0x81020304u);
}

TEST(BackupRecord, RecordsReadBackUnchangedWithUnknownFieldsAtAnyDepth) {
    std::vector<PBData> written = envelopes(3, true);
    // Unknown fields are placed at the top level and inside a nested message. Both the differencer
    // and the byte comparison below require them to survive the round trip.
    written[1].GetReflection()->MutableUnknownFields(&written[1])->AddVarint(1000, 5);
    auto* when = written[1].mutable_eventlog(2)->mutable_datetimeutc();
    when->GetReflection()->MutableUnknownFields(when)->AddLengthDelimited(40, "later");
    written[2].set_processed(1, true);
    written[2].set_isretry(true);
    std::vector<uint8_t> file;
    for (const auto& e : written) ASSERT_TRUE(appendBackupRecord(e, file));
    std::istringstream in(toString(file));
    BackupRecordReader reader(in);
    PBData read;
    for (const auto& e : written) {
        ASSERT_EQ(reader.next(read), BackupRecordStatus::Record);
        EXPECT_TRUE(MessageDifferencer::Equals(e, read));
        EXPECT_EQ(read.SerializeAsString(), e.SerializeAsString());
    }
    // Once at the end, the reader keeps answering End on every later call.
    EXPECT_EQ(reader.next(read), BackupRecordStatus::End);
    EXPECT_EQ(reader.next(read), BackupRecordStatus::End);
}

TEST(BackupRecord, ReaderCases) {
    const std::vector<PBData> e = envelopes(2, false);
    std::vector<uint8_t> one, two;
    appendBackupRecord(e[0], one);
    appendBackupRecord(e[1], two);
    PBData incomplete = e[0];
    incomplete.clear_sequencenr();  // as the collector's own action-log envelopes are
    std::vector<uint8_t> unparsable;
    ASSERT_TRUE(appendBackupRecord(incomplete, unparsable));
    const std::vector<uint8_t> zero = {0, 0, 0, 0};
    auto join = [](std::initializer_list<std::vector<uint8_t>> parts) {
        std::string s;
        for (const auto& p : parts) s += std::string(p.begin(), p.end());
        return s;
    };
    using S = BackupRecordStatus;
    // Each case lists the statuses in call order. A zero length or a short length field ends the
    // sequence. A body cut short gives Truncated once, then End. A bad body gives Unparsable, yet
    // its length still lets the reader step past it to the next record.
    const struct {
        const char* name;
        std::string file;
        std::vector<S> expected;
    } cases[] = {
        {"empty file", "", {S::End}},
        {"two records", join({one, two}), {S::Record, S::Record, S::End}},
        {"length 0 ends the sequence", join({one, zero, two}), {S::Record, S::End, S::End}},
        {"partial length field", join({one}) + std::string("\x05\x00", 2), {S::Record, S::End}},
        {"record cut short",
         join({one, two}).substr(0, one.size() + two.size() - 3),
         {S::Record, S::Truncated, S::End}},
        {"incomplete envelope is skipped", join({unparsable, two}), {S::Unparsable, S::Record, S::End}},
        {"garbage body is skipped",
         std::string("\x03\x00\x00\x00\xFF\xFF\xFF", 7) + join({one}),
         {S::Unparsable, S::Record, S::End}},
        {"huge length without the bytes",
         std::string("\xF0\xFF\xFF\xFF", 4) + "short",
         {S::Truncated, S::End}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::istringstream in(c.file);
        BackupRecordReader reader(in);
        PBData read;
        for (S expected : c.expected) EXPECT_EQ(reader.next(read), expected);
    }
}

// Reading the flags past the end of the list, or at a negative index, gives false. Marking pads
// the list with false flags up to the index.
TEST(ProcessedFlags, ShortListsNeverIndexPastTheEnd) {
    PBData e;
    e.add_processed(false);
    e.add_processed(true);
    const struct {
        int index;
        bool expected;
    } reads[] = {{0, false}, {1, true}, {2, false}, {100, false}, {-1, false}};
    for (const auto& r : reads) EXPECT_EQ(isProcessed(e, r.index), r.expected) << r.index;

    markProcessed(e, 4);  // lengthens with false flags first
    ASSERT_EQ(e.processed_size(), 5);
    const bool after[] = {false, true, false, false, true};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(e.processed(i), after[i]) << i;
    markProcessed(e, 0);
    EXPECT_TRUE(e.processed(0));
    // A negative index leaves the list as it was.
    markProcessed(e, -3);
    EXPECT_EQ(e.processed_size(), 5);
    PBData empty;
    EXPECT_FALSE(isProcessed(empty, 0));
}

}  // namespace
}  // namespace dorvane::velmora
