#include "collector/service/listener_threads.h"

#include "collector/listeners/listener_control.h"
#include "collector/listeners/listener_thread_plain.h"
#include "collector/listeners/listener_thread_ssl.h"
#include "collector/listeners/published_listener.h"
#include "collector/service/collector_runtime.h"
#include "collector/service/global_objects.h"
#include "common/daemon_wrapper_base.h"

namespace dorvane::velmora::collector {
namespace {

// Runs a listener thread body with the service's queue, configuration, debug log and busy count; the context
// lives on this thread's stack for the whole run of the listener.
unsigned runWithService(void* raw, PublishedListener& published, unsigned (*body)(void*)) {
    const auto& argument = *static_cast<ListenerThreadArgument*>(raw);
    daemon::DaemonWrapperBase* frame = daemon::DaemonWrapperBase::controlInstance();
    ListenerThreadContext context;
    context.control = argument.control;
    if (argument.runtime != nullptr) {
        context.queue = argument.runtime->queue.get();
        context.configuration = argument.runtime->configuration.get();
    }
    context.log = &globalDebugLog;
    context.published = &published;  // the health check reads the connections from here
    context.threadStarted = [frame] {
        if (frame != nullptr) frame->incrementBusyCount();
    };
    context.threadEnded = [frame] {
        if (frame != nullptr) frame->decrementBusyCount();
    };
    return body(&context);
}

}  // namespace

unsigned threadListenerPlain(void* argument) {
    return runWithService(argument, publishedPlainListener(), &runListenerPlain);
}

unsigned threadListenerSsl(void* argument) {
    return runWithService(argument, publishedSslListener(), &runListenerSsl);
}

}  // namespace dorvane::velmora::collector
