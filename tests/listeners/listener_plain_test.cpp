// The clear-text listener against real loopback clients: acknowledgements, the registry, the raw-packet queue
// it feeds, refusal while stopping, the queue bound and a port in use.
#include "collector/listeners/listener_plain.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/event_ids.h"
#include "components/api/exports.h"
#include "platform/win32/clock.h"
#include "tests/components/net/net_test_support.h"
#include "tests/ingest/ingest_test_support.h"
#include "tests/support/files.h"
#include "tests/support/loopback_crowd.h"

namespace dorvane::velmora::collector {
namespace {

using components::test::connectTo;
using components::test::writeAll;

// Reads what the peer sends within `ms`, until `bytes` have arrived or the peer closes.
std::string readFor(int fd, size_t bytes, int ms = 5000) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (out.size() < bytes && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        out.append(buffer, size_t(n));
    }
    return out;
}

int localPortOf(int fd) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
}

std::string keyOf(int fd) { return "127.0.0.1:" + std::to_string(localPortOf(fd)); }

class ListenerPlainTest : public ingest_test::IngestHome {
  protected:
    void SetUp() override {
        IngestHome::SetUp();
        ::_Quillnet_IPDaemon_StaticInit(nullptr);
        configuration::NetworkSettings network;
        network.plainEnable = true;
        network.plainPort = 0;
        queue_ = std::make_unique<QueueBuffer>(log_, nullptr, lanes_);
        listener_ =
            std::make_unique<ListenerPlain>(log_, *queue_, network, configuration::SecuritySettings{});
        ASSERT_TRUE(listener_->startListening()) << listener_->errorText();
        port_ = listener_->localPort();
        ASSERT_GT(port_, 0);
    }
    void TearDown() override {
        for (int fd : clients_) ::close(fd);
        listener_.reset();
        queue_.reset();
        ::_Quillnet_IPDaemon_StaticDestroy();
        IngestHome::TearDown();
    }
    int connect() {
        const int fd = connectTo(port_);
        EXPECT_GE(fd, 0);
        clients_.push_back(fd);
        return fd;
    }
    bool pumpUntil(const std::function<bool()>& done, int ms = 30000) {
        return components::test::pumpUntil([this] { listener_->pump(); }, done, ms);
    }
    // Pumps until an acknowledgement line arrives on `fd`; returns it (what came, when none did in time).
    std::string awaitAck(int fd) {
        std::string ack;
        pumpUntil([&] {
            ack += readFor(fd, 1, 1);
            return !ack.empty() && ack.back() == '\n';
        });
        return ack;
    }
    // The component's event wait in milliseconds (its SelectWaitMillis setting), as text.
    std::string eventWait() {
        const char* answer = nullptr;
        listener_->config("SelectWaitMillis", &answer);
        return std::string(answer != nullptr ? answer : "");
    }
    // Sends `data` and pumps until the acknowledgement line arrives; returns it.
    std::string sendAndAck(int fd, const std::string& data) {
        writeAll(fd, data);
        return awaitAck(fd);
    }

    size_t lanes_ = 1;  // the queue's decoding lanes
    std::unique_ptr<QueueBuffer> queue_;
    std::unique_ptr<ListenerPlain> listener_;
    std::vector<int> clients_;
    int port_ = 0;
};

class ListenerPlainTwoLanesTest : public ListenerPlainTest {
  protected:
    ListenerPlainTwoLanesTest() { lanes_ = 2; }
};

TEST_F(ListenerPlainTest, AcknowledgesEveryChunkWithItsSequenceAndLength) {
    const int a = connect();
    ASSERT_TRUE(pumpUntil([&] { return listener_->listConnections().size() == 1; }));
    EXPECT_EQ(sendAndAck(a, "abc"), "1:3\n");
    EXPECT_EQ(sendAndAck(a, std::string(1000, 'x')), "2:1000\n");
    EXPECT_EQ(listener_->sequenceOf(keyOf(a)), 2);

    // Each connection counts on its own, from 1.
    const int b = connect();
    EXPECT_EQ(sendAndAck(b, "hello"), "1:5\n");
    EXPECT_EQ(sendAndAck(a, "z"), "3:1\n");

    EXPECT_EQ(queue_->rawPacketCount(), 4u);
    EXPECT_EQ(queue_->rawPacketBytes(), 3u + 1000u + 5u + 1u);

    const auto list = listener_->listConnections();
    ASSERT_EQ(list.size(), 2u);
    for (const auto& info : list) {
        EXPECT_EQ(info.remoteAddress, "127.0.0.1");
        EXPECT_TRUE(info.remotePort == localPortOf(a) || info.remotePort == localPortOf(b));
        EXPECT_TRUE(info.recent);
        EXPECT_EQ(info.hostName, "");  // the address has no other name
        EXPECT_EQ(info.detail, "");    // clear-text agents have no uuid
    }
    EXPECT_EQ(listener_->getConnectionCount(), 2);
}

