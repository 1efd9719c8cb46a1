/*
 * Answers the Win32 system-information calls (versions, processor info, metrics, Wow64
 * redirection) from a SystemIdentity. It also serves LoadLibrary and GetProcAddress from an
 * in-process registry of named modules and their exported functions. The identity is the one a
 * ScopedSystemIdentity has installed, or else one built once from uname and sysconf. Module names
 * are matched lower-cased and without ".dll", and the identity's missingModules and
 * missingFunctions make lookups fail as if those were absent. Registered modules are never
 * removed, so an HMODULE stays valid for the life of the process.
 */
#include "platform/win32/sysinfo.h"

#include <strings.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/win32/clock.h"
#include "platform/win32/codepage.h"
#include "platform/win32/errors.h"

namespace win32 {

// An HMODULE points at one of these; its exports are searched by exact name.
struct ModuleTag {
    std::string name;  // normalised: lower case, without ".dll"
    std::vector<std::pair<std::string, FARPROC>> exports;
};

namespace {

// Set by ScopedSystemIdentity; null means the production identity.
std::atomic<const SystemIdentity*> activeIdentity{nullptr};

const SystemIdentity& identity() {
    // Built on first use and kept for the process.
    static const SystemIdentity production = productionSystemIdentity();
    const SystemIdentity* active = activeIdentity.load(std::memory_order_acquire);
    return active != nullptr ? *active : production;
}

// "KERNEL32.DLL" and "kernel32" both become "kernel32"; the suffix is stripped only from longer
// names, so a name that is only ".dll" keeps it.
std::string normalisedModuleName(std::string_view name) {
    std::string n(name);
    std::transform(n.begin(), n.end(), n.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (n.size() > 4 && n.compare(n.size() - 4, 4, ".dll") == 0) n.resize(n.size() - 4);
    return n;
}

bool containsNoCase(const std::set<std::string>& names, std::string_view name, bool isModule) {
    for (const std::string& n : names) {
        // Module names compare after normalising both sides; other names compare
        // case-insensitively, and only at equal length.
        if (isModule ? normalisedModuleName(n) == normalisedModuleName(name)
                     : (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0)) {
            return true;
        }
    }
    return false;
}

bool is64Bit(uint16_t architecture) {
    return architecture == PROCESSOR_ARCHITECTURE_AMD64 || architecture == PROCESSOR_ARCHITECTURE_IA64 ||
           architecture == PROCESSOR_ARCHITECTURE_ARM64;
}

// Plain functions whose addresses go into the export list in place of the clock calls themselves.
uint32_t tickCountExport() { return GetTickCount(); }
uint64_t tickCount64Export() { return GetTickCount64(); }

struct Modules {
    std::mutex mutex;
    std::vector<std::unique_ptr<ModuleTag>> list;

    Modules() {
        add("kernel32",
            {{"GetNativeSystemInfo", reinterpret_cast<FARPROC>(&GetNativeSystemInfo)},
             {"GetProductInfo", reinterpret_cast<FARPROC>(&GetProductInfo)},
             {"Wow64DisableWow64FsRedirection", reinterpret_cast<FARPROC>(&Wow64DisableWow64FsRedirection)},
             {"Wow64RevertWow64FsRedirection", reinterpret_cast<FARPROC>(&Wow64RevertWow64FsRedirection)},
             {"GetTickCount", reinterpret_cast<FARPROC>(&tickCountExport)},
             {"GetTickCount64", reinterpret_cast<FARPROC>(&tickCount64Export)}});
        add("ntdll", {{"RtlGetVersion", reinterpret_cast<FARPROC>(&RtlGetVersion)}});
    }
    void add(std::string_view name, std::vector<std::pair<std::string, FARPROC>> exports) {
        const std::string n = normalisedModuleName(name);
        // Registering an existing name replaces its exports in place, so an HMODULE already handed
        // out stays valid and sees the new exports; unique_ptr keeps each tag's address fixed as
        // the list grows.
        for (auto& m : list) {
            if (m->name == n) {
                m->exports = std::move(exports);
                return;
            }
        }
        list.push_back(std::make_unique<ModuleTag>(ModuleTag{n, std::move(exports)}));
    }
};

Modules& modules() {
    static Modules m;
    return m;
}

HMODULE findModule(std::string_view name) {
    // The identity's missing list is checked before the registry, so a listed module fails even
    // when it is registered.
    if (containsNoCase(identity().missingModules, name, true)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    const std::string n = normalisedModuleName(name);
    Modules& m = modules();
    std::lock_guard lock(m.mutex);
    for (auto& module : m.list) {
        if (module->name == n) return module.get();
    }
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

template <typename Info>
void fillVersion(const SystemIdentity& id, Info* info) {
    info->dwMajorVersion = id.majorVersion;
    info->dwMinorVersion = id.minorVersion;
    info->dwBuildNumber = id.buildNumber;
    info->dwPlatformId = id.platformId;
    // Zeroing the whole service-pack string also terminates it for fillCsdA and fillCsdW, which
    // copy at most 127 characters and write no terminator, so fillVersion must run first.
    std::fill(std::begin(info->szCSDVersion), std::end(info->szCSDVersion), 0);
}

template <typename Info>
void fillVersionEx(const SystemIdentity& id, Info* info) {
    info->wServicePackMajor = id.servicePackMajor;
    info->wServicePackMinor = id.servicePackMinor;
    info->wSuiteMask = id.suiteMask;
    info->wProductType = id.productType;
    info->wReserved = 0;
}

void fillCsdA(const SystemIdentity& id, char (&out)[128]) {
    const size_t n = std::min<size_t>(id.csdVersion.size(), 127);
    std::memcpy(out, id.csdVersion.data(), n);
}

void fillCsdW(const SystemIdentity& id, char16_t (&out)[128]) {
    // The UTF-8 text is converted first, so the 127 limit counts UTF-16 units.
    const std::u16string wide = utf8ToUtf16(id.csdVersion);
    std::copy_n(wide.begin(), std::min<size_t>(wide.size(), 127), out);
}

template <typename Info>
bool checkSize(const Info* info) {
    // The size must match the exact structure; 0 or another structure's size fails with
    // ERROR_INVALID_PARAMETER.
    if (info == nullptr || info->dwOSVersionInfoSize != sizeof(Info)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    return true;
}

}  // namespace

SystemIdentity productionSystemIdentity() {
    SystemIdentity id;
    utsname u{};
    id.processorArchitecture = PROCESSOR_ARCHITECTURE_UNKNOWN;
    if (uname(&u) == 0) {
        const std::string_view machine(u.machine);
        // uname's machine name picks the architecture: names such as "i386" or "i686" count as
        // Intel, any other name starting with "arm" counts as ARM, and an unknown name leaves
        // UNKNOWN.
        if (machine == "x86_64" || machine == "amd64") {
            id.processorArchitecture = PROCESSOR_ARCHITECTURE_AMD64;
        } else if (machine == "aarch64" || machine == "arm64") {
            id.processorArchitecture = PROCESSOR_ARCHITECTURE_ARM64;
        } else if (machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86") {
            id.processorArchitecture = PROCESSOR_ARCHITECTURE_INTEL;
        } else if (machine.substr(0, 3) == "arm") {
            id.processorArchitecture = PROCESSOR_ARCHITECTURE_ARM;
        } else if (machine == "ia64") {
            id.processorArchitecture = PROCESSOR_ARCHITECTURE_IA64;
        }
    }
    const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    // A failing sysconf falls back to one processor and a 4096-byte page.
    id.numberOfProcessors = cpus > 0 ? static_cast<uint32_t>(cpus) : 1;
    const long page = sysconf(_SC_PAGESIZE);
    id.pageSize = page > 0 ? static_cast<uint32_t>(page) : 4096;
    return id;
}

SystemIdentity currentSystemIdentity() { return identity(); }

ScopedSystemIdentity::ScopedSystemIdentity(SystemIdentity id) : previous_(nullptr), identity_(std::move(id)) {
    // The destructor restores the previous pointer, so nested scopes must end in reverse order,
    // and a reference from identity() must not outlive its scope.
    previous_ = activeIdentity.exchange(&identity_, std::memory_order_acq_rel);
}
ScopedSystemIdentity::~ScopedSystemIdentity() { activeIdentity.store(previous_, std::memory_order_release); }

bool GetVersionExA(OSVERSIONINFOA* info) {
    // A caller may pass the extended structure through the plain pointer, as on Windows.
    if (info != nullptr && info->dwOSVersionInfoSize == sizeof(OSVERSIONINFOEXA)) {
        // Handled by the extended overload, which also fills the service-pack and product fields.
        return GetVersionExA(reinterpret_cast<OSVERSIONINFOEXA*>(info));
    }
    if (!checkSize(info)) return false;
    fillVersion(identity(), info);
    fillCsdA(identity(), info->szCSDVersion);
    return true;
}

bool GetVersionExA(OSVERSIONINFOEXA* info) {
    if (!checkSize(info)) return false;
    const SystemIdentity& id = identity();
    fillVersion(id, info);
    fillCsdA(id, info->szCSDVersion);
    fillVersionEx(id, info);
    return true;
}

bool GetVersionExW(OSVERSIONINFOW* info) {
    if (info != nullptr && info->dwOSVersionInfoSize == sizeof(OSVERSIONINFOEXW)) {
        return GetVersionExW(reinterpret_cast<OSVERSIONINFOEXW*>(info));
    }
    if (!checkSize(info)) return false;
    fillVersion(identity(), info);
    fillCsdW(identity(), info->szCSDVersion);
    return true;
}

bool GetVersionExW(OSVERSIONINFOEXW* info) {
    if (!checkSize(info)) return false;
    const SystemIdentity& id = identity();
    fillVersion(id, info);
    fillCsdW(id, info->szCSDVersion);
    fillVersionEx(id, info);
    return true;
}

int32_t RtlGetVersion(OSVERSIONINFOEXW* info) {
    if (info == nullptr || info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOEXW))
        return STATUS_INVALID_PARAMETER;
    // The size was checked just above, so this call cannot fail.
    GetVersionExW(info);
    return STATUS_SUCCESS;
}

void GetNativeSystemInfo(SYSTEM_INFO* info) {
    const SystemIdentity& id = identity();
    *info = SYSTEM_INFO{};
    info->wProcessorArchitecture = id.processorArchitecture;
    info->dwPageSize = id.pageSize;
    info->lpMinimumApplicationAddress = reinterpret_cast<void*>(uintptr_t{0x10000});
    info->lpMaximumApplicationAddress = reinterpret_cast<void*>(uintptr_t{0x7FFFFFFEFFFF});
    // One mask bit per processor, up to the width of a pointer: 4 processors give 0xF, and 64 or
    // more on a 64-bit build set every bit, which also avoids a shift by the full width.
    const uint32_t n = std::min<uint32_t>(id.numberOfProcessors, sizeof(uintptr_t) * 8);
    info->dwActiveProcessorMask = n >= sizeof(uintptr_t) * 8 ? ~uintptr_t{0} : ((uintptr_t{1} << n) - 1);
    // The count itself is not capped.
    info->dwNumberOfProcessors = id.numberOfProcessors;
    info->dwAllocationGranularity = 65536;
}

void GetSystemInfo(SYSTEM_INFO* info) { GetNativeSystemInfo(info); }

bool GetProductInfo(uint32_t osMajor, uint32_t /*osMinor*/, uint32_t /*spMajor*/, uint32_t /*spMinor*/,
                    uint32_t* productType) {
    if (productType == nullptr) return false;
    // Versions before 6 get product type 0 and false; the minor and service-pack arguments are
    // ignored.
    if (osMajor < 6) {
        *productType = 0;
        return false;
    }
    *productType = identity().productInfoType;
    return true;
}

int GetSystemMetrics(int index) {
    const auto& metrics = identity().systemMetrics;
    const auto it = metrics.find(index);
    // An index the identity does not list reads as 0.
    return it == metrics.end() ? 0 : it->second;
}

bool Wow64DisableWow64FsRedirection(void** oldValue) {
    // Only a 64-bit architecture accepts these calls; nothing is redirected either way, and the
    // old value given back is null.
    if (!is64Bit(identity().processorArchitecture)) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return false;
    }
    if (oldValue != nullptr) *oldValue = nullptr;
    return true;
}

bool Wow64RevertWow64FsRedirection(void* /*oldValue*/) {
    if (!is64Bit(identity().processorArchitecture)) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return false;
    }
    return true;
}

HMODULE LoadLibraryA(const char* name) {
    if (name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return findModule(name);
}

HMODULE LoadLibraryW(const char16_t* name) {
    if (name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return findModule(utf16ToUtf8(name));
}

// Same lookup as LoadLibrary, with no reference counting.
HMODULE GetModuleHandleA(const char* name) { return LoadLibraryA(name); }
HMODULE GetModuleHandleW(const char16_t* name) { return LoadLibraryW(name); }

FARPROC GetProcAddress(HMODULE module, const char* name) {
    if (module == nullptr || name == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    const SystemIdentity& id = identity();
    // A function listed as missing fails in any case even when exported, while the export itself
    // must match in case.
    if (!containsNoCase(id.missingFunctions, name, false)) {
        // The lock is held because registerModule may replace this module's exports at the same
        // time.
        std::lock_guard lock(modules().mutex);
        for (const auto& [exportName, proc] : module->exports) {
            if (exportName == name) return proc;
        }
    }
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
}

bool FreeLibrary(HMODULE module) {
    if (module == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    // Modules are never unloaded, so any non-null module succeeds.
    return true;
}

void registerModule(std::string_view name, std::vector<std::pair<std::string, FARPROC>> exports) {
    Modules& m = modules();
    std::lock_guard lock(m.mutex);
    m.add(name, std::move(exports));
}

}  // namespace win32
