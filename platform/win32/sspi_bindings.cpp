// The TLS channel bindings of a security context; see sspi_context.h.
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>

#include "platform/win32/sspi_context.h"

namespace win32::sspi {

SECURITY_STATUS endpointBindings(const Context& c, SecPkgContext_Bindings& bindings) {
    static constexpr char kPrefix[] = "tls-server-end-point:";
    constexpr size_t kPrefixSize = sizeof kPrefix - 1;
    // The server's certificate: this side's on a server, the peer's on a client.
    X509* certificate = SSL_is_server(c.ssl) ? SSL_get_certificate(c.ssl) : SSL_get0_peer_certificate(c.ssl);
    if (certificate == nullptr) return SEC_E_NO_CREDENTIALS;
    // The hash of the certificate's signature, MD5 and SHA-1 raised to SHA-256. A signature with no hash of
    // its own (EdDSA) has no such binding.
    int digestNid = NID_undef;
    if (X509_get_signature_info(certificate, &digestNid, nullptr, nullptr, nullptr) != 1 ||
        digestNid == NID_undef)
        return SEC_E_UNSUPPORTED_FUNCTION;
    if (digestNid == NID_md5 || digestNid == NID_sha1) digestNid = NID_sha256;
    const EVP_MD* md = EVP_get_digestbynid(digestNid);
    if (md == nullptr) return SEC_E_UNSUPPORTED_FUNCTION;

    unsigned char* der = nullptr;
    const int derSize = i2d_X509(certificate, &der);
    if (derSize <= 0) return SEC_E_INTERNAL_ERROR;
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int hashSize = 0;
    const bool hashed = EVP_Digest(der, size_t(derSize), hash, &hashSize, md, nullptr) == 1;
    OPENSSL_free(der);
    if (!hashed) return SEC_E_INTERNAL_ERROR;

    // One block: the fixed header, then the application data; no addresses.
    const size_t dataSize = kPrefixSize + hashSize;
    const size_t total = sizeof(SEC_CHANNEL_BINDINGS) + dataSize;
    auto* block = static_cast<uint8_t*>(std::calloc(1, total));
    if (block == nullptr) return SEC_E_INSUFFICIENT_MEMORY;
    SEC_CHANNEL_BINDINGS header{};
    header.cbApplicationDataLength = uint32_t(dataSize);
    header.dwApplicationDataOffset = uint32_t(sizeof(SEC_CHANNEL_BINDINGS));
    std::memcpy(block, &header, sizeof header);
    std::memcpy(block + sizeof header, kPrefix, kPrefixSize);
    std::memcpy(block + sizeof header + kPrefixSize, hash, hashSize);
    bindings.BindingsLength = uint32_t(total);
    bindings.Bindings = reinterpret_cast<SEC_CHANNEL_BINDINGS*>(block);
    return SEC_E_OK;
}

}  // namespace win32::sspi
