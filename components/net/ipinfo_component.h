#pragma once
// The IPInfo component: the machine's network adapters (either interface of the IP helper), the machine-wide
// network parameters, DHCP release and renew, hardware addresses by ARP or neighbour resolution, the DNS
// client cache, and host and service look-ups, asynchronous through the core's hidden window (replies arrive
// in a wait pass, normally the host's DoEvents) or blocking with "BlockingResolve".
//
// Adapter and machine data are snapshots taken when AdapterCount is read, an adapter is selected, Reset runs
// or a machine property is first read. Pending asynchronous look-ups (at most 96) each own one 1024-byte
// result buffer of the request table; the Winsock layer writes a result only on this object's thread while it
// hands out the reply, so a cancelled request's buffer can be reused at once, and its reply (should one still
// come) counts as one for an unknown request. Blocking look-ups use getaddrinfo and getnameinfo, which are
// safe on the several threads that resolve in this process.
//
// Properties 1..40, methods 2 Config .. 9 ResolveName, events 1 Error and 2 RequestComplete. One thread owns
// an object; never throws.

#include <cstdint>

#include "components/net/socket_base.h"
#include "components/runtime/component_object.h"
#include "components/runtime/string_buffer.h"
#include "platform/win32/iphlp.h"
#include "platform/win32/winsock_async.h"

namespace dorvane::components {

inline constexpr uint32_t kHostReplyMessage = 1131;
inline constexpr uint32_t kServiceReplyMessage = 1132;
inline constexpr int32_t kMaxPendingRequests = 96;

inline constexpr int32_t kRequestQueueFull = 131;
inline constexpr int32_t kUnknownRequest = 132;
inline constexpr int32_t kHostNotResolved = 134;
inline constexpr int32_t kMacAddressFailed = 135;
inline constexpr int32_t kDhcpFailed = 136;
inline constexpr int32_t kNoAdapter = 137;
inline constexpr int32_t kBadAdapterIndex = 169;

// Slots of the module's IP helper and DNS bindings (the order of kIpHelperNames and kDnsApiNames).
enum IpHelperSlot : int32_t {
    kGetInterfaceInfoSlot,
    kGetNetworkParamsSlot,
    kIpReleaseAddressSlot,
    kIpRenewAddressSlot,
    kSendArpSlot,
    kGetAdaptersInfoSlot,
    kGetPerAdapterInfoSlot,
    kGetAdaptersAddressesSlot,
    kResolveIpNetEntry2Slot,
};
enum DnsApiSlot : int32_t {
    kDnsFlushResolverCacheSlot,
    kDnsGetCacheDataTableSlot,
    kDnsRecordListFreeSlot,
    kDnsQueryWSlot,
    kDnsFreeSlot,
};

// The fields of the selected adapter.
struct AdapterFields {
    int32_t interfaceIndex = 0;
    bool dhcpEnabled = false;
    int32_t zoneIndex = 0;
    bool winsEnabled = false;
    StringBuffer description, dhcpServer, gateway, leaseObtained, leaseExpires, name, ipAddress,
        otherIpAddresses, physicalAddress, primaryWins, secondaryWins, subnetMask, type, dnsServers,
        ipv6Address, dadState, ipv6DadState, otherDadStates;
    void clear() noexcept;
};

class IPInfoCore : public SocketBase {
  public:
    IPInfoCore() noexcept;
    ~IPInfoCore() override;

    // The socket base, an empty request table, the switches at their defaults, then Reset. Always 1.
    int32_t initialise() noexcept;

    win32::LRESULT handleWindowMessage(uint32_t message, win32::WPARAM wParam,
                                       win32::LPARAM lParam) noexcept override;
    int32_t configure(const ConfigRequest& request, const char** answer) noexcept override;

    // Machine parameters and adapters read again, every pending request cancelled.
    int32_t reset() noexcept;

    // --- Adapters
    int32_t adapterCount() noexcept;  // lists the adapters again
    int32_t selectAdapter(int32_t n) noexcept;
    int32_t adapterIndex() const noexcept { return adapterIndex_; }
    const AdapterFields& adapter() const noexcept { return adapter_; }
    int32_t releaseDhcp() noexcept { return dhcpOperation(false); }
    int32_t renewDhcp() noexcept { return dhcpOperation(true); }
    // The hardware address of an IPv6 or IPv4 address as "xx-xx-..": 0 with macAddress() set, or 135.
    int32_t getMacAddress(const char* address) noexcept;
    const char* macAddress() const noexcept { return macAddress_.data(); }

