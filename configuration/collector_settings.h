#pragma once
// The collector's settings records that the listener threads copy: NetworkSettings (listener ports and
// switches, the TLS certificate and the settings of a certificate the collector makes for itself) and
// SecuritySettings (agent-address rules, the host table of the computer groups, the security level and the
// one-shot shared-secret resets). Plain values: every copy is independent, and two records are equal when
// every field is equal (the listeners restart or re-apply when a fresh copy differs from theirs).
// The certificate password is a secret: every record wipes its copy when it is destroyed.

#include <QString>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "configuration/ip_network_lists.h"

namespace dorvane::velmora::configuration {

struct NetworkSettings {
    bool plainEnable = false;
    uint16_t plainPort = 5000;
    bool secureEnable = false;
    uint16_t securePort = 5001;
    QString certificateFile;
    QString certificatePassword;
    QString signatureAlgorithm;
    uint16_t keyBits = 0;
    uint16_t validityDays = 0;
    QString supportedCiphers;

    NetworkSettings() = default;
    NetworkSettings(const NetworkSettings&) = default;
    NetworkSettings& operator=(const NetworkSettings&) = default;
    ~NetworkSettings();
    bool operator==(const NetworkSettings&) const = default;
};

struct SecuritySettings {
    bool allowAllIpNetworks = true;
    std::vector<IpNetwork> ipNetworks;
    std::vector<IpNetwork> ipNetworksBlocked;
    // Host address, or host name of a member without one → host name (empty for the latter).
    std::map<std::string, std::string> hostGroups;
    int32_t securityLevel = 1;
    bool resetSharedSecrets = false;
    QString resetSharedSecretsHosts;  // lower case

    bool operator==(const SecuritySettings&) const = default;
};

struct DebugSettings {
    int32_t debugLevel = 3;
};

}  // namespace dorvane::velmora::configuration
