/*
 * Reads the machine's network data through IP helper and DNS functions that the module has bound
 * into slots, and reports it as text fields, performs DHCP release and renew, resolves hardware
 * addresses and answers the IPInfo config settings. The adapter list, the selected adapter's
 * per-adapter block and the machine parameters are heap snapshots: each is freed and read again,
 * never patched. adapterCount lists the adapters, and selectAdapter lists them again, walks to
 * entry n and fills adapter_ from whichever layout was read. The machine block is read lazily
 * through machine(). A DHCP operation ends by selecting its adapter again, so the fields show the
 * new state.
 */
#include "components/net/ipinfo_component.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <type_traits>

#include "components/net/ipinfo_numbers.h"
#include "components/runtime/module.h"
#include "components/runtime/result_codes.h"
#include "platform/win32/clock.h"
#include "platform/win32/codepage.h"
#include "platform/win32/dns_cache.h"
#include "platform/win32/iphlp.h"

namespace dorvane::components {

namespace {

// The IP helper's functions behind the module's slots, each called through its own type.
using GetAdaptersAddressesFn = decltype(&win32::GetAdaptersAddresses);
using GetAdaptersInfoFn = decltype(&win32::GetAdaptersInfo);
using GetPerAdapterInfoFn = decltype(&win32::GetPerAdapterInfo);
using GetNetworkParamsFn = decltype(&win32::GetNetworkParams);
using GetInterfaceInfoFn = decltype(&win32::GetInterfaceInfo);
using DhcpFn = decltype(&win32::IpReleaseAddress);
// Release and renew share one function type, so dhcpOperation needs only one cast whichever slot
// it picks.
static_assert(std::is_same_v<DhcpFn, decltype(&win32::IpRenewAddress)>);
using SendArpFn = decltype(&win32::SendARP);
using ResolveIpNetEntry2Fn = decltype(&win32::ResolveIpNetEntry2);

// The same flags go to the sizing call and to the filling call, because the size that is reported
// depends on them.
constexpr uint32_t kAdapterListFlags = win32::GAA_FLAG_INCLUDE_PREFIX | win32::GAA_FLAG_INCLUDE_WINS_INFO |
                                       win32::GAA_FLAG_INCLUDE_GATEWAYS;  // 0xD0
constexpr uint32_t kLaterLayoutLength = 368;  // entries of this size carry WINS, gateways and prefixes
// A lifetime with this value has no end, so fillNewAdapter formats no time from it.
constexpr uint32_t kInfiniteLifetime = 0xFFFFFFFF;
constexpr uint32_t kProcNotFound = 127;  // an unbound DHCP function

// Names for the type codes of the old interface. Any code not listed gives null, and setType then
// writes the number.
const char* oldTypeName(uint32_t type) {
    switch (type) {
        case 1:
            return "OTHER";
        case 6:
            return "ETHERNET";
        case 9:
            return "TOKENRING";
        case 15:
            return "FDDI";
        case 23:
            return "PPP";
        case 24:
            return "LOOPBACK";
        case 28:
            return "SLIP";
    }
    return nullptr;
}

// The new interface's table differs from the old one: 71 gives "WIRELESS" here, but the old table
// has no entry for it, so an old listing shows "71".
const char* newTypeName(uint32_t type) {
    switch (type) {
        case 1:
            return "OTHER";
        case 6:
            return "ETHERNET";
        case 9:
            return "TOKENRING";
        case 23:
            return "PPP";
        case 24:
            return "LOOPBACK";
        case 37:
            return "ATM";
        case 71:
            return "WIRELESS";
        case 131:
            return "TUNNEL";
        case 144:
            return "FIREWIRE";
    }
    return nullptr;
}

// Unknown states give "" rather than null, because callers pass the result straight into string
// appends.
const char* dadStateName(int state) {
    switch (state) {
        case 0:
            return "Invalid";
        case 1:
            return "Tentative";
        case 2:
            return "Duplicate";
        case 3:
            return "Deprecated";
        case 4:
            return "Preferred";
    }
    return "";
}

// With no name, the text is the decimal code: type 71 read through the old interface becomes "71".
void setType(StringBuffer& out, const char* name, uint32_t type) {
    if (name) {
        out.assignString(name);
    } else {
        out.clear();
        out.appendUnsigned(type);
    }
}

// Each byte is written as hex and joined to the next with "-". The length is capped at the array
// bound, so a reported length larger than the array never reads past it.
void appendPhysical(StringBuffer& out, const uint8_t* bytes, uint32_t length) {
    out.clear();
    for (uint32_t i = 0; i < length && i < win32::MAX_ADAPTER_ADDRESS_LENGTH; ++i) {
        if (i) out.appendString("-");
        out.appendHexBytes(bytes + i, 1);
    }
}

// "MM/DD/YYYY hh:mm:ss" in local time.
void formatLocalTime(StringBuffer& out, int64_t seconds) {
    // Zero-initialised, and the output is cleared first, so a failed conversion leaves an empty
    // field rather than stale text.
    std::tm tm{};
    out.clear();
    if (!win32::localTime(seconds, tm)) return;
    char text[40];
    // tm counts months from 0 and years from 1900, hence the +1 and +1900.
    std::snprintf(text, sizeof text, "%02d/%02d/%04d %02d:%02d:%02d", tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    out.assignString(text);
}

// Numeric text of an IPv4 or IPv6 socket address ("" for anything else).
void addressText(const win32::SOCKET_ADDRESS& address, char (&text)[INET6_ADDRSTRLEN]) {
    // Cleared first, so a null sockaddr or any family other than IPv4 or IPv6 yields "".
    text[0] = 0;
    const sockaddr* sa = address.lpSockaddr;
    if (!sa) return;
    if (sa->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
    } else if (sa->sa_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, text, sizeof text);
    }
}

// The space goes only between entries: appending "a" and then "b" gives "a b".
void appendSeparated(StringBuffer& out, const char* text) {
    if (!out.isEmpty()) out.appendString(" ");
    out.appendString(text);
}

void maskText(StringBuffer& out, uint32_t prefix) {
    const uint32_t mask = prefix == 0 ? 0 : 0xFFFFFFFFu << (32 - prefix);
    // inet_ntop reads network byte order, so the host-order mask is converted first.
    in_addr a{htonl(mask)};
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, text, sizeof text);
    out.assignString(text);
}

}  // namespace

