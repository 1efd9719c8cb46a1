#pragma once
// Builds the component object of one kind for the Create exports; null when memory runs out. Called with the
// creation lock held.

#include "components/runtime/component_object.h"

namespace dorvane::components::api {

ComponentObject* createComponentObject(ComponentKind kind, ComponentEventSink sink, void* user) noexcept;

}  // namespace dorvane::components::api
