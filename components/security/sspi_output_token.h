#pragma once
// What the TLS client and server channels share around the security package, kept in one place so both
// sides call it the same way: the token data representation, the record header's size and the failure test
// of a status; OutputToken, a token the package allocated (ISC_REQ_ALLOCATE_MEMORY /
// ASC_REQ_ALLOCATE_MEMORY), freed through the module's FreeContextBuffer entry; the peer's certificate and
// the stream sizes of an established context; sealing one record and decrypting a record buffer in place;
// and the plaintext's way into the owner's data path (staged in the line buffer or its overflow, then handed
// out by lines). Internal to the TLS channels; never throws.

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "components/net/line_buffer.h"
#include "components/runtime/result_codes.h"
#include "components/runtime/security_table.h"
#include "components/runtime/string_buffer.h"
#include "platform/win32/sspi.h"

namespace dorvane::components {

inline constexpr uint32_t kNativeDataRepresentation = 16;
inline constexpr int32_t kTlsRecordHeader = 5;  // content type, version, length

inline bool securityFailed(win32::SECURITY_STATUS status) noexcept { return status < 0; }

// The peer's certificate of a context: SEC_E_OK with *out set, or the failing status (SEC_E_INTERNAL_ERROR
// when the module has no entry or it threw; SEC_E_NO_CREDENTIALS when the package answered OK without a
// certificate). *out is null before the query and holds whatever the query left in it after a failure.
inline win32::SECURITY_STATUS queryRemoteCertificate(const Module* module, win32::PCtxtHandle context,
                                                     win32::PCCERT_CONTEXT* out) noexcept {
    *out = nullptr;
    win32::SECURITY_STATUS status = win32::SEC_E_INTERNAL_ERROR;
    if (auto attribute = securityEntry<SecurityFn::QueryContextAttributesA>(module)) {
        try {
            status = attribute(context, win32::SECPKG_ATTR_REMOTE_CERT_CONTEXT, out);
        } catch (...) {
            status = win32::SEC_E_INTERNAL_ERROR;
        }
    }
    if (status == win32::SEC_E_OK && !*out) status = win32::SEC_E_NO_CREDENTIALS;
    return status;
}

// The stream sizes of an established context: the three sizes are set; 0, or the failing status
// (SEC_E_INTERNAL_ERROR when the module has no entry, it threw, or the maximum is 0 or above 1 MiB), with the
// sizes left as they were. The seal buffer is sized by each send (sealRoom), so a session that sends little
// holds no record-sized block.
inline win32::SECURITY_STATUS querySealSizes(const Module* module, win32::PCtxtHandle context, uint32_t& header,
                                             uint32_t& maximum, uint32_t& trailer) noexcept {
    auto query = securityEntry<SecurityFn::QueryContextAttributesA>(module);
    if (!query) return win32::SEC_E_INTERNAL_ERROR;
    win32::SecPkgContext_StreamSizes sizes{};
    win32::SECURITY_STATUS status = win32::SEC_E_INTERNAL_ERROR;
    try {
        status = query(context, win32::SECPKG_ATTR_STREAM_SIZES, &sizes);
    } catch (...) {
    }
    if (status != win32::SEC_E_OK) return status;
    if (sizes.cbMaximumMessage == 0 || sizes.cbMaximumMessage > 0x100000) return win32::SEC_E_INTERNAL_ERROR;
    header = sizes.cbHeader;
    trailer = sizes.cbTrailer;
    maximum = sizes.cbMaximumMessage;
    return 0;
}

// Room in `seal` for the records of a send of `length` plaintext bytes: one record of at most `maximum`
// bytes with its header and trailer (a short send stays in the buffer's own inline area). The start of the
// room, or null when memory runs out.
inline char* sealRoom(StringBuffer& seal, uint32_t header, uint32_t maximum, uint32_t trailer,
                      int32_t length) noexcept {
    const int32_t n = std::min(length, int32_t(maximum));
    const int32_t wanted = int32_t(header + trailer) + n;
    if (wanted > seal.length() && seal.setLength(wanted) != kOk) return nullptr;
    return seal.data();
}

// One record sealed in place in `seal` (the room sealRoom made): the n plaintext bytes (at most
// the maximum message) are copied in behind the header's room and encrypted there, with no other copy or
// allocation (this runs once per record sent). Returns the status (SEC_E_INTERNAL_ERROR when `encrypt` is
// null or threw); on SEC_E_OK *record is the length of the record at the start of `seal`.
inline win32::SECURITY_STATUS sealRecord(SecurityFnType<SecurityFn::EncryptMessage> encrypt,
                                         win32::PCtxtHandle context, char* seal, uint32_t header,
                                         uint32_t trailer, const char* plaintext, int32_t n,
                                         int32_t* record) noexcept {
    std::memcpy(seal + header, plaintext, size_t(n));
    win32::SecBuffer buffers[4] = {{header, win32::SECBUFFER_STREAM_HEADER, seal},
                                   {uint32_t(n), win32::SECBUFFER_DATA, seal + header},
                                   {trailer, win32::SECBUFFER_STREAM_TRAILER, seal + header + n},
                                   {0, win32::SECBUFFER_EMPTY, nullptr}};
    win32::SecBufferDesc desc{win32::SECBUFFER_VERSION, 4, buffers};
    win32::SECURITY_STATUS status = win32::SEC_E_INTERNAL_ERROR;
    if (encrypt) {
        try {
            status = encrypt(context, 0, &desc, 0);
        } catch (...) {
            status = win32::SEC_E_INTERNAL_ERROR;
        }
    }
    if (status == win32::SEC_E_OK)
        *record = int32_t(buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer);
    return status;
}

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
// decryptRecords decrypts the first record from byte `from` of the buffer on (the bytes before it were taken
// by earlier calls), so a caller can walk a buffer of many records without moving it between records.
struct DecryptedRecords {
    win32::SECURITY_STATUS status = win32::SEC_E_INTERNAL_ERROR;
    const win32::SecBuffer* data = nullptr;
    int32_t extraLength = 0;
    win32::SecBuffer buffers[4] = {};
};

template <class Buffer>
void decryptRecords(const Module* module, win32::PCtxtHandle context, Buffer& records, DecryptedRecords& out,
                    int32_t from = 0) noexcept {
    win32::SecBuffer* buffers = out.buffers;
    buffers[0] = {uint32_t(records.length() - from), win32::SECBUFFER_DATA, records.data() + from};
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
    if (extra && int32_t(extra->cbBuffer) <= records.length() - from)
        out.extraLength = int32_t(extra->cbBuffer);
}

// Decrypted bytes are staged in the line buffer when they fit behind what waits in the overflow (the
// overflow first, so the order holds), otherwise they join the overflow. False only when the overflow
// cannot grow.
template <class Overflow>
bool stagePlaintext(LineBuffer& lines, Overflow& overflow, const char* data, int32_t length) noexcept {
    if (overflow.length() + length <= lines.capacity() - lines.pending()) {
        if (!overflow.isEmpty()) lines.write(overflow.data(), overflow.length());
        overflow.clear();
        if (length > 0) lines.write(data, length);
        return true;
    }
    return length <= 0 || overflow.append(data, length) == kOk;
}

// Hands the staged plaintext out: whole lines, the line buffer refilled from the overflow, a full buffer as
// one partial piece, and at the end a line that can no longer complete. mayDeliver() is asked before each
// piece; deliver(piece, length, complete) runs the owner's event and returns false when the session or the
// connection went, after which nothing here touches the buffers again (they may be gone).
template <class Overflow, class MayDeliver, class Deliver>
void deliverStaged(LineBuffer& lines, Overflow& overflow, MayDeliver mayDeliver, Deliver deliver) noexcept {
    const auto freeSpace = [&lines] { return lines.capacity() - lines.pending(); };
    const char* piece = nullptr;
    int32_t pieceLength = 0;
    while (mayDeliver()) {
        if (lines.nextPiece(&piece, &pieceLength)) {
            if (!deliver(piece, pieceLength, true)) return;
            continue;
        }
        if (overflow.isEmpty()) break;
        if (freeSpace() <= 0) {
            lines.takeAll(&piece, &pieceLength);
            if (!deliver(piece, pieceLength, false)) return;
            continue;
        }
        const int32_t n = std::min(freeSpace(), overflow.length());
        lines.write(overflow.data(), n);
        overflow.assign(overflow.data() + n, overflow.length() - n);
    }
    // A line that can no longer complete (no EOL, or too little room left) goes out as it is.
    if (mayDeliver() && (lines.eolLength() == 0 || freeSpace() < 256) && lines.takeAll(&piece, &pieceLength))
        deliver(piece, pieceLength, false);
}

}  // namespace dorvane::components
