#pragma once
// The component library's byte string: code-page text, UTF-16 text (two bytes per unit) or binary data.
// Contents of at most N bytes live in the object itself (N = 99 for StringBuffer, 20 for ShortStringBuffer);
// longer contents live in one heap block whose capacity grows to 1.5 times the needed length, so repeated
// appends are amortised. A zero byte always follows the last byte, so text without inner zero bytes reads as
// a C string; an empty buffer also reads as an empty UTF-16 text.
//
// Every operation returns a result code (0, or 200 when memory runs out) or a plain value, and never throws.
// When growing without a source fails the contents stay; when assigning from a source fails the buffer is
// left empty. A source may lie inside the buffer's own storage. One object belongs to one thread at a time.
// Buffers move but do not copy implicitly: copyFrom reports the out-of-memory case a copy can meet.

#include <cstdint>
#include <cstring>

namespace dorvane::components {

template <int N>
class BasicStringBuffer {
    static_assert(N >= 2, "the inline area holds at least an empty UTF-16 text");

  public:
    static constexpr int32_t kInlineSize = N;

    BasicStringBuffer() noexcept;
    ~BasicStringBuffer();
    BasicStringBuffer(BasicStringBuffer&& other) noexcept;
    BasicStringBuffer& operator=(BasicStringBuffer&& other) noexcept;
    BasicStringBuffer(const BasicStringBuffer&) = delete;
    BasicStringBuffer& operator=(const BasicStringBuffer&) = delete;

    // The bytes (the heap block when there is one, else the inline area), followed by a zero byte.
    char* data() noexcept { return heap_ ? heap_ : inline_; }
    const char* data() const noexcept { return heap_ ? heap_ : inline_; }
    const uint8_t* bytes() const noexcept { return reinterpret_cast<const uint8_t*>(data()); }
    int32_t length() const noexcept { return length_; }
    int32_t capacity() const noexcept { return capacity_; }
    bool isEmpty() const noexcept { return length_ == 0; }

    // --- Size and assignment -----------------------------------------------------------------------------
    // Sets the length to n (negative counts as 0). With a source the contents become its n bytes; without one
    // the present bytes are kept and bytes past the old length are undefined until written.
    int32_t setLength(int32_t n, const void* source = nullptr) noexcept;
    int32_t assign(const void* source, int32_t n) noexcept;
    int32_t assignString(const char* text) noexcept;  // null assigns ""
    template <int M>
    int32_t copyFrom(const BasicStringBuffer<M>& other) noexcept {
        return assign(other.data(), other.length());
    }
    int32_t clear() noexcept;  // length 0, heap block freed, an empty 8-bit and UTF-16 text

    // --- Appending ----------------------------------------------------------------------------------------
    // Nothing for a null source or n <= 0. Inline while the bytes fit the present storage.
    int32_t append(const void* source, int32_t n) noexcept {
        if (source && n > 0 && n <= capacity_ - length_) {  // no growth: a source inside stays put
            char* p = data();
            std::memmove(p + length_, source, size_t(n));
            length_ += n;
            p[length_] = 0;
            return 0;
        }
        return appendGrowing(source, n);
    }
    int32_t appendString(const char* text) noexcept;  // null appends nothing
    template <int M>
    int32_t appendBuffer(const BasicStringBuffer<M>& other) noexcept {
        return append(other.data(), other.length());
    }
    int32_t appendRange(const void* source, int32_t offset, int32_t n) noexcept;
    int32_t appendInt(int32_t value) noexcept;        // "%d"
    int32_t appendUnsigned(uint32_t value) noexcept;  // "%u"
    int32_t appendHex(uint32_t value) noexcept;       // "0x%x"
    int32_t fill(int32_t count, char byte) noexcept;  // nothing for count <= 0
    int32_t appendZero() noexcept;                    // one zero byte, counted in the length
    int32_t appendAndTerminate(const void* source, int32_t n) noexcept;  // n bytes, then one zero byte
    int32_t appendCStringWithZero(const char* text) noexcept;            // its bytes and its zero (null: "")
    int32_t appendQuoted(const char* text) noexcept;  // "text" without escaping; null appends nothing
    // Copies n bytes of source + offset into the buffer at `index`, or appends them for index -1. 508 when
    // the bytes would pass the present length (index + n > length) or index/n is negative.
    int32_t putRange(int32_t index, const void* source, int32_t offset, int32_t n) noexcept;