TEST_F(ListenerPlainTest, QueuedChunksCarryTheConnectionKeyAndDecode) {
    QueueBuffer& queue = *queue_;
    ingest_test::CountingDispatcher dispatcher;
    queue.setDispatcher(&dispatcher);
    const int a = connect();
    const auto f1 = ingest_test::frame(ingest_test::envelope(7));
    const auto f2 = ingest_test::frame(ingest_test::envelope(8));
    // One frame split over two chunks, then a whole one.
    const std::string whole(f1.begin(), f1.end());
    EXPECT_EQ(sendAndAck(a, whole.substr(0, 10)), "1:10\n");
    EXPECT_EQ(sendAndAck(a, whole.substr(10)), "2:" + std::to_string(whole.size() - 10) + "\n");
    EXPECT_EQ(sendAndAck(a, std::string(f2.begin(), f2.end())), "3:" + std::to_string(f2.size()) + "\n");
    EXPECT_TRUE(queue.decodePacketsAndDispatch());
    EXPECT_EQ(dispatcher.sequenceNumbers(), (std::vector<int64_t>{7, 8}));
}

TEST_F(ListenerPlainTest, DisconnectErasesTheConnectionEvenAfterAReset) {
    const int a = connect();
    const int b = connect();
    ASSERT_TRUE(pumpUntil([&] { return listener_->listConnections().size() == 2; }));
    EXPECT_EQ(sendAndAck(a, "abc"), "1:3\n");
    const std::string keyA = keyOf(a), keyB = keyOf(b);

    ::shutdown(a, SHUT_WR);  // orderly close
    ASSERT_TRUE(pumpUntil([&] { return listener_->listConnections().size() == 1; }));
    EXPECT_EQ(listener_->sequenceOf(keyA), -1);

    linger hard{1, 0};  // a reset: the peer's address is gone when the close is handled
    ::setsockopt(b, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(b);
    clients_.erase(std::find(clients_.begin(), clients_.end(), b));
    ASSERT_TRUE(pumpUntil([&] { return listener_->listConnections().empty(); }));
    EXPECT_EQ(listener_->sequenceOf(keyB), -1);
    EXPECT_EQ(listener_->getConnectionCount(), 0);
}

TEST_F(ListenerPlainTest, DataArrivingWhileStoppingIsRefusedAndNotQueued) {
    const int a = connect();
    ASSERT_TRUE(pumpUntil([&] { return listener_->listConnections().size() == 1; }));
    writeAll(a, "late data");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // in the socket, not yet read
    listener_->stopListening();
    EXPECT_TRUE(listener_->isShuttingDown());
    EXPECT_EQ(readFor(a, 64), "ERROR_SHUTDOWN\n");  // then the close
    EXPECT_EQ(queue_->rawPacketCount(), 0u);
    EXPECT_TRUE(listener_->listConnections().empty());

    // Listening again takes new agents.
    ASSERT_TRUE(listener_->startListening()) << listener_->errorText();
    port_ = listener_->localPort();
    const int b = connect();
    EXPECT_EQ(sendAndAck(b, "again"), "1:5\n");

    const auto events = this->events();
    std::vector<uint32_t> ids;
    for (const auto& e : events) ids.push_back(e.id);
    EXPECT_EQ(ids, (std::vector<uint32_t>{112, 114, 112}));
    EXPECT_EQ(events[0].strings, (std::vector<std::string>{"Cleartext", "TCP", "0"}));
}

// While paused, the listener's event wait is a millisecond (the component's SelectWaitMillis), so that the
// room the decoding makes is seen at once; it is the usual 20 again once every connection reads.
TEST_F(ListenerPlainTest, AFullQueuePausesTheConnectionUntilItDrains) {
    EXPECT_EQ(eventWait(), "20");
    queue_->setMaxQueuedBytes(100);
    const int a = connect();
    EXPECT_EQ(sendAndAck(a, std::string(150, 'a')), "1:150\n");
    EXPECT_EQ(listener_->pausedConnectionCount(), 1u);
    EXPECT_EQ(eventWait(), "1");

    // Nothing more is read, queued or acknowledged while the queue is full.
    writeAll(a, std::string(20, 'b'));
    pumpUntil([] { return false; }, 200);
    EXPECT_EQ(readFor(a, 1, 50), "");
    EXPECT_EQ(queue_->rawPacketCount(), 1u);

    // The decoding thread takes the queue: the connection is read again and its data acknowledged.
    queue_->decodePacketsAndDispatch();
    EXPECT_EQ(awaitAck(a), "2:20\n");
    EXPECT_EQ(listener_->pausedConnectionCount(), 0u);
    EXPECT_EQ(eventWait(), "20");
}

// A paused agent that goes away leaves no connection paused: the event wait is the usual one again.
TEST_F(ListenerPlainTest, APausedConnectionThatClosesEndsTheShortEventWait) {
    queue_->setMaxQueuedBytes(100);
    const int a = connect();
    EXPECT_EQ(sendAndAck(a, std::string(150, 'a')), "1:150\n");
    ASSERT_EQ(listener_->pausedConnectionCount(), 1u);
    ::shutdown(a, SHUT_RDWR);
    ASSERT_TRUE(pumpUntil([&] { return listener_->getConnectionCount() == 0; }));
    EXPECT_EQ(listener_->pausedConnectionCount(), 0u);
    EXPECT_EQ(eventWait(), "20");
}

// An agent that sends in a burst is paused once its decoding lane holds its share of the queue, while an
// agent on the other lane goes on being read: the idle lane does not run dry behind the busy one. Alone, an
// agent may fill the whole queue, as with one lane.
TEST_F(ListenerPlainTwoLanesTest, AConnectionPausesWhenItsLaneHoldsItsShareWhileTheOtherLaneIsRead) {
    queue_->setMaxQueuedBytes(200);
    const int a = connect();
    const int b = connect();
    EXPECT_EQ(sendAndAck(a, std::string(150, 'a')), "1:150\n");  // lane 0, alone
    EXPECT_EQ(listener_->pausedConnectionCount(), 0u);
    EXPECT_EQ(sendAndAck(b, std::string(10, 'b')), "1:10\n");  // lane 1: 100 bytes a lane from now on
    EXPECT_EQ(sendAndAck(a, std::string(10, 'a')), "2:10\n");
    EXPECT_EQ(listener_->pausedConnectionCount(), 1u);

    writeAll(a, std::string(40, 'a'));
    for (int i = 2; i <= 3; ++i) EXPECT_EQ(sendAndAck(b, std::string(10, 'b')), std::to_string(i) + ":10\n");
    EXPECT_EQ(readFor(a, 1, 50), "");
    EXPECT_EQ(listener_->pausedConnectionCount(), 1u);

    // The other lane's room does not resume it; its own lane's does, and what it sent meanwhile is read.
    queue_->decodePacketsAndDispatch(1);
    pumpUntil([] { return false; }, 100);
    EXPECT_EQ(readFor(a, 1, 50), "");
    queue_->decodePacketsAndDispatch(0);
    EXPECT_EQ(awaitAck(a), "3:40\n");
    EXPECT_EQ(listener_->pausedConnectionCount(), 0u);
}

TEST_F(ListenerPlainTest, APortInUseFailsWithEvent111) {
    components::test::Listener taken;  // 127.0.0.1:<port>, listening
    configuration::NetworkSettings network;
    network.plainEnable = true;
    network.plainPort = uint16_t(taken.port());
    ListenerPlain second(log_, *queue_, network, configuration::SecuritySettings{});
    EXPECT_FALSE(second.startListening());
    EXPECT_EQ(second.errorText().rfind(
                  "Unable to listen on requested port " + std::to_string(taken.port()) + " due to error ", 0),
              0u)
        << second.errorText();
    const auto events = this->events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().id, 111u);
    ASSERT_EQ(events.back().strings.size(), 4u);
    EXPECT_EQ(events.back().strings[2], std::to_string(taken.port()));
    EXPECT_EQ(events.back().strings[3], second.errorText());
}

