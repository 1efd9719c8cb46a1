#pragma once
// System information: the version, product and processor queries, GetSystemMetrics, and the run-time module
// look-ups (LoadLibrary, GetModuleHandle, GetProcAddress, FreeLibrary) through which code binds those calls.
//
// Everything answers from the active SystemIdentity. The production identity is fixed: a modern Windows
// server (version 10.0, build 20348, VER_NT_SERVER, product type 7 "Server Standard", no service pack) with
// the processor architecture taken from uname (x86_64 → AMD64, aarch64 → ARM64, i?86 → INTEL) and the
// machine's processor count and page size. Tests install another identity with ScopedSystemIdentity.
//
// Modules: "kernel32.dll" (GetNativeSystemInfo, GetProductInfo, Wow64DisableWow64FsRedirection,
// Wow64RevertWow64FsRedirection, GetTickCount, GetTickCount64) and "ntdll.dll" (RtlGetVersion) are built in;
// other parts of the layer may add theirs with registerModule. Any other module answers "not there"
// (ERROR_MOD_NOT_FOUND), a missing name ERROR_PROC_NOT_FOUND. Names compare without case, ".dll" optional.
// All functions are thread-safe.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace win32 {

inline constexpr uint32_t VER_PLATFORM_WIN32_NT = 2;
inline constexpr uint8_t VER_NT_WORKSTATION = 1;
inline constexpr uint8_t VER_NT_DOMAIN_CONTROLLER = 2;
inline constexpr uint8_t VER_NT_SERVER = 3;
inline constexpr uint16_t VER_SUITE_TERMINAL = 0x0010;
inline constexpr uint16_t VER_SUITE_SINGLEUSERTS = 0x0100;
inline constexpr uint16_t PROCESSOR_ARCHITECTURE_INTEL = 0;
inline constexpr uint16_t PROCESSOR_ARCHITECTURE_ARM = 5;
inline constexpr uint16_t PROCESSOR_ARCHITECTURE_IA64 = 6;
inline constexpr uint16_t PROCESSOR_ARCHITECTURE_AMD64 = 9;
inline constexpr uint16_t PROCESSOR_ARCHITECTURE_ARM64 = 12;
inline constexpr uint16_t PROCESSOR_ARCHITECTURE_UNKNOWN = 0xFFFF;
inline constexpr uint32_t PRODUCT_STANDARD_SERVER = 7;
inline constexpr int SM_TABLETPC = 86;
inline constexpr int SM_MEDIACENTER = 87;
inline constexpr int SM_SERVERR2 = 89;
inline constexpr int32_t STATUS_SUCCESS = 0;
inline constexpr int32_t STATUS_INVALID_PARAMETER = static_cast<int32_t>(0xC000000D);

struct OSVERSIONINFOA {
    uint32_t dwOSVersionInfoSize;  // must be sizeof(OSVERSIONINFOA) (148)
    uint32_t dwMajorVersion;
    uint32_t dwMinorVersion;
    uint32_t dwBuildNumber;
    uint32_t dwPlatformId;
    char szCSDVersion[128];
};
struct OSVERSIONINFOEXA {
    uint32_t dwOSVersionInfoSize;  // must be sizeof(OSVERSIONINFOEXA) (156)
    uint32_t dwMajorVersion;
    uint32_t dwMinorVersion;
    uint32_t dwBuildNumber;
    uint32_t dwPlatformId;
    char szCSDVersion[128];
    uint16_t wServicePackMajor;
    uint16_t wServicePackMinor;
    uint16_t wSuiteMask;
    uint8_t wProductType;
    uint8_t wReserved;
};
struct OSVERSIONINFOW {
    uint32_t dwOSVersionInfoSize;  // must be sizeof(OSVERSIONINFOW) (276)
    uint32_t dwMajorVersion;
    uint32_t dwMinorVersion;
    uint32_t dwBuildNumber;
    uint32_t dwPlatformId;
    char16_t szCSDVersion[128];
};
struct OSVERSIONINFOEXW {
    uint32_t dwOSVersionInfoSize;  // must be sizeof(OSVERSIONINFOEXW) (284)
    uint32_t dwMajorVersion;
    uint32_t dwMinorVersion;
    uint32_t dwBuildNumber;
    uint32_t dwPlatformId;
    char16_t szCSDVersion[128];
    uint16_t wServicePackMajor;
    uint16_t wServicePackMinor;
    uint16_t wSuiteMask;
    uint8_t wProductType;
    uint8_t wReserved;
};
static_assert(sizeof(OSVERSIONINFOA) == 148 && sizeof(OSVERSIONINFOEXA) == 156);
static_assert(sizeof(OSVERSIONINFOW) == 276 && sizeof(OSVERSIONINFOEXW) == 284);

