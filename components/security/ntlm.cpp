/*
 * Builds and reads the NTLM messages for one AuthState. start stores the credentials and splits
 * the user name. nextMessage builds a NEGOTIATE when no challenge is given; otherwise it parses
 * the server's CHALLENGE and answers with an AUTHENTICATE carrying an NTLM2 session response.
 * processChallenge starts from the flags buildNegotiate stored in state and adjusts them before
 * writing them out. Errors in the server's message leave a text in state.errorText and return -1.
 */
#include "components/security/ntlm.h"

#include <cstring>

#include "components/crypto/md5.h"
#include "components/crypto/ntlm_des.h"
#include "components/security/message_writer.h"

namespace dorvane::components {

namespace {

constexpr uint32_t kUnicode = 0x1;
constexpr uint32_t kOem = 0x2;
constexpr uint32_t kRequestTarget = 0x4;
constexpr uint32_t kNtlm = 0x200;
constexpr uint32_t kDomainSupplied = 0x1000;
constexpr uint32_t kWorkstationSupplied = 0x2000;
constexpr uint32_t kExtendedSessionSecurity = 0x80000;
constexpr uint32_t kTargetInfo = 0x800000;
constexpr int32_t kAnsiCodePage = 0;

constexpr const char* kBadSignature =
    "Could not process server's NTLM authentication token: invalid signature.";
constexpr const char* kBadType =
    "Could not process server's NTLM authentication token: invalid message type.";
constexpr const char* kNoCharset =
    "Could not process server's NTLM authentication token: no charset negotiated.";
constexpr const char* kNoVersion =
    "Could not process server's NTLM authentication token: no NTLM version negotiated.";
constexpr const char* kBadLength =
    "Could not process server's NTLM authentication token: invalid message length.";

// Reads the CHALLENGE front to back; every read is checked against the message's end.
class ChallengeReader {
  public:
    // A negative length is treated as empty, so every remaining() check fails instead of reading.
    ChallengeReader(const uint8_t* bytes, int32_t length) : bytes_(bytes), length_(length > 0 ? length : 0) {}

    int32_t position() const { return position_; }
    int32_t remaining() const { return length_ - position_; }
    // Reads width bytes little-endian: they are gathered big-endian and then reversed by
    // swapBytesBySize.
    bool integer(int32_t width, uint32_t& value) {
        if (remaining() < width) return false;
        uint32_t bigEndian = 0;
        for (int32_t i = 0; i < width; ++i) bigEndian = bigEndian << 8 | bytes_[position_ + i];
        position_ += width;
        value = swapBytesBySize(bigEndian, width);
        return true;
    }
    bool skip(int32_t n) {
        if (remaining() < n) return false;
        position_ += n;
        return true;
    }
    const uint8_t* at(int32_t offset) const { return bytes_ + offset; }
    // A security buffer's payload lies within the message.
    bool holds(uint32_t offset, uint32_t size) const { return uint64_t(offset) + size <= uint64_t(length_); }