// An agent that keeps sending while the listener stops, its connection paused by a full queue: the paused
// connection is read once more as it closes, and the refusal reaches the agent before the close.
TEST_F(ListenerPlainTest, AnAgentStillSendingAsTheListenerStopsHearsErrorShutdown) {
    queue_->setMaxQueuedBytes(1 << 20);
    const int a = connect();
    ASSERT_TRUE(pumpUntil([&] { return listener_->listConnections().size() == 1; }));
    std::atomic<bool> done{false};
    std::string replies;
    std::thread agent([&] {
        ::fcntl(a, F_SETFL, O_NONBLOCK);
        const std::string chunk(1 << 20, 'x');
        while (!done) {
            ::send(a, chunk.data(), chunk.size(), MSG_NOSIGNAL);
            char buffer[65536];
            for (ssize_t n; (n = ::recv(a, buffer, sizeof buffer, 0)) != -1;) {
                if (n == 0) done = true;
                if (n <= 0) break;
                replies.append(buffer, size_t(n));
            }
        }
    });
    ASSERT_TRUE(pumpUntil([&] { return listener_->pausedConnectionCount() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the agent's next bytes are waiting
    listener_->stopListening();
    agent.join();  // the listener closed the connection
    ASSERT_GE(replies.size(), 15u);
    EXPECT_EQ(replies.substr(replies.size() - 15), "ERROR_SHUTDOWN\n");
}

}  // namespace
}  // namespace dorvane::velmora::collector

namespace dorvane::velmora::collector {
namespace {

// A client socket bound to `port` on loopback (0: any), so that a later connection can reuse its key.
int connectFrom(int port, int serverPort) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    local.sin_port = htons(uint16_t(port));
    sockaddr_in remote = local;
    remote.sin_port = htons(uint16_t(serverPort));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Closes with a reset, so the address and port are free again at once (no TIME_WAIT).
void resetClose(int fd) {
    const linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
}

TEST_F(ListenerPlainTest, AHalfFrameOfAClosedConnectionNeverSpoilsTheNextOnTheSameKey) {
    ingest_test::CountingDispatcher dispatcher;
    queue_->setDispatcher(&dispatcher);
    queue_->dumps().setDumpDirectory(dumpDir_);
    const auto stale = ingest_test::frame(ingest_test::envelope(1));
    const auto fresh = ingest_test::frame(ingest_test::envelope(2));

    const int a = connectFrom(0, port_);
    ASSERT_GE(a, 0);
    const int port = localPortOf(a);
    EXPECT_EQ(sendAndAck(a, std::string(stale.begin(), stale.begin() + 20)), "1:20\n");
    resetClose(a);
    ASSERT_TRUE(pumpUntil([&] { return listener_->listConnections().empty(); }));

    const int b = connectFrom(port, port_);
    ASSERT_GE(b, 0) << "port " << port << " not free again";
    clients_.push_back(b);
    EXPECT_EQ(sendAndAck(b, std::string(fresh.begin(), fresh.end())),
              "1:" + std::to_string(fresh.size()) + "\n");
    queue_->decodePacketsAndDispatch();
    EXPECT_EQ(dispatcher.sequenceNumbers(), std::vector<int64_t>{2});
    EXPECT_EQ(queue_->fragmentCount(), 0u);
    EXPECT_TRUE(dumpFiles().empty());
}

}  // namespace
}  // namespace dorvane::velmora::collector

namespace dorvane::velmora::collector {
namespace {

// Whether the peer closed `fd` (EOF or reset) within `ms`; data that arrives first is skipped.
bool closedByPeer(int fd, int ms = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return true;
    }
    return false;
}

std::vector<eventlog_test::Entry> limitEvents(const std::vector<eventlog_test::Entry>& all) {
    std::vector<eventlog_test::Entry> out;
    for (const auto& e : all)
        if (e.id == dorvane::logging::eventNumber(dorvane::logging::EventId::ListenerConnectionLimit))
            out.push_back(e);
    return out;
}

// A thousand silent connections from one address take every slot: an agent from another address is let in
// all the same (a connection without a frame yet gives way, the oldest first), again and again, and no
// refusal is reported; past the idle bound the silent ones are closed.
TEST_F(ListenerPlainTest, AThousandSilentConnectionsFromOneAddressGiveWayToAnAgentFromAnother) {
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < 4096 && files.rlim_max >= 4096) {
        files.rlim_cur = 4096;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    listener_->setIdleSeconds(3600);
    for (int i = 0; i < 1000; ++i) ASSERT_GE(connect(), 0) << i;
    // Polled through the component's count: listing a thousand connections on every pass would take most of
    // the time the pumping needs on a loaded machine. The list is checked once they are all there.
    ASSERT_TRUE(pumpUntil([&] { return listener_->connectionCount() == 1000; }, 120000));
    ASSERT_TRUE(pumpUntil([&] { return listener_->listConnections().size() == 1000; }, 60000));

    const auto f = ingest_test::frame(ingest_test::envelope(1));
    const std::string ack1 = "1:" + std::to_string(f.size()) + "\n";
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int agent = connectTo(port_, "127.0.0.2");
        ASSERT_GE(agent, 0);
        clients_.push_back(agent);
        EXPECT_EQ(sendAndAck(agent, std::string(f.begin(), f.end())), ack1) << attempt;
        // The oldest silent ones made room, one per agent.
        EXPECT_TRUE(closedByPeer(clients_[size_t(attempt)])) << attempt;
    }
    EXPECT_TRUE(limitEvents(events()).empty());

    // The ingest takes the agents' frames: they have earned their slots when the bound falls.
    queue_->decodePacketsAndDispatch();
    listener_->setIdleSeconds(0);
    ASSERT_TRUE(pumpUntil([&] { return listener_->connectionCount() == 2; }, 120000));
    EXPECT_TRUE(closedByPeer(clients_[500]));
}

// A listener of few slots for the tests of what happens when every slot is taken, on the idle bound given.
// Its pump decodes the queue's chunks too, as the collector's decoding threads do, so that the ingest judges
// the frames the listener receives.
class SmallListener {
  public:
    SmallListener(logging::LoggingFile& log, QueueBuffer& queue, int32_t slotCount, int64_t idleSeconds)
        : queue_(queue), listener_(log, queue, plainOnFreePort(), configuration::SecuritySettings{}) {
        EXPECT_EQ(listener_.config(("MaxConnections=" + std::to_string(slotCount)).c_str()), 0)
            << listener_.lastError();
        EXPECT_TRUE(listener_.startListening()) << listener_.errorText();
        listener_.setIdleSeconds(idleSeconds);
    }
    ~SmallListener() { listener_.stopListening(); }
    int port() { return listener_.localPort(); }
    bool pumpUntil(const std::function<bool()>& done, int ms = 10000) {
        return components::test::pumpUntil(
            [&] {
                listener_.pump();
                queue_.decodePacketsAndDispatch();
            },
            done, ms);
    }
    // Sends `bytes` and pumps until an acknowledgement line came (it), or the listener closed the connection
    // or `ms` passed ("").
    std::string ack(int fd, const std::vector<uint8_t>& bytes, int ms = 10000) {
        writeAll(fd, std::string(bytes.begin(), bytes.end()));
        std::string line;
        bool closed = false;
        pumpUntil(
            [&] {
                char buffer[64];
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n > 0)
                    line.append(buffer, size_t(n));
                else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                    closed = true;
                return closed || (!line.empty() && line.back() == '\n');
            },
            ms);
        return closed ? "" : line;
    }
    ListenerPlain& operator*() { return listener_; }

  private:
    static configuration::NetworkSettings plainOnFreePort() {
        configuration::NetworkSettings network;
        network.plainEnable = true;
        network.plainPort = 0;
        return network;
    }
    QueueBuffer& queue_;
    ListenerPlain listener_;
};