struct SYSTEM_INFO {
    uint16_t wProcessorArchitecture;
    uint16_t wReserved;
    uint32_t dwPageSize;
    void* lpMinimumApplicationAddress;
    void* lpMaximumApplicationAddress;
    uintptr_t dwActiveProcessorMask;
    uint32_t dwNumberOfProcessors;
    uint32_t dwProcessorType;
    uint32_t dwAllocationGranularity;
    uint16_t wProcessorLevel;
    uint16_t wProcessorRevision;
};

// What the system-information calls report.
struct SystemIdentity {
    uint32_t majorVersion = 10;
    uint32_t minorVersion = 0;
    uint32_t buildNumber = 20348;
    uint32_t platformId = VER_PLATFORM_WIN32_NT;
    std::string csdVersion;  // service-pack text, empty for none
    uint16_t servicePackMajor = 0;
    uint16_t servicePackMinor = 0;
    uint16_t suiteMask = VER_SUITE_TERMINAL | VER_SUITE_SINGLEUSERTS;
    uint8_t productType = VER_NT_SERVER;
    uint32_t productInfoType = PRODUCT_STANDARD_SERVER;  // what GetProductInfo answers
    uint16_t processorArchitecture = PROCESSOR_ARCHITECTURE_AMD64;
    uint32_t numberOfProcessors = 1;
    uint32_t pageSize = 4096;
    std::map<int, int> systemMetrics;  // GetSystemMetrics answers; absent indices give 0
    // Modules and exported names that are absent (tests: "a system without GetProductInfo"). Names as written
    // in the look-up, compared without case; modules with or without ".dll".
    std::set<std::string> missingModules;
    std::set<std::string> missingFunctions;
};

// The identity of this machine described above.
SystemIdentity productionSystemIdentity();
// The identity in force (a copy).
SystemIdentity currentSystemIdentity();

// Installs an identity for a scope (tests); scopes nest.
class ScopedSystemIdentity {
  public:
    explicit ScopedSystemIdentity(SystemIdentity identity);
    ~ScopedSystemIdentity();
    ScopedSystemIdentity(const ScopedSystemIdentity&) = delete;
    ScopedSystemIdentity& operator=(const ScopedSystemIdentity&) = delete;

  private:
    const SystemIdentity* previous_;
    SystemIdentity identity_;
};

// The version queries. The structure's size field selects the form, as on Windows (the extended structure may
// come through the plain pointer); a wrong size fails with
// ERROR_INVALID_PARAMETER (RtlGetVersion: STATUS_INVALID_PARAMETER).
bool GetVersionExA(OSVERSIONINFOA* info);
bool GetVersionExA(OSVERSIONINFOEXA* info);
bool GetVersionExW(OSVERSIONINFOW* info);
bool GetVersionExW(OSVERSIONINFOEXW* info);
int32_t RtlGetVersion(OSVERSIONINFOEXW* info);
void GetNativeSystemInfo(SYSTEM_INFO* info);
void GetSystemInfo(SYSTEM_INFO* info);
// Answers the identity's product type for any version of 6.0 or later, false for an older one.
bool GetProductInfo(uint32_t osMajor, uint32_t osMinor, uint32_t spMajor, uint32_t spMinor,
                    uint32_t* productType);
int GetSystemMetrics(int index);
// There is no file-system redirection on this system: both succeed on a 64-bit identity (the old value is
// nullptr) and fail with ERROR_INVALID_FUNCTION on a 32-bit one, as on a 32-bit Windows.
bool Wow64DisableWow64FsRedirection(void** oldValue);
bool Wow64RevertWow64FsRedirection(void* oldValue);

// Run-time binding. The procedure pointers point to the functions above (cast back to their real type).
struct ModuleTag;
using HMODULE = ModuleTag*;
using FARPROC = void (*)();
using GetNativeSystemInfoFn = void (*)(SYSTEM_INFO*);
using GetProductInfoFn = bool (*)(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t*);
using RtlGetVersionFn = int32_t (*)(OSVERSIONINFOEXW*);
using Wow64DisableWow64FsRedirectionFn = bool (*)(void**);
using Wow64RevertWow64FsRedirectionFn = bool (*)(void*);

HMODULE LoadLibraryA(const char* name);
HMODULE LoadLibraryW(const char16_t* name);
HMODULE GetModuleHandleA(const char* name);
HMODULE GetModuleHandleW(const char16_t* name);
FARPROC GetProcAddress(HMODULE module, const char* name);
bool FreeLibrary(HMODULE module);

// Makes a module of this layer available to LoadLibrary (e.g. "crypt32.dll" with its exports). Registering a
// name again replaces its exports. Modules live for the whole process.
void registerModule(std::string_view name, std::vector<std::pair<std::string, FARPROC>> exports);

}  // namespace win32