    // --- Encodings ----------------------------------------------------------------------------------------
    int32_t appendHexBytes(const void* bytes, int32_t n) noexcept;  // two lower-case digits per byte
    // One byte per pair of hex digits; a pair that is not two hex digits gives 0xFF, and a lone last digit
    // gives 0xFF and ends the text.
    int32_t appendFromHex(const char* hexText) noexcept;
    // Appends `width` bytes taken from the end of the source backwards (a byte-order swap). Without `pad`
    // width is first cut to the source length; with it, positions beyond the source give zero bytes.
    int32_t appendReversed(const void* source, int32_t sourceLength, int32_t width, bool pad) noexcept;
    // Base64 (RFC 4648, "=" padding). With `lineBreaks`, CR LF goes before every 3-byte group that starts at
    // a non-zero multiple of width / 4 x 3 input bytes (48 when width is not a multiple of 4; none for width
    // <= 0).
    int32_t appendBase64(const void* bytes, int32_t n, bool lineBreaks, int32_t width) noexcept;
    // Decodes the buffer's base64 text in place. Bytes outside the alphabet are skipped; decoding stops at
    // the first "="; a lone character before "=" still yields one byte. Never fails on content.
    int32_t decodeBase64() noexcept;
    // Decodes quoted-printable in place: "=XX" becomes the byte; "=" before anything else stays with that
    // byte (soft line breaks stay in the text); a final "=" is dropped.
    int32_t decodeQuotedPrintable() noexcept;
    // Data holding a byte >= 0x80 is assigned unchanged (binary). Otherwise: the line holding `marker` and
    // all before it is dropped, the rest is cut at "---", and the result is base64-decoded in place.
    int32_t assignPemDecoded(const char* marker, const void* source, int32_t n) noexcept;
    // RFC 2047 "B" words: chunks of (192 - 3 x charset length) / 4 bytes, each "=?cs?B?...?=", later ones
    // after CR LF and a blank. An empty or null charset appends the text unchanged.
    int32_t appendEncodedWord(const char* text, int32_t n, const char* charset) noexcept;
    // Header folding (the result replaces the contents): CR and LF become blanks; after width - 1 bytes on a
    // line the next blank or tab becomes CR LF + blank and the next comma is followed by CR LF + blank. A
    // fold point that is the last byte ends the text (a final comma stays, a final blank or tab goes). Width
    // <= 0 assigns the text unchanged.
    int32_t assignFolded(const char* text, int32_t n, int32_t width) noexcept;
    int32_t appendWrapped(const char* text, int32_t n, int32_t width) noexcept {
        return assignFolded(text, n, width);  // the mail code's name for the same folding; it also replaces
    }
    // SMTP transparency: every "." that starts a line (the first appended byte, or after LF) is doubled.
    int32_t appendDotStuffed(const char* text, int32_t n) noexcept;
    int32_t appendDotStuffed(const char* text) noexcept;  // C string; null appends nothing
    int32_t assignDotStuffed(const char* text, int32_t n) noexcept;
    // For a header line held in the buffer: null when empty; a first byte below "!" (a continuation) is
    // replaced by a zero byte and the rest returned; else the first ":" outside double quotes becomes a zero
    // byte (the buffer then reads as the name) and the value after it, less leading blanks and tabs, is
    // returned (the end of the text when there is no ":").
    char* splitHeader() noexcept;

    // --- Reading and searching ----------------------------------------------------------------------------
    char charAt(int32_t index) const noexcept;                      // 0 outside 0 .. length-1
    const char* textAt(int32_t index) const noexcept;               // "" outside 0 .. length-1
    int32_t indexOfChar(char c, int32_t start) const noexcept;      // -1 when none or start is outside
    int32_t lastIndexOfChar(char c, int32_t start) const noexcept;  // start cut to length-1; -1 for start < 0
    // -1 for start < 0; 0 for an empty needle; -1 for start >= length; else the first index >= start.
    int32_t find(const char* needle, int32_t start) const noexcept;
    bool startsWith(const char* text) const noexcept;
    bool endsWith(const char* text) const noexcept;
    // n = -1: the buffer read as a C string equals `text`; else the length is n and the bytes are equal.
    bool equals(const char* text, int32_t n = -1) const noexcept;
    bool equalsIgnoreCase(const char* text) const noexcept;  // C strings, ASCII case folded
    // Total size of the DER element at the start (tag, length octets, contents); 0 when the buffer holds
    // fewer bytes or the length octets are not the short form or a long form of 1 to 4 bytes.
    int32_t derLength() const noexcept;

