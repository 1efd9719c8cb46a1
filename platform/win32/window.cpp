/*
 * Keeps process-wide tables of window classes and hidden windows behind one shared mutex, and
 * connects them to the per-thread queues of message_queue.h. Creating, destroying and
 * unregistering take the lock exclusively, while look-ups take it shared or skip it through a
 * thread-local cache. That cache stays valid until a global destruction counter moves. Each window
 * holds its class and its owning queue by shared pointer, and each class counts its windows so it
 * cannot be unregistered while any exist. PeekMessageA filters what the queue hands out, and
 * DispatchMessageA calls the class procedure with no lock held.
 */
#include "platform/win32/window.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/win32/errors.h"
#include "platform/win32/message_queue.h"

namespace win32 {
namespace {

// The window count is what UnregisterClassA checks; CreateWindowExA, DestroyWindow and
// releaseWindowsOf change it only under the exclusive registry lock.
struct WindowClass {
    std::string name;
    WNDPROC procedure;
    int windowExtra;
    HINSTANCE instance;
    ATOM atom;
    size_t windows = 0;  // guarded by the registry lock
};

// extra is sized to the class's windowExtra at creation and never resized, so extraOffset can
// check bounds against its size without holding extraMutex.
struct Window {
    std::shared_ptr<WindowClass> windowClass;
    std::shared_ptr<detail::ThreadQueue> owner;
    std::mutex extraMutex;
    std::vector<unsigned char> extra;  // guarded by extraMutex
};

// Process-wide tables of classes and windows. Handles count up and are never handed out twice.
struct Registry {
    std::shared_mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<WindowClass>> classes;  // by lower-case name
    std::unordered_map<uintptr_t, std::shared_ptr<Window>> windows;
    // Handles start here and step by 4 (0x10010, 0x10014, ...), so the first is never 0, which
    // findWindow treats as no window.
    uintptr_t nextHandle = 0x10010;
    // Class atoms run from 0xC000 to 0xFFFF; after 0xFFFF the counter returns to 0xC000.
    ATOM nextAtom = 0xC000;
};

// Never destroyed: threads may end (and release their windows) while the process exits.
Registry& registry() {
    static Registry* instance = new Registry;
    return *instance;
}

std::string classKey(const char* name) {
    std::string key(name);
    // Lower-cases through unsigned char because std::tolower on a negative char is undefined;
    // "MyClass" and "MYCLASS" give the same key.
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    return key;
}

uintptr_t handleValue(HWND window) { return reinterpret_cast<uintptr_t>(window); }

// Counts window destructions (and thread ends); a thread's cached look-up is valid while it has not moved.
std::atomic<uint64_t> destructions{0};

// The last window the calling thread looked up. A loop mostly posts to and dispatches for the same window, so
// this saves the shared lock of the registry on nearly every message.
struct LookupCache {
    // Zero never gives a hit, because findWindow refuses a cache hit for handle 0, so a fresh
    // cache and a null handle both go to the registry.
    uintptr_t handle = 0;
    // The value of destructions when the entry was filled; any later destruction anywhere makes
    // the entry stale.
    uint64_t epoch = 0;
    // Holding the shared_ptr keeps a destroyed window's object alive until this thread's next
    // look-up replaces it.
    std::shared_ptr<Window> window;
};
thread_local LookupCache lookupCache;

// The window, or null. The reference stays valid until the calling thread's next look-up.
const std::shared_ptr<Window>& findWindow(HWND window) {
    // Returned on a miss so the result can stay a reference.
    static const std::shared_ptr<Window> none;
    LookupCache& cache = lookupCache;
    const uintptr_t handle = handleValue(window);
    // Read before the registry search, so a destruction that happens after the search leaves the
    // stored epoch behind and the next call searches again.
    const uint64_t epoch = destructions.load(std::memory_order_acquire);
    if (cache.handle == handle && cache.epoch == epoch && handle != 0) return cache.window;
    Registry& r = registry();
    std::shared_lock lock(r.mutex);
    const auto it = r.windows.find(handle);
    // A miss leaves the cache as it was.
    if (it == r.windows.end()) return none;
    cache.handle = handle;
    cache.epoch = epoch;
    // The caller gets a reference into this thread-local cache, so a later look-up on the same
    // thread can change what it refers to.
    cache.window = it->second;
    return cache.window;
}

const std::shared_ptr<Window>& findWindowOrFail(HWND window) {
    const std::shared_ptr<Window>& found = findWindow(window);
    // Sets the error only on a miss; a hit leaves the last error alone.
    if (!found) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return found;
}

// Validates an extra-bytes access; the byte offset of the value or -1 with the last error set.
long extraOffset(const Window& window, int index) {
    // The negative check comes first so the cast cannot wrap; with cbWndExtra 16 and an 8-byte
    // LONG_PTR, index 8 passes (8 + 8 = 16) and index 9 fails.
    if (index < 0 || static_cast<size_t>(index) + sizeof(LONG_PTR) > window.extra.size()) {
        SetLastError(ERROR_INVALID_INDEX);
        return -1;
    }
    return index;
}

}  // namespace

namespace detail {

// Drops each window owned by the given queue, decrementing its class count and bumping the
// destruction counter once per window so every thread's cached look-up is refetched.
void releaseWindowsOf(ThreadQueue* queue) {
    Registry& r = registry();
    std::unique_lock lock(r.mutex);
    for (auto it = r.windows.begin(); it != r.windows.end();) {
        if (it->second->owner.get() == queue) {
            --it->second->windowClass->windows;
            it = r.windows.erase(it);
            destructions.fetch_add(1, std::memory_order_release);
        } else {
            ++it;
        }
    }
}

// Null for a window that is gone; the returned pointer keeps the queue alive even if the window is
// destroyed afterwards.
std::shared_ptr<ThreadQueue> windowQueue(HWND window) {
    const std::shared_ptr<Window>& found = findWindow(window);
    return found ? found->owner : nullptr;
}

}  // namespace detail

ATOM RegisterClassA(const WNDCLASSA* windowClass) {
    if (windowClass == nullptr || windowClass->lpszClassName == nullptr ||
        windowClass->lpszClassName[0] == '\0' || windowClass->lpfnWndProc == nullptr ||
        windowClass->cbWndExtra < 0 || windowClass->cbClsExtra < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // The class is built before the exclusive lock is taken; cbClsExtra is only checked for being
    // negative and is not kept.
    auto created = std::make_shared<WindowClass>();
    created->name = windowClass->lpszClassName;
    created->procedure = windowClass->lpfnWndProc;
    created->windowExtra = windowClass->cbWndExtra;
    created->instance = windowClass->hInstance;

    Registry& r = registry();
    std::unique_lock lock(r.mutex);
    const std::string key = classKey(windowClass->lpszClassName);
    // The duplicate check uses the lower-cased key, so registering "Foo" after "FOO" fails with
    // ERROR_CLASS_ALREADY_EXISTS.
    if (r.classes.count(key) != 0) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    // The atom is read and advanced under the same exclusive lock, so two registering threads
    // never get the same value at once.
    created->atom = r.nextAtom;
    r.nextAtom = r.nextAtom == 0xFFFF ? 0xC000 : static_cast<ATOM>(r.nextAtom + 1);
    r.classes.emplace(key, created);
    return created->atom;
}

bool UnregisterClassA(const char* className, HINSTANCE /*instance*/) {
    if (className == nullptr) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return false;
    }
    Registry& r = registry();
    std::unique_lock lock(r.mutex);
    const auto it = r.classes.find(classKey(className));
    if (it == r.classes.end()) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return false;
    }
    // Read under the exclusive lock that CreateWindowExA also holds while incrementing, so no
    // window can appear between this check and the erase.
    if (it->second->windows != 0) {
        SetLastError(ERROR_CLASS_HAS_WINDOWS);
        return false;
    }
    r.classes.erase(it);
    return true;
}

