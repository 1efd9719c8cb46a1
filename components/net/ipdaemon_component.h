#pragma once
// The component objects IPDaemon (plain edition) and IPDaemonS (TLS edition) around a TcpDaemon core: the
// property, method and event tables through which the exports reach the core. Property ids 1 to 22, methods
// 2 to 9 and 11 (DisconnectNow) and events 1 to 6 are shared and served here; IPDaemonS adds properties 23 to
// 29 (its TLS settings), method 10 (StartSSL) and events 7 and 8. The TLS edition's object derives from
// IPDaemonObject around its own core (components/security) and serves its additions through the hooks.

#include "components/net/ipdaemon_numbers.h"
#include "components/runtime/component_object.h"

namespace dorvane::components {

class TcpDaemon;

inline constexpr ComponentDescriptor kIPDaemonDescriptor = {
    ComponentKind::IPDaemon, kPlainEditionVersion, IPDaemonNumbers::kConfig, IPDaemonNumbers::kLocalPort};
inline constexpr ComponentDescriptor kIPDaemonSDescriptor = {
    ComponentKind::IPDaemonS, kSslEditionVersion, IPDaemonNumbers::kConfig, IPDaemonNumbers::kSslStartMode};

// The shared tables. `core` is the deriving object's member: only its address is kept while it is built.
class IPDaemonObject : public ComponentObject, protected IPDaemonNumbers {
  public:
    IPDaemonObject(const ComponentDescriptor& descriptor, TcpDaemon& core, ComponentEventSink sink,
                   void* user) noexcept;

  protected:
    int32_t getProperty(int32_t id, int32_t index, PropertyValue& out) noexcept override;
    int32_t setProperty(int32_t id, int32_t index, intptr_t value, int32_t length) noexcept override;
    MethodShape methodShape(int32_t id) const noexcept override;
    int32_t callMethod(int32_t id, int32_t count, intptr_t* params, int32_t* lengths) noexcept override;
    int32_t checkPropertyIndex(int32_t id, int32_t index) noexcept override;

    // The TLS edition's additions; the plain edition has none (kUnknownId, and 0 for the method).
    virtual int32_t getTlsProperty(int32_t, PropertyValue&) noexcept { return kUnknownId; }
    virtual int32_t setTlsProperty(int32_t, intptr_t, int32_t) noexcept { return kUnknownId; }
    virtual bool hasTlsSetter(int32_t) const noexcept { return false; }
    virtual int32_t startSsl(int32_t) noexcept { return 0; }

    // Text and byte answers of a property read.
    static int32_t textValue(PropertyValue& out, const char* text) noexcept;
    static int32_t bytesValue(PropertyValue& out, const char* bytes, int32_t length) noexcept;

    TcpDaemon& daemon_;
};

// A new IPDaemon object with the component defaults; null when memory runs out.
ComponentObject* createIPDaemonObject(ComponentEventSink sink, void* user) noexcept;

}  // namespace dorvane::components