// The scalars go back to their defaults and all eighteen strings are emptied. The fill functions
// append to several of them, so they rely on this having run.
void AdapterFields::clear() noexcept {
    interfaceIndex = 0;
    dhcpEnabled = false;
    zoneIndex = 0;
    winsEnabled = false;
    for (StringBuffer* s :
         {&description, &dhcpServer, &gateway, &leaseObtained, &leaseExpires, &name, &ipAddress,
          &otherIpAddresses, &physicalAddress, &primaryWins, &secondaryWins, &subnetMask, &type, &dnsServers,
          &ipv6Address, &dadState, &ipv6DadState, &otherDadStates})
        s->clear();
}

IPInfoCore::IPInfoCore() noexcept {
    for (int32_t& b : bufferIndex_) b = -1;
}

// Both the heap snapshots and every pending request, from position 0 on, are released.
IPInfoCore::~IPInfoCore() {
    freeBlocks();
    cancelRequestsFrom(0);
}

int32_t IPInfoCore::initialise() noexcept {
    // The window is created before anything else, because asynchronous replies arrive as messages
    // to it.
    createWindow();
    requestCount_ = 0;
    for (int32_t& b : bufferIndex_) b = -1;
    adapterIndex_ = 0;
    defaultToMachineSettings_ = true;
    // The system identity is fixed at version 10, so the newer adapter interface is the default; the old
    // one stays reachable through "UseOldAPI".
    useOldApi_ = false;
    blockingResolve_ = false;
    // Reset comes last, so that the snapshots are read with the switches set: useOldApi_ decides
    // which list adapterCount reads.
    reset();
    return 1;
}

void IPInfoCore::freeBlocks() noexcept {
    std::free(adapterList_);
    adapterList_ = nullptr;
    std::free(perAdapter_);
    perAdapter_ = nullptr;
    std::free(machine_);
    machine_ = nullptr;
    // Clearing this makes the next machine() call read the parameters again.
    machineRead_ = false;
}

