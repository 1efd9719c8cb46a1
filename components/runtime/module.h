#pragma once
// The modules of the component library, one per component, and their start-up and shut-down.
//
// Each component keeps a module state of its own: the instance handle, the hidden-window class its sockets
// use ("__quillnetssl_socket_wnd__" for CertMgr, HTMLMailerS and IPDaemonS, "__quillnet_socket_wnd__" for
// IPDaemon, IPInfo and MX), the Winsock start-up result and the system functions bound at run time. A
// binding that is missing stays empty and the bound*() calls answer their neutral value.
//
// Start-up and shut-down are counted under the process-wide creation lock, which Create also holds: the
// first StaticInit of a module starts it, later ones only count; the last StaticDestroy shuts it down, and a
// StaticDestroy without a user does nothing. The window class is counted across the modules that share it,
// so one module's shut-down never pulls the class from another. Objects of a module live between the two.

#include <netdb.h>

#include <cstdint>
#include <mutex>

#include "platform/win32/window.h"

namespace dorvane::components {

enum class ComponentKind : int32_t { CertMgr, HTMLMailerS, IPDaemonS, IPDaemon, IPInfo, MX };
inline constexpr int32_t kComponentKinds = 6;

inline constexpr const char* kSslSocketWindowClass = "__quillnetssl_socket_wnd__";
inline constexpr const char* kPlainSocketWindowClass = "__quillnet_socket_wnd__";

inline constexpr int32_t kCrypt32Slots = 44;
inline constexpr int32_t kQwaveSlots = 5;
inline constexpr int32_t kIpHelperSlots = 9;
inline constexpr int32_t kDnsApiSlots = 5;
inline constexpr int32_t kSecurityTableSize = 30;  // entries of SecurityFunctionTableA

// The names behind the binding slots, in slot order.
extern const char* const kCrypt32Names[kCrypt32Slots];
extern const char* const kQwaveNames[kQwaveSlots];
extern const char* const kIpHelperNames[kIpHelperSlots];
extern const char* const kDnsApiNames[kDnsApiSlots];

using GetAddrInfoFn = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
using FreeAddrInfoFn = void (*)(addrinfo*);
using GetNameInfoFn = int (*)(const sockaddr*, int, char*, uint32_t, char*, uint32_t, int);

struct Module {
    ComponentKind kind;
    const char* componentName;    // "IPDaemonS"
    const char* windowClassName;  // the module's hidden-window class
    bool ipHelperModule;          // IPInfo and MX also bind the IP helper and DNS functions

    // Written only by start-up and shut-down (under the creation lock), read freely in between.
    win32::HINSTANCE instance = nullptr;
    int32_t users = 0;
    int32_t winsockStatus = -1;   // WSAStartup's result ("WinsockStatus")
    uint16_t winsockVersion = 0;  // negotiated version, low byte major ("WinsockVersion")
    GetAddrInfoFn getAddrInfo = nullptr;
    FreeAddrInfoFn freeAddrInfo = nullptr;
    GetNameInfoFn getNameInfo = nullptr;
    bool crypt32Loaded = false;
    void* crypt32[kCrypt32Slots] = {};
    bool qwaveLoaded = false;
    void* qwave[kQwaveSlots] = {};
    bool secur32Loaded = false;
    void* securityTable[kSecurityTableSize] = {};  // secur32's function table; see security_table.h
    bool ipHelperLoaded = false;
    void* ipHelper[kIpHelperSlots] = {};
    bool dnsApiLoaded = false;
    void* dnsApi[kDnsApiSlots] = {};
    // How often this module really started and stopped (for tests and diagnostics).
    int32_t startups = 0;
    int32_t shutdowns = 0;
};

Module& module(ComponentKind kind) noexcept;

// The process-wide lock under which modules start and stop and Create builds its objects.
std::recursive_mutex& componentCreationLock() noexcept;

// StaticInit and StaticDestroy of a module (counted as above); both answer 0.
int32_t staticInit(Module& m, win32::HINSTANCE instance) noexcept;
int32_t staticDestroy(Module& m) noexcept;

// The window procedure of the socket window classes: hands a message to the component core stored in window
// long 0 when that core owns the window, else DefWindowProcA.
win32::LRESULT socketWindowProc(win32::HWND window, uint32_t message, win32::WPARAM wParam,
                                win32::LPARAM lParam);

// Bound-function calls. Unbound: getaddrinfo answers -1, freeaddrinfo does nothing, and the numeric host
// text of a 28-byte socket address is the empty text.
int boundGetAddrInfo(const Module* m, const char* node, const addrinfo* hints, addrinfo** result) noexcept;
void boundFreeAddrInfo(const Module* m, addrinfo* list) noexcept;
const char* boundNumericHost(const Module* m, const void* address28, char (&buffer)[60]) noexcept;

}  // namespace dorvane::components
