// The IPInfo component object: property, method and event tables over IPInfoCore.
#include <new>

#include "components/net/ipinfo_component.h"
#include "components/net/ipinfo_numbers.h"
#include "components/runtime/result_codes.h"

namespace dorvane::components {

namespace {

// Gives ComponentObject the IPInfo kind, the plain edition, the first method number and the last
// property number.
constexpr ComponentDescriptor kIPInfoDescriptor = {ComponentKind::IPInfo, kPlainEditionVersion,
                                                   IPInfoNumbers::kConfig, IPInfoNumbers::kServiceProtocol};

// Inherits the number enums privately so the switch labels can use bare names. Every operation is
// carried out by core_.
class IPInfoObject final : public ComponentObject, private IPInfoNumbers {
  public:
    IPInfoObject(ComponentEventSink sink, void* user) noexcept
        : ComponentObject(kIPInfoDescriptor, &core_, sink, user) {
        // Binds the core to the IPInfo module, whose function slots the DNS listing and the IPv6
        // look-ups call through.
        core_.setModule(&module(ComponentKind::IPInfo));
    }

    // If attach fails, its code is returned before the core is touched. Otherwise the core starts
    // on adapter 0 with no error, no pending requests and empty service fields.
    int32_t initialise() noexcept {
        if (const int32_t rc = attach(); rc != kOk) return rc;
        core_.initialise();
        core_.selectAdapter(0);
        core_.clearError();
        core_.cancelRequestsFrom(0);
        core_.setServiceName("");
        core_.setServiceProtocol("");
        // A port of 0 is stored without starting a service look-up.
        core_.setServicePort(0);
        return kOk;
    }

  protected:
    // The index argument is unused. Text values are pointers into the core's fields, and any id
    // without a case returns kUnknownId.
    int32_t getProperty(int32_t id, int32_t, PropertyValue& out) noexcept override {
        const auto text = [&out](const char* t) {
            out.kind = PropertyValue::Kind::Text;
            out.data = t;
            return 0;
        };
        // Only the text form sets out.kind. The numeric form writes the number alone, and flags
        // are given as 1 or 0.
        const auto number = [&out](intptr_t n) {
            out.number = n;
            return 0;
        };
        const AdapterFields& a = core_.adapter();
        switch (id) {
            case kAdapterCount:
                return number(core_.adapterCount());
            case kAdapterDescription:
                return text(a.description.data());
            case kAdapterInterfaceIndex:
                return number(a.interfaceIndex);
            case kAdapterDhcpEnabled:
                return number(a.dhcpEnabled ? 1 : 0);
            case kAdapterDhcpServer:
                return text(a.dhcpServer.data());
            case kAdapterDnsServers:
                return text(a.dnsServers.data());
            case kAdapterGateway:
                return text(a.gateway.data());
            case kAdapterIndex:
                return number(core_.adapterIndex());
            case kAdapterIPAddress:
                return text(a.ipAddress.data());
            case kAdapterIPv6Address:
                return text(a.ipv6Address.data());
            case kAdapterLeaseExpires:
                return text(a.leaseExpires.data());
            case kAdapterLeaseObtained:
                return text(a.leaseObtained.data());
            case kAdapterName:
                return text(a.name.data());
            case kAdapterOtherIPAddresses:
                return text(a.otherIpAddresses.data());
            case kAdapterPhysicalAddress:
                return text(a.physicalAddress.data());
            case kAdapterPrimaryWinsServer:
                return text(a.primaryWins.data());
            case kAdapterSecondaryWinsServer:
                return text(a.secondaryWins.data());
            case kAdapterSubnetMask:
                return text(a.subnetMask.data());
            case kAdapterType:
                return text(a.type.data());
            case kAdapterWinsEnabled:
                return number(a.winsEnabled ? 1 : 0);
            case kAdapterZoneIndex:
                return number(a.zoneIndex);
            case kProxyEnabled:
                return number(core_.proxyEnabled());
            case kDhcpScopeId:
                return text(core_.dhcpScopeId());
            case kDnsEnabled:
                return number(core_.dnsEnabled());
            case kDnsServer:
                return text(core_.dnsServer());
            case kDomainName:
                return text(core_.domainName());
            case kHostAddress:
                return text(core_.hostAddress());
            case kHostAliases:
                return text(core_.hostAliases());
            case kHostName:
                return text(core_.hostName());
            case kLocalHost:
                return text(core_.localHostName());
            case kNodeType:
                return text(core_.nodeType());
            case kOtherAddresses:
                return text(core_.otherAddresses());
            case kOtherDnsServers:
                return text(core_.otherDnsServers());
            case kPendingRequests:
                return number(core_.pendingRequests());
            case kRequestId:
                return number(core_.requestId());
            case kRoutingEnabled:
                return number(core_.routingEnabled());
            case kServiceAliases:
                return text(core_.serviceAliases());
            case kServiceName:
                return text(core_.serviceName());
            case kServicePort:
                return number(core_.servicePort());
            case kServiceProtocol:
                return text(core_.serviceProtocol());
        }
        return kUnknownId;
    }

