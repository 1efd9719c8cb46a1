#include "collector/listeners/listener_thread_plain.h"

#include "collector/listeners/listener_plain.h"
#include "collector/listeners/listener_thread_loop.h"
#include "common/debug_names.h"
#include "components/api/exports.h"

namespace dorvane::velmora::collector {
namespace {

using Names = logging::DebugNames<"dorvane::velmora::collector">;

const ListenerThreadKind<ListenerPlain> kPlain{
    Names::of<"threadListenerPlain">, "Starting Cleartext listener thread",
    "Network settings changed, restarting Cleartext listener",
    [](const configuration::NetworkSettings& network) { return network.plainEnable; },
    // Every network setting but the cipher list (applied at the TLS listener's next restart) and the two the
    // collector writes itself: the certificate file and password the TLS listener stores when it makes its
    // certificate (this listener's copy may be older than that), so that a change of nothing restarts
    // nothing.
    [](const configuration::NetworkSettings& now, const configuration::NetworkSettings& mine) {
        configuration::NetworkSettings current = now;
        current.supportedCiphers = mine.supportedCiphers;
        current.certificateFile = mine.certificateFile;
        current.certificatePassword = mine.certificatePassword;
        return !(current == mine);
    },
    [] { ::_Quillnet_IPDaemon_StaticInit(nullptr); }, [] { ::_Quillnet_IPDaemon_StaticDestroy(); },
    [](const ListenerThreadContext& context, configuration::ConfigurationVelmoraCollector& config) {
        return std::make_shared<ListenerPlain>(*context.log, *context.queue, config.networkSettings(),
                                               config.securitySettings());
    }};

}  // namespace

unsigned runListenerPlain(void* argument) {
    return runListenerThread(*static_cast<ListenerThreadContext*>(argument), kPlain);
}

}  // namespace dorvane::velmora::collector
