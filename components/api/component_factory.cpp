#include "components/api/component_factory.h"

namespace dorvane::components::api {

ComponentObject* createComponentObject(ComponentKind kind, ComponentEventSink sink, void* user) noexcept {
    (void)sink;
    (void)user;
    switch (kind) {
        case ComponentKind::CertMgr:
        case ComponentKind::HTMLMailerS:
        case ComponentKind::IPDaemonS:
        case ComponentKind::IPDaemon:
        case ComponentKind::IPInfo:
        case ComponentKind::MX:
            break;
    }
    return nullptr;
}

}  // namespace dorvane::components::api
