// The clear-text listener with the host authentication behind it: which loopback sources it admits at the
// high level, and the names its connection list shows (a PTR name only once its forward look-up confirms it).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "collector/hostauth/dns_resolver.h"
#include "collector/listeners/listener_plain.h"
#include "components/api/exports.h"
#include "platform/win32/clock.h"
#include "platform/win32/eventlog.h"
#include "tests/components/net/net_test_support.h"
#include "tests/hostauth/fake_name_service.h"
#include "tests/support/dns_server.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"
#include "tests/win32/event_log_reader.h"

namespace dorvane::velmora::collector {
namespace {

using velmora_test::DnsRecords;
using velmora_test::DnsServer;

DnsRecords testRecords() {
    DnsRecords r;
    r.hosts = {{"127.0.0.2", "agent-two.example.test"}};
    r.ptrOnly = {{"127.0.0.5", "agent-two.example.test"}};  // a false claim to agent-two's name
    return r;
}

class ListenerWiringTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("VELMORA_HOME", home_.path().c_str(), 1);
        win32::testing::setSyslogSink([](int, const std::string&, const std::string&) {});
        network::setSystemNameService(&system_);
        ::_Quillnet_IPDaemon_StaticInit(nullptr);
        ASSERT_TRUE(server_.running());
    }
    void TearDown() override {
        system_.releaseReverse();  // a look-up the test held must end before the name service goes
        listener_.reset();
        ::_Quillnet_IPDaemon_StaticDestroy();
        network::setSystemNameService(nullptr);
        win32::testing::setSyslogSink({});
        ::unsetenv("VELMORA_HOME");
    }
    void start(int32_t level, std::map<std::string, std::string> hosts) {
        configuration::NetworkSettings network;
        network.plainEnable = true;
        network.plainPort = 0;
        configuration::SecuritySettings security;
        security.securityLevel = level;
        security.hostGroups = std::move(hosts);
        listener_ = std::make_unique<ListenerPlain>(log_, queue_, network, security);
        ASSERT_TRUE(listener_->startListening()) << listener_->errorText();
    }
    // Connects from `source` and sends one chunk: its acknowledgement, or "" when the listener refused.
    std::string sendFrom(const char* source, int& fd) {
        fd = components::test::connectTo(listener_->localPort(), source);
        EXPECT_GE(fd, 0);
        components::test::writeAll(fd, "abc");
        std::string reply;
        bool closed = false;
        components::test::pumpUntil([&] { listener_->pump(); },
                                    [&] {
                                        char buffer[64];
                                        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
                                        if (n > 0) reply.append(buffer, size_t(n));
                                        closed = n == 0;
                                        return closed || (!reply.empty() && reply.back() == '\n');
                                    });
        return reply;
    }
    std::string listedName(const std::string& address) {
        for (const auto& info : listener_->listConnections())
            if (info.remoteAddress == address) return info.hostName;
        return "(not listed)";
    }
    // The list reads the cache only: a name appears once the look-up it started has been taken in.
    std::string eventualName(const std::string& address) {
        std::string name = listedName(address);
        components::test::pumpUntil([&] { listener_->pump(); },
                                    [&] {
                                        name = listedName(address);
                                        return !name.empty() || listener_->pendingNameLookups() == 0;
                                    });
        listener_->pump();
        return listedName(address);
    }
    size_t refusals() const {
        size_t n = 0;
        for (const auto& e : eventlog_test::readEventLog(win32::eventLogFilePath())) n += e.id == 117;
        return n;
    }

    velmora_test::TempDir home_;
    hostauth_test::FakeNameService system_;
    DnsServer server_{testRecords()};
    logging::LoggingFile log_;
    QueueBuffer queue_{log_};
    std::unique_ptr<ListenerPlain> listener_;
};

TEST_F(ListenerWiringTest, HighLevelAdmitsOnlyConfirmedHostsOfTheGroups) {
    start(2, {{"agent-two", ""}});
    int two = -1, five = -1, local = -1;
    EXPECT_EQ(sendFrom("127.0.0.2", two), "1:3\n");
    EXPECT_EQ(sendFrom("127.0.0.5", five), "");  // closed without a reply
    EXPECT_EQ(sendFrom("127.0.0.1", local), "1:3\n");
    EXPECT_EQ(queue_.rawPacketCount(), 2u);
    EXPECT_EQ(refusals(), 1u);
    EXPECT_EQ(listedName("127.0.0.2"), "agent-two.example.test");
    EXPECT_EQ(listedName("127.0.0.1"), "");
    EXPECT_EQ(listedName("127.0.0.5"), "(not listed)");
    for (int fd : {two, five, local}) ::close(fd);
}

