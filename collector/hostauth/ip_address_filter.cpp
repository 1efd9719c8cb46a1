/*
 * Holds an allow list and a deny list of IPv4 networks, plus an allow-all flag, and answers
 * whether an address passes. Each network is kept as address, mask and masked network in host byte
 * order. isAllowed parses the text and tests the deny list, then allow-all, then the allow list.
 */
#include "collector/hostauth/ip_address_filter.h"

#include <cstdlib>

#include "common/network_helpers.h"

namespace dorvane::ipaddressfilter {

void IpAddressFilter::clear() {
    allowList_.clear();
    denyList_.clear();
}

void IpAddressFilter::reset() {
    allowAll_ = true;
    clear();
}

void IpAddressFilter::clearAllowAll() { allowAll_ = false; }

void IpAddressFilter::allowNetwork(const std::string& networkText) {
    allowAll_ = false;
    allowList_.push_back(entryOf(networkText));
}

void IpAddressFilter::allowNetwork(const std::string& address, int16_t prefixLength) {
    allowAll_ = false;
    allowList_.push_back(entryOf(address, prefixLength));
}

void IpAddressFilter::denyNetwork(const std::string& networkText) {
    denyList_.push_back(entryOf(networkText));
}

void IpAddressFilter::denyNetwork(const std::string& address, int16_t prefixLength) {
    denyList_.push_back(entryOf(address, prefixLength));
}

bool IpAddressFilter::isAllowed(const std::string& address) const { return isAllowed(parseIpv4(address)); }

bool IpAddressFilter::isAllowed(const char* address) const {
    return isAllowed(parseIpv4(address != nullptr ? address : ""));
}

// Deny wins: a blocked address is refused even under allow-all.
bool IpAddressFilter::isAllowed(uint32_t address) const {
    if (matches(denyList_, address)) return false;
    if (allowAll_) return true;
    return matches(allowList_, address);
}

uint32_t IpAddressFilter::maskOf(int prefixLength) {
    if (prefixLength <= 0 || prefixLength > 32) prefixLength = 24;
    // A prefix of 24 gives ~(0xFFFFFFFF >> 24) = 0xFFFFFF00; 32 is set directly because shifting a
    // 32-bit value by 32 is undefined.
    return prefixLength == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> prefixLength);
}

IpAddressFilter::Entry IpAddressFilter::entryOf(const std::string& address, int16_t prefixLength) {
    Entry entry;
    entry.address = parseIpv4(address);
    entry.mask = maskOf(prefixLength);
    entry.network = entry.address & entry.mask;
    return entry;
}

IpAddressFilter::Entry IpAddressFilter::entryOf(const std::string& networkText) {
    const size_t slash = networkText.find('/');
    if (slash == std::string::npos) return entryOf(networkText, 32);
    const std::string prefix = networkText.substr(slash + 1, 2);
    return entryOf(networkText.substr(0, slash), int16_t(std::strtol(prefix.c_str(), nullptr, 10)));
}

bool IpAddressFilter::matches(const std::vector<Entry>& list, uint32_t address) {
    for (const Entry& entry : list)
        if ((address & entry.mask) == entry.network) return true;
    return false;
}

}  // namespace dorvane::ipaddressfilter
