/*
 * Keeps one static state per component kind and starts or stops it by reference count. The first
 * start-up binds the IP helper and DNS functions (for the modules that want them), registers the
 * shared hidden-window class, starts Winsock, and binds getaddrinfo, crypt32, qwave and the SSPI
 * table; the last shut-down undoes this. Both run under the recursive creation lock, and a
 * per-class user count lets several modules share one window class. Hidden windows of that class
 * route messages to the component core stored in their first window long. The bound*() wrappers
 * guard against a missing binding or a thrown exception.
 */
#include "components/runtime/module.h"

#include <netinet/in.h>

#include <cstring>
#include <new>
#include <type_traits>

#include "components/runtime/component_base.h"
#include "components/runtime/system_library.h"
#include "platform/win32/sspi.h"
#include "platform/win32/winsock.h"

namespace dorvane::components {

// The bindings are called through these types: they must be the bound functions' own.
static_assert(std::is_same_v<GetAddrInfoFn, decltype(&win32::getaddrinfo)>);
static_assert(std::is_same_v<FreeAddrInfoFn, decltype(&win32::freeaddrinfo)>);
static_assert(std::is_same_v<GetNameInfoFn, decltype(&win32::getnameinfo)>);

// Each name binds to the slot at its position in this array, so reordering the names changes which
// function a slot holds for every caller that indexes the slots.
const char* const kCrypt32Names[kCrypt32Slots] = {"CertDuplicateCertificateContext",
                                                  "CertFreeCertificateContext",
                                                  "CertCloseStore",
                                                  "CertNameToStrA",
                                                  "CertFindCertificateInStore",
                                                  "CertStrToNameA",
                                                  "CertOpenSystemStoreA",
                                                  "CertOpenStore",
                                                  "CertVerifyCertificateChainPolicy",
                                                  "CertGetCertificateChain",
                                                  "CertFreeCertificateChain",
                                                  "CertEnumSystemStore",
                                                  "CertGetPublicKeyLength",
                                                  "CertGetIntendedKeyUsage",
                                                  "CertCreateCertificateContext",
                                                  "CertGetCertificateContextProperty",
                                                  "CryptEncryptMessage",
                                                  "CryptSignMessage",
                                                  "CryptSignAndEncryptMessage",
                                                  "CryptDecryptMessage",
                                                  "CryptDecryptAndVerifyMessageSignature",
                                                  "CryptVerifyDetachedMessageSignature",
                                                  "CryptVerifyMessageSignature",
                                                  "CertDeleteCertificateFromStore",
                                                  "CryptAcquireContextU",
                                                  "PFXImportCertStore",
                                                  "PFXExportCertStore",
                                                  "CryptAcquireCertificatePrivateKey",
                                                  "CertSetCertificateContextProperty",
                                                  "CertAddEncodedCertificateToStore",
                                                  "CertAddCertificateContextToStore",
                                                  "CryptSignAndEncodeCertificate",
                                                  "CryptExportPublicKeyInfo",
                                                  "CryptEncodeObject",
                                                  "CryptDecodeObject",
                                                  "CryptFindOIDInfo",
                                                  "CertGetEnhancedKeyUsage",
                                                  "CryptMsgOpenToDecode",
                                                  "CryptMsgUpdate",
                                                  "CryptMsgGetParam",
                                                  "CryptMsgClose",
                                                  "CryptVerifyCertificateSignature",
                                                  "CertVerifyTimeValidity",
                                                  "CryptImportPublicKeyInfo"};
const char* const kQwaveNames[kQwaveSlots] = {"QOSCreateHandle", "QOSCloseHandle", "QOSAddSocketToFlow",
                                              "QOSRemoveSocketFromFlow", "QOSSetFlow"};
const char* const kIpHelperNames[kIpHelperSlots] = {
    "GetInterfaceInfo", "GetNetworkParams",  "IpReleaseAddress",     "IpRenewAddress",    "SendARP",
    "GetAdaptersInfo",  "GetPerAdapterInfo", "GetAdaptersAddresses", "ResolveIpNetEntry2"};
const char* const kDnsApiNames[kDnsApiSlots] = {"DnsFlushResolverCache", "DnsGetCacheDataTable",
                                                "DnsRecordListFree", "DnsQuery_W", "DnsFree"};

namespace {

// module() indexes this array by the enum value, so the entries must stay in ComponentKind order.
// The last field marks the modules that also bind the IP helper and DNS functions.
Module gModules[kComponentKinds] = {
    {ComponentKind::CertMgr, "CertMgr", kSslSocketWindowClass, false},
    {ComponentKind::HTMLMailerS, "HTMLMailerS", kSslSocketWindowClass, false},
    {ComponentKind::IPDaemonS, "IPDaemonS", kSslSocketWindowClass, false},
    {ComponentKind::IPDaemon, "IPDaemon", kPlainSocketWindowClass, false},
    {ComponentKind::IPInfo, "IPInfo", kPlainSocketWindowClass, true},
    {ComponentKind::MX, "MX", kPlainSocketWindowClass, true},
};

// Users of each window class across the modules that share it (index 0: TLS edition, 1: plain edition).
int32_t gClassUsers[2] = {0, 0};

// Compares the text, not the pointer; any name other than the TLS class counts as the plain
// edition.
int classIndex(const Module& m) { return std::strcmp(m.windowClassName, kSslSocketWindowClass) == 0 ? 0 : 1; }

template <int N>
bool loadLibrary(const char* name, const char* const (&names)[N], void* (&slots)[N]) {
    const SystemLibrary* library = loadSystemLibrary(name);
    if (!library) return false;
    for (int i = 0; i < N; ++i) slots[i] = bindSystemFunction(library, names[i]);
    return true;
}

// Copies the leading entries of secur32's function table; a missing library, entry point or table leaves
// every entry empty, and each SSPI step then fails with 270 when it is tried.
void loadSecurityInterface(Module& m) {
    // Cleared first, so a failed load never leaves entries from an earlier start-up.
    std::memset(m.securityTable, 0, sizeof m.securityTable);
    const SystemLibrary* secur32 = loadSystemLibrary("secur32.dll");
    m.secur32Loaded = secur32 != nullptr;
    using InitSecurityInterfaceFn = decltype(&win32::InitSecurityInterfaceA);
    static_assert(sizeof(win32::SecurityFunctionTableA) >= sizeof m.securityTable);
    if (auto init =
            reinterpret_cast<InitSecurityInterfaceFn>(bindSystemFunction(secur32, "InitSecurityInterfaceA")))
        if (const win32::SecurityFunctionTableA* table = init())
            std::memcpy(m.securityTable, table, sizeof m.securityTable);
}

void socketLibraryStartup(Module& m) {
    // The count is per class, not per module: CertMgr starting after HTMLMailerS finds count 1 and
    // skips registration.
    if (gClassUsers[classIndex(m)]++ == 0) {
        win32::WNDCLASSA windowClass{};
        windowClass.style = win32::CS_GLOBALCLASS;
        windowClass.lpfnWndProc = &socketWindowProc;
        // The extra window bytes hold per-window data; socketWindowProc reads the component core
        // from offset 0.
        windowClass.cbWndExtra = 3 * int(sizeof(win32::LONG_PTR));  // 12 bytes on the 32-bit original
        windowClass.hInstance = m.instance;
        windowClass.lpszClassName = m.windowClassName;
        win32::RegisterClassA(&windowClass);  // an existing class stays registered
    }
    // Resolved on each start-up; if ws2_32 is missing, the pointers stay as they were (null on a
    // first start-up).
    if (const SystemLibrary* ws2 = loadSystemLibrary("ws2_32.dll")) {
        m.getAddrInfo = reinterpret_cast<GetAddrInfoFn>(bindSystemFunction(ws2, "getaddrinfo"));
        m.freeAddrInfo = reinterpret_cast<FreeAddrInfoFn>(bindSystemFunction(ws2, "freeaddrinfo"));
        m.getNameInfo = reinterpret_cast<GetNameInfoFn>(bindSystemFunction(ws2, "getnameinfo"));
    }
    win32::WSADATA data{};
    // Each module start-up makes its own WSAStartup call, which the WSACleanup in its shut-down
    // balances; the result and the negotiated version are kept in the module.
    m.winsockStatus = win32::WSAStartup(win32::MAKEWORD(2, 2), &data);
    m.winsockVersion = data.wVersion;
    // Loaded only while not marked as loaded; shut-down clears the mark, so the next start-up
    // binds again.
    if (!m.crypt32Loaded) m.crypt32Loaded = loadLibrary("crypt32.dll", kCrypt32Names, m.crypt32);
    if (!m.qwaveLoaded) m.qwaveLoaded = loadLibrary("qwave.dll", kQwaveNames, m.qwave);
    loadSecurityInterface(m);
}

void socketLibraryShutdown(Module& m) {
    // Shut-down runs in the reverse order of start-up: Winsock is cleaned up first, then the class
    // count drops.
    win32::WSACancelBlockingCall();
    win32::WSACleanup();
    // The class is unregistered only when its last user, across all modules that share it, stops.
    if (--gClassUsers[classIndex(m)] == 0) win32::UnregisterClassA(m.windowClassName, m.instance);
    // Emptying the tables makes every later SSPI, crypt32 or qwave call see an empty entry until
    // the next start-up.
    m.secur32Loaded = false;
    std::memset(m.securityTable, 0, sizeof m.securityTable);
    m.crypt32Loaded = false;
    std::memset(m.crypt32, 0, sizeof m.crypt32);
    m.qwaveLoaded = false;
    std::memset(m.qwave, 0, sizeof m.qwave);
}

}  // namespace

// No range check: kind must be one of the six enum values.
Module& module(ComponentKind kind) noexcept { return gModules[int32_t(kind)]; }

std::recursive_mutex& componentCreationLock() noexcept {
    // A function-local static is built on first use in a thread-safe way, so the lock exists
    // before any module starts.
    static std::recursive_mutex lock;
    return lock;
}

int32_t staticInit(Module& m, win32::HINSTANCE instance) noexcept {
    try {
        std::lock_guard<std::recursive_mutex> guard(componentCreationLock());
        // Only the first user starts the module. users is counted even if start-up then throws, so
        // a matching StaticDestroy still balances it.
        if (m.users++ > 0) return 0;
        m.instance = instance;
        if (m.ipHelperModule) {
            if (!m.ipHelperLoaded) m.ipHelperLoaded = loadLibrary("iphlpapi.dll", kIpHelperNames, m.ipHelper);
            if (!m.dnsApiLoaded) m.dnsApiLoaded = loadLibrary("dnsapi.dll", kDnsApiNames, m.dnsApi);
        }
        socketLibraryStartup(m);
        ++m.startups;
    } catch (...) {
        // The Windows layer reports out-of-memory by exception; start-up reports nothing, as on Windows.
    }
    // Always 0, whether start-up succeeded or not; failures show only in the module's fields.
    return 0;
}

int32_t staticDestroy(Module& m) noexcept {
    try {
        std::lock_guard<std::recursive_mutex> guard(componentCreationLock());
        // With users at 0, returns without change; users 2 becomes 1 and returns; only the step
        // from 1 to 0 shuts the module down.
        if (m.users == 0 || --m.users > 0) return 0;
        // The IP helper and DNS tables are only cleared here, so the next start-up binds them
        // again.
        if (m.ipHelperModule) {
            m.ipHelperLoaded = false;
            std::memset(m.ipHelper, 0, sizeof m.ipHelper);
            m.dnsApiLoaded = false;
            std::memset(m.dnsApi, 0, sizeof m.dnsApi);
        }
        socketLibraryShutdown(m);
        ++m.shutdowns;
    } catch (...) {
    }
    return 0;
}

win32::LRESULT socketWindowProc(win32::HWND window, uint32_t message, win32::WPARAM wParam,
                                win32::LPARAM lParam) {
    // Window long 0 holds the core pointer set for the hidden window. Checking that the core still
    // names this window as its own keeps messages from reaching a core that does not own the
    // window.
    auto* core = reinterpret_cast<ComponentBase*>(win32::GetWindowLongA(window, 0));
    if (core && core->hiddenWindow() == window) return core->handleWindowMessage(message, wParam, lParam);
    return win32::DefWindowProcA(window, message, wParam, lParam);
}

int boundGetAddrInfo(const Module* m, const char* node, const addrinfo* hints, addrinfo** result) noexcept {
    // -1 marks an unbound getaddrinfo. The service argument is always null, so only the host is
    // resolved.
    if (!m || !m->getAddrInfo) return -1;
    try {
        return m->getAddrInfo(node, nullptr, hints, result);
    } catch (...) {
        // An exception from the call becomes 200, the out-of-memory code.
        return 200;
    }
}

void boundFreeAddrInfo(const Module* m, addrinfo* list) noexcept {
    if (m && m->freeAddrInfo) m->freeAddrInfo(list);
}

const char* boundNumericHost(const Module* m, const void* address28, char (&buffer)[60]) noexcept {
    buffer[0] = 0;
    // The buffer is emptied first, so every early return yields the empty text.
    if (!m || !m->getNameInfo || !address28) return buffer;
    try {
        // The address length passed is always that of sockaddr_in6 (28 bytes), so the caller must
        // supply 28 readable bytes even for an IPv4 address.
        if (m->getNameInfo(static_cast<const sockaddr*>(address28), int(sizeof(sockaddr_in6)), buffer,
                           sizeof buffer, nullptr, 0, NI_NUMERICHOST) != 0)
            buffer[0] = 0;
    } catch (...) {
        buffer[0] = 0;
    }
    return buffer;
}

}  // namespace dorvane::components
