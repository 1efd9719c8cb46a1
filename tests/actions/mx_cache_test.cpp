// The mail-exchanger cache against dnsmasq (its query log counts the questions), against a UDP peer that
// stays silent or answers garbage, and without any DNS server; the clock seam drives the one-day expiry.
#include "collector/actions/mx_cache.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "platform/win32/clock.h"
#include "platform/win32/iphlp.h"
#include "tests/support/dns_server.h"
#include "tests/support/home_test.h"

namespace dorvane::network {
namespace {

// A UDP peer on 127.0.0.1 that reads every query and either ignores it or answers it with bytes that are no
// DNS answer (the query's id, then junk).
class BadDnsPeer {
  public:
    explicit BadDnsPeer(bool answerGarbage) : garbage_(answerGarbage) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
        port_ = ntohs(a.sin_port);
        timeval tv{0, 20000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        thread_ = std::thread([this] { run(); });
    }
    ~BadDnsPeer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    int queries() const { return queries_; }

  private:
    void run() {
        while (!stop_) {
            unsigned char buffer[512];
            sockaddr_in from{};
            socklen_t n = sizeof from;
            const ssize_t got =
                ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &n);
            if (got < 2) continue;
            ++queries_;
            if (!garbage_) continue;
            unsigned char reply[40] = {buffer[0], buffer[1], 0x81, 0x80, 0, 1, 0, 3};
            for (size_t i = 8; i < sizeof reply; ++i) reply[i] = static_cast<unsigned char>(0xC0 | i);
            ::sendto(fd_, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), n);
        }
    }
    const bool garbage_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> queries_{0};
    std::thread thread_;
};

class MxCacheTest : public velmora_test::HomeTest {
  protected:
    void SetUp() override {
        // No DNS server of the machine: a query reaches only the server a test names.
        std::ofstream(home_ + "/resolv.conf") << "# no servers\n";
        win32::IpHelperSetResolvConfPath(home_ + "/resolv.conf");
    }
    void TearDown() override { win32::IpHelperSetResolvConfPath(""); }

    static velmora_test::DnsRecords records() {
        velmora_test::DnsRecords r;
        r.mx = {{"ab.test", "mail-b.ab.test", 20}, {"ab.test", "mail-a.ab.test", 10}};
        return r;
    }
    win32::ManualClock clock_{1700000000};
    win32::ScopedClock scoped_{clock_};
};

TEST(MxCacheDomain, MailDomainOf) {
    const std::pair<const char*, const char*> cases[] = {{"someone@ab.test", "ab.test"},
                                                         {"ab.test", "ab.test"},
                                                         {"a@b@c.test", "b@c.test"},
                                                         {"", ""},
                                                         {"x@", ""}};
    for (const auto& [address, domain] : cases) EXPECT_EQ(MxCache::mailDomainOf(address), domain) << address;
}

TEST_F(MxCacheTest, PreferenceOrderCachedForADayThenAskedAgain) {
    velmora_test::DnsServer dns(records());
    ASSERT_TRUE(dns.running());
    MxCache cache;
    cache.setDnsServer("127.0.0.1", dns.port());

    const std::vector<std::string> expected = {"mail-a.ab.test", "mail-b.ab.test"};
    EXPECT_EQ(cache.hostList("someone@ab.test"), expected);
    EXPECT_EQ(dns.queries("MX", "ab.test"), 1);
    const std::vector<MxRecord> records = cache.lookup("other@ab.test");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].preference, 10);
    EXPECT_EQ(records[1].preference, 20);
    const int64_t received = records[0].receivedTime;

    // Within the day: from the cache, also for the bare domain.
    clock_.setCalendarSeconds(received + 86399);
    EXPECT_EQ(cache.hostList("ab.test"), expected);
    EXPECT_EQ(dns.queries("MX", "ab.test"), 1);

    // A day later the domain is asked again, here of a server that answers otherwise: the list is replaced.
    velmora_test::DnsRecords changed;
    changed.mx = {{"ab.test", "mail-c.ab.test", 5}};
    velmora_test::DnsServer second(changed);
    ASSERT_TRUE(second.running());
    cache.setDnsServer("127.0.0.1", second.port());
    clock_.setCalendarSeconds(received + 86400);
    EXPECT_EQ(cache.hostList("someone@ab.test"), std::vector<std::string>{"mail-c.ab.test"});
    EXPECT_EQ(second.queries("MX", "ab.test"), 1);
    EXPECT_EQ(cache.hostList("someone@ab.test"), std::vector<std::string>{"mail-c.ab.test"});
    EXPECT_EQ(second.queries("MX", "ab.test"), 1);
}

TEST_F(MxCacheTest, DomainWithoutMailExchangersStoresNothing) {
    velmora_test::DnsServer dns(records());
    ASSERT_TRUE(dns.running());
    MxCache cache;
    cache.setDnsServer("127.0.0.1", dns.port());
    EXPECT_TRUE(cache.hostList("someone@missing.test").empty());
    EXPECT_TRUE(cache.hostList("someone@missing.test").empty());
    EXPECT_EQ(dns.queries("MX", "missing.test"), 2);  // nothing was kept, so the second asks again
}

TEST_F(MxCacheTest, NoDnsServerEndsTheLookupAtOnce) {
    MxCache cache;  // resolv.conf names no server and none is set: Resolve answers 290 at once
    const int64_t before = win32::time64();
    EXPECT_TRUE(cache.hostList("someone@ab.test").empty());
    EXPECT_LE(win32::time64() - before, 1);
}

TEST_F(MxCacheTest, SilentOrGarbageServerEndsWithinTheTimeout) {
    for (const bool garbage : {false, true}) {
        SCOPED_TRACE(garbage ? "garbage" : "silent");
        BadDnsPeer peer(garbage);
        MxCache cache;
        cache.setDnsServer("127.0.0.1", peer.port());
        const int64_t before = win32::time64();
        EXPECT_TRUE(cache.hostList("someone@ab.test").empty());
        const int64_t waited = win32::time64() - before;
        EXPECT_GE(waited, MxCache::kQueryTimeoutSeconds - 1);
        EXPECT_LE(waited, MxCache::kQueryTimeoutSeconds + 1);
        EXPECT_EQ(peer.queries(), 1);
    }
}

}  // namespace
}  // namespace dorvane::network
