// The pause after failures: it grows with each failure in a row up to its limit, and a success resets it.
#include "collector/actions/failure_pause.h"

#include <gtest/gtest.h>

#include <vector>

namespace dorvane::velmora::collector {
namespace {

TEST(FailurePause, GrowsWithFailuresInARowAndResetsOnSuccess) {
    struct Case {
        const char* name;
        uint32_t first, limit;
        const char* outcomes;          // 'f' a failed pass, 's' one without failure
        std::vector<uint32_t> pauses;  // current() after each outcome
    };
    const Case cases[] = {
        {"doubles", 1000, 900000, "ffff", {1000, 2000, 4000, 8000}},
        {"stops at its limit", 1000, 5000, "fffff", {1000, 2000, 4000, 5000, 5000}},
        {"a success starts again from the first", 1000, 900000, "fffsff", {1000, 2000, 4000, 0, 1000, 2000}},
        {"successes alone pause nothing", 1000, 900000, "ss", {0, 0}},
        {"a first above the limit is cut", 9000, 5000, "ff", {5000, 5000}},
        {"the replay's limit is never passed",
         1000,
         900000,
         "fffffffffffffff",
         {1000, 2000, 4000, 8000, 16000, 32000, 64000, 128000, 256000, 512000, 900000, 900000, 900000, 900000,
          900000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FailurePause pause(c.first, c.limit);
        std::vector<uint32_t> seen;
        for (const char* o = c.outcomes; *o != 0; ++o) {
            if (*o == 'f') {
                // A pause kept elsewhere (a refused mail's records) grows the same way.
                const uint32_t grown = pause.next(pause.current());
                const uint32_t next = pause.afterFailure();
                EXPECT_EQ(next, pause.current());
                EXPECT_EQ(next, grown);
            } else {
                pause.reset();
            }
            seen.push_back(pause.current());
        }
        EXPECT_EQ(seen, c.pauses);
    }
}

}  // namespace
}  // namespace dorvane::velmora::collector