int32_t IPInfoCore::reset() noexcept {
    // The order is machine block, then adapter list (which may reset the selection), then dropping
    // every pending look-up. The result is always 0.
    readMachineParams();
    adapterCount();
    cancelRequestsFrom(0);
    return 0;
}

// --- Machine parameters -------------------------------------------------------------------------------

void IPInfoCore::readMachineParams() noexcept {
    std::free(machine_);
    machine_ = nullptr;
    // This is set even when the read fails, so later property reads do not retry on every call;
    // only reset or freeBlocks allows another attempt.
    machineRead_ = true;
    auto fn =
        module_ ? reinterpret_cast<GetNetworkParamsFn>(module_->ipHelper[kGetNetworkParamsSlot]) : nullptr;
    if (!fn) return;
    uint32_t size = 0;
    // The first call, with no buffer, must answer ERROR_BUFFER_OVERFLOW along with the size it
    // needs. Any other answer, or a size of 0, leaves the block null.
    if (fn(nullptr, &size) != win32::ERROR_BUFFER_OVERFLOW || size == 0) return;
    auto* block = static_cast<win32::FIXED_INFO*>(std::calloc(1, size));
    if (!block) return;
    if (fn(block, &size) != 0) {
        std::free(block);
        return;
    }
    machine_ = block;
}

// Reads on first use, then hands out the same block until it is read again. The result may be
// null.
const win32::FIXED_INFO* IPInfoCore::machine() noexcept {
    if (!machineRead_) readMachineParams();
    return machine_;
}

// Each flag reads 0 when the machine parameters are not available.
int32_t IPInfoCore::proxyEnabled() noexcept { return machine() ? int32_t(machine_->EnableProxy) : 0; }
int32_t IPInfoCore::dnsEnabled() noexcept { return machine() ? int32_t(machine_->EnableDns) : 0; }
int32_t IPInfoCore::routingEnabled() noexcept { return machine() ? int32_t(machine_->EnableRouting) : 0; }
const char* IPInfoCore::dhcpScopeId() noexcept { return machine() ? machine_->ScopeId : ""; }
const char* IPInfoCore::domainName() noexcept { return machine() ? machine_->DomainName : ""; }

// Node type codes other than the four listed give "".
const char* IPInfoCore::nodeType() noexcept {
    if (!machine()) return "";
    switch (machine_->NodeType) {
        case 1:
            return "BROADCAST";
        case 2:
            return "PEERTOPEER";
        case 4:
            return "MIXED";
        case 8:
            return "HYBRID";
    }
    return "";
}

// perAdapter_ is filled only by fillOldAdapter, so under the new interface the list comes from the
// machine, and only while DefaultToMachineSettings is on. Otherwise there is none and the DNS
// properties read "".
const win32::IP_ADDR_STRING* IPInfoCore::dnsServerList() noexcept {
    if (perAdapter_) return &perAdapter_->DnsServerList;
    if (defaultToMachineSettings_ && machine()) return &machine_->DnsServerList;
    return nullptr;
}

const char* IPInfoCore::dnsServer() noexcept {
    const win32::IP_ADDR_STRING* list = dnsServerList();
    // The text is copied into the member so that the returned pointer stays valid after the list
    // is freed or read again.
    dnsServer_.assignString(list ? list->IpAddress.String : "");
    return dnsServer_.data();
}

const char* IPInfoCore::otherDnsServers() noexcept {
    otherDnsServers_.clear();
    const win32::IP_ADDR_STRING* list = dnsServerList();
    // The walk starts at the second entry, since the first one is what dnsServer reports.
    for (const auto* e = list ? list->Next : nullptr; e; e = e->Next)
        appendSeparated(otherDnsServers_, e->IpAddress.String);
    return otherDnsServers_.data();
}

// --- Adapters -----------------------------------------------------------------------------------------

