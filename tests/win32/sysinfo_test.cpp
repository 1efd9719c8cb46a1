/*
 * Checks the reported system identity: by default a Windows 10.0 standard server on the host's
 * architecture, otherwise whatever a ScopedSystemIdentity installs while it is in scope. Version
 * queries go through GetVersionExA/W and RtlGetVersion, where dwOSVersionInfoSize picks the plain
 * or the extended structure. Module lookups resolve names registered with registerModule and
 * honour a SystemIdentity's lists of missing functions and modules.
 */
#include "platform/win32/sysinfo.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <string>

#include "platform/win32/errors.h"

namespace win32 {
namespace {

TEST(SysInfo, ProductionIsAModernServerOnThisMachinesArchitecture) {
    OSVERSIONINFOEXW info{};
    info.dwOSVersionInfoSize = sizeof info;
    ASSERT_TRUE(GetVersionExW(&info));
    EXPECT_EQ(info.dwMajorVersion, 10u);
    EXPECT_EQ(info.dwMinorVersion, 0u);
    EXPECT_EQ(info.dwPlatformId, VER_PLATFORM_WIN32_NT);
    EXPECT_EQ(info.wProductType, VER_NT_SERVER);
    uint32_t product = 0;
    EXPECT_TRUE(GetProductInfo(10, 0, 0, 0, &product));
    EXPECT_EQ(product, PRODUCT_STANDARD_SERVER);

    utsname u{};
    ASSERT_EQ(uname(&u), 0);
    SYSTEM_INFO si{};
    GetNativeSystemInfo(&si);
    // uname's machine field decides the expected architecture; on other machines only the
    // processor count is checked.
    if (std::string(u.machine) == "x86_64") {
        EXPECT_EQ(si.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_AMD64);
    }
    if (std::string(u.machine) == "aarch64") {
        EXPECT_EQ(si.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_ARM64);
    }
    EXPECT_GE(si.dwNumberOfProcessors, 1u);
}

TEST(SysInfo, StructureSizeSelectsTheForm) {
    OSVERSIONINFOA plain{};
    plain.dwOSVersionInfoSize = sizeof plain;
    EXPECT_TRUE(GetVersionExA(&plain));
    EXPECT_EQ(plain.dwMajorVersion, 10u);

    OSVERSIONINFOEXA ex{};
    ex.dwOSVersionInfoSize = sizeof ex;
    // The extended structure goes through the plain pointer type; its size field tells the call to
    // fill the extended members too.
    EXPECT_TRUE(GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&ex)));
    EXPECT_EQ(ex.wProductType, VER_NT_SERVER);

    OSVERSIONINFOW wrong{};
    // 100 matches neither structure size, so the call fails.
    wrong.dwOSVersionInfoSize = 100;
    SetLastError(0);
    EXPECT_FALSE(GetVersionExW(&wrong));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    OSVERSIONINFOEXW forRtl{};
    // A size field of zero is refused with an NTSTATUS code instead of a last-error value.
    EXPECT_EQ(RtlGetVersion(&forRtl), STATUS_INVALID_PARAMETER);
}

TEST(SysInfo, TestsSetTheIdentity) {
    SystemIdentity id;
    id.majorVersion = 5;
    id.minorVersion = 2;
    id.productType = VER_NT_WORKSTATION;
    id.csdVersion = "Service Pack 2";
    id.servicePackMajor = 2;
    id.processorArchitecture = PROCESSOR_ARCHITECTURE_INTEL;
    // Metrics not set here, such as SM_TABLETPC below, read as 0.
    id.systemMetrics[SM_SERVERR2] = 1;
    {
        ScopedSystemIdentity scope(id);
        OSVERSIONINFOEXW info{};
        info.dwOSVersionInfoSize = sizeof info;
        ASSERT_EQ(RtlGetVersion(&info), STATUS_SUCCESS);
        EXPECT_EQ(info.dwMajorVersion, 5u);
        EXPECT_EQ(info.dwMinorVersion, 2u);
        EXPECT_EQ(std::u16string(info.szCSDVersion), u"Service Pack 2");
        EXPECT_EQ(info.wServicePackMajor, 2);
        EXPECT_EQ(GetSystemMetrics(SM_SERVERR2), 1);
        EXPECT_EQ(GetSystemMetrics(SM_TABLETPC), 0);
        uint32_t product = 99;
        // product goes in as 99; the call fails for this 5.2 identity.
        EXPECT_FALSE(GetProductInfo(5, 2, 2, 0, &product));
        void* old = nullptr;
        SetLastError(0);
        EXPECT_FALSE(Wow64DisableWow64FsRedirection(&old));  // a 32-bit system has no redirection to turn off
        EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    }
    // Once the scope has ended the default identity, version 10, is back.
    OSVERSIONINFOEXW info{};
    info.dwOSVersionInfoSize = sizeof info;
    ASSERT_TRUE(GetVersionExW(&info));
    EXPECT_EQ(info.dwMajorVersion, 10u);
}