  private:
    const uint8_t* bytes_;
    int32_t length_;
    int32_t position_ = 0;
};

struct Field {
    uint32_t length = 0;
    uint32_t maxLength = 0;
    uint32_t offset = 0;
};

// The 8-byte security buffer: Length, MaxLength, then the payload's offset from the start of the
// message.
bool readField(ChallengeReader& reader, Field& field) {
    return reader.integer(2, field.length) && reader.integer(2, field.maxLength) &&
           reader.integer(4, field.offset);
}

// -1 marks an error in the server's message; MessageWriter overflows pass 508 instead.
int32_t fail(AuthState& state, const char* text, int32_t code = -1) {
    state.errorText.assignString(text);
    return code;
}

// The text's UTF-16LE form without the terminator.
int32_t toUtf16(const StringBuffer& text, StringBuffer& out) {
    // An empty text gives an empty result; otherwise the last two bytes, the wide terminator, are
    // cut off.
    if (text.isEmpty()) return out.clear();
    if (int32_t rc = out.assignWide(text.data(), kAnsiCodePage); rc != 0) return rc;
    return out.setLength(out.length() - 2);
}

// Eight bytes: a zero product version in the first seven, then the revision byte 15.
int32_t writeVersion(MessageWriter& writer) {
    int32_t rc = writer.appendInt(0, 4);  // product major, minor, build
    if (rc == 0) rc = writer.appendInt(0, 3);
    if (rc == 0) rc = writer.appendInt(15, 1);  // NTLMRevisionCurrent
    return rc;
}

}  // namespace

int32_t Ntlm::start(AuthState& state, const char* scheme, const char* user, const char* password) noexcept {
    // The old password is wiped before it is replaced; domain and user are cleared even when an
    // assignment fails.
    state.password.wipe();
    int32_t rc = state.scheme.assignString(scheme);
    if (rc == 0) rc = state.password.assignString(password);
    state.domain.clear();
    state.user.clear();
    if (rc != 0) return rc;
    return splitUser(user, state.user, state.domain);
}

// The first '\' or '@' decides: "DOM\ann" gives domain DOM and user ann, "ann@dom" gives user ann
// and domain dom, and "a@b\c" gives user a and domain b\c. With no separator the whole text is the
// user.
int32_t Ntlm::splitUser(const char* user, StringBuffer& userOut, StringBuffer& domainOut) noexcept {
    domainOut.clear();
    userOut.clear();
    const char* text = user ? user : "";
    const char* separator = std::strpbrk(text, "\\@");
    if (!separator) return userOut.assignString(text);
    const int32_t before = int32_t(separator - text);
    StringBuffer& first = *separator == '\\' ? domainOut : userOut;
    StringBuffer& second = *separator == '\\' ? userOut : domainOut;
    int32_t rc = first.assign(text, before);
    if (rc == 0) rc = second.assignString(separator + 1);
    return rc;
}

int32_t Ntlm::nextMessage(AuthState& state, StringBuffer& token, const char* scheme, const char* target,
                          const uint8_t* challenge, int32_t length, RandomSource random) noexcept {
    int32_t rc = state.target.assignString(target);
    if (rc == 0) rc = state.scheme.assignString(scheme);
    if (rc != 0) return rc;
    // Without a challenge this is the first step: a NEGOTIATE is built and state's flags are
    // reset.
    if (!challenge || length <= 0) return buildNegotiate(state, token);
    return processChallenge(state, token, challenge, length, random);
}

int32_t Ntlm::buildNegotiate(AuthState& state, StringBuffer& token) noexcept {
    MessageWriter writer;
    // Layout: the signature with its zero byte (8 bytes), type 1, a flags slot at 12, the domain
    // and workstation fields at 16 and 24, and the version at 32; payloads follow from byte 40.
    int32_t rc = writer.appendText("NTLMSSP");
    if (rc == 0) rc = writer.appendInt(1, 4);
    if (rc == 0) rc = writer.appendInt(0, 4);
    if (rc == 0) rc = writer.appendInt(0, 8);
    if (rc == 0) rc = writer.appendInt(0, 8);
    if (rc == 0) rc = writeVersion(writer);
    uint32_t flags = kNegotiateFlags;
    if (rc == 0 && !state.domain.isEmpty()) {
        // The domain and workstation go in as their stored bytes, not UTF-16; the first field's
        // offset is 40.
        rc = writer.writeField(state.domain.data(), state.domain.length(), 16);
        flags |= kDomainSupplied;
    }
    if (rc == 0 && !state.workstation.isEmpty()) {
        rc = writer.writeField(state.workstation.data(), state.workstation.length(), 24);
        flags |= kWorkstationSupplied;
    }
    // The stored flags leave out the domain and workstation bits, which belong to this message
    // only.
    state.negotiateFlags = kNegotiateFlags;
    // The flags are written last, into the slot at 12, because the supplied bits are known only
    // after the fields.
    if (rc == 0) rc = writer.writeIntAt(12, flags, 4);
    if (rc == kWriteIntOverflow) return fail(state, writer.errorText().data(), rc);
    if (rc != 0) return rc;
    token = static_cast<StringBuffer&&>(writer.message());
    return 0;
}

// The MD4 of the password's UTF-16LE form; the wide copy is wiped whether or not hashing succeeds.
int32_t Ntlm::ntHash(const StringBuffer& password, StringBuffer& out) noexcept {
    StringBuffer wide;
    int32_t rc = toUtf16(password, wide);
    if (rc == 0) rc = out.md4Of(wide.data(), wide.length());
    wide.wipe();
    return rc;
}

// The 16-byte key is padded with five zeros to 21 bytes and cut into three 7-byte DES keys (bytes
// 0-6, 7-13, 14-20). Each key is given odd parity and encrypts the 8 data bytes in turn into out;
// the key copies are zeroed.
int32_t Ntlm::desResponse(StringBuffer& out, const uint8_t* key16, const uint8_t* data8) noexcept {
    uint8_t padded[21] = {};
    std::memcpy(padded, key16, 16);
    int32_t rc = 0;
    for (int slice = 0; slice < 3 && rc == 0; ++slice) {
        uint8_t key[8] = {};
        std::memcpy(key, padded + 7 * slice, 7);
        rc = desEncrypt7(out, data8, desSetOddParity(key));
        explicit_bzero(key, sizeof key);
    }
    explicit_bzero(padded, sizeof padded);
    return rc;
}

int32_t Ntlm::processChallenge(AuthState& state, StringBuffer& token, const uint8_t* challenge,
                               int32_t length, RandomSource random) noexcept {
    ChallengeReader reader(challenge, challenge ? length : 0);
    // The signature runs to its zero byte; anything but "NTLMSSP" is not an NTLM message.
    static constexpr char kSignature[] = "NTLMSSP";
    // Up to 8 bytes are compared, the zero included; a shorter message whose bytes match is caught
    // by the length check that follows.
    const int32_t compared = reader.remaining() < 8 ? reader.remaining() : 8;
    if (compared > 0 && std::memcmp(reader.at(0), kSignature, size_t(compared)) != 0)
        return fail(state, kBadSignature);
    if (!reader.skip(8)) return fail(state, kBadLength);
    uint32_t type = 0;
    if (!reader.integer(4, type)) return fail(state, kBadLength);
    if (type != 2) return fail(state, kBadType);
    Field targetName;
    uint32_t serverFlags = 0;
    if (!readField(reader, targetName) || !reader.integer(4, serverFlags)) return fail(state, kBadLength);
    // When the server offers Unicode, the OEM bit is dropped from the flags sent back; the strings
    // written below are UTF-16 either way.
    if (serverFlags & kUnicode) state.negotiateFlags &= ~kOem;
    if (!(serverFlags & (kUnicode | kOem))) return fail(state, kNoCharset);
    // Either plain NTLM or extended session security must be offered; the response built below is
    // the NTLM2 session form.
    if (!(serverFlags & (kNtlm | kExtendedSessionSecurity))) return fail(state, kNoVersion);
    if (serverFlags & kRequestTarget) {
        // The target name is not used by the NTLMv1 response, but a non-empty one must lie within the
        // message.
        if (targetName.length > 0 && !reader.holds(targetName.offset, targetName.length))
            return fail(state, kBadLength);
        state.negotiateFlags |= kTargetInfo;
    }
    // The server challenge sits at bytes 24 to 31.
    uint8_t serverChallenge[8];
    if (reader.remaining() < 8) return fail(state, kBadLength);
    std::memcpy(serverChallenge, reader.at(reader.position()), 8);
    reader.skip(8);
    // Reserved, TargetInfoFields and Version came later in the protocol's life: a message may end before
    // any of them, but not inside one.
    if (reader.remaining() > 0 && !reader.skip(8)) return fail(state, kBadLength);
    // TargetInfoFields is only checked to lie within the message; its payload is not read.
    if (reader.remaining() > 0) {
        Field targetInfo;
        if (!readField(reader, targetInfo) ||
            (targetInfo.length > 0 && !reader.holds(targetInfo.offset, targetInfo.length)))
            return fail(state, kBadLength);
    }
    if (reader.remaining() > 0 && !reader.skip(8)) return fail(state, kBadLength);

    uint8_t clientChallenge[8];
    // Each byte is drawn on its own and drawn again while it is zero, so the client challenge
    // holds no zero byte; a failing random source ends the exchange.
    for (uint8_t& byte : clientChallenge) {
        do {
            if (!random(&byte, 1)) return fail(state, "Could not create the NTLM client challenge.");
        } while (byte == 0);
    }

    // NTLM2 session response: DES under the NT hash of MD5(server challenge, client challenge)'s first 8
    // bytes.
    Md5Context md5;
    // MD5 over 16 bytes, the server challenge then the client challenge; only its first 8 bytes
    // feed the DES step.
    md5Init(md5);
    md5Update(md5, serverChallenge, 8);
    md5Update(md5, clientChallenge, 8);
    const uint8_t* sessionHash = md5Final(md5);
    StringBuffer hash, ntResponse, lmResponse;
    int32_t rc = ntHash(state.password, hash);
    if (rc == 0) rc = desResponse(ntResponse, hash.bytes(), sessionHash);
    // The NT hash is wiped as soon as the response is made, whether or not it succeeded.
    hash.wipe();
    // The LM field of the session response is the client challenge followed by zero bytes.
    if (rc == 0) rc = lmResponse.append(clientChallenge, 8);
    if (rc == 0) rc = lmResponse.fill(16, 0);
    if (rc != 0) return rc;

    StringBuffer domain, user, workstation;
    rc = toUtf16(state.domain, domain);
    if (rc == 0) rc = toUtf16(state.user, user);
    if (rc == 0) rc = toUtf16(state.workstation, workstation);
    if (rc != 0) return rc;
    MessageWriter writer;
    // Layout: signature, type 3, six 8-byte field slots (LM at 12, NT at 20, domain 28, user 36,
    // workstation 44, session key 52), flags at 60 and version at 64; payloads start at 72.
    rc = writer.appendText("NTLMSSP");
    if (rc == 0) rc = writer.appendInt(3, 4);
    for (int i = 0; i < 6 && rc == 0; ++i) rc = writer.appendInt(0, 8);
    if (rc == 0) rc = writer.appendInt(state.negotiateFlags, 4);
    if (rc == 0) rc = writeVersion(writer);
    // Payloads are appended in call order, so the domain lands at 72 and each one after follows
    // it: a two-letter domain (4 UTF-16 bytes) puts the user at 76. An empty field writes nothing
    // and keeps its zero slot, as the session key does.
    if (rc == 0) rc = writer.writeField(domain.data(), domain.length(), 28);
    if (rc == 0) rc = writer.writeField(user.data(), user.length(), 36);
    if (rc == 0) rc = writer.writeField(workstation.data(), workstation.length(), 44);
    if (rc == 0) rc = writer.writeField(lmResponse.data(), lmResponse.length(), 12);
    if (rc == 0) rc = writer.writeField(ntResponse.data(), ntResponse.length(), 20);
    if (rc == kWriteIntOverflow) return fail(state, writer.errorText().data(), rc);
    if (rc != 0) return rc;
    token = static_cast<StringBuffer&&>(writer.message());
    return 0;
}

}  // namespace dorvane::components