// Every slot is held by an agent that delivered a whole frame within the idle bound, both behind one address:
// a new agent is refused, again and again, none of them is closed, and the event says so once.
TEST_F(ListenerPlainTest, WhenEverySlotIsHeldByAnAgentDeliveringANewAgentIsRefused) {
    SmallListener small(log_, *queue_, 2, 60);
    const auto f = ingest_test::frame(ingest_test::envelope(1));
    const std::string ack1 = "1:" + std::to_string(f.size()) + "\n";
    for (int i = 0; i < 2; ++i) {
        clients_.push_back(connectTo(small.port(), "127.0.0.2"));
        ASSERT_GE(clients_.back(), 0);
        EXPECT_EQ(small.ack(clients_.back(), f), ack1);
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int refused = connectTo(small.port(), "127.0.0.4");
        clients_.push_back(refused);
        EXPECT_EQ(small.ack(refused, f), "") << attempt;
    }
    EXPECT_EQ(small.ack(clients_[0], f), "2:" + std::to_string(f.size()) + "\n");
    EXPECT_EQ(small.ack(clients_[1], f), "2:" + std::to_string(f.size()) + "\n");
    const auto limit = limitEvents(events());
    ASSERT_EQ(limit.size(), 1u);
    EXPECT_EQ(limit[0].strings,
              (std::vector<std::string>{"Cleartext", "TCP", std::to_string(small.port()), "2", "60"}));
}

