#include "platform/win32/iphlp.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "platform/win32/errors.h"

namespace win32 {
namespace {

std::mutex gPathMutex;
std::string gResolvConfPath;  // empty: /etc/resolv.conf

std::string resolvConfPath() {
    std::lock_guard lock(gPathMutex);
    return gResolvConfPath.empty() ? "/etc/resolv.conf" : gResolvConfPath;
}

struct ResolverSettings {
    std::vector<std::string> servers;  // IPv4 only, in file order
    std::string domain;
};

// The "nameserver", "domain" and "search" lines; the last "domain" or "search" wins, as in the resolver.
ResolverSettings readResolvConf(const std::string& path) {
    ResolverSettings settings;
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);) {
        std::istringstream words(line);
        std::string keyword, value;
        if (!(words >> keyword) || keyword[0] == '#' || keyword[0] == ';' || !(words >> value)) continue;
        if (keyword == "nameserver") {
            in_addr parsed{};
            if (inet_pton(AF_INET, value.c_str(), &parsed) == 1) settings.servers.push_back(value);
        } else if (keyword == "domain" || keyword == "search") {
            settings.domain = value;
        }
    }
    return settings;
}

void copyText(char* out, size_t capacity, const std::string& text) {
    std::snprintf(out, capacity, "%s", text.c_str());
}

}  // namespace

uint32_t GetNetworkParams(FIXED_INFO* info, uint32_t* size) {
    if (size == nullptr) return ERROR_INVALID_PARAMETER;
    const ResolverSettings settings = readResolvConf(resolvConfPath());
    const size_t extra = settings.servers.size() > 1 ? settings.servers.size() - 1 : 0;
    const size_t needed = sizeof(FIXED_INFO) + extra * sizeof(IP_ADDR_STRING);
    if (info == nullptr || *size < needed) {
        *size = static_cast<uint32_t>(needed);
        return ERROR_BUFFER_OVERFLOW;
    }
    std::memset(static_cast<void*>(info), 0, needed);
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0) {
        std::string shortName = host;
        shortName = shortName.substr(0, shortName.find('.'));
        copyText(info->HostName, sizeof info->HostName, shortName);
    }
    copyText(info->DomainName, sizeof info->DomainName, settings.domain);
    info->NodeType = 1;  // broadcast: no WINS on this system
    info->EnableDns = 1;
    auto* more = reinterpret_cast<IP_ADDR_STRING*>(info + 1);
    IP_ADDR_STRING* previous = nullptr;
    for (size_t i = 0; i < settings.servers.size(); ++i) {
        IP_ADDR_STRING* entry = i == 0 ? &info->DnsServerList : &more[i - 1];
        copyText(entry->IpAddress.String, sizeof entry->IpAddress.String, settings.servers[i]);
        copyText(entry->IpMask.String, sizeof entry->IpMask.String, "255.255.255.255");
        if (previous) previous->Next = entry;
        previous = entry;
    }
    if (!settings.servers.empty()) info->CurrentDnsServer = &info->DnsServerList;
    return 0;
}

void IpHelperSetResolvConfPath(const std::string& path) {
    std::lock_guard lock(gPathMutex);
    gResolvConfPath = path;
}

}  // namespace win32
