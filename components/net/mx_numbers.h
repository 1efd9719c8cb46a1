#pragma once
// The MX component's property, method and event numbers: the contract of its exported interface, named once
// for the component object and the program-side wrapper.

#include <cstdint>

namespace dorvane::components {

struct MXNumbers {
    enum Property : int32_t {
        kDNSPort = 1,
        kDNSServer,
        kIdle,
        kLocalHost,
        kPreferredServer,
        kRequestId,
        kStatus,
        kTimeout,
    };
    // kInterruptFromAnyThread: the one method another thread may call, Interrupt's counterpart for a host's
    // stop (parameter: the delay in milliseconds, negative to withdraw; socket_base.h says what it ends).
    enum Method : int32_t { kConfig = 2, kDoEvents, kInterrupt, kResolve, kInterruptFromAnyThread };
    enum EventId : int32_t { kEventError = 1, kEventResponse };
};

}  // namespace dorvane::components