// Every slot is held: one connection sent a frame that the ingest took, the other a whole frame whose
// checksum is wrong (acknowledged, as every chunk is). Only the frame the ingest takes earns its connection's
// slot: a newcomer is let in in the place of the second, and the first keeps its slot.
TEST_F(ListenerPlainTest, AFrameTheIngestRefusesEarnsNoSlot) {
    SmallListener small(log_, *queue_, 2, 60);
    const auto f = ingest_test::frame(ingest_test::envelope(1));
    auto bad = f;
    bad.back() ^= 0x5a;  // the checksum's last byte
    const std::string ack1 = "1:" + std::to_string(f.size()) + "\n";
    const int taken = connectTo(small.port(), "127.0.0.2");
    const int refused = connectTo(small.port(), "127.0.0.3");
    clients_.insert(clients_.end(), {taken, refused});
    ASSERT_EQ(small.ack(taken, f), ack1);
    ASSERT_EQ(small.ack(refused, bad), ack1);
    small.pumpUntil([&] { return queue_->rawPacketCount() == 0; });
    const int newcomer = connectTo(small.port(), "127.0.0.4");
    clients_.push_back(newcomer);
    EXPECT_EQ(small.ack(newcomer, f), ack1);
    EXPECT_TRUE(closedByPeer(refused));
    EXPECT_FALSE(closedByPeer(taken, 200));
}

