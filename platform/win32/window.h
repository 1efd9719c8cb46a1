#pragma once
// Hidden windows and per-thread message queues in the form of the user32 calls.
//
// Every thread that creates a window or reads messages gets one queue, woken by an eventfd, with one epoll
// set that also carries the sockets registered with WSAAsyncSelect on that thread's windows (winsock.h).
// - Classes: names compare without case; a class cannot go while it has windows.
// - Windows: hidden only (position, size, style and parent are accepted and ignored); owned by the creating
//   thread, which alone may destroy them; destroyed with their thread. No creation or destruction messages
//   are sent. Extra window bytes hold pointer-sized values (SetWindowLong stores a LONG_PTR). A window handle
//   is never reused while the process runs.
// - Messages: PostMessage works from any thread in O(1) and wakes a sleeping owner at once. PeekMessage hands
//   out one message per call in posting order, drops messages of destroyed windows and stale socket
//   notifications, and gives WM_QUIT (a flag set by PostQuitMessage) once no posted message is left.
//   DispatchMessage calls the window procedure with no lock of this layer held, so a procedure may re-enter
//   the message loop, post, and create or destroy windows (its own included).
// - MsgWaitForMultipleObjects waits, without handles, until a message is there. Its time-out runs on the
// clock
//   seam (clock.h): with a test clock the wait polls briefly in real time, then lets the clock's time pass.
// Failures return 0/false/null with the Win32 code in GetLastError (errors.h).

#include <cstdint>

#include "platform/win32/clock.h"
#include "platform/win32/handle.h"
#include "platform/win32/sync.h"

namespace win32 {

struct HWND__;
using HWND = HWND__*;
using HINSTANCE = void*;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;
using LONG_PTR = intptr_t;
using ATOM = uint16_t;

using WNDPROC = LRESULT (*)(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam);

inline constexpr uint32_t WM_NULL = 0x0000;
inline constexpr uint32_t WM_CLOSE = 0x0010;
inline constexpr uint32_t WM_QUIT = 0x0012;
inline constexpr uint32_t WM_USER = 0x0400;

inline constexpr uint32_t PM_NOREMOVE = 0x0000;  // not supported: PeekMessage fails with ERROR_NOT_SUPPORTED
inline constexpr uint32_t PM_REMOVE = 0x0001;
inline constexpr uint32_t PM_NOYIELD = 0x0002;

inline constexpr uint32_t QS_ALLINPUT = 0x04FF;
inline constexpr uint32_t CS_GLOBALCLASS = 0x4000;

struct WNDCLASSA {
    uint32_t style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    void* hIcon;
    void* hCursor;
    void* hbrBackground;
    const char* lpszMenuName;
    const char* lpszClassName;
};

struct MSG {
    HWND hwnd;
    uint32_t message;
    WPARAM wParam;
    LPARAM lParam;
};

// Classes. RegisterClassA answers the class atom, or 0 (ERROR_CLASS_ALREADY_EXISTS, ERROR_INVALID_PARAMETER).
// UnregisterClassA fails with ERROR_CLASS_DOES_NOT_EXIST or ERROR_CLASS_HAS_WINDOWS. The instance is kept but
// a class is found by its name alone.
ATOM RegisterClassA(const WNDCLASSA* windowClass);
bool UnregisterClassA(const char* className, HINSTANCE instance);

// A hidden window of a registered class on the calling thread; null with ERROR_CANNOT_FIND_WND_CLASS.
HWND CreateWindowExA(uint32_t exStyle, const char* className, const char* windowName, uint32_t style, int x,
                     int y, int width, int height, HWND parent, void* menu, HINSTANCE instance, void* param);
// Owner thread only (else ERROR_ACCESS_DENIED); ERROR_INVALID_WINDOW_HANDLE for a window that is gone.
bool DestroyWindow(HWND window);
// Any thread.
bool IsWindow(HWND window);

// Extra window bytes: `index` is a byte offset; index + sizeof(LONG_PTR) must not pass the class's cbWndExtra
// (else 0 with ERROR_INVALID_INDEX). SetWindowLongA returns the previous value and clears the last error, so
// a previous 0 can be told from a failure. Any thread.
LONG_PTR SetWindowLongA(HWND window, int index, LONG_PTR value);
LONG_PTR GetWindowLongA(HWND window, int index);

// WM_CLOSE destroys the window; every other message is answered with 0.
LRESULT DefWindowProcA(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam);

// Queues a message for the window's thread (a null window: the calling thread). Any thread. False with
// ERROR_INVALID_WINDOW_HANDLE when the window is gone.
bool PostMessageA(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam);
// Sets the calling thread's quit flag; WM_QUIT (wParam = exitCode) comes after the messages already posted.
void PostQuitMessage(int exitCode);
// The calling thread's next message. Only the form the message loops use: no window filter (null window,
// both filter bounds 0, else ERROR_INVALID_PARAMETER) and PM_REMOVE. False when nothing is waiting.
bool PeekMessageA(MSG* message, HWND window, uint32_t filterMin, uint32_t filterMax, uint32_t removeFlags);
// No keyboard input exists here: does nothing and answers false.
bool TranslateMessage(const MSG* message);
// Calls the window's procedure and returns its result; 0 for a thread message or a window that is gone.
LRESULT DispatchMessageA(const MSG* message);

// Waits until the calling thread has a message (WAIT_OBJECT_0) or `milliseconds` pass (WAIT_TIMEOUT);
// INFINITE waits without a limit. Only the form without handles is supported: count 0 (else WAIT_FAILED with
// ERROR_INVALID_PARAMETER); waitAll and wakeMask are accepted and ignored.
uint32_t MsgWaitForMultipleObjects(uint32_t count, const HANDLE* handles, bool waitAll, uint32_t milliseconds,
                                   uint32_t wakeMask);

// The unsuffixed names, as the Windows headers map them for 8-bit builds.
using WNDCLASS = WNDCLASSA;
inline ATOM RegisterClass(const WNDCLASSA* c) { return RegisterClassA(c); }
inline bool UnregisterClass(const char* name, HINSTANCE instance) { return UnregisterClassA(name, instance); }
inline HWND CreateWindowEx(uint32_t exStyle, const char* className, const char* windowName, uint32_t style,
                           int x, int y, int width, int height, HWND parent, void* menu, HINSTANCE instance,
                           void* param) {
    return CreateWindowExA(exStyle, className, windowName, style, x, y, width, height, parent, menu, instance,
                           param);
}
inline LONG_PTR SetWindowLong(HWND w, int index, LONG_PTR value) { return SetWindowLongA(w, index, value); }
inline LONG_PTR GetWindowLong(HWND w, int index) { return GetWindowLongA(w, index); }
inline LRESULT DefWindowProc(HWND w, uint32_t m, WPARAM wp, LPARAM lp) {
    return DefWindowProcA(w, m, wp, lp);
}
inline bool PostMessage(HWND w, uint32_t m, WPARAM wp, LPARAM lp) { return PostMessageA(w, m, wp, lp); }
inline bool PeekMessage(MSG* m, HWND w, uint32_t lo, uint32_t hi, uint32_t remove) {
    return PeekMessageA(m, w, lo, hi, remove);
}
inline LRESULT DispatchMessage(const MSG* m) { return DispatchMessageA(m); }

// Counters of the calling thread's loop, for tests and benchmarks: epoll wake-ups that reported socket
// readiness, and the readiness reports handled.
struct MessageLoopStats {
    uint64_t socketWakeups;
    uint64_t socketEvents;
};
MessageLoopStats messageLoopStats();

}  // namespace win32