TEST_F(ListenerWiringTest, ConnectionListShowsConfirmedNamesOnly) {
    start(1, {});
    int two = -1, five = -1;
    EXPECT_EQ(sendFrom("127.0.0.2", two), "1:3\n");
    EXPECT_EQ(sendFrom("127.0.0.5", five), "1:3\n");
    EXPECT_EQ(eventualName("127.0.0.2"), "agent-two.example.test");
    EXPECT_EQ(eventualName("127.0.0.5"), "");
    // One look-up, or two when a slow machine let the first answer miss its time-out and the resolver
    // retried.
    const int asked = server_.queries("PTR", "5.0.0.127.in-addr.arpa");
    EXPECT_GE(asked, 1);
    EXPECT_LE(asked, 2);
    EXPECT_EQ(listedName("127.0.0.5"), "");  // from the cache
    EXPECT_EQ(server_.queries("PTR", "5.0.0.127.in-addr.arpa"), asked);
    EXPECT_EQ(refusals(), 0u);
    for (int fd : {two, five}) ::close(fd);
}

TEST_F(ListenerWiringTest, ASilentDnsHoldsOnlyTheNewAddressAndNeverTheListener) {
    // A DNS server that never answers: a UDP socket nobody reads.
    const int silent = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in where = components::test::loopback(0);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
    socklen_t length = sizeof where;
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&where), &length);
    win32::DnsSetServerOverride("127.0.0.1", ntohs(where.sin_port));
    start(2, {{"agent-two", ""}, {"127.0.0.3", ""}});

    int local = -1, known = -1;
    EXPECT_EQ(sendFrom("127.0.0.1", local), "1:3\n");
    // The new address is held, unread, while its name is looked up ...
    const int waiting = components::test::connectTo(listener_->localPort(), "127.0.0.2");
    ASSERT_GE(waiting, 0);
    components::test::writeAll(waiting, "abc");
    ASSERT_TRUE(components::test::pumpUntil([&] { listener_->pump(); },
                                            [&] { return listener_->heldConnectionCount() == 1; }));
    // ... and meanwhile the other agents go on being read and acknowledged, a new one among them.
    EXPECT_EQ(sendFrom("127.0.0.3", known), "1:3\n");
    int acknowledged = 0;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int i = 2; listener_->heldConnectionCount() == 1 && std::chrono::steady_clock::now() < giveUp; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        components::test::writeAll(local, "abc");
        std::string reply;
        components::test::pumpUntil([&] { listener_->pump(); },
                                    [&] {
                                        char buffer[64];
                                        const ssize_t n = ::recv(local, buffer, sizeof buffer, MSG_DONTWAIT);
                                        if (n > 0) reply.append(buffer, size_t(n));
                                        return !reply.empty() && reply.back() == '\n';
                                    });
        EXPECT_EQ(reply, std::to_string(i) + ":3\n");
        ++acknowledged;
    }
    EXPECT_GT(acknowledged, 0);
    // The look-up gave no name in its bound: the held agent is refused, nothing of it was queued.
    EXPECT_EQ(listener_->heldConnectionCount(), 0u);
    EXPECT_TRUE(components::test::pumpUntil([&] { listener_->pump(); },
                                            [&] {
                                                char buffer[16];
                                                return ::recv(waiting, buffer, sizeof buffer, MSG_DONTWAIT) ==
                                                       0;
                                            }));
    EXPECT_EQ(queue_.rawPacketCount(), size_t(2 + acknowledged));
    EXPECT_EQ(refusals(), 1u);
    // The health check lists without waiting for the DNS.
    EXPECT_EQ(listedName("127.0.0.3"), "");

    listener_->stopListening();
    // Nothing may outlive the test's name service.
    components::test::pumpUntil([] {}, [&] { return listener_->pendingNameLookups() == 0; }, 20000);
    for (int fd : {local, known, waiting, silent}) ::close(fd);
}

