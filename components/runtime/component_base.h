#pragma once
// The root of every component core: the last error (code and text), the code page of the object's 8-bit
// texts, CharsetMode, the active flag and the event listener (the component object that turns the core's
// events into calls of the host's callback). Also the root of the Config chain: every core's configure
// handler tests its own keys and passes the rest down; this one knows "CodePage" and "CharsetMode".
//
// Error texts: an operation that can fail clears the error first; it may set its own text; its result then
// goes through setErrorFromCode, which gives a code without a text the standard one ("Interrupted.",
// "Out of memory.", or "[code] " and the Winsock description) and stores the code. Never throws. A core
// belongs to one thread at a time.

#include <cstdint>

#include "components/runtime/config_request.h"
#include "components/runtime/string_buffer.h"
#include "platform/win32/window.h"

namespace dorvane::components {

struct Module;

// One argument of an event as a core raises it. Texts are 8-bit in the object's code page (null reads as
// ""); byte blocks carry their length; a 64-bit count travels as a pointer to it; a flag by reference points
// at the core's variable, which receives what the host left in it.
struct EventArg {
    enum class Kind : uint8_t { Int, Int64, Text, Bytes, RefFlag };
    Kind kind;
    intptr_t value;  // Int: the number; Int64: const int64_t*; Text/Bytes: const char*; RefFlag: int32_t*
    int32_t length;  // Bytes: the byte count

    static EventArg integer(intptr_t v) noexcept { return {Kind::Int, v, 0}; }
    static EventArg int64(const int64_t* v) noexcept { return {Kind::Int64, intptr_t(v), 0}; }
    static EventArg text(const char* t) noexcept { return {Kind::Text, intptr_t(t), 0}; }
    static EventArg bytes(const void* b, int32_t n) noexcept { return {Kind::Bytes, intptr_t(b), n}; }
    static EventArg flag(int32_t* f) noexcept { return {Kind::RefFlag, intptr_t(f), 0}; }
};

// Receives a core's events (the component object). fireEvent answers the host's result.
class EventListener {
  public:
    virtual int32_t fireEvent(int32_t codePage, int32_t id, EventArg* args, int32_t count) noexcept = 0;

  protected:
    ~EventListener() = default;
};

// The Winsock description of a code ("Connection refused"), or null when the table has none.
const char* winsockDescription(int32_t code) noexcept;

class ComponentBase {
  public:
    ComponentBase() noexcept;
    virtual ~ComponentBase();
    ComponentBase(const ComponentBase&) = delete;
    ComponentBase& operator=(const ComponentBase&) = delete;

    // --- Virtual operations of every core --------------------------------------------------------------
    // The hidden window this core owns (null without one); the socket window procedure dispatches to
    // handleWindowMessage only for the window the object itself owns.
    virtual win32::HWND hiddenWindow() const noexcept { return nullptr; }
    virtual win32::LRESULT handleWindowMessage(uint32_t message, win32::WPARAM wParam,
                                               win32::LPARAM lParam) noexcept;
    // One configuration request. A set answers 0 or an error; a query leaves its answer in *answer (which
    // points into the last-error text buffer). Unknown names: "Unknown config setting." and -1.
    virtual int32_t configure(const ConfigRequest& request, const char** answer) noexcept;
    // Any thread: ends the object's blocking work from `delayMs` milliseconds on, or withdraws that when
    // `delayMs` is negative (socket cores, socket_base.h). A core without blocking work answers -1.
    virtual int32_t interruptFromAnyThread(int32_t) noexcept { return -1; }

    // --- Error state ------------------------------------------------------------------------------------
    int32_t lastErrorCode() const noexcept { return lastErrorCode_; }
    const char* lastErrorText() const noexcept { return lastErrorText_.data(); }
    void setLastErrorCode(int32_t code) noexcept { lastErrorCode_ = code; }
    void clearError() noexcept;
    int32_t setErrorText(const char* text) noexcept;  // null counts as ""; returns 0
    // Clears the code; the text becomes a + b + c + d (nulls count as ""); returns 0.
    int32_t setErrorTextParts(const char* a, const char* b, const char* c, const char* d) noexcept;
    // message + code as "0x%x" + suffix; returns 0.
    int32_t setErrorTextWithCode(const char* message, uint32_t code, const char* suffix) noexcept;
    // message + " (error " + GetLastError() as "0x%x" + ")."; returns 0.
    int32_t setErrorWithLastError(const char* message) noexcept;
    // "[code] " + description, or "(no description available)". Returns 1 when the table knew the code.
    int32_t setWinsockErrorText(int32_t code) noexcept;
    // The final step of every Set and Do: gives a code without a text its standard text, stores the code.
    int32_t setErrorFromCode(int32_t code) noexcept;

    // --- Config answers ---------------------------------------------------------------------------------
    int32_t answerString(const char* text, const char** answer) noexcept;
    int32_t answerInt(int64_t value, const char** answer) noexcept;
    int32_t answerUnsigned(uint32_t value, const char** answer) noexcept;
    int32_t answerBool(bool value, const char** answer) noexcept;  // "True" / "False"
    // A plain setting: a query answers its value, anything else takes the request's value. Returns 0 then.
    template <typename Int>
    int32_t intSetting(const ConfigRequest& r, Int& value, const char** answer) noexcept {
        if (r.query) return answerInt(int64_t(value), answer);
        value = Int(r.intValue());
        return 0;
    }
    int32_t int64Setting(const ConfigRequest& r, int64_t& value, const char** answer) noexcept {
        if (r.query) return answerInt(value, answer);
        value = r.int64Value();
        return 0;
    }
    int32_t boolSetting(const ConfigRequest& r, bool& value, const char** answer) noexcept {
        if (r.query) return answerBool(value, answer);
        value = r.boolValue();
        return 0;
    }

    // --- Settings and wiring -----------------------------------------------------------------------------
    void resetDefaults() noexcept;  // error cleared, active 1, CharsetMode from the ANSI code page
    int32_t codePage() const noexcept { return codePage_; }
    void setCodePage(int32_t cp) noexcept { codePage_ = cp; }
    int32_t charsetMode() const noexcept { return charsetMode_; }
    int32_t active() const noexcept { return active_; }
    void setEventListener(EventListener* listener) noexcept { listener_ = listener; }
    EventListener* eventListener() const noexcept { return listener_; }
    // The module this core was created in (window class, bindings); set before the core's initialisation.
    void setModule(const Module* module) noexcept { module_ = module; }
    const Module* module() const noexcept { return module_; }

  protected:
    // Raises event `id` through the listener; 0 without one. Null texts go out as "".
    int32_t raiseEvent(int32_t id, EventArg* args, int32_t count) noexcept;

    int32_t lastErrorCode_ = 0;
    int32_t codePage_ = 0;
    StringBuffer lastErrorText_;
    int32_t charsetMode_ = 0;
    int32_t active_ = 1;
    EventListener* listener_ = nullptr;
    const Module* module_ = nullptr;
};

}  // namespace dorvane::components