HWND CreateWindowExA(uint32_t /*exStyle*/, const char* className, const char* /*windowName*/,
                     uint32_t /*style*/, int /*x*/, int /*y*/, int /*width*/, int /*height*/, HWND /*parent*/,
                     void* /*menu*/, HINSTANCE /*instance*/, void* /*param*/) {
    // The new window belongs to the calling thread's queue; with no queue, creation fails before
    // any class look-up.
    std::shared_ptr<detail::ThreadQueue> owner = detail::ThreadQueue::currentShared();
    if (!owner) return nullptr;
    if (className == nullptr) {
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return nullptr;
    }
    // Built before the lock so the allocation stays outside it.
    auto window = std::make_shared<Window>();
    window->owner = std::move(owner);

    Registry& r = registry();
    std::unique_lock lock(r.mutex);
    const auto it = r.classes.find(classKey(className));
    if (it == r.classes.end()) {
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return nullptr;
    }
    window->windowClass = it->second;
    // Extra bytes start zeroed, so GetWindowLongA on a fresh window answers 0 at any valid index.
    window->extra.assign(static_cast<size_t>(it->second->windowExtra), 0);
    // Count and table change under one exclusive lock, which keeps each class count equal to its
    // windows in the table.
    ++it->second->windows;
    const uintptr_t handle = r.nextHandle;
    // The counter only goes up, so a destroyed window's handle is not issued again.
    r.nextHandle += 4;
    r.windows.emplace(handle, std::move(window));
    return reinterpret_cast<HWND>(handle);
}