// A look-up that has not ended holds only its own address: a member known by name, coming meanwhile, is let
// in as soon as its name is known. The held connection keeps its deadline (the minute of the listener's
// clock): when its name is still unknown then, it is refused as an address without a name, with event 117.
TEST_F(ListenerWiringTest, AHeldConnectionWaitsForItsNameUntilItsDeadlineAndHoldsUpNoOther) {
    win32::ManualClock clock;
    win32::ScopedClock useClock(clock);
    system_.holdReverse("127.0.0.7");  // no PTR record, and the system's look-up does not end
    start(2, {{"agent-two", ""}});
    const int waiting = components::test::connectTo(listener_->localPort(), "127.0.0.7");
    ASSERT_GE(waiting, 0);
    components::test::writeAll(waiting, "abc");
    ASSERT_TRUE(components::test::pumpUntil([&] { listener_->pump(); },
                                            [&] { return listener_->heldConnectionCount() == 1; }));
    ASSERT_TRUE(components::test::pumpUntil([] {}, [&] { return system_.reverseCalls.load() == 1; }));

    int member = -1;
    EXPECT_EQ(sendFrom("127.0.0.2", member), "1:3\n");
    EXPECT_EQ(listener_->heldConnectionCount(), 1u);
    clock.advanceSeconds(30);
    listener_->pump();
    EXPECT_EQ(listener_->heldConnectionCount(), 1u);
    EXPECT_EQ(refusals(), 0u);

    clock.advanceSeconds(31);
    EXPECT_TRUE(components::test::pumpUntil([&] { listener_->pump(); },
                                            [&] {
                                                char buffer[16];
                                                return ::recv(waiting, buffer, sizeof buffer, MSG_DONTWAIT) ==
                                                       0;
                                            }));
    EXPECT_EQ(listener_->heldConnectionCount(), 0u);
    EXPECT_EQ(queue_.rawPacketCount(), 1u);  // the member's chunk alone
    std::vector<std::vector<std::string>> refused;
    for (const auto& e : eventlog_test::readEventLog(win32::eventLogFilePath()))
        if (e.id == 117) refused.push_back(e.strings);
    EXPECT_EQ(refused, (std::vector<std::vector<std::string>>{{"127.0.0.7", "127.0.0.7", "127.0.0.7"}}));

    system_.releaseReverse();
    components::test::pumpUntil([] {}, [&] { return listener_->pendingNameLookups() == 0; }, 20000);
    for (int fd : {waiting, member}) ::close(fd);
}

// A connection held while its address is named is let in once its name is known and matches a group, and
// logged so. Another one is let in without its name when the settings lower the level below the one that
// needs it: it is read and acknowledged at once, nobody is refused, and the debug log says why it was let in
// (its name is still being looked up, so "known" would be untrue).
TEST_F(ListenerWiringTest, AHeldConnectionLetInByALowerLevelIsNotLoggedAsNamed) {
    const logging::LoggingMode savedMode = logging::loggingMode;
    logging::loggingMode.fileLogging = true;
    logging::loggingMode.consoleOutput = false;
    ASSERT_TRUE(log_.openDebugLog("listener wiring test"));
    system_.holdReverse("127.0.0.7");  // no PTR record, and the system's look-up does not end
    start(2, {{"agent-two", ""}});
    int member = -1;
    EXPECT_EQ(sendFrom("127.0.0.2", member), "1:3\n");  // held until its name is known

    const int waiting = components::test::connectTo(listener_->localPort(), "127.0.0.7");
    ASSERT_GE(waiting, 0);
    components::test::writeAll(waiting, "abc");
    ASSERT_TRUE(components::test::pumpUntil([&] { listener_->pump(); },
                                            [&] { return listener_->heldConnectionCount() == 1; }));

    configuration::SecuritySettings lowered = listener_->securitySettings();
    lowered.securityLevel = 1;
    listener_->updateSecuritySettings(lowered);
    listener_->processSecuritySettings();
    std::string reply;
    EXPECT_TRUE(components::test::pumpUntil([&] { listener_->pump(); },
                                            [&] {
                                                char buffer[64];
                                                const ssize_t n =
                                                    ::recv(waiting, buffer, sizeof buffer, MSG_DONTWAIT);
                                                if (n > 0) reply.append(buffer, size_t(n));
                                                return !reply.empty() && reply.back() == '\n';
                                            }));
    EXPECT_EQ(reply, "1:3\n");
    EXPECT_EQ(listener_->heldConnectionCount(), 0u);
    EXPECT_EQ(queue_.rawPacketCount(), 2u);
    EXPECT_EQ(refusals(), 0u);

    log_.drainQueue();
    const std::string logged = velmora_test::readFile(log_.currentPath());
    EXPECT_NE(logged.find("Host name known, connection accepted: 127.0.0.2:"), std::string::npos) << logged;
    EXPECT_NE(logged.find("Host name no longer needed, connection accepted: 127.0.0.7:"), std::string::npos)
        << logged;
    EXPECT_EQ(logged.find("Host name known, connection accepted: 127.0.0.7:"), std::string::npos) << logged;

    system_.releaseReverse();
    components::test::pumpUntil([] {}, [&] { return listener_->pendingNameLookups() == 0; }, 20000);
    for (int fd : {member, waiting}) ::close(fd);
    listener_.reset();
    log_.close();
    logging::loggingMode = savedMode;
}

}  // namespace
}  // namespace dorvane::velmora::collector
