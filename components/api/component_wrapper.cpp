#include "components/api/component_wrapper.h"

namespace dorvane::components::api {

ComponentWrapper::ComponentWrapper(const ComponentExports& exports) : exports_(exports) {
    object_ = exports_.create(&ComponentWrapper::sink, this, "");
}

ComponentWrapper::~ComponentWrapper() {
    if (object_) exports_.destroy(object_);
}

int32_t ComponentWrapper::FireWideEvent(int32_t, int32_t, intptr_t*, int32_t*) { return 0; }

int32_t ComponentWrapper::dispatchEvent(int32_t, int32_t, intptr_t*, int32_t*) { return 0; }

int32_t ComponentWrapper::sink(void* user, int32_t id, int32_t count, intptr_t* params, int32_t* lengths) {
    auto* wrapper = static_cast<ComponentWrapper*>(user);
    if (!wrapper) return 0;
    if (id > 10000) return wrapper->FireWideEvent(id - 10000, count, params, lengths);
    return wrapper->dispatchEvent(id, count, params, lengths);
}

}  // namespace dorvane::components::api
