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
    // Its port, its certificate and what a certificate it makes is made with; not the cipher list, which is
    // applied at the next restart, nor the clear-text listener's settings.
    [](const configuration::NetworkSettings& current, const configuration::NetworkSettings& mine) {
        return current.securePort != mine.securePort || current.certificateFile != mine.certificateFile ||
               current.certificatePassword != mine.certificatePassword ||
               current.signatureAlgorithm != mine.signatureAlgorithm || current.keyBits != mine.keyBits ||
               current.validityDays != mine.validityDays;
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
