/*
 * Provides the plumbing shared by the component wrappers: it creates and destroys the component
 * object, reaches properties and methods through the stored exports, and routes the component's
 * events from the static sink back into the wrapper object.
 */
#include "components/api/component_wrapper.h"

namespace dorvane::components::api {

int32_t callConfig(int32_t (*doMethod)(void*, int32_t, int32_t, intptr_t*, int32_t*), void* object,
                   int32_t method, const char* text, const char** answer) {
    // The request text is placed in the single parameter word, and after doMethod that same word
    // holds the answer.
    intptr_t params[1] = {reinterpret_cast<intptr_t>(text)};
    int32_t lengths[1] = {0};
    const int32_t rc = doMethod(object, method, 1, params, lengths);
    if (answer) {
        const auto* word = reinterpret_cast<const char*>(params[0]);
        // The word still holding the request means the method never answered.
        *answer = word && word != text ? word : "";
    }
    return rc;
}

ComponentWrapper::ComponentWrapper(const ComponentExports& exports) : exports_(exports) {
    // The wrapper passes itself as the user pointer so the sink can find it. An event fired while
    // this base constructor runs reaches ComponentWrapper's own dispatchEvent, which answers 0.
    object_ = exports_.create(&ComponentWrapper::sink, this, "");
}

ComponentWrapper::~ComponentWrapper() {
    // When Create failed, the object is null and there is nothing to destroy.
    if (object_) exports_.destroy(object_);
}

int32_t ComponentWrapper::setInt(int32_t property, intptr_t value) {
    return exports_.set(object_, property, 0, value, 0);
}

int32_t ComponentWrapper::setText(int32_t property, const char* text) {
    return exports_.set(object_, property, 0, reinterpret_cast<intptr_t>(text), 0);
}

intptr_t ComponentWrapper::getInt(int32_t property, int32_t index) {
    return exports_.get(object_, property, index, nullptr);
}

const char* ComponentWrapper::getText(int32_t property, int32_t index) {
    int32_t length = 0;
    const auto* t = reinterpret_cast<const char*>(exports_.get(object_, property, index, &length));
    return t ? t : "";
}

int32_t ComponentWrapper::call(int32_t method) {
    return exports_.doMethod(object_, method, 0, nullptr, nullptr);
}

const char* ComponentWrapper::lastError() {
    const char* t = exports_.getLastError(object_);
    return t ? t : "";
}

int32_t ComponentWrapper::lastErrorCode() { return exports_.getLastErrorCode(object_); }

int32_t ComponentWrapper::interruptFromAnyThread(int32_t delayMs) {
    const int32_t method = anyThreadInterruptMethod();
    // Answers -1 without calling the component when there is no object or the component has no
    // interrupt method.
    if (!object_ || method == 0) return -1;
    intptr_t params[1] = {delayMs};
    int32_t lengths[1] = {0};
    return exports_.doMethod(object_, method, 1, params, lengths);
}

int32_t ComponentWrapper::FireWideEvent(int32_t, int32_t, intptr_t*, int32_t*) { return 0; }

int32_t ComponentWrapper::dispatchEvent(int32_t, int32_t, intptr_t*, int32_t*) { return 0; }

int32_t ComponentWrapper::sink(void* user, int32_t id, int32_t count, intptr_t* params, int32_t* lengths) {
    auto* wrapper = static_cast<ComponentWrapper*>(user);
    // A null user pointer answers 0.
    if (!wrapper) return 0;
    // For example, id 10003 arrives at FireWideEvent as id 3.
    if (id > 10000) return wrapper->FireWideEvent(id - 10000, count, params, lengths);
    return wrapper->dispatchEvent(id, count, params, lengths);
}

}  // namespace dorvane::components::api
