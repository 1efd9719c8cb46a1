/*
 * Identifies the running Windows system: its name, edition, an OS code, service pack, role and
 * several flags. detect() reads the version through ntdll's RtlGetVersion and applies the name and
 * edition by major and minor version, then an edition from GetProductInfo, then the role and
 * terminal-services flag. After that it checks the native architecture and whether a Hyper-V host
 * is present. Optional functions are resolved at run time from the kernel32 module loaded by the
 * constructor; a function that is missing just skips its step. The order matters because
 * applyProductInfo and detectHyperVHost both read osCode_, which applyNameAndEdition sets.
 */
#include "common/os_version_info.h"

#include <cstring>

#include "platform/win32/environment.h"
#include "platform/win32/file.h"

namespace dorvane::osversion {
namespace {

// These are bits tested against the wSuiteMask reported with the version.
constexpr uint16_t kSuiteSmallBusiness = 0x0001;
constexpr uint16_t kSuiteEnterprise = 0x0002;
constexpr uint16_t kSuiteTerminal = 0x0010;
constexpr uint16_t kSuiteSmallBusinessRestricted = 0x0020;
constexpr uint16_t kSuiteEmbeddedNt = 0x0040;
constexpr uint16_t kSuiteDatacenter = 0x0080;
constexpr uint16_t kSuiteSingleUserTs = 0x0100;
constexpr uint16_t kSuitePersonal = 0x0200;
constexpr uint16_t kSuiteBlade = 0x0400;
constexpr uint16_t kSuiteStorageServer = 0x2000;
constexpr uint16_t kSuiteComputeServer = 0x4000;

// Each entry maps a product type returned by GetProductInfo to an edition name, and says whether
// that type is a server core installation.
struct ProductEdition {
    uint32_t productType;
    const char* edition;
    bool serverCore;
};

// The table is searched front to back and the first match wins. Several types share one name. A
// type that is not listed leaves the edition from applyNameAndEdition in place.
constexpr ProductEdition kProductEditions[] = {
    {1, "Ultimate", false},
    {28, "Ultimate", false},
    {71, "Ultimate", false},
    {2, "Home Basic", false},
    {5, "Home Basic", false},
    {3, "Home Premium", false},
    {26, "Home Premium", false},
    {4, "Enterprise", false},
    {27, "Enterprise", false},
    {6, "Business", false},
    {16, "Business", false},
    {7, "Server Standard", false},
    {36, "Server Standard", false},
    {8, "Server Datacenter", false},
    {37, "Server Datacenter", false},
    {9, "Small Business Server", false},
    {10, "Server Enterprise", false},
    {38, "Server Enterprise", false},
    {11, "Starter", false},
    {12, "Server Datacenter", true},
    {39, "Server Datacenter", true},
    {13, "Server Core", true},
    {40, "Server Core", true},
    {14, "Server Enterprise", true},
    {41, "Server Enterprise", true},
    {17, "Web Server", false},
    {18, "Cluster Server", false},
    {19, "Home Server", false},
    {20, "Storage Server Express", false},
    {21, "Storage Server Standard", false},
    {22, "Storage Server Workgroup", false},
    {23, "Storage Server Enterprise", false},
    {24, "Server for Small Business", false},
    {25, "Small Business Server Premium", false},
    {29, "Web Server", true},
    {30, "Windows Essential Business Server Management Server", false},
    {31, "Windows Essential Business Server Security Server", false},
    {32, "Windows Essential Business Server Messaging Server", false},
    {42, "Microsoft Hyper-V Server", false},
    {48, "Professional", false},
    {49, "Professional", false},
    {69, "Professional", false},
};

// The names of 6.0 to 6.3 and 10.0: workstation and server, with their codes.
struct Generation {
    uint32_t major;
    uint32_t minor;
    const char* workstation;
    uint32_t workstationCode;
    const char* server;
    uint32_t serverCode;
};

// Only exact major and minor pairs match. For example, 6.4 or 10.1 match no row.
constexpr Generation kGenerations[] = {
    {6, 0, "Windows Vista", kWindowsVista, "Windows Server 2008", kWindowsServer2008},
    {6, 1, "Windows 7", kWindows7, "Windows Server 2008 R2", kWindowsServer2008R2},
    {6, 2, "Windows 8", kWindows8, "Windows Server 2012", kWindowsServer2012},
    {6, 3, "Windows 8.1", kWindows81, "Windows Server 2012 R2", kWindowsServer2012R2},
    {10, 0, "Windows 10", kWindows10, "Windows Server 2016", kWindowsServer2016},
};

// Returns null when the module is null or the export is missing, so callers test only the result.
template <typename Fn>
Fn lookUp(win32::HMODULE module, const char* name) {
    if (module == nullptr) return nullptr;
    return reinterpret_cast<Fn>(win32::GetProcAddress(module, name));
}

}  // namespace

// LoadLibraryW adds a reference that the destructor releases. If the load fails, every lookUp on
// kernel32_ yields null.
OsVersionInfo::OsVersionInfo() : kernel32_(win32::LoadLibraryW(u"kernel32.dll")) {}

OsVersionInfo::~OsVersionInfo() {
    if (kernel32_ != nullptr) win32::FreeLibrary(kernel32_);
}

// When the version query fails, the version fields keep their defaults, but the architecture and
// Hyper-V checks still run. The function returns true in every case.
bool OsVersionInfo::detect() {
    const auto getNativeSystemInfo = lookUp<win32::GetNativeSystemInfoFn>(kernel32_, "GetNativeSystemInfo");
    win32::OSVERSIONINFOEXW info{};
    if (queryVersionInfo(info)) {
        build_ = info.dwBuildNumber;
        major_ = info.dwMajorVersion;
        minor_ = info.dwMinorVersion;
        // This runs before applyProductInfo, which overwrites edition_ for Vista and later.
        applyNameAndEdition(info);
        servicePack_ = info.wServicePackMajor;
        applyProductInfo(info);
        applySuiteAndRole(info);
    }
    if (getNativeSystemInfo != nullptr) {
        win32::SYSTEM_INFO system{};
        getNativeSystemInfo(&system);
        // Only AMD64 and IA64 set the flag. Nothing here clears it, so a flag already set by the
        // 5.2 workstation case stays set.
        if (system.wProcessorArchitecture == win32::PROCESSOR_ARCHITECTURE_AMD64 ||
            system.wProcessorArchitecture == win32::PROCESSOR_ARCHITECTURE_IA64) {
            is64Bit_ = true;
        }
    }
    // This runs last because it needs the osCode_ chosen above.
    detectHyperVHost();
    return true;
}

bool OsVersionInfo::queryVersionInfo(win32::OSVERSIONINFOEXW& info) {
    // The structure is zeroed and its size is filled in because RtlGetVersion reads
    // dwOSVersionInfoSize to learn which structure it was given.
    std::memset(&info, 0, sizeof info);
    info.dwOSVersionInfoSize = sizeof info;
    // ntdll is always loaded; it is only looked up, not loaded, and so not released either.
    win32::HMODULE ntdll = win32::GetModuleHandleW(u"ntdll.dll");
    const auto rtlGetVersion = lookUp<win32::RtlGetVersionFn>(ntdll, "RtlGetVersion");
    if (rtlGetVersion == nullptr) return false;
    // RtlGetVersion returns an NTSTATUS. Only STATUS_SUCCESS counts as a result.
    return rtlGetVersion(&info) == win32::STATUS_SUCCESS;
}

void OsVersionInfo::applyNameAndEdition(const win32::OSVERSIONINFOEXW& info) {
    const uint16_t suite = info.wSuiteMask;
    const bool workstation = info.wProductType == win32::VER_NT_WORKSTATION;
    const uint32_t major = info.dwMajorVersion;
    const uint32_t minor = info.dwMinorVersion;

    // Majors 0 to 2, 7 to 9 and above 10 land here. For example, major 8 gives this name.
    if (major < 3 || (major >= 7 && major <= 9) || major > 10) {
        name_ = "Unknown Windows Operating System";  // the code stays as it was
    } else if (major == 3) {
        name_ = "Windows NT 3.51";
        osCode_ = kWindowsNt351;
    } else if (major == 4) {
        // A 4.x version whose minor is not 0, or whose platform is not NT, leaves the name and
        // code unchanged.
        if (minor == 0 && info.dwPlatformId == win32::VER_PLATFORM_WIN32_NT) {
            name_ = "Windows NT 4.0";
            osCode_ = kWindowsNt40;
            if (suite & kSuiteEnterprise) edition_ = "Enterprise Edition";
        }
    } else if (major == 5 && minor == 0) {
        name_ = "Windows 2000";
        osCode_ = kWindows2000;
        if (suite & kSuiteDatacenter) {
            edition_ = "Datacenter Server";
        } else if (suite & kSuiteEnterprise) {
            edition_ = "Advanced Server";
        }
    } else if (major == 5 && minor == 1) {
        name_ = "Windows XP";
        osCode_ = kWindowsXp;
        // The personal bit is tested first. The tablet and media center metrics are consulted only
        // when it is clear.
        if (suite & kSuitePersonal) {
            edition_ = "Home";
        } else if (win32::GetSystemMetrics(win32::SM_TABLETPC) != 0) {
            edition_ = "Tablet PC";
        } else if (win32::GetSystemMetrics(win32::SM_MEDIACENTER) != 0) {
            edition_ = "Media Center";
        } else {
            edition_ = "Professional";
        }
        // The embedded bit replaces whichever edition was chosen above.
        if (suite & kSuiteEmbeddedNt) edition_ = "Embedded";
    } else if (major == 5 && minor == 2) {
        if (workstation) {
            // Only the 64-bit edition of XP carries version 5.2.
            name_ = "Windows XP";
            edition_ = "Professional";
            is64Bit_ = true;
            osCode_ = kWindowsXp;
        } else {
            name_ = "Windows Server 2003";
            if (win32::GetSystemMetrics(win32::SM_SERVERR2) > 0) name_ += " R2";
            osCode_ = kWindowsServer2003;
            // The first bit that matches decides. For example, a suite with both the datacenter
            // and enterprise bits gives "Datacenter Edition".
            if (suite & kSuiteDatacenter) {
                edition_ = "Datacenter Edition";
            } else if (suite & kSuiteComputeServer) {
                edition_ = "Compute Cluster Edition";
            } else if (suite & kSuiteEnterprise) {
                edition_ = "Enterprise Edition";
            } else if (suite & kSuiteBlade) {
                edition_ = "Web Edition";
            } else if (suite & kSuiteStorageServer) {
                edition_ = "Storage Server";
            } else if ((suite & kSuiteSmallBusiness) && (suite & kSuiteSmallBusinessRestricted)) {
                edition_ = "Small Business Server";
            } else {
                edition_ = "Standard Edition";
            }
        }
    } else {
        // Versions 5.3 and up, 6.x and 10.x reach this loop. A pair with no row leaves the name,
        // code and edition unchanged. For example, a 6.1 server with the enterprise bit gives
        // "Windows Server 2008 R2" and "Enterprise".
        for (const Generation& g : kGenerations) {
            if (g.major != major || g.minor != minor) continue;
            if (workstation) {
                name_ = g.workstation;
                osCode_ = g.workstationCode;
                // A workstation's edition is empty unless the personal bit is set.
                edition_ = (suite & kSuitePersonal) ? "Home Basic / Home Premium" : "";
            } else {
                name_ = g.server;
                osCode_ = g.serverCode;
                if (suite & kSuiteDatacenter) {
                    edition_ = "Datacenter Edition";
                } else if (suite & kSuiteEnterprise) {
                    edition_ = "Enterprise";
                } else {
                    edition_ = "Standard";
                }
            }
        }
    }
}

void OsVersionInfo::applyProductInfo(const win32::OSVERSIONINFOEXW& info) {
    // This relies on the osCode_ set by applyNameAndEdition, so it must run after that call.
    if (osCode_ < kWindowsVista) return;
    const auto getProductInfo = lookUp<win32::GetProductInfoFn>(kernel32_, "GetProductInfo");
    if (getProductInfo == nullptr) return;
    uint32_t productType = 0;
    // If the call fails, the edition chosen earlier stays.
    if (!getProductInfo(info.dwMajorVersion, info.dwMinorVersion, info.wServicePackMajor,
                        info.wServicePackMinor, &productType)) {
        return;
    }
    for (const ProductEdition& p : kProductEditions) {
        if (p.productType != productType) continue;
        edition_ = p.edition;
        // serverCore_ is only ever set here, never cleared.
        if (p.serverCore) serverCore_ = true;
        return;
    }
}

void OsVersionInfo::applySuiteAndRole(const win32::OSVERSIONINFOEXW& info) {
    switch (info.wProductType) {
        case win32::VER_NT_DOMAIN_CONTROLLER:
            role_ = kRoleDomainController;
            break;
        case win32::VER_NT_SERVER:
            role_ = kRoleServer;
            break;
        case win32::VER_NT_WORKSTATION:
            role_ = kRoleWorkstation;
            break;
        default:
            role_ = kRoleOther;
            break;
    }
    // Terminal services count only when the single-user bit is clear. For example, a suite of
    // 0x0010 gives true and 0x0110 gives false.
    terminalServices_ = (info.wSuiteMask & kSuiteTerminal) && !(info.wSuiteMask & kSuiteSingleUserTs);
}

void OsVersionInfo::detectHyperVHost() {
    // Systems older than Vista, or a kernel32 that failed to load, skip the check.
    if (osCode_ < kWindowsVista || kernel32_ == nullptr) return;
    const auto disableRedirection =
        lookUp<win32::Wow64DisableWow64FsRedirectionFn>(kernel32_, "Wow64DisableWow64FsRedirection");
    const auto revertRedirection =
        lookUp<win32::Wow64RevertWow64FsRedirectionFn>(kernel32_, "Wow64RevertWow64FsRedirection");
    void* oldValue = nullptr;
    // A 32-bit system has no redirection to switch off, and no Hyper-V host either.
    if (disableRedirection == nullptr || !disableRedirection(&oldValue)) return;

    char path[260] = {};
    const uint32_t needed =
        win32::ExpandEnvironmentStringsA("%SYSTEMROOT%/system32/vmms.exe", path, sizeof path);
    // ExpandEnvironmentStringsA returns 0 on failure, or the size it needs including the
    // terminator. A value above the buffer size means the path was not written.
    if (needed != 0 && needed <= sizeof path) {
        // The file is opened only to test that it exists and can be read, then closed at once.
        win32::HANDLE file = win32::CreateFileA(path, win32::GENERIC_READ, win32::FILE_SHARE_READ, nullptr,
                                                win32::OPEN_EXISTING, 0, nullptr);
        if (file != win32::INVALID_HANDLE_VALUE) {
            win32::CloseHandle(file);
            hyperVHost_ = true;
        }
    }
    // Restores the redirection state that the disable call saved in oldValue.
    if (revertRedirection != nullptr) revertRedirection(oldValue);
}

}  // namespace dorvane::osversion
