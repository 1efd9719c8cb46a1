/*
 * Numbers the IPInfo component's properties from 1 in the order listed, so kServiceProtocol is 40.
 * Its methods start at 2, so kResolveName is 9, and its two events are 1 and 2. Both the component
 * object and the wrapper use these numbers, so moving or inserting an enumerator renumbers every
 * later one on both sides.
 */
#pragma once
// The IPInfo component's property, method and event numbers: the contract of its exported interface, named
// once for the component object and the program-side wrapper.

#include <cstdint>

namespace dorvane::components {

struct IPInfoNumbers {
    enum Property : int32_t {
        kAdapterCount = 1,
        kAdapterDescription,
        kAdapterInterfaceIndex,
        kAdapterDhcpEnabled,
        kAdapterDhcpServer,
        kAdapterDnsServers,
        kAdapterGateway,
        kAdapterIndex,
        kAdapterIPAddress,
        kAdapterIPv6Address,
        kAdapterLeaseExpires,
        kAdapterLeaseObtained,
        kAdapterName,
        kAdapterOtherIPAddresses,
        kAdapterPhysicalAddress,
        kAdapterPrimaryWinsServer,
        kAdapterSecondaryWinsServer,
        kAdapterSubnetMask,
        kAdapterType,
        kAdapterWinsEnabled,
        kAdapterZoneIndex,
        kProxyEnabled,
        kDhcpScopeId,
        kDnsEnabled,
        kDnsServer,
        kDomainName,
        kHostAddress,
        kHostAliases,
        kHostName,
        kLocalHost,
        kNodeType,
        kOtherAddresses,
        kOtherDnsServers,
        kPendingRequests,
        kRequestId,
        kRoutingEnabled,
        kServiceAliases,
        kServiceName,
        kServicePort,
        kServiceProtocol,
    };
    enum Method : int32_t {
        kConfig = 2,
        kReleaseDhcp,
        kRenewDhcp,
        kDoEvents,
        kGetMacAddress,
        kReset,
        kResolveAddress,
        kResolveName,
    };
    enum EventId : int32_t { kEventError = 1, kEventRequestComplete };
};

}  // namespace dorvane::components