// Every slot is held by a connection that sent one whole frame and then drips a byte a second. A byte is not
// a frame: while their frames are within the idle bound a new agent is refused, and once they are past it the
// agent is let in in the place of the connection whose frame is oldest.
TEST_F(ListenerPlainTest, ConnectionsThatDripBytesAfterOneFrameGiveWayOnceTheFrameIsPastTheBound) {
    SmallListener small(log_, *queue_, 3, 4);
    const auto f = ingest_test::frame(ingest_test::envelope(1));
    const std::string ack1 = "1:" + std::to_string(f.size()) + "\n";
    std::vector<int> drippers;
    for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
        drippers.push_back(connectTo(small.port(), source));
        clients_.push_back(drippers.back());
        ASSERT_EQ(small.ack(drippers.back(), f), ack1) << source;
    }
    const auto start = std::chrono::steady_clock::now();
    int tries = 0;
    std::string admitted;
    for (; admitted.empty() && tries < 20; ++tries) {
        const int agent = connectTo(small.port(), "127.0.0.9");
        clients_.push_back(agent);
        admitted = small.ack(agent, f, 500);
        // Each dripper sends the next byte of a frame it never completes.
        for (const int fd : drippers) ::send(fd, &f[size_t(tries % 8)], 1, MSG_NOSIGNAL);
        if (admitted.empty()) small.pumpUntil([] { return false; }, 500);
    }
    EXPECT_EQ(admitted, ack1);
    EXPECT_GT(tries, 1) << "let in while every frame was within the bound";
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_TRUE(closedByPeer(drippers[0]));
    EXPECT_FALSE(closedByPeer(drippers[1], 200));
    EXPECT_EQ(limitEvents(events()).size(), 1u);
}

TEST_F(ListenerPlainTest, WhenTheSlotsAreFullTheConnectionIdleLongestMakesRoom) {
    // The idle bound runs on the clock the listener reads: the first connection's idle time passes on it.
    win32::ManualClock clock;
    win32::ScopedClock useClock(clock);
    SmallListener small(log_, *queue_, 3, 2);
    const auto f = ingest_test::frame(ingest_test::envelope(1));
    const std::string ack1 = "1:" + std::to_string(f.size()) + "\n";
    std::vector<int> agents;
    for (int i = 0; i < 3; ++i) {
        agents.push_back(connectTo(small.port()));
        clients_.push_back(agents.back());
        EXPECT_EQ(small.ack(agents.back(), f), ack1);
        if (i == 0) clock.advance(3100);  // the first goes idle
    }
    // Each has sent a frame, so none is closed as silent; the first has been idle past the bound.
    const int fourth = connectTo(small.port());
    clients_.push_back(fourth);
    EXPECT_EQ(small.ack(fourth, f), ack1);
    EXPECT_TRUE(closedByPeer(agents[0]));
    EXPECT_EQ(small.ack(agents[1], f), "2:" + std::to_string(f.size()) + "\n");
    EXPECT_TRUE(limitEvents(events()).empty());
}

// Every slot full: a stalled crowd (half silent, half five bytes of a header) that opens each connection
// again as soon as it is closed, and twenty agents that send one frame every 75 s on the connection they
// keep. The idle bound is the minute it is in the collector, on the listener's clock, which the test moves.
// The crowd's connections never delivered a frame and give way to its newcomers first; an agent whose last
// frame is past the bound is not closed while such a connection is left, and each of its frames is
// acknowledged. Without a crowd such agents are never closed either.
TEST_F(ListenerPlainTest, AgentsThatDeliveredKeepTheirSlotsWhileAConnectionThatNeverDidIsLeft) {
    win32::ManualClock clock;
    win32::ScopedClock useClock(clock);
    const auto f = ingest_test::frame(ingest_test::envelope(1));
    const auto ackOf = [&](int sequence) {
        return std::to_string(sequence) + ":" + std::to_string(f.size()) + "\n";
    };
    for (const bool withCrowd : {true, false}) {
        SCOPED_TRACE(withCrowd ? "with a crowd" : "without a crowd");
        SmallListener small(log_, *queue_, 30, 60);
        std::vector<int> agents;
        for (int i = 0; i < 20; ++i) {
            const std::string source = "127.0.1." + std::to_string(i + 1);
            agents.push_back(connectTo(small.port(), source.c_str()));
            clients_.push_back(agents.back());
            ASSERT_EQ(small.ack(agents.back(), f), ackOf(1)) << i;
        }
        std::unique_ptr<velmora_test::Crowd> crowd;
        if (withCrowd)
            crowd = std::make_unique<velmora_test::Crowd>(
                small.port(), 2, 20, std::vector<std::string>{"", std::string(5, '\x01')});
        const int64_t start = win32::time64();
        size_t reopened = 0;
        for (int round = 1; round <= 2; ++round) {
            // 75 s of the listener's clock in half seconds; the crowd comes back as it is closed.
            while (win32::time64() < start + 75 * round) {
                clock.advance(500);
                small.pumpUntil([] { return false; }, 2);
                if (crowd) reopened += crowd->reopen();
            }
            for (size_t i = 0; i < agents.size(); ++i) {
                EXPECT_EQ(small.ack(agents[i], f), ackOf(round + 1)) << "agent " << i << ", round " << round;
            }
        }
        if (withCrowd) {
            EXPECT_GT(reopened, 20u) << "the crowd made no newcomers";
        }
    }
}

