// The version of the operating system the collector runs on, as the Windows version queries report it:
// product name, edition, a code that orders the generations, version numbers and a few flags. On this system
// the queries answer a fixed modern server identity (platform/win32/sysinfo.h), so the OS code is at least 5
// and the defaults for modern systems hold.
//
// Build, call detect() once, then read. detect() never fails: a query or function that is not there leaves
// its fields as they were. An object belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "platform/win32/sysinfo.h"

namespace dorvane::osversion {

// OS codes of the generations (the name table).
enum OsCode : uint32_t {
    kWindowsNt351 = 0,
    kWindowsNt40 = 1,
    kWindows2000 = 2,
    kWindowsXp = 3,
    kWindowsServer2003 = 4,
    kWindowsVista = 5,
    kWindowsServer2008 = 6,
    kWindows7 = 7,
    kWindowsServer2008R2 = 8,
    kWindows8 = 9,
    kWindowsServer2012 = 10,
    kWindows81 = 11,
    kWindowsServer2012R2 = 12,
    kWindows10 = 13,
    kWindowsServer2016 = 14,
};

// Roles from the product type.
enum Role : uint32_t { kRoleOther = 0, kRoleWorkstation = 1, kRoleServer = 2, kRoleDomainController = 3 };

class OsVersionInfoBase {
  public:
    OsVersionInfoBase() = default;
    virtual ~OsVersionInfoBase() = default;
    virtual bool detect() = 0;

    const std::string& name() const { return name_; }
    const std::string& edition() const { return edition_; }
    uint32_t servicePack() const { return servicePack_; }
    uint32_t osCode() const { return osCode_; }
    uint32_t buildNumber() const { return build_; }
    uint32_t majorVersion() const { return major_; }
    uint32_t minorVersion() const { return minor_; }
    bool is64Bit() const { return is64Bit_; }
    bool isServerCore() const { return serverCore_; }
    bool isHyperVHost() const { return hyperVHost_; }
    bool hasTerminalServices() const { return terminalServices_; }
    uint32_t role() const { return role_; }

  protected:
    std::string name_;
    std::string edition_;
    uint32_t servicePack_ = 0;
    uint32_t osCode_ = 0;
    uint32_t build_ = 0;
    uint32_t major_ = 0;
    uint32_t minor_ = 0;
    bool is64Bit_ = false;
    bool serverCore_ = false;
    bool hyperVHost_ = false;
    bool terminalServices_ = false;
    uint32_t role_ = 0;
};

class OsVersionInfo : public OsVersionInfoBase {
  public:
    // Loads "kernel32.dll", in which detect() looks up the functions it binds at run time.
    OsVersionInfo();
    ~OsVersionInfo() override;
    OsVersionInfo(const OsVersionInfo&) = delete;
    OsVersionInfo& operator=(const OsVersionInfo&) = delete;

    // Fills the fields from the version query, the product information, the native system information and the
    // presence of the Hyper-V management service's program. Returns true.
    bool detect() override;

  private:
    bool queryVersionInfo(win32::OSVERSIONINFOEXW& info);
    void applyNameAndEdition(const win32::OSVERSIONINFOEXW& info);
    void applyProductInfo(const win32::OSVERSIONINFOEXW& info);
    void applySuiteAndRole(const win32::OSVERSIONINFOEXW& info);
    void detectHyperVHost();

    win32::HMODULE kernel32_ = nullptr;
};

}  // namespace dorvane::osversion
