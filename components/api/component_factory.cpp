#include "components/api/component_factory.h"

#include "components/net/ipdaemon_component.h"
#include "components/net/mx_component.h"

namespace dorvane::components::api {

ComponentObject* createComponentObject(ComponentKind kind, ComponentEventSink sink, void* user) noexcept {
    switch (kind) {
        case ComponentKind::IPDaemon:
            return createIPDaemonObject(false, sink, user);
        case ComponentKind::IPDaemonS:
            return createIPDaemonObject(true, sink, user);
        case ComponentKind::MX:
            return createMXObject(sink, user);
        case ComponentKind::CertMgr:
        case ComponentKind::HTMLMailerS:
        case ComponentKind::IPInfo:
            break;
    }
    return nullptr;
}

}  // namespace dorvane::components::api
