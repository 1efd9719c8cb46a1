#pragma once
// The component object that a Create export returns: it owns the component core, holds the host's callback
// (sink) and user pointer, and implements what every component shares behind the exports:
// - Get/Set/Do/CheckIndex with the id conventions: property 0 is the edition's version text, 2010 the code
//   page; ids above 10000 (and 20000) exchange UTF-16 texts converted with the object's code page, kept in a
//   per-property cache until the next read of that property;
// - the error finalisation of every Set and Do result (ComponentBase::setErrorFromCode);
// - the common Config method;
// - event firing: the sink gets (user, id, count, parameter words, lengths); when it answers -10000 the event
//   goes out again as 10000 + id with its texts and byte blocks in UTF-16, and flags by reference are read
//   back from their words after the last call.
// A component derives from this class and supplies its property, method and index tables. Never throws;
// one object belongs to one thread at a time, except for the descriptor's any-thread interrupt method, which
// another thread may call while the object lives (it touches neither the error state nor the answers).

#include <cstdint>
#include <new>
#include <utility>

#include "components/runtime/component_base.h"
#include "components/runtime/module.h"
#include "components/runtime/result_codes.h"
#include "components/runtime/wide_text.h"

namespace dorvane::components {

// The host's callback: (user pointer, event id, parameter count, parameter words, byte lengths) -> result.
using ComponentEventSink = int32_t (*)(void* user, int32_t id, int32_t count, intptr_t* params,
                                       int32_t* lengths);

inline constexpr int32_t kWideEventRequest = -10000;  // a sink's answer asking for the UTF-16 delivery
inline constexpr int32_t kUnknownId = -1;             // unknown property, or unknown configuration key
inline constexpr int32_t kMaxEventArgs = 8;
inline constexpr int32_t kMaxMethodParams = 8;

struct PropertyValue {
    enum class Kind : uint8_t { Int, Text, Bytes };
    Kind kind = Kind::Int;
    intptr_t number = 0;         // Int
    const char* data = nullptr;  // Text (C string) and Bytes
    int32_t length = 0;          // Bytes
    // Bytes that could not be made: the read answers no value and leaves this code in the length argument.
    int32_t failure = 0;
};

// Which parameters of a method are texts (converted in the UTF-16 form of the method) and which one carries
// a text answer back (-1: none). Bits are parameter indices.
struct MethodShape {
    uint32_t textParams = 0;
    int32_t answerParam = -1;
};

struct ComponentDescriptor {
    ComponentKind kind;
    const char* versionText;  // "QUILLNETSSL_VERSION_9_0_5512" / "QUILLNET_VERSION_9_0_5329"
    int32_t configMethod;     // 2, or 3 in HTMLMailerS
    int32_t propertyCount;    // highest property id; sizes the UTF-16 caches
    // The method that any thread may call (the core's interruptFromAnyThread with the delay in its one
    // parameter); 0 when the component has none.
    int32_t anyThreadInterruptMethod = 0;
};

inline constexpr const char* kSslEditionVersion = "QUILLNETSSL_VERSION_9_0_5512";
inline constexpr const char* kPlainEditionVersion = "QUILLNET_VERSION_9_0_5329";

class ComponentObject : public EventListener {
  public:
    ComponentObject(const ComponentDescriptor& descriptor, ComponentBase* core, ComponentEventSink sink,
                    void* user) noexcept;
    virtual ~ComponentObject();
    ComponentObject(const ComponentObject&) = delete;
    ComponentObject& operator=(const ComponentObject&) = delete;

    // Allocates the UTF-16 caches and attaches the object to its core; 200 when memory runs out.
    int32_t attach() noexcept;

    // The export operations for a live object (the exports answer for a null object themselves).
    intptr_t get(int32_t id, int32_t index, int32_t* outLength) noexcept;
    int32_t set(int32_t id, int32_t index, intptr_t value, int32_t length) noexcept;
    int32_t doMethod(int32_t id, int32_t count, intptr_t* params, int32_t* lengths) noexcept;
    int32_t checkIndex(int32_t id, int32_t index) noexcept;
    const char* lastError() const noexcept { return core_->lastErrorText(); }
    int32_t lastErrorCode() const noexcept { return core_->lastErrorCode(); }

    int32_t fireEvent(int32_t codePage, int32_t id, EventArg* args, int32_t count) noexcept override;

    ComponentBase* core() const noexcept { return core_; }
    const ComponentDescriptor& descriptor() const noexcept { return descriptor_; }

  protected:
    // A property read: 0 with `out` filled, kUnknownId for an id the component does not have, or 432 for
    // an index out of range (the read then answers an empty text).
    virtual int32_t getProperty(int32_t id, int32_t index, PropertyValue& out) noexcept = 0;
    // A property write: the result (finalised by the frame), or kUnknownId for an id without a setter, which
    // must change nothing, the last error included.
    virtual int32_t setProperty(int32_t id, int32_t index, intptr_t value, int32_t length) noexcept = 0;
    virtual MethodShape methodShape(int32_t id) const noexcept;
    // A method other than Config: its result (finalised by the frame). Unknown ids answer 0.
    virtual int32_t callMethod(int32_t id, int32_t count, intptr_t* params, int32_t* lengths) noexcept = 0;
    // 0 for a valid index or a property without one; 280 when out of range.
    virtual int32_t checkPropertyIndex(int32_t id, int32_t index) noexcept;
    // Where the UTF-16 answer of method `id` lives until that method runs again. By default one buffer
    // serves every method; a component whose hosts keep several wide answers at once keeps one per method.
    virtual WideText& methodAnswerCache(int32_t id) noexcept;

    // The Config method: parses params[0] (escapes off), runs the core's configure chain and returns the
    // answer in params[0] ("" for a set).
    int32_t config(intptr_t* params) noexcept;

  private:
    ShortWideText* cacheFor(int32_t id) noexcept;

    ComponentDescriptor descriptor_;
    ComponentBase* core_;
    ComponentEventSink sink_;
    void* user_;
    ShortWideText* propertyCaches_ = nullptr;  // one per property id 0 .. propertyCount
    WideText methodCache_;                     // the UTF-16 answer of a method
};

// Makes a component object of type T from `args` and initialises it; null when either step fails, so that a
// component's Create answers null rather than hand out a half-made object.
template <typename T, typename... Args>
ComponentObject* createInitialised(Args&&... args) noexcept {
    T* object = new (std::nothrow) T(std::forward<Args>(args)...);
    if (!object) return nullptr;
    if (object->initialise() != kOk) {
        delete object;
        return nullptr;
    }
    return object;
}

}  // namespace dorvane::components
