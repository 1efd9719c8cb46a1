/*
 * Implements the registry wrapper. The constructor fills the computer names and the system flags
 * once. Each registry call then opens its key with the access it needs, passing that access
 * through viewMask, acts, closes the key, and leaves the system text for a failing code in the
 * narrow or the wide buffer.
 */
#include "common/c_registry.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "platform/win32/computer.h"
#include "platform/win32/errors.h"
#include "platform/win32/sysinfo.h"

namespace {
// The max-width flag makes the system drop the message's line breaks, so the error texts come out
// as one line.
constexpr uint32_t kFormatFlags = win32::FORMAT_MESSAGE_FROM_SYSTEM | win32::FORMAT_MESSAGE_MAX_WIDTH_MASK;
constexpr uint32_t kLanguage = win32::MAKELANGID(win32::LANG_NEUTRAL, win32::SUBLANG_SYS_DEFAULT);
}  // namespace

CRegistry::CRegistry(win32::HKEY root) : root_(root) {
    clearTexts();
    std::memset(computerName_, 0, sizeof computerName_);
    std::memset(fullyQualifiedName_, 0, sizeof fullyQualifiedName_);
    std::memset(thirdName_, 0, sizeof thirdName_);
    // probeWow64Node runs after the names and clears the texts itself, so a newly built object may
    // already hold its failure text in errorText().
    readComputerNames();
    ready_ = 1;
    is64Bit_ = probeWow64Node();
    // detectSystem runs last; it can only raise is64Bit_ to 1, never lower what the probe found.
    detectSystem();
}

CRegistry::~CRegistry() { win32::RegCloseKey(root_); }

void CRegistry::clearTexts() {
    std::memset(errorText_, 0, sizeof errorText_);
    std::memset(errorTextW_, 0, sizeof errorTextW_);
}

void CRegistry::setErrorText(uint32_t code) {
    win32::FormatMessageA(kFormatFlags, nullptr, code, kLanguage, errorText_, kErrorSize, nullptr);
}

void CRegistry::setErrorTextW(uint32_t code) {
    win32::FormatMessageW(kFormatFlags, nullptr, code, kLanguage, errorTextW_, kErrorSize, nullptr);
}

void CRegistry::readComputerNames() {
    char fullyQualified[kNameSize] = {};
    char host[kNameSize] = {};
    uint32_t size = kNameSize;
    const bool haveFullyQualified =
        win32::GetComputerNameExA(win32::ComputerNamePhysicalDnsFullyQualified, fullyQualified, &size);
    // The first call rewrote size with the name's length, so it is reset before the second call.
    size = kNameSize;
    win32::GetComputerNameExA(win32::ComputerNameDnsHostname, host, &size);
    // Only the host name is upper-cased; the fully qualified name keeps the system's spelling.
    for (char* p = host; *p; ++p) *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    // The names live in fixed buffers: a longer name is cut, as the system's own buffers would cut it.
    auto put = [](char* out, const char* prefix, const char* name) {
        return std::snprintf(out, kNameSize, "%s%s", prefix, name) < static_cast<int>(kNameSize);
    };
    put(computerName_, "\\\\", host);
    // Without a fully qualified name, the field copies computerName_ with its prefix, for example
    // "\\HOST".
    if (haveFullyQualified)
        put(fullyQualifiedName_, "\\\\", fullyQualified);
    else
        put(fullyQualifiedName_, "", computerName_);
}

void CRegistry::detectSystem() {
    win32::OSVERSIONINFOEXW version{};
    version.dwOSVersionInfoSize = sizeof version;
    if (win32::GetVersionExW(&version) && version.dwMajorVersion == 4 && version.dwMinorVersion == 0 &&
        version.dwPlatformId == win32::VER_PLATFORM_WIN32_NT)
        isNt4_ = 1;
    win32::HMODULE kernel = win32::LoadLibraryA("kernel32.dll");
    if (kernel == nullptr) return;
    // The function is looked up at run time, so a kernel32 without GetNativeSystemInfo leaves the
    // probe's answer; AMD64 and IA64 count as 64-bit.
    if (auto fn = reinterpret_cast<win32::GetNativeSystemInfoFn>(
            win32::GetProcAddress(kernel, "GetNativeSystemInfo"))) {
        win32::SYSTEM_INFO info{};
        fn(&info);
        if (info.wProcessorArchitecture == win32::PROCESSOR_ARCHITECTURE_AMD64 ||
            info.wProcessorArchitecture == win32::PROCESSOR_ARCHITECTURE_IA64)
            is64Bit_ = 1;
    }
    win32::FreeLibrary(kernel);
}

