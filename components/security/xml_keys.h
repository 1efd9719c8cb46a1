#pragma once
// Keys and certificates as XML key elements: the key XML written from a key's parts ("<RSAKeyValue>" or
// "<DSAKeyValue>", each part the base64 of its big-endian bytes at a fixed width), the certificate XML
// ("<X509Data><X509Certificate>" base64 "</X509Certificate></X509Data>"), the element extraction of the
// reader, and the reader's rewriting of XML into a text the key and certificate readers take: a PEM
// certificate, an unencrypted SSH2 encrypted private key or an SSH2 public key file.
//
// Extraction finds only the first element of a name (a namespace prefix such as "ds:" is allowed); nested
// elements of the same name and self-closing tags are not recognised. Never throw; no state; any thread.

#include <cstdint>

#include "components/runtime/component_base.h"
#include "components/runtime/string_buffer.h"

namespace dorvane::components {

// The parts of one key as big-endian bytes, each possibly empty. RSA: modulus, exponent, p, q, dp, dq,
// inverseQ, d. DSA: p, q, g, y, x.
struct KeyPartRecord {
    StringBuffer modulus, exponent, p, q, dp, dq, inverseQ, d, g, y, x;
    void clear() noexcept;  // wipes and empties every part
};

// Append the key XML. Widths: RSA with m the modulus's byte length and r = m mod 8: w = m - r for r < 4,
// else m - r + 8; modulus and d take w bytes, p, q, dp, dq and inverseQ w / 2, the exponent keeps its
// length. DSA with k = (8 x len(p) + 8) / 64: p, g, y take 8k bytes, q and x 20 (64k < 2048), 28 (< 3072)
// or 32, widened to 28 or 32 (or q's own size) when q has more significant bytes. A longer part loses leading
// bytes, a shorter one gets leading zeros; empty parts are left out. The private parts only with
// `withPrivate`. 0 or 200.
int32_t writeRsaKeyXml(const KeyPartRecord& record, bool withPrivate, StringBuffer& out) noexcept;
int32_t writeDsaKeyXml(const KeyPartRecord& record, bool withPrivate, StringBuffer& out) noexcept;
// Append the certificate XML of the encoded certificate (base64 in 64-character lines joined by "\r\n").
int32_t writeCertificateXml(const void* encoded, int32_t length, StringBuffer& out) noexcept;

// The content of the first element `name` at or after `position` in text[0 .. length): the occurrence
// counts when "<" or ":" stands before it and a blank or ">" after it; the content runs from the tag's ">"
// to the first "</" + tag name (with its prefix). None, or no closing tag: empty. `position` moves past the
// closing tag when one is found. 0 or 200.
int32_t extractXmlElement(const char* text, int32_t length, int32_t& position, const char* name,
                          StringBuffer& content) noexcept;

enum class XmlKeyText : int32_t {
    kCertificatePem = 1,  // "-----BEGIN CERTIFICATE-----" text: import as a PEM key file, no password
    kSsh2PrivateKey = 2,  // "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----" with cipher "none"
    kSsh2PublicKey = 3,   // "---- BEGIN SSH2 PUBLIC KEY ----": open as an SSH public key file
};

// Rewrites X509Data (its X509Certificate), RSAKeyValue or DSAKeyValue, the first found non-empty in that
// order, into `text` and tells which kind it is. Public numbers get a sign byte when their top bit is set.
// Nothing usable: the owner's error "Could not read XML certificate." and 280. 0, 280 or 200.
int32_t xmlKeyToText(ComponentBase& owner, const void* data, int32_t length, StringBuffer& text,
                     XmlKeyText& kind) noexcept;

}  // namespace dorvane::components