int32_t IPInfoCore::adapterCount() noexcept {
    std::free(adapterList_);
    adapterList_ = nullptr;
    // The layout is recorded with the list, because UseOldAPI can change before the next read and
    // the walks below must cast to the layout that was actually read.
    listIsOld_ = useOldApi_;
    uint32_t size = 0;
    if (useOldApi_) {
        auto fn =
            module_ ? reinterpret_cast<GetAdaptersInfoFn>(module_->ipHelper[kGetAdaptersInfoSlot]) : nullptr;
        if (fn && fn(nullptr, &size) == win32::ERROR_BUFFER_OVERFLOW && size > 0) {
            adapterList_ = std::calloc(1, size);
            if (adapterList_ && fn(static_cast<win32::IP_ADAPTER_INFO*>(adapterList_), &size) != 0) {
                std::free(adapterList_);
                adapterList_ = nullptr;
            }
        }
    } else {
        auto fn = module_
                      ? reinterpret_cast<GetAdaptersAddressesFn>(module_->ipHelper[kGetAdaptersAddressesSlot])
                      : nullptr;
        if (fn && fn(AF_UNSPEC, kAdapterListFlags, nullptr, nullptr, &size) == win32::ERROR_BUFFER_OVERFLOW &&
            size > 0) {
            adapterList_ = std::calloc(1, size);
            if (adapterList_ && fn(AF_UNSPEC, kAdapterListFlags, nullptr,
                                   static_cast<win32::IP_ADAPTER_ADDRESSES*>(adapterList_), &size) != 0) {
                std::free(adapterList_);
                adapterList_ = nullptr;
            }
            // This is the read time in whole seconds since the epoch. fillNewAdapter adds the
            // lifetimes, which count from now, to it. Only the new interface sets it.
            listReadAt_ = win32::clock().calendarMicros() / 1000000;
        }
    }
    int32_t count = 0;
    if (adapterList_) {
        if (listIsOld_) {
            for (auto* a = static_cast<win32::IP_ADAPTER_INFO*>(adapterList_); a; a = a->Next) ++count;
        } else {
            for (auto* a = static_cast<win32::IP_ADAPTER_ADDRESSES*>(adapterList_); a; a = a->Next) ++count;
        }
    }
    // An index that no longer fits resets to 0 and empties the fields. For example, adapter 3 is
    // selected and the list shrinks to 2 entries. A negative index left by selectAdapter also
    // returns to 0 here.
    if (adapterIndex_ < 0 || adapterIndex_ >= count) {
        adapterIndex_ = 0;
        adapter_.clear();
        std::free(perAdapter_);
        perAdapter_ = nullptr;
    }
    return count;
}

int32_t IPInfoCore::selectAdapter(int32_t n) noexcept {
    // The fields and per-adapter block are dropped before the list is read again, so a failed
    // selection leaves nothing from the previous adapter.
    adapter_.clear();
    std::free(perAdapter_);
    perAdapter_ = nullptr;
    const int32_t count = adapterCount();
    // With no adapters, only a negative n is accepted. It is stored so that the DHCP methods can
    // report that no adapter is selected.
    if (count == 0) {
        if (n >= 0) return setErrorText("Bad Adapter Index."), kBadAdapterIndex;
        adapterIndex_ = n;  // no adapter selected: the DHCP methods say so
        return 0;
    }
    // The comma operator discards setErrorText's result, and the call returns 169.
    if (n < 0 || n >= count) return setErrorText("Bad Adapter Index."), kBadAdapterIndex;
    adapterIndex_ = n;
    if (listIsOld_) {
        auto* a = static_cast<win32::IP_ADAPTER_INFO*>(adapterList_);
        // n < count was just checked, so none of these n links is null.
        for (int32_t i = 0; i < n; ++i) a = a->Next;
        fillOldAdapter(*a);
    } else {
        auto* a = static_cast<win32::IP_ADAPTER_ADDRESSES*>(adapterList_);
        for (int32_t i = 0; i < n; ++i) a = a->Next;
        fillNewAdapter(*a);
    }
    return 0;
}

