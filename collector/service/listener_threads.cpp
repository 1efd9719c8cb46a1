#include "collector/service/listener_threads.h"

#include "collector/listeners/listener_control.h"
#include "collector/listeners/listener_thread_plain.h"
#include "collector/listeners/published_listener.h"
#include "collector/service/collector_runtime.h"
#include "collector/service/global_objects.h"
#include "common/daemon_wrapper_base.h"
#include "common/debug_names.h"
#include "configuration/configuration_velmora_collector.h"
#include "platform/win32/clock.h"

namespace dorvane::velmora::collector {
namespace {

using Names = logging::DebugNames<"dorvane::velmora::collector">;

constexpr uint32_t kPollMilliseconds = 100;

using configuration::ConfigurationVelmoraCollector;
using configuration::NetworkSettings;

struct ListenerKind {
    std::string_view function;
    bool (*enabled)(const NetworkSettings&);
    uint16_t (*port)(const NetworkSettings&);
};

const ListenerKind kSsl{Names::of<"threadListenerSsl">,
                        [](const NetworkSettings& n) { return n.secureEnable; },
                        [](const NetworkSettings& n) { return n.securePort; }};

// Keeps the listener-thread contract (listener_threads.h) without a listener.
unsigned runStandInListener(const ListenerKind& kind, const ListenerThreadArgument& argument) {
    daemon::DaemonWrapperBase* frame = daemon::DaemonWrapperBase::controlInstance();
    if (frame != nullptr) frame->incrementBusyCount();

    ListenerControl& control = *argument.control;
    ConfigurationVelmoraCollector* configuration =
        argument.runtime != nullptr ? argument.runtime->configuration.get() : nullptr;
    boost::uuids::uuid subscriber{};
    if (configuration != nullptr) subscriber = configuration->registerNewSubscriber();
    control.stopRequested = false;
    control.active = true;
    globalDebugLog.logNumber(
        logging::kLogWarning, kind.function, "Stand-in listener started, no port opened",
        kind.port(configuration != nullptr ? configuration->networkSettings() : NetworkSettings()));

    while (!control.stopRequested) {
        if (configuration != nullptr && configuration->isChangeReady() &&
            !configuration->isAcknowledged(subscriber)) {
            const bool enabled = kind.enabled(configuration->networkSettings());
            configuration->acknowledgeChange(subscriber);
            if (!enabled) {
                globalDebugLog.log(logging::kLogInfo, kind.function,
                                   "Listener disabled by the configuration");
                break;
            }
        }
        win32::Sleep(kPollMilliseconds);
    }

    if (configuration != nullptr) {
        // A change this thread has not acknowledged yet is the one that stopped it (the toggle was quicker
        // than this poll): acknowledge it, or a cycle that expects this thread would never complete.
        if (configuration->isChangeReady() && !configuration->isAcknowledged(subscriber)) {
            configuration->acknowledgeChange(subscriber);
        }
        configuration->unregisterSubscriber(subscriber);
    }
    globalDebugLog.log(logging::kLogInfo, kind.function, "Stand-in listener stopped");
    control.active = false;
    if (frame != nullptr) frame->decrementBusyCount();
    return 0;
}

}  // namespace

unsigned threadListenerPlain(void* raw) {
    // The context lives on this thread's stack for the whole run of the listener.
    const auto& argument = *static_cast<ListenerThreadArgument*>(raw);
    daemon::DaemonWrapperBase* frame = daemon::DaemonWrapperBase::controlInstance();
    ListenerThreadContext context;
    context.control = argument.control;
    if (argument.runtime != nullptr) {
        context.queue = argument.runtime->queue.get();
        context.configuration = argument.runtime->configuration.get();
    }
    context.log = &globalDebugLog;
    context.published = &publishedPlainListener();  // the health check reads the connections from here
    context.threadStarted = [frame] {
        if (frame != nullptr) frame->incrementBusyCount();
    };
    context.threadEnded = [frame] {
        if (frame != nullptr) frame->decrementBusyCount();
    };
    return runListenerPlain(&context);
}

unsigned threadListenerSsl(void* argument) {
    return runStandInListener(kSsl, *static_cast<ListenerThreadArgument*>(argument));
}

}  // namespace dorvane::velmora::collector
