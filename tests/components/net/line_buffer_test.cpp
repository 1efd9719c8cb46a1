#include "components/net/line_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace dorvane::components {
namespace {

struct Piece {
    std::string bytes;
    bool complete;
    bool operator==(const Piece& o) const { return bytes == o.bytes && complete == o.complete; }
};

// Feeds the chunks as a receive pass would: after each chunk every complete piece, and a full buffer is
// handed out whole as a partial piece.
std::vector<Piece> feed(LineBuffer& buffer, const std::vector<std::string>& chunks) {
    std::vector<Piece> out;
    for (const auto& chunk : chunks) {
        size_t offset = 0;
        while (offset < chunk.size()) {
            int32_t space = 0;
            char* free = buffer.freeSpace(&space);
            const size_t n = std::min(size_t(space), chunk.size() - offset);
            std::copy(chunk.data() + offset, chunk.data() + offset + n, free);
            buffer.commit(int32_t(n));
            offset += n;
            const char* data;
            int32_t length;
            while (buffer.nextPiece(&data, &length)) out.push_back({std::string(data, size_t(length)), true});
            if (buffer.isFull() && buffer.takeAll(&data, &length))
                out.push_back({std::string(data, size_t(length)), false});
        }
    }
    return out;
}

TEST(LineBuffer, Splitting) {
    struct Case {
        const char* name;
        int32_t capacity;
        std::string eol;
        bool crlf;
        std::vector<std::string> chunks;
        std::vector<Piece> pieces;
        int32_t pendingAfter;
    };
    const Case cases[] = {
        {"no EOL: each chunk is one piece", 2048, "", false, {"abc", "de"}, {{"abc", true}, {"de", true}}, 0},
        {"EOL CR LF keeps the tail", 2048, "\r\n", false, {"a\r\nb"}, {{"a", true}}, 1},
        {"EOL split across chunks",
         2048,
         "\r\n",
         false,
         {"ab\r", "\ncd\r\n"},
         {{"ab", true}, {"cd", true}},
         0},
        {"multi-byte EOL", 2048, ";;", false, {"x;;y;", ";z"}, {{"x", true}, {"y", true}}, 1},
        {"CRLF mode: any line end",
         2048,
         "",
         true,
         {"x\ry\nz\r\n"},
         {{"x", true}, {"y", true}, {"z", true}},
         0},
        {"CRLF mode: CR then LF in the next chunk is one end",
         2048,
         "",
         true,
         {"a\r", "\nb\n"},
         {{"a", true}, {"b", true}},
         0},
        {"CRLF mode: LF CR is one end", 2048, "", true, {"a\n\rb\r"}, {{"a", true}, {"b", true}}, 0},
        {"CRLF mode: CR CR ends two lines",
         2048,
         "",
         true,
         {"a\r\rb\n"},
         {{"a", true}, {"", true}, {"b", true}},
         0},
        {"long line: partial pieces of the capacity",
         10,
         "\r\n",
         false,
         {std::string(25, 'q')},
         {{std::string(10, 'q'), false}, {std::string(10, 'q'), false}},
         5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LineBuffer buffer;
        ASSERT_EQ(buffer.allocate(c.capacity), 0);
        if (c.crlf) {
            ASSERT_EQ(buffer.setCrlfMode(true), 0);
        } else {
            ASSERT_EQ(buffer.setEol(c.eol.data(), int32_t(c.eol.size())), 0);
        }
        EXPECT_EQ(feed(buffer, c.chunks), c.pieces);
        EXPECT_EQ(buffer.pending(), c.pendingAfter);
    }
}

TEST(LineBuffer, CapacityAndWrite) {
    LineBuffer buffer;
    ASSERT_EQ(buffer.allocate(100000), 0);
    EXPECT_EQ(buffer.capacity(), 65536);
    ASSERT_EQ(buffer.allocate(8), 0);
    EXPECT_TRUE(buffer.write("12345", 5));
    EXPECT_FALSE(buffer.write("6789", 4));  // does not fit: nothing written
    EXPECT_EQ(buffer.pending(), 5);
    const char* data;
    int32_t length;
    ASSERT_TRUE(buffer.takeAll(&data, &length));
    EXPECT_EQ(std::string(data, size_t(length)), "12345");
    EXPECT_FALSE(buffer.takeAll(&data, &length));
}

// An idle connection gives its receive block back: only while nothing is pending (a partial line stays), and
// the next read or staging takes a block of the same capacity again.
TEST(LineBuffer, ReleasedStorageIsTakenAgainOnDemand) {
    LineBuffer buffer;
    ASSERT_EQ(buffer.allocate(16), 0);
    ASSERT_EQ(buffer.setEol("\n", 1), 0);
    ASSERT_TRUE(buffer.write("part", 4));
    buffer.release();
    EXPECT_TRUE(buffer.holdsStorage());  // a partial line is pending
    ASSERT_TRUE(buffer.write("ial\n", 4));
    const auto next = [&buffer] {
        const char* data = nullptr;
        int32_t length = 0;
        return buffer.nextPiece(&data, &length) ? std::string(data, size_t(length)) : "(none)";
    };
    EXPECT_EQ(next(), "partial");
    buffer.release();
    EXPECT_FALSE(buffer.holdsStorage());
    EXPECT_EQ(buffer.capacity(), 16);
    int32_t space = 0;
    char* free = buffer.freeSpace(&space);
    ASSERT_NE(free, nullptr);
    EXPECT_EQ(space, 16);
    std::memcpy(free, "next\n", 5);
    buffer.commit(5);
    EXPECT_EQ(next(), "next");
    buffer.release();
    EXPECT_FALSE(buffer.write(std::string(17, 'x').data(), 17));  // still bounded by the capacity
    EXPECT_TRUE(buffer.write("staged", 6));
    EXPECT_EQ(buffer.pending(), 6);
}

}  // namespace
}  // namespace dorvane::components
