// A blocking send of IPDaemon (SendBytes or a SendFile with a Timeout, SendLine) against real loopback
// clients: a client that reads steadily gets the whole block, however long that takes, as long as the socket
// takes bytes within each Timeout; one that takes nothing for the Timeout ends the send with 301 and receives
// nothing more of it; a connection closed before or during the wait ends it at once. The Timeout runs on the
// test's clock, which moves only while the daemon waits on it (its wait passes sleep on the clock).
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "components/api/ipdaemon.h"
#include "platform/win32/clock.h"
#include "tests/components/net/net_test_support.h"
#include "tests/support/clock_steps.h"
#include "tests/support/temp_dir.h"

namespace dorvane::components::api {
namespace {

using components::test::readSome;

constexpr int32_t kTimeout = 13;
constexpr uint64_t kClockStepMs = 100;
constexpr int kSmallReceiveBuffer = 65536;

// Lower-case letters, so that a marker in capitals sent behind the block cannot be taken for part of it.
std::string pattern(size_t n) {
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i) out[i] = char('a' + i % 26);
    return out;
}

struct Host : IPDaemon {
    int32_t lastConnected = 0;
    int32_t FireConnected(IPDaemonConnectedEventParams* e) override {
        lastConnected = e->ConnectionId;
        return 0;
    }
    std::string query(const std::string& key) {
        const char* answer = nullptr;
        config(key.c_str(), &answer);
        return answer ? answer : "";
    }
    bool pumpUntil(const std::function<bool()>& done, int ms = 30000) {
        return components::test::pumpUntil([this] { doEvents(); }, done, ms);
    }
};

// A client that reads `rate` bytes per second of the clock, and moves the clock itself, a step whenever the
// daemon's wait pass sleeps on it and the client has read what it may: the daemon never sees more time pass
// than the client had for reading. Once the send returned it reads what is left at once.
class PacedReader {
  public:
    PacedReader(win32::ManualClock& clock, int fd, int64_t rate, size_t expected)
        : thread_([this, &clock, fd, rate, expected] { run(clock, fd, rate, expected); }) {}
    std::string finish() {
        sendReturned_ = true;
        thread_.join();
        return got_;
    }

  private:
    void run(win32::ManualClock& clock, int fd, int64_t rate, size_t expected) {
        const uint64_t start = clock.tickMillis();
        char buffer[65536];
        while (got_.size() < expected && !sendReturned_) {
            const int64_t allowed = rate * int64_t(clock.tickMillis() - start) / 1000 - int64_t(got_.size());
            if (allowed > 0) {
                const ssize_t n =
                    ::recv(fd, buffer, size_t(std::min<int64_t>(allowed, sizeof buffer)), MSG_DONTWAIT);
                if (n > 0) {
                    got_.append(buffer, size_t(n));
                    continue;
                }
                if (n == 0) return;
            }
            velmora_test::stepWhenIdle(clock, kClockStepMs);
        }
        if (got_.size() < expected) got_ += readSome(fd, expected - got_.size(), 10000);
    }

    std::atomic<bool> sendReturned_{false};
    std::string got_;
    std::thread thread_;
};

class IPDaemonSendTest : public ::testing::Test {
  protected:
    void SetUp() override {
        _Quillnet_IPDaemon_StaticInit(nullptr);
        block_ = pattern(6 << 20);
        path_ = dir_.file("block.txt");
        std::ofstream(path_, std::ios::binary) << block_;
        d_.emplace();
        ASSERT_EQ(d_->setLocalPort(0), 0);
        ASSERT_EQ(d_->setListening(true), 0) << d_->lastError();
    }
    void TearDown() override {
        if (d_) d_->shutdown();
        d_.reset();
        _Quillnet_IPDaemon_StaticDestroy();
    }

