// The connection slots' contract on its own: which connections are due at their deadline and which may give
// their slot up, by steps on a clock the test sets (seconds); the frames the ingest takes come as its
// receipts would.
#include "collector/listeners/connection_slots.h"

#include <gtest/gtest.h>

namespace dorvane::velmora::collector {
namespace {

using Stage = ConnectionSlots::Stage;

// The steps' times are seconds from this time64 (0 means "never earned" to the slots).
constexpr int64_t kEpoch = 1700000000;

struct SlotStep {
    int64_t at;
    int32_t connectionId;
    char what;  // 'O' opened (clear text), 'T' opened (TLS), 'A' authenticated, 'F' a frame taken by the
                // ingest, 'K' keeps the ticket of this accept, 'L' a frame taken under the ticket kept
                // (late), 'C' closed
};

struct SlotPlayer {
    ConnectionSlots table;
    uint64_t kept = 0;

    void play(const SlotStep& step) {
        const int64_t now = kEpoch + step.at;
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
                table.frameTaken(table.ticketOf(step.connectionId), now);
                break;
            case 'K':
                kept = table.ticketOf(step.connectionId);
                break;
            case 'L':
                table.frameTaken(kept, now);
                break;
            default:
                table.closed(step.connectionId);
        }
    }
    void play(const std::vector<SlotStep>& steps) {
        for (const SlotStep& step : steps) play(step);
    }
};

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
        {"a frame taken ends the deadlines", {{0, 1, 'O'}, {59, 1, 'F'}}, 1000, {}},
        {"authenticated: a frame taken ends the deadlines",
         {{0, 1, 'T'}, {1, 1, 'A'}, {2, 1, 'F'}},
         1000,
         {}},
        {"no frame is taken before the authentication",
         {{0, 1, 'T'}, {1, 1, 'F'}},
         60,
         {{1, Stage::kAuthentication}}},
        {"a closed connection is never due", {{0, 1, 'O'}, {5, 1, 'C'}}, 1000, {}},
        {"a number reused: the earlier accept's deadline is void",
         {{0, 1, 'O'}, {30, 1, 'C'}, {30, 1, 'O'}},
         90,
         {{1, Stage::kFirstFrame}}},
        {"a number reused: a frame of the earlier accept earns the new one nothing",
         {{0, 1, 'O'}, {1, 1, 'K'}, {2, 1, 'C'}, {2, 1, 'O'}, {3, 1, 'L'}},
         62,
         {{1, Stage::kFirstFrame}}},
        {"in deadline order",
         {{0, 2, 'O'}, {1, 1, 'T'}, {2, 3, 'O'}},
         62,
         {{2, Stage::kFirstFrame}, {1, Stage::kAuthentication}, {3, Stage::kFirstFrame}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SlotPlayer player;
        player.play(c.steps);
        ConnectionSlots& table = player.table;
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
        {"the number reused by a new TLS accept",
         {{0, 1, 'T'}, {1, 1, 'A'}, {2, 1, 'C'}, {2, 1, 'T'}},
         false},
        {"reopened without a close", {{0, 1, 'T'}, {1, 1, 'A'}, {2, 1, 'T'}}, false},
        {"another connection authenticated", {{0, 1, 'T'}, {0, 2, 'T'}, {1, 2, 'A'}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SlotPlayer player;
        player.play(c.steps);
        EXPECT_EQ(player.table.pastAuthentication(1), c.past);
    }
}

// Room for a newcomer: first from a connection that never had a frame taken (authenticated or not), the one
// waiting longest first; only then from one whose last frame is past the bound, the one idle longest first;
// one chosen (or due) is closing and never chosen again until it is closed.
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
        {"authenticating earns nothing", {{0, 1, 'T'}, {0, 1, 'A'}}, 1, {1}},
        {"an authenticated connection waits since its accept",
         {{0, 1, 'T'}, {1, 2, 'T'}, {5, 1, 'A'}},
         6,
         {1, 2}},
        {"an agent with a frame within the bound keeps its slot", {{0, 1, 'O'}, {0, 1, 'F'}}, 60, {}},
        {"and loses it past the bound", {{0, 1, 'O'}, {0, 1, 'F'}}, 61, {1}},
        {"one that never delivered goes before one idle longer",
         {{0, 1, 'O'}, {0, 1, 'F'}, {100, 2, 'O'}, {100, 3, 'T'}, {100, 3, 'A'}},
         101,
         {2, 3, 1}},
        {"the stalest frame first", {{0, 1, 'O'}, {0, 2, 'O'}, {0, 2, 'F'}, {5, 1, 'F'}}, 70, {2, 1}},
        {"a closed connection is no candidate", {{0, 1, 'O'}, {0, 2, 'O'}, {1, 1, 'C'}}, 10, {2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SlotPlayer player;
        player.play(c.steps);
        std::vector<int32_t> chosen;
        for (int32_t id; (id = player.table.chooseForRoom(kEpoch + c.at)) != 0;) chosen.push_back(id);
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

// What holds the slots, as the summary line counts it.
TEST(ConnectionSlots, HoldersByStage) {
    SlotPlayer player;
    player.play({{0, 1, 'T'},
                 {0, 2, 'T'},
                 {1, 2, 'A'},
                 {0, 3, 'T'},
                 {1, 3, 'A'},
                 {2, 3, 'F'},
                 {0, 4, 'O'},
                 {0, 5, 'O'},
                 {1, 5, 'F'},
                 {0, 6, 'O'},
                 {1, 6, 'C'}});
    const ConnectionSlots::Holders held = player.table.holders();
    EXPECT_EQ(held.awaitingAuthentication, 1u);
    EXPECT_EQ(held.authenticatedWithoutFrame, 1u);
    EXPECT_EQ(held.withoutFrame, 1u);
    EXPECT_EQ(held.delivering, 2u);
}

}  // namespace
}  // namespace dorvane::velmora::collector
