// The records the end-to-end benchmark's two feeders send (bench/feeder_records.h): shaped to a line size,
// each record's CSV line has exactly that many bytes and carries no binary data, so the collector and the
// reference get the same text; a size below a record's other fields leaves one byte of its message.
#include "bench/feeder_records.h"

#include <gtest/gtest.h>

#include <string>

#include "collector/formatters/event_formatter_csv.h"

namespace dorvane::velmora::bench {
namespace {

TEST(FeederRecords, ShapedRecordsHaveTheirLineSize) {
    struct Case {
        int connection, connections;
        size_t lineBytes;
    };
    const Case kCases[] = {{0, 1, 554}, {3, 16, 554}, {15, 16, 4096}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.lineBytes);
        const vlagent::EnvelopeDescription d = connectionDescription(c.connection, c.connections, 10);
        vlagent::EnvelopeBuilder builder(d);
        vlagent::AgentRandom words(d.seed);
        EventFormatterCSV formatter(";");
        PBData envelope;
        for (int n = 0; n < 50;
             ++n) {  // enough envelopes for every kind of record, the image event among them
            builder.next(envelope);
            shapeRecords(envelope, c.lineBytes, words);
            for (const PBEventLog& record : envelope.eventlog()) {
                EXPECT_FALSE(record.has_binary());
                EXPECT_EQ(record.message().find_first_of("\r\n"), std::string::npos);
                formatter.setEvent(record);
                EXPECT_EQ(formatter.formatEvent().size(), c.lineBytes + 2);  // and CR LF
            }
        }
    }
}

TEST(FeederRecords, ALineSizeBelowTheOtherFieldsKeepsOneByteOfTheMessage) {
    vlagent::EnvelopeBuilder builder(connectionDescription(0, 1, 10));
    vlagent::AgentRandom words(1);
    PBData envelope;
    builder.next(envelope);
    shapeRecords(envelope, 20, words);
    for (const PBEventLog& record : envelope.eventlog()) EXPECT_EQ(record.message().size(), 1u);
}

TEST(FeederRecords, ConnectionsOfACrowdHaveTheirOwnSeedAndHost) {
    EXPECT_EQ(connectionDescription(0, 1, 10).hostname, "WKS-0001");
    const vlagent::EnvelopeDescription second = connectionDescription(1, 16, 7);
    EXPECT_EQ(second.hostname, "WKS-0001-2");
    EXPECT_EQ(second.seed, vlagent::EnvelopeDescription().seed + 1);
    EXPECT_EQ(second.eventsPerEnvelope, 7);
}

}  // namespace
}  // namespace dorvane::velmora::bench
