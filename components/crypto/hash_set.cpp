/*
 * Derives key material from a password in one of two ways: PBKDF2 through an HMAC context, or
 * repeated hashing with the MD5, SHA-1 or MD2 contexts stored in the HashSet. deriveKeyByName
 * lower-cases the hash name and uses it to choose the mode, then records the result code in the
 * set. deriveKeyAndIv calls it with the set's own name, password and salt and divides the output
 * between the set's key and IV. The set is shared state: its contexts are re-initialised for every
 * digest, and its secret buffers are wiped before being cleared.
 */
#include "components/crypto/hash_set.h"

#include <climits>
#include <cstring>

#include "components/crypto/crypto_result_codes.h"
#include "components/crypto/hash_context.h"
#include "components/crypto/pbkdf2.h"

namespace dorvane::components {

HashSet::HashSet() noexcept { hashName.assignString("MD5"); }

HashSet::~HashSet() {
    // Secret contents are overwritten before the buffers are freed.
    password.wipe();
    key.wipe();
    iv.wipe();
}

void HashSet::reset() noexcept {
    // Wiping comes before clearing, so no secret bytes survive in the released or reused storage.
    password.wipe();
    key.wipe();
    iv.wipe();
    hashName.assignString("MD5");
    password.clear();
    salt.clear();
    key.clear();
    iv.clear();
    lastError = 0;
}

namespace {

// The PRF of the PBKDF2 mode: the first text of the list at index 1 or later of the lower-cased name.
int32_t pbkdf2HashId(const StringBuffer& lowerName) noexcept {
    static const struct {
        const char* text;
        int32_t id;
    } kPrfs[] = {{"sha1", kHashSha1},       {"sha224", kHashSha224}, {"sha256", kHashSha256},
                 {"sha384", kHashSha384},   {"sha512", kHashSha512}, {"md5", kHashMd5},
                 {"ripemd", kHashRipemd160}};
    for (const auto& prf : kPrfs) {
        // A match counts only at index 1 or later. For example, "hmac-sha256" has no "sha1" or
        // "sha224", then finds "sha256" at 5, giving SHA-256. Table order decides when several
        // texts appear.
        if (lowerName.find(prf.text, 1) >= 1) return prf.id;
    }
    return -1;
}

int32_t derivePbkdf2(int32_t iterations, int32_t id, const char* password, const void* salt,
                     int32_t saltLength, int32_t outputLength, StringBuffer& output) noexcept {
    // A non-positive length leaves the output empty and reports success.
    if (outputLength <= 0) return kOk;
    if (outputLength > kPbkdf2MaxBlocks * 64) return kOutOfMemory;  // past the longest PBKDF2 output
    // The buffer is sized first so pbkdf2 can write straight into its bytes.
    int32_t code = output.setLength(outputLength);
    if (code != 0) return code;
    HmacContext hmac;
    // pbkdf2 takes the output length in bits.
    code = pbkdf2(hmac, id, password, int32_t(std::strlen(password)), salt, saltLength, iterations,
                  outputLength * 8, reinterpret_cast<uint8_t*>(output.data()));
    // Frees the HMAC's hash contexts before returning.
    hmac.release();
    return code;
}

enum class IteratedHash { kMd5, kSha1, kMd2 };

int32_t deriveIterated(HashSet& set, IteratedHash hash, int32_t iterations, const char* password,
                       const void* salt, int32_t saltLength, int32_t outputLength, bool passwordFirst,
                       StringBuffer& output) noexcept {
    // 20 bytes holds the largest of the three digests (SHA-1).
    uint8_t digest[20];
    int32_t digestLength = 0;
    // digest = H(bytes) on the set's context of the hash, freshly initialised.
    const auto hashOf = [&](const void* bytes, int32_t n) {
        switch (hash) {
            case IteratedHash::kMd5:
                md5Init(set.md5);
                md5Update(set.md5, bytes, size_t(n));
                std::memcpy(digest, md5Final(set.md5), kMd5DigestBytes);
                digestLength = kMd5DigestBytes;
                break;
            case IteratedHash::kSha1:
                sha1Init(set.sha1);
                sha1Update(set.sha1, bytes, size_t(n));
                std::memcpy(digest, sha1Final(set.sha1), kSha1DigestBytes);
                digestLength = kSha1DigestBytes;
                break;
            case IteratedHash::kMd2:
                md2Init(set.md2);
                md2Update(set.md2, bytes, size_t(n));
                std::memcpy(digest, md2Final(set.md2), kMd2DigestBytes);
                digestLength = kMd2DigestBytes;
                break;
        }
    };
    const int32_t passwordLength = int32_t(std::strlen(password));
    StringBuffer buffer;
    int32_t code = kOk;
    // Each pass appends one D(k). Stopping on any failed append leaves output short, and that is
    // then reported as the code.
    while (code == kOk && output.length() < outputLength) {
        const int32_t previous = digestLength;  // D(k-1), empty at first
        uint8_t last[20];
        // A copy is needed because hashOf overwrites digest while the buffer is being built.
        std::memcpy(last, digest, size_t(previous));
        buffer.clear();
        if (passwordFirst) {
            code = buffer.append(password, passwordLength);
            if (code == 0) code = buffer.append(last, previous);
        } else {
            code = buffer.append(last, previous);
            if (code == 0) code = buffer.append(password, passwordLength);
        }
        if (code == 0) code = buffer.append(salt, saltLength);
        if (code != 0) break;
        hashOf(buffer.data(), buffer.length());
        // An iteration count of 1 or less hashes each D(k) once.
        for (int32_t i = 1; i < iterations; ++i) hashOf(digest, digestLength);
        code = output.append(digest, digestLength);
    }
    buffer.wipe();
    std::memset(digest, 0, sizeof digest);
    // The last block may overshoot and is cut here. For example, MD5 with 24 bytes requested
    // produces 32 and keeps 24.
    if (code == kOk) code = output.setLength(outputLength);
    return code;
}

}  // namespace

int32_t deriveKeyByName(HashSet& set, int32_t iterations, const char* hashName, const char* password,
                        const void* salt, int32_t saltLength, int32_t outputLength, int32_t passwordFirst,
                        StringBuffer& output) noexcept {
    if (password == nullptr) password = "";
    if (salt == nullptr || saltLength < 0) saltLength = 0;
    // Earlier content is wiped first, because it may be a previous key.
    output.wipe();
    output.clear();
    StringBuffer lowerName;
    int32_t code = lowerName.assignString(hashName);
    if (code == kOk) {
        lowerName.toLower();
        // "hmac" counts anywhere in the name, including at index 0.
        if (lowerName.find("hmac", 0) >= 0) {
            const int32_t id = pbkdf2HashId(lowerName);
            // An unknown PRF gives 3001 even when outputLength is 0.
            code = id < 0 ? kUnknownHashName
                          : derivePbkdf2(iterations, id, password, salt, saltLength, outputLength, output);
        } else if (outputLength > 0) {
            // The name is compared in full and without case, so the lower-cased copy serves.
            const StringBuffer& name = lowerName;
            // Names that differ only in separators, such as "SHA-1", fall through to 3001.
            if (name.equalsIgnoreCase("MD5")) {
                code = deriveIterated(set, IteratedHash::kMd5, iterations, password, salt, saltLength,
                                      outputLength, passwordFirst != 0, output);
            } else if (name.equalsIgnoreCase("SHA1")) {
                code = deriveIterated(set, IteratedHash::kSha1, iterations, password, salt, saltLength,
                                      outputLength, passwordFirst != 0, output);
            } else if (name.equalsIgnoreCase("MD2")) {
                code = deriveIterated(set, IteratedHash::kMd2, iterations, password, salt, saltLength,
                                      outputLength, passwordFirst != 0, output);
            } else {
                code = kUnknownHashName;
            }
        }
    }
    if (code != kOk) {  // nothing half-derived is left behind
        // Partial output from a failed append or a PBKDF2 error is wiped before clearing.
        output.wipe();
        output.clear();
    }
    set.lastError = code;
    return code;
}

int32_t deriveKeyAndIv(HashSet& set, int32_t iterations, const uint8_t** keyOut, int32_t keyLength,
                       const uint8_t** ivOut, int32_t ivLength, int32_t passwordFirst) noexcept {
    // Negative lengths count as zero.
    const int64_t keyBytes = keyLength > 0 ? keyLength : 0;
    const int64_t ivBytes = ivLength > 0 ? ivLength : 0;
    // The sum is taken in 64 bits so two large lengths cannot wrap before the check.
    if (keyBytes + ivBytes > INT32_MAX) return set.lastError = kOutOfMemory;
    StringBuffer derived;
    int32_t code = deriveKeyByName(set, iterations, set.hashName.data(), set.password.data(), set.salt.data(),
                                   set.salt.length(), int32_t(keyBytes + ivBytes), passwordFirst, derived);
    if (code == kOk && keyBytes > 0) {
        // The key gets the first keyBytes bytes. For example, key 24 and IV 8 derive 32 bytes, and
        // the key gets bytes 0..23.
        code = set.key.assign(derived.data(), int32_t(keyBytes));
        if (code == kOk && keyOut) *keyOut = set.key.bytes();
    }
    if (code == kOk && ivBytes > 0) {
        // The IV starts right after the key, at offset keyBytes.
        code = set.iv.assign(derived.data() + keyBytes, int32_t(ivBytes));
        if (code == kOk && ivOut) *ivOut = set.iv.bytes();
    }
    // The temporary copy of the derived bytes is wiped; only the set's key and IV keep them.
    derived.wipe();
    set.lastError = code;
    return code;
}

}  // namespace dorvane::components