    // A new client with a small receive buffer (so that the block waits for it) and its ConnectionId, whose
    // Timeout is `timeout`.
    int32_t accept(int* client, int32_t timeout) {
        Host& d = *d_;
        d.lastConnected = 0;
        *client = velmora_test::connectWithReceiveBuffer(d.localPort(), kSmallReceiveBuffer);
        EXPECT_GE(*client, 0);
        EXPECT_TRUE(d.pumpUntil([&] { return d.lastConnected != 0; }));
        EXPECT_EQ(d.setInt(kTimeout, d.lastConnected, timeout), 0);
        return d.lastConnected;
    }

    struct Send {
        const char* name;
        std::function<int32_t(Host&, int32_t)> call;
        std::string sent;  // what the send puts on the wire
    };
    std::vector<Send> sends() const {
        return {
            {"SendBytes",
             [this](Host& d, int32_t c) { return d.sendBytes(c, block_.data(), int32_t(block_.size())); },
             block_},
            {"SendLine", [this](Host& d, int32_t c) { return d.sendLine(c, block_.c_str()); },
             block_ + "\r\n"},
            {"SendFile", [this](Host& d, int32_t c) { return d.sendFile(c, path_.c_str()); }, block_},
        };
    }

    velmora_test::TempDir dir_;
    std::optional<Host> d_;  // listening; made once the module is started
    std::string block_;
    std::string path_;
};

// 6 MiB with a Timeout of 10 s to a client that reads 128 KiB a second: the socket takes bytes all along,
// each time restarting the deadline, so the send goes on to its end (about 48 s of the clock) and answers 0;
// the client gets the block whole.
TEST_F(IPDaemonSendTest, AClientThatReadsSteadilyGetsTheWholeSend) {
    Host& d = *d_;
    for (const auto& send : sends()) {
        SCOPED_TRACE(send.name);
        int client = -1;
        const int32_t c = accept(&client, 10);
        win32::ManualClock clock(1700000000, win32::ManualClock::Mode::Block);
        int32_t rc = -1;
        std::string error;
        {
            win32::ScopedClock scoped(clock);
            PacedReader reader(clock, client, 128 * 1024, send.sent.size());
            rc = send.call(d, c);
            error = d.lastError();
            clock.setMode(win32::ManualClock::Mode::Advance);  // nothing waits on the client any more
            const std::string got = reader.finish();
            EXPECT_EQ(got.size(), send.sent.size());
            EXPECT_TRUE(got == send.sent);
        }
        EXPECT_EQ(rc, 0) << error;
        ::close(client);
    }
}

// A client that takes nothing: the send ends with 301 "Timeout." once the Timeout passed on the clock, and
// nothing more of it goes out afterwards. The bytes are followed to the client: with no pass of the daemon
// running, the client reads what the socket had taken before the 301 (until the daemon's socket holds nothing
// unsent); then the host sends a marker, the daemon is pumped again, and the marker is all that comes.
TEST_F(IPDaemonSendTest, AClientThatTakesNothingEndsTheSendAndGetsNothingMoreOfIt) {
    Host& d = *d_;
    for (const auto& send : sends()) {
        SCOPED_TRACE(send.name);
        int client = -1;
        const int32_t c = accept(&client, 2);
        const int accepted = std::stoi(d.query("ClientSocketHandle[" + std::to_string(c) + "]"));
        win32::ManualClock clock(1700000000, win32::ManualClock::Mode::Block);
        int32_t rc = -1;
        std::string error;
        uint64_t waited = 0;
        {
            win32::ScopedClock scoped(clock);
            {
                velmora_test::ClockSteps steps(clock, kClockStepMs);
                const uint64_t started = clock.tickMillis();
                rc = send.call(d, c);
                waited = clock.tickMillis() - started;
                error = d.lastError();
            }
            clock.setMode(win32::ManualClock::Mode::Advance);
        }
        EXPECT_EQ(rc, 301);
        EXPECT_EQ(error, "Timeout.");
        EXPECT_GE(waited, 2000u);

        std::string taken;
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::recv(client, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                taken.append(buffer, size_t(n));
                continue;
            }
            int unsent = -1, unread = -1;
            ASSERT_EQ(::ioctl(accepted, SIOCOUTQ, &unsent), 0);
            ASSERT_EQ(::ioctl(client, FIONREAD, &unread), 0);
            if (unsent == 0 && unread == 0) break;
            pollfd readable{client, POLLIN, 0};
            ::poll(&readable, 1, 100);
        }
        EXPECT_GT(taken.size(), 0u);
        EXPECT_LT(taken.size(), send.sent.size());
        EXPECT_TRUE(send.sent.compare(0, taken.size(), taken) == 0);

        ASSERT_EQ(d.setInt(kTimeout, c, 0), 0);
        const int32_t marker = d.sendBytes(c, "END", 3);
        EXPECT_TRUE(marker == 0 || marker == 10035) << marker;
        std::string after;
        std::atomic<bool> read{false};
        std::thread reading([&] {
            std::string more;
            while (after.size() < 3 && !(more = readSome(client, 1, 10000)).empty()) after += more;
            read = true;
        });
        EXPECT_TRUE(d.pumpUntil([&] { return read.load(); }));
        reading.join();
        EXPECT_EQ(after.substr(0, 40), "END") << after.size() << " bytes after the 301";
        ::close(client);
    }
}

