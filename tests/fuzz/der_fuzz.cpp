// Feeds arbitrary bytes to the DER readers (lengths, headers, small integers, OIDs), the element walker at
// the first indices, unwrap, and the alternative-name walk of a certificate whose extension value is the
// input. Under AddressSanitizer any read outside the input (an exact-size copy) is a crash.

#include <cstdint>
#include <cstring>
#include <memory>

#include "components/security/cert_fields.h"
#include "components/security/der_toolkit.h"

using namespace dorvane::components;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    std::unique_ptr<uint8_t[]> input(new uint8_t[size ? size : 1]);
    if (size) std::memcpy(input.get(), data, size);
    const uint8_t* p = input.get();

    der::Length length;
    derReadLength(p, size, length);
    (void)derElementLength(p, size);
    const uint8_t* at = p;
    size_t remaining = size;
    der::Header header;
    if (der::readHeader(at, remaining, header)) {
        uint32_t arcs[kDerMaxArcs];
        int32_t count = 0;
        der::decodeOid(header.content, header.length, arcs, count);
    }
    at = p;
    remaining = size;
    int32_t value = 0;
    der::readSmallInteger(at, remaining, value);

    StringBuffer out;
    for (int32_t index = 0; index < 4; ++index) {
        der::getElement(p, size, index, out);
        der::getInteger(p, size, index, value);
        der::getOid(p, size, index, out);
    }
    StringBuffer wrapped;
    if (wrapped.assign(p, int32_t(size)) == 0) der::unwrap(wrapped, nullptr);

    // A certificate whose only field is an alternative-name extension holding the input.
    char oid[] = "2.5.29.17";
    win32::CERT_EXTENSION extension{oid, false, {uint32_t(size), input.get()}};
    win32::CERT_INFO info{};
    info.cExtension = 1;
    info.rgExtension = &extension;
    win32::CERT_CONTEXT cert{};
    cert.pCertInfo = &info;
    subjectAltNameText(&cert, out);
    return 0;
}
