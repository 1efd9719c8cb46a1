/*
 * Drives win32::detail::fillRandomFrom with scripted, a source that replays a list of Answers, to
 * check how it handles interrupts, short reads, errors and reads of zero bytes, then calls
 * fillSystemRandom on the kernel's source. The script, its cursor and the last flags seen are
 * globals because the source is passed as a plain function pointer.
 */
#include "platform/win32/system_random.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// One answer of the scripted source: how many bytes it fills (or -1 with `error` in errno).
struct Answer {
    ssize_t result;
    int error;
};

std::vector<Answer> script;
size_t nextAnswer = 0;
unsigned int seenFlags = 0;

// Fills at most size bytes with 0xA5 per answer, so a buffer of all 0xA5 shows that every byte
// came from some answer; being asked past the end of the script fails the test.
ssize_t scripted(void* data, size_t size, unsigned int flags) {
    seenFlags = flags;
    if (nextAnswer >= script.size()) {
        ADD_FAILURE() << "the source was asked again after its last scripted answer";
        errno = ENOSYS;
        return -1;
    }
    const Answer answer = script[nextAnswer++];
    if (answer.result < 0) {
        errno = answer.error;
        return -1;
    }
    // Never writes past the requested size even if the answer names more bytes: answer 16 with 9
    // bytes left writes 9.
    const size_t n = size_t(answer.result) < size ? size_t(answer.result) : size;
    std::memset(data, 0xA5, n);
    return ssize_t(n);
}

TEST(SystemRandom, RetriesInterruptsAndShortReadsAndStopsOnFailure) {
    struct Case {
        const char* name;
        std::vector<Answer> answers;
        bool filled;
        int error;  // errno after a failure
    };
    const Case cases[] = {
        {"whole at once", {{16, 0}}, true, 0},
        {"interrupted, then whole", {{-1, EINTR}, {-1, EINTR}, {16, 0}}, true, 0},
        {"short reads continue", {{5, 0}, {-1, EINTR}, {7, 0}, {4, 0}}, true, 0},
        {"error fails", {{-1, EFAULT}}, false, EFAULT},
        {"error after a short read fails", {{8, 0}, {-1, ENOSYS}}, false, ENOSYS},
        {"not ready without waiting fails", {{-1, EAGAIN}}, false, EAGAIN},
        {"no byte at all fails instead of spinning", {{0, 0}}, false, EIO},
    };
    // Each case starts with a fresh cursor, a zeroed 16-byte buffer and errno 0.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        script = c.answers;
        nextAnswer = 0;
        uint8_t out[16] = {};
        errno = 0;
        // For "short reads continue" the reads fill 5, then 7, then 4 bytes, 5 + 7 + 4 = 16, with
        // the EINTR in between retried.
        const bool filled = win32::detail::fillRandomFrom(&scripted, out, sizeof out, 0);
        EXPECT_EQ(filled, c.filled);
        // The call must stop once the buffer is full or a failure occurs, using no answer beyond
        // that point.
        EXPECT_EQ(nextAnswer, script.size()) << "every scripted answer is used, none more";
        if (filled) {
            for (uint8_t byte : out) EXPECT_EQ(byte, 0xA5);
        } else {
            // On failure errno carries the source's error, or EIO when a read returned zero bytes.
            EXPECT_EQ(errno, c.error);
        }
    }
}

TEST(SystemRandom, FillsFromTheKernel) {
    // Two 64-byte draws that agree, or a draw of all zeros, mean no random source is behind the call.
    uint8_t a[64] = {}, b[64] = {};
    ASSERT_TRUE(win32::fillSystemRandom(a, sizeof a));
    ASSERT_TRUE(win32::fillSystemRandom(b, sizeof b, win32::RandomWait::never));
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
    const uint8_t zeros[64] = {};
    EXPECT_NE(std::memcmp(a, zeros, sizeof a), 0);
    // A zero-length request with a null buffer succeeds.
    EXPECT_TRUE(win32::fillSystemRandom(nullptr, 0));
}

}  // namespace
