#pragma once
// The program-side base of the wrapper classes (IPDaemon, IPDaemonS, IPInfo, MX, CertMgr, HTMLMailerS)
// from which the collector's own classes derive. The constructor creates the component through its exports
// with the wrapper's static sink and the wrapper as user pointer; the destructor destroys it. Events arrive
// on the thread that is inside a call of the object:
// - ids above 10000 (the UTF-16 delivery) go to FireWideEvent with the id less 10000;
// - other ids go to dispatchEvent, where a component's wrapper copies the words into its event record,
//   calls that event's operation and writes the record's by-reference fields back.
// The defaults return 0. A wrapper is used from one thread, like its component, except for
// interruptFromAnyThread.

#include <cstdint>

#include "components/api/exports.h"

namespace dorvane::components::api {

// The words of one event as the component passed them, for the wrappers' dispatchEvent: a word the component
// did not pass reads as 0 (a null text, a zero number or length), and a by-reference field goes back only
// into a word that was passed.
class EventWords {
  public:
    EventWords(int32_t count, intptr_t* params, const int32_t* lengths) noexcept
        : count_(count), params_(params), lengths_(lengths) {}

    intptr_t word(int32_t i) const noexcept { return i < count_ ? params_[i] : 0; }
    int32_t number(int32_t i) const noexcept { return int32_t(word(i)); }
    // A 64-bit number, which arrives as a pointer to it.
    int64_t number64(int32_t i) const noexcept {
        const auto* p = reinterpret_cast<const int64_t*>(word(i));
        return p ? *p : 0;
    }
    const char* text(int32_t i) const noexcept { return reinterpret_cast<const char*>(word(i)); }
    // The same, with a text that was not passed as "", so an operation never meets a null text.
    const char* textOrEmpty(int32_t i) const noexcept {
        const char* t = text(i);
        return t ? t : "";
    }
    // The byte count of word i (binary data), 0 when none was passed.
    int32_t length(int32_t i) const noexcept { return lengths_ && i < count_ ? lengths_[i] : 0; }
    void setWord(int32_t i, intptr_t value) const noexcept {
        if (i < count_) params_[i] = value;
    }

  private:
    int32_t count_;
    intptr_t* params_;
    const int32_t* lengths_;
};

// The ten exports of one component.
struct ComponentExports {
    void* (*create)(QuillnetEventSink, void*, const char*);
    int32_t (*destroy)(void*);
    intptr_t (*get)(void*, int32_t, int32_t, int32_t*);
    int32_t (*set)(void*, int32_t, int32_t, intptr_t, int32_t);
    int32_t (*doMethod)(void*, int32_t, int32_t, intptr_t*, int32_t*);
    int32_t (*checkIndex)(void*, int32_t, int32_t);
    const char* (*getLastError)(void*);
    int32_t (*getLastErrorCode)(void*);
    int32_t (*staticInit)(void*);
    int32_t (*staticDestroy)();
};

// The Config method of a component object: the setting or query text goes in the one parameter word, and
// the answer of a query comes back in that same word ("" for a set, a failure, or a null answer).
int32_t callConfig(int32_t (*doMethod)(void*, int32_t, int32_t, intptr_t*, int32_t*), void* object,
                   int32_t method, const char* text, const char** answer);

class ComponentWrapper {
  public:
    virtual ~ComponentWrapper();
    ComponentWrapper(const ComponentWrapper&) = delete;
    ComponentWrapper& operator=(const ComponentWrapper&) = delete;

    // The component object; null when Create failed (the module not started, or out of memory).
    void* object() const { return object_; }
    const ComponentExports& exports() const { return exports_; }

    // The component's properties through its Get and Set (index 0 where a property has none). A text goes
    // with length 0 (the component measures it); getText answers "" where the component has no text.
    int32_t setInt(int32_t property, intptr_t value);
    int32_t setText(int32_t property, const char* text);
    intptr_t getInt(int32_t property, int32_t index = 0);
    const char* getText(int32_t property, int32_t index = 0);
    const char* lastError();  // "" when there is none
    int32_t lastErrorCode();

    // The UTF-16 delivery of an event (id less 10000), with the arrays as the component passed them.
    virtual int32_t FireWideEvent(int32_t id, int32_t count, intptr_t* params, int32_t* lengths);

    // Any thread, while the wrapper lives (the caller makes sure of that): the component's interrupt from
    // another thread (components/net/socket_base.h): its blocking work ends from `delayMs` milliseconds on
    // (0: at once); a negative delay withdraws the request. -1 when the component offers none.
    int32_t interruptFromAnyThread(int32_t delayMs);

  protected:
    explicit ComponentWrapper(const ComponentExports& exports);
    // A method without parameters (DoEvents, Interrupt, Reset, Send, ...).
    int32_t call(int32_t method);
    // The component's method of interruptFromAnyThread; 0 when it has none.
    virtual int32_t anyThreadInterruptMethod() const { return 0; }
    // An event of the component's own numbering; 0 for an id the component does not have.
    virtual int32_t dispatchEvent(int32_t id, int32_t count, intptr_t* params, int32_t* lengths);
    // The component's Config method (its number is the component's own).
    int32_t configMethod(int32_t method, const char* text, const char** answer) {
        return callConfig(exports_.doMethod, object_, method, text, answer);
    }

  private:
    static int32_t sink(void* user, int32_t id, int32_t count, intptr_t* params, int32_t* lengths);

    ComponentExports exports_;
    void* object_ = nullptr;
};

}  // namespace dorvane::components::api
