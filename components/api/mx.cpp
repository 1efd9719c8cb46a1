/*
 * Wires the MX library's exported entry points into ComponentWrapper and turns its raw event words
 * into typed error and response records for the overriding host. The record-building helpers pass
 * a resolve address or call a parameterless method by number.
 */
#include "components/api/mx.h"

namespace dorvane::components::api {
namespace {

constexpr ComponentExports kMxExports = {&_Quillnet_MX_Create,       &_Quillnet_MX_Destroy,
                                         &_Quillnet_MX_Get,          &_Quillnet_MX_Set,
                                         &_Quillnet_MX_Do,           &_Quillnet_MX_CheckIndex,
                                         &_Quillnet_MX_GetLastError, &_Quillnet_MX_GetLastErrorCode,
                                         &_Quillnet_MX_StaticInit,   &_Quillnet_MX_StaticDestroy};

}  // namespace

MX::MX() : ComponentWrapper(kMxExports) {}

// A response fills eight slots in record order: id, domain, server, preference, time to live,
// status, description and the authoritative flag. The trailing 0 is the reserved field, and
// unknown ids answer 0.
int32_t MX::dispatchEvent(int32_t id, int32_t count, intptr_t* params, int32_t* lengths) {
    const EventWords w{count, params, lengths};
    if (id == kEventError) {
        MXErrorEventParams e{w.number(0), w.text(1), 0};
        return FireError(&e);
    }
    if (id == kEventResponse) {
        MXResponseEventParams e{w.number(0), w.text(1),   w.text(2), w.number(3), w.number(4), w.number(5),
                                w.text(6),   w.number(7), 0};
        return FireResponse(&e);
    }
    return 0;
}

int32_t MX::config(const char* text, const char** answer) { return configMethod(kConfig, text, answer); }

// The address travels as the only parameter, and nothing is read back. Results come later through
// the response events.
int32_t MX::resolve(const char* address) {
    intptr_t params[1] = {reinterpret_cast<intptr_t>(address)};
    int32_t lengths[1] = {0};
    return exports().doMethod(object(), kResolve, 1, params, lengths);
}

int32_t MX::doEvents() { return call(kDoEvents); }

int32_t MX::interrupt() { return call(kInterrupt); }

}  // namespace dorvane::components::api