TEST_F(ListenerPlainTest, AnAgentThatNeverReadsIsDisconnectedAtTheSendQueueBound) {
    const char* answer = nullptr;
    ASSERT_EQ(listener_->config("MaxSendQueue", &answer), 0);
    EXPECT_STREQ(answer, "1048576");
    ASSERT_EQ(listener_->config("MaxSendQueue=256"), 0);  // small, so the kernel's buffers fill first
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int small = 2048;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in to = components::test::loopback(uint16_t(port_));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    clients_.push_back(fd);
    ASSERT_TRUE(pumpUntil([&] { return listener_->listConnections().size() == 1; }));
    // One chunk at a time, each acknowledged into a socket nobody reads.
    const std::string chunk(100, 'a');
    size_t sent = 0;
    while (!listener_->listConnections().empty() && sent < 200000) {
        if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
        const size_t before = queue_->rawPacketCount();
        pumpUntil([&] { return queue_->rawPacketCount() > before || listener_->listConnections().empty(); });
        ++sent;
    }
    EXPECT_TRUE(listener_->listConnections().empty()) << sent << " chunks sent";
    EXPECT_GT(sent, 10u);
}

// The clear-text twin of the TLS listener's late reader: an agent sends one frame per write without reading,
// through a receive buffer of 4 KiB, then reads. It gets every acknowledgement in sequence, for every byte it
// sent, or, once more of them waited than the send queue's bound, those before the disconnect, in sequence.
TEST_F(ListenerPlainTest, AnAgentThatReadsLateGetsEveryAcknowledgementInSequenceOrIsDisconnectedAtTheBound) {
    struct Case {
        const char* name;
        int frames;
        const char* maxSendQueue;  // the component's bound of what waits for the socket
        bool closed;
    };
    const Case kCases[] = {{"20,000 frames", 20000, "MaxSendQueue=1048576", false},
                           {"150,000 frames, 4 KiB may wait", 150000, "MaxSendQueue=4096", true}};
    const std::vector<uint8_t> bytes = ingest_test::frame(ingest_test::envelope(1));
    const std::string frame(bytes.begin(), bytes.end());
    // Nothing paused, only the acknowledgements wait; small kernel send buffers, as for the TLS twin.
    queue_->setMaxQueuedBytes(uint64_t(1) << 30);
    ASSERT_EQ(listener_->config("OutBufferSize=8192"), 0);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(listener_->config(c.maxSendQueue), 0);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        clients_.push_back(fd);
        const int small = 4096, one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in to = components::test::loopback(uint16_t(port_));
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        // One frame per write, the listener pumped between them; a write the socket refuses is tried again.
        int sent = 0;
        while (sent < c.frames) {
            const ssize_t n = ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
            if (n == ssize_t(frame.size())) {
                ++sent;
            } else if (n < 0 && errno != EAGAIN) {
                break;  // closed by the listener
            } else {
                ASSERT_LT(n, 1) << "a frame written in part";
            }
            listener_->pump();
        }
        // Then it reads, until every byte is acknowledged or the listener closed the connection.
        std::string text;
        int64_t acks = 0, acked = 0;
        const int64_t total = int64_t(sent) * int64_t(frame.size());
        bool closed = false, inSequence = true;
        pumpUntil([&] {
            char buffer[65536];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN)) closed = true;
            if (n > 0) text.append(buffer, size_t(n));
            for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n')) {
                const std::string line = text.substr(0, end);
                text.erase(0, end + 1);
                const size_t colon = line.find(':');
                inSequence = inSequence && line.substr(0, colon) == std::to_string(acks + 1);
                ++acks;
                acked += std::stoll(line.substr(colon + 1));
            }
            return closed || acked >= total || !inSequence;
        });
        EXPECT_TRUE(inSequence) << "acknowledgement " << acks;
        EXPECT_EQ(closed, c.closed) << acks << " acknowledgements of " << acked << " bytes";
        if (c.closed) {
            EXPECT_LT(acked, int64_t(c.frames) * int64_t(frame.size()));
        } else {
            EXPECT_EQ(sent, c.frames);
            EXPECT_EQ(acked, total);
        }
    }
}

