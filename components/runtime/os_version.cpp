/*
 * Reads the major version through GetVersionExA with the structure size set, and answers 0 when
 * the call fails or throws.
 */
#include "components/runtime/os_version.h"

#include "platform/win32/sysinfo.h"

namespace dorvane::components {

uint32_t osMajorVersion() noexcept {
    win32::OSVERSIONINFOA info{};
    info.dwOSVersionInfoSize = sizeof info;
    try {
        if (!win32::GetVersionExA(&info)) return 0;
    } catch (...) {
        return 0;
    }
    return info.dwMajorVersion;
}

}  // namespace dorvane::components