void IPInfoCore::fillOldAdapter(const win32::IP_ADAPTER_INFO& info) noexcept {
    AdapterFields& f = adapter_;
    f.interfaceIndex = int32_t(info.Index);
    f.dhcpEnabled = info.DhcpEnabled != 0;
    f.zoneIndex = 0;
    f.winsEnabled = info.HaveWins != 0;
    // Lease times mean something only for a DHCP lease; otherwise they stay empty rather than showing 1970.
    if (f.dhcpEnabled) {
        formatLocalTime(f.leaseObtained, info.LeaseObtained);
        formatLocalTime(f.leaseExpires, info.LeaseExpires);
    }
    f.name.assignString(info.AdapterName);
    f.description.assignString(info.Description);
    f.dhcpServer.assignString(info.DhcpServer.IpAddress.String);
    f.gateway.assignString(info.GatewayList.IpAddress.String);
    f.primaryWins.assignString(info.PrimaryWinsServer.IpAddress.String);
    f.secondaryWins.assignString(info.SecondaryWinsServer.IpAddress.String);
    f.subnetMask.assignString(info.IpAddressList.IpMask.String);
    appendPhysical(f.physicalAddress, info.Address, info.AddressLength);
    setType(f.type, oldTypeName(info.Type), info.Type);
    f.ipAddress.assignString(info.IpAddressList.IpAddress.String);
    // The first address is in ipAddress and every later one goes to otherIpAddresses,
    // space-separated.
    for (const auto* e = info.IpAddressList.Next; e; e = e->Next)
        appendSeparated(f.otherIpAddresses, e->IpAddress.String);
    // This must follow the setting of interfaceIndex above, because the call looks the adapter up
    // by that index.
    readPerAdapterInfo();
    if (perAdapter_) {
        for (const auto* e = &perAdapter_->DnsServerList; e; e = e->Next)
            if (e->IpAddress.String[0]) appendSeparated(f.dnsServers, e->IpAddress.String);
    }
}

void IPInfoCore::readPerAdapterInfo() noexcept {
    std::free(perAdapter_);
    perAdapter_ = nullptr;
    auto fn =
        module_ ? reinterpret_cast<GetPerAdapterInfoFn>(module_->ipHelper[kGetPerAdapterInfoSlot]) : nullptr;
    if (!fn) {
        onError(-1, "Error getting per-adapter info.");
        return;
    }
    uint32_t size = 0;
    const uint32_t rc = fn(uint32_t(adapter_.interfaceIndex), nullptr, &size);
    // Having no per-adapter data is not an error, so no event is raised.
    if (rc == win32::ERROR_NO_DATA) return;
    // Every other failure raises the Error event but does not fail the selection; the fields
    // filled so far stay.
    if (rc != win32::ERROR_BUFFER_OVERFLOW || size == 0) {
        onError(int32_t(rc), "Error getting per-adapter info.");
        return;
    }
    auto* block = static_cast<win32::IP_PER_ADAPTER_INFO*>(std::calloc(1, size));
    if (!block) {
        onError(kOutOfMemory, "Error getting per-adapter info.");
        return;
    }
    if (const uint32_t read = fn(uint32_t(adapter_.interfaceIndex), block, &size); read != 0) {
        std::free(block);
        onError(int32_t(read), "Error getting per-adapter info.");
        return;
    }
    perAdapter_ = block;
}

