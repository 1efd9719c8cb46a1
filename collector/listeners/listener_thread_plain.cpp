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
    // Its port alone: the certificate and the other TLS settings are not this listener's.
    [](const configuration::NetworkSettings& current, const configuration::NetworkSettings& mine) {
        return current.plainPort != mine.plainPort;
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
