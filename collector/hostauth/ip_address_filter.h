#pragma once
// Decides whether an IPv4 address may connect, from a list of allowed networks, a list of denied networks
// and an allow-all flag. A denied network always wins; otherwise allow-all admits everything, and without it
// only the allowed networks are admitted. Adding an allowed network clears allow-all; adding a denied one
// never changes it. The order of the entries does not matter.
//
// Addresses are numbers with the first dotted part in the most significant byte; texts become numbers
// through parseIpv4 (common/network_helpers.h), so a text that is no address is filtered as whatever number
// it gives. Prefix lengths 1 to 32 give that many leading mask bits; 0 and anything above 32 mean 24. The
// text form of a network reads "address/prefix" (at most two prefix characters, read as a decimal number)
// or "address" alone (a single address, /32). Checking that configured entries make sense is the caller's
// job (HostAuthorisation does it).
//
// Not thread-safe: one filter per listener, used on its thread.

#include <cstdint>
#include <string>
#include <vector>

namespace dorvane::ipaddressfilter {

class IpAddressFilter {
  public:
    struct Entry {
        uint32_t address;
        uint32_t mask;
        uint32_t network;  // address AND mask
        bool operator==(const Entry&) const = default;
    };

    IpAddressFilter() = default;

    // Empties both lists; allow-all unchanged.
    void clear();
    // Allow-all on, both lists empty.
    void reset();
    void clearAllowAll();

    void allowNetwork(const std::string& networkText);
    void allowNetwork(const std::string& address, int16_t prefixLength);
    void denyNetwork(const std::string& networkText);
    void denyNetwork(const std::string& address, int16_t prefixLength);

    bool isAllowed(const std::string& address) const;
    bool isAllowed(const char* address) const;
    bool isAllowed(uint32_t address) const;

    bool allowAll() const { return allowAll_; }
    const std::vector<Entry>& allowList() const { return allowList_; }
    const std::vector<Entry>& denyList() const { return denyList_; }

    // The mask of a prefix length (0, negative and above 32: the mask of 24).
    static uint32_t maskOf(int prefixLength);
    static Entry entryOf(const std::string& address, int16_t prefixLength);
    static Entry entryOf(const std::string& networkText);

  private:
    static bool matches(const std::vector<Entry>& list, uint32_t address);

    bool allowAll_ = true;
    std::vector<Entry> allowList_;
    std::vector<Entry> denyList_;
};

}  // namespace dorvane::ipaddressfilter
