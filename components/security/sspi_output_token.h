#pragma once
// An output token that the security package allocated (ISC_REQ_ALLOCATE_MEMORY / ASC_REQ_ALLOCATE_MEMORY),
// freed through the module's FreeContextBuffer entry when it goes out of scope; and the data representation
// every token call of the TLS channels passes, the record header's size and the failure test of a status;
// and one DecryptMessage over a channel's record buffer. Internal to the TLS channels; never throws.

#include <cstdint>

#include "components/runtime/security_table.h"
#include "components/runtime/string_buffer.h"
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

// The result of decryptRecords: the status (SEC_E_INTERNAL_ERROR when the module has no entry or it threw);
// after SEC_E_OK or SEC_I_CONTEXT_EXPIRED the plaintext's DATA buffer (in place in the record buffer, so it
// is read before the buffer changes) and the length of the bytes at the buffer's end that were not yet taken.
struct DecryptedRecords {
    win32::SECURITY_STATUS status = win32::SEC_E_INTERNAL_ERROR;
    const win32::SecBuffer* data = nullptr;
    int32_t extraLength = 0;
    win32::SecBuffer buffers[4] = {};
};

inline void decryptRecords(const Module* module, win32::PCtxtHandle context, StringBuffer& records,
                           DecryptedRecords& out) noexcept {
    win32::SecBuffer* buffers = out.buffers;
    buffers[0] = {uint32_t(records.length()), win32::SECBUFFER_DATA, records.data()};
    for (int i = 1; i < 4; ++i) buffers[i] = {0, win32::SECBUFFER_EMPTY, nullptr};
    win32::SecBufferDesc desc{win32::SECBUFFER_VERSION, 4, buffers};
    out.status = win32::SEC_E_INTERNAL_ERROR;
    if (auto decrypt = securityEntry<SecurityFn::DecryptMessage>(module)) {
        try {
            out.status = decrypt(context, &desc, 0, nullptr);
        } catch (...) {
            out.status = win32::SEC_E_INTERNAL_ERROR;
        }
    }
    if (out.status != win32::SEC_E_OK && out.status != win32::SEC_I_CONTEXT_EXPIRED) return;
    const win32::SecBuffer* extra = nullptr;
    for (int i = 1; i < 4; ++i) {
        if (!out.data && buffers[i].BufferType == win32::SECBUFFER_DATA) out.data = &buffers[i];
        if (!extra && buffers[i].BufferType == win32::SECBUFFER_EXTRA && buffers[i].cbBuffer > 0)
            extra = &buffers[i];
    }
    // EXTRA lies at the end of the record buffer.
    if (extra && int32_t(extra->cbBuffer) <= records.length()) out.extraLength = int32_t(extra->cbBuffer);
}

}  // namespace dorvane::components
