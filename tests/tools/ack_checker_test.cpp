// The test agent's check of the collector's replies, and its endpoint parsing.
#include "tools/vl_agent/ack_checker.h"

#include <gtest/gtest.h>

#include "tools/vl_agent/agent_session.h"

namespace dorvane::velmora::vlagent {
namespace {

// Each case feeds its pieces, in order, to a fresh checker, then checks it against the bytes sent.
// A reply line is "sequence:length"; sequences start at 1 and rise by one, and lengths are summed.
// In "in order", 3 + 1000 = 1003 matches the 1003 sent. In "more acknowledged than sent", 3 + 3 =
// 6 is over 5, so both acknowledgements count but the check fails.
TEST(AckChecker, Streams) {
    // Expected state after the last piece. The counts stop at the last valid reply: "skipped
    // number" keeps 1 acknowledgement and 3 bytes. `error` is empty on success.
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        int64_t sent;
        bool ok;
        int64_t acks, bytes;
        bool shutdown;
        const char* error;
    };
    const Case cases[] = {
        {"in order", {"1:3\n2:1000\n"}, 1003, true, 2, 1003, false, ""},
        {"cut anywhere", {"1", ":", "3\n2:10", "00\n"}, 1003, true, 2, 1003, false, ""},
        {"64-bit sequence text", {"1:5\n"}, 5, true, 1, 5, false, ""},
        {"skipped number", {"1:3\n3:4\n"}, 7, false, 1, 3, false, "acknowledgement 3 where 2 was due"},
        {"repeated number", {"1:3\n1:3\n"}, 6, false, 1, 3, false, "acknowledgement 1 where 2 was due"},
        {"starts at 0", {"0:3\n"}, 3, false, 0, 0, false, "acknowledgement 0 where 1 was due"},
        {"more acknowledged than sent",
         {"1:3\n2:3\n"},
         5,
         false,
         2,
         6,
         false,
         "6 bytes acknowledged, 5 sent"},
        {"garbage", {"hello\n"}, 0, false, 0, 0, false, "unexpected reply \"hello\""},
        {"negative length", {"1:-3\n"}, 0, false, 0, 0, false, "unexpected reply \"1:-3\""},
        {"zero length", {"1:0\n"}, 0, false, 0, 0, false, "acknowledgement of 0 bytes"},
        {"shutdown", {"1:3\nERROR_SHUTDOWN\n"}, 6, true, 1, 3, true, ""},
        {"cut reply at the end", {"1:3\n2:"}, 6, false, 1, 3, false, "incomplete reply \"2:\""},
        {"endless line", {std::string(100, '1')}, 0, false, 0, 0, false, "reply line too long"},
        // A sum past 64 bits is refused as it comes, not wrapped below what was sent.
        {"acknowledged sum past 64 bits",
         {"1:9223372036854775807\n2:1\n"},
         10,
         false,
         1,
         9223372036854775807,
         false,
         "acknowledgement 2 of 1 bytes: more than was sent (9223372036854775807 bytes acknowledged before)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AckChecker checker;
        for (const auto& p : c.pieces) checker.feed(p.data(), p.size());
        // A reply refused during feeding makes this false whatever `sent` is: "garbage" has 0 sent
        // and 0 acknowledged, yet fails.
        EXPECT_EQ(checker.checkAgainstSent(c.sent), c.ok);
        EXPECT_EQ(checker.acknowledgements(), c.acks);
        EXPECT_EQ(checker.acknowledgedBytes(), c.bytes);
        EXPECT_EQ(checker.shutdownSeen(), c.shutdown);
        // The last case starts from the largest int64 value; adding 1 would overflow, so the
        // second reply is refused and the sum stays at the first.
        EXPECT_EQ(checker.error(), c.error);
    }
}

// Told what was sent so far, the checker refuses an acknowledgement past it at once.
TEST(AckChecker, RefusesAnAcknowledgementPastTheBytesSentSoFar) {
    // The third argument to feed is the number of bytes sent so far, so an acknowledgement past it
    // is refused in feed itself rather than at checkAgainstSent.
    AckChecker checker;
    EXPECT_TRUE(checker.feed("1:3\n", 4, 5));
    // 22 is the length of the line: 2 for "2:", 19 digits and the newline.
    EXPECT_FALSE(checker.feed("2:9223372036854775807\n", 22, 5));
    EXPECT_EQ(checker.error(),
              "acknowledgement 2 of 9223372036854775807 bytes: more than was sent (3 bytes acknowledged "
              "before, 5 sent)");
    // The refused acknowledgement is not added, so the sum stays at the first 3 bytes.
    EXPECT_EQ(checker.acknowledgedBytes(), 3);
}

// Accepted forms are host:port, and [IPv6]:port for IPv6. Refused: an unbracketed IPv6 address, a
// missing or empty host, a missing port, port 0, a port above 65535, and a port with non-digits.
TEST(AgentEndpoint, Parsing) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        uint16_t port;
    };
    const Case cases[] = {
        {"127.0.0.1:5000", true, "127.0.0.1", 5000},
        {"localhost:1", true, "localhost", 1},
        {"[::1]:5000", true, "::1", 5000},
        {"::1:5000", false, "", 0},
        {"127.0.0.1", false, "", 0},
        {"127.0.0.1:0", false, "", 0},
        {"127.0.0.1:65536", false, "", 0},
        {":5000", false, "", 0},
        {"127.0.0.1:50x", false, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string host;
        uint16_t port = 0;
        EXPECT_EQ(parseEndpoint(c.text, host, port), c.ok);
        // The host and port outputs are checked only on success; after a refusal their contents
        // are not part of the contract.
        if (c.ok) {
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(port, c.port);
        }
    }
}

}  // namespace
}  // namespace dorvane::velmora::vlagent
