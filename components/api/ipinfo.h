#pragma once
// The program-side wrapper of the IPInfo component. A host derives from it and overrides FireError and
// FireRequestComplete; each event operation receives its parameters as a record. The defaults return 0.
// Thin helpers drive the component through its exports (property and method numbers from ipinfo_numbers.h).

#include <cstdint>

#include "components/api/component_wrapper.h"
#include "components/net/ipinfo_numbers.h"

namespace dorvane::components::api {

struct IPInfoErrorEventParams {
    int32_t ErrorCode;
    const char* Description;
    int32_t reserved;
};
struct IPInfoRequestCompleteEventParams {
    int32_t RequestId;
    int32_t StatusCode;
    const char* Description;
    int32_t reserved;
};

class IPInfo : public ComponentWrapper, public IPInfoNumbers {
  public:
    IPInfo();
    virtual int32_t FireError(IPInfoErrorEventParams*) { return 0; }
    virtual int32_t FireRequestComplete(IPInfoRequestCompleteEventParams*) { return 0; }

    // Properties and the last error: ComponentWrapper.
    int32_t config(const char* text, const char** answer = nullptr);
    // A method without parameters (ReleaseDhcp, RenewDhcp, DoEvents, Reset).
    using ComponentWrapper::call;
    // A method with one text that answers a text (GetMacAddress, ResolveAddress, ResolveName).
    int32_t callWithText(int32_t method, const char* text, const char** answer = nullptr);

  protected:
    int32_t dispatchEvent(int32_t id, int32_t count, intptr_t* params, int32_t* lengths) override;
};

}  // namespace dorvane::components::api