    // --- Changing in place --------------------------------------------------------------------------------
    void toLower() noexcept;  // ASCII letters only
    void toUpper() noexcept;
    int32_t removeFront(int32_t n) noexcept;  // drops min(n, length) bytes; nothing for n <= 0
    // The last n bytes move to the front and become the contents (n <= 0 or above the length: empty). Unlike
    // the other calls that shorten, the heap block stays, so a buffer refilled at a steady pace (received
    // records) allocates once; clear() gives it back. Never fails.
    void keepTail(int32_t n) noexcept;
    // Keeps bytes start .. min(end, length)-1; 432 when start < 0, end < 0 or start >= length.
    int32_t keepRange(int32_t start, int32_t end) noexcept;
    int32_t chop() noexcept;  // drops the last byte when there is one
    int32_t trimChar(char c) noexcept;
    // Removes leading and trailing bytes that read as a signed 8-bit number <= 32: control bytes, the blank
    // and every byte from 0x80 to 0xFF.
    int32_t trimSpaces() noexcept;
    // Removes leading and trailing bytes of value 32 or below (control bytes and the blank only).
    int32_t trim() noexcept;
    void wipe() noexcept;  // overwrites the held bytes with zeros; the length stays

    // --- Code pages (usually the component's CodePage) ----------------------------------------------------
    // UTF-16 C string (null = "") to the code page; the length includes the converted terminating zero byte.
    // 434 when nothing converts.
    int32_t fromWide(const char16_t* text, int32_t codePage) noexcept;
    // `count` UTF-16 units to the code page, no terminator counted; count <= 0 gives an empty buffer.
    int32_t fromWideN(const char16_t* text, int32_t count, int32_t codePage) noexcept;
    // 8-bit C string (null = "") in the code page to UTF-16; the length is 2 x units, terminator included.
    int32_t assignWide(const char* text, int32_t codePage) noexcept;
    const char16_t* wideData() const noexcept { return reinterpret_cast<const char16_t*>(data()); }

    // --- Digests -----------------------------------------------------------------------------------------
    // Defined with the hash code in components/crypto/string_buffer_digests.cpp (for both sizes), so the
    // runtime does not depend on the crypto library: code that calls these links velmora_components_crypto.
    // Each replaces the contents by the digest of the bytes (which may be the buffer's own); 0 or 200.
    int32_t md4Of(const void* bytes, int32_t n) noexcept;            // the 16-byte MD4 digest
    int32_t sha256Of(const void* bytes, int32_t n) noexcept;         // the 32-byte SHA-256 digest
    int32_t assignMd5Digest(const void* bytes, int32_t n) noexcept;  // the 16-byte MD5 digest
    int32_t md5OfSelf() noexcept;                                    // contents replaced by their MD5 digest

  private:
    int32_t appendGrowing(const void* source, int32_t n) noexcept;
    template <typename Predicate>
    int32_t trimWhere(Predicate isTrimmed) noexcept;
    template <typename Codec>
    int32_t appendCodecOutput(Codec codec) noexcept;

    char inline_[N + 1];
    char* heap_;
    int32_t length_;
    int32_t capacity_;
};

using StringBuffer = BasicStringBuffer<99>;
using ShortStringBuffer = BasicStringBuffer<20>;
// Received TLS records: never short enough to live inline, so the object stays small (one per connection).
using TlsRecordBuffer = BasicStringBuffer<7>;
// Bytes that wait only now and then (decrypted bytes a full receive buffer could not take, a send the socket
// did not take): kept on the heap while they wait, so an object that holds one carries 24 bytes, not 120.
using SpillBuffer = BasicStringBuffer<7>;
// A setting an object seldom has (a Kerberos SPN, a trace file name): on the heap once set, 24 bytes in the
// object instead of 40.
using SeldomStringBuffer = BasicStringBuffer<7>;

extern template class BasicStringBuffer<99>;
extern template class BasicStringBuffer<20>;
extern template class BasicStringBuffer<7>;

// A StringBuffer seen as the length and data pair of a CryptoAPI blob. allocate(n) sizes the storage to n
// bytes and points the pair at them (200 on failure, the pair then empty). Neither copied nor moved, so the
// pair never points into a stale inline area.
struct ByteBlob {
    uint32_t cbData = 0;
    uint8_t* pbData = nullptr;
    StringBuffer storage;

    ByteBlob() = default;
    ByteBlob(const ByteBlob&) = delete;
    ByteBlob& operator=(const ByteBlob&) = delete;
    int32_t allocate(int32_t n) noexcept;
};

}  // namespace dorvane::components
