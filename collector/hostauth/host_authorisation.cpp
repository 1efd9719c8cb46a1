/*
 * Decides whether a remote agent address may connect and keeps the map of authorised hosts behind
 * that decision. processSecuritySettings loads the IP filter, the level and the configured hosts.
 * connectionIsAuthorized checks the filter, then at level 2 the map, asking the shared
 * HostNameCache for a name when the address itself is no key. A match found by name re-keys the
 * entry by the address. Refusals go to the debug log and to an event.
 */
#include "collector/hostauth/host_authorisation.h"

#include <QString>
#include <vector>

#include "common/debug_names.h"
#include "common/log_escape.h"
#include "common/logging.h"
#include "common/logging_file.h"
#include "common/string_helpers.h"

namespace dorvane::velmora::collector {
namespace {

using Names = logging::DebugNames<"dorvane::velmora::collector::HostAuthorisation">;

constexpr std::string_view kConnectionIsAuthorized = Names::of<"connectionIsAuthorized">;
constexpr std::string_view kProcessSecuritySettings = Names::of<"processSecuritySettings">;

// Compares by lower-casing both texts, so "PC1" equals "pc1".
bool equalsIgnoringCase(const std::string& a, const std::string& b) { return toLower(a) == toLower(b); }

}  // namespace

HostAuthorisation::HostAuthorisation(logging::LoggingFile& debugLog, logging::Logging& events,
                                     network::HostNameCache& names)
    : debugLog_(debugLog), events_(events), names_(names) {}

bool HostAuthorisation::ipIsAuthorized(const std::string& address) const {
    return filter_.isAllowed(address);
}

// Repeats, in the same order, the checks connectionIsAuthorized makes before it calls
// names_.lookup; the two must change together.
bool HostAuthorisation::needsName(const std::string& address) const {
    return address != "127.0.0.1" && securityLevel_ == 2 && ipIsAuthorized(address) &&
           authorisedHosts_.count(address) == 0 && !names_.cached(address).has_value();
}

bool HostAuthorisation::connectionIsAuthorized(const std::string& address) {
    if (address == "127.0.0.1") return true;
    if (!ipIsAuthorized(address)) return false;
    if (securityLevel_ != 2) return true;
    if (authorisedHosts_.count(address) != 0) return true;
    debugLog_.logText(logging::kLogWarning, kConnectionIsAuthorized, "Remote host was not found", address);

    // lookup answers the address itself when there is no confirmed name; that case is refused
    // below.
    const std::string fqdn = toLower(names_.lookup(address));
    debugLog_.logText(logging::kLogWarning, kConnectionIsAuthorized, "Matching FQDN for IP address is",
                      escapeForLog(fqdn));
    if (authorisedHosts_.count(fqdn) != 0) {
        debugLog_.log(logging::kLogInfo, kConnectionIsAuthorized, "FQDN was found, success.");
        rekey(address, fqdn, fqdn);
        return true;
    }
    if (fqdn == address) {
        refuseUnresolved(address);
        return false;
    }

    // The first label: "pc1.corp.example" gives "pc1".
    const std::string label = substringBefore(".", fqdn);
    debugLog_.logText(logging::kLogWarning, kConnectionIsAuthorized,
                      "FQDN was still not found, stripping domain now and trying again", escapeForLog(label));
    if (label.empty()) {
        // A name with an empty first label (".x") names no host; it must not match keys that start with ".".
        debugLog_.logText(logging::kLogError, kConnectionIsAuthorized, "Remote host was not found in config",
                          escapeForLog(label));
        reportRefusal(address, label, fqdn);
        return false;
    }
    if (authorisedHosts_.count(label) != 0) {
        debugLog_.log(logging::kLogInfo, kConnectionIsAuthorized, "Plain ole host name was found");
        rekey(address, label, label);
        return true;
    }
    // Last try: a configured key whose own first label is the same, such as key
    // "pc1.other.example" for label "pc1".
    for (const auto& [key, value] : authorisedHosts_) {
        debugLog_.logText(logging::kLogDetail, kConnectionIsAuthorized, key, value);
        if (substringBefore(".", key) == label) {
            debugLog_.logText(logging::kLogInfo, kConnectionIsAuthorized,
                              "It wasn't easy but we may have found a match", escapeForLog(label));
            const std::string matchedKey = key;  // the loop ends here; the map changes below
            rekey(address, label, matchedKey);
            return true;
        }
    }

    debugLog_.logText(logging::kLogError, kConnectionIsAuthorized, "Remote host was not found in config",
                      escapeForLog(label));
    reportRefusal(address, label, fqdn);
    return false;
}

void HostAuthorisation::refuseUnresolved(const std::string& address) {
    debugLog_.logText(logging::kLogError, kConnectionIsAuthorized,
                      "Remote IP could not be resolved to a host name, and IP is not an allowed host",
                      address);
    reportRefusal(address, address, address);
}

// The lower-cased host is compared with each lower-cased key and value, and the address as given.
// The host's first label then gets the same test, so host "PC1.corp" matches key "pc1".
bool HostAuthorisation::hostInGroup(const std::string& host, const std::string& address) const {
    // An empty text never matches: a name-only entry has an empty value, and a host name such as ".x" has
    // an empty first label; neither may stand for a configured host.
    auto same = [](const std::string& a, const std::string& b) { return !a.empty() && a == b; };
    const std::string lowerHost = toLower(host);
    for (const auto& [key, value] : authorisedHosts_) {
        const std::string lowerKey = toLower(key);
        const std::string lowerValue = toLower(value);
        if (same(lowerHost, lowerKey) || same(lowerHost, lowerValue) || same(address, lowerKey) ||
            same(address, lowerValue))
            return true;
    }
    const std::string label = substringBefore(".", lowerHost);
    for (const auto& [key, value] : authorisedHosts_)
        if (same(label, toLower(key)) || same(label, toLower(value))) return true;
    return false;
}

void HostAuthorisation::processSecuritySettings(const configuration::SecuritySettings& settings,
                                                const std::function<void(const std::string&)>& onRemoved) {
    // The lists are emptied, then allow-all is turned on only when every network is allowed.
    filter_.clear();
    if (settings.allowAllIpNetworks)
        filter_.reset();
    else
        filter_.clearAllowAll();
    // An entry that names no network is skipped; the reading of the settings has said so in the debug log,
    // once for every listener that takes them.
    for (const auto& network : settings.ipNetworks) {
        if (!configuration::isValidIpNetwork(network)) {
            // An invalid allowed network still turns allow-all off, so a list holding only typos
            // leaves the filter admitting no address.
            filter_.clearAllowAll();
            continue;
        }
        // The address goes from QString to local 8-bit text; the filter turns a prefix outside
        // 1..32 into 24.
        filter_.allowNetwork(qstringToLocal8Bit(network.address), int16_t(network.prefixLength));
    }
    for (const auto& network : settings.ipNetworksBlocked) {
        if (!configuration::isValidIpNetwork(network)) continue;
        filter_.denyNetwork(qstringToLocal8Bit(network.address), int16_t(network.prefixLength));
    }
    securityLevel_ = settings.securityLevel;
    debugLog_.logNumber(logging::kLogInfo, kProcessSecuritySettings, "Security Level", securityLevel_);

    // An entry is added only when the key is absent, so an existing entry keeps its value; keys
    // and values are stored lower-cased.
    for (const auto& [key, value] : settings.hostGroups)
        if (authorisedHosts_.count(key) == 0) authorisedHosts_[toLower(key)] = toLower(value);

    std::vector<std::string> removed;
    // An entry stays when its key or non-empty value equals, ignoring case, any configured key or
    // value; a re-keyed address entry stays through its name. Otherwise both its key and its value
    // are collected.
    for (const auto& [key, value] : authorisedHosts_) {
        bool named = false;
        for (const auto& [configuredKey, configuredValue] : settings.hostGroups) {
            for (const std::string* mine : {&key, &value}) {
                if (mine->empty()) continue;
                if (equalsIgnoringCase(*mine, configuredKey) || equalsIgnoringCase(*mine, configuredValue))
                    named = true;
            }
            if (named) break;
        }
        if (named) continue;
        if (!key.empty()) removed.push_back(key);
        if (!value.empty()) removed.push_back(value);
    }
    if (!removed.empty()) {
        debugLog_.log(logging::kLogInfo, kProcessSecuritySettings,
                      "The following hosts were removed from the config");
        // Erased after the scan, since erasing inside the range loop would invalidate it. Erasing
        // the value as well drops any entry keyed by that name, and onRemoved hears both texts.
        for (const std::string& name : removed) {
            debugLog_.log(logging::kLogInfo, kProcessSecuritySettings, name);
            if (onRemoved) onRemoved(name);
            authorisedHosts_.erase(name);
        }
    }

    debugLog_.log(logging::kLogInfo, kProcessSecuritySettings, "Listing authorized hosts");
    for (const auto& [key, value] : authorisedHosts_)
        debugLog_.logText(logging::kLogInfo, kProcessSecuritySettings, key, value);
}

void HostAuthorisation::rekey(const std::string& address, const std::string& name,
                              const std::string& oldKey) {
    // The matched entry is replaced, not copied: only the address key stands for the host until
    // processSecuritySettings adds the configured key back.
    authorisedHosts_.erase(oldKey);
    authorisedHosts_[address] = name;
}

// The address goes out as given, the label and name escaped; {kEventSuppressSeconds, 0} limits the
// same texts to one report an hour.
void HostAuthorisation::reportRefusal(const std::string& address, const std::string& label,
                                      const std::string& fqdn) {
    // The names come from the DNS, which whoever owns the address's network writes.
    events_.reportEvent(logging::EventId::HostNotInGroup, logging::kSeverityWarning,
                        {address, escapeForLog(label), escapeForLog(fqdn)}, {kEventSuppressSeconds, 0});
}

}  // namespace dorvane::velmora::collector
