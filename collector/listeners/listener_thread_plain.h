#pragma once
// The clear-text listener's thread. It builds a ListenerPlain from the configuration's current settings,
// publishes it for the health check, then loops: on its first pass and after every configuration change that
// it has not yet acknowledged it applies the change (plain_enable off: stop and end; network settings other
// than the cipher list changed: restart listening on the new port; security settings changed: re-apply
// them) and acknowledges; it ends when its stop flag is set; otherwise it runs one DoEvents pass, in which
// the listener's events run. On the way out it unsubscribes, withdraws and destroys the listener and clears
// its active flag; the thread counter is raised first and lowered as the very last step.
//
// The context must outlive the thread; the raw-packet queue and the configuration it names must outlive it
// too, which the service's shutdown ensures by waiting for the counter to reach 0.

#include <functional>

#include "collector/ingest/queue_buffer.h"
#include "collector/listeners/listener_control.h"
#include "collector/listeners/published_listener.h"
#include "common/logging_file.h"

namespace dorvane::velmora::configuration {
class ConfigurationVelmoraCollector;
}

namespace dorvane::velmora::collector {

struct ListenerThreadContext {
    ListenerControl* control = nullptr;
    QueueBuffer* queue = nullptr;
    logging::LoggingFile* log = nullptr;
    // The slot the health check reads the listener from; may be null.
    PublishedListener* published = nullptr;
    // The configuration to follow.
    configuration::ConfigurationVelmoraCollector* configuration = nullptr;
    // The listener-thread counter the shutdown waits on.
    std::function<void()> threadStarted;
    std::function<void()> threadEnded;
};

// The body of the clear-text listener thread (threadListenerPlain), for _beginthreadex: `context` is a
// ListenerThreadContext.
unsigned runListenerPlain(void* context);

}  // namespace dorvane::velmora::collector