// The acknowledgements that arrive on a non-blocking socket: how many, the bytes they acknowledge, and
// whether each came in sequence.
struct AckReader {
    std::string text;
    int64_t count = 0, acked = 0;
    bool inSequence = true, closed = false;
    void read(int fd) {
        char buffer[65536];
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) != 0;) {
            if (n < 0) {
                closed = errno != EAGAIN && errno != EWOULDBLOCK;
                break;
            }
            text.append(buffer, size_t(n));
        }
        for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n')) {
            const std::string line = text.substr(0, end);
            text.erase(0, end + 1);
            const size_t colon = line.find(':');
            inSequence = inSequence && colon != std::string::npos &&
                         line.substr(0, colon) == std::to_string(count + 1);
            ++count;
            acked += std::atoll(line.c_str() + colon + 1);
        }
    }
};

// Three agents at once. One never reads its acknowledgements (a receive buffer of 2 KiB, as full as an
// agent's that Linux grew to its limit; the bound of what waits in its send queue small, so that it comes
// within seconds): it is disconnected, with one level-2 line. Beside it an agent that reads late gets every
// acknowledgement in sequence, and an agent that waits for each acknowledgement gets every one, in sequence,
// for every frame it sent.
TEST_F(ListenerPlainTest, AnAgentThatNeverReadsIsDisconnectedAtTheBoundBesideALateReaderAndABehavingAgent) {
    const auto savedMode = logging::loggingMode;
    logging::loggingMode = {true, false};
    ASSERT_TRUE(log_.openDebugLog(QString()));
    log_.setThreshold(logging::kLogWarning);
    const std::vector<uint8_t> bytes = ingest_test::frame(ingest_test::envelope(1));
    const std::string frame(bytes.begin(), bytes.end());
    const int kLateFrames = 2000;
    ASSERT_EQ(listener_->config("MaxSendQueue=256"), 0);
    queue_->setMaxQueuedBytes(uint64_t(1) << 32);  // nothing paused: only the acknowledgements wait
    listener_->setIdleSeconds(3600);               // no decoder takes their frames here: no slot is earned
    const auto open = [&](int receiveBuffer) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        clients_.push_back(fd);
        if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in to = components::test::loopback(uint16_t(port_));
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        return fd;
    };
    const int never = open(2048), late = open(0), behaving = open(0);
    const std::string neverKey = keyOf(never);
    ASSERT_TRUE(pumpUntil([&] { return listener_->sequenceOf(neverKey) == 0; }));
    std::string latePending;
    int lateSent = 0, behavingSent = 0;
    AckReader lateAcks, behavingAcks;
    // Writes the late reader's next frame, as far as its socket takes it.
    const auto lateWrites = [&] {
        if (latePending.empty() && lateSent < kLateFrames) {
            latePending = frame;
            ++lateSent;
        }
        if (const ssize_t n = ::send(late, latePending.data(), latePending.size(), MSG_NOSIGNAL); n > 0)
            latePending.erase(0, size_t(n));
    };
    // The agent that never reads sends a frame once the listener took its last one; the others go on
    // meanwhile.
    int64_t sequence = 0;
    for (int sent = 0; sequence >= 0 && sent < 200000; ++sent) {
        if (::send(never, frame.data(), frame.size(), MSG_NOSIGNAL) <= 0) break;
        const int64_t before = sequence;
        pumpUntil([&] {
            lateWrites();
            if (behavingAcks.count == behavingSent) {
                components::test::writeAll(behaving, frame);
                ++behavingSent;
            }
            behavingAcks.read(behaving);
            sequence = listener_->sequenceOf(neverKey);
            return sequence < 0 || sequence > before;
        });
    }
    EXPECT_LT(sequence, 0) << "the agent that never reads is still connected";
    log_.drainQueue();
    const std::string log = velmora_test::readFile(home_ + "/logs/vl_collector_svc_1.log");
    const std::string line =
        "Acknowledgements not read, send queue over its bound: agent disconnected: " + neverKey + ":";
    size_t lines = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++lines;
    EXPECT_EQ(lines, 1u) << "level-2 lines for " << neverKey;
    // The late reader sends the rest of its frames, then reads.
    ASSERT_TRUE(pumpUntil([&] {
        lateWrites();
        lateAcks.read(late);
        return lateAcks.closed || !lateAcks.inSequence ||
               lateAcks.acked == int64_t(kLateFrames) * int64_t(frame.size());
    }));
    EXPECT_TRUE(lateAcks.inSequence) << "late reader, acknowledgement " << lateAcks.count;
    EXPECT_FALSE(lateAcks.closed);
    ASSERT_TRUE(pumpUntil([&] {
        behavingAcks.read(behaving);
        return behavingAcks.closed || behavingAcks.count == behavingSent;
    }));
    EXPECT_TRUE(behavingAcks.inSequence);
    EXPECT_FALSE(behavingAcks.closed);
    EXPECT_EQ(behavingAcks.acked, int64_t(behavingSent) * int64_t(frame.size()));
    EXPECT_GT(behavingSent, 10);
    log_.close();
    logging::loggingMode = savedMode;
}

}  // namespace
}  // namespace dorvane::velmora::collector
