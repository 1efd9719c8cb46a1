#pragma once
// The IPDaemonS component object: the tables of IPDaemon around the TLS daemon core, with the TLS
// edition's properties 23 to 29 and StartSSL. The certificate settings live in the core's certificate
// selection; setting SSLCertStore, SSLCertSubject or SSLCertEncoded loads the certificate again.

#include "components/runtime/component_object.h"

namespace dorvane::components {

// A new IPDaemonS object with the component defaults; null when memory runs out.
ComponentObject* createIPDaemonSObject(ComponentEventSink sink, void* user) noexcept;

}  // namespace dorvane::components
