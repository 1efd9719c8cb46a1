// A stand-in for the machine's own name look-ups (getnameinfo / getaddrinfo), so that no test depends on
// the hosts file of the machine it runs on. Names compare without case, as the system's look-ups do.
#pragma once

#include <arpa/inet.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "collector/hostauth/dns_resolver.h"

namespace hostauth_test {

class FakeNameService : public dorvane::network::SystemNameService {
  public:
    // getnameinfo without NI_NAMEREQD answers the numeric address when it knows no name.
    std::string nameOfAddress(const std::string& address) override {
        ++reverseCalls;
        std::unique_lock<std::mutex> guard(lock_);
        released_.wait(guard, [&] { return held_.count(address) == 0; });
        const auto it = names_.find(address);
        return it != names_.end() ? it->second : address;
    }
    std::vector<uint32_t> addressesOfName(const std::string& name) override {
        ++forwardCalls;
        std::lock_guard<std::mutex> guard(lock_);
        const auto it = addresses_.find(lower(name));
        return it != addresses_.end() ? it->second : std::vector<uint32_t>{};
    }

    void addName(const std::string& address, const std::string& name) {
        std::lock_guard<std::mutex> guard(lock_);
        names_[address] = name;
    }
    void addAddress(const std::string& name, const std::string& address) {
        std::lock_guard<std::mutex> guard(lock_);
        in_addr a{};
        inet_pton(AF_INET, address.c_str(), &a);
        addresses_[lower(name)].push_back(ntohl(a.s_addr));
    }

    // While held, the reverse look-ups of `address` wait, as a resolver that takes its time, until
    // releaseReverse.
    void holdReverse(const std::string& address) {
        std::lock_guard<std::mutex> guard(lock_);
        held_.insert(address);
    }
    void releaseReverse() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            held_.clear();
        }
        released_.notify_all();
    }

    std::atomic<int> reverseCalls{0};
    std::atomic<int> forwardCalls{0};

  private:
    static std::string lower(std::string s) {
        for (char& c : s)
            if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        return s;
    }
    std::mutex lock_;
    std::condition_variable released_;
    std::set<std::string> held_;
    std::map<std::string, std::string> names_;
    std::map<std::string, std::vector<uint32_t>> addresses_;
};

}  // namespace hostauth_test
