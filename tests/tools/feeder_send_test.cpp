// The end-to-end benchmark's sending loop (bench/feeder_run.h) against a loopback receiver played by the
// test: every byte arrives in order however the socket cuts the writes, and a feeder never reports success
// unless every byte was acknowledged in sequence.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "bench/feeder_connection.h"
#include "bench/feeder_run.h"

namespace dorvane::velmora::bench {
namespace {

constexpr size_t kFrame = 100 * 1024;

// How the receiver answers the frames it read.
enum class Replies { kEach, kOneShort, kSkipped, kSurplus, kShutdown, kNone };

struct Receiver {
    int listener = -1;
    uint16_t port = 0;
    std::string received;

    Receiver() {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(listener, 1), 0);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);
        port = ntohs(a.sin_port);
    }
    ~Receiver() { ::close(listener); }

    // Reads `total` bytes (or until the end of the stream when `total` is 0) and answers each complete frame
    // as `replies` says, an acknowledgement line sent in two pieces so that the feeder sees it cut.
    void serve(size_t total, Replies replies) {
        const int fd = ::accept(listener, nullptr, nullptr);
        ASSERT_GE(fd, 0);
        char buffer[65536];
        size_t answered = 0, sequence = 0;
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            received.append(buffer, size_t(n));
            while (replies != Replies::kNone &&
                   received.size() - answered >= std::min(kFrame, total - answered) && answered < total) {
                const size_t frame = std::min(kFrame, total - answered);
                answered += frame;
                ++sequence;
                const bool last = answered == total;
                if (last && replies == Replies::kOneShort) break;
                std::string line = std::to_string(sequence) + ":" + std::to_string(frame) + "\n";
                if (sequence == 2 && replies == Replies::kSkipped) line = "3:" + std::to_string(frame) + "\n";
                if (last && replies == Replies::kSurplus)
                    line = std::to_string(sequence) + ":" + std::to_string(frame + 1) + "\n";
                if (sequence == 3 && replies == Replies::kShutdown) line = "ERROR_SHUTDOWN\n";
                ::send(fd, line.data(), 2, MSG_NOSIGNAL);
                ::send(fd, line.data() + 2, line.size() - 2, MSG_NOSIGNAL);
            }
            if (total > 0 && received.size() == total) break;
        }
        ::close(fd);
    }
};

std::vector<uint8_t> stream(size_t size) {
    std::vector<uint8_t> bytes(size);
    uint32_t x = 12345;
    for (auto& b : bytes) b = uint8_t((x = x * 1103515245 + 12345) >> 16);
    return bytes;
}

TEST(FeederSend, AcknowledgedStreams) {
    struct Case {
        const char* name;
        size_t size;
        Replies replies;
        const char* error;
    };
    // 24 MiB outgrows the loopback socket buffers, so the writes come back short and the acknowledgements
    // pile up while the feeder waits to write.
    const Case cases[] = {
        {"every frame acknowledged", 24 << 20, Replies::kEach, ""},
        {"one frame", 1000, Replies::kEach, ""},
        {"last frame unacknowledged, then closed", 1 << 20, Replies::kOneShort,
         "the receiver closed the connection"},
        {"skipped acknowledgement", 1 << 20, Replies::kSkipped, "acknowledgement 3 where 2 was due"},
        {"more acknowledged than sent", 1 << 20, Replies::kSurplus,
         "acknowledgement 11 of 24577 bytes: more than was sent (1024000 bytes acknowledged before, 1048576 "
         "sent)"},
        {"receiver shutting down", 1 << 20, Replies::kShutdown, "the receiver is shutting down"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Receiver receiver;
        const std::vector<uint8_t> bytes = stream(c.size);
        std::thread peer([&] { receiver.serve(c.size, c.replies); });
        FeederConnection connection;
        std::string error;
        ASSERT_TRUE(openConnection(receiver.port, nullptr, "", connection, error)) << error;
        primeForSending(bytes.data(), bytes.size());
        EXPECT_EQ(sendStream(connection, bytes.data(), bytes.size(), true), c.error);
        closeConnection(connection, 2000);
        peer.join();
        if (*c.error == '\0') {
            EXPECT_TRUE(receiver.received == std::string(bytes.begin(), bytes.end()));
        }
    }
}

TEST(FeederSend, UnacknowledgedStreamArrivesWhole) {
    Receiver receiver;
    const std::vector<uint8_t> bytes = stream(24 << 20);
    std::thread peer([&] { receiver.serve(0, Replies::kNone); });
    FeederConnection connection;
    std::string error;
    ASSERT_TRUE(openConnection(receiver.port, nullptr, "", connection, error)) << error;
    EXPECT_EQ(sendStream(connection, bytes.data(), bytes.size(), false), "");
    closeConnection(connection, 10000);
    peer.join();
    EXPECT_TRUE(receiver.received == std::string(bytes.begin(), bytes.end()));
    EXPECT_EQ(wireBytes(connection.fd).sent, bytes.size() + 2);  // the SYN and the FIN count one each
}

}  // namespace
}  // namespace dorvane::velmora::bench