bool CRegistry::createKey(const char16_t* key) {
    clearTexts();
    win32::HKEY handle = nullptr;
    // The key is opened first and created only when that fails; RegCreateKeyExW creates every
    // missing level of the path.
    int32_t rc = win32::RegOpenKeyExW(root_, key, 0, viewMask(win32::KEY_QUERY_VALUE), &handle);
    if (rc != 0)
        rc = win32::RegCreateKeyExW(root_, key, 0, nullptr, win32::REG_OPTION_NON_VOLATILE,
                                    viewMask(win32::KEY_QUERY_VALUE), nullptr, &handle, nullptr);
    if (rc != 0) {
        setErrorTextW(static_cast<uint32_t>(rc));
        return false;
    }
    win32::RegCloseKey(handle);
    return true;
}

bool CRegistry::setStringValue(const char16_t* key, const char16_t* name, const char16_t* text) {
    clearTexts();
    // A null text fails with ERROR_INVALID_PARAMETER before the registry is touched.
    if (text == nullptr) {
        setErrorTextW(win32::ERROR_INVALID_PARAMETER);
        return false;
    }
    win32::HKEY handle = nullptr;
    int32_t rc = win32::RegOpenKeyExW(root_, key, 0, viewMask(win32::KEY_SET_VALUE), &handle);
    // The key is only opened, never created, so a missing key fails with the open's code.
    if (rc == 0) {
        const size_t length = std::char_traits<char16_t>::length(text);
        // The size counts the terminator: "abc" is (3 + 1) * 2 = 8 bytes.
        rc = win32::RegSetValueExW(handle, name, 0, win32::REG_SZ, reinterpret_cast<const uint8_t*>(text),
                                   static_cast<uint32_t>((length + 1) * sizeof(char16_t)));
        win32::RegCloseKey(handle);
    }
    if (rc != 0) {
        setErrorTextW(static_cast<uint32_t>(rc));
        return false;
    }
    return true;
}

bool CRegistry::setCategoryCount(const char16_t* key) {
    clearTexts();
    win32::HKEY handle = nullptr;
    int32_t rc = win32::RegOpenKeyExW(root_, key, 0, viewMask(win32::KEY_SET_VALUE), &handle);
    if (rc == 0) {
        const uint8_t zero[4] = {0, 0, 0, 0};
        // Four zero bytes make the REG_DWORD value 0.
        rc = win32::RegSetValueExW(handle, u"CategoryCount", 0, win32::REG_DWORD, zero, sizeof zero);
        win32::RegCloseKey(handle);
    }
    if (rc != 0) {
        setErrorTextW(static_cast<uint32_t>(rc));
        return false;
    }
    return true;
}

bool CRegistry::keyExists(const char16_t* key) {
    clearTexts();
    win32::HKEY handle = nullptr;
    int32_t rc = win32::RegOpenKeyExW(root_, key, 0, viewMask(win32::KEY_QUERY_VALUE), &handle);
    if (rc != 0) {
        setErrorText(static_cast<uint32_t>(rc));
        return false;
    }
    win32::RegCloseKey(handle);
    return true;
}

int CRegistry::probeWow64Node() {
    clearTexts();
    win32::HKEY handle = nullptr;
    // The WOW6432Node branch exists on 64-bit Windows, so opening this key counts as a 64-bit
    // system; any failure counts as not.
    int32_t rc =
        win32::RegOpenKeyExA(root_, "Software\\WOW6432Node\\Microsoft\\Windows NT\\CurrentVersion\\NtVdm64",
                             0, viewMask(win32::KEY_QUERY_VALUE), &handle);
    if (rc != 0) {
        setErrorText(static_cast<uint32_t>(rc));
        return 0;
    }
    win32::RegCloseKey(handle);
    return 1;
}
