#pragma once
// The computer's names: GetComputerNameEx for the NetBIOS name, the DNS host name, domain and fully qualified
// name. The host name comes from gethostname; the fully qualified name is the host name when it holds a dot,
// else the canonical name the resolver gives for it (when that holds a dot), else the host name. The resolver
// is asked at most once per host name and for at most two seconds, so start-up never hangs on a dead DNS
// server. Tests fix the names with ScopedComputerNames. Thread-safe.

#include <cstdint>
#include <optional>
#include <string>

namespace win32 {

enum COMPUTER_NAME_FORMAT : uint32_t {
    ComputerNameNetBIOS = 0,
    ComputerNameDnsHostname = 1,
    ComputerNameDnsDomain = 2,
    ComputerNameDnsFullyQualified = 3,
    ComputerNamePhysicalNetBIOS = 4,
    ComputerNamePhysicalDnsHostname = 5,
    ComputerNamePhysicalDnsDomain = 6,
    ComputerNamePhysicalDnsFullyQualified = 7,
};

struct ComputerNames {
    std::string hostName;        // the first label, as the system spells it ("ws01")
    std::string fullyQualified;  // "ws01.example.org", or the host name when no domain is known
};

// The names now in force (the system's, or the ones a test set).
ComputerNames currentComputerNames();
// The name in the given format: NetBIOS = the host name upper-cased and cut to 15 characters; DNS host name;
// DNS domain = what follows the first dot of the fully qualified name (may be empty); fully qualified.
std::string computerName(COMPUTER_NAME_FORMAT format);

// As on Windows: `size` holds the buffer's capacity in characters. On success the name and its NUL are stored
// and *size becomes the name's length without the NUL. When the buffer is too small (or null), it fails with
// ERROR_MORE_DATA and *size becomes the capacity needed including the NUL. An unknown format fails with
// ERROR_INVALID_PARAMETER.
bool GetComputerNameExA(COMPUTER_NAME_FORMAT format, char* buffer, uint32_t* size);
bool GetComputerNameExW(COMPUTER_NAME_FORMAT format, char16_t* buffer, uint32_t* size);

// Fixes the names for a scope (tests); scopes nest.
class ScopedComputerNames {
  public:
    explicit ScopedComputerNames(ComputerNames names);
    ~ScopedComputerNames();
    ScopedComputerNames(const ScopedComputerNames&) = delete;
    ScopedComputerNames& operator=(const ScopedComputerNames&) = delete;

  private:
    std::optional<ComputerNames> previous_;
};

}  // namespace win32
