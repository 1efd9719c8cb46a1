#pragma once
// The mail exchangers of a mail domain for direct delivery, cached per domain for a day.
//
// MxCache asks the MX component for a domain's MX records (one query object per look-up, Timeout 20 s) and
// keeps the answer per domain; a domain is asked again once none of its records is younger than the expiry
// (86400 s), and an answer without records (an error, a name error, no MX records, no answer) stores nothing,
// so the next look-up asks again. Hosts come out in ascending preference. A cache holds a counted start-up of
// the MX module for its whole life (nothing else in the collector starts that module).
//
// One cache belongs to one e-mail client; its lock serialises look-ups and is held across the query (at most
// the Timeout), which only its own thread waits for. Times come from the clock seam (win32::time64).

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "components/api/mx.h"

namespace dorvane::network {

struct MxRecord {
    std::string host;
    int32_t preference = 0;    // lower is tried first
    int64_t receivedTime = 0;  // seconds since 1970; the record's time to live is not used
};

// One MX query object: collects the answer records that name a mail server, in the order they arrive.
class DorvaneMX : public components::api::MX {
  public:
    int32_t FireResponse(components::api::MXResponseEventParams* record) override;
    const std::vector<MxRecord>& records() const { return records_; }

  private:
    std::vector<MxRecord> records_;
};

class MxCache {
  public:
    static constexpr int32_t kDefaultExpirySeconds = 86400;
    static constexpr int32_t kQueryTimeoutSeconds = 20;

    explicit MxCache(int32_t expirySeconds = kDefaultExpirySeconds);
    ~MxCache();
    MxCache(const MxCache&) = delete;
    MxCache& operator=(const MxCache&) = delete;

    // The DNS server (dotted address) and port the queries go to; empty: the system's server, port 53.
    void setDnsServer(const std::string& address, int32_t port);
    // Told of each query's component object while its look-up runs, and null once it ended, so that another
    // thread can interrupt the look-up (ComponentWrapper::interruptFromAnyThread). Set before any look-up.
    void setQueryObserver(std::function<void(components::api::ComponentWrapper*)> observer) {
        queryObserver_ = std::move(observer);
    }

    // The text after the first "@" of `address`; the whole text when it holds none.
    static std::string mailDomainOf(const std::string& address);
    // The fresh records of the address's domain in ascending preference, after a query when none is fresh.
    std::vector<MxRecord> lookup(const std::string& address);
    // The hosts of lookup(address), in its order.
    std::vector<std::string> hostList(const std::string& address);

    // Why the last query gave no host: the MX component's error text and code, or the answer's status.
    // Empty after a query that gave hosts.
    struct QueryError {
        int32_t code = 0;
        std::string text;
    };
    QueryError lastQueryError();

  private:
    bool isFresh(const std::string& domain);  // lock_ held
    void query(const std::string& domain);    // lock_ held

    std::map<std::string, std::vector<MxRecord>> domains_;
    int32_t expirySeconds_;
    std::string dnsServer_;
    int32_t dnsPort_ = 0;
    QueryError lastQueryError_;  // lock_ held
    std::function<void(components::api::ComponentWrapper*)> queryObserver_;
    std::mutex lock_;
};

}  // namespace dorvane::network
