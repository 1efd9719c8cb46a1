#include "collector/listeners/listener_thread_ssl.h"

#include "collector/listeners/listener_ssl.h"
#include "collector/listeners/listener_thread_loop.h"
#include "common/debug_names.h"
#include "components/api/exports.h"

namespace dorvane::velmora::collector {
namespace {

using Names = logging::DebugNames<"dorvane::velmora::collector">;

const ListenerThreadKind<ListenerSsl> kSsl{
    Names::of<"threadListenerSsl">, "Starting SSL listener thread",
    "Network settings changed, restarting SSL listener",
    [](const configuration::NetworkSettings& network) { return network.secureEnable; },
    // Every network setting but the cipher list (applied at the next restart). The certificate file and
    // password it stores itself are in its own copy too, so they restart nothing.
    [](const configuration::NetworkSettings& now, const configuration::NetworkSettings& mine) {
        configuration::NetworkSettings current = now;
        current.supportedCiphers = mine.supportedCiphers;
        return !(current == mine);
    },
    [] {
        ::_QuillnetSSL_CertMgr_StaticInit(nullptr);
        ::_QuillnetSSL_IPDaemonS_StaticInit(nullptr);
    },
    [] {
        ::_QuillnetSSL_IPDaemonS_StaticDestroy();
        ::_QuillnetSSL_CertMgr_StaticDestroy();
    },
    [](const ListenerThreadContext& context, configuration::ConfigurationVelmoraCollector& config) {
        return std::make_shared<ListenerSsl>(*context.log, *context.queue, config.networkSettings(),
                                             config.securitySettings(), &config);
    }};

}  // namespace

unsigned runListenerSsl(void* argument) {
    return runListenerThread(*static_cast<ListenerThreadContext*>(argument), kSsl);
}

}  // namespace dorvane::velmora::collector