void IPInfoCore::fillNewAdapter(const win32::IP_ADAPTER_ADDRESSES& info) noexcept {
    AdapterFields& f = adapter_;
    char text[INET6_ADDRSTRLEN];
    f.name.assignString(info.AdapterName);
    if (info.Description) {
        // The wide description is converted with the ANSI code page. Passing one byte less than
        // the buffer size keeps the zero-filled last byte as a terminator even when the text is
        // cut.
        char description[4 * win32::MAX_ADAPTER_DESCRIPTION_LENGTH + 4] = {};
        win32::WideCharToMultiByte(win32::GetACP(), 0, info.Description, -1, description,
                                   int(sizeof description) - 1, nullptr, nullptr);
        f.description.assignString(description);
    }
    f.interfaceIndex = int32_t(info.IfIndex);
    f.dhcpEnabled = (info.Flags & win32::IP_ADAPTER_DHCP_ENABLED) != 0;
    f.zoneIndex = int32_t(info.ZoneIndices[1]);
    // Entries shorter than this predate the WINS, gateway and prefix fields, so those fields are
    // read only when the length shows they exist.
    const bool later = info.Length >= kLaterLayoutLength;
    if (later) {
        f.winsEnabled = info.FirstWinsServerAddress != nullptr;
        if (info.Dhcpv4Server.lpSockaddr && info.Dhcpv4Server.lpSockaddr->sa_family == AF_INET) {
            addressText(info.Dhcpv4Server, text);
            f.dhcpServer.assignString(text);
        }
        int wins = 0;
        // At most the first two WINS entries are looked at, and only IPv4 ones are kept. The
        // counter advances on a skipped entry too, so a non-IPv4 first entry leaves primaryWins
        // empty.
        for (const auto* w = info.FirstWinsServerAddress; w && wins < 2; w = w->Next, ++wins) {
            if (!w->Address.lpSockaddr || w->Address.lpSockaddr->sa_family != AF_INET) continue;
            addressText(w->Address, text);
            (wins == 0 ? f.primaryWins : f.secondaryWins).assignString(text);
        }
        // Only the first gateway is reported.
        if (info.FirstGatewayAddress) {
            addressText(info.FirstGatewayAddress->Address, text);
            f.gateway.assignString(text);
        }
    }
    for (const auto* d = info.FirstDnsServerAddress; d; d = d->Next) {
        addressText(d->Address, text);
        if (text[0]) appendSeparated(f.dnsServers, text);
    }
    bool haveIPv4 = false, haveIPv6 = false, haveMask = false, leaseStartSet = false;
    for (const auto* u = info.FirstUnicastAddress; u; u = u->Next) {
        const sockaddr* sa = u->Address.lpSockaddr;
        if (!sa) continue;
        addressText(u->Address, text);
        // The first IPv4 unicast address fills ipAddress and the first IPv6 one fills ipv6Address.
        // Each has its own DAD state. Every other address and its state goes to the "other" lists.
        if (sa->sa_family == AF_INET && !haveIPv4) {
            haveIPv4 = true;
            f.ipAddress.assignString(text);
            f.dadState.assignString(dadStateName(u->DadState));
        } else if (sa->sa_family == AF_INET6 && !haveIPv6) {
            haveIPv6 = true;
            f.ipv6Address.assignString(text);
            f.ipv6DadState.assignString(dadStateName(u->DadState));
        } else {
            appendSeparated(f.otherIpAddresses, text);
            appendSeparated(f.otherDadStates, dadStateName(u->DadState));
        }
        // The mask comes from the first IPv4 address whose prefix is below 32, so a /32 host
        // prefix is passed over.
        if (sa->sa_family == AF_INET && later && !haveMask && u->OnLinkPrefixLength < 32) {
            haveMask = true;
            maskText(f.subnetMask, u->OnLinkPrefixLength);
        }
        if (f.dhcpEnabled) {
            f.leaseExpires.clear();
            if (u->ValidLifetime != kInfiniteLifetime) {
                formatLocalTime(f.leaseExpires, listReadAt_ + u->ValidLifetime);
                // The widening to int64 keeps a lease longer than the valid lifetime from
                // wrapping. Read at T with a valid lifetime of 3600 and a lease of 86400, the
                // lease expires at T+3600 and was obtained at T-82800.
                formatLocalTime(f.leaseObtained, listReadAt_ + int64_t(u->ValidLifetime) - u->LeaseLifetime);
                leaseStartSet = true;
            } else if (u->LeaseLifetime != kInfiniteLifetime && !leaseStartSet) {
                formatLocalTime(f.leaseObtained, listReadAt_ - int64_t(u->LeaseLifetime));
                leaseStartSet = true;
            }
        }
    }
    appendPhysical(f.physicalAddress, info.PhysicalAddress, info.PhysicalAddressLength);
    setType(f.type, newTypeName(info.IfType), info.IfType);
}

// --- DHCP ---------------------------------------------------------------------------------------------

