#pragma once
// The program-side wrapper of the MX component. The collector's mail-exchanger cache derives from it and
// overrides FireResponse; each event operation receives its parameters as a record. The defaults return 0.
// Thin helpers drive the component through its exports (property, method and event numbers from
// mx_numbers.h). Another thread may end a query through interruptFromAnyThread (component_wrapper.h).

#include <cstdint>

#include "components/api/component_wrapper.h"
#include "components/net/mx_numbers.h"

namespace dorvane::components::api {

struct MXErrorEventParams {
    int32_t ErrorCode;
    const char* Description;
    int32_t reserved;
};
struct MXResponseEventParams {
    int32_t RequestId;
    const char* Domain;
    const char* MailServer;
    int32_t Preference;
    int32_t TimeToLive;
    int32_t StatusCode;
    const char* Description;
    int32_t Authoritative;  // 4 when the answer was authoritative, else 0
    int32_t reserved;
};

class MX : public ComponentWrapper, public MXNumbers {
  public:
    MX();
    virtual int32_t FireError(MXErrorEventParams*) { return 0; }
    virtual int32_t FireResponse(MXResponseEventParams*) { return 0; }

    // Properties and the last error: ComponentWrapper.
    int32_t config(const char* text, const char** answer = nullptr);
    int32_t resolve(const char* address);
    int32_t doEvents();
    int32_t interrupt();

  protected:
    int32_t anyThreadInterruptMethod() const override { return kInterruptFromAnyThread; }
    int32_t dispatchEvent(int32_t id, int32_t count, intptr_t* params, int32_t* lengths) override;
};

}  // namespace dorvane::components::api
