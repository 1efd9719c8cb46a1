// The clear-text listener with the host authentication behind it: which loopback sources it admits at the
// high level, and the names its connection list shows (a PTR name only once its forward look-up confirms it).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "collector/hostauth/dns_resolver.h"
#include "collector/listeners/listener_plain.h"
#include "components/api/exports.h"
#include "platform/win32/eventlog.h"
#include "tests/components/net/net_test_support.h"
#include "tests/hostauth/fake_name_service.h"
#include "tests/support/dns_server.h"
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
    EXPECT_EQ(listedName("127.0.0.2"), "agent-two.example.test");
    EXPECT_EQ(listedName("127.0.0.5"), "");
    EXPECT_EQ(server_.queries("PTR", "5.0.0.127.in-addr.arpa"), 1);
    EXPECT_EQ(listedName("127.0.0.5"), "");  // from the cache
    EXPECT_EQ(server_.queries("PTR", "5.0.0.127.in-addr.arpa"), 1);
    EXPECT_EQ(refusals(), 0u);
    for (int fd : {two, five}) ::close(fd);
}

}  // namespace
}  // namespace dorvane::velmora::collector
