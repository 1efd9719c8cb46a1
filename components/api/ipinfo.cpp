/*
 * Wires the IPInfo library's exported entry points into ComponentWrapper. It turns the event words
 * the library raises into typed records for the host's Fire handlers, and it calls methods that
 * take one text and answer one text.
 */
#include "components/api/ipinfo.h"

namespace dorvane::components::api {
namespace {

constexpr ComponentExports kIPInfoExports = {
    &_Quillnet_IPInfo_Create,       &_Quillnet_IPInfo_Destroy,
    &_Quillnet_IPInfo_Get,          &_Quillnet_IPInfo_Set,
    &_Quillnet_IPInfo_Do,           &_Quillnet_IPInfo_CheckIndex,
    &_Quillnet_IPInfo_GetLastError, &_Quillnet_IPInfo_GetLastErrorCode,
    &_Quillnet_IPInfo_StaticInit,   &_Quillnet_IPInfo_StaticDestroy};

}  // namespace

IPInfo::IPInfo() : ComponentWrapper(kIPInfoExports) {}

// EventWords reads slot n of the parallel word and length arrays as a number or a text. The
// trailing 0 fills each record's reserved field. Any other event id is ignored and answers 0.
int32_t IPInfo::dispatchEvent(int32_t id, int32_t count, intptr_t* params, int32_t* lengths) {
    const EventWords w{count, params, lengths};
    if (id == kEventError) {
        IPInfoErrorEventParams e{w.number(0), w.text(1), 0};
        return FireError(&e);
    }
    if (id == kEventRequestComplete) {
        IPInfoRequestCompleteEventParams e{w.number(0), w.number(1), w.text(2), 0};
        return FireRequestComplete(&e);
    }
    return 0;
}

int32_t IPInfo::config(const char* text, const char** answer) { return configMethod(kConfig, text, answer); }

// The one parameter slot carries the text in and the method's answer back out. A null answer word
// gives "", so callers never receive a null pointer.
int32_t IPInfo::callWithText(int32_t method, const char* text, const char** answer) {
    intptr_t params[1] = {reinterpret_cast<intptr_t>(text)};
    int32_t lengths[1] = {0};
    const int32_t rc = exports().doMethod(object(), method, 1, params, lengths);
    if (answer) *answer = params[0] ? reinterpret_cast<const char*>(params[0]) : "";
    return rc;
}

}  // namespace dorvane::components::api
