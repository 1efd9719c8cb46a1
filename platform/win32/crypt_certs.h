#pragma once
// The certificate half's shared pieces, internal to the Windows layer: a context's storage and shared
// properties, and the store entries they come from. crypt_certs.cpp owns contexts and properties,
// crypt_stores.cpp the stores, crypt_pfx.cpp the PFX codec.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win32/crypt.h"

namespace win32::certs {

using Bytes = std::vector<uint8_t>;

// The link of a certificate to its key container (property 2; property 6 is its key spec).
struct KeyLink {
    std::u16string container;
    std::u16string provider;
    uint32_t type = 0;
    uint32_t flags = 0;
    uint32_t spec = 0;
};

// The provider handle CryptAcquireCertificatePrivateKey keeps for a certificate (crypt_sign.cpp).
struct CachedKeyProvider;

// A certificate's properties, shared by a store entry and the contexts taken from it.
struct Properties {
    std::mutex mutex;
    std::map<uint32_t, Bytes> values;  // property 2 in the layer's own form (encodeKeyLink)
    // Keeps a PFX import's volatile container alive while a context or store refers to it.
    std::shared_ptr<VolatileKeyContainer> volatileKey;
    // Released with the properties, or replaced when the key link changes.
    std::shared_ptr<CachedKeyProvider> cachedKey;
};

struct PropertySnapshot {
    std::map<uint32_t, Bytes> values;
    std::shared_ptr<VolatileKeyContainer> volatileKey;
};
PropertySnapshot snapshot(Properties& properties);

Bytes encodeKeyLink(const KeyLink& link);
bool decodeKeyLink(const Bytes& bytes, KeyLink& link);
// Properties to and from their text on disk (one "<id> <hex>" line each); false when damaged.
std::string encodePropertyText(const std::map<uint32_t, Bytes>& values);
bool decodePropertyText(const std::string& text, std::map<uint32_t, Bytes>& values);

class StoreState;

// One context: CERT_CONTEXT first, so the pointer handed out is the object's.
struct Context {
    CERT_CONTEXT context{};
    CERT_INFO info{};
    std::atomic<int> references{1};
    Bytes encoded;
    // Storage the CERT_INFO points into.
    Bytes serial;
    std::string signatureOid, publicKeyOid;
    Bytes signatureParameters, publicKeyParameters, publicKeyBits, issuerUid, subjectUid;
    Bytes issuer, subject;
    std::vector<std::string> extensionOids;
    std::vector<Bytes> extensionValues;
    std::vector<CERT_EXTENSION> extensions;

    std::shared_ptr<Properties> properties;
    std::shared_ptr<StoreState> store;  // keeps the store alive while the context is out
    uint64_t entryId = 0;               // the entry's place in its store
};

// Parses `size` bytes into a new context of no store (one reference); null with CRYPT_E_ASN1_BADTAG.
Context* parseCertificate(const uint8_t* encoded, size_t size, uint32_t encodingType);
// The live context behind a pointer handed out; null (ERROR_INVALID_PARAMETER set) for anything else.
Context* contextOf(PCCERT_CONTEXT pointer);
Bytes sha1Of(const Bytes& encoded);
// The subject's text as CertNameToStrA writes it with 0x20000003.
std::string subjectText(const Context& context);

// Called by CertSetCertificateContextProperty after a change, to keep it in a system store's entry.
uint32_t storePropertiesChanged(Context& context);
// For the PFX codec: a new memory store, its handle, an entry added at its end, and a store's certificates
// with their properties in order (ok false with ERROR_INVALID_HANDLE for a bad handle).
std::shared_ptr<StoreState> newMemoryStore();
HCERTSTORE openStoreHandle(std::shared_ptr<StoreState> state);
void addToMemoryStore(StoreState& state, Bytes encoded, std::shared_ptr<Properties> properties);
std::vector<std::pair<Bytes, PropertySnapshot>> storeCertificates(HCERTSTORE handle, bool& ok);

// Registers the CRYPT_E_ texts with FormatMessageA (once).
void registerCertificateTexts();

}  // namespace win32::certs