// A connection whose client closed (or reset it) before the send, the close not yet seen by the daemon, or
// that closes while the send waits: the send answers with the failure as soon as the socket or a wait pass
// shows it, not at the end of its Timeout. A client that reads fast gets a send with a Timeout, and one
// without, whole.
TEST_F(IPDaemonSendTest, AClosedConnectionEndsTheSendAtOnceAndAFastReaderGetsItWhole) {
    enum class Client { ClosesBefore, ResetsBefore, ClosesDuring, ReadsFast, ReadsFastWithoutATimeout };
    const struct Case {
        const char* name;
        Client client;
        int32_t result;
    } cases[] = {
        {"closed before the send", Client::ClosesBefore, 10057},
        // The socket already knows of the reset: the send's own failure.
        {"reset before the send", Client::ResetsBefore, 10054},
        {"closed during the wait", Client::ClosesDuring, 10057},
        {"a fast reader", Client::ReadsFast, 0},
        {"a fast reader, no Timeout", Client::ReadsFastWithoutATimeout, 10035},
    };
    Host& d = *d_;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        int client = -1;
        const int32_t c = accept(&client, k.client == Client::ReadsFastWithoutATimeout ? 0 : 30);
        const bool reads = k.client == Client::ReadsFast || k.client == Client::ReadsFastWithoutATimeout;
        if (reads) {
            // On the system clock: a generous Timeout the reader never comes near.
            std::string got;
            std::atomic<bool> read{false};
            std::thread reader([&] {
                got = readSome(client, block_.size(), 10000);
                read = true;
            });
            EXPECT_EQ(d.sendBytes(c, block_.data(), int32_t(block_.size())), k.result) << d.lastError();
            // Without a Timeout the rest goes out on the write notifications of later passes.
            EXPECT_TRUE(d.pumpUntil([&] { return read.load(); }));
            reader.join();
            EXPECT_TRUE(got == block_) << got.size();
            ::close(client);
            continue;
        }
        if (k.client == Client::ResetsBefore) {
            const linger abort{1, 0};
            ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
        if (k.client != Client::ClosesDuring) ::close(client);
        win32::ManualClock clock(1700000000, win32::ManualClock::Mode::Block);
        int32_t rc = -1;
        uint64_t waited = 0;
        {
            win32::ScopedClock scoped(clock);
            {
                bool closing = k.client == Client::ClosesDuring;
                velmora_test::ClockSteps steps(clock, kClockStepMs, [&] {
                    if (closing) ::close(client);
                    closing = false;
                });
                const uint64_t started = clock.tickMillis();
                rc = d.sendBytes(c, block_.data(), int32_t(block_.size()));
                waited = clock.tickMillis() - started;
            }
            clock.setMode(win32::ManualClock::Mode::Advance);
        }
        EXPECT_EQ(rc, k.result) << d.lastError();
        EXPECT_LT(waited, 30000u);
    }
}

}  // namespace
}  // namespace dorvane::components::api
