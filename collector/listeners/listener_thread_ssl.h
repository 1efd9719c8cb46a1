#pragma once
// The TLS listener's thread: the listener-thread loop (listener_thread_loop.h) over a ListenerSsl, on
// `secure_enable`, with the CertMgr and IPDaemonS modules started for its lifetime. The listener is built
// with the context's configuration, which takes a certificate made at start; destroying it at the end saves
// the secrets cache before the thread counter is lowered.

#include "collector/listeners/listener_thread_plain.h"

namespace dorvane::velmora::collector {

// The body of the TLS listener thread (threadListenerSsl), for _beginthreadex: `context` is a
// ListenerThreadContext.
unsigned runListenerSsl(void* context);

}  // namespace dorvane::velmora::collector