TEST(SysInfo, ModuleLookups) {
    const HMODULE kernel32 = LoadLibraryA("KERNEL32.DLL");
    ASSERT_NE(kernel32, nullptr);
    auto nativeInfo =
        reinterpret_cast<GetNativeSystemInfoFn>(GetProcAddress(kernel32, "GetNativeSystemInfo"));
    ASSERT_NE(nativeInfo, nullptr);
    SYSTEM_INFO si{};
    nativeInfo(&si);
    // The function found by name reports the same architecture as currentSystemIdentity.
    EXPECT_EQ(si.wProcessorArchitecture, currentSystemIdentity().processorArchitecture);
    EXPECT_TRUE(FreeLibrary(kernel32));

    const HMODULE ntdll = GetModuleHandleW(u"ntdll.dll");
    ASSERT_NE(ntdll, nullptr);
    auto rtlGetVersion = reinterpret_cast<RtlGetVersionFn>(GetProcAddress(ntdll, "RtlGetVersion"));
    ASSERT_NE(rtlGetVersion, nullptr);
    OSVERSIONINFOEXW info{};
    info.dwOSVersionInfoSize = sizeof info;
    EXPECT_EQ(rtlGetVersion(&info), STATUS_SUCCESS);
    EXPECT_EQ(info.dwMajorVersion, 10u);

    SetLastError(0);
    EXPECT_EQ(LoadLibraryA("no-such-module.dll"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    // An unknown procedure name fails with ERROR_PROC_NOT_FOUND.
    EXPECT_EQ(GetProcAddress(kernel32, "NoSuchFunction"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);

    SystemIdentity id;
    // While this identity is active GetProductInfo and ntdll cannot be found, while other kernel32
    // functions still resolve.
    id.missingFunctions = {"GetProductInfo"};
    id.missingModules = {"ntdll"};
    ScopedSystemIdentity scope(id);
    EXPECT_EQ(GetProcAddress(kernel32, "GetProductInfo"), nullptr);
    EXPECT_NE(GetProcAddress(kernel32, "GetNativeSystemInfo"), nullptr);
    // missingModules lists ntdll without extension and in lower case, and it still hides
    // NTDLL.DLL.
    EXPECT_EQ(GetModuleHandleW(u"NTDLL.DLL"), nullptr);
}

int answer() { return 42; }

TEST(SysInfo, OtherPartsRegisterTheirModules) {
    // Registers a module whose single export name maps to a local function.
    registerModule("vt_helper.dll", {{"Answer", reinterpret_cast<FARPROC>(&answer)}});
    // Looked up in upper case and without an extension, it still finds vt_helper.dll.
    const HMODULE module = LoadLibraryW(u"VT_HELPER");
    ASSERT_NE(module, nullptr);
    auto fn = reinterpret_cast<int (*)()>(GetProcAddress(module, "Answer"));
    ASSERT_NE(fn, nullptr);
    EXPECT_EQ(fn(), 42);
    EXPECT_EQ(GetProcAddress(module, "answer"), nullptr);  // procedure names keep their case
}

}  // namespace
}  // namespace win32