int32_t IPInfoCore::dhcpOperation(bool renew) noexcept {
    // A negative index means selectAdapter found no adapter.
    if (adapterIndex_ < 0) {
        setErrorText("No adapter has been selected.  Please choose an Adapter by setting AdapterIndex.");
        return kNoAdapter;
    }
    auto getInfo =
        module_ ? reinterpret_cast<GetInterfaceInfoFn>(module_->ipHelper[kGetInterfaceInfoSlot]) : nullptr;
    uint32_t size = 0;
    uint32_t rc = getInfo ? getInfo(nullptr, &size) : kProcNotFound;
    win32::IP_INTERFACE_INFO* table = nullptr;
    if (rc == win32::ERROR_BUFFER_OVERFLOW && size > 0) {
        table = static_cast<win32::IP_INTERFACE_INFO*>(std::calloc(1, size));
        if (!table) return kOutOfMemory;
        rc = getInfo(table, &size);
    } else if (rc == 0) {
        // A success that asks for no space means the table is empty, so it is treated as
        // ERROR_NO_DATA and reported with that code.
        rc = win32::ERROR_NO_DATA;  // a table that needs no space holds no interface
    }
    if (rc != 0) {
        std::free(table);
        // A missing GetInterfaceInfo binding reaches this line with the "procedure not found" code
        // in rc.
        setErrorTextWithCode("Can't get interface info (error ", rc, ").");
        return kDhcpFailed;
    }
    win32::IP_ADAPTER_INDEX_MAP* entry = nullptr;
    for (int32_t i = 0; i < table->NumAdapters; ++i) {
        // The interface table is matched by the index that selectAdapter stored, not by position
        // in the adapter list.
        if (table->Adapter[i].Index == uint32_t(adapter_.interfaceIndex)) {
            entry = &table->Adapter[i];
            break;
        }
    }
    if (!entry) {
        std::free(table);
        setErrorText("Adapter not found in adapter map.");
        return kNoAdapter;
    }
    auto op =
        module_
            ? reinterpret_cast<DhcpFn>(module_->ipHelper[renew ? kIpRenewAddressSlot : kIpReleaseAddressSlot])
            : nullptr;
    rc = op ? op(entry) : kProcNotFound;
    std::free(table);
    if (rc != 0) {
        setErrorTextWithCode("Could not perform DHCP operation (error ", rc, ").");
        return kDhcpFailed;
    }
    // Selecting the same adapter again reads the list afresh, so the address and lease fields show
    // the released or renewed state. Its result is returned.
    return selectAdapter(adapterIndex_);
}

// --- Hardware addresses -------------------------------------------------------------------------------

int32_t IPInfoCore::getMacAddress(const char* address) noexcept {
    macAddress_.clear();
    const char* text = address ? address : "";
    // An empty text stands for the unspecified IPv6 address.
    sockaddr_in6 target{};
    bool ipv6 = false;
    if (!*text) {
        target.sin6_family = AF_INET6;
        ipv6 = true;
    } else {
        // Text that parses as an IPv6 address takes the neighbour-resolution path; anything else
        // is tried as IPv4.
        ipv6 = resolveIPv6(text, &target, 0, 0) == 0;
    }
    uint8_t physical[32] = {};
    uint32_t length = 0;
    if (ipv6) {
        auto fn = module_ ? reinterpret_cast<ResolveIpNetEntry2Fn>(module_->ipHelper[kResolveIpNetEntry2Slot])
                          : nullptr;
        if (!fn) {
            setErrorText("IPv6 MAC address resolution is only supported in Windows 6 (Vista) and higher.");
            return kMacAddressFailed;
        }
        win32::MIB_IPNET_ROW2 row{};
        row.Address.Ipv6 = target;
        // The interface is the scope id that was parsed from the address text, which is 0 when the
        // text has none.
        row.InterfaceIndex = target.sin6_scope_id;
        win32::SOCKADDR_INET source{};
        bool haveSource = false;
        // ARPAddress is used as the source only when it parses as IPv6; otherwise no source is
        // passed.
        if (!arpAddress_.isEmpty()) {
            sockaddr_in6 s{};
            if (resolveIPv6(arpAddress_.data(), &s, 0, 0) == 0) {
                source.Ipv6 = s;
                haveSource = true;
            }
        }
        const uint32_t rc = fn(&row, haveSource ? &source : nullptr);
        if (rc != 0) {
            setErrorTextWithCode("Can't get MAC address (error: ", rc, ").");
            return kMacAddressFailed;
        }
        // The copied length is capped at the 32-byte buffer.
        length = row.PhysicalAddressLength < sizeof physical ? row.PhysicalAddressLength : sizeof physical;
        std::memcpy(physical, row.PhysicalAddress, length);
    } else {
        const uint32_t destination = win32::inet_addr(text);
        // INADDR_NONE is what inet_addr answers for text that is no address at all.
        if (destination == 0 || destination == INADDR_NONE) {
            setErrorText("Invalid IP address.");
            return kMacAddressFailed;
        }
        const uint32_t source = arpAddress_.isEmpty() ? 0 : win32::inet_addr(arpAddress_.data());
        auto fn = module_ ? reinterpret_cast<SendArpFn>(module_->ipHelper[kSendArpSlot]) : nullptr;
        // length goes in as the reply buffer's size and comes back as the number of bytes written,
        // capped at 6 below.
        uint8_t reply[6] = {0xFF, 0, 0, 0, 0, 0};
        length = 6;
        const uint32_t rc = fn ? fn(destination, source, reply, &length) : kProcNotFound;
        if (rc != 0) {
            setErrorTextWithCode("Can't get MAC address (error: ", rc, ").");
            return kMacAddressFailed;
        }
        if (length > 6) length = 6;
        std::memcpy(physical, reply, length);
    }
    // The reply is formatted in the same hyphen-joined hex form as the adapter's physical address.
    for (uint32_t i = 0; i < length; ++i) {
        if (i) macAddress_.appendString("-");
        macAddress_.appendHexBytes(physical + i, 1);
    }
    return 0;
}

