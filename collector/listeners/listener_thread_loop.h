#pragma once
// The loop both listener threads run (clear-text and TLS), with what differs between them as parameters:
// the method name and messages of the debug log, the enable switch, the component modules the thread starts
// and stops, and how the listener is built.
//
// The thread builds its listener from the configuration's current settings, publishes it for the health
// check, then loops: on its first pass and after every configuration change that it has not yet
// acknowledged it applies the change (enable switch off: stop and end; a network setting this listener uses
// changed, as its kind says: restart listening on the new settings; security settings changed: re-apply them)
// and acknowledges. The first pass is a restart like any other: stop (event 114), then start (event 112).
// The listener's copy of the network settings is the configuration's after every change, restart or not, so
// that what another listener stored there (the TLS listener's certificate) reaches it without restarting it.
// A start that fails only because the port is taken is tried again every 10 s (listenAgain) instead of
// ending the thread; any other failed start ends it, and the toggle's pass for that same change then starts
// no other thread (listener_control.h). The thread ends when its stop flag is set; otherwise it runs one pump
// of the listener, in which the listener's events run. On the way out it unsubscribes, withdraws and destroys
// the listener and clears its active flag; the thread counter is raised first and lowered as the very last
// step, after the listener is gone; the modules are stopped after that.
//
// Listener is a ListenerBase with startListening, stopListening and pump (ListenerPlain, ListenerSsl).

#include <boost/uuid/uuid.hpp>
#include <memory>
#include <string_view>

#include "collector/listeners/listener_thread_plain.h"
#include "common/network_helpers.h"
#include "configuration/configuration_velmora_collector.h"
#include "platform/win32/clock.h"
#include "platform/win32/sync.h"

namespace dorvane::velmora::collector {

template <class Listener>
struct ListenerThreadKind {
    std::string_view function;        // "dorvane::velmora::collector::threadListener…"
    std::string_view startMessage;    // "Starting … listener thread"
    std::string_view restartMessage;  // "Network settings changed, restarting … listener"
    bool (*enabled)(const configuration::NetworkSettings&);
    // Whether `current` differs from the listener's copy `mine` in a setting that takes a restart to apply.
    bool (*restartNeeded)(const configuration::NetworkSettings& current,
                          const configuration::NetworkSettings& mine);
    void (*modulesInit)();
    void (*modulesDestroy)();
    std::shared_ptr<Listener> (*make)(const ListenerThreadContext&,
                                      configuration::ConfigurationVelmoraCollector&);
};

namespace detail {

// A listener whose port is taken tries it again at this interval, until it listens or the thread ends.
inline constexpr uint64_t kListenRetryMillis = 10000;

// How long the thread waits for a health check still reading its listener before it destroys it.
inline constexpr int64_t kReleaseWaitSeconds = 10;
inline constexpr uint32_t kReleaseWaitMilliseconds = 10;

// The counter goes up on entry and down as the very last step, whatever way the thread ends.
class ThreadCount {
  public:
    explicit ThreadCount(const ListenerThreadContext& context) : context_(context) {
        if (context_.threadStarted) context_.threadStarted();
    }
    ~ThreadCount() {
        if (context_.threadEnded) context_.threadEnded();
    }
    ThreadCount(const ThreadCount&) = delete;

