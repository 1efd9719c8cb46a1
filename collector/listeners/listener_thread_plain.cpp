#include "collector/listeners/listener_thread_plain.h"

#include <boost/uuid/uuid.hpp>
#include <memory>

#include "collector/listeners/listener_plain.h"
#include "common/debug_names.h"
#include "common/network_helpers.h"
#include "components/api/exports.h"
#include "configuration/configuration_velmora_collector.h"
#include "platform/win32/clock.h"
#include "platform/win32/sync.h"

namespace dorvane::velmora::collector {
namespace {

using Names = logging::DebugNames<"dorvane::velmora::collector">;

constexpr std::string_view kFunction = Names::of<"threadListenerPlain">;
// How long the thread waits for a health check still reading its listener before it destroys it.
constexpr int64_t kReleaseWaitSeconds = 10;
constexpr uint32_t kReleaseWaitMilliseconds = 10;

// Differs in anything but the cipher list, which the clear-text listener does not use.
bool networkChanged(configuration::NetworkSettings current, const configuration::NetworkSettings& mine) {
    current.supportedCiphers = mine.supportedCiphers;
    return !(current == mine);
}

// The counter goes up on entry and down as the very last step, whatever way the thread ends.
class ThreadCount {
  public:
    explicit ThreadCount(const ListenerThreadContext& context) : context_(context) {
        if (context_.threadStarted) context_.threadStarted();
    }
    ~ThreadCount() {
        if (context_.threadEnded) context_.threadEnded();
    }

  private:
    const ListenerThreadContext& context_;
};

// The published listener may be read by the health check a moment longer; the component must still be
// destroyed here, on the thread that owns its window.
void withdraw(std::shared_ptr<ListenerPlain>& listener, PublishedListener* published,
              logging::LoggingFile& log) {
    if (published) published->clear();
    win32::waitUntil([&listener] { return listener.use_count() == 1; }, win32::time64() + kReleaseWaitSeconds,
                     kReleaseWaitMilliseconds);
    if (listener.use_count() > 1) {
        // Never destroy it elsewhere: leave it to the reader rather than free what it reads.
        log.log(logging::kLogError, kFunction, "Listener still in use by a reader, left to it");
        new std::shared_ptr<ListenerPlain>(std::move(listener));
        return;
    }
    listener.reset();
}

}  // namespace

unsigned runListenerPlain(void* argument) {
    auto& context = *static_cast<ListenerThreadContext*>(argument);
    logging::LoggingFile& log = *context.log;
    ::_Quillnet_IPDaemon_StaticInit(nullptr);
    {
        ThreadCount count(context);
        configuration::ConfigurationVelmoraCollector* config = context.configuration;
        if (!config || !context.queue || !context.control) {
            log.log(logging::kLogError, kFunction,
                    "No configuration or raw-packet queue, listener not started");
            if (context.control) context.control->active = false;
            ::_Quillnet_IPDaemon_StaticDestroy();
            return 0;
        }
        bool first = true;
        const boost::uuids::uuid subscriberId = newRandomUuid();
        auto listener = std::make_shared<ListenerPlain>(log, *context.queue, config->networkSettings(),
                                                        config->securitySettings());
        if (context.published) context.published->publish(listener);
        config->registerSubscriber(subscriberId);
        context.control->stopRequested = false;
        context.control->active = true;
        log.log(logging::kLogInfo, kFunction, "Starting Cleartext listener thread");

        for (;;) {
            const bool pending = first || (config->isChangeReady() && !config->isAcknowledged(subscriberId));
            if (pending) {
                log.log(logging::kLogInfo, kFunction, "Init or update configuration");
                const configuration::NetworkSettings network = config->networkSettings();
                if (!network.plainEnable) {
                    log.log(logging::kLogInfo, kFunction, "Our services are no longer needed");
                    config->acknowledgeChange(subscriberId);
                    listener->stopListening();
                    break;
                }
                const configuration::SecuritySettings security = config->securitySettings();
                const bool restart = first || networkChanged(network, listener->networkSettings());
                const bool securityChanged = !(security == listener->securitySettings());
                if (restart) {
                    log.log(logging::kLogWarning, kFunction,
                            "Network settings changed, restarting Cleartext listener");
                    listener->stopListening();
                    listener->updateSettings(network);
                    if (!listener->startListening()) {
                        log.log(logging::kLogError, kFunction, "Unable to start listener");
                        break;
                    }
                }
                if (first || securityChanged) {
                    log.log(logging::kLogWarning, kFunction, "Security settings changed");
                    listener->updateSecuritySettings(security);
                    listener->processSecuritySettings();
                } else if (!restart) {
                    log.log(logging::kLogInfo, kFunction, "Settings did not change");
                }
                config->acknowledgeChange(subscriberId);
                first = false;
            }
            if (context.control->stopRequested) {
                log.logNumber(logging::kLogInfo, kFunction, "Shutting down",
                              int32_t(win32::GetCurrentThreadId()));
                listener->stopListening();
                break;
            }
            listener->pump();
        }

        // A change not yet acknowledged is the one that ended this thread (the toggle can set the stop flag
        // before this loop sees the change): acknowledge it, or the cycle that expects this thread never
        // ends.
        if (config->isChangeReady() && !config->isAcknowledged(subscriberId))
            config->acknowledgeChange(subscriberId);
        log.log(logging::kLogInfo, kFunction, "Unsubscribe");
        config->unregisterSubscriber(subscriberId);
        withdraw(listener, context.published, log);
        context.control->active = false;
    }
    ::_Quillnet_IPDaemon_StaticDestroy();
    return 0;
}

}  // namespace dorvane::velmora::collector
