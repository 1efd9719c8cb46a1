/*
 * Resolves and caches MX records per mail domain. lookup takes the lock, lets isFresh drop a
 * domain whose records have all expired, and then calls query. query runs one DorvaneMX object,
 * whose FireResponse collects the answer records while Resolve runs; it waits for a status and
 * stores the records only for an OK answer that has records. lastQueryError_ keeps the reason for
 * the last failure. Each cache holds one count of the MX module's start-up from its construction
 * to its destruction.
 */
#include "collector/actions/mx_cache.h"

#include <strings.h>

#include <algorithm>

#include "common/counted_startup.h"
#include "components/api/exports.h"
#include "platform/win32/clock.h"

namespace dorvane::network {
namespace {

// The MX module's process-wide start-up, shared by every cache: Create answers null until it ran.
CountedStartup& mxModuleStartup() {
    // The function-local static is built once, on the first call, and C++ makes that construction
    // thread-safe.
    static CountedStartup startup([] { _Quillnet_MX_StaticInit(nullptr); },
                                  [] { _Quillnet_MX_StaticDestroy(); });
    return startup;
}

constexpr uint32_t kStatusPollMilliseconds = 50;

}  // namespace

// Each record gets the time it arrived, which isFresh and lookup later measure against the expiry.
int32_t DorvaneMX::FireResponse(components::api::MXResponseEventParams* record) {
    // An error answer carries no mail server.
    if (record->MailServer != nullptr && record->MailServer[0] != '\0')
        records_.push_back({record->MailServer, record->Preference, win32::time64()});
    return 0;
}

// The acquire here and the release in the destructor tie the module's counted start-up to this
// cache's lifetime.
MxCache::MxCache(int32_t expirySeconds) : expirySeconds_(expirySeconds) { mxModuleStartup().acquire(); }

MxCache::~MxCache() { mxModuleStartup().release(); }

void MxCache::setDnsServer(const std::string& address, int32_t port) {
    std::lock_guard<std::mutex> guard(lock_);
    dnsServer_ = address;
    dnsPort_ = port;
}

std::string MxCache::mailDomainOf(const std::string& address) {
    const size_t at = address.find('@');
    return at == std::string::npos ? address : address.substr(at + 1);
}

bool MxCache::isFresh(const std::string& domain) {
    const auto entry = domains_.find(domain);
    if (entry == domains_.end()) return false;
    // A record counts as fresh only if it is younger than the expiry. With expiry 86400 and now
    // 200000, oldest is 113600, so a record received at 113600 is already stale.
    const int64_t oldest = win32::time64() - expirySeconds_;
    for (const MxRecord& r : entry->second)
        if (r.receivedTime > oldest) return true;
    // The expired entry is erased so that a failed query that follows leaves no stale records to
    // be returned.
    domains_.erase(entry);
    return false;
}

MxCache::QueryError MxCache::lastQueryError() {
    std::lock_guard<std::mutex> guard(lock_);
    return lastQueryError_;
}

void MxCache::query(const std::string& domain) {
    // Setting a default reason first means every early return below leaves one behind.
    lastQueryError_ = {0, "no answer for " + domain};
    DorvaneMX mx;
    // A null object means the component could not be created, and the preset error stays.
    if (mx.object() == nullptr) return;
    // The observer knows of the query while it may run, and never of a query object that is gone.
    struct Observed {
        const std::function<void(components::api::ComponentWrapper*)>& observer;
        Observed(const std::function<void(components::api::ComponentWrapper*)>& o, DorvaneMX& query)
            : observer(o) {
            if (observer) observer(&query);
        }
        ~Observed() {
            if (observer) observer(nullptr);
        }
    } observed(queryObserver_, mx);
    if (!dnsServer_.empty()) {
        mx.setText(DorvaneMX::kDNSServer, dnsServer_.c_str());
        if (dnsPort_ > 0) mx.setInt(DorvaneMX::kDNSPort, dnsPort_);
    }
    mx.setInt(DorvaneMX::kTimeout, kQueryTimeoutSeconds);
    // The status changes only while Resolve runs: a Resolve that failed (no DNS server, no answer within the
    // Timeout) leaves it empty for good, so only a successful one is waited on, and never past the Timeout.
    if (const int32_t code = mx.resolve(domain.c_str()); code != 0) {
        lastQueryError_ = {code, mx.lastError()};
        return;
    }
    const int64_t deadline = win32::time64() + kQueryTimeoutSeconds;
    if (!win32::waitUntil([&] { return mx.getText(DorvaneMX::kStatus)[0] != '\0'; }, deadline,
                          kStatusPollMilliseconds))
        return;
    // The status is compared without regard to case. An OK answer that carries no records still
    // counts as an error.
    if (strcasecmp(mx.getText(DorvaneMX::kStatus), "OK") == 0 && !mx.records().empty()) {
        domains_[domain] = mx.records();
        lastQueryError_ = {};
        return;
    }
    lastQueryError_ = {
        0, std::string("no MX records for ") + domain + ", status " + mx.getText(DorvaneMX::kStatus)};
}

std::vector<MxRecord> MxCache::lookup(const std::string& address) {
    const std::string domain = mailDomainOf(address);
    std::lock_guard<std::mutex> guard(lock_);
    // The query runs under the lock, so a second look-up waits up to the Timeout for the first.
    if (!isFresh(domain)) query(domain);
    std::vector<MxRecord> result;
    const auto entry = domains_.find(domain);
    if (entry == domains_.end()) return result;
    std::vector<MxRecord>& records = entry->second;
    // The sort is stable so that records of equal preference keep their arrival order; it sorts
    // the cached vector in place.
    std::stable_sort(records.begin(), records.end(),
                     [](const MxRecord& a, const MxRecord& b) { return a.preference < b.preference; });
    const int64_t oldest = win32::time64() - expirySeconds_;
    for (const MxRecord& r : records) {
        if (r.receivedTime < oldest) break;
        result.push_back(r);
    }
    return result;
}

std::vector<std::string> MxCache::hostList(const std::string& address) {
    std::vector<std::string> hosts;
    for (const MxRecord& r : lookup(address)) hosts.push_back(r.host);
    return hosts;
}

}  // namespace dorvane::network