    // value is read as an integer for the adapter index, pending count and port, and as a text
    // pointer for the others. Ids without a case, read-only ones included, return kUnknownId.
    int32_t setProperty(int32_t id, int32_t, intptr_t value, int32_t) noexcept override {
        const auto* data = reinterpret_cast<const char*>(value);
        switch (id) {
            case kAdapterIndex:
                core_.clearError();
                return core_.selectAdapter(int32_t(value));
            case kHostAddress:
                return core_.setHostAddress(data);
            case kHostName:
                return core_.setHostName(data);
            // Writing n cancels every pending request after the first n.
            case kPendingRequests:
                core_.clearError();
                core_.cancelRequestsFrom(int32_t(value));
                return 0;
            case kServiceName:
                return core_.setServiceName(data);
            case kServicePort:
                return core_.setServicePort(int32_t(value));
            case kServiceProtocol:
                core_.clearError();
                return core_.setServiceProtocol(data ? data : "");
        }
        return kUnknownId;
    }

    // Only the three methods that take a text argument report the shape {1u, 0}. All others get
    // the default.
    MethodShape methodShape(int32_t id) const noexcept override {
        if (id == kGetMacAddress || id == kResolveAddress || id == kResolveName) return {1u, 0};
        return {};
    }

    int32_t callMethod(int32_t id, int32_t count, intptr_t* params, int32_t*) noexcept override {
        // The argument is the first parameter read as text, or empty when there is none or it is
        // null. The error is cleared before every method, and ids without a case, kConfig among
        // them, return 0.
        const char* argument = count > 0 && params[0] ? reinterpret_cast<const char*>(params[0]) : "";
        core_.clearError();
        switch (id) {
            case kReleaseDhcp:
                return core_.releaseDhcp();
            case kRenewDhcp:
                return core_.renewDhcp();
            case kDoEvents:
                core_.doEvents();
                return 0;
            case kGetMacAddress: {
                const int32_t rc = core_.getMacAddress(argument);
                // The result text replaces the argument, written back into params[0] as a pointer.
                if (count > 0) params[0] = intptr_t(core_.macAddress());
                return rc;
            }
            case kReset:
                return core_.reset();
            case kResolveAddress: {
                const int32_t rc = core_.setHostAddress(argument);
                // Read right after the call. On the asynchronous path the reply has not arrived
                // yet, so this is the name the setter just emptied. The blocking and IPv6 paths
                // have already filled it.
                if (count > 0) params[0] = intptr_t(core_.hostName());
                return rc;
            }
            case kResolveName: {
                const int32_t rc = core_.setHostName(argument);
                if (count > 0) params[0] = intptr_t(core_.hostAddress());
                return rc;
            }
        }
        return 0;
    }

  private:
    IPInfoCore core_;
};

}  // namespace

ComponentObject* createIPInfoObject(ComponentEventSink sink, void* user) noexcept {
    return createInitialised<IPInfoObject>(sink, user);
}

}  // namespace dorvane::components
