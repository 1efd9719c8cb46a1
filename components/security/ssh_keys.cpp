/*
 * Converts SSH key formats into the blobs the key layer uses. SSH2 public key blobs, binary or as
 * OpenSSH/base64 text, become public key info parts. The SSH2 encrypted private key format and
 * PuTTY .ppk files become private key blobs through rsaPrivateKeyBlob or dssPrivateKeyBlob. DER
 * public key parts are turned back into an SSH public key blob with an MD5 fingerprint. Parsing
 * uses ByteStream length-prefixed blocks; fail leaves a fixed text on the owner and returns
 * kSshKeyFailed, while other codes such as 200 pass through without text. `dss` is cleared on
 * entry and set once a DSA key type is seen.
 */
#include "components/security/ssh_keys.h"

#include <cstring>

#include "components/crypto/cipher_engine.h"
#include "components/crypto/md5.h"
#include "components/crypto/sha1.h"
#include "components/runtime/byte_stream.h"
#include "components/security/der_toolkit.h"
#include "components/security/key_blob.h"
#include "components/security/pem_codec.h"

namespace dorvane::components {

namespace {

// Compared exactly with strcmp against sshPublicKeyBlob's `algorithm`, so the dotted text must
// match character for character.
constexpr const char* kRsaOid = "1.2.840.113549.1.1.1";
constexpr const char* kDsaOid = "1.2.840.10040.4.1";
// kPpkPassword covers every fault found once the PPK blocks are decoded and decrypted.
// kPpkUnreadable covers faults of the file's lines and its cipher.
constexpr const char* kUnknownType = "Unknown SSH2 public key type";
constexpr const char* kPpkUnreadable = "Could not read PPK key";
constexpr const char* kPpkPassword = "Could not read PPK key, password incorrect";
constexpr const char* kSsh2Unreadable = "Could not read SSH2 encrypted key";
// Must equal the first 32-bit integer of an SSH2 encrypted key, or the data is rejected as
// unreadable.
constexpr uint32_t kSsh2KeyMagic = 0x3F6FF9EB;

// Returns kSshKeyFailed, so callers can set the text and return in one step.
int32_t fail(ComponentBase& owner, const char* text) noexcept {
    owner.setErrorText(text);
    return kSshKeyFailed;
}

// SSH integers carry a zero byte in front when the top bit is set. Removing all leading zeros
// leaves the bare magnitude, e.g. 00 C3 5A becomes C3 5A, and a zero value becomes empty.
void dropLeadingZeros(StringBuffer& value) noexcept {
    int32_t n = 0;
    while (n < value.length() && value.data()[n] == 0) ++n;
    value.removeFront(n);
}

// The key type and numbers of a blob; false when the blob is cut short.
bool readStrings(ByteStream& stream, StringBuffer* parts, int32_t count) noexcept {
    for (int32_t i = 0; i < count; ++i)
        if (stream.readBlock(parts[i]) != 0) return false;
    return true;
}

// The blob's first block names the key type. An RSA blob then holds e and n, a DSA blob p, q, g
// and y, passed in that order to the info builders. `dss` is set before the DSA parts are read, so
// a truncated DSA blob still reports true alongside the failure.
int32_t publicKeyFromBlob(ComponentBase& owner, ByteStream& stream, PublicKeyInfoParts& info,
                          bool& dss) noexcept {
    StringBuffer type;
    if (stream.readBlock(type) != 0) return fail(owner, kUnknownType);
    StringBuffer parts[4];
    if (type.equals("ssh-rsa")) {
        if (!readStrings(stream, parts, 2)) return fail(owner, kUnknownType);
        return rsaPublicKeyInfoFromSsh(parts[0].data(), parts[0].length(), parts[1].data(), parts[1].length(),
                                       info);
    }
    if (type.equals("ssh-dss")) {
        dss = true;
        if (!readStrings(stream, parts, 4)) return fail(owner, kUnknownType);
        return dsaPublicKeyInfoFromSsh(parts[0].data(), parts[0].length(), parts[1].data(), parts[1].length(),
                                       parts[2].data(), parts[2].length(), parts[3].data(), parts[3].length(),
                                       info);
    }
    return fail(owner, kUnknownType);
}

// Appends an SSH integer: the magnitude without leading zero bytes, a zero byte first when its top bit is
// set.
int32_t writeSshInteger(ByteStream& out, const void* bytes, int32_t length) noexcept {
    const auto* p = static_cast<const uint8_t*>(bytes);
    while (length > 0 && *p == 0) {
        ++p;
        --length;
    }
    StringBuffer value;
    int32_t rc = 0;
    if (length > 0 && (*p & 0x80) != 0) rc = value.appendZero();
    if (rc == 0) rc = value.append(p, length);
    if (rc == 0) rc = out.writeBlock(value);
    return rc;
}

// Takes the next line (up to a line feed, or the rest) off the front of `text`, trimmed, into `line`.
int32_t takeLine(StringBuffer& text, StringBuffer& line) noexcept {
    // Without a line feed, the whole remaining text is the line.
    int32_t end = text.indexOfChar('\n', 0);
    if (end < 0) end = text.length();
    int32_t rc = line.assign(text.data(), end);
    if (rc == 0) rc = text.removeFront(end + 1);
    if (rc == 0) rc = line.trim();
    return rc;
}

// Everything of `text` before `marker` into `block` and off the text (the marker stays: it starts the next
// line read); false when there is no marker.
bool takeUntil(StringBuffer& text, const char* marker, StringBuffer& block, int32_t& rc) noexcept {
    const int32_t at = text.find(marker, 0);
    if (at < 0) return false;
    rc = block.assign(text.data(), at);
    if (rc == 0) rc = text.removeFront(at);
    return true;
}

// PuTTY's key for "aes256-cbc": the first 32 bytes of SHA-1(00000000 || password) || SHA-1(00000001 ||
// password).
void ppkCipherKey(const char* password, uint8_t (&key)[40]) noexcept {
    const size_t n = password ? std::strlen(password) : 0;
    for (uint8_t counter = 0; counter < 2; ++counter) {
        const uint8_t prefix[4] = {0, 0, 0, counter};
        Sha1Context context;
        sha1Init(context);
        sha1Update(context, prefix, 4);
        sha1Update(context, password, n);
        std::memcpy(key + 20 * counter, sha1Final(context), 20);
        std::memset(&context, 0, sizeof context);
    }
}

}  // namespace

// Tries the input first as a binary blob, then as text.
int32_t readSsh2PublicKey(ComponentBase& owner, const void* data, int32_t length, PublicKeyInfoParts& info,
                          bool& dss) noexcept {
    dss = false;
    ByteStream stream;
    int32_t rc = stream.open(data, 0, length < 0 ? 0 : length);
    if (rc != 0) return rc;
    // The probe reads from a copy, so `stream` still starts at the type block when the binary path
    // is taken.
    ByteStream probe(stream);
    StringBuffer type;
    if (probe.readBlock(type) == 0) return publicKeyFromBlob(owner, stream, info, dss);

    // Text: an OpenSSH line or bare base64. Printable bytes read as an impossible block length above.
    StringBuffer text;
    rc = text.assign(data, length < 0 ? 0 : length);
    if (rc == 0) rc = text.trim();
    // "ssh-rsa " and "ssh-dss " are both eight characters, so removing eight drops the type word
    // and its space ahead of the base64.
    if (rc == 0 && text.startsWith("ssh-")) {
        rc = text.removeFront(8);
        if (rc == 0) rc = text.trim();
    }
    // Bare base64 without a type word is decoded as it stands.
    if (rc == 0) rc = text.decodeBase64();
    if (rc == 0) rc = stream.open(text.data(), 0, text.length());
    if (rc != 0) return rc;
    return publicKeyFromBlob(owner, stream, info, dss);
}

// The format is the magic, a positive 32-bit integer, then three length-prefixed blocks: key type,
// cipher name and key body. Any shortfall in that header gives kSsh2Unreadable.
int32_t readSsh2EncryptedKey(ComponentBase& owner, const void* data, int32_t length, const char* password,
                             StringBuffer& blob, bool& dss) noexcept {
    dss = false;
    ByteStream stream;
    int32_t rc = stream.open(data, 0, length < 0 ? 0 : length);
    if (rc != 0) return rc;
    uint32_t magic = 0;
    StringBuffer type, cipher, body;
    if (stream.readInt(&magic) != 0 || magic != kSsh2KeyMagic || stream.readIntChecked() <= 0 ||
        stream.readBlock(type) != 0 || stream.readBlock(cipher) != 0 || stream.readBlock(body) != 0)
        return fail(owner, kSsh2Unreadable);

    if (!cipher.equals("none")) {
        // No IV: the SSH form derives the key from the password alone and decrypts with a zero IV. A cipher
        // the PEM reader does not know (2001) fails below like any other decryption error.
        rc = decryptPemBody(cipher.data(), body, password, nullptr, 0, true);
        // Code 200 is returned as it is, with no text on the owner. Any other decryption failure,
        // a wrong password included, becomes kSsh2Unreadable.
        if (rc == 200) {
            body.wipe();
            return rc;
        }
        if (rc != 0) {
            body.wipe();
            return fail(owner, kSsh2Unreadable);
        }
    }
    // The type is matched by prefix, so any suffix after these names is accepted. The body reaches
    // the blob builders decrypted or, for "none", as read.
    if (type.startsWith("if-modn{sign{rsa")) {
        rc = rsaPrivateKeyBlob(body.data(), body.length(), blob);
    } else if (type.startsWith("dl-modp{sign{dsa")) {
        dss = true;
        rc = dssPrivateKeyBlob(body.data(), body.length(), blob);
    } else {
        rc = fail(owner, kSsh2Unreadable);
    }
    body.wipe();
    return rc;
}

// Rebuilds a PuTTY key as an integer body for rsaPrivateKeyBlob or dssPrivateKeyBlob. The body is
// a leading zero integer (two for DSA), then each number as a bit block in a fixed order.
int32_t ppkToKeyBlob(ComponentBase& owner, const void* publicBlob, int32_t publicLength,
                     const void* privateBytes, int32_t privateLength, StringBuffer& blob,
                     bool& dss) noexcept {
    dss = false;
    ByteStream pub, priv;
    int32_t rc = pub.open(publicBlob, 0, publicLength < 0 ? 0 : publicLength);
    if (rc == 0) rc = priv.open(privateBytes, 0, privateLength < 0 ? 0 : privateLength);
    if (rc != 0) return rc;
    StringBuffer type;
    if (pub.readBlock(type) != 0) return fail(owner, kPpkPassword);

    ByteStream body;
    rc = body.attach();
    if (rc != 0) return rc;
    StringBuffer parts[5];  // RSA: e, n, d, p, q then iqmp in parts[0] again; DSA: p, q, g, y, x
    int32_t built = 0;
    if (type.equals("ssh-rsa")) {
        StringBuffer iqmp;
        if (!readStrings(pub, parts, 2) || !readStrings(priv, parts + 2, 3) || priv.readBlock(iqmp) != 0)
            return fail(owner, kPpkPassword);
        // e (parts[0]) keeps its bytes as read; the other numbers lose their SSH sign bytes.
        for (int32_t i = 1; i < 5; ++i) dropLeadingZeros(parts[i]);
        dropLeadingZeros(iqmp);
        // The body's p and q are PuTTY's q and p, its u (p^-1 mod q) is iqmp.
        rc = body.writeInt(0);
        if (rc == 0) rc = body.writeBitBlock(parts[0]);  // e
        if (rc == 0) rc = body.writeBitBlock(parts[2]);  // d
        if (rc == 0) rc = body.writeBitBlock(parts[1]);  // n
        if (rc == 0) rc = body.writeBitBlock(iqmp);
        if (rc == 0) rc = body.writeBitBlock(parts[4]);  // q
        if (rc == 0) rc = body.writeBitBlock(parts[3]);  // p
        iqmp.wipe();
        // The builder runs only if every write succeeded, and its code is kept in `built` apart
        // from `rc`.
        if (rc == 0) built = rsaPrivateKeyBlob(body.data(), body.length(), blob);
    } else if (type.equals("ssh-dss")) {
        dss = true;
        if (!readStrings(pub, parts, 4) || !readStrings(priv, parts + 4, 1)) return fail(owner, kPpkPassword);
        for (auto& part : parts) dropLeadingZeros(part);
        // DSA bodies start with two zero integers before the numbers.
        rc = body.writeInt(0);
        if (rc == 0) rc = body.writeInt(0);
        const int32_t order[5] = {0, 2, 1, 3, 4};  // p, g, q, y, x
        for (int32_t i = 0; i < 5 && rc == 0; ++i) rc = body.writeBitBlock(parts[order[i]]);
        if (rc == 0) built = dssPrivateKeyBlob(body.data(), body.length(), blob);
    } else {
        return fail(owner, kPpkPassword);
    }
    // Both building paths reach here. The body's bytes are cleared in place through a cast,
    // because ByteStream hands them out as const.
    for (auto& part : parts) part.wipe();
    if (body.length() > 0) std::memset(const_cast<char*>(body.data()), 0, size_t(body.length()));
    // Write failures return their own code. A builder's 200 passes through, and any other builder
    // failure becomes kPpkPassword.
    if (rc != 0) return rc;
    if (built == 200) return built;
    if (built != 0) return fail(owner, kPpkPassword);
    return 0;
}

// Reads a .ppk text: its Encryption value and its base64 public and private blocks. The private
// block is decrypted if needed, then both go to ppkToKeyBlob. A text not starting with the PuTTY
// header gives kNotPuttyKeyFile without touching the owner's text.
int32_t readPpkFile(ComponentBase& owner, const void* data, int32_t length, const char* password,
                    StringBuffer& blob, bool& dss) noexcept {
    dss = false;
    StringBuffer text;
    int32_t rc = text.assign(data, length < 0 ? 0 : length);
    if (rc == 0) rc = text.trim();
    if (rc != 0) return rc;
    if (!text.startsWith("PuTTY-User-Key-File-")) return kNotPuttyKeyFile;

    StringBuffer encryption, publicText, privateText, line;
    bool broken = false;
    // Lines are taken until all three values are found, the text runs out, or a block lacks its
    // closing marker; other header lines are skipped.
    while (!text.isEmpty() && !broken &&
           (encryption.isEmpty() || publicText.isEmpty() || privateText.isEmpty())) {
        rc = takeLine(text, line);
        if (rc != 0) return rc;
        if (line.startsWith("Encryption")) {
            const int32_t colon = line.indexOfChar(':', 0);
            // The value is everything after the first colon, trimmed, e.g. "Encryption:
            // aes256-cbc" gives "aes256-cbc".
            rc = encryption.assign(line.data() + colon + 1, line.length() - colon - 1);
            if (rc == 0) rc = encryption.trim();
        } else if (line.startsWith("Public-Lines")) {
            // The public block is every line up to "Private-Lines"; the count on the header line
            // is not read. The marker stays in the text, so the next takeLine reads it as a
            // header.
            broken = !takeUntil(text, "Private-Lines", publicText, rc);
        } else if (line.startsWith("Private-Lines")) {
            broken = !takeUntil(text, "Private-MAC", privateText, rc);
        }
        if (rc != 0) return rc;
    }
    // A missing field or an unclosed block is a fault of the file, reported as kPpkUnreadable.
    if (broken || encryption.isEmpty() || publicText.isEmpty() || privateText.isEmpty())
        return fail(owner, kPpkUnreadable);
    rc = publicText.decodeBase64();
    if (rc == 0) rc = privateText.decodeBase64();
    if (rc != 0) return rc;

    StringBuffer plain;
    // AES-256 in CBC mode under a zero IV with the SHA-1 derived key. The key is cleared as soon
    // as the engine holds it.
    if (encryption.equalsIgnoreCase("aes256-cbc")) {
        uint8_t key[40];
        ppkCipherKey(password, key);
        const uint8_t iv[16] = {};
        CipherEngine engine;
        int32_t step = engine.selectAlgorithm(kCipherAes);
        if (step == 0) step = engine.setKeyAndIv(key, 32, iv, 16);
        std::memset(key, 0, sizeof key);
        if (step == 0) step = engine.process(privateText.data(), 0, privateText.length(), plain);
        privateText.wipe();
        // Code 200 passes through; any other cipher failure becomes kPpkUnreadable.
        if (step == 200) return step;
        if (step != 0) {
            plain.wipe();
            return fail(owner, kPpkUnreadable);
        }
    } else if (encryption.equalsIgnoreCase("none")) {
        // Unencrypted data is moved, not copied, so `plain` is the one holder wiped below.
        plain = static_cast<StringBuffer&&>(privateText);
    } else {
        privateText.wipe();
        // An unknown Encryption value wipes the private block and fails.
        return fail(owner, kPpkUnreadable);
    }
    rc = ppkToKeyBlob(owner, publicText.data(), publicText.length(), plain.data(), plain.length(), blob, dss);
    plain.wipe();
    return rc;
}

// Turns DER public key parts into an SSH blob. For RSA, the key bits hold a SEQUENCE whose
// elements 0 and 1 are taken as modulus and exponent, written as "ssh-rsa", e, n. For DSA, the
// parameters hold a SEQUENCE of p, q, g and the key bits hold y, written as "ssh-dss", p, q, g, y.
int32_t sshPublicKeyBlob(const char* algorithm, const void* parameters, int32_t parametersLength,
                         const void* keyBits, int32_t keyBitsLength, StringBuffer& blob) noexcept {
    blob.clear();
    // A null algorithm or a negative length gives 446 before anything is read, as does an unknown
    // algorithm.
    if (!algorithm || parametersLength < 0 || keyBitsLength < 0) return 446;
    ByteStream out;
    int32_t rc = out.attach();
    if (rc != 0) return rc;
    StringBuffer sequence, part;
    if (std::strcmp(algorithm, kRsaOid) == 0) {
        rc = der::getElement(keyBits, size_t(keyBitsLength), 0, sequence);
        StringBuffer modulus;
        if (rc == 0) rc = der::getElement(sequence.data(), size_t(sequence.length()), 0, modulus);
        if (rc == 0) rc = der::getElement(sequence.data(), size_t(sequence.length()), 1, part);
        if (rc == 0) rc = out.writeBlock("ssh-rsa");
        if (rc == 0) rc = writeSshInteger(out, part.data(), part.length());
        if (rc == 0) rc = writeSshInteger(out, modulus.data(), modulus.length());
    } else if (std::strcmp(algorithm, kDsaOid) == 0) {
        rc = der::getElement(parameters, size_t(parametersLength), 0, sequence);
        if (rc == 0) rc = out.writeBlock("ssh-dss");
        for (int32_t i = 0; i < 3 && rc == 0; ++i) {
            rc = der::getElement(sequence.data(), size_t(sequence.length()), i, part);
            if (rc == 0) rc = writeSshInteger(out, part.data(), part.length());
        }
        if (rc == 0) rc = der::getElement(keyBits, size_t(keyBitsLength), 0, part);
        if (rc == 0) rc = writeSshInteger(out, part.data(), part.length());
    } else {
        return 446;
    }
    // Code 200 passes through. Every other DER or write failure becomes 446, with `blob` left
    // empty from the clear above.
    if (rc == 200) return rc;
    if (rc != 0) return 446;
    return blob.assign(out.data(), out.length());
}

// Gives colon-separated hex of the blob's MD5. The 16 bytes make 48 characters with a colon after
// each, and assigning 47 drops the final colon, giving 16 pairs such as "0f:a3:...".
int32_t sshFingerprint(const void* blob, int32_t length, StringBuffer& text) noexcept {
    text.clear();
    Md5Context context;
    md5Init(context);
    // A negative length hashes nothing, giving the digest of empty input.
    md5Update(context, blob, length < 0 ? 0 : size_t(length));
    const uint8_t* digest = md5Final(context);
    static const char kDigits[] = "0123456789abcdef";
    char out[48];
    for (int32_t i = 0; i < kMd5DigestBytes; ++i) {
        out[3 * i] = kDigits[digest[i] >> 4];
        out[3 * i + 1] = kDigits[digest[i] & 15];
        out[3 * i + 2] = ':';
    }
    return text.assign(out, 47);
}

}  // namespace dorvane::components