// --- Configuration -----------------------------------------------------------------------------------

int32_t IPInfoCore::configure(const ConfigRequest& r, const char** answer) noexcept {
    // The names here are matched before the base class sees them, so these settings take
    // precedence over any setting of the same name there.
    if (r.nameIs("DefaultToMachineSettings")) return boolSetting(r, defaultToMachineSettings_, answer);
    if (r.nameIs("UseOldAPI")) return boolSetting(r, useOldApi_, answer);
    if (r.nameIs("BlockingResolve")) return boolSetting(r, blockingResolve_, answer);
    if (r.nameIs("ARPAddress")) {
        if (r.query) return answerString(arpAddress_.data(), answer);
        return arpAddress_.assignString(r.value.data());
    }
    if (r.nameIs("FlushDNS")) {
        using FlushFn = decltype(&win32::DnsFlushResolverCache);
        auto fn = module_ ? reinterpret_cast<FlushFn>(module_->dnsApi[kDnsFlushResolverCacheSlot]) : nullptr;
        // FlushDNS flushes on a query as well as on a set. It answers false when the binding is
        // missing or the flush fails.
        return answerBool(fn && fn(), answer);
    }
    if (r.query) {
        // These read-only settings are matched only on a query. A set of one of these names falls
        // through to SocketBase.
        if (r.nameIs("DisplayDNS")) {
            StringBuffer listing;
            const int32_t rc = listDnsCache(listing);
            if (rc != 0) return rc;
            return answerString(listing.data(), answer);
        }
        if (r.nameIs("AdapterDadState")) return answerString(adapter_.dadState.data(), answer);
        if (r.nameIs("AdapterIPv6DadState")) return answerString(adapter_.ipv6DadState.data(), answer);
        if (r.nameIs("AdapterOtherDadStates")) return answerString(adapter_.otherDadStates.data(), answer);
    }
    return SocketBase::configure(r, answer);
}

// --- Events ------------------------------------------------------------------------------------------

int32_t IPInfoCore::onRequestComplete(int32_t requestId, int32_t statusCode,
                                      const char* description) noexcept {
    // The arguments reach the sink as request id, status code and description, in that order.
    EventArg args[] = {EventArg::integer(requestId), EventArg::integer(statusCode),
                       EventArg::text(description)};
    return raiseEvent(IPInfoNumbers::kEventRequestComplete, args, 3);
}

int32_t IPInfoCore::onError(int32_t code, const char* text) noexcept {
    // The Error event carries the code, then the text.
    EventArg args[] = {EventArg::integer(code), EventArg::text(text)};
    return raiseEvent(IPInfoNumbers::kEventError, args, 2);
}

}  // namespace dorvane::components
