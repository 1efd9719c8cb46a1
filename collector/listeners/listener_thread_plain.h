#pragma once
// The clear-text listener's thread: the listener-thread loop (listener_thread_loop.h) over a ListenerPlain,
// on `plain_enable`, with the IPDaemon module started for its lifetime.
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
