// Keeps the listener tests away from the machine's names: the system look-ups know no names, and DNS queries
// go to a loopback port where nothing listens (refused at once), so every address is nameless wherever the
// tests run. The host authentication tests cover the look-ups with a DNS server of their own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "collector/hostauth/dns_resolver.h"
#include "platform/win32/dns.h"

namespace {

class NoNames : public dorvane::network::SystemNameService {
  public:
    std::string nameOfAddress(const std::string& address) override { return address; }
    std::vector<uint32_t> addressesOfName(const std::string&) override { return {}; }
};

class NoHostNames : public ::testing::Environment {
  public:
    void SetUp() override {
        dorvane::network::setSystemNameService(&names_);
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        ::close(fd);
        win32::DnsSetServerOverride("127.0.0.1", ntohs(a.sin_port));
    }
    void TearDown() override {
        win32::DnsSetServerOverride("", 0);
        dorvane::network::setSystemNameService(nullptr);
    }

  private:
    NoNames names_;
};

const auto* const environment = ::testing::AddGlobalTestEnvironment(new NoHostNames);

}  // namespace
