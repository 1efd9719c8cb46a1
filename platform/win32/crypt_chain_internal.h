#pragma once
// The storage behind a chain context, internal to the chain engine and its policy: the context first, so the
// pointer handed out is the holder's.
#include <vector>

#include "platform/win32/crypt.h"

namespace win32::chain {

struct ChainHolder {
    CERT_CHAIN_CONTEXT context{};
    CERT_SIMPLE_CHAIN simple{};
    PCERT_SIMPLE_CHAIN simplePointer = nullptr;
    std::vector<CERT_CHAIN_ELEMENT> elements;
    std::vector<PCERT_CHAIN_ELEMENT> elementPointers;
    // Drops the certificate references of the elements.
    void release();
};

ChainHolder* holderOf(PCCERT_CHAIN_CONTEXT chain);

}  // namespace win32::chain
