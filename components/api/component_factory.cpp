/*
 * Maps a ComponentKind to the creation function of that component, passing the event sink and the
 * user pointer through unchanged. Six kinds are handled. A kind not listed in the switch, such as
 * a value cast from an unlisted number, reaches the end and gives null, the same answer a caller
 * sees when memory runs out.
 */
#include "components/api/component_factory.h"

#include "components/mail/html_mailer_component.h"
#include "components/net/ipdaemon_component.h"
#include "components/net/ipinfo_component.h"
#include "components/net/mx_component.h"
#include "components/security/cert_mgr_component.h"
#include "components/security/ipdaemons_component.h"

namespace dorvane::components::api {

ComponentObject* createComponentObject(ComponentKind kind, ComponentEventSink sink, void* user) noexcept {
    switch (kind) {
        case ComponentKind::IPDaemon:
            return createIPDaemonObject(sink, user);
        case ComponentKind::IPDaemonS:
            return createIPDaemonSObject(sink, user);
        case ComponentKind::MX:
            return createMXObject(sink, user);
        case ComponentKind::IPInfo:
            return createIPInfoObject(sink, user);
        case ComponentKind::CertMgr:
            return createCertMgrObject(sink, user);
        case ComponentKind::HTMLMailerS:
            return createHTMLMailerSObject(sink, user);
    }
    return nullptr;
}

}  // namespace dorvane::components::api
