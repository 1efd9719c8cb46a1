#pragma once
// An output token that the security package allocated (ISC_REQ_ALLOCATE_MEMORY / ASC_REQ_ALLOCATE_MEMORY),
// freed through the module's FreeContextBuffer entry when it goes out of scope; and the data representation
// every token call of the TLS channels passes, the record header's size and the failure test of a status.
// Internal to the TLS channels; never throws.

#include <cstdint>

#include "components/runtime/security_table.h"
#include "platform/win32/sspi.h"

namespace dorvane::components {

inline constexpr uint32_t kNativeDataRepresentation = 16;
inline constexpr int32_t kTlsRecordHeader = 5;  // content type, version, length

inline bool securityFailed(win32::SECURITY_STATUS status) noexcept { return status < 0; }

struct OutputToken {
    explicit OutputToken(const Module* m) noexcept : module(m) {}
    ~OutputToken() {
        if (buffer.pvBuffer) {
            if (auto release = securityEntry<SecurityFn::FreeContextBuffer>(module)) release(buffer.pvBuffer);
        }
    }
    OutputToken(const OutputToken&) = delete;
    OutputToken& operator=(const OutputToken&) = delete;
    const Module* module;
    win32::SecBuffer buffer{0, win32::SECBUFFER_TOKEN, nullptr};
    win32::SecBufferDesc desc{win32::SECBUFFER_VERSION, 1, &buffer};
};

}  // namespace dorvane::components
