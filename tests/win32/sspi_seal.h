#pragma once
// EncryptMessage as the TLS channels call it, shared by the client and server context tests: the data behind
// a header of the stream sizes' length, with the trailer's room after it, in one buffer.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/win32/sspi.h"

namespace sspiseal {

struct Sealed {
    win32::SECURITY_STATUS status = 0;
    std::vector<uint8_t>
        bytes;                // what goes to the peer: the three buffers as the call left them, back to back
    uint32_t headerSize = 0;  // the header buffer, which holds whatever goes in front of the data
    win32::SecPkgContext_StreamSizes sizes{};
};

inline Sealed seal(win32::CtxtHandle* context, const std::string& text) {
    Sealed out;
    win32::SecPkgContext_StreamSizes& sizes = out.sizes;
    EXPECT_EQ(win32::QueryContextAttributesA(context, win32::SECPKG_ATTR_STREAM_SIZES, &sizes),
              win32::SEC_E_OK);
    std::vector<uint8_t>& buffer = out.bytes;
    buffer.resize(sizes.cbHeader + text.size() + sizes.cbTrailer);
    std::memcpy(buffer.data() + sizes.cbHeader, text.data(), text.size());
    win32::SecBuffer b[4] = {
        {sizes.cbHeader, win32::SECBUFFER_STREAM_HEADER, buffer.data()},
        {uint32_t(text.size()), win32::SECBUFFER_DATA, buffer.data() + sizes.cbHeader},
        {sizes.cbTrailer, win32::SECBUFFER_STREAM_TRAILER, buffer.data() + sizes.cbHeader + text.size()},
        {0, win32::SECBUFFER_EMPTY, nullptr}};
    win32::SecBufferDesc desc{win32::SECBUFFER_VERSION, 4, b};
    out.status = win32::EncryptMessage(context, 0, &desc, 0);
    EXPECT_EQ(out.status, win32::SEC_E_OK);
    if (out.status != win32::SEC_E_OK) return out;
    EXPECT_EQ(b[1].cbBuffer, text.size());
    EXPECT_EQ(static_cast<uint8_t*>(b[1].pvBuffer), buffer.data() + b[0].cbBuffer);
    EXPECT_EQ(static_cast<uint8_t*>(b[2].pvBuffer), buffer.data() + b[0].cbBuffer + b[1].cbBuffer);
    out.headerSize = b[0].cbBuffer;
    buffer.resize(size_t(b[0].cbBuffer) + b[1].cbBuffer + b[2].cbBuffer);
    return out;
}

}  // namespace sspiseal
