/*
 * Converts between a key's parts and XML key elements. The writers append RSA, DSA or certificate
 * XML with each part base64-encoded at a fixed width. The reader trims the input and takes the
 * first non-empty X509Data, RSAKeyValue or DSAKeyValue, in that order. certificateText, rsaText or
 * dsaText then decodes the named children through extractXmlElement, reorders the numbers into an
 * SSH2 body and wraps it with armour. Decoded and fitted key bytes are wiped before returning, and
 * a non-zero status stops each later step.
 */
#include "components/security/xml_keys.h"

#include <cstring>

#include "components/runtime/byte_stream.h"

namespace dorvane::components {

namespace {

constexpr int32_t kXmlUnreadable = 280;
constexpr uint32_t kSsh2PrivateKeyMagic = 0x3F6FF9EB;

// `part` at `width` bytes into `fitted`: leading bytes dropped or zero bytes added; empty stays empty.
int32_t fit(const StringBuffer& part, int32_t width, StringBuffer& fitted) noexcept {
    fitted.clear();
    if (part.isEmpty()) return 0;
    // A longer part keeps its last `width` bytes. At width 128, a 129-byte modulus carrying a sign
    // zero loses only that zero.
    if (part.length() >= width) return fitted.assign(part.data() + part.length() - width, width);
    // A shorter part is left-padded: 127 bytes at width 128 get one zero byte in front.
    int32_t rc = fitted.fill(width - part.length(), 0);
    if (rc == 0) rc = fitted.appendBuffer(part);
    return rc;
}

// A negative width copies the part unchanged, which the exponent uses. An empty part writes no
// element at all, not an empty one.
int32_t appendPart(StringBuffer& out, const char* name, const StringBuffer& part, int32_t width) noexcept {
    StringBuffer fitted;
    int32_t rc = width < 0 ? fitted.copyFrom(part) : fit(part, width, fitted);
    if (rc != 0 || fitted.isEmpty()) return rc;
    rc = out.appendString("<");
    if (rc == 0) rc = out.appendString(name);
    if (rc == 0) rc = out.appendString(">");
    if (rc == 0) rc = out.appendBase64(fitted.data(), fitted.length(), false, 0);
    if (rc == 0) rc = out.appendString("</");
    if (rc == 0) rc = out.appendString(name);
    if (rc == 0) rc = out.appendString(">");
    // The fitted copy may hold private numbers, so it is overwritten whatever rc is.
    fitted.wipe();
    return rc;
}

// Fixed-width XML values may carry padding zeros; removing them leaves the minimal magnitude, and
// an all-zero value becomes empty.
void dropLeadingZeros(StringBuffer& value) noexcept {
    int32_t n = 0;
    while (n < value.length() && value.data()[n] == 0) ++n;
    value.removeFront(n);
}

// An SSH integer: a zero byte first when the top bit is set, so the key builders see a positive number.
int32_t writeSignedBlock(ByteStream& out, const StringBuffer& magnitude) noexcept {
    // Example: 0x80 0x01 is written as the block 00 80 01, while 0x7F 0x01 and an empty value go
    // out as they are.
    if (magnitude.isEmpty() || (magnitude.bytes()[0] & 0x80) == 0) return out.writeBlock(magnitude);
    StringBuffer value;
    int32_t rc = value.appendZero();
    if (rc == 0) rc = value.appendBuffer(magnitude);
    if (rc == 0) rc = out.writeBlock(value);
    return rc;
}

// The armoured text of the bytes: begin line, base64 in 64-character lines joined by "\r\n", end line.
int32_t armour(StringBuffer& text, const char* begin, const char* end, const ByteStream& bytes) noexcept {
    int32_t rc = text.assignString(begin);
    if (rc == 0) rc = text.appendBase64(bytes.data(), bytes.length(), true, 64);
    if (rc == 0) rc = text.appendString(end);
    return rc;
}

// The named elements of `scope`, base64-decoded.
int32_t decodeElements(const StringBuffer& scope, const char* const* names, StringBuffer* parts,
                       int32_t count) noexcept {
    // Each name is searched from the start of `scope`, so the children's order does not matter. A
    // missing child gives empty content rather than an error.
    for (int32_t i = 0; i < count; ++i) {
        int32_t position = 0;
        int32_t rc = extractXmlElement(scope.data(), scope.length(), position, names[i], parts[i]);
        if (rc == 0) rc = parts[i].decodeBase64();
        if (rc != 0) return rc;
    }
    return 0;
}

// The SSH2 encrypted private key text (cipher "none") around an SshKeyBody.
int32_t privateKeyText(StringBuffer& text, const char* keyType, const ByteStream& body) noexcept {
    // Layout: the magic, the body length, the key-type block, the cipher block "none", then the
    // body as a block, all armoured.
    ByteStream wrapped;
    int32_t rc = wrapped.attach();
    if (rc == 0) rc = wrapped.writeInt(kSsh2PrivateKeyMagic);
    if (rc == 0) rc = wrapped.writeInt(uint32_t(body.length()));
    if (rc == 0) rc = wrapped.writeBlock(keyType);
    if (rc == 0) rc = wrapped.writeBlock("none");
    if (rc == 0) rc = wrapped.writeBlock(body.data(), body.length());
    if (rc == 0)
        rc = armour(text, "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----\r\n",
                    "\r\n---- END SSH2 ENCRYPTED PRIVATE KEY ----", wrapped);
    // Once the text is built, the plain key bytes are overwritten in the wrapped stream and in the
    // caller's body stream.
    if (wrapped.length() > 0) std::memset(const_cast<char*>(wrapped.data()), 0, size_t(wrapped.length()));
    if (body.length() > 0) std::memset(const_cast<char*>(body.data()), 0, size_t(body.length()));
    return rc;
}

int32_t publicKeyText(StringBuffer& text, const ByteStream& blob) noexcept {
    return armour(text, "---- BEGIN SSH2 PUBLIC KEY ----\r\n", "\r\n---- END SSH2 PUBLIC KEY ----", blob);
}

// A private key needs D, or all of P, Q and InverseQ. Otherwise only Exponent and Modulus make an
// "ssh-rsa" public blob.
int32_t rsaText(const StringBuffer& scope, StringBuffer& text, XmlKeyText& kind) noexcept {
    static const char* const kNames[] = {"Exponent", "Modulus", "D", "P", "Q", "InverseQ"};
    StringBuffer parts[6];  // e, n, d, p, q, inverseQ
    int32_t rc = decodeElements(scope, kNames, parts, 6);
    // Leading zeros are removed from every number except the exponent, which keeps its bytes as
    // decoded.
    for (int32_t i = 1; i < 6; ++i) dropLeadingZeros(parts[i]);
    ByteStream out;
    if (rc == 0) rc = out.attach();
    if (rc == 0 &&
        (!parts[2].isEmpty() || (!parts[3].isEmpty() && !parts[4].isEmpty() && !parts[5].isEmpty()))) {
        kind = XmlKeyText::kSsh2PrivateKey;
        rc = out.writeInt(0);
        const int32_t order[6] = {0, 2, 1,
                                  5, 4, 3};  // e, d, n, u, p, q: the body's p is Q, its q is P, u is InverseQ
        for (int32_t i = 0; i < 6 && rc == 0; ++i) rc = out.writeBitBlock(parts[order[i]]);
        if (rc == 0) rc = privateKeyText(text, "if-modn{sign{rsa", out);
    } else if (rc == 0) {
        kind = XmlKeyText::kSsh2PublicKey;
        // The public blob holds the type name, then e and n as signed blocks, so a modulus with
        // its top bit set gets a zero byte in front.
        rc = out.writeBlock("ssh-rsa");
        if (rc == 0) rc = writeSignedBlock(out, parts[0]);
        if (rc == 0) rc = writeSignedBlock(out, parts[1]);
        if (rc == 0) rc = publicKeyText(text, out);
    }
    for (auto& part : parts) part.wipe();
    return rc;
}

int32_t dsaText(const StringBuffer& scope, StringBuffer& text, XmlKeyText& kind) noexcept {
    static const char* const kNames[] = {"P", "Q", "G", "Y", "X"};
    StringBuffer parts[5];
    int32_t rc = decodeElements(scope, kNames, parts, 5);
    for (auto& part : parts) dropLeadingZeros(part);
    ByteStream out;
    if (rc == 0) rc = out.attach();
    // X alone decides between private and public; the private body starts with two zero integers
    // before p, g, q, y and x.
    if (rc == 0 && !parts[4].isEmpty()) {
        kind = XmlKeyText::kSsh2PrivateKey;
        rc = out.writeInt(0);
        if (rc == 0) rc = out.writeInt(0);
        const int32_t order[5] = {0, 2, 1, 3, 4};  // p, g, q, y, x
        for (int32_t i = 0; i < 5 && rc == 0; ++i) rc = out.writeBitBlock(parts[order[i]]);
        if (rc == 0) rc = privateKeyText(text, "dl-modp{sign{dsa", out);
    } else if (rc == 0) {
        kind = XmlKeyText::kSsh2PublicKey;
        rc = out.writeBlock("ssh-dss");
        // Only the first four parts (p, q, g, y, in XML order) go into the "ssh-dss" blob; x is
        // never written there.
        for (int32_t i = 0; i < 4 && rc == 0; ++i) rc = writeSignedBlock(out, parts[i]);
        if (rc == 0) rc = publicKeyText(text, out);
    }
    for (auto& part : parts) part.wipe();
    return rc;
}

int32_t certificateText(const StringBuffer& scope, StringBuffer& text) noexcept {
    StringBuffer content;
    int32_t position = 0;
    int32_t rc = extractXmlElement(scope.data(), scope.length(), position, "X509Certificate", content);
    // Only the base64 characters go into the lines: a chunk boundary inside the XML's own line breaks would
    // leave an empty line, which PEM readers take for the end of header lines.
    int32_t kept = 0;
    // Spaces, CR, LF and other bytes up to 32 are removed in place, so the 60-character lines
    // below count only base64 characters.
    for (int32_t i = 0; i < content.length(); ++i)
        if (uint8_t(content.data()[i]) > 32) content.data()[kept++] = content.data()[i];
    if (rc == 0) rc = content.setLength(kept);
    if (rc != 0 || content.isEmpty()) return rc;
    rc = text.assignString("-----BEGIN CERTIFICATE-----\r\n");
    // Example: 130 kept characters become lines of 60, 60 and 10 joined by "\r\n".
    for (int32_t at = 0; at < content.length() && rc == 0; at += 60) {
        if (at > 0) rc = text.appendString("\r\n");
        const int32_t n = content.length() - at < 60 ? content.length() - at : 60;
        if (rc == 0) rc = text.append(content.data() + at, n);
    }
    if (rc == 0) rc = text.appendString("\r\n-----END CERTIFICATE-----");
    return rc;
}

}  // namespace

// Each part is wiped before it is cleared, so its bytes are overwritten before its length drops to
// zero.
void KeyPartRecord::clear() noexcept {
    for (StringBuffer* part : {&modulus, &exponent, &p, &q, &dp, &dq, &inverseQ, &d, &g, &y, &x}) {
        part->wipe();
        part->clear();
    }
}

int32_t writeRsaKeyXml(const KeyPartRecord& record, bool withPrivate, StringBuffer& out) noexcept {
    const int32_t m = record.modulus.length();
    const int32_t r = m % 8;
    // Rounds m to a multiple of 8, up for r >= 4: m = 129 gives w = 128, m = 127 gives 128, m =
    // 256 stays 256. Half-size parts then take w / 2 = 64 for a 128-byte modulus.
    const int32_t w = r < 4 ? m - r : m - r + 8;
    int32_t rc = out.appendString("<RSAKeyValue>");
    if (rc == 0) rc = appendPart(out, "Modulus", record.modulus, w);
    if (rc == 0) rc = appendPart(out, "Exponent", record.exponent, -1);
    if (withPrivate) {
        if (rc == 0) rc = appendPart(out, "P", record.p, w / 2);
        if (rc == 0) rc = appendPart(out, "Q", record.q, w / 2);
        if (rc == 0) rc = appendPart(out, "DP", record.dp, w / 2);
        if (rc == 0) rc = appendPart(out, "DQ", record.dq, w / 2);
        if (rc == 0) rc = appendPart(out, "InverseQ", record.inverseQ, w / 2);
        if (rc == 0) rc = appendPart(out, "D", record.d, w);
    }
    if (rc == 0) rc = out.appendString("</RSAKeyValue>");
    return rc;
}

int32_t writeDsaKeyXml(const KeyPartRecord& record, bool withPrivate, StringBuffer& out) noexcept {
    // Examples: a 128-byte p gives k = 16, wide 128 and small 20; 256 bytes give k = 32 and small
    // 28; 384 bytes give k = 48 and small 32.
    const int32_t k = (record.p.length() * 8 + 8) / 64;
    const int32_t wide = 8 * k;
    int32_t small = 64 * k < 2048 ? 20 : (64 * k < 3072 ? 28 : 32);
    // The width rule knows q only by p's size: a 1024-bit p with a 224-bit q (as newer tools make) would lose
    // q's and x's leading bytes. Never cut significant bytes of q.
    int32_t qBytes = record.q.length();
    // Counts q's significant bytes. With a 128-byte p, a q of 21 to 28 significant bytes raises
    // small to 28, and 33 bytes raise it to 33.
    for (int32_t i = 0; i < record.q.length() && record.q.data()[i] == 0; ++i) --qBytes;
    if (qBytes > small) small = qBytes <= 28 ? 28 : (qBytes <= 32 ? 32 : qBytes);
    int32_t rc = out.appendString("<DSAKeyValue>");
    if (rc == 0) rc = appendPart(out, "P", record.p, wide);
    if (rc == 0) rc = appendPart(out, "Q", record.q, small);
    if (rc == 0) rc = appendPart(out, "G", record.g, wide);
    if (rc == 0) rc = appendPart(out, "Y", record.y, wide);
    if (withPrivate && rc == 0) rc = appendPart(out, "X", record.x, small);
    if (rc == 0) rc = out.appendString("</DSAKeyValue>");
    return rc;
}

int32_t writeCertificateXml(const void* encoded, int32_t length, StringBuffer& out) noexcept {
    int32_t rc = out.appendString("<X509Data><X509Certificate>");
    // A negative length encodes nothing, so only the empty element pair is written.
    if (rc == 0) rc = out.appendBase64(encoded, length < 0 ? 0 : length, true, 64);
    if (rc == 0) rc = out.appendString("</X509Certificate></X509Data>");
    return rc;
}

int32_t extractXmlElement(const char* text, int32_t length, int32_t& position, const char* name,
                          StringBuffer& content) noexcept {
    content.clear();
    const int32_t n = int32_t(std::strlen(name));
    // A null text, an empty name or a non-positive length yields empty content and 0.
    if (!text || n == 0 || length <= 0) return 0;
    int32_t at = position < 0 ? 0 : position;
    for (;; ++at) {
        // The next occurrence of the name that stands as a tag name.
        while (at + n <= length && std::memcmp(text + at, name, size_t(n)) != 0) ++at;
        if (at + n > length) return 0;
        const char before = at > 0 ? text[at - 1] : 0;
        const char after = at + n < length ? text[at + n] : 0;
        // "<ds:X509Data>" matches through its ':'. "X509DataX" and "<X509Data/>" do not, since '/'
        // is neither a blank nor '>'.
        if ((before == '<' || before == ':') && (after == ' ' || after == '>')) break;
    }
    // Walks back to the '<' so the tag name includes any prefix, for example "ds:X509Data", which
    // the closing tag must repeat.
    int32_t open = at - 1;
    while (open >= 0 && text[open] != '<') --open;
    if (open < 0) return 0;
    const char* tag = text + open + 1;
    const int32_t tagLength = at + n - (open + 1);
    int32_t start = at + n;
    while (start < length && text[start] != '>') ++start;
    if (start >= length) return 0;
    ++start;
    // The first "</" followed by the tag name ends the content, so an inner element of the same
    // name cuts it short.
    for (int32_t close = start; close + tagLength <= length; ++close) {
        if (std::memcmp(text + close, tag, size_t(tagLength)) != 0) continue;
        if (close - start >= 2 && text[close - 2] == '<' && text[close - 1] == '/') {
            // `position` stops right after the closing tag's name, before its '>'.
            position = close + tagLength;
            return content.assign(text + start, close - 2 - start);
        }
    }
    return 0;
}

int32_t xmlKeyToText(ComponentBase& owner, const void* data, int32_t length, StringBuffer& text,
                     XmlKeyText& kind) noexcept {
    text.clear();
    StringBuffer xml, scope;
    int32_t rc = xml.assign(data, length < 0 ? 0 : length);
    if (rc == 0) rc = xml.trim();
    if (rc != 0) return rc;
    int32_t position = 0;
    // Input that mentions none of the three names skips extraction and falls through to the error
    // below.
    if (xml.find("X509Data", 0) >= 0 || xml.find("RSAKeyValue", 0) >= 0 || xml.find("DSAKeyValue", 0) >= 0) {
        rc = extractXmlElement(xml.data(), xml.length(), position, "X509Data", scope);
        if (rc == 0 && !scope.isEmpty()) {
            // `kind` is set here before the certificate text is built; the key paths set it inside
            // rsaText and dsaText.
            kind = XmlKeyText::kCertificatePem;
            rc = certificateText(scope, text);
        } else if (rc == 0) {
            // Each lookup starts again from the beginning of the XML, whatever the previous lookup
            // left in `position`.
            position = 0;
            rc = extractXmlElement(xml.data(), xml.length(), position, "RSAKeyValue", scope);
            if (rc == 0 && !scope.isEmpty()) {
                rc = rsaText(scope, text, kind);
            } else if (rc == 0) {
                position = 0;
                rc = extractXmlElement(xml.data(), xml.length(), position, "DSAKeyValue", scope);
                if (rc == 0 && !scope.isEmpty()) rc = dsaText(scope, text, kind);
            }
        }
    }
    scope.wipe();
    xml.wipe();
    // Status 200 is passed through as it is, with no error text set. Any other failure, or a text
    // left empty, becomes 280 with the owner's error text.
    if (rc == 200) return rc;
    if (rc != 0 || text.isEmpty()) {
        text.clear();
        owner.setErrorText("Could not read XML certificate.");
        return kXmlUnreadable;
    }
    return 0;
}

}  // namespace dorvane::components
