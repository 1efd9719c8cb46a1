// Slow, stuck and failing targets: a TCP receiver that accepts and never reads, one that stalls in the middle
// of a record, a temporary folder changed while items wait, and an action named many times in one envelope.
// Nothing of the collector waits behind a stuck delivery, and nothing given to it is lost.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <set>
#include <thread>

#include "common/computer_names.h"
#include "tests/actions/action_test_support.h"
#include "tests/actions/syslog_test_peers.h"
#include "tests/e2e/in_process_collector.h"
#include "tests/win32/event_log_reader.h"

namespace {

using namespace e2e_test;
using action_test::envelope;
using action_test::record;
using dorvane::velmora::PBData;
using syslog_test::loopback;
using syslog_test::waitUntil;

constexpr const char* kAction = "5e1a0003-0000-4000-8000-000000000001";

std::string syslogTcpAction(uint16_t port) {
    return "Windows Registry Editor Version 5.00\n\n"
           "[HKEY_LOCAL_MACHINE\\Software\\dorvanesoft\\velmora\\Targets]\n\n"
           "[HKEY_LOCAL_MACHINE\\Software\\dorvanesoft\\velmora\\Targets\\TCP]\n"
           "\"type\"=dword:00000002\n\"Position\"=dword:00000001\n\"enable\"=dword:00000001\n\"use_"
           "collector\"=dword:00000001\n"
           "\"polling_interval\"=dword:00000000\n\"uuid\"=\"" +
           std::string(kAction) +
           "\"\n\"SyslogHost\"=\"127.0.0.1\"\n"
           "\"SyslogPort\"=dword:" +
           dword(port) +
           "\n\"SyslogPrefix\"=\"velmora\"\n\"SyslogDelimiter\"=\"|\"\n"
           "\"SyslogUseTCP\"=dword:00000001\n\"SyslogFormat\"=dword:00000000\n";
}

// Record n's message: its start and end marks around `size` filler bytes, so a line shows whether it holds
// the whole record, a piece of it, or more than one.
std::string message(int n, size_t size) {
    return "rec-" + std::to_string(n) + "-" + std::string(size, 'x') + "-end-" + std::to_string(n) + "-";
}

PBData numbered(int64_t sequenceNr, int first, int count, size_t size) {
    PBData e = envelope(sequenceNr, {});
    e.add_action(kAction);
    e.set_timestampexpire(4000000000);
    for (int i = 0; i < count; ++i)
        *e.add_eventlog() = record(1, "Application", first + i, message(first + i, size));
    return e;
}

// A TCP peer on loopback with a small receive buffer. While `reading` is off it accepts connections and
// takes no data; while on, it reads every connection and keeps its lines, and what a connection left
// without a line end when it closed, as a fragment.
class TcpPeer {
  public:
    // `maxAccepts`: connections it takes; later ones wait in a backlog of one, then are not answered.
    explicit TcpPeer(uint16_t port = 0, size_t maxAccepts = SIZE_MAX) : maxAccepts_(maxAccepts) {
        listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        const int small = 8192;  // inherited by accepted sockets: a few records fill it
        ::setsockopt(listenFd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in address = loopback(port);
        EXPECT_EQ(::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << errno;
        EXPECT_EQ(::listen(listenFd_, maxAccepts == SIZE_MAX ? 16 : 1), 0);
        socklen_t length = sizeof address;
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~TcpPeer() {
        stopping_ = true;
        thread_.join();
        for (const Connection& c : connections_) ::close(c.fd);
        ::close(listenFd_);
    }
    uint16_t port() const { return port_; }
    void setReading(bool on) { reading_ = on; }
    // Reads `bytes` more, then takes no data again.
    void readFor(int64_t bytes) { budget_ = bytes; }
    size_t accepted() {
        std::lock_guard<std::mutex> guard(lock_);
        return acceptedCount_;
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> guard(lock_);
        return lines_;
    }
    std::vector<std::string> fragments() {
        std::lock_guard<std::mutex> guard(lock_);
        return fragments_;
    }
    // Calls `visit` on every line received so far, without copying them (polls stay cheap while records
    // arrive: the lines can hold tens of MiB).
    template <typename Visit>
    void forEachLine(Visit visit) {
        std::lock_guard<std::mutex> guard(lock_);
        for (const std::string& line : lines_) visit(line);
    }

  private:
    struct Connection {
        int fd;
        std::string partial;
    };
    void serve() {
        char buffer[65536];
        while (!stopping_) {
            std::vector<pollfd> fds{{listenFd_, short(accepted() < maxAccepts_ ? POLLIN : 0), 0}};
            const bool reading = reading_ || budget_ > 0;
            for (const Connection& c : connections_) fds.push_back({c.fd, short(reading ? POLLIN : 0), 0});
            if (::poll(fds.data(), fds.size(), 10) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                const int fd = ::accept(listenFd_, nullptr, nullptr);
                if (fd >= 0) {
                    connections_.push_back({fd, std::string()});
                    std::lock_guard<std::mutex> guard(lock_);
                    ++acceptedCount_;
                }
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                Connection& c = connections_[i - 1];
                size_t want = sizeof buffer;
                if (!reading_) want = size_t(std::min<int64_t>(int64_t(want), budget_.load()));
                if (want == 0) continue;
                const ssize_t got = ::recv(c.fd, buffer, want, 0);
                if (!reading_ && got > 0) budget_ -= got;
                std::lock_guard<std::mutex> guard(lock_);
                if (got <= 0) {
                    if (!c.partial.empty()) fragments_.push_back(c.partial);
                    c.partial.clear();
                    ::close(c.fd);
                    c.fd = -1;
                    continue;
                }
                c.partial.append(buffer, size_t(got));
                for (size_t end; (end = c.partial.find('\n')) != std::string::npos;) {
                    lines_.push_back(c.partial.substr(0, end + 1));
                    c.partial.erase(0, end + 1);
                }
            }
            connections_.erase(std::remove_if(connections_.begin(), connections_.end(),
                                              [](const Connection& c) { return c.fd < 0; }),
                               connections_.end());
        }
    }

    int listenFd_ = -1;
    uint16_t port_ = 0;
    const size_t maxAccepts_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> reading_{false};
    std::atomic<int64_t> budget_{0};
    std::thread thread_;
    std::vector<Connection> connections_;  // the serving thread's
    std::mutex lock_;
    size_t acceptedCount_ = 0;
    std::vector<std::string> lines_;
    std::vector<std::string> fragments_;
};

// The number of the first record a line starts, or 0.
int recordNumber(const std::string& line) {
    const size_t start = line.find("rec-");
    if (start == std::string::npos) return 0;
    return std::atoi(line.c_str() + start + 4);
}

// Every line holds exactly one record, whole; returns the record numbers seen.
std::multiset<int> wholeRecords(const std::vector<std::string>& lines, size_t size) {
    std::multiset<int> seen;
    for (const std::string& line : lines) {
        const size_t start = line.find("rec-");
        EXPECT_NE(start, std::string::npos) << line.substr(0, 200);
        if (start == std::string::npos) continue;
        EXPECT_EQ(line.find("rec-", start + 1), std::string::npos) << "two records on one line";
        const int n = std::stoi(line.substr(start + 4));
        EXPECT_NE(line.find(message(n, size)), std::string::npos) << "record " << n << " not whole";
        seen.insert(n);
    }
    return seen;
}

class StallTest : public CollectorHome {
  protected:
    void SetUp() override {
        CollectorHome::SetUp();
        dorvane::computerFqdn = "collector.example.test";
    }
    std::string backupFile(const std::string& folder) const {
        return folder + "/action_backup_" + kAction + ".tmp";
    }
};

TEST_F(StallTest, AReceiverThatNeverReadsStallsNothingAndTheStopKeepsEveryRecord) {
    constexpr size_t kSize = 65536;
    constexpr int kEnvelopes = 40, kPerEnvelope = 10;
    // Every connection takes a few MiB into the socket buffers before it stalls: the peer takes one.
    auto peer = std::make_unique<TcpPeer>(0, 1);
    const uint16_t port = peer->port();
    importText(syslogTcpAction(port));
    {
        InProcessCollector collector(tempDirectory_, true);
        for (int e = 0; e < kEnvelopes; ++e)
            collector.send(numbered(e + 1, e * kPerEnvelope + 1, kPerEnvelope, kSize));
        const auto thread = collector.manager().thread(kAction);
        ASSERT_NE(thread, nullptr);
        // The receiver's buffers are full: the worker is stuck in a send.
        ASSERT_TRUE(
            waitUntil([&] { return peer->accepted() >= 1 && thread->getQueueStatus()[0].queuedItems > 0; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));

        // A configuration change and new records are taken while the pass is stuck (a failure here is a
        // wait for the pass, which lasts as long as the receiver does not read).
        importText(syslogTcpAction(port) + "\"SyslogPrefix\"=\"changed\"\n");
        auto changed = std::async(std::launch::async, [&] { collector.reload(tempDirectory_); });
        ASSERT_EQ(changed.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        const size_t before = thread->queueCount();
        collector.send(numbered(kEnvelopes + 1, kEnvelopes * kPerEnvelope + 1, kPerEnvelope, kSize));
        ASSERT_TRUE(waitUntil([&] { return thread->queueCount() > before; }, std::chrono::seconds(5)));
    }
    // The stop put everything not delivered into the backup file.
    EXPECT_GT(std::filesystem::file_size(backupFile(tempDirectory_)), 0u);

    // The next collector, with a receiver that reads, delivers every record whole.
    peer.reset();
    TcpPeer reader(port);
    reader.setReading(true);
    InProcessCollector next(tempDirectory_, true);
    const int total = (kEnvelopes + 1) * kPerEnvelope;
    // The records the first receiver took into its buffers count as delivered: they went to that receiver.
    // The last envelope came after the stall: it can only arrive through the backup file.
    // The poll only reads each line's record number; whether every record arrived whole is checked below.
    auto lastEnvelopeSeen = [&] {
        std::set<int> seen;
        reader.forEachLine([&](const std::string& line) {
            const int n = recordNumber(line);
            if (n > kEnvelopes * kPerEnvelope && n <= total) seen.insert(n);
        });
        return seen.size() == size_t(kPerEnvelope);
    };
    // The replay brings back tens of MiB through a receiver with small buffers: on a loaded machine in the
    // sanitizer build that can take well over the default wait.
    ASSERT_TRUE(waitUntil(lastEnvelopeSeen, std::chrono::seconds(90)));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::multiset<int> seen = wholeRecords(reader.lines(), kSize);
    for (int n = kEnvelopes * kPerEnvelope + 1; n <= total; ++n) EXPECT_EQ(seen.count(n), 1u) << n;
    EXPECT_TRUE(reader.fragments().empty());
}

TEST_F(StallTest, ASendCutInTheMiddleOfARecordNeverGluesTwoRecordsOnOneLine) {
    // Records larger than all socket buffers together: one is cut off when the receiver stalls in its middle
    // past the send time-out, then the receiver reads on.
    constexpr size_t kSize = 6 * 1024 * 1024;
    constexpr int kRecords = 3;
    TcpPeer peer;
    importText(syslogTcpAction(peer.port()));
    InProcessCollector collector(tempDirectory_, true);
    collector.send(numbered(1, 1, kRecords, kSize));
    ASSERT_TRUE(waitUntil([&] { return peer.accepted() >= 1; }));
    // The stall, longer than the sender's 3 s wait for room, makes the send give up part-way.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    peer.readFor(1024 * 1024);
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    peer.setReading(true);
    ASSERT_TRUE(waitUntil(
        [&] {
            std::set<int> unique;
            for (const std::string& line : peer.lines())
                for (int n = 1; n <= kRecords; ++n)
                    if (line.find(message(n, kSize)) != std::string::npos) unique.insert(n);
            return unique.size() == size_t(kRecords);
        },
        std::chrono::seconds(60)));
    // The record cut off ended with its connection: a piece of one record, never joined to the next.
    wholeRecords(peer.lines(), kSize);
    for (const std::string& piece : peer.fragments()) {
        EXPECT_EQ(piece.find('\n'), std::string::npos);
        EXPECT_LE(std::count(piece.begin(), piece.end(), '<'), 1);
    }
}

TEST_F(StallTest, ItemsWaitingWhenTheTemporaryFolderChangesAreDeliveredAfterARestart) {
    const uint16_t port = syslog_test::freePort(SOCK_STREAM);  // nobody listens yet
    importText(syslogTcpAction(port));
    const std::string moved = home_ + "/temp2";
    std::filesystem::create_directories(moved);
    {
        // Records in the old folder's backup file...
        InProcessCollector collector(tempDirectory_, true);
        collector.send(numbered(1, 1, 3, 10));
        ASSERT_TRUE(waitUntil([&] { return collector.manager().thread(kAction)->queueCount() == 1; }));
    }
    ASSERT_GT(std::filesystem::file_size(backupFile(tempDirectory_)), 0u);
    {
        // ...and records queued when the folder changes.
        InProcessCollector collector(tempDirectory_, true);
        collector.send(numbered(2, 4, 3, 10));
        // The first envelope comes back from the backup file, the second from the agent.
        ASSERT_TRUE(waitUntil([&] { return collector.manager().thread(kAction)->queueCount() == 2; }));
        collector.reload(moved);
    }
    EXPECT_FALSE(std::filesystem::exists(backupFile(tempDirectory_)) &&
                 std::filesystem::file_size(backupFile(tempDirectory_)) > 0);
    TcpPeer reader(port);
    reader.setReading(true);
    InProcessCollector next(moved, true);
    ASSERT_TRUE(waitUntil([&] { return reader.lines().size() >= 6; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::multiset<int> seen = wholeRecords(reader.lines(), 10);
    EXPECT_EQ(seen, (std::multiset<int>{1, 2, 3, 4, 5, 6}));
}

TEST_F(StallTest, AnActionNamedManyTimesGetsTheEnvelopeOnceAndUnknownNamesAreReportedBoundedly) {
    TcpPeer reader;
    reader.setReading(true);
    importText(syslogTcpAction(reader.port()));
    InProcessCollector collector(tempDirectory_, true);
    PBData e = numbered(1, 1, 2, 10);
    for (int i = 0; i < 1000; ++i) e.add_action(kAction);
    for (int i = 0; i < 1000; ++i) e.add_action("unknown-" + std::to_string(i));
    collector.send(e);
    collector.send(e);
    ASSERT_TRUE(waitUntil([&] { return reader.lines().size() >= 4; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(wholeRecords(reader.lines(), 10), (std::multiset<int>{1, 1, 2, 2}));
    size_t unknown = 0;
    for (const auto& entry : eventlog_test::readEventLog(win32::eventLogFilePath()))
        if (entry.id == 144) ++unknown;
    EXPECT_EQ(unknown, dorvane::velmora::collector::ActionsManager::kMaxUnknownReports);
}

}  // namespace
