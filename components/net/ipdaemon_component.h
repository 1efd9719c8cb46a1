#pragma once
// The component objects IPDaemon (plain edition) and IPDaemonS (TLS edition) around a TcpDaemon core: the
// property, method and event tables through which the exports reach the core. Property ids 1 to 22, methods
// 2 to 9 and events 1 to 6 are shared; IPDaemonS adds properties 23 to 29 (its TLS settings), method 10
// (StartSSL) and events 7 and 8. The TLS layer is not part of this build: IPDaemonS stores its TLS settings
// and listens only in clear-text mode (SSLStartMode 3); asked to listen with TLS it fails with 282, so it
// never serves clear text where TLS was asked for.

#include "components/runtime/component_object.h"

namespace dorvane::components {

// A new IPDaemon (ssl false) or IPDaemonS object with the component defaults; null when memory runs out.
ComponentObject* createIPDaemonObject(bool ssl, ComponentEventSink sink, void* user) noexcept;

}  // namespace dorvane::components