bool DestroyWindow(HWND window) {
    Registry& r = registry();
    std::unique_lock lock(r.mutex);
    // A null window skips the search and fails as an unknown handle.
    const auto it = window == nullptr ? r.windows.end() : r.windows.find(handleValue(window));
    if (it == r.windows.end()) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    // Only the owning thread may destroy; a call from another thread, including DefWindowProcA
    // handling WM_CLOSE there, fails with ERROR_ACCESS_DENIED.
    if (!it->second->owner->isCurrentThread()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    --it->second->windowClass->windows;
    // Messages still queued for the window, and notifications of sockets still registered with it, are
    // dropped when they are taken: they find no window any more.
    r.windows.erase(it);
    // Bumped after the erase so every thread's cached look-up is refetched; the Window object
    // itself lives on while a cache or a caller still holds it.
    destructions.fetch_add(1, std::memory_order_release);
    return true;
}

bool IsWindow(HWND window) { return findWindow(window) != nullptr; }

LONG_PTR SetWindowLongA(HWND window, int index, LONG_PTR value) {
    // Holds its own reference for the whole call rather than relying on this thread's cache entry.
    const std::shared_ptr<Window> found = findWindowOrFail(window);
    if (!found) return 0;
    const long offset = extraOffset(*found, index);
    if (offset < 0) return 0;
    LONG_PTR previous = 0;
    {
        std::lock_guard lock(found->extraMutex);
        // memcpy reads and writes at any byte offset without needing LONG_PTR alignment; the read
        // and the write happen under one lock, so the swap cannot interleave with another caller.
        std::memcpy(&previous, found->extra.data() + offset, sizeof previous);
        std::memcpy(found->extra.data() + offset, &value, sizeof value);
    }
    // Cleared only on success, so a returned 0 with last error 0 means the previous value was 0.
    SetLastError(ERROR_SUCCESS);
    return previous;
}

LONG_PTR GetWindowLongA(HWND window, int index) {
    const std::shared_ptr<Window> found = findWindowOrFail(window);
    if (!found) return 0;
    const long offset = extraOffset(*found, index);
    if (offset < 0) return 0;
    LONG_PTR value = 0;
    std::lock_guard lock(found->extraMutex);
    // Unlike SetWindowLongA, success leaves the last error untouched.
    std::memcpy(&value, found->extra.data() + offset, sizeof value);
    return value;
}

LRESULT DefWindowProcA(HWND window, uint32_t message, WPARAM /*wParam*/, LPARAM /*lParam*/) {
    // The result of DestroyWindow is discarded; the answer is 0 either way.
    if (message == WM_CLOSE) DestroyWindow(window);
    return 0;
}

bool PostMessageA(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam) {
    const detail::QueuedMessage queued{window, message, wParam, lParam, 0};
    // A null window posts to the calling thread's own queue; a thread without one gets false with
    // no code set here.
    if (window == nullptr) {
        detail::ThreadQueue* own = detail::ThreadQueue::current();
        return own != nullptr && own->post(queued);
    }
    const std::shared_ptr<Window>& found = findWindowOrFail(window);
    if (!found) return false;
    // A refusal by the owner's queue is reported as ERROR_INVALID_WINDOW_HANDLE, the same as a
    // missing window.
    if (!found->owner->post(queued)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    return true;
}

void PostQuitMessage(int exitCode) {
    // Only a flag is set; a thread without a queue does nothing.
    if (detail::ThreadQueue* own = detail::ThreadQueue::current()) own->setQuit(exitCode);
}

bool PeekMessageA(MSG* message, HWND window, uint32_t filterMin, uint32_t filterMax, uint32_t removeFlags) {
    // Window filters are rejected outright because the queue only hands out its next message.
    if (message == nullptr || window != nullptr || filterMin != 0 || filterMax != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if ((removeFlags & PM_REMOVE) == 0) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return false;
    }
    detail::ThreadQueue* own = detail::ThreadQueue::current();
    if (own == nullptr) return false;
    detail::QueuedMessage queued;
    // Loops until it finds a message worth returning, so one call may consume several dropped
    // ones.
    for (;;) {
        if (!own->take(queued)) {
            int exitCode = 0;
            // WM_QUIT is considered only when no posted message is left, so it comes after
            // everything posted before it.
            if (!own->takeQuit(exitCode)) return false;
            *message = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(exitCode), 0};
            return true;
        }
        // A socket notification is dropped when its token is no longer current for the socket in
        // wParam.
        if (queued.socketToken != 0 &&
            !detail::socketNotificationCurrent(queued.wParam, queued.socketToken)) {
            continue;
        }
        // A message of a destroyed window is dropped; if it carries an async request, that request
        // goes to dropAsyncReply.
        if (queued.hwnd != nullptr && !IsWindow(queued.hwnd)) {
            if (queued.asyncRequest != 0) detail::dropAsyncReply(queued.asyncRequest);
            continue;
        }
        // An async reply is delivered with its lParam before the message is returned; if
        // deliverAsyncReply refuses, the message is skipped.
        if (queued.asyncRequest != 0 && !detail::deliverAsyncReply(queued.asyncRequest, queued.lParam))
            continue;
        *message = MSG{queued.hwnd, queued.message, queued.wParam, queued.lParam};
        return true;
    }
}

bool TranslateMessage(const MSG* /*message*/) { return false; }

LRESULT DispatchMessageA(const MSG* message) {
    // A thread message (null hwnd) has no procedure and answers 0.
    if (message == nullptr || message->hwnd == nullptr) return 0;
    const std::shared_ptr<Window>& found = findWindowOrFail(message->hwnd);
    if (!found) return 0;
    // No lock is held here: the procedure may do anything, including destroying this window (the look-up's
    // reference is not used after the call).
    const WNDPROC procedure = found->windowClass->procedure;
    // The procedure is copied out first because any look-up inside it replaces the cache entry
    // that found refers to.
    return procedure(message->hwnd, message->message, message->wParam, message->lParam);
}

uint32_t MsgWaitForMultipleObjects(uint32_t count, const HANDLE* /*handles*/, bool /*waitAll*/,
                                   uint32_t milliseconds, uint32_t /*wakeMask*/) {
    // Only the form without handles is served; any handle count is rejected before the queue is
    // touched.
    if (count != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    detail::ThreadQueue* own = detail::ThreadQueue::current();
    // A thread without a queue gets WAIT_FAILED with no code set here.
    if (own == nullptr) return WAIT_FAILED;
    return own->waitForMessage(milliseconds) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

MessageLoopStats messageLoopStats() {
    detail::ThreadQueue* own = detail::ThreadQueue::current();
    // A thread without a queue reports both counters as 0.
    if (own == nullptr) return {0, 0};
    return {own->socketWakeups, own->socketEvents};
}

}  // namespace win32