    // --- Machine parameters (read on first use)
    int32_t proxyEnabled() noexcept;
    const char* dhcpScopeId() noexcept;
    int32_t dnsEnabled() noexcept;
    int32_t routingEnabled() noexcept;
    const char* domainName() noexcept;
    const char* nodeType() noexcept;
    const char* dnsServer() noexcept;        // per-adapter source first, then (by default) the machine
    const char* otherDnsServers() noexcept;  // the same source from its second entry

    // --- Look-ups
    int32_t setHostName(const char* name) noexcept;
    int32_t setHostAddress(const char* address) noexcept;
    const char* hostName() const noexcept { return hostName_.data(); }
    const char* hostAddress() const noexcept { return hostAddress_.data(); }
    const char* hostAliases() const noexcept { return hostAliases_.data(); }
    const char* otherAddresses() const noexcept { return otherAddresses_.data(); }
    int32_t setServicePort(int32_t port) noexcept;
    int32_t setServiceName(const char* name) noexcept;
    int32_t setServiceProtocol(const char* protocol) noexcept {
        return serviceProtocol_.assignString(protocol);
    }
    int32_t servicePort() const noexcept { return servicePort_; }
    const char* serviceName() const noexcept { return serviceName_.data(); }
    const char* serviceAliases() const noexcept { return serviceAliases_.data(); }
    const char* serviceProtocol() const noexcept { return serviceProtocol_.data(); }
    int32_t pendingRequests() const noexcept { return requestCount_; }
    // Cancels every request from position n on (n below 0 counts as 0).
    void cancelRequestsFrom(int32_t n) noexcept;
    int32_t requestId() const noexcept { return requestId_; }

    // The "DisplayDNS" listing into `out`: 0, or the code of a failed append.
    int32_t listDnsCache(StringBuffer& out) noexcept;

  protected:
    virtual int32_t onRequestComplete(int32_t requestId, int32_t statusCode,
                                      const char* description) noexcept;
    virtual int32_t onError(int32_t code, const char* text) noexcept;

  private:
    void freeBlocks() noexcept;
    void readMachineParams() noexcept;
    const win32::FIXED_INFO* machine() noexcept;
    void fillOldAdapter(const win32::IP_ADAPTER_INFO& info) noexcept;
    void fillNewAdapter(const win32::IP_ADAPTER_ADDRESSES& info) noexcept;
    void readPerAdapterInfo() noexcept;
    int32_t dhcpOperation(bool renew) noexcept;
    const win32::IP_ADDR_STRING* dnsServerList() noexcept;
    int32_t resolveIPv6Host(const char* text, bool isAddress) noexcept;
    int32_t startHostLookup(const char* text, bool isAddress, uint32_t address) noexcept;
    int32_t blockingHostLookup(const char* text, bool isAddress, uint32_t address) noexcept;
    int32_t startServiceLookup(bool byPort) noexcept;
    void onHostReply(win32::HANDLE handle, uint32_t error, const char* buffer) noexcept;
    void onServiceReply(win32::HANDLE handle, uint32_t error, const char* buffer) noexcept;
    void finishRequest(int32_t requestId, int32_t code) noexcept;

    // Request table.
    int32_t findRequest(win32::HANDLE handle) const noexcept;
    int32_t freeBuffer() const noexcept;
    void addRequest(win32::HANDLE handle, int32_t buffer) noexcept;
    void removeRequest(int32_t position) noexcept;

    void* adapterList_ = nullptr;  // IP_ADAPTER_INFO or IP_ADAPTER_ADDRESSES chain
    bool listIsOld_ = false;
    int64_t listReadAt_ = 0;
    win32::IP_PER_ADAPTER_INFO* perAdapter_ = nullptr;
    win32::FIXED_INFO* machine_ = nullptr;
    bool machineRead_ = false;
    int32_t adapterIndex_ = 0;
    AdapterFields adapter_;

    StringBuffer hostAddress_, otherAddresses_, hostName_, hostAliases_;
    StringBuffer serviceProtocol_, serviceName_, serviceAliases_;
    int32_t servicePort_ = 0;
    StringBuffer arpAddress_, otherDnsServers_, macAddress_, dnsServer_;
    bool defaultToMachineSettings_ = true;
    bool useOldApi_ = false;
    bool blockingResolve_ = false;
    int32_t requestId_ = 0;

    int32_t requestCount_ = 0;
    win32::HANDLE requests_[kMaxPendingRequests] = {};
    int32_t bufferIndex_[kMaxPendingRequests] = {};
    char buffers_[kMaxPendingRequests][win32::MAXGETHOSTSTRUCT] = {};
};

// A new IPInfo object (adapter 0 selected, no service); null when memory runs out.
ComponentObject* createIPInfoObject(ComponentEventSink sink, void* user) noexcept;

}  // namespace dorvane::components