  private:
    const ListenerThreadContext& context_;
};

// The published listener may be read by the health check a moment longer; the component must still be
// destroyed here, on the thread that owns its window.
template <class Listener>
void withdraw(std::shared_ptr<Listener>& listener, PublishedListener* published, logging::LoggingFile& log,
              std::string_view function) {
    if (published) published->clear();
    win32::waitUntil([&listener] { return listener.use_count() == 1; }, win32::time64() + kReleaseWaitSeconds,
                     kReleaseWaitMilliseconds);
    if (listener.use_count() > 1) {
        // Never destroy it elsewhere: leave it to the reader rather than free what it reads.
        log.log(logging::kLogError, function, "Listener still in use by a reader, left to it");
        new std::shared_ptr<Listener>(std::move(listener));
        return;
    }
    listener.reset();
}

}  // namespace detail

template <class Listener>
unsigned runListenerThread(const ListenerThreadContext& context, const ListenerThreadKind<Listener>& kind) {
    logging::LoggingFile& log = *context.log;
    const std::string_view function = kind.function;
    kind.modulesInit();
    {
        detail::ThreadCount count(context);
        configuration::ConfigurationVelmoraCollector* config = context.configuration;
        if (!config || !context.queue || !context.control) {
            log.log(logging::kLogError, function,
                    "No configuration or raw-packet queue, listener not started");
            if (context.control) context.control->active = false;
            kind.modulesDestroy();
            return 0;
        }
        bool first = true;
        uint64_t retryAt = 0;  // tick count of the next try of a port that was taken; 0: none due
        // The toggle pass that started this thread, and the changes applied since (listener_control.h).
        const uint64_t startPass = context.control->togglePasses.load();
        uint64_t changesApplied = 0;
        const boost::uuids::uuid subscriberId = newRandomUuid();
        std::shared_ptr<Listener> listener = kind.make(context, *config);
        if (context.published) context.published->publish(listener);
        config->registerSubscriber(subscriberId);
        context.control->stopRequested = false;
        context.control->active = true;
        log.log(logging::kLogInfo, function, kind.startMessage);

        for (;;) {
            const bool pending = first || (config->isChangeReady() && !config->isAcknowledged(subscriberId));
            if (pending) {
                log.log(logging::kLogInfo, function, "Init or update configuration");
                if (!first) ++changesApplied;
                // A change whose reload is still running when the first pass reads the settings is not the
                // one these settings show: it stays open for the next pass instead of being acknowledged.
                const bool reloadDone = config->isChangeReady();
                const configuration::NetworkSettings network = config->networkSettings();
                if (!kind.enabled(network)) {
                    log.log(logging::kLogInfo, function, "Our services are no longer needed");
                    config->acknowledgeChange(subscriberId);
                    listener->stopListening();
                    break;
                }
                const configuration::SecuritySettings security = config->securitySettings();
                const bool restart = first || kind.restartNeeded(network, listener->networkSettings());
                const bool securityChanged = !(security == listener->securitySettings());
                if (!restart) listener->updateSettings(network);
                if (restart) {
                    log.log(logging::kLogWarning, function, kind.restartMessage);
                    listener->stopListening();
                    listener->updateSettings(network);
                    retryAt = 0;
                    if (!listener->startListening()) {
                        if (!listener->listenStepFailed()) {
                            log.log(logging::kLogError, function, "Unable to start listener");
                            // This change had its start: the toggle's pass for it starts no other thread.
                            context.control->endedOnPass = startPass + changesApplied;
                            break;
                        }
                        // The port is taken (by another program, or one still closing): it is tried again
                        // until it is free, and said once, here and on the console.
                        log.logNumber(logging::kLogError, function,
                                      "Unable to start listener, trying the port again every 10 seconds",
                                      int32_t(listener->localPort()));
                        retryAt = win32::GetTickCount64() + detail::kListenRetryMillis;
                    }
                }
                if (first || securityChanged) {
                    log.log(logging::kLogWarning, function, "Security settings changed");
                    listener->updateSecuritySettings(security);
                    listener->processSecuritySettings();
                } else if (!restart) {
                    log.log(logging::kLogInfo, function, "Settings did not change");
                }
                if (!first || reloadDone) config->acknowledgeChange(subscriberId);
                first = false;
            }
            if (context.control->stopRequested) {
                log.logNumber(logging::kLogInfo, function, "Shutting down",
                              int32_t(win32::GetCurrentThreadId()));
                listener->stopListening();
                break;
            }
            if (retryAt != 0 && win32::GetTickCount64() >= retryAt) {
                if (listener->listenAgain()) {
                    log.logNumber(logging::kLogWarning, function, "Listener started on the port tried again",
                                  int32_t(listener->localPort()));
                    retryAt = 0;
                } else {
                    retryAt = win32::GetTickCount64() + detail::kListenRetryMillis;
                }
            }
            listener->pump();
        }

        // A change not yet acknowledged is the one that ended this thread (the toggle can set the stop flag
        // before this loop sees the change): acknowledge it, or the cycle that expects this thread never
        // ends.
        if (config->isChangeReady() && !config->isAcknowledged(subscriberId))
            config->acknowledgeChange(subscriberId);
        log.log(logging::kLogInfo, function, "Unsubscribe");
        config->unregisterSubscriber(subscriberId);
        detail::withdraw(listener, context.published, log, function);
        context.control->active = false;
    }
    kind.modulesDestroy();
    return 0;
}

}  // namespace dorvane::velmora::collector
