// The sixty exports: each forwards to the component frame; the frame's operations never throw, and the
// creation path guards its allocations, so nothing is thrown across the C boundary.
#include "components/api/exports.h"

#include <mutex>
#include <new>

#include "components/api/component_factory.h"
#include "components/runtime/component_object.h"
#include "components/runtime/module.h"
#include "components/runtime/result_codes.h"

namespace dorvane::components::api {
namespace {

// Each handle an export receives is the pointer that create returned, and this cast depends on
// that; the handle carries no mark of its component kind.
ComponentObject* asObject(void* object) { return static_cast<ComponentObject*>(object); }

// Creation runs under the shared recursive creation lock, which serializes concurrent Create calls
// and still lets the same thread take the lock again. The catch turns any exception from taking
// the lock or from allocating into a null handle, which is the only failure signal Create has.
void* create(ComponentKind kind, QuillnetEventSink sink, void* user) noexcept {
    try {
        std::lock_guard<std::recursive_mutex> guard(componentCreationLock());
        return createComponentObject(kind, sink, user);
    } catch (...) {
        return nullptr;
    }
}

// Deleting a null pointer does nothing, so Destroy(null) also answers 0; the answer is 0 in every
// case.
int32_t destroy(void* object) noexcept {
    delete asObject(object);
    return 0;
}

// For a null object, `length` is left as the caller set it and the answer is 0.
intptr_t get(void* object, int32_t property, int32_t index, int32_t* length) noexcept {
    return object ? asObject(object)->get(property, index, length) : 0;
}

// For a null object, Set, Do, CheckIndex and GetLastErrorCode all answer the same code,
// kOutOfMemory.
int32_t set(void* object, int32_t property, int32_t index, intptr_t value, int32_t length) noexcept {
    return object ? asObject(object)->set(property, index, value, length) : kOutOfMemory;
}

int32_t doMethod(void* object, int32_t method, int32_t count, intptr_t* params, int32_t* lengths) noexcept {
    return object ? asObject(object)->doMethod(method, count, params, lengths) : kOutOfMemory;
}

int32_t checkIndex(void* object, int32_t property, int32_t index) noexcept {
    return object ? asObject(object)->checkIndex(property, index) : kOutOfMemory;
}

// Callers of this null answer map it to "" themselves, as IPDaemonBase::lastError does.
const char* lastError(void* object) noexcept { return object ? asObject(object)->lastError() : nullptr; }

int32_t lastErrorCode(void* object) noexcept {
    return object ? asObject(object)->lastErrorCode() : kOutOfMemory;
}

}  // namespace
}  // namespace dorvane::components::api

// For one prefix, expands to the ten extern "C" functions with default visibility, under the names
// exports.h declares. Create ignores its third, reserved parameter. StaticInit and StaticDestroy
// act on the module of the component kind, not on an object, so every object of that kind shares
// what they start and stop.
#define QUILLNET_DEFINE_COMPONENT(PREFIX, KIND)                                                            \
    extern "C" __attribute__((visibility("default"))) void* PREFIX##_Create(QuillnetEventSink sink,        \
                                                                            void* user, const char*) {     \
        return dorvane::components::api::create(dorvane::components::ComponentKind::KIND, sink, user);     \
    }                                                                                                      \
    extern "C" __attribute__((visibility("default"))) int32_t PREFIX##_Destroy(void* object) {             \
        return dorvane::components::api::destroy(object);                                                  \
    }                                                                                                      \
    extern "C" __attribute__((visibility("default")))                                                      \
    intptr_t PREFIX##_Get(void* object, int32_t property, int32_t index, int32_t* length) {                \
        return dorvane::components::api::get(object, property, index, length);                             \
    }                                                                                                      \
    extern "C" __attribute__((visibility("default")))                                                      \
    int32_t PREFIX##_Set(void* object, int32_t property, int32_t index, intptr_t value, int32_t length) {  \
        return dorvane::components::api::set(object, property, index, value, length);                      \
    }                                                                                                      \
    extern "C" __attribute__((visibility("default")))                                                      \
    int32_t PREFIX##_Do(void* object, int32_t method, int32_t count, intptr_t* params, int32_t* lengths) { \
        return dorvane::components::api::doMethod(object, method, count, params, lengths);                 \
    }                                                                                                      \
    extern "C" __attribute__((visibility("default")))                                                      \
    int32_t PREFIX##_CheckIndex(void* object, int32_t property, int32_t index) {                           \
        return dorvane::components::api::checkIndex(object, property, index);                              \
    }                                                                                                      \
    extern "C" __attribute__((visibility("default"))) const char* PREFIX##_GetLastError(void* object) {    \
        return dorvane::components::api::lastError(object);                                                \
    }                                                                                                      \
    extern "C" __attribute__((visibility("default"))) int32_t PREFIX##_GetLastErrorCode(void* object) {    \
        return dorvane::components::api::lastErrorCode(object);                                            \
    }                                                                                                      \
    extern "C" __attribute__((visibility("default"))) int32_t PREFIX##_StaticInit(void* instance) {        \
        return dorvane::components::staticInit(                                                            \
            dorvane::components::module(dorvane::components::ComponentKind::KIND), instance);              \
    }                                                                                                      \
    extern "C" __attribute__((visibility("default"))) int32_t PREFIX##_StaticDestroy(void) {               \
        return dorvane::components::staticDestroy(                                                         \
            dorvane::components::module(dorvane::components::ComponentKind::KIND));                        \
    }

// Six expansions of ten functions each make the 60 symbols that kExportCount counts in
// export_table.h.
QUILLNET_DEFINE_COMPONENT(_QuillnetSSL_CertMgr, CertMgr)
QUILLNET_DEFINE_COMPONENT(_QuillnetSSL_HTMLMailerS, HTMLMailerS)
QUILLNET_DEFINE_COMPONENT(_QuillnetSSL_IPDaemonS, IPDaemonS)
QUILLNET_DEFINE_COMPONENT(_Quillnet_IPDaemon, IPDaemon)
QUILLNET_DEFINE_COMPONENT(_Quillnet_IPInfo, IPInfo)
QUILLNET_DEFINE_COMPONENT(_Quillnet_MX, MX)
