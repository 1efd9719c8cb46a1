// Envelopes kept for reuse: a parse into a kept envelope gives the new envelope alone, never a field of one
// it held before, and what the pool keeps stays within its bounds.

#include "libs/protocol/envelope_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "libs/protocol/queued_envelope.h"
#include "tests/actions/action_test_support.h"

namespace dorvane::velmora {
namespace {

PBData rich(int64_t sequenceNr, size_t messageBytes, int records) {
    PBData e;
    e.set_hostname("wks-" + std::to_string(sequenceNr));
    e.set_group("Workstations");
    e.set_sequencenr(sequenceNr);
    e.set_agentstatus("running");
    e.add_action("5e1a0002-0000-4000-8000-000000000001");
    e.add_processed(true);
    e.mutable_uptime()->set_uptimecurrent(86400);
    *e.mutable_uptime()->mutable_timestamp() = action_test::record(1, "System", 0, "").datetimeutc();
    for (int i = 0; i < records; ++i)
        *e.add_eventlog() =
            action_test::record(1, "Application", i, std::string(messageBytes, char('a' + i % 26)));
    e.mutable_unknown_fields()->AddVarint(900, 1);
    return e;
}

PBData plain(int64_t sequenceNr) {
    return action_test::envelope(sequenceNr, {action_test::record(2, "System", 1, "short")});
}

// Shares `e` as the dispatch does and lets its holders go, so that its storage comes back to the pool.
void deliverAndRelease(PBData e) {
    QueuedEnvelope item(std::move(e));
    QueuedEnvelope other(item);
}

TEST(EnvelopePool, AParseIntoKeptStorageHoldsTheNewEnvelopeAlone) {
    struct Case {
        const char* name;
        PBData before;
        PBData next;
    };
    const Case kCases[] = {
        {"smaller after larger", rich(1, 3000, 12), plain(2)},
        {"larger after smaller", plain(3), rich(4, 500, 3)},
        {"same shape", rich(5, 200, 4), rich(6, 100, 2)},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Fill the pool with this case's old envelope, so that the next parse surely takes its storage.
        for (size_t i = 0; i < envelope_pool::kKeptEnvelopes; ++i) deliverAndRelease(c.before);
        ASSERT_GT(envelope_pool::keptCount(), 0u);
        const std::string wire = c.next.SerializeAsString();
        std::vector<PBData> out;
        PBData& parsed = out.emplace_back();
        envelope_pool::takeInto(parsed);
        ASSERT_TRUE(parsed.ParseFromString(wire));
        EXPECT_EQ(parsed.SerializeAsString(), wire);
        EXPECT_EQ(parsed.DebugString(), c.next.DebugString());
    }
}

void drain() {
    while (envelope_pool::keptCount() > 0) {
        PBData taken;
        envelope_pool::takeInto(taken);
    }
}

TEST(EnvelopePool, KeepsAtMostItsCountAndBytesNoLargeEnvelopeAndRenewsOneInSixteen) {
    drain();
    for (size_t i = 0; i < 2 * envelope_pool::kKeptEnvelopes; ++i) deliverAndRelease(plain(int64_t(i)));
    EXPECT_EQ(envelope_pool::keptCount(), envelope_pool::kKeptEnvelopes);

    // Envelopes of 60 KiB: the byte bound holds fewer than the count would.
    drain();
    const PBData big = rich(8, 6000, 10);
    const size_t bigSize = big.ByteSizeLong();
    ASSERT_LE(bigSize, envelope_pool::kLargestKept);
    for (size_t i = 0; i < 2 * envelope_pool::kKeptBytes / bigSize; ++i) deliverAndRelease(big);
    EXPECT_LE(envelope_pool::keptCount() * bigSize, envelope_pool::kKeptBytes);
    // Each lock's share of the bytes may leave less than one envelope unused.
    EXPECT_GT(envelope_pool::keptCount() * bigSize,
              envelope_pool::kKeptBytes - envelope_pool::kShards * bigSize);

    drain();
    const PBData large = rich(7, 8000, 10);
    ASSERT_GT(large.ByteSizeLong(), envelope_pool::kLargestKept);
    deliverAndRelease(large);
    EXPECT_EQ(envelope_pool::keptCount(), 0u);

    // Of any kRenewEvery envelopes that come back in a row, one is freed.
    for (unsigned i = 0; i < envelope_pool::kRenewEvery; ++i) deliverAndRelease(plain(int64_t(i)));
    EXPECT_EQ(envelope_pool::keptCount(), envelope_pool::kRenewEvery - 1);
}

TEST(EnvelopePool, ThreadsThatTakeAndGiveAtOnceEachParseTheirOwnEnvelope) {
    // Decoding threads parse into kept storage while action threads give envelopes back: every parse must
    // hold exactly the envelope parsed, whoever held its storage before.
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < 500; ++i) {
                const PBData expected =
                    (i + t) % 3 == 0 ? rich(t * 1000 + i, 300, 1 + i % 5) : plain(t * 1000 + i);
                const std::string wire = expected.SerializeAsString();
                std::vector<PBData> out;
                PBData& parsed = out.emplace_back();
                envelope_pool::takeInto(parsed);
                if (!parsed.ParseFromString(wire) || parsed.SerializeAsString() != wire) ++wrong;
                deliverAndRelease(std::move(parsed));
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace dorvane::velmora
