// The connection slots' contract on its own: which connections are due at their deadline and which may give
// their slot up, by steps on a clock the test sets (seconds).
#include "collector/listeners/connection_slots.h"

#include <gtest/gtest.h>

#include "tests/ingest/ingest_test_support.h"

namespace dorvane::velmora::collector {
namespace {

using Stage = ConnectionSlots::Stage;

// The steps' times are seconds from this time64 (0 means "never earned" to the slots).
constexpr int64_t kEpoch = 1700000000;

struct SlotStep {
    int64_t at;
    int32_t connectionId;
    char what;  // 'O' opened (clear text), 'T' opened (TLS), 'A' authenticated, 'F' a whole frame, 'H' the
                // first half of a frame, 'R' the rest of it, 'B' one byte, 'X' a header that is not ours,
                // 'C' closed
};

std::string slotTestFrame() {
    const std::vector<uint8_t> bytes = ingest_test::frame(ingest_test::envelope(1));
    return std::string(bytes.begin(), bytes.end());
}

void playSlotStep(ConnectionSlots& table, const SlotStep& step) {
    const int64_t now = kEpoch + step.at;
    static const std::string frame = slotTestFrame();
    const auto deliver = [&](const std::string& bytes) {
        table.delivered(step.connectionId, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), now);
    };
    switch (step.what) {
        case 'O':
        case 'T':
            table.opened(step.connectionId, "10.0.0." + std::to_string(step.connectionId) + ":1",
                         step.what == 'T', now);
            break;
        case 'A':
            table.authenticated(step.connectionId, now);
            break;
        case 'F':
            deliver(frame);
            break;
        case 'H':
            deliver(frame.substr(0, 5));  // within the header: the frame is not whole
            break;
        case 'R':
            deliver(frame.substr(5));
            break;
        case 'B':
            deliver(frame.substr(0, 1));
            break;
        case 'X':
            deliver(std::string(9, '\xff'));
            break;
        default:
            table.closed(step.connectionId);
    }
}

// The deadlines with a bound of 60 s: what is due at `at` (and nothing a second before), by its stage.
TEST(ConnectionSlots, DeadlinesTable) {
    using Due = std::pair<int32_t, Stage>;
    struct Case {
        const char* name;
        std::vector<SlotStep> steps;
        int64_t at;
        std::vector<Due> due;
    };
    const std::vector<Case> cases{
        {"clear text without a frame, from its accept", {{0, 1, 'O'}}, 60, {{1, Stage::kFirstFrame}}},
        {"TLS without authentication, from its accept", {{0, 1, 'T'}}, 60, {{1, Stage::kAuthentication}}},
        {"authenticated: the first frame has the whole bound again",
         {{0, 1, 'T'}, {50, 1, 'A'}},
         110,
         {{1, Stage::kFirstFrame}}},
        {"a whole frame ends the deadlines", {{0, 1, 'O'}, {59, 1, 'F'}}, 1000, {}},
        {"a frame in two parts is whole", {{0, 1, 'O'}, {10, 1, 'H'}, {20, 1, 'R'}}, 1000, {}},
        {"a dripped byte is no frame", {{0, 1, 'O'}, {59, 1, 'B'}}, 60, {{1, Stage::kFirstFrame}}},
        {"after a header that is not ours nothing counts",
         {{0, 1, 'O'}, {1, 1, 'X'}, {2, 1, 'F'}},
         60,
         {{1, Stage::kFirstFrame}}},
        {"a closed connection is never due", {{0, 1, 'O'}, {5, 1, 'C'}}, 1000, {}},
        {"a number reused: the earlier accept's deadline is void",
         {{0, 1, 'O'}, {30, 1, 'C'}, {30, 1, 'O'}},
         90,
         {{1, Stage::kFirstFrame}}},
        {"a number reused: the part of a frame of the earlier accept is gone with it",
         {{0, 1, 'O'}, {1, 1, 'H'}, {2, 1, 'C'}, {2, 1, 'O'}, {3, 1, 'R'}},
         62,
         {{1, Stage::kFirstFrame}}},
        {"in deadline order",
         {{0, 2, 'O'}, {1, 1, 'T'}, {2, 3, 'O'}},
         62,
         {{2, Stage::kFirstFrame}, {1, Stage::kAuthentication}, {3, Stage::kFirstFrame}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionSlots table;
        for (const SlotStep& step : c.steps) playSlotStep(table, step);
        if (c.due.size() == 1) {
            EXPECT_TRUE(table.takeDue(kEpoch + c.at - 1).empty()) << "due a second early";
        }
        std::vector<Due> due;
        for (const auto& d : table.takeDue(kEpoch + c.at)) {
            due.push_back({d.connectionId, d.stage});
            EXPECT_TRUE(table.closing(d.connectionId));
            EXPECT_EQ(*table.hostKeyOf(d.connectionId), "10.0.0." + std::to_string(d.connectionId) + ":1");
        }
        EXPECT_EQ(due, c.due);
        EXPECT_TRUE(table.takeDue(kEpoch + c.at + 10000).empty()) << "a deadline is taken once";
    }
}

// Whether a connection's data is taken (its slot is past its authentication): one record per connection
// from its accept to its close, and a number reused starts at the beginning again.
TEST(ConnectionSlots, PastAuthenticationTable) {
    struct Case {
        const char* name;
        std::vector<SlotStep> steps;
        bool past;
    };
    const std::vector<Case> cases{
        {"TLS, accepted", {{0, 1, 'T'}}, false},
        {"TLS, authenticated", {{0, 1, 'T'}, {1, 1, 'A'}}, true},
        {"TLS, delivering", {{0, 1, 'T'}, {1, 1, 'A'}, {2, 1, 'F'}}, true},
        {"clear text has nothing to pass", {{0, 1, 'O'}}, true},
        {"no slot", {}, false},
        {"closed", {{0, 1, 'T'}, {1, 1, 'A'}, {2, 1, 'C'}}, false},
        {"the number reused by a new TLS accept", {{0, 1, 'T'}, {1, 1, 'A'}, {2, 1, 'C'}, {2, 1, 'T'}}, false},
        {"reopened without a close", {{0, 1, 'T'}, {1, 1, 'A'}, {2, 1, 'T'}}, false},
        {"another connection authenticated", {{0, 1, 'T'}, {0, 2, 'T'}, {1, 2, 'A'}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionSlots table;
        for (const SlotStep& step : c.steps) playSlotStep(table, step);
        EXPECT_EQ(table.pastAuthentication(1), c.past);
    }
}

// Room for a newcomer: only from a connection that has not earned its slot within the bound, the one
// without longest first; one chosen (or due) is closing and never chosen again until it is closed.
TEST(ConnectionSlots, RoomTable) {
    struct Case {
        const char* name;
        std::vector<SlotStep> steps;
        int64_t at;
        std::vector<int32_t> chosen;  // by successive calls, until one answers 0
    };
    const std::vector<Case> cases{
        {"the oldest accept without a frame, then the next",
         {{0, 1, 'O'}, {1, 2, 'O'}, {2, 3, 'O'}, {3, 3, 'F'}},
         10,
         {1, 2}},
        {"an authenticated agent keeps its slot within the bound", {{0, 1, 'T'}, {0, 1, 'A'}}, 60, {}},
        {"and loses it past the bound", {{0, 1, 'T'}, {0, 1, 'A'}}, 61, {1}},
        {"the stalest earning first", {{0, 1, 'O'}, {0, 2, 'O'}, {0, 2, 'F'}, {5, 1, 'F'}}, 70, {2, 1}},
        {"a closed connection is no candidate", {{0, 1, 'O'}, {0, 2, 'O'}, {1, 1, 'C'}}, 10, {2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionSlots table;
        for (const SlotStep& step : c.steps) playSlotStep(table, step);
        std::vector<int32_t> chosen;
        for (int32_t id; (id = table.chooseForRoom(kEpoch + c.at)) != 0;) chosen.push_back(id);
        EXPECT_EQ(chosen, c.chosen);
    }
    ConnectionSlots table;
    table.opened(1, "10.0.0.1:1", false, kEpoch);
    ASSERT_EQ(table.takeDue(kEpoch + 60).size(), 1u);
    EXPECT_EQ(table.chooseForRoom(kEpoch + 60), 0) << "closing at its deadline already";
    table.opened(1, "10.0.0.1:2", false, kEpoch + 60);  // the number reused: a fresh slot
    EXPECT_FALSE(table.closing(1));
    EXPECT_EQ(table.chooseForRoom(kEpoch + 61), 1);
}

}  // namespace
}  // namespace dorvane::velmora::collector
